#pragma once

#include <string>
#include <vector>

#include "common/metrics/MetricGroupDescription.h"

namespace System::Utility {

// Diagnostic run: builds the standard host and process groups, runs them
// twice one second apart outside any scheduler, ZooKeeper or Kafka, and
// writes what the second run measured as comma-separated lines, each led by
// the operating system's name.
class MetricDump {
 public:
  // Writes the dump to the file, replacing an existing one. A file that
  // cannot be opened gets nothing and nothing is reported. Errors of the
  // groups, of the os-release file or of removing the old file propagate,
  // and then no file is written.
  void DumpMetricGroups(const std::string& fileName) const;
  // The text the file would receive.
  std::string DumpMetricGroups() const;

 private:
  std::string GenerateMetricGroupDump() const;
};

// The descriptions the dump builds its groups from, in output order; the
// four "Docker_" ones follow only when container discovery finds a container.
// They keep the collection type Unknown, so no container group is built and
// no container record reaches the dump.
std::vector<Common::Metrics::MetricGroupDescription> MetricDumpDescriptions();

// The operating system's name that starts every dump line: "PRETTY_NAME" of
// the os-release file, else the whole redhat-release file, else empty.
std::string GetOSName();

}  // namespace System::Utility
