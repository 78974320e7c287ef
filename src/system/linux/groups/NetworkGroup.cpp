/*
 * Reports interface traffic from process 1's /proc/net/dev as differences between successive good
 * readings. GatherStatistics reads and parses the whole file and keeps the first good reading only
 * as a base. On later cycles it differences each interface found in both readings and selects it
 * through the whitelist the constructor built from the environment, or through the
 * physical-adapter test when none is set. It then sums the selected interfaces into a summary.
 * Adapter attributes are fetched once per interface name and cached in m_attributes. All records
 * are made in GatherStatistics; DoCalculations only reports whether any exist.
 */
#include "system/linux/groups/NetworkGroup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/proc/ProcNetDev.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;
using System::Utility::NetworkAdapterAttributes;

namespace {

// Every interface line must carry exactly this many counters; lines of another length are skipped.
constexpr std::size_t COUNTERS = System::Proc::ProcNetDev::COUNTER_COUNT;
// The summary's extra total: packets of physical adapters, both directions.
constexpr std::size_t PHYSICAL_PACKETS = COUNTERS;
// Positions of the packet counters for each direction in one line; the totals array keeps its
// extra physical-packet total after the last counter, at index COUNTERS.
constexpr std::size_t RECEIVED_PACKETS = 1;
constexpr std::size_t TRANSMITTED_PACKETS = 9;

// Pairs a metric name with the counter position it reports.
struct Reported {
  const char* name;
  std::size_t position;
};
// The counters reported, by their position in the file's line.
constexpr std::array<Reported, 9> REPORTED = {{{"Data_In", 0},
                                               {"Packets_In", 1},
                                               {"Errors_In", 2},
                                               {"Drops_In", 3},
                                               {"Data_Out", 8},
                                               {"Packets_Out", 9},
                                               {"Errors_Out", 10},
                                               {"Drops_Out", 11},
                                               {"Collisions_Out", 13}}};

// Works on any indexable set of counters: the per-interface difference vector and the totals
// array. The extra reserved slot is for the Physical_Packets metric the summary appends.
template <typename Values>
MetricList ReportedMetrics(const Values& values) {
  MetricList metrics;
  metrics.reserve(REPORTED.size() + 1);
  for (const auto& [name, position] : REPORTED) {
    metrics.emplace_back(name, static_cast<std::uint64_t>(values[position]));
  }
  return metrics;
}

// An adapter whose iflink differs from its ifindex counts as virtual in AdapterType and never as
// physical.
bool HasOwnLink(const NetworkAdapterAttributes& attributes) {
  return attributes.GetIflink() == attributes.GetIfindex();
}

// The first test that holds wins, so an adapter that is both a bridge and a tunnel reports
// "bridge".
const char* AdapterType(const NetworkAdapterAttributes& attributes) {
  if (attributes.IsBridge()) {
    return "bridge";
  }
  if (attributes.IsLoopback()) {
    return "loopback";
  }
  if (attributes.IsTunnel()) {
    return "tunnel";
  }
  if (attributes.IsVxlan()) {
    return "vxlan";
  }
  return HasOwnLink(attributes) ? "physical" : "virtual";
}

// Compares only the prefix's length of characters, upper-cased. An empty prefix matches every
// name, and a prefix longer than the text never matches. The unsigned char cast keeps toupper's
// argument in range for bytes above 127.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  return prefix.size() <= text.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

}  // namespace

bool IsPhysicalAdapter(const NetworkAdapterAttributes& attributes) {
  return !attributes.IsBridge() && !attributes.IsLoopback() && !attributes.IsTunnel() && HasOwnLink(attributes) &&
         !attributes.IsVxlan();
}

NetworkGroup::NetworkGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                           bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_procNetDevFilename(System::getFSPrefix() + "/proc/1/net/dev") {
  // The variable is read once, here; later changes take effect only in a newly built group.
  const char* resources = std::getenv(NETWORK_RESOURCES_ENV_VAR);
  if (resources == nullptr) {
    return;
  }
  Log::Get()(Common::Logging::debug) << "Network resource whitelist: " << resources;
  // Every piece counts, empty ones included: an empty piece selects every
  // interface.
  const std::string text = resources;
  // For example "eth,,wl" yields "eth", "" and "wl", and "eth," yields "eth" and "", because each
  // piece is stored before the end test.
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    m_whitelist.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
}

NetworkGroup::~NetworkGroup() = default;

// On a miss the attributes are read, logged at fine level and stored. The returned reference stays
// valid across later insertions, because std::map does not move its elements.
const NetworkAdapterAttributes& NetworkGroup::GetAttributes(const std::string& name) {
  const auto found = m_attributes.find(name);
  if (found != m_attributes.end()) {
    return found->second;
  }
  NetworkAdapterAttributes attributes(name);
  attributes.GetAttributes();
  attributes.Log(Common::Logging::fine);
  return m_attributes.emplace(name, std::move(attributes)).first->second;
}

