/*
 * Turns one per-operation line of mountstats, already split into a label and its numbers, into a
 * MountPointOpStatistic stored by operation name. The same class then looks a statistic up by that
 * name, or logs them all after the base mount's names.
 */
#include "system/linux/proc/mount/NfsMountPoint.h"

#include <stdexcept>

#include "common/utils/Utils.h"

namespace System::Proc::Mount {

NfsMountPoint::NfsMountPoint(std::string deviceName, std::string mountPoint, std::string fsType)
    : MountPoint(std::move(deviceName), std::move(mountPoint), std::move(fsType)) {}

void NfsMountPoint::AddOperationStats(const std::string& name, const std::vector<std::uint64_t>& values) {
  std::string opName = name;
  // Drops the trailing colon so that GetStatistic takes the bare name, e.g. "READ:" is stored as
  // "READ".
  Common::Utils::removeSuffix(opName, ":");
  // Fewer than eight values cannot fill the fixed fields. With 8 values the error count stays
  // unset, and with 10 or more the values after the eighth are ignored.
  if (values.size() < 8) {
    throw std::runtime_error("Unexpected number of operation statistics (" + std::to_string(values.size()) +
                             ") for: " + opName);
  }
  MountPointOpStatistic statistic;
  statistic.SetName(opName);
  statistic.SetOperationCount(values[0]);
  statistic.SetRPCTransmissions(values[1]);
  statistic.SetTimeouts(values[2]);
  statistic.SetSentBytes(values[3]);
  statistic.SetReceivedBytes(values[4]);
  statistic.SetQueueTime(values[5]);
  statistic.SetRoundTripTime(values[6]);
  statistic.SetExecutionTime(values[7]);
  // Newer kernels append the count of operations that ended in an
  // error; a line of any other length carries none.
  if (values.size() == 9) {
    statistic.SetErrors(values[8]);
  }
  m_statistics.emplace(opName, std::move(statistic));
}

MountPointOpStatistic NfsMountPoint::GetStatistic(const std::string& name) const {
  const auto it = m_statistics.find(name);
  if (it == m_statistics.end()) {
    throw std::runtime_error(name + " was not found");
  }
  return it->second;
}

void NfsMountPoint::log(Common::Logging::SeverityLevels severity) const {
  if (severity < Common::Logging::Log::Get().GetSeverityLevel()) {
    return;
  }
  // Logs the base names first, then each operation in name order, as std::map sorts them.
  MountPoint::log(severity);
  for (const auto& entry : m_statistics) {
    entry.second.log(severity);
  }
}

}  // namespace System::Proc::Mount
