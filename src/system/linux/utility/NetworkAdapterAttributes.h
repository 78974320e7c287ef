#pragma once

#include <cstdint>
#include <string>

#include "common/logging/SeverityLevels.h"

namespace System::Utility {

// What the kernel's network class directory (/sys/class/net/<name>) tells
// about one interface. Files that are missing leave the defaults.
class NetworkAdapterAttributes {
 public:
  // The kernel's ARP hardware types that the network group leaves out.
  static constexpr std::int64_t ARPHRD_TUNNEL = 768;
  static constexpr std::int64_t ARPHRD_TUNNEL6 = 769;
  static constexpr std::int64_t ARPHRD_LOOPBACK = 772;

  explicit NetworkAdapterAttributes(const std::string& name);
  NetworkAdapterAttributes(const NetworkAdapterAttributes&) = default;
  NetworkAdapterAttributes& operator=(const NetworkAdapterAttributes&) = default;
  ~NetworkAdapterAttributes() = default;

  // Reads the interface's directory. Only a failing file-status query other
  // than absence throws (boost::filesystem::filesystem_error).
  void GetAttributes();
  void Log(Common::Logging::SeverityLevels severity) const;

  bool IsLoopback() const;
  bool IsTunnel() const;
  bool IsBridge() const { return m_isBridge; }
  bool IsVxlan() const;

  const std::string& GetName() const { return m_name; }
  const std::string& GetIfSpeed() const { return m_ifSpeed; }
  const std::string& GetDuplex() const { return m_duplex; }
  std::int64_t GetType() const { return m_type; }
  std::int64_t GetIfindex() const { return m_ifindex; }
  std::int64_t GetIflink() const { return m_iflink; }
  const std::string& GetDevType() const { return m_devType; }
  const std::string& GetAttributesPath() const { return m_attributesPath; }
  void SetAttributesPath(const std::string& path) { m_attributesPath = path; }

 private:
  void CollectBridge();
  void CollectType();
  void CollectIflink();
  void CollectIfindex();
  void CollectDevType();
  void CollectIfSpeed();
  void CollectDuplex();
  void CollectNumber(const char* file, std::int64_t& member, const char* debugText, const char* errorText);
  void CollectText(const char* file, std::string& member, const char* emptyValue);

  std::string m_name;
  std::string m_attributesPath;
  bool m_isBridge = false;
  std::int64_t m_type = 0;
  std::int64_t m_ifindex = 0;
  std::int64_t m_iflink = 0;
  std::string m_devType;
  std::string m_ifSpeed = "0";
  std::string m_duplex = "unknown";
};

}  // namespace System::Utility
