#include "system/linux/groups/DiskSpaceGroup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <mntent.h>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

// getmntent_r's line buffer; the rest of a longer line is skipped by the C
// library.
constexpr std::size_t MOUNT_LINE_BUFFER = 4096;

const char* const SUMMARY_KEY = "properties";

// Closes the mount table on every way out of a cycle.
class MountTable {
 public:
  explicit MountTable(const std::string& path) : m_file(::setmntent(path.c_str(), "r")) {}
  ~MountTable() {
    if (m_file != nullptr) {
      ::endmntent(m_file);
    }
  }
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  bool IsOpen() const { return m_file != nullptr; }
  // The next entry with its octal escapes decoded, or null at the end.
  struct mntent* Next(struct mntent& entry, std::array<char, MOUNT_LINE_BUFFER>& buffer) {
    return ::getmntent_r(m_file, &entry, buffer.data(), static_cast<int>(buffer.size()));
  }

 private:
  FILE* m_file;
};

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

DiskSpaceGroup::DiskSpaceGroup(const std::string& fileName, time_duration interval, const std::string& groupName,
                               const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources), m_fileName(fileName) {}

DiskSpaceGroup::DiskSpaceGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                               bool collectResources)
    : DiskSpaceGroup(System::getFSPrefix() + "/proc/1/mounts", interval, groupName, streamTopic, collectResources) {}

DiskSpaceGroup::~DiskSpaceGroup() = default;

void DiskSpaceGroup::AddWhitelistName(const std::string& name) {
  m_whitelist.push_back(name);
}

bool DiskSpaceGroup::IsWhitelisted(const std::string& type) const {
  return std::any_of(m_whitelist.begin(), m_whitelist.end(), [&type](const std::string& prefix) {
    return prefix.size() <= type.size() &&
           std::equal(prefix.begin(), prefix.end(), type.begin(), [](char a, char b) { return Upper(a) == Upper(b); });
  });
}

time_duration DiskSpaceGroup::ComputeActualInterval(const std::string& key) {
  const ptime now = Common::Utils::Clock::UtcNow();
  const auto [entry, inserted] = m_lastCollection.emplace(key, now);
  if (inserted) {
    return time_duration(0, 0, 0);
  }
  const time_duration interval = now - entry->second;
  entry->second = now;
  return interval;
}

void DiskSpaceGroup::GatherStatistics() {
  m_metrics.clear();
  MountTable table(m_fileName);
  if (!table.IsOpen()) {
    Log::Get()(Common::Logging::error) << "Unable to open " << m_fileName
                                       << ". Disk Space metrics will not be collected.";
    return;
  }

  const std::string prefix = System::getFSPrefix();
  double availableTotal = 0.0;
  double usedTotal = 0.0;
  bool matched = false;
  struct mntent entry {};
  std::array<char, MOUNT_LINE_BUFFER> buffer{};
  while (table.Next(entry, buffer) != nullptr) {
    const std::string type = entry.mnt_type;
    if (!IsWhitelisted(type)) {
      continue;
    }
    matched = true;
    const std::string directory = entry.mnt_dir;
    const std::string path = prefix + directory;

    struct statvfs capacity {};
    const int error = System::Utility::QueryFileSystemCapacity(path, capacity);
    if (error != 0) {
      if (error == EACCES) {
        if (std::find(m_unreadableFileSystems.begin(), m_unreadableFileSystems.end(), path) !=
            m_unreadableFileSystems.end()) {
          continue;
        }
        m_unreadableFileSystems.push_back(path);
      }
      Log::Get()(Common::Logging::warning)
          << "Unable to retrieve disk space stats for " << path << " Error Number " << error;
      continue;
    }

    const time_duration interval = ComputeActualInterval(directory);
    const std::uint64_t blockSize = capacity.f_bsize;
    const std::uint64_t total = blockSize * static_cast<std::uint64_t>(capacity.f_blocks);
    const std::uint64_t available = blockSize * static_cast<std::uint64_t>(capacity.f_bfree);
    const std::uint64_t used = total - available;
    availableTotal += static_cast<double>(available);
    usedTotal += static_cast<double>(used);

    if (m_collectResources) {
      PropertyList properties;
      properties.reserve(3);
      properties.emplace_back("Resource", directory);
      properties.emplace_back("File_System_Type", type);
      AddKnownResource(directory);
      properties.emplace_back("new_data", IsNewData());
      MetricList metrics;
      metrics.reserve(3);
      metrics.emplace_back("Total", total);
      metrics.emplace_back("Available", available);
      metrics.emplace_back("Used", used);
      m_metrics.emplace_back(CollectionData("Disk_Space_By_File_System", interval, 0.0),
                             std::make_pair(std::move(metrics), std::move(properties)));
    }
  }

  MetricList metrics;
  metrics.reserve(3);
  metrics.emplace_back("Total", availableTotal + usedTotal);
  metrics.emplace_back("Available", availableTotal);
  metrics.emplace_back("Used", usedTotal);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData("Disk_Space_Summary", ComputeActualInterval(SUMMARY_KEY), 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));

  if (!matched) {
    Log::Get()(Common::Logging::error) << "DiskSpaceGroup whitelist did not match any disk types.";
  }
}

bool DiskSpaceGroup::DoCalculations() {
  return true;
}

}  // namespace System::Groups
