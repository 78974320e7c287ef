// The container and pod groups built by the factory over a cgroup fixture tree, run
// by the scheduler on a 2-second grid and sent through the real Kafka client
// to the test broker, read back by a real consumer. The test keeps growing
// the containers' counters while the groups run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/HostSnapshots.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const GUID = "3d2f9c1a-7b44-4e0d-a1c6-5f8e2b7d9a30";
const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR);

// The cpuacct.stat files of the fixture's containers with CPU data.
const std::vector<std::string> CPUACCT_FILES = {
    "sys/fs/cgroup/cpu,cpuacct/docker/aaa111/cpuacct.stat",
    "sys/fs/cgroup/cpu,cpuacct/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod5e6f.slice/"
    "docker-abc.scope/cpuacct.stat",
    "sys/fs/cgroup/cpu,cpuacct/kubepods/burstable/pod0a1b-2c3d/ccc333/cpuacct.stat",
};

// Written beside its place and renamed over it, so that no reader sees a
// file half written.
void WriteAtomically(const TestSupport::HostSnapshots& host, const std::string& relative, const std::string& text) {
  const fs::path target = host.File(relative);
  const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".new");
  host.Write(fs::relative(staged, host.Root()).string(), text);
  fs::rename(staged, target);
}

std::string PropertyOf(const json& message, const std::string& name) {
  for (const auto& property : message["properties"]) {
    if (property["property_name"] == name) {
      return property["property_value"];
    }
  }
  return "";
}

}  // namespace

