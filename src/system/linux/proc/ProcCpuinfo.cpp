/*
 * Parses cpuinfo text into processor fields and counts, then derives threads per core and checks
 * that those counts agree. Parse reads each "key: value" line, tallying processor lines and the
 * physical and core id values across all blocks, while single fields keep the value of the last
 * line that sets them. threadsPerCore and validate only read what Parse left, so they mean
 * something once it has run.
 */
#include "system/linux/proc/ProcCpuinfo.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

namespace {

// Moves two indexes inward past whitespace, so text that is all blank gives an empty string.
std::string Trim(boost::string_ref text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) {
    ++first;
  }
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) {
    --last;
  }
  return std::string(text.substr(first, last - first));
}

bool Contains(const std::string& key, const std::string& constant) {
  return key.find(constant) != std::string::npos;
}

// Different lengths fail at once, so unlike Contains a longer key that holds the constant never
// matches.
bool EqualsIgnoringCase(const std::string& key, const std::string& constant) {
  if (key.size() != constant.size()) {
    return false;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(key[i])) != std::toupper(static_cast<unsigned char>(constant[i]))) {
      return false;
    }
  }
  return true;
}

// stoul semantics (leading blanks skipped, trailing text ignored; throws
// std::invalid_argument or std::out_of_range "stoul"), kept in 32 bits.
std::uint32_t Number(const std::string& value) {
  return static_cast<std::uint32_t>(std::stoul(value));
}

// PowerPC writes the clock as "2750.000000MHz": keep the leading number.
std::string ClockNumber(const std::string& value) {
  // For "2750.000000MHz" the first byte outside digits and '.' is at 11, leaving "2750.000000"; a
  // value of digits only comes back whole.
  const auto end = value.find_first_not_of("0123456789.");
  return end == std::string::npos ? value : value.substr(0, end);
}

}  // namespace

ProcCpuinfo::ProcCpuinfo(const std::string& filename) {
  // An unreadable file reads as no text: the defaults stay.
  Parse(ReadProcFile(filename));
}

ProcCpuinfo ProcCpuinfo::FromText(const std::string& text) {
  ProcCpuinfo info;
  info.Parse(text);
  return info;
}

void ProcCpuinfo::Parse(const std::string& text) {
  std::vector<std::vector<boost::string_ref>> rows;
  Common::Container::SplitString(boost::string_ref(text), "\n", ":", rows);
  for (const auto& row : rows) {
    // A line without a colon, such as a blank one between processor blocks, gives one field and is
    // skipped.
    if (row.size() < 2) {
      continue;
    }
    const std::string key = Trim(row[0]);
    // A value holding a colon keeps only its part before it.
    const std::string value = Trim(row[1]);
    // Order matters: "model name" must not reach MODEL, and "cpu MHz",
    // "cpu family" and "cpu cores" must not reach CPU.
    if (Contains(key, PROCESSOR)) {
      // Each processor line is one logical CPU, and the count adds up over every block.
      ++m_count;
    } else if (Contains(key, MODEL_NAME)) {
      m_modelName = value;
    } else if (Contains(key, CPU_MHZ)) {
      m_speed = value;
    } else if (Contains(key, VENDOR_ID)) {
      m_vendorID = value;
    } else if (Contains(key, CPU_FAMILY)) {
      m_family = value;
    } else if (Contains(key, STEPPING)) {
      m_stepping = value;
    } else if (Contains(key, MODEL)) {
      m_model = value;
    } else if (Contains(key, SIBLINGS)) {
      // A value that does not start with a number throws out of Parse, and so out of the
      // constructor and FromText.
      m_siblings = Number(value);
    } else if (Contains(key, CPU_CORES)) {
      m_cpuCores = Number(value);
    } else if (Contains(key, PHYSICAL_ID)) {
      // Tallies lines per physical id value: the map's size is the number of distinct ids, and its
      // counts sum to the lines seen.
      ++m_socketData[value];
    } else if (Contains(key, CORE_ID)) {
      ++m_coreData[value];
    } else if (EqualsIgnoringCase(key, CPU)) {
      m_cpu = value;
    } else if (Contains(key, PLATFORM)) {
      m_platform = value;
    } else if (Contains(key, MACHINE)) {
      m_machine = value;
    } else if (Contains(key, REVISION)) {
      m_revision = value;
    } else if (Contains(key, FIRMWARE)) {
      m_firmware = value;
    } else if (Contains(key, CLOCK)) {
      // A clock line overwrites any speed a cpu MHz line set before it.
      m_speed = ClockNumber(value);
    } else if (Contains(key, TIMEBASE)) {
      m_timebase = Number(value);
    }
  }
}

std::uint32_t ProcCpuinfo::threadsPerCore() const {
  // One thread per core unless siblings is a whole multiple of a nonzero, different core count: 16
  // siblings over 8 cores give 2, while 24 over 8 give 3, which is odd and so returns 1.
  if (m_cpuCores == 0 || m_cpuCores == m_siblings || m_siblings % m_cpuCores != 0) {
    return 1;
  }
  const std::uint32_t quotient = m_siblings / m_cpuCores;
  // A block without its siblings line (siblings 0 below a core count) would
  // give 0 threads; every core runs at least one.
  return quotient != 0 && quotient % 2 == 0 ? quotient : 1;
}

bool ProcCpuinfo::validate(std::string& error) const {
  std::vector<std::string> reasons;

  const auto distinctCores = m_coreData.size();
  // Only when the cores line disagrees with the number of distinct core ids must the per-id
  // tallies add up to the processor count.
  if (m_cpuCores != distinctCores) {
    std::uint64_t sum = 0;
    for (const auto& entry : m_coreData) {
      sum += entry.second;
    }
    if (sum != m_count) {
      reasons.push_back("Unique Core ids(" + std::to_string(distinctCores) + ") sum: " + std::to_string(sum) +
                        " does not match expected logical cpus: " + std::to_string(m_count) + ".");
    }
  }

  // With sockets() 2, 8 cores and 16 siblings this is 2 × 8 = 16, doubled to 32 by the even
  // quotient; an odd or uneven quotient leaves it as it is.
  std::uint32_t computed = sockets() * m_cpuCores;
  if (m_cpuCores != 0 && m_cpuCores != m_siblings && m_siblings % m_cpuCores == 0 &&
      (m_siblings / m_cpuCores) % 2 == 0) {
    computed *= m_siblings / m_cpuCores;
  }
  if (computed != m_count) {
    reasons.push_back("Calculated logical cpu count: " + std::to_string(computed) +
                      " does not match: " + std::to_string(m_count) + ".");
  }

  if (m_cpuCores != 0 && m_cpuCores != m_siblings &&
      (m_siblings % m_cpuCores != 0 || (m_siblings / m_cpuCores) % 2 != 0)) {
    reasons.push_back("Threads per core is not a multiple of two: " + std::to_string(m_siblings) + "/" +
                      std::to_string(m_cpuCores) + ".");
  }

  if (reasons.empty()) {
    return true;
  }
  std::string text;
  for (const auto& reason : reasons) {
    if (!text.empty()) {
      text += ' ';
    }
    text += reason;
  }
  // The reasons are joined with single spaces and appended, so text already in error is kept; on
  // success error is left untouched.
  error += text;
  return false;
}

}  // namespace System::Proc
