#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include "system/linux/utility/FileSystemCapacity.h"

namespace TestSupport {

// The capacity query answered from a table for the lifetime of the object:
// by full path, either figures or an errno. A path the table does not hold
// answers ENOENT. Every query is noted. A held path does not answer until it
// is released, like a file system whose server is gone; a delayed one answers
// late, like a file system on a loaded server.
class FakeCapacity {
 public:
  struct Answer {
    std::uint64_t bsize = 0;
    std::uint64_t blocks = 0;
    std::uint64_t bfree = 0;
    std::uint64_t files = 0;
    int error = 0;  // not 0: the query fails with this errno
  };

  FakeCapacity() {
    System::Utility::SetFileSystemCapacityFunction([this](const std::string& path, struct statvfs& record) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_queries.push_back(path);
      ++m_inside;
      // Held: until a release that comes after the query started.
      if (m_held.count(path) != 0 || m_holdNext.erase(path) != 0) {
        const int releases = m_releases[path];
        m_changed.wait(lock, [&] { return m_ending || m_releases[path] != releases; });
      }
      const auto delay = m_delays.find(path);
      if (delay != m_delays.end()) {
        m_changed.wait_for(lock, delay->second, [&] { return m_ending; });
      }
      --m_inside;
      m_changed.notify_all();
      const auto found = m_answers.find(path);
      if (found == m_answers.end()) {
        return ENOENT;
      }
      const Answer& a = found->second;
      if (a.error != 0) {
        return a.error;
      }
      record = {};
      record.f_bsize = a.bsize;
      // The fields the groups must not use get figures of their own.
      record.f_frsize = a.bsize * 2;
      record.f_blocks = a.blocks;
      record.f_bfree = a.bfree;
      record.f_bavail = a.bfree / 2;
      record.f_files = a.files;
      record.f_ffree = a.files / 2;
      return 0;
    });
  }
  // Releases every held or delayed query and waits until none is inside the
  // table.
  ~FakeCapacity() {
    System::Utility::SetFileSystemCapacityFunction(nullptr);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ending = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_inside == 0; });
  }
  FakeCapacity(const FakeCapacity&) = delete;
  FakeCapacity& operator=(const FakeCapacity&) = delete;

  void Set(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[path] = answer;
  }
  std::vector<std::string> Queries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
  }
  std::size_t QueryCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_queries.begin(), m_queries.end(), path));
  }
  // Every query of the path started from now on waits until Release.
  void Hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.insert(path);
  }
  // Only the next query of the path waits until Release; later ones answer.
  void HoldNext(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdNext.insert(path);
  }
  // Queries of the path started from now on answer (a healthy file system
  // mounted over the one that hangs); one held already stays held until
  // Release.
  void AnswerNewQueries(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(path);
    m_holdNext.erase(path);
  }
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(path);
    m_holdNext.erase(path);
    ++m_releases[path];
    m_changed.notify_all();
  }
  // Queries of the path answer this long after they are asked (zero: at
  // once again).
  void Delay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (delay.count() == 0) {
      m_delays.erase(path);
    } else {
      m_delays[path] = delay;
    }
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Answer> m_answers;
  std::vector<std::string> m_queries;
  std::set<std::string> m_held;
  std::set<std::string> m_holdNext;
  std::map<std::string, int> m_releases;
  std::map<std::string, std::chrono::milliseconds> m_delays;
  int m_inside = 0;
  bool m_ending = false;
};

}  // namespace TestSupport
