#include "system/linux/utility/MetricDump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/utility/OSRelease.h"

namespace System::Utility {

namespace {

using Common::Metrics::MetricGroupDescription;

const char* const DUMP_TOPIC = "NO_TOPIC";
constexpr std::uint32_t DUMP_INTERVAL_MS = 60000;

struct DumpGroup {
  const char* name;
  const char* optionalConfig;
};

// The groups of the dump, in output order.
constexpr DumpGroup DUMP_GROUPS[] = {
    {"CPU", ""},
    {"Kernel_Queue", ""},
    {"Kernel_Details", ""},
    {"Disk_IO", "sd,hd,vd,xvd"},
    {"Memory", ""},
    {"Disk_Space", "ext,xfs,zfs,btrfs"},
    {"System_Properties", ""},
    {"File_System_Inventory", ""},
    {"Disk_Inventory", ""},
    {"Process_Data", ""},
    {"Network_IO", ""},
};

// Anything at the path counts, whatever its type.
bool Exists(const std::string& path) {
  return std::filesystem::status(path).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string GetOSName() {
  const std::string osRelease = getFSPrefix() + "/etc/os-release";
  if (Exists(osRelease)) {
    OSRelease release;
    return release.GetValue("PRETTY_NAME");
  }
  const std::string redhatRelease = getFSPrefix() + "/etc/redhat-release";
  if (Exists(redhatRelease)) {
    std::ifstream in(redhatRelease, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return "";
}

void MetricDump::DumpMetricGroups(const std::string& fileName) const {
  const std::string text = GenerateMetricGroupDump();
  // Whatever has the name goes, a symbolic link included (even one whose
  // target is missing), and the file is created anew without following a
  // link: the dump often runs as root in a directory others may write to,
  // and must never write through a link planted there.
  std::filesystem::remove(fileName);
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

std::string MetricDump::DumpMetricGroups() const {
  return GenerateMetricGroupDump();
}

std::string MetricDump::GenerateMetricGroupDump() const {
  std::vector<MetricGroupDescription> descriptions;
  for (const auto& group : DUMP_GROUPS) {
    MetricGroupDescription description(group.name, DUMP_TOPIC, DUMP_INTERVAL_MS);
    description.SetOptionalConfig(group.optionalConfig);
    description.SetCollectResources(true);
    descriptions.push_back(std::move(description));
  }

  // Tools of the dump's own: no clients, no scheduler, no plug-in manager,
  // no high-resolution interval, default process data settings.
  Common::DriverTools tools;
  const auto groups = MetricGroupFactory::Create(descriptions, tools);

  for (const auto& group : groups) {
    group->GatherStatistics();
    if (group->DoCalculations()) {
      group->PostProcess();
    }
  }
  // Counter-difference groups need this gap between their two readings;
  // sleep_for resumes after a signal.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string osName = GetOSName();
  std::string text;
  for (const auto& group : groups) {
    group->GatherStatistics();
    if (group->DoCalculations()) {
      group->PostProcess();
    }
    text += group->DebugDump(osName);
    text += "\n\n";
  }
  return text;
}

}  // namespace System::Utility
