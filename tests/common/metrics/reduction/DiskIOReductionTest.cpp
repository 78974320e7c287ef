/*
 * Tests DiskIOReduction, which computes each Disk_IO_By_Disk record's Data_Total rate in KB/s from
 * its Data_Reads and Data_Writes bytes and the interval in seconds. Records at or below the
 * threshold are folded, disks in a first pass and partitions in a second. Configure selects the
 * reduction type from a name and sets the threshold, SetActualInterval gives the seconds, and
 * Reduce then rewrites the list in place. Two or more quiet records become one "<Reduced_Disks>"
 * or "<Reduced_Partitions>" record at the first one's place with summed metrics, while a lone
 * quiet record keeps its name. The tests also pin the fine log lines and the errors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/DiskIOReduction.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::Reduction::DiskIOReduction;
using Common::Metrics::Reduction::DiskIOReductionProcessingType;
using Common::Metrics::Reduction::DiskIOReductionType;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::ToJson;

namespace {

// Byte counts are written as multiples of 1024 so a rate reads directly in KB/s: 500 * KB bytes
// over 10 s are 50 KB/s.
constexpr double KB = 1024.0;

// A "Disk_IO_By_Disk" record as the disk I/O group writes it; the byte
// counts decide; "IO_Reads" (a double) and "Weighted" (an integer) only show
// how sums come out, each in its own type.
MetricMessage Device(const std::string& name, double bytesRead, double bytesWritten, std::uint64_t weighted = 1,
                     const std::string& newData = "false") {
  // IO_Reads and Weighted both come from weighted, so one argument gives a folded record's
  // expected sum for a double and for an integer metric.
  return TestSupport::Record({{"IO_Reads", static_cast<double>(weighted)},
                              {"Data_Reads", bytesRead},
                              {"Data_Writes", bytesWritten},
                              {"Weighted", weighted}},
                             {{"Resource", name}, {"new_data", newData}}, 0.0, "Disk_IO_By_Disk",
                             boost::posix_time::seconds(10));
}

// Both a supported type and a positive interval are needed for Reduce to change anything, as
// WithoutTypeOrIntervalOnlyLogs shows.
DiskIOReduction Configured(double threshold, double seconds, const std::string& name = "Data_Total") {
  DiskIOReduction reduction;
  reduction.Configure(name, threshold);
  reduction.SetActualInterval(seconds);
  return reduction;
}

struct Case {
  const char* reason;
  double threshold;
  double seconds;
  MetricMessageList input;
  MetricMessageList expected;
};

}  // namespace

TEST(DiskIOReduction, FoldsQuietDisksThenQuietPartitions) {
  // First case: (500 + 500) KB over 10 s is 100 KB/s, equal to the threshold, so sda is quiet and
  // folds with sdb. The sums are 500 KB each way and 1 + 1 = 2 for Weighted and IO_Reads. In the
  // third case sdb gives 15 KB / 10 s = 1.5 and sdc 2, both under 10. With threshold 0, sda's
  // single written byte is above 0 and passes, while nvme0n1 and vda fold at nvme0n1's place.
  const std::vector<Case> cases = {
      {"exactly 1000 KB in 10 s is 100 KB/s: at the threshold, folded with the idle sdb",
       100,
       10,
       {Device("sda", 500 * KB, 500 * KB), Device("sdb", 0, 0)},
       {Device("<Reduced_Disks>", 500 * KB, 500 * KB, 2)}},
      {"one byte more passes through; sdb alone keeps its name",
       100,
       10,
       {Device("sda", 500 * KB, 500 * KB + 1), Device("sdb", 0, 0)},
       {Device("sda", 500 * KB, 500 * KB + 1), Device("sdb", 0, 0)}},
      {"busy sda passes; sdb and sdc become one record at sdb's place with their sums; new data carries over",
       10,
       10,
       {Device("sda", 1000 * KB, 0), Device("sdb", 10 * KB, 5 * KB, 3), Device("sdc", 20 * KB, 0, 4, "true")},
       {Device("sda", 1000 * KB, 0), Device("<Reduced_Disks>", 30 * KB, 5 * KB, 7, "true")}},
      {"only sdb is quiet: the list is unchanged",
       10,
       10,
       {Device("sda", 1000 * KB, 0), Device("sdb", 1 * KB, 0), Device("sdc", 0, 1000 * KB)},
       {Device("sda", 1000 * KB, 0), Device("sdb", 1 * KB, 0), Device("sdc", 0, 1000 * KB)}},
      {"a quiet disk alone stays sdc; the quiet partitions fold at sda1's place",
       10,
       10,
       {Device("sdc", 0, 0), Device("sda1", 2 * KB, 0), Device("sdb1", 0, 3 * KB)},
       {Device("sdc", 0, 0), Device("<Reduced_Partitions>", 2 * KB, 3 * KB, 2)}},
      {"threshold 0 folds only devices without traffic; the nvme disk is no partition, its p1 is",
       0,
       10,
       {Device("nvme0n1", 0, 0), Device("sda", 0, 1), Device("vda", 0, 0), Device("nvme0n1p1", 0, 0)},
       {Device("<Reduced_Disks>", 0, 0, 2), Device("sda", 0, 1), Device("nvme0n1p1", 0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DiskIOReduction reduction = Configured(c.threshold, c.seconds);
    // Reduce rewrites the list in place and the cases are const, so each run gets a copy.
    MetricMessageList records = c.input;
    reduction.Reduce(records);
    EXPECT_EQ(ToJson(records), ToJson(c.expected));
  }
}

// With no supported type, or with an interval of 0 s or less, Reduce leaves the list alone.
TEST(DiskIOReduction, WithoutTypeOrIntervalOnlyLogs) {
  const MetricMessageList input = {Device("sda", 0, 0), Device("sdb", 0, 0)};
  struct Setting {
    const char* reason;
    std::string name;
    double seconds;
    std::string line;
  };
  for (const auto& s : std::vector<Setting>{
           {"a name that selects no type", "Sectors", 10, "Disk IO Reductions: actual interval value in seconds: 10"},
           {"an interval of 0 s", "Data_Total", 0, "Disk IO Reductions: actual interval value in seconds: 0"},
           {"a negative interval", "Data_Total", -1, "Disk IO Reductions: actual interval value in seconds: -1"}}) {
    SCOPED_TRACE(s.reason);
    DiskIOReduction reduction = Configured(100, s.seconds, s.name);
    LogCapture log;
    MetricMessageList records = input;
    reduction.Reduce(records);
    EXPECT_EQ(ToJson(records), ToJson(input));
    // The interval line is the only fine line whatever setting stops the pass, so it is written
    // even when the type is None.
    EXPECT_EQ(log.Texts(Common::Logging::fine), std::vector<std::string>{s.line});
  }
}

TEST(DiskIOReduction, ConfigureMatchesDataTotalAnywhereInAnyCase) {
  struct Name {
    std::string name;
    DiskIOReductionType type;
  };
  // The name is matched case-insensitively as a substring, so "DATA_TOTAL_KB" still selects
  // Data_Total; "Sectors" and the empty name give None.
  for (const auto& n : std::vector<Name>{{"Data_Total", DiskIOReductionType::Data_Total},
                                         {"data_total", DiskIOReductionType::Data_Total},
                                         {"DATA_TOTAL_KB", DiskIOReductionType::Data_Total},
                                         {"Sectors", DiskIOReductionType::None},
                                         {"", DiskIOReductionType::None}}) {
    SCOPED_TRACE(n.name);
    LogCapture log;
    DiskIOReduction reduction;
    reduction.Configure(n.name, 42);
    EXPECT_EQ(reduction.GetType(), n.type);
    std::vector<std::string> debug;
    if (n.type == DiskIOReductionType::None) {
      debug.push_back("Unsupported Disk IO reduction: " + n.name);
    }
    // Only an unsupported name writes a debug line, naming what was given.
    EXPECT_EQ(log.Texts(Common::Logging::debug), debug);
  }
  DiskIOReduction reduction;
  reduction.Configure("Data_Total", 42);
  // A later unsupported name resets the type to None but keeps the threshold 42 from the earlier
  // call.
  reduction.Configure("Sectors", 7);
  EXPECT_EQ(reduction.GetType(), DiskIOReductionType::None);
  EXPECT_EQ(reduction.GetReductionValue(), 42) << "an unsupported name keeps the threshold";
}

TEST(DiskIOReduction, EveryStepIsLoggedAtFineSeverity) {
  DiskIOReduction reduction = Configured(10, 10);
  LogCapture log;
  MetricMessageList records = {Device("sda", 1000 * KB, 0), Device("sdb", 10 * KB, 5 * KB), Device("sdc", 20 * KB, 0),
                               Device("sda1", 0, 0)};
  reduction.Reduce(records);
  // The disk pass visits every record in order: sda at 100 KB/s passes, and sdb at (10240 + 5120)
  // / 1024 / 10 = 1.5 starts the reduction. sdc at 2 is collapsed into it, and the partition sda1
  // is skipped. The partition pass then runs over the shortened list, skipping the disk and the
  // already reduced record.
  EXPECT_EQ(log.Texts(Common::Logging::fine),
            (std::vector<std::string>{
                "Disk IO Reductions: actual interval value in seconds: 10",
                "Disk IO Reductions: processing resource sda partition state: false",
                "Disk IO Reductions: resource: sda Read: 1.024e+06 Write: 0 - Data_Total (KB/s) value: 100",
                "Disk IO Reductions: Passing through unreduced message. Index: 0",
                "Disk IO Reductions: processing resource sdb partition state: false",
                "Disk IO Reductions: resource: sdb Read: 10240 Write: 5120 - Data_Total (KB/s) value: 1.5",
                "Disk IO Reductions: Reduction message index: 1",
                "Disk IO Reductions: processing resource sdc partition state: false",
                "Disk IO Reductions: resource: sdc Read: 20480 Write: 0 - Data_Total (KB/s) value: 2",
                "Disk IO Reductions: Collapsing message for resource: sdc Index: 2",
                "Disk IO Reductions: processing resource sda1 partition state: true",
                "Disk IO Reductions: Skipping partition, reducing disks. Index: 3",
                // The partition pass over [sda, <Reduced_Disks>, sda1].
                "Disk IO Reductions: processing resource sda partition state: false",
                "Disk IO Reductions: Skipping disk, reducing partitions. Index: 0",
                "Disk IO Reductions: processing resource <Reduced_Disks> partition state: false",
                "Disk IO Reductions: Skipping already reduced record. Index: 1",
                "Disk IO Reductions: processing resource sda1 partition state: true",
                "Disk IO Reductions: resource: sda1 Read: 0 Write: 0 - Data_Total (KB/s) value: 0",
                "Disk IO Reductions: Reduction message index: 2",
            }));
  // Only one Resource pair is held after both passes, the partition one, so each pass sets its own
  // pair rather than adding to a list.
  EXPECT_EQ(reduction.getMultiProperties(), (DiskIOReduction::MultiPropertyList{{"Resource", "<Reduced_Partitions>"}}))
      << "the partition pair stays after a pass";
}

// A record missing a needed metric or property fails Reduce, and the list must equal the input
// afterwards even though a valid quiet record came before it.
TEST(DiskIOReduction, BadRecordsFailAndLeaveTheListAsItWas) {
  const MetricMessage noWrites =
      TestSupport::Record({{"Data_Reads", 0.0}}, {{"Resource", "sdb"}, {"new_data", "false"}}, 0.0, "Disk_IO_By_Disk");
  const MetricMessage noResource =
      TestSupport::Record({{"Data_Reads", 0.0}, {"Data_Writes", 0.0}}, {{"new_data", "false"}}, 0.0, "Disk_IO_By_Disk");
  struct Bad {
    const char* reason;
    MetricMessageList input;
    std::string error;
  };
  for (const auto& b :
       std::vector<Bad>{{"a record without Data_Writes",
                         {Device("sda", 0, 0), noWrites},
                         "Unexpected message encountered while reducing data.  Missing metric Data_Writes."},
                        {"a record without Resource",
                         {Device("sda", 0, 0), noResource},
                         "Unexpected message encountered while reducing data.  Missing property Resource."}}) {
    SCOPED_TRACE(b.reason);
    DiskIOReduction reduction = Configured(10, 10);
    MetricMessageList records = b.input;
    EXPECT_EQ(ErrorOf([&] { reduction.Reduce(records); }), b.error);
    EXPECT_EQ(ToJson(records), ToJson(b.input));
  }

  // A pass asked for directly without a type has nothing to compare with.
  DiskIOReduction unconfigured;
  unconfigured.SetActualInterval(10);
  MetricMessageList records = {Device("sda", 0, 0)};
  // ReduceByType runs one pass directly; with no type configured it throws, whereas Reduce with
  // the type None only logs.
  EXPECT_EQ(ErrorOf([&] { unconfigured.ReduceByType(records, DiskIOReductionProcessingType::Disks); }),
            "Unsupported reduction type");
}
