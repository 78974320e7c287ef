/*
 * Holds the counters of one NFS operation as plain value fields that
 * NfsMountPoint::AddOperationStats fills through the setters and callers read through the getters.
 * An error count is optional, and m_hasErrors records whether one was given. Instances are copied
 * by value out of NfsMountPoint, so a caller's copy does not follow later changes to the stored
 * one.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/logging/Log.h"

namespace System::Proc::Mount {

// The counters of one RPC operation of an NFS mount, cumulative since the
// mount, in the order of the operation's line in /proc/self/mountstats.
class MountPointOpStatistic {
 public:
  const std::string& GetName() const { return m_name; }
  std::uint64_t GetOperationCount() const { return m_operationCount; }
  std::uint64_t GetRPCTransmissions() const { return m_rpcTransmissions; }
  std::uint64_t GetTimeouts() const { return m_timeouts; }
  std::uint64_t GetSentBytes() const { return m_sentBytes; }
  std::uint64_t GetReceivedBytes() const { return m_receivedBytes; }
  std::uint64_t GetQueueTime() const { return m_queueTime; }
  std::uint64_t GetRoundTripTime() const { return m_roundTripTime; }
  std::uint64_t GetExecutionTime() const { return m_executionTime; }
  // True only after SetErrors or SetHasErrors(true); it lets a caller tell a zero error count from
  // an absent one.
  bool HasErrors() const { return m_hasErrors; }
  // Zero when no count was set, so check HasErrors before reading it.
  std::uint64_t GetErrors() const { return m_errors; }

  void SetName(const std::string& name) { m_name = name; }
  void SetOperationCount(std::uint64_t value) { m_operationCount = value; }
  void SetRPCTransmissions(std::uint64_t value) { m_rpcTransmissions = value; }
  void SetTimeouts(std::uint64_t value) { m_timeouts = value; }
  void SetSentBytes(std::uint64_t value) { m_sentBytes = value; }
  void SetReceivedBytes(std::uint64_t value) { m_receivedBytes = value; }
  void SetQueueTime(std::uint64_t value) { m_queueTime = value; }
  void SetRoundTripTime(std::uint64_t value) { m_roundTripTime = value; }
  void SetExecutionTime(std::uint64_t value) { m_executionTime = value; }
  // An error count is only ever set when one is known, so setting it also
  // marks the statistic as carrying one.
  void SetErrors(std::uint64_t value) {
    m_errors = value;
    m_hasErrors = true;
  }
  // Changes the flag alone and leaves m_errors as it is, so clearing the flag does not reset the
  // count.
  void SetHasErrors(bool hasErrors) { m_hasErrors = hasErrors; }

  void log(Common::Logging::SeverityLevels severity) const {
    auto& log = Common::Logging::Log::Get();
    // Skips all ten records when the severity is below the logger's threshold.
    if (severity < log.GetSeverityLevel()) {
      return;
    }
    log(severity) << "Name: " << m_name;
    // Each field goes out as its own log record rather than as one line.
    log(severity) << " Operation Count: " << m_operationCount;
    log(severity) << " RPC Transmissions: " << m_rpcTransmissions;
    log(severity) << " Timeouts: " << m_timeouts;
    log(severity) << " Sent Bytes: " << m_sentBytes;
    log(severity) << " Received Bytes Count: " << m_receivedBytes;
    log(severity) << " Queue Time: " << m_queueTime;
    log(severity) << " Round Trip Time: " << m_roundTripTime;
    log(severity) << " Execution Time: " << m_executionTime;
    // Written whether or not HasErrors is set, so an absent count shows as 0.
    log(severity) << " Errors: " << m_errors;
  }

 private:
  std::string m_name;
  // Counters default to zero, and AddOperationStats copies a line's values in unchanged, with no
  // unit conversion.
  std::uint64_t m_operationCount = 0;
  std::uint64_t m_rpcTransmissions = 0;
  std::uint64_t m_timeouts = 0;
  std::uint64_t m_sentBytes = 0;
  std::uint64_t m_receivedBytes = 0;
  std::uint64_t m_queueTime = 0;
  std::uint64_t m_roundTripTime = 0;
  std::uint64_t m_executionTime = 0;
  // Defaults to false, so a statistic built without SetErrors reports no error count.
  bool m_hasErrors = false;
  std::uint64_t m_errors = 0;
};

}  // namespace System::Proc::Mount
