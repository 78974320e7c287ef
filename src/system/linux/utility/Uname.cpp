/*
 * Captures the kernel's uname record through a process-wide function pointer, which defaults to
 * ::uname. SetUnameFunction replaces it for every Uname built afterwards. The constructor copies
 * all six fields and logs them through operator<<.
 */
#include "system/linux/utility/Uname.h"

#include <stdexcept>

#include <sys/utsname.h>

#include "common/logging/Log.h"

namespace System::Utility {

namespace {
int SystemUname(struct utsname* record) { return ::uname(record); }
Uname::UnameFunction g_uname = &SystemUname;
}  // namespace

void Uname::SetUnameFunction(UnameFunction function) { g_uname = function != nullptr ? function : &SystemUname; }

Uname::Uname() {
  // Zero-initialising the record keeps every field terminated even when a replacement function
  // fills only some of them.
  struct utsname record {};
  if (g_uname(&record) < 0) {
    Common::Logging::Log::Get()(Common::Logging::error) << "uname() failed";
    throw std::runtime_error("uname() failed");
  }
  m_systemName = record.sysname;
  m_nodeName = record.nodename;
  m_release = record.release;
  m_version = record.version;
  m_machine = record.machine;
#ifdef _GNU_SOURCE
  // glibc names this field domainname under _GNU_SOURCE and __domainname otherwise.
  m_domainName = record.domainname;
#else
  m_domainName = record.__domainname;
#endif
  Common::Logging::Log::Get()(Common::Logging::debug) << *this;
}

std::ostream& operator<<(std::ostream& out, const Uname& uname) {
  out << uname.getSystemName() << ' ' << uname.getNodeName() << ' ' << uname.getRelease() << ' '
      << uname.getVersion() << ' ' << uname.getMachine() << ' ' << uname.getDomainName();
  return out;
}

}  // namespace System::Utility
