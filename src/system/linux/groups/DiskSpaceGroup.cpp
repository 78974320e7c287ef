/*
 * Reports file-system capacity from a mount table. Each cycle reads the table and keeps entries
 * whose type starts with a whitelisted prefix, ignoring case. It asks the shared capacity queries
 * for each entry's statvfs record, which may answer late. When resources are collected, it emits
 * one record per answered mount, and it always emits one summary record totalling all answered
 * mounts. Intervals are timed per mount directory in m_lastCollection, with the summary under its
 * own key. Queries are bracketed by BeginCycle and EndCycle. After a table that was read fully,
 * timestamps, warnings and known resources of directories no longer mounted are dropped.
 */
#include "system/linux/groups/DiskSpaceGroup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/MountIdentities.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;
using System::Proc::DecodeMountField;
using System::Proc::MountIdentities;
using System::Utility::AskCapacity;

namespace {

// The summary's key in m_lastCollection; ForgetUnmounted never removes it.
const char* const SUMMARY_KEY = "properties";

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The next blank-separated field at `at`, moving past it and the blanks
// after it; empty at the end of the line.
std::string NextField(const std::string& line, std::size_t& at) {
  // The caller must place `at` on the start of a field. Stopping past the trailing blanks leaves
  // `at` on the next field.
  const std::size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) {
    ++at;
  }
  std::string field = line.substr(start, at - start);
  while (at < line.size() && IsBlank(line[at])) {
    ++at;
  }
  return DecodeMountField(field);
}

}  // namespace

std::vector<MountTableEntry> ParseMountTable(const std::string& text) {
  std::vector<MountTableEntry> entries;
  std::size_t lineStart = 0;
  // Leading blanks are skipped, then empty lines and lines starting with '#' are ignored. For
  // "/dev/sda1 / ext4 rw 0 0" the entry is device "/dev/sda1", directory "/", type "ext4", and the
  // remaining fields are dropped. A line with fewer fields gets empty strings for the missing
  // ones.
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) {
      lineEnd = text.size();
    }
    std::size_t at = lineStart;
    while (at < lineEnd && IsBlank(text[at])) {
      ++at;
    }
    const std::string line = text.substr(at, lineEnd - at);
    // Stepping past the line feed; on a last line without one this passes the end and ends the
    // loop.
    lineStart = lineEnd + 1;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::size_t field = 0;
    MountTableEntry entry;
    entry.device = NextField(line, field);
    entry.directory = NextField(line, field);
    entry.type = NextField(line, field);
    entries.push_back(std::move(entry));
  }
  return entries;
}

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
  // A prefix matches case-insensitively, so "ext" matches "ext4" and "EXT3". An empty whitelist
  // matches no type, while an empty prefix matches every type.
  return std::any_of(m_whitelist.begin(), m_whitelist.end(), [&type](const std::string& prefix) {
    return prefix.size() <= type.size() &&
           std::equal(prefix.begin(), prefix.end(), type.begin(), [](char a, char b) { return Upper(a) == Upper(b); });
  });
}

time_duration DiskSpaceGroup::ComputeActualInterval(const std::string& key) {
  const ptime now = Common::Utils::Clock::UtcNow();
  // The first call for a key stores the current time and returns zero. Later calls return the time
  // since the previous call, for example 60 s, and store the new time.
  const auto [entry, inserted] = m_lastCollection.emplace(key, now);
  if (inserted) {
    return time_duration(0, 0, 0);
  }
  const time_duration interval = now - entry->second;
  entry->second = now;
  return interval;
}

