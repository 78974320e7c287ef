#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace System::Proc {

// Keys of /proc/cpuinfo that the parser looks for.
inline const std::string PROCESSOR = "processor";
inline const std::string MODEL_NAME = "model name";
inline const std::string CPU_MHZ = "cpu MHz";
inline const std::string VENDOR_ID = "vendor_id";
inline const std::string CPU_FAMILY = "cpu family";
inline const std::string STEPPING = "stepping";
inline const std::string MODEL = "model";
inline const std::string PHYSICAL_ID = "physical id";
inline const std::string SIBLINGS = "siblings";
inline const std::string CORE_ID = "core id";
inline const std::string CPU_CORES = "cpu cores";
inline const std::string CPU = "cpu";
inline const std::string PLATFORM = "platform";
inline const std::string MACHINE = "machine";
inline const std::string REVISION = "revision";
inline const std::string FIRMWARE = "firmware";
inline const std::string CLOCK = "clock";
inline const std::string TIMEBASE = "timebase";

// Parser of /proc/cpuinfo: one block of "key<tabs>: value" lines per logical
// processor, each block repeating the identity lines. x86 blocks carry the
// topology keys (physical id, siblings, core id, cpu cores); PowerPC writes
// cpu, clock, revision, timebase, platform and machine instead. Blocks are not
// tracked: every matching line counts, collects or overwrites, so identity
// and per-socket numbers come from the last block.
class ProcCpuinfo {
 public:
  // Reads and parses the file. A file that cannot be read gives empty texts
  // and zero counts. A siblings, cpu cores or timebase value that is not a
  // number throws std::invalid_argument, one too large std::out_of_range.
  explicit ProcCpuinfo(const std::string& filename);
  // The same for text already in memory.
  static ProcCpuinfo FromText(const std::string& text);
  ~ProcCpuinfo() = default;

  std::string vendorID() const { return m_vendorID; }
  std::string family() const { return m_family; }
  std::string model() const { return m_model; }
  std::string stepping() const { return m_stepping; }
  std::string modelName() const { return m_modelName; }
  std::string speed() const { return m_speed; }
  // Distinct physical id values.
  std::uint32_t sockets() const { return static_cast<std::uint32_t>(m_socketData.size()); }
  std::uint32_t coresPerSocket() const { return m_cpuCores; }
  std::uint32_t threadsPerCore() const;
  // Logical processors ("processor" lines).
  std::uint32_t count() const { return m_count; }
  std::uint32_t siblings() const { return m_siblings; }
  const std::map<std::string, std::uint32_t>& socketData() const { return m_socketData; }
  const std::map<std::string, std::uint32_t>& coreData() const { return m_coreData; }
  std::string cpu() const { return m_cpu; }
  std::string platform() const { return m_platform; }
  std::string machine() const { return m_machine; }
  std::string revision() const { return m_revision; }
  std::string firmware() const { return m_firmware; }
  std::uint32_t timebase() const { return m_timebase; }

  // Checks the counts against each other. On disagreement appends the
  // reasons (blank-separated sentences) to `error` and returns false;
  // otherwise leaves `error` alone and returns true.
  bool validate(std::string& error) const;

 private:
  ProcCpuinfo() = default;
  void Parse(const std::string& text);

  std::string m_vendorID;
  std::string m_family;
  std::string m_model;
  std::string m_stepping;
  std::string m_modelName;
  std::string m_speed;
  std::uint32_t m_siblings = 0;
  std::uint32_t m_count = 0;
  std::uint32_t m_cpuCores = 0;
  std::map<std::string, std::uint32_t> m_socketData;
  std::map<std::string, std::uint32_t> m_coreData;
  std::string m_cpu;
  std::string m_platform;
  std::string m_machine;
  std::string m_revision;
  std::string m_firmware;
  std::uint32_t m_timebase = 0;
};

}  // namespace System::Proc
