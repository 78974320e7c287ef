#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/proc/ReadTime.h"

namespace System::Proc {

// Counters of one of the kernel's NFS RPC statistics files
// (/proc/net/rpc/nfs for the client, /proc/net/rpc/nfsd for the server),
// keyed by line label and by the counter's position on its line.
class ProcNetRpcNfs {
 public:
  using Values = std::map<std::uint64_t, std::uint64_t>;

  explicit ProcNetRpcNfs(std::string filename);
  ~ProcNetRpcNfs() = default;

  // Reads and parses the file; throws "Unable to open file <path> for
  // reading." and changes nothing when it cannot be read.
  void Read();
  // Replaces the counters with those of the given text, as if it were the
  // file's content (the read time is not touched).
  void Parse(const std::string& text);

  // A copy of the counters of the line with this label; throws when the
  // label is absent.
  Values GetValues(const std::string& label) const;
  const std::map<std::string, Values>& GetAllValues() const { return m_values; }
  boost::posix_time::ptime GetLastReadTime() const { return m_readTime.GetLast(); }
  boost::posix_time::time_duration GetActualInterval() const { return m_readTime.GetInterval(); }
  const std::string& GetFilename() const { return m_filename; }
  void SetFilename(const std::string& filename) { m_filename = filename; }
  void SetReadTime() { m_readTime.Mark(); }

 private:
  std::string m_filename;
  ReadTime m_readTime;
  std::map<std::string, Values> m_values;
};

}  // namespace System::Proc
