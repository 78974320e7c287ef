// libFuzzer target: the /proc/net/rpc/nfs and /proc/net/rpc/nfsd parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcNetRpcNfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A bad token is logged and skipped: parsing never throws.
  System::Proc::ProcNetRpcNfs reader("/proc/net/rpc/nfs");
  const std::string text = FuzzSupport::Input(data, size);
  reader.Parse(text);
  for (const auto& [label, values] : reader.GetAllValues()) {
    // Every stored label has a counter, is one token, and is found again.
    if (values.empty() || label.empty() || label.find_first_of(" \n") != std::string::npos ||
        reader.GetValues(label) != values) {
      __builtin_trap();
    }
    // An index never exceeds the number of value tokens the line could hold.
    if (values.rbegin()->first >= size) {
      __builtin_trap();
    }
  }
  return 0;
}
