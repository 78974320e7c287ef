#pragma once

namespace Common::Metrics {

// Placeholder texts that stand in for a property value when records are merged,
// ranked or summarised (reductions, top-N remainder, completed processes).
inline constexpr char MULTI_IDENTIFIER[] = "<Multi>";
inline constexpr char OTHER_IDENTIFIER[] = "<Other>";
inline constexpr char COMPLETED_IDENTIFIER[] = "<Completed>";
inline constexpr char REDUCED_IDENTIFIER[] = "<Reduced>";
inline constexpr char REDUCED_DISK_IDENTIFIER[] = "<Reduced_Disks>";
inline constexpr char REDUCED_PARTITION_IDENTIFIER[] = "<Reduced_Partitions>";

// Name of the property that identifies the resource of a per-resource record.
inline constexpr char RESOURCE_IDENTIFIER[] = "Resource";

// Identity values of records that stand for more than one process: no real
// process has a negative id or started at the epoch.
inline constexpr char MULTI_START_TIME_IDENTIFIER[] = "1970-01-01 00:00:00 UTC";
inline constexpr char MULTI_PID_IDENTIFIER[] = "-1";
inline constexpr char COMPLETED_PID_IDENTIFIER[] = "-2";
inline constexpr char REDUCED_PID_IDENTIFIER[] = "-3";

// Metric that counts the processes folded into a record.
inline constexpr char COUNT_METRIC_NAME[] = "Count";

}  // namespace Common::Metrics