// Without a whitelist only physical adapters pass. With one, a case-insensitive prefix match
// against any piece selects the interface whatever its type, so "ETH" selects "eth0" and "eth1".
bool NetworkGroup::IsSelected(const std::string& name, const NetworkAdapterAttributes& attributes) const {
  if (m_whitelist.empty()) {
    if (IsPhysicalAdapter(attributes)) {
      return true;
    }
    Log::Get()(Common::Logging::debug) << "Interface " << name << " has been filtered.";
    return false;
  }
  return std::any_of(m_whitelist.begin(), m_whitelist.end(),
                     [&name](const std::string& prefix) { return StartsWithIgnoringCase(name, prefix); });
}

void NetworkGroup::GatherStatistics() {
  // Cleared first, so a failed read returns with no records and DoCalculations then returns false.
  m_metrics.clear();

  // Read through the whole-file reader rather than ProcNetDev::ReadData, which
  // cannot tell an unreadable file from a host without interfaces.
  System::Proc::FileReadResult file = System::Proc::ReadWholeFile(m_procNetDevFilename);
  System::Proc::ProcNetDev reader(m_procNetDevFilename);
  try {
    // A failed read becomes an exception carrying the system error text. Read and parse failures
    // share one log line and leave m_previous and m_lastRead untouched, so the next good reading
    // is differenced against the last good one.
    if (file.status != System::Proc::FileReadStatus::OK) {
      throw std::runtime_error(std::generic_category().message(file.error));
    }
    reader.Parse(file.content);
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to read or parse " << m_procNetDevFilename << ". Error: " << e.what();
    return;
  }

  // The interval runs from the reading the differences are taken against:
  // the time and the reading move together, and only with a good reading.
  const ptime now = Common::Utils::Clock::UtcNow();
  // For example, good readings at 0 s and 120 s with a failed one between give 120 s.
  const time_duration interval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;

  const auto& current = reader.GetAllData();
  // The first good reading only becomes the base and produces no records.
  if (m_previous.empty()) {
    m_previous = current;
    m_lastRead = now;
    return;
  }

  // Value-initialized to zeros: one slot per counter plus the physical-packet total.
  std::array<std::uint64_t, COUNTERS + 1> totals{};
  for (const auto& [name, counters] : current) {
    const auto previous = m_previous.find(name);
    // An interface that appeared since the previous reading has no base and is reported from the
    // next cycle on.
    if (previous == m_previous.end()) {
      continue;
    }
    if (previous->second.size() != counters.size() || counters.size() != COUNTERS) {
      Log::Get()(Common::Logging::error) << "Interface " << name << " has unexpected or missing data.";
      continue;
    }
    // Obtained through the virtual GetAttributes and copied into a local.
    const NetworkAdapterAttributes attributes = GetAttributes(name);
    if (!IsSelected(name, attributes)) {
      continue;
    }
    const Counters differences = Common::Metrics::Diff::ComputeDiffRollover(previous->second, counters);
    for (std::size_t i = 0; i < COUNTERS; ++i) {
      totals[i] += differences[i];
    }
    // Only physical adapters feed Physical_Packets, even when the whitelist selects others; 10
    // received and 5 sent packets on one adapter add 15.
    if (IsPhysicalAdapter(attributes)) {
      totals[PHYSICAL_PACKETS] += differences[RECEIVED_PACKETS] + differences[TRANSMITTED_PACKETS];
    }
    // Per-interface records appear only when resources are collected; the totals are summed either
    // way.
    if (m_collectResources) {
      PropertyList properties;
      properties.reserve(5);
      properties.emplace_back("Resource", name);
      properties.emplace_back("Ifspeed", attributes.GetIfSpeed());
      properties.emplace_back("Duplex", attributes.GetDuplex());
      properties.emplace_back("Type", AdapterType(attributes));
      AddKnownResource(name);
      properties.emplace_back("new_data", IsNewData());
      m_metrics.emplace_back(CollectionData("Network_IO_By_Interface", interval, 0.0),
                             std::make_pair(ReportedMetrics(differences), std::move(properties)));
    }
  }

  // The summary goes out on every cycle after the first good reading, with all zeros when no
  // interface was selected.
  MetricList metrics = ReportedMetrics(totals);
  metrics.emplace_back("Physical_Packets", totals[PHYSICAL_PACKETS]);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData("Network_IO_Summary", interval, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));

  // The base and its time move together, and only after a successful parse.
  m_previous = current;
  m_lastRead = now;
}

bool NetworkGroup::DoCalculations() {
  return !m_metrics.empty();
}

}  // namespace System::Groups
