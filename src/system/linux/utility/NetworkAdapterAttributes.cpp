/*
 * Reads one network interface's sysfs directory into fields and classifies the interface from
 * them. GetAttributes runs every collector in turn; until it is called, the getters and predicates
 * see only the defaults. Each collector checks that its file exists first, so a missing file
 * leaves its field untouched. Numeric files go through CollectNumber, text files through
 * CollectText, and uevent through a key/value reader. IsLoopback and IsTunnel compare m_type with
 * the ARP hardware constants, and IsVxlan searches m_devType.
 */
#include "system/linux/utility/NetworkAdapterAttributes.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/algorithm/string/find.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/KeyValueFileReader.h"
#include "common/logging/Log.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Utility {

using Common::Logging::debug;

namespace {

// Present in any form; absence is false, any other failure of the status
// query throws.
bool Exists(const std::string& path) {
  return boost::filesystem::exists(boost::filesystem::path(path));
}

// Removes every line feed, not only a trailing one, so a multi-line file comes back joined into
// one line.
std::string ReadWithoutLineBreaks(const std::string& path) {
  std::string text = Common::Utils::GetFileContents(path);
  Common::Utils::removeCharacters(text, "\n");
  return text;
}

}  // namespace

NetworkAdapterAttributes::NetworkAdapterAttributes(const std::string& name)
    : m_name(name), m_attributesPath(System::getFSPrefix() + "/sys/class/net/" + name) {}

// None of the collectors uses another's result. An exception from Exists stops the sequence, and
// every later field keeps its default.
void NetworkAdapterAttributes::GetAttributes() {
  CollectBridge();
  CollectType();
  CollectIflink();
  CollectIfindex();
  CollectDevType();
  CollectIfSpeed();
  CollectDuplex();
}

void NetworkAdapterAttributes::CollectBridge() {
  // The "bridge" entry counts whatever its file type is.
  m_isBridge = Exists(m_attributesPath + "/bridge");
  if (m_isBridge) {
    Common::Logging::Log::Get()(debug) << m_name << " is a bridge";
  }
}

// The file names passed in start with "/" because they are appended directly to m_attributesPath.
// The member keeps its old value when the file is missing or empty.
void NetworkAdapterAttributes::CollectNumber(const char* file, std::int64_t& member, const char* debugText,
                                             const char* errorText) {
  const std::string path = m_attributesPath + file;
  if (!Exists(path)) {
    return;
  }
  const std::string text = ReadWithoutLineBreaks(path);
  if (text.empty()) {
    return;
  }
  try {
    // Sysfs writes one decimal number; strtoll keeps what leads the text,
    // gives 0 without digits and saturates instead of overflowing.
    member = std::strtoll(text.c_str(), nullptr, 10);
    // debugText starts with a blank, so a line reads, for example, "eth0 has type 1".
    Common::Logging::Log::Get()(debug) << m_name << debugText << member;
  } catch (const std::exception& e) {
    Common::Logging::Log::Get()(Common::Logging::error) << errorText << m_name << ". Reason: " << e.what();
  }
}

void NetworkAdapterAttributes::CollectType() {
  CollectNumber("/type", m_type, " has type ", "Cannot convert type value for ");
}

void NetworkAdapterAttributes::CollectIflink() {
  CollectNumber("/iflink", m_iflink, " has iflink ", "Cannot convert iflink value for ");
}

void NetworkAdapterAttributes::CollectIfindex() {
  CollectNumber("/ifindex", m_ifindex, " has ifindex ", "Cannot convert ifindex value for ");
}

// uevent holds KEY=value lines (INTERFACE=br0, IFINDEX=3, DEVTYPE=bridge);
// physical cards have no DEVTYPE.
void NetworkAdapterAttributes::CollectDevType() {
  const std::string path = m_attributesPath + "/uevent";
  if (!Exists(path)) {
    return;
  }
  Common::KeyValueFileReader reader(path, "=");
  try {
    // When reading fails, the failure is logged at debug severity and m_devType keeps its previous
    // value, empty by default.
    reader.ReadFile();
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(debug) << "Unable to read file: " << path << ". Reason: " << e.what();
    return;
  }
  try {
    // If GetValue throws runtime_error, as can happen for a card without DEVTYPE, m_devType stays
    // unchanged.
    m_devType = reader.GetValue("DEVTYPE");
    Common::Logging::Log::Get()(debug) << m_name << " has devtype " << m_devType;
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(debug) << "Unable to retrieve fields from file: " << path << ". Reason: " << e.what();
  }
}

// Unlike CollectNumber, this overwrites the member with whatever the file holds. An empty file
// becomes emptyValue, matching the defaults "0" and "unknown".
void NetworkAdapterAttributes::CollectText(const char* file, std::string& member, const char* emptyValue) {
  const std::string path = m_attributesPath + file;
  if (!Exists(path)) {
    return;
  }
  member = ReadWithoutLineBreaks(path);
  if (member.empty()) {
    member = emptyValue;
  }
}

// The kernel cannot report a speed for a down or virtual interface: reading
// "speed" then fails or gives -1, passed on as the kernel wrote it.
void NetworkAdapterAttributes::CollectIfSpeed() {
  CollectText("/speed", m_ifSpeed, "0");
}

void NetworkAdapterAttributes::CollectDuplex() {
  CollectText("/duplex", m_duplex, "unknown");
}

bool NetworkAdapterAttributes::IsLoopback() const {
  // When the type file was absent, m_type stays 0, so the adapter counts as neither loopback nor
  // tunnel.
  if (m_type != ARPHRD_LOOPBACK) {
    return false;
  }
  Common::Logging::Log::Get()(debug) << m_name << " is a loopback adapter and will not be collected.";
  return true;
}

bool NetworkAdapterAttributes::IsTunnel() const {
  if (m_type != ARPHRD_TUNNEL && m_type != ARPHRD_TUNNEL6) {
    return false;
  }
  Common::Logging::Log::Get()(debug) << m_name << " is a tunnel adapter and will not be collected.";
  return true;
}

bool NetworkAdapterAttributes::IsVxlan() const {
  // The search is case-insensitive and matches anywhere, so "VXLAN" and "vxlan-gpe" both match.
  // The returned range converts to false when nothing is found.
  return static_cast<bool>(boost::algorithm::ifind_first(m_devType, "vxlan"));
}

void NetworkAdapterAttributes::Log(Common::Logging::SeverityLevels severity) const {
  // Returning early avoids formatting the long line when the logger would drop it.
  if (severity < Common::Logging::Log::Get().GetSeverityLevel()) {
    return;
  }
  Common::Logging::Log::Get()(severity) << "Adapter - name(" << m_name << ") "
                                        << "path(" << m_attributesPath << ") "
                                        << "type(" << m_type << ") "
                                        << "iflink(" << m_iflink << ") "
                                        << "ifindex(" << m_ifindex << ") "
                                        << "devtype(" << m_devType << ") "
                                        << "ifspeed(" << m_ifSpeed << ") "
                                        << "duplex(" << m_duplex << ") "
                                        << "bridge(" << (m_isBridge ? 1 : 0) << ") ";
}

}  // namespace System::Utility
