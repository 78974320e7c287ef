#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/proc/ProcNetRpcNfs.h"
#include "system/linux/proc/nfs/Client.h"
#include "system/linux/proc/nfs/Server.h"

namespace System::Groups {

// The line of /proc/net/rpc/nfs with one counter per NFSv4 client procedure,
// and the line of /proc/net/rpc/nfsd with one counter per NFSv4 server
// operation.
inline constexpr const char* PROC4_LINE_LABEL = "proc4";
inline constexpr const char* PROC4OPS_LINE_LABEL = "proc4ops";

// The client procedures reported, in emission order.
inline constexpr std::array<System::Proc::Nfs::NFS4_PROC4_VALUES, 17> COLLECTED_NFS4_PROC4_VALUES = {
    System::Proc::Nfs::NFSPROC4_CLNT_READ,    System::Proc::Nfs::NFSPROC4_CLNT_WRITE,
    System::Proc::Nfs::NFSPROC4_CLNT_COMMIT,  System::Proc::Nfs::NFSPROC4_CLNT_SETATTR,
    System::Proc::Nfs::NFSPROC4_CLNT_FSINFO,  System::Proc::Nfs::NFSPROC4_CLNT_ACCESS,
    System::Proc::Nfs::NFSPROC4_CLNT_GETATTR, System::Proc::Nfs::NFSPROC4_CLNT_LOOKUP,
    System::Proc::Nfs::NFSPROC4_CLNT_REMOVE,  System::Proc::Nfs::NFSPROC4_CLNT_RENAME,
    System::Proc::Nfs::NFSPROC4_CLNT_LINK,    System::Proc::Nfs::NFSPROC4_CLNT_SYMLINK,
    System::Proc::Nfs::NFSPROC4_CLNT_CREATE,  System::Proc::Nfs::NFSPROC4_CLNT_PATHCONF,
    System::Proc::Nfs::NFSPROC4_CLNT_STATFS,  System::Proc::Nfs::NFSPROC4_CLNT_READLINK,
    System::Proc::Nfs::NFSPROC4_CLNT_READDIR,
};

// The server operations reported, in emission order (deliberately not the
// numeric order: reads and writes lead, as on the client side).
inline constexpr std::array<System::Proc::Nfs::NFS4_PROC4OPS_VALUES, 13> COLLECTED_NFS4_PROC4OPS_VALUES = {
    System::Proc::Nfs::OP_READ,    System::Proc::Nfs::OP_WRITE,  System::Proc::Nfs::OP_COMMIT,
    System::Proc::Nfs::OP_SETATTR, System::Proc::Nfs::OP_ACCESS, System::Proc::Nfs::OP_GETATTR,
    System::Proc::Nfs::OP_LOOKUP,  System::Proc::Nfs::OP_REMOVE, System::Proc::Nfs::OP_RENAME,
    System::Proc::Nfs::OP_LINK,    System::Proc::Nfs::OP_CREATE, System::Proc::Nfs::OP_READLINK,
    System::Proc::Nfs::OP_READDIR,
};

// The "NFS" group: how many NFSv4 operations of a fixed set the host
// performed in the last interval, as a client ("NFS_Client") and as a server
// ("NFS_Server"). Each side is collected only when its statistics file
// existed when the group was built; a client or server started later is seen
// after the next reconfiguration, which builds a new group.
class NfsGroup : public Common::Metrics::MetricGroup {
 public:
  using Values = System::Proc::ProcNetRpcNfs::Values;

  // rpcDirectory holds the "nfs" (client) and "nfsd" (server) files.
  NfsGroup(const std::string& rpcDirectory, boost::posix_time::time_duration interval, const std::string& groupName,
           const std::string& streamTopic, bool collectResources);
  // Reads the file-system prefix followed by "/proc/net/rpc".
  NfsGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
           bool collectResources);
  ~NfsGroup() override;

  void GatherStatistics() override;
  // Always true; a side with nothing to report simply adds no record.
  bool DoCalculations() override;

  void CollectNfsClient();
  void CollectNfsServer();
  // Append the difference of one counter under the given name, when both the
  // previous and the current reading of the side hold it.
  void AddClientDiffMetric(Common::Metrics::MetricList& metrics, const std::string& name, std::uint64_t number) const;
  void AddServerDiffMetric(Common::Metrics::MetricList& metrics, const std::string& name, std::uint64_t number) const;

 private:
  std::string m_serverFile;
  std::string m_clientFile;
  System::Proc::ProcNetRpcNfs m_procNfsClient;
  System::Proc::ProcNetRpcNfs m_procNfsServer;

  bool m_collectNfsClient = false;
  boost::posix_time::time_duration m_clientActualInterval;
  Values m_currentClientValues;
  Values m_previousClientValues;
  // When the readings behind the two maps were taken: a record covers the
  // time between the two readings it differences, which is longer than the
  // reader's own interval when a reading in between was unusable.
  boost::posix_time::ptime m_currentClientTime;
  boost::posix_time::ptime m_previousClientTime;

  bool m_collectNfsServer = false;
  boost::posix_time::time_duration m_serverActualInterval;
  Values m_currentServerValues;
  Values m_previousServerValues;
  boost::posix_time::ptime m_currentServerTime;
  boost::posix_time::ptime m_previousServerTime;
};

}  // namespace System::Groups
