// libFuzzer target: the /proc/self/mountstats parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/algorithm/string/find.hpp>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcSelfMountstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  System::Proc::ProcSelfMountstats reader("/proc/self/mountstats");
  // No line ends the parse: one that is not an operation ends only its
  // section. What was parsed must be consistent.
  reader.Parse(text);
  const auto& mounts = reader.GetMountPoints();
  for (const auto& [key, mount] : mounts) {
    if (!mount || key != mount->GetMountPoint() + " " + mount->GetFSType()) {
      __builtin_trap();
    }
  }
  for (const auto& [key, nfs] : reader.GetNfsMountPoints()) {
    const auto it = mounts.find(key);
    if (!nfs || it == mounts.end() || it->second.get() == nfs.get() ||
        it->second->GetDeviceName() != nfs->GetDeviceName() ||
        !boost::algorithm::ifind_first(nfs->GetFSType(), "nfs")) {
      __builtin_trap();
    }
    for (const auto& [name, statistic] : nfs->GetStatistics()) {
      if (name != statistic.GetName() || (!statistic.HasErrors() && statistic.GetErrors() != 0)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
