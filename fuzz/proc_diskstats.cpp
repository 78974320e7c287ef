// Fuzz target: the disk I/O group's /proc/diskstats parsing, differences and
// reduction. The same text read twice, one minute apart, must give a cycle
// in which nothing moved: every metric 0, the summary last, and no exception
// (bad lines are logged and skipped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FuzzSupport.h"
#include "common/utils/Clock.h"
#include "system/linux/groups/IOGroup.h"

namespace {

boost::posix_time::ptime g_now = boost::posix_time::time_from_string("2024-03-05 10:00:00");

bool IsZero(const Common::Metrics::MetricValue& value) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return false;
        } else {
          return v == 0;
        }
      },
      value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static const bool clock = [] {
    Common::Utils::Clock::SetOverrides({[] { return g_now; }, {}, {}});
    return true;
  }();
  (void)clock;
  // The first byte picks the kernel's field count.
  const std::size_t counts[] = {14, 18, 20};
  const std::size_t fieldCount = counts[data[0] % 3];
  const std::string text = FuzzSupport::Input(data + 1, size - 1);

  System::Groups::IOGroup group("/proc/diskstats", fieldCount, boost::posix_time::seconds(60), "Disk_IO", "metrics",
                                true, data[0] & 4, {"Data_Total", 0.0});
  // Every name is whitelisted: a prefix for each possible first byte.
  for (int c = 1; c < 256; ++c) {
    group.AddNameToWhitelist(std::string(1, static_cast<char>(c)));
  }
  group.ParseText(text);
  g_now += boost::posix_time::minutes(1);
  group.ParseText(text);
  if (!group.DoCalculations()) {
    return 0;
  }
  const auto& records = group.GetMetrics();
  if (records.empty() || records.size() > FuzzSupport::LineCount(text) + 1 ||
      records.back().first.m_name != "Disk_IO_Summary") {
    __builtin_trap();
  }
  for (const auto& record : records) {
    for (const auto& metric : record.second.first) {
      if (!IsZero(metric.GetVariant())) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
