// The metric dump's group list follows container discovery.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CGroupTree.h"
#include "system/linux/utility/MetricDump.h"

namespace {

using Common::Metrics::CollectionType;

// Reduces each description to its group name, kept in list order, so one EXPECT_EQ checks both
// which groups the dump lists and where each one sits.
std::vector<std::string> NamesOf(const std::vector<Common::Metrics::MetricGroupDescription>& descriptions) {
  std::vector<std::string> names;
  for (const auto& description : descriptions) {
    names.push_back(description.GetGroupName());
  }
  return names;
}

// These eleven names are the host groups, in the order the dump lists them. The container tests
// compare against this list as a whole, or as the prefix that the container groups follow.
const std::vector<std::string> HOST_GROUPS = {
    "CPU",        "Kernel_Queue",      "Kernel_Details",        "Disk_IO",        "Memory",
    "Disk_Space", "System_Properties", "File_System_Inventory", "Disk_Inventory", "Process_Data",
    "Network_IO"};

TEST(MetricDumpContainers, ContainerGroupsFollowWhenAContainerRuns) {
  CGroupTest::Tree tree("host");
  const auto descriptions = System::Utility::MetricDumpDescriptions();
  std::vector<std::string> expected = HOST_GROUPS;
  // With no mounts file written, the four container descriptions come right after the host groups,
  // in this order. The next test shows what happens when they are left out.
  for (const char* name : {"Docker_CPU", "Docker_Memory", "Docker_Disk_IO", "Docker_Network_IO"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(NamesOf(descriptions), expected);
  // The loop starts at HOST_GROUPS.size(), which is 11, so it checks only the appended container
  // descriptions. Each one must have Unknown type, resources on, topic "NO_TOPIC" and 60000 ms.
  for (std::size_t i = HOST_GROUPS.size(); i < descriptions.size(); ++i) {
    EXPECT_EQ(descriptions[i].GetCollectionType(), CollectionType::Unknown) << descriptions[i].GetGroupName();
    EXPECT_TRUE(descriptions[i].GetCollectResources());
    EXPECT_EQ(descriptions[i].GetKafkaTopic(), "NO_TOPIC");
    EXPECT_EQ(descriptions[i].GetCollectionInterval(), 60000u);
  }
}

TEST(MetricDumpContainers, NoContainerNoContainerGroups) {
  CGroupTest::Tree tree("host");
  // Process 1's mounts file lists only a proc mount. With that file in place, the dump's list must
  // equal HOST_GROUPS exactly.
  tree.temp().Write("prefix/proc/1/mounts", "proc /proc proc rw 0 0\n");
  EXPECT_EQ(NamesOf(System::Utility::MetricDumpDescriptions()), HOST_GROUPS);
}

}  // namespace
