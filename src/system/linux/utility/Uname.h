#pragma once

#include <ostream>
#include <string>

struct utsname;

namespace System::Utility {

// The kernel's uname record, taken once at construction.
class Uname {
 public:
  // Throws "uname() failed" when the system call fails.
  Uname();
  ~Uname() = default;

  const std::string& getSystemName() const { return m_systemName; }
  const std::string& getNodeName() const { return m_nodeName; }
  const std::string& getRelease() const { return m_release; }
  const std::string& getVersion() const { return m_version; }
  const std::string& getMachine() const { return m_machine; }
  const std::string& getDomainName() const { return m_domainName; }

  // The system call behind the record; a test seam (null restores ::uname).
  using UnameFunction = int (*)(struct utsname*);
  static void SetUnameFunction(UnameFunction function);

 private:
  std::string m_systemName;
  std::string m_nodeName;
  std::string m_release;
  std::string m_version;
  std::string m_machine;
  std::string m_domainName;
};

// The six fields separated by single blanks, no blank at the end.
std::ostream& operator<<(std::ostream& out, const Uname& uname);

}  // namespace System::Utility
