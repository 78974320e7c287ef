#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace System::Proc {

// The kernel's per-interface network counters (/proc/<pid>/net/dev): for
// each interface its sixteen counters in file order, received bytes,
// packets, errs, drop, fifo, frame, compressed, multicast, then transmitted
// bytes, packets, errs, drop, fifo, colls, carrier, compressed.
class ProcNetDev {
 public:
  static constexpr std::size_t COUNTER_COUNT = 16;
  using Data = std::map<std::string, std::vector<std::uint64_t>>;

  explicit ProcNetDev(std::string path);
  ~ProcNetDev() = default;

  // Reads the file and adds its interfaces; a file that cannot be read adds
  // nothing and is no error.
  void ReadData();
  // Adds the interfaces of the given text, as if it were the file's content.
  // An interface already present keeps its counters.
  void Parse(const std::string& text);

  const Data& GetAllData() const { return m_data; }

 private:
  std::string m_path;
  Data m_data;
};

}  // namespace System::Proc
