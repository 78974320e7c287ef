#pragma once

#include <string>
#include <vector>

namespace System::Proc {

inline const std::string PROC_MODULES_DEFAULT_PATH = "/proc/modules";
// Loaded when the processor frequency is scaled by ACPI.
inline const std::string KERNEL_MODULE_CPUFREQ = "acpi_cpufreq";

// The names of the loaded kernel modules, from /proc/modules: one module per
// line, "name size use_count users state address", of which only the name is
// read.
class ProcModules {
 public:
  // Reads the file; one that cannot be read gives an empty list, silently.
  explicit ProcModules(const std::string& filename);
  // The same for text already in memory.
  static ProcModules FromText(const std::string& text);
  ~ProcModules() = default;

  // Exact, case-sensitive.
  bool hasModule(const std::string& name) const;
  // Sorted ascending.
  const std::vector<std::string>& moduleNames() const { return m_moduleNames; }

 private:
  ProcModules() = default;
  void Parse(const std::string& text);

  std::vector<std::string> m_moduleNames;
};

}  // namespace System::Proc
