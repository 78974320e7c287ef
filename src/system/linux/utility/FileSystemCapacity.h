#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/statvfs.h>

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
    PENDING,   // an earlier query of the path missed its deadline and has not returned yet: not asked again
  };
  Status status = Status::FAILED;
  int error = 0;
  struct statvfs record {};
};

// The same query with a deadline. It runs on a detached worker thread that
// owns everything the query uses, so a query stuck in the kernel costs that
// thread only (idle workers are kept a few seconds for the next queries). There is at most one query of a path in the
// process at a time: callers that ask for a path whose query is running wait for that query's answer (within their own
// deadline), and once a query has missed a deadline the path is answered PENDING at once until the query returns. The
// first caller whose deadline passes logs one warning naming the path.
CapacityAnswer QueryFileSystemCapacityWithin(const std::string& path, std::chrono::milliseconds deadline);

// Paths whose query is running now (tests look at it).
std::size_t RunningCapacityQueryCount();

// Replaces the query (tests answer from a table); an empty function restores
// the system call. Set it before the groups that query run; a query that is
// already running keeps the function it started with.
using FileSystemCapacityFunction = std::function<int(const std::string& path, struct statvfs& record)>;
void SetFileSystemCapacityFunction(FileSystemCapacityFunction function);

}  // namespace System::Utility
