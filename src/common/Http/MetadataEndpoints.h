#pragma once

#include <cstdint>
#include <string>

namespace Common::Http {

// Where one instance metadata service answers: a host (name or address,
// without scheme) and a TCP port.
struct MetadataEndpoint {
  std::string host;
  std::uint16_t port;

  // The host followed by the path, as Get takes it.
  std::string Target(const std::string& path) const { return host + path; }
  std::string Service() const { return std::to_string(port); }
};

// The instance metadata services of the three clouds. EC2 and Azure answer on
// the link-local address, Google on its metadata host name; all on plain
// HTTP.
struct MetadataEndpoints {
  MetadataEndpoint ec2{"169.254.169.254", 80};
  MetadataEndpoint azure{"169.254.169.254", 80};
  MetadataEndpoint google{"metadata.google.internal", 80};
};

// The one process-wide table that the metadata readers read. Nothing in the
// agent changes it; a test points it at a loopback server before any reader
// runs (not thread-safe against concurrent reads).
const MetadataEndpoints& GetMetadataEndpoints();
void SetMetadataEndpoints(const MetadataEndpoints& endpoints);

}  // namespace Common::Http
