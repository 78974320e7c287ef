#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/statvfs.h>

namespace System::Proc {
class MountIdentities;
}  // namespace System::Proc

namespace System::Utility {

// How long the groups wait for the capacity query of one mount. A file system
// whose server is gone (hard NFS mounts, a hung FUSE daemon) never answers
// statvfs; past this wait the mount is skipped for the cycle.
inline constexpr std::chrono::milliseconds CAPACITY_QUERY_DEADLINE{5000};

// The capacity query of the mount-based groups: statvfs on a path, run on the
// calling thread. Returns 0 and fills the record, or returns the errno of the
// failure (the record is then undefined).
int QueryFileSystemCapacity(const std::string& path, struct statvfs& record);

// The outcome of a query that waited at most a deadline.
struct CapacityAnswer {
  enum class Status {
    ANSWERED,  // record holds the figures
    FAILED,    // error holds the errno
    LATE,      // no answer within the deadline; the query goes on without us
    PENDING,   // an earlier query of the mount missed its deadline and has not returned yet: not asked again
  };
  Status status = Status::FAILED;
  int error = 0;
  struct statvfs record {};
};

// The state of one capacity query, shared by the worker that runs it and the
// callers that wait for it.
struct RunningCapacityQuery;

// The capacity queries of one group's cycles, each with a deadline. A query
// belongs to what statvfs on its directory reaches: the mount on top there,
// named by its device text, the directory and the kernel's identity of the
// mount (its mount ID). Every entry of the mount table at one directory
// (mounts stacked one over the other) thus shares one query, one worker and
// one warning when it hangs. A file system mounted on top later gets a new
// mount ID, so it is asked at once, even when it was mounted the same way
// (same device text) as one that hangs. When the mount reached there cannot
// be told, the directory and the mount IDs listed there name the query (in
// place of the device text), so that any change of the mounts there is asked
// anew; where nothing is known of the mounts there, the device and directory
// of the entry name it.
//
// Within a cycle, a mount has one answer: the first Ask of it in the cycle
// gets it (figures, failure, late or pending), and every later Ask of it in
// the same cycle gets the same answer without asking or waiting again. So
// each entry at a directory is reported, or left out, alike, also when the
// answer is a late one from an earlier cycle, and a cycle waits at most one
// deadline for a mount however many entries share it.
//
// A query runs on a detached worker thread that owns everything the query
// uses, so a query stuck in the kernel costs that thread only (idle workers are
// kept a few seconds for the next queries). There is at most one query of a
// mount in the process at a time: callers that ask for a mount whose query is
// running wait for that query's answer, within their own deadline and never
// past the query's own (its start plus the deadline of whoever started it).
// The first caller whose deadline passes logs one warning naming the path.
//
// A query that missed the deadline is kept. Its mount is answered PENDING at
// once while it runs; once it has answered, its answer is given by the next
// cycle's Ask (at most one cycle old), which starts the next query without
// waiting for it: a file system that always answers a little late is
// reported every cycle, and costs no cycle a wait. A mount whose query
// answers within the deadline again is asked, and waited for, as before; the
// warning comes again only once it has been quick in between.
class CapacityQueries {
 public:
  explicit CapacityQueries(std::chrono::milliseconds deadline = CAPACITY_QUERY_DEADLINE);
  ~CapacityQueries();
  CapacityQueries(const CapacityQueries&) = delete;
  CapacityQueries& operator=(const CapacityQueries&) = delete;

  void SetDeadline(std::chrono::milliseconds deadline) { m_deadline = deadline; }

  // Called before each cycle's first Ask: no answer of an earlier cycle is
  // given as this one's, also when that cycle ended without EndCycle.
  void BeginCycle();
  // The capacity of the file system at `path` (the full path queried): the
  // mount on top there, with its device text and its mount ID when known.
  CapacityAnswer Ask(const std::string& device, const std::string& path, std::optional<std::uint64_t> mountId);
  // Called after each cycle's last Ask: the queries kept for mounts that were
  // not asked this cycle are let go, unless the mount table could not be
  // read (it then says nothing about what is mounted).
  void EndCycle(bool tableRead);
  // Mounts with a query kept (tests look at it).
  std::size_t KeptCount() const { return m_kept.size(); }

 private:
  // The mount's answer for this cycle, from its kept query or a new one.
  CapacityAnswer AskOnce(const std::string& key, const std::string& path);

  std::chrono::milliseconds m_deadline;
  // By mount: the query that missed its deadline or that runs for the next
  // cycle.
  std::map<std::string, std::shared_ptr<RunningCapacityQuery>> m_kept;
  // By mount: the answer given this cycle.
  std::map<std::string, CapacityAnswer> m_given;
};

// The capacity of the file system at one entry of the mount table (its
// device and directory, decoded) below the prefix. Every entry at a
// directory that the mountinfo table lists shares one query and one answer
// per cycle: the query of the mount reached there, or, where the table
// cannot say which one that is, the query of the directory and the mount IDs
// listed there. Guessing a mount there could keep every entry on the query
// of a hung mount that statvfs no longer reaches; a query per entry would
// start one per device of the same path, each waiting a deadline and leaving
// a stuck thread and a warning when the path hangs, and could give the
// entries different answers within a cycle. The IDs make any change of the
// mounts there a new query: a file system mounted over one that hangs is
// asked at once, and is never given the figures of the hung one when that
// query returns late. Only a directory the table does not list (no table,
// or mounted after it was read) is asked per entry, by the entry's device
// and directory.
CapacityAnswer AskCapacity(CapacityQueries& queries, const System::Proc::MountIdentities& identities,
                           const std::string& prefix, const std::string& device, const std::string& directory);

// Mounts whose query is running now (tests look at it).
std::size_t RunningCapacityQueryCount();

// Replaces the query (tests answer from a table); an empty function restores
// the system call. Set it before the groups that query run; a query that is
// already running keeps the function it started with.
using FileSystemCapacityFunction = std::function<int(const std::string& path, struct statvfs& record)>;
void SetFileSystemCapacityFunction(FileSystemCapacityFunction function);

}  // namespace System::Utility
