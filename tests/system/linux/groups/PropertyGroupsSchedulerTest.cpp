// The factory-built property groups on a running scheduler: both run once at
// start-up, before their first grid point, and hand their records over.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/MetricGroupScheduler.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/ClockOverride.h"
#include "support/FakeTools.h"
#include "support/GroupCycles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/MetricGroupFactory.h"

namespace {

using boost::posix_time::time_from_string;
using Common::MetricGroupScheduler;
using Common::Metrics::MetricGroup;
using Common::Metrics::MetricGroupDescription;
using nlohmann::json;

struct Sent {
  std::string topic;
  std::string group;
  json records;
};

TEST(PropertyGroupsScheduler, BothRunAtStartUp) {
  TestSupport::TempDir dir;
  TestSupport::FakeTools tools(dir, {"kubectl"});
  tools.Output("kubectl", "kubectl-pods.json");
  // All mode: the pods come from the tool, so no cgroup tree is needed.
  TestSupport::ScopedEnv mode("XKT_POD_PROPERTIES_COLLECT", std::string("all"));
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", std::string());
  // Half a minute before the groups' first grid point; the clock stands still.
  TestSupport::ClockOverride clock(time_from_string("2026-12-13 10:00:30"));

  MetricGroupDescription description("Docker_CPU", "containers", 60000);
  description.SetCollectionType("containers_pods");
  std::vector<MetricGroupDescription> descriptions{description};
  Common::DriverTools driverTools;
  auto groups = System::MetricGroupFactory::Create(descriptions, driverTools);

  std::mutex mutex;
  std::vector<Sent> sent;
  MetricGroupScheduler scheduler(
      [&](const std::string& topic, const MetricGroup& group, const boost::posix_time::ptime&) {
        json records = json::array();
        group.Serialize(records);
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({topic, group.GetName(), std::move(records)});
      },
      nullptr);
  for (const auto& group : groups) {
    scheduler.AddMetricGroup(group);
  }
  scheduler.Start();
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  };
  ASSERT_TRUE(TestSupport::WaitFor([&] { return count() == 2; }, std::chrono::seconds(30)));
  // Nothing else is due while the clock stands before the grid point.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  scheduler.Stop();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(sent.size(), 2U);
  std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.group < b.group; });
  EXPECT_EQ(sent[0].group, "Container_Properties");
  EXPECT_EQ(sent[0].topic, "containers");
  EXPECT_EQ(GroupTest::PropertyColumn(sent[0].records, "Name"),
            (std::vector<std::string>{"web", "side", "etcd", "app", "logger"}));
  EXPECT_EQ(sent[1].group, "Pod_Properties");
  EXPECT_EQ(sent[1].topic, "containers");
  EXPECT_EQ(GroupTest::PropertyColumn(sent[1].records, "Name"),
            (std::vector<std::string>{"web-0", "etcd-node-1", "pending-1", "etcd-node-1"}));
  EXPECT_EQ(tools.Runs("kubectl"), 2U) << "one listing for each group";
}

}  // namespace
