#include "system/linux/groups/DiskInventoryGroup.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/trim.hpp>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::error;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace fs = std::filesystem;

// The text of a small /sys attribute without any line break and with the
// white space at both ends trimmed; empty when it is missing or unreadable.
static std::string GetContentsOfFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return "";
  }
  std::string text;
  try {
    // A file that cannot be opened or read gives an empty content.
    text = System::Proc::ReadWholeFile(path).content;
  } catch (const std::exception& e) {
    Log::Get()(error) << "Error opening " << path << " Error: " << e.what();
    return "";
  }
  Common::Utils::removeCharacters(text, "\r\n");
  boost::algorithm::trim(text);
  return text;
}

// The target of a link, read directly rather than from a listing, so that no
// path (which holds the prefix and entry names from outside) reaches a shell.
// Empty, with an error line, when the path is not a readable link.
static bool ReadLink(const std::string& path, std::string& target) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(path, ec);
  if (ec) {
    Log::Get()(error) << "Unable to parse " << path;
    return false;
  }
  target = link.string();
  return true;
}

// The PCI address of a block device's controller: the fourth "/"-piece of
// the target of its /sys/block link, for ../devices/pci0000:00/0000:00:1f.2/
// ata1/... that is 0000:00:1f.2.
static std::string GetControllerID(const std::string& devicePath) {
  std::string target;
  if (!ReadLink(devicePath, target)) {
    return "";
  }
  const auto pieces = Common::Container::SplitString(target, "/");
  if (pieces.size() < 4) {
    Log::Get()(error) << "Unable to parse " << target;
    return "";
  }
  return std::string(pieces[3].data(), pieces[3].size());
}

// The logical unit number of a SCSI disk: the last ":"-piece of the target
// of its "device" link, the SCSI address host:channel:target:lun. A target
// without ":" holds no address.
static std::string GetLunID(const std::string& devicePath) {
  std::string target;
  if (!ReadLink(devicePath + "/device", target)) {
    return "";
  }
  const auto pieces = Common::Container::SplitString(target, ":");
  if (pieces.size() < 2) {
    Log::Get()(error) << "Unable to parse " << target;
    return "";
  }
  std::string lun(pieces.back().data(), pieces.back().size());
  Common::Utils::removeCharacters(lun, "\n");
  return lun;
}

DiskInventoryGroup::DiskInventoryGroup(time_duration interval, const std::string& groupName,
                                       const std::string& streamTopic, bool collectResources)
    : DiskInventoryGroup(System::getFSPrefix() + "/sys/block", interval, groupName, streamTopic, collectResources) {}

DiskInventoryGroup::DiskInventoryGroup(const std::string& path, time_duration interval, const std::string& groupName,
                                       const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources), m_path(path) {}

DiskInventoryGroup::~DiskInventoryGroup() = default;

void DiskInventoryGroup::GatherStatistics() {
  m_metrics.clear();
  const ptime now = Common::Utils::Clock::UtcNow();
  const time_duration interval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  std::error_code ec;
  if (!fs::is_directory(m_path, ec)) {
    Log::Get()(error) << "Error opening " << m_path;
    return;
  }

  // Directory order, unsorted. An error while listing leaves the cycle.
  for (const auto& entry : fs::directory_iterator(m_path)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0) {
      continue;
    }
    const std::string device = entry.path().string();
    const std::string typePath = device + "/device/type";
    if (!fs::exists(typePath, ec)) {
      continue;
    }
    // SCSI peripheral type 0 is a direct-access device: a disk.
    if (GetContentsOfFile(typePath).rfind('0', 0) != 0) {
      continue;
    }

    std::string controller = GetControllerID(device);
    std::string lun = GetLunID(device);
    std::string revision = GetContentsOfFile(device + "/device/rev");
    std::string vendor = GetContentsOfFile(device + "/device/vendor");
    std::string model = GetContentsOfFile(device + "/device/model");

    AddKnownResource(name);
    PropertyList properties;
    properties.reserve(7);
    properties.emplace_back("Resource", name);
    properties.emplace_back("Controller", std::move(controller));
    properties.emplace_back("LUN_ID", std::move(lun));
    properties.emplace_back("Revision", std::move(revision));
    properties.emplace_back("Vendor", std::move(vendor));
    properties.emplace_back("Model", std::move(model));
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData("Disk_Inventory", interval, 0.0),
                           std::make_pair(MetricList{}, std::move(properties)));
  }
}

bool DiskInventoryGroup::DoCalculations() {
  return true;
}

}  // namespace System::Groups