namespace {

// a times b, or the largest value when the product does not fit: a file
// system reporting absurd counts must not wrap round to a small figure.
std::uint64_t SaturatedProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace

void DiskSpaceGroup::GatherStatistics() {
  m_metrics.clear();
  // Capacity queries of this cycle must be asked after BeginCycle.
  m_capacityQueries.BeginCycle();
  const std::string prefix = System::getFSPrefix();
  const MountIdentities identities = MountIdentities::OfProcessOne(prefix);
  const System::Proc::FileReadResult table = System::Proc::ReadWholeFile(m_fileName);
  // Only a table that cannot be opened stops the cycle, and then no summary record is made.
  if (table.status == System::Proc::FileReadStatus::CANNOT_OPEN) {
    Log::Get()(Common::Logging::error) << "Unable to open " << m_fileName
                                       << ". Disk Space metrics will not be collected.";
    return;
  }
  // A table that opens but cannot be read lists nothing, as an empty one.
  const std::vector<MountTableEntry> entries = ParseMountTable(table.content);

  double availableTotal = 0.0;
  double usedTotal = 0.0;
  bool matched = false;
  std::vector<std::string> directories;
  directories.reserve(entries.size());
  for (const MountTableEntry& entry : entries) {
    // Every listed directory is kept, whitelisted or not, so ForgetUnmounted treats it as still
    // mounted.
    directories.push_back(entry.directory);
    const std::string& type = entry.type;
    if (!IsWhitelisted(type)) {
      continue;
    }
    matched = true;
    const std::string& directory = entry.directory;
    const std::string path = prefix + directory;

    const System::Utility::CapacityAnswer answer =
        AskCapacity(m_capacityQueries, identities, prefix, entry.device, directory);
    if (answer.status == System::Utility::CapacityAnswer::Status::LATE ||
        answer.status == System::Utility::CapacityAnswer::Status::PENDING) {
      // Warned about once, when it missed its deadline; reported from its
      // answer when that comes.
      continue;
    }
    if (answer.status == System::Utility::CapacityAnswer::Status::FAILED) {
      const int error = answer.error;
      // Permission errors are warned once per path, until that path leaves the mount table. Other
      // errors are warned on every cycle.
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
    const struct statvfs& capacity = answer.record;

    // The timestamp advances only on answered cycles, so after failed or late cycles the interval
    // spans the whole gap.
    const time_duration interval = ComputeActualInterval(directory);
    const std::uint64_t blockSize = capacity.f_bsize;
    // With f_bsize 4096, f_blocks 1000 and f_bfree 250, total is 4096000, available 1024000 and
    // used 3072000 bytes.
    const std::uint64_t total = SaturatedProduct(blockSize, capacity.f_blocks);
    const std::uint64_t available = SaturatedProduct(blockSize, capacity.f_bfree);
    // Some network and FUSE file systems report more free than total blocks.
    const std::uint64_t used = available > total ? 0 : total - available;
    // Doubles are used so that summing many large file systems cannot wrap.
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
  // The summary is made even when nothing matched, with zeros. Its Total is available plus used,
  // which is less than the sum of totals wherever used was clamped to 0.
  metrics.emplace_back("Total", availableTotal + usedTotal);
  metrics.emplace_back("Available", availableTotal);
  metrics.emplace_back("Used", usedTotal);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData("Disk_Space_Summary", ComputeActualInterval(SUMMARY_KEY), 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));

  // This error is logged on every cycle in which no mount type matched.
  if (!matched) {
    Log::Get()(Common::Logging::error) << "DiskSpaceGroup whitelist did not match any disk types.";
  }
  // A table that could not be read says nothing about what is mounted.
  const bool tableRead = table.status == System::Proc::FileReadStatus::OK;
  if (tableRead) {
    ForgetUnmounted(prefix, directories);
  }
  // EndCycle is told whether the mount table was read fully.
  m_capacityQueries.EndCycle(tableRead);
}

void DiskSpaceGroup::ForgetUnmounted(const std::string& prefix, const std::vector<std::string>& directories) {
  const std::unordered_set<std::string> mounted(directories.begin(), directories.end());
  for (auto it = m_lastCollection.begin(); it != m_lastCollection.end();) {
    // Interval timestamps of directories that are no longer mounted are erased, so a remounted
    // directory starts again from a zero interval.
    if (it->first != SUMMARY_KEY && mounted.count(it->first) == 0) {
      it = m_lastCollection.erase(it);
    } else {
      ++it;
    }
  }
  // Unreadable paths are stored with the prefix in front. A path is dropped when it lacks that
  // prefix or its directory is no longer mounted, so a remounted file system can warn once again.
  m_unreadableFileSystems.erase(std::remove_if(m_unreadableFileSystems.begin(), m_unreadableFileSystems.end(),
                                               [&](const std::string& path) {
                                                 return path.compare(0, prefix.size(), prefix) != 0 ||
                                                        mounted.count(path.substr(prefix.size())) == 0;
                                               }),
                                m_unreadableFileSystems.end());
  // Known resources whose directory is no longer mounted are forgotten as well.
  ForgetKnownResources([&mounted](const std::string& directory) { return mounted.count(directory) == 0; });
}

bool DiskSpaceGroup::DoCalculations() {
  return true;
}

}  // namespace System::Groups
