// A standard and a high-resolution network group of one kind share the
// process-wide set of network namespaces read in a cycle. Both run their
// cycles at the same time on two threads over one unchanging fixture tree:
// each cycle of each must count every namespace exactly once, so from the
// second cycle on each yields exactly one summary record, for the first item
// that reaches the shared namespace, with nothing grown. A cycle that saw
// the other's set would give that record a namespace less or more (a
// difference far from zero), or a record to another item. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CGroupScenario.h"
#include "system/linux/groups/DockerNetworkIOGroup.h"
#include "system/linux/groups/PodNetworkIOGroup.h"

namespace {

constexpr int CYCLES = 300;

using CGroupScenario::SortedContainers;
using CGroupScenario::SortedPods;

// What went wrong in one group's cycles, as texts (empty when all is well).
std::vector<std::string> RunCycles(Common::Metrics::MetricGroup& group, const std::string& record,
                                   const std::string& id) {
  std::vector<std::string> problems;
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    group.GatherStatistics();
    const auto& records = group.GetMetrics();
    const std::string at = group.GetName() + " cycle " + std::to_string(cycle + 1) + ": ";
    if (cycle == 0) {
      if (!records.empty()) {
        problems.push_back(at + "records at the first reading");
      }
      continue;
    }
    if (records.size() != 1) {
      problems.push_back(at + std::to_string(records.size()) + " records");
      continue;
    }
    const auto& [header, content] = records.front();
    const auto& [metrics, properties] = content;
    if (header.GetName() != record || properties.empty() || properties.front().GetValue() != id) {
      problems.push_back(at + "a record " + header.GetName() + " for another item");
    }
    for (const auto& metric : metrics) {
      if (metric.GetValue<std::uint64_t>() != 0) {
        problems.push_back(at + metric.GetName() + " grew by " + std::to_string(metric.GetValue<std::uint64_t>()));
      }
    }
    if (metrics.size() != 9) {
      problems.push_back(at + std::to_string(metrics.size()) + " metrics");
    }
  }
  return problems;
}

template <typename Group>
void RunTwins(Group& standard, Group& twin, const std::string& record, const std::string& id) {
  std::vector<std::string> standardProblems;
  std::vector<std::string> twinProblems;
  std::thread other([&] { twinProblems = RunCycles(twin, record, id); });
  standardProblems = RunCycles(standard, record, id);
  other.join();
  EXPECT_EQ(standardProblems, std::vector<std::string>{});
  EXPECT_EQ(twinProblems, std::vector<std::string>{});
}

TEST(NetworkTwins, ContainerGroupsCountEachNamespaceOncePerCycle) {
  CGroupScenario::Scenario tree("docker-network-io", "twins");
  using System::Groups::DockerNetworkIOGroup;
  const auto type = Common::Metrics::CollectionType::Containers;
  DockerNetworkIOGroup standard(boost::posix_time::minutes(1), "Docker_Network_IO", "containers", false, type);
  DockerNetworkIOGroup twin(boost::posix_time::seconds(10), "Docker_Network_IO", "containers", false, type);
  standard.SetContainerLister(&SortedContainers);
  twin.SetContainerLister(&SortedContainers);
  // aaa111 reaches namespaces 100 and 300; abc's tasks reach 100 too and the
  // host's.
  RunTwins(standard, twin, "Docker_Network_IO_Summary", "aaa111");
}

TEST(NetworkTwins, PodGroupsCountEachNamespaceOncePerCycle) {
  CGroupScenario::Scenario tree("pod-network-io", "twins", "pods");
  using System::Groups::PodNetworkIOGroup;
  const auto type = Common::Metrics::CollectionType::Pods;
  PodNetworkIOGroup standard(boost::posix_time::minutes(1), "Pod_Network_IO_Summary", "pods", false, type);
  PodNetworkIOGroup twin(boost::posix_time::seconds(10), "Pod_Network_IO_Summary", "pods", false, type);
  standard.SetPodLister(&SortedPods);
  twin.SetPodLister(&SortedPods);
  // Pod 0f3a77b1 and pod 5d6e share a namespace; 9a9a is in the host's.
  RunTwins(standard, twin, "Pod_Network_IO_Summary", "0f3a77b1");
}

}  // namespace