TEST(ContainerGroupsKafka, ContainerCpuRecordsReachTheBroker) {
  TestSupport::TempDir temp;

  TestSupport::HostSnapshots host(temp, FIXTURES / "cgroup" / "host");
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  // 2 s is no configurable interval; the groups are built all the same.
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");

  // Every container group description, for containers and pods; disk I/O
  // per device too.
  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : {"Docker_CPU", "Docker_Memory", "Docker_Network_IO", "Docker_Disk_IO"}) {
    descriptions.emplace_back(name, "containers", 2000);
    descriptions.back().SetCollectionType("containers_pods");
  }
  descriptions.back().SetCollectResources(true);
  Common::DriverTools tools;
  auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  // Per description the pod group, then the container group; the property
  // groups come last. They run the host's listing tools and are tested on
  // their own.
  ASSERT_EQ(groups.size(), 10u) << "four pod and container pairs, then the two property groups";
  ASSERT_EQ(groups[8]->GetName(), "Container_Properties");
  ASSERT_EQ(groups[9]->GetName(), "Pod_Properties");
  groups.resize(8);
  // Task 13 of container ccc333 (pod 0a1b2c3d) gets a network namespace of
  // its own, so that a pod reports network traffic and a second container
  // beside aaa111.
  host.Write("proc/13/net/dev", TestSupport::ReadFile(host.File("proc/300/net/dev")));

  TestSupport::SchedulerKafkaRun run("containers", GUID);

  // The containers' user time grows by 10 ticks every 250 ms.
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    for (std::uint64_t user = 260; !stop; user += 10) {
      for (const auto& file : CPUACCT_FILES) {
        WriteAtomically(host, file, "user " + std::to_string(user) + "\nsystem 150\n");
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  run.Start(groups);
  // The first cycle only stores the readings, but for memory; from the
  // second on a cycle sends three container CPU records and the count
  // record, two pod CPU records (the fixture's pods with CPU directories,
  // both layouts) and theirs, and the memory, disk and network records:
  // about thirty a cycle. Three cycles' worth holds every kind.
  const auto records = run.Consume(75, 30s);
  run.Stop();
  stop = true;
  grower.join();

  ASSERT_GE(records.size(), 75u);
  std::map<std::string, std::set<std::string>> seen;  // record name -> container ids
  for (const auto& record : records) {
    SCOPED_TRACE(record.payload);
    const json message = json::parse(record.payload);
    const std::string name = message["groupName"];
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_TRUE(message.contains("timestamp"));
    EXPECT_EQ(message["expected_interval"], 2000);
    EXPECT_EQ(message["properties"].back()["property_name"], "new_data");
    if (name == "Docker_CPU" || name == "Pod_CPU") {
      seen[name].insert(PropertyOf(message, "Container_ID"));
      EXPECT_EQ(message["metrics"].size(), 6u);
      EXPECT_GT(message["metrics"][2]["value"].get<std::uint64_t>(), 0u) << "user time grew";
    } else if (name == "Docker_Memory" || name == "Pod_Memory") {
      seen[name].insert(PropertyOf(message, "Container_ID"));
      EXPECT_EQ(message["metrics"].back()["metricName"], "Total");
      EXPECT_EQ(message["metrics"].back()["value"], 8192000000u);
    } else if (name == "Docker_Disk_IO_By_Disk" || name == "Pod_Disk_IO_By_Disk") {
      seen[name].insert(PropertyOf(message, "Container_ID") + " " + PropertyOf(message, "Resource"));
      EXPECT_EQ(message["properties"].size(), 3u);
    } else if (name == "Docker_Disk_IO_Summary" || name == "Pod_Disk_IO_Summary" ||
               name == "Docker_Network_IO_Summary" || name == "Pod_Network_IO_Summary") {
      seen[name].insert(PropertyOf(message, "Container_ID"));
      EXPECT_EQ(message["properties"].size(), 2u) << "no Resource";
      if (name.find("Network") != std::string::npos) {
        EXPECT_EQ(message["metrics"].size(), 9u);
      }
    } else if (name == "Pod") {
      seen[name].insert("");
      EXPECT_EQ(message["metrics"][0]["metricName"], "Pod_Count");
      EXPECT_EQ(message["metrics"][0]["value"], 2);
    } else {
      seen[name].insert("");
      EXPECT_EQ(name, "Docker");
      EXPECT_EQ(message["metrics"][0]["metricName"], "Container_Count");
      EXPECT_EQ(message["metrics"][0]["value"], 3);
    }
  }
  EXPECT_EQ(seen["Docker_CPU"], (std::set<std::string>{"aaa111", "abc", "ccc333"}));
  EXPECT_EQ(seen.count("Docker"), 1u);
  EXPECT_EQ(seen["Pod_CPU"], (std::set<std::string>{"0a1b2c3d", "5e6f"}));
  EXPECT_EQ(seen.count("Pod"), 1u);
  EXPECT_EQ(seen["Docker_Memory"], (std::set<std::string>{"aaa111", "ccc333"}));
  EXPECT_EQ(seen["Pod_Memory"], (std::set<std::string>{"0a1b2c3d"}));
  EXPECT_EQ(seen["Docker_Disk_IO_By_Disk"],
            (std::set<std::string>{"aaa111 253:0", "aaa111 8:0", "ccc333 253:0", "ccc333 8:0"}));
  EXPECT_EQ(seen["Docker_Disk_IO_Summary"], (std::set<std::string>{"aaa111", "ccc333"}));
  EXPECT_EQ(seen["Pod_Disk_IO_By_Disk"],
            (std::set<std::string>{"0a1b2c3d 253:0", "0a1b2c3d 8:0", "7a8b 253:0", "7a8b 8:0"}));
  EXPECT_EQ(seen["Pod_Disk_IO_Summary"], (std::set<std::string>{"0a1b2c3d", "7a8b"}));
  // abc's task 101 shares aaa111's namespace 100: whichever of the two
  // discovery lists first counts it, so abc reports or not.
  seen["Docker_Network_IO_Summary"].erase("abc");
  EXPECT_EQ(seen["Docker_Network_IO_Summary"], (std::set<std::string>{"aaa111", "ccc333"}));
  EXPECT_EQ(seen["Pod_Network_IO_Summary"], (std::set<std::string>{"0a1b2c3d"}));
  EXPECT_EQ(seen.size(), 12u) << "every container and pod record kind";
}
