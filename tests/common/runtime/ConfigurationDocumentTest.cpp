// The configuration step: a document from ZooKeeper applied to the runtime
// tools, over tools that record their ZooKeeper and Kafka calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/ProcessDataConfig.h"
#include "common/Kafka/MessageCache.h"
#include "common/logging/Log.h"
#include "common/metrics/CollectionType.h"
#include "common/runtime/RecordingDriverTools.h"
#include "common/utils/JsonText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Common::Config::Collection::DataStreamingType;
using Common::Config::Collection::SortType;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Logging::Log;
using Common::Logging::warning;
using Common::Metrics::MetricGroupDescription;
using Common::Metrics::Reduction::ReductionType;
using nlohmann::json;
using RuntimeTest::FakePluginManager;
using RuntimeTest::RecordingDriverTools;
using TestSupport::LogCapture;

const std::string ENTRY_ERROR =
    "An error occurred parsing configuration from zookeeper. Some metric groups may not be collected: ";
const std::string TYPE_ERROR_STRING_BOOL = "[json.exception.type_error.302] type must be string, but is boolean";

// Builds one comparable line per group: name, topic and interval, then one word for each flag that
// is set. Optional parts appear only when they differ from their default, so a plain entry stays
// short. For example, a CPU entry with byResource under topic "metrics" gives "CPU metrics 60000
// resources". A reduction is shown only when the first member of the pair is not "None".
std::string Describe(const MetricGroupDescription& d) {
  std::ostringstream text;
  text << d.GetGroupName() << " " << d.GetKafkaTopic() << " " << d.GetCollectionInterval();
  if (d.GetCollectResources()) {
    text << " resources";
  }
  if (d.GetCollectPartitions()) {
    text << " partitions";
  }
  if (d.GetHiRes()) {
    text << " hires";
  }
  if (d.GetPluginMetricGroup()) {
    text << " plugin";
  }
  if (d.GetCollectionType() != Common::Metrics::CollectionType::Unknown) {
    text << " type=" << Common::Metrics::CollectionTypeToCollectionName.at(d.GetCollectionType());
  }
  if (d.GetReduceByPair().first != "None") {
    text << " reduce=" << d.GetReduceByPair().first << ":" << d.GetReduceByPair().second;
  }
  if (!d.GetOptionalConfig().empty()) {
    text << " config=" << d.GetOptionalConfig();
  }
  return text.str();
}

// Keeps the order of the descriptions, so every test that compares these vectors also checks the
// order in which groups were built.
std::vector<std::string> Describe(const std::vector<MetricGroupDescription>& descriptions) {
  std::vector<std::string> texts;
  for (const auto& d : descriptions) {
    texts.push_back(Describe(d));
  }
  return texts;
}

// A minimal entry with a name and a 60000 ms interval. update replaces top-level keys with those
// in more, so a caller can override the interval (a Plugin entry at 300000) as well as add flags.
json Group(const std::string& name, json more = json::object()) {
  json entry = {{"GroupName", name}, {"CollectionIntervalMS", 60000}};
  entry.update(more);
  return entry;
}

// A complete, valid document; rows change what they are about.
json BaseDocument() {
  return {
      {"MetricTopic", "metrics"},
      {"HeartbeatTopic", "heartbeats"},
      {"HeartbeatIntervalSeconds", 60},
      {"HiResIntervalMS", 1000},
      {"DataBuffer", {{"enabled", true}, {"max_size_mb", 50}}},
      {"DataStreaming", {{"type", "Scheduled"}, {"start_time", 22}, {"end_time", 6}}},
      {"MetricGroups", json::array({Group("CPU", {{"byResource", "true"}})})},
  };
}

// update replaces whole top-level values rather than merging into them. So a patch of MetricGroups
// drops the base CPU entry and its byResource flag, which is why many rows expect "CPU metrics
// 60000" without "resources".
json With(json patch) {
  json document = BaseDocument();
  document.update(patch);
  return document;
}

// Removes one top-level section so a row can test that section being absent. Erasing a key that is
// not there leaves the base document unchanged.
json Without(const std::string& key) {
  json document = BaseDocument();
  document.erase(key);
  return document;
}

json WithGroups(json groups) {
  return With({{"MetricGroups", std::move(groups)}});
}

// What one configuration step left behind: the described groups, the error lines, the tool calls
// in order, and the debug and info lines.
struct Outcome {
  std::vector<std::string> descriptions;
  std::vector<std::string> errors;
  std::vector<std::string> calls;
  std::vector<std::string> debugs;
  std::vector<std::string> infos;
};

// Clears the recorded calls and creates a new capture for this call alone, so the outcome holds
// only this step's calls and lines. The tools themselves keep their state, so applying twice to
// the same tools shows what a later configuration keeps or overwrites. The step reads the document
// put in tools.document.
Outcome Apply(RecordingDriverTools& tools, json document) {
  LogCapture capture;
  tools.calls.clear();
  tools.document = std::move(document);
  const auto descriptions = tools.UpdateForNewConfiguration();
  return {Describe(descriptions), capture.Texts(error), tools.calls, capture.Texts(debug), capture.Texts(info)};
}

// The call order of a step that gets as far as Kafka: the config is fetched, Kafka is connected,
// then topics are registered, heartbeat topic first.
const std::vector<std::string> FULL_CALLS = {"GetZookeeperConfig", "KafkaConnect",
                                             "RegisterKafkaTopics heartbeats metrics"};

TEST(ConfigurationDocument, AppliesAValidDocument) {
  RecordingDriverTools tools;
  const auto outcome = Apply(tools, BaseDocument());
  EXPECT_EQ(outcome.descriptions, std::vector<std::string>{"CPU metrics 60000 resources"});
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(outcome.calls, FULL_CALLS);
  EXPECT_EQ(tools.GetMetricTopic(), "metrics");
  EXPECT_EQ(tools.GetHeartbeatTopic(), "heartbeats");
  EXPECT_EQ(tools.GetHeartbeatInterval(), 60s);
  EXPECT_EQ(tools.GetHiResIntervalMS(), 1000u);
  EXPECT_TRUE(tools.GetDataBufferConfiguration().IsEnabled());
  EXPECT_EQ(tools.GetDataBufferConfiguration().GetMaxBufferSizeMB(), 50u);
  EXPECT_EQ(tools.GetDataStreamingConfiguration().GetDataSteamingType(), DataStreamingType::SCHEDULED);
  EXPECT_EQ(tools.GetDataStreamingConfiguration().GetDataStreamingStartTime(), 22);
  EXPECT_EQ(tools.GetDataStreamingConfiguration().GetDataStreamingEndTime(), 6);
  // ASSERT rather than EXPECT, so front() is never read from an empty list. The first debug line
  // is the whole document as dump() writes it.
  ASSERT_FALSE(outcome.debugs.empty());
  EXPECT_EQ(outcome.debugs.front(), "Parsing new configuration: " + BaseDocument().dump());
}

// `levels` arrays inside each other, built without a recursive copy.
json NestedArrays(std::size_t levels) {
  // Each level moves the previous value into a new array instead of copying it, so building takes
  // linear time with no recursion. For example, levels 2 gives [[1]].
  json value = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// The debug line writes the whole document, which recurses once per level:
// it is built only when debug lines are kept. Documents from outside are
// bounded in depth before they get here, so a kept line is safe; one nested
// far deeper than that bound goes through the step untouched while debug
// lines are not kept.
TEST(ConfigurationDocument, DebugLineIsWrittenOnlyWhenKept) {
  struct Case {
    std::size_t levels;
    Common::Logging::SeverityLevels threshold;
    bool written;
    const char* why;
  };
  // The first case is kept at the debug threshold and must appear written whole. The second is far
  // deeper, and with an info threshold it must still produce its groups and no error.
  const Case cases[] = {
      {Common::Utils::MAX_JSON_DEPTH - 1, debug, true, "a member at the depth bound, written whole"},
      {100000, info, false, "far past the bound, not kept: never written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    json document = BaseDocument();
    document["Notes"] = NestedArrays(c.levels);
    RecordingDriverTools tools;
    LogCapture capture(c.threshold);
    // Passes the document directly to this overload of the step, not through tools.document.
    const auto descriptions = tools.UpdateForNewConfiguration(document);
    EXPECT_EQ(Describe(descriptions), std::vector<std::string>{"CPU metrics 60000 resources"});
    EXPECT_TRUE(capture.Texts(error).empty());
    const auto debugs = capture.Texts(debug);
    if (c.written) {
      ASSERT_FALSE(debugs.empty());
      // The expected text comes from DumpJson, the same writer used for bounded documents, not
      // from json::dump.
      EXPECT_EQ(debugs.front(), "Parsing new configuration: " + Common::Utils::DumpJson(document));
    } else {
      EXPECT_TRUE(debugs.empty());
    }
  }
}

// Each row builds fresh tools, so no state carries over between rows. The optional check adds
// assertions about the tools or the outcome beyond descriptions and errors.
TEST(ConfigurationDocument, DocumentTable) {
  struct Case {
    const char* why;
    json document;
    std::vector<std::string> descriptions;
    std::vector<std::string> errors;
    std::function<void(const RecordingDriverTools&, const Outcome&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"missing metric topic",
       Without("MetricTopic"),
       {},
       {"Unable to register topics in kafka: Metric or Heartbeat topic information is missing from the configuration"},
       [](const auto&, const auto& o) {
         // Kafka is connected but registration is never attempted, and no group is described.
         EXPECT_EQ(o.calls, (std::vector<std::string>{"GetZookeeperConfig", "KafkaConnect"}));
       }},
      {"missing heartbeat topic",
       Without("HeartbeatTopic"),
       {},
       {"Unable to register topics in kafka: Metric or Heartbeat topic information is missing from the configuration"}},
      {"topic of the wrong JSON type",
       With({{"MetricTopic", 7}}),
       {},
       {"Unable to register topics in kafka: [json.exception.type_error.302] type must be string, but is number"}},
      {"missing data buffer: earlier steps stay applied",
       Without("DataBuffer"),
       {},
       {"Unable to parse data buffer settings from the configuration: Data buffer configuration keyword "
        "'DataBuffer' is not present in the configuration"},
       [](const auto& tools, const auto& o) {
         // The topics were registered and the heartbeat interval was set before the data buffer
         // failed. Those stay applied, yet no groups are built.
         EXPECT_EQ(o.calls, FULL_CALLS);
         EXPECT_EQ(tools.GetHeartbeatInterval(), 60s);
       }},
      {"missing data streaming",
       Without("DataStreaming"),
       {},
       {"Unable to parse data streaming settings from the configuration: Data Streaming configuration keyword "
        "'DataStreaming' is not present in the configuration"}},
      {"defaults for both intervals",
       [] {
         // With both interval keys removed, the defaults are logged at info level: 300000 ms for
         // heartbeats, read back as 300s, and 0 for high resolution.
         json d = Without("HeartbeatIntervalSeconds");
         d.erase("HiResIntervalMS");
         return d;
       }(),
       {"CPU metrics 60000 resources"},
       {},
       [](const auto& tools, const auto& o) {
         EXPECT_EQ(o.infos, (std::vector<std::string>{"Using default heartbeat interval (ms): 300000",
                                                      "Using default Hi-Res interval (ms): 0"}));
         EXPECT_EQ(tools.GetHeartbeatInterval(), 300s);
         EXPECT_EQ(tools.GetHiResIntervalMS(), 0u);
       }},
      {"heartbeat interval 0 is accepted",
       With({{"HeartbeatIntervalSeconds", 0}}),
       {"CPU metrics 60000 resources"},
       {},
       [](const auto& tools, const auto&) { EXPECT_EQ(tools.GetHeartbeatInterval(), 0s); }},
      {"interval as a string",
       With({{"HeartbeatIntervalSeconds", "60"}}),
       {},
       {"Unable to parse global intervals from the configuration: [json.exception.type_error.302] type must be "
        "number, but is string"}},
      {"invalid hi-res interval disables hi-res",
       With({{"HiResIntervalMS", 2500}, {"MetricGroups", json::array({Group("CPU", {{"HiRes", "true"}})})}}),
       {"CPU metrics 60000"},
       {"Invalid Hi-Res interval: 2500 Using default Hi-Res interval (ms): 0"},
       [](const auto& tools, const auto&) { EXPECT_EQ(tools.GetHiResIntervalMS(), 0u); }},
      {"valid hi-res interval",
       WithGroups(json::array({Group("CPU", {{"HiRes", "TRUE"}})})),
       {"CPU metrics 60000 hires"},
       {}},
      {"flag texts",
       WithGroups(json::array({Group("A", {{"byResource", "TRUE"}}), Group("B", {{"byResource", "yes"}}),
                               Group("C", {{"byResource", "true "}}), Group("D", {{"byResource", true}}),
                               Group("E", {{"byPartition", "True"}})})),
       {"A metrics 60000 resources", "B metrics 60000", "C metrics 60000", "E metrics 60000 partitions"},
       {ENTRY_ERROR + TYPE_ERROR_STRING_BOOL}},
      {"entry without an interval among good ones",
       WithGroups(json::array({Group("CPU"), {{"GroupName", "Memory"}}, Group("Network_IO")})),
       {"CPU metrics 60000", "Network_IO metrics 60000"},
       {ENTRY_ERROR + "Unable to find json tag CollectionIntervalMS. The Json is not valid for metric group: Memory"}},
      {"entry without a name, and one that is not an object",
       WithGroups(json::array({{{"CollectionIntervalMS", 60000}}, "CPU", Group("Memory")})),
       {"Memory metrics 60000"},
       {ENTRY_ERROR + "Unable to find json tag GroupName. The Json is not valid.",
        ENTRY_ERROR + "Unable to find json tag GroupName. The Json is not valid."}},
      {"reductions",
       WithGroups(json::array({Group("Disk_IO", {{"ReduceBy", "None"}}), Group("Disk_IO", {{"ReduceBy", "cpu"}}),
                               Group("Disk_IO", {{"ReduceBy", "cpu"}, {"ReduceByThreshold", -1}}),
                               Group("Disk_IO", {{"ReduceBy", "Data_Read"}, {"ReduceByThreshold", 0.5}})})),
       {"Disk_IO metrics 60000", "Disk_IO metrics 60000 reduce=Data_Read:0.5"},
       {ENTRY_ERROR + "Unable to find json tag ReduceByThreshold when ReduceBy tag is set. The Json is not valid for "
                      "metric group: Disk_IO",
        ENTRY_ERROR + "ReduceByThreshold value is not valid. The Json is not valid for metric group: Disk_IO"}},
      {"optional configuration and collection type",
       WithGroups(json::array(
           {Group("Disk_Space", {{"Config", "ext4,xfs"}}), Group("Docker_CPU", {{"CollectionType", "pods"}})})),
       {"Disk_Space metrics 60000 config=ext4,xfs", "Docker_CPU metrics 60000 type=pods"},
       {}},
      {"groups given as an object: member values in key order",
       WithGroups({{"b", Group("Memory")}, {"a", Group("CPU")}}),
       {"CPU metrics 60000", "Memory metrics 60000"},
       {}},
      {"no metric groups", Without("MetricGroups"), {}, {"No metric groups were found in the configuration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingDriverTools tools;
    const auto outcome = Apply(tools, c.document);
    EXPECT_EQ(outcome.descriptions, c.descriptions);
    EXPECT_EQ(outcome.errors, c.errors);
    if (c.check) {
      c.check(tools, outcome);
    }
  }
}

// An interval is read as an unsigned 32-bit number: a value that is not a
// whole number from 0 to 4294967295 is a read error, never converted (-1
// would be 136 years, 4294967296 would be 0, 4294968296 would pass as 1000).
TEST(ConfigurationDocument, IntervalsOutsideUnsigned32BitAreReadErrors) {
  // Errors in the two global intervals carry this prefix. The same bad values inside a group entry
  // carry ENTRY_ERROR instead.
  const std::string GLOBAL_ERROR = "Unable to parse global intervals from the configuration: ";
  const std::string RANGE = " is not an integer from 0 to 4294967295";
  // Each value is shown as the reader writes it, so -60000.0 keeps its decimal point and 1e30 is
  // written as 1e+30. The list covers negative values, fractions and values just past or far past
  // 4294967295, as both integers and floats.
  const std::pair<json, std::string> bad[] = {
      {json(-1), "The number -1"},
      {json(1.5), "The number 1.5"},
      {json(4294967296ULL), "The number 4294967296"},
      {json(1e30), "The number 1e+30"},
      {json(4294968296ULL), "The number 4294968296"},
      {json(-60000.0), "The number -60000.0"},
  };
  for (const auto& [value, text] : bad) {
    SCOPED_TRACE(value.dump());
    {
      RecordingDriverTools tools;
      // These are fresh tools and nothing was read before the error, so the heartbeat interval
      // reads 0s.
      const auto o = Apply(tools, With({{"HeartbeatIntervalSeconds", value}}));
      EXPECT_EQ(o.errors, std::vector<std::string>{GLOBAL_ERROR + text + RANGE});
      EXPECT_TRUE(o.descriptions.empty());
      EXPECT_EQ(tools.GetHeartbeatInterval(), 0s) << "the interval keeps its previous value";
    }
    {
      RecordingDriverTools tools;
      // The heartbeat interval is read before the high-resolution one, so 60s is already applied.
      // The global error still stops the step before any group is built.
      const auto o = Apply(tools, With({{"HiResIntervalMS", value}}));
      EXPECT_EQ(o.errors, std::vector<std::string>{GLOBAL_ERROR + text + RANGE});
      EXPECT_TRUE(o.descriptions.empty());
      EXPECT_EQ(tools.GetHeartbeatInterval(), 60s) << "the heartbeat interval read before stays";
      EXPECT_EQ(tools.GetHiResIntervalMS(), 0u);
    }
    {
      RecordingDriverTools tools;
      // A bad collection interval skips only the Memory entry. CPU, before it, is still built.
      const auto o =
          Apply(tools, WithGroups(json::array({Group("CPU"), Group("Memory", {{"CollectionIntervalMS", value}})})));
      EXPECT_EQ(o.errors, std::vector<std::string>{ENTRY_ERROR + text + RANGE});
      EXPECT_EQ(o.descriptions, std::vector<std::string>{"CPU metrics 60000"}) << "only that entry is skipped";
    }
  }

  // The limits themselves are numbers like any other; what the agent makes of
  // them follows.
  RecordingDriverTools tools;
  // The bounds are accepted: a heartbeat of 4294967295 seconds, collection intervals of 0 and
  // 4294967295, and 60000.0, which is a whole number.
  auto o = Apply(tools, With({{"HeartbeatIntervalSeconds", 4294967295ULL},
                              {"HiResIntervalMS", 0},
                              {"MetricGroups", json::array({Group("CPU", {{"CollectionIntervalMS", 0}}),
                                                            Group("Memory", {{"CollectionIntervalMS", 4294967295ULL}}),
                                                            Group("Disk_IO", {{"CollectionIntervalMS", 60000.0}})})}}));
  // gtest streams the message only when the expectation fails, so front() is read only when errors
  // is not empty.
  EXPECT_TRUE(o.errors.empty()) << o.errors.front();
  EXPECT_EQ(tools.GetHeartbeatInterval(), std::chrono::seconds(4294967295LL));
  EXPECT_EQ(o.descriptions,
            (std::vector<std::string>{"CPU metrics 0", "Memory metrics 4294967295", "Disk_IO metrics 60000"}))
      << "a whole number written with a fraction is still whole";
  // The same tools are reused. The heartbeat is overwritten to 0s, and 4294967295 passes the range
  // check but is then refused as a high-resolution interval.
  o = Apply(tools, With({{"HeartbeatIntervalSeconds", 0}, {"HiResIntervalMS", 4294967295ULL}}));
  EXPECT_EQ(tools.GetHeartbeatInterval(), 0s);
  EXPECT_EQ(o.errors,
            std::vector<std::string>{"Invalid Hi-Res interval: 4294967295 Using default Hi-Res interval (ms): 0"})
      << "read, then refused as a high-resolution interval";
}

// An empty object, null and an empty array are each handled the same way: no error, no groups, and
// a heartbeats-only setup with the "Heartbeat" topic and a 300s interval.
TEST(ConfigurationDocument, EmptyDocumentsGiveHeartbeatsOnly) {
  for (const json& document : {json::object(), json(nullptr), json::array()}) {
    SCOPED_TRACE(document.dump());
    RecordingDriverTools tools;
    // Applying a full document first makes it possible to tell which values the empty document
    // resets and which it keeps.
    Apply(tools, BaseDocument());  // an earlier configuration
    const auto outcome = Apply(tools, document);
    EXPECT_TRUE(outcome.descriptions.empty());
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"GetZookeeperConfig", "KafkaConnect", "HeatbeatsOnly"}));
    EXPECT_EQ(tools.GetHeartbeatTopic(), "Heartbeat");
    EXPECT_EQ(tools.GetHeartbeatInterval(), 300s);
    EXPECT_EQ(tools.GetMetricTopic(), "metrics") << "the metric topic keeps its earlier value";
  }
}

TEST(ConfigurationDocument, NoBrokerListOrNoKafkaGivesNothing) {
  RecordingDriverTools tools;
  // Without brokers the step stops right after fetching the config. It does not connect to Kafka
  // and logs no error.
  tools.ForgetBrokers();
  auto outcome = Apply(tools, BaseDocument());
  EXPECT_TRUE(outcome.descriptions.empty());
  EXPECT_TRUE(outcome.errors.empty()) << "a cut-short wait is not an error";
  EXPECT_EQ(outcome.calls, std::vector<std::string>{"GetZookeeperConfig"});

  RecordingDriverTools failing;
  // A connection failure is reported with its own prefix, and registration is never attempted.
  failing.connectFailure = "Failed to create producer: bad option";
  outcome = Apply(failing, BaseDocument());
  EXPECT_TRUE(outcome.descriptions.empty());
  EXPECT_EQ(outcome.errors,
            std::vector<std::string>{"Unable to connect to the kafka stream: Failed to create producer: bad option"});
  EXPECT_EQ(outcome.calls, (std::vector<std::string>{"GetZookeeperConfig", "KafkaConnect"}));

  RecordingDriverTools refusing;
  // A registration failure is reported under the same prefix that missing topics use.
  refusing.registerFailure = "Failed to create topic metrics: Local: Invalid argument";
  outcome = Apply(refusing, BaseDocument());
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Unable to register topics in kafka: Failed to create topic "
                                                     "metrics: Local: Invalid argument"});
}

// A cache directory that cannot be created (here its parent is a file, which
// fails even for root) switches the data buffer off with the settings error,
// and the groups are still built; the next configuration tries again.
TEST(ConfigurationDocument, DataBufferThatCannotBeCreatedIsSwitchedOffAndGroupsAreBuilt) {
  TestSupport::TempDir temp;
  // A regular file named blocker means blocker/data cannot be created as a directory.
  temp.Write("blocker", "a file where the cache's parent directory should be");
  // MessageCache is reached through Get() and shared by the whole process, so this test puts it
  // back with Reset at the end so later tests do not see this path.
  Common::MessageCache::Get().Initialize((temp.path() / "blocker" / "data").string() + "/");
  RecordingDriverTools tools;
  tools.SetPluginManagerFactory({});
  tools.InitializeTools("127.0.0.1:1", "guid", "/darnu_master_v2", {});

  auto o = Apply(tools, BaseDocument());
  ASSERT_EQ(o.errors.size(), 1u);
  // rfind with position 0 checks only that the line starts with the prefix, because the rest of
  // the message comes from the filesystem error.
  EXPECT_EQ(o.errors[0].rfind("Unable to parse data buffer settings from the configuration: ", 0), 0u) << o.errors[0];
  EXPECT_EQ(o.descriptions, std::vector<std::string>{"CPU metrics 60000 resources"});
  EXPECT_FALSE(tools.GetDataBufferConfiguration().IsEnabled());
  // The buffer is switched off, but its size of 50 is still recorded.
  EXPECT_EQ(tools.GetDataBufferConfiguration().GetMaxBufferSizeMB(), 50u);
  EXPECT_EQ(tools.GetDataStreamingConfiguration().GetDataStreamingStartTime(), 22) << "the later settings are applied";

  std::filesystem::remove(temp.path() / "blocker");
  // Replacing the file with a directory lets the next configuration create blocker/data and switch
  // the buffer back on.
  std::filesystem::create_directories(temp.path() / "blocker");
  o = Apply(tools, BaseDocument());
  EXPECT_TRUE(o.errors.empty()) << o.errors.front();
  EXPECT_TRUE(tools.GetDataBufferConfiguration().IsEnabled());
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "blocker" / "data")) << "created by the next configuration";
  Common::MessageCache::Get().Reset();
}

TEST(ConfigurationDocument, PluginEntries) {
  // The two Plugin entries are not described themselves. Their intervals only set the plug-in
  // interval, and the later entry's 300000 wins.
  const json groups = json::array({Group("Plugin", {{"CollectionIntervalMS", 60000}}), Group("CPU"),
                                   Group("Plugin", {{"CollectionIntervalMS", 300000}})});
  {
    RecordingDriverTools tools;
    // The manager's names become groups marked "plugin", added after the ordinary groups and using
    // the plug-in interval.
    tools.SetPluginManager(std::make_unique<FakePluginManager>(true, std::vector<std::string>{"alpha", "beta"}));
    const auto outcome = Apply(tools, WithGroups(groups));
    EXPECT_EQ(outcome.descriptions, (std::vector<std::string>{"CPU metrics 60000", "alpha metrics 300000 plugin",
                                                              "beta metrics 300000 plugin"}))
        << "the last Plugin entry's interval, plug-ins after the groups";
    EXPECT_NE(std::find(outcome.debugs.begin(), outcome.debugs.end(),
                        "Plugin metrics collection is activated. Collection Interval is 300000ms."),
              outcome.debugs.end());
  }
  {
    RecordingDriverTools tools;
    tools.SetPluginManager(std::make_unique<FakePluginManager>(false, std::vector<std::string>{"alpha"}));
    EXPECT_EQ(Apply(tools, WithGroups(groups)).descriptions, std::vector<std::string>{"CPU metrics 60000"})
        << "a manager that is not started yet describes nothing";
  }
  {
    RecordingDriverTools tools;
    EXPECT_EQ(Apply(tools, WithGroups(groups)).descriptions, std::vector<std::string>{"CPU metrics 60000"})
        << "no manager at all";
  }
  {
    RecordingDriverTools tools;
    tools.SetPluginManager(std::make_unique<FakePluginManager>(true, std::vector<std::string>{"alpha"}));
    // A Plugin interval of 0 gives no plug-in groups even with a started manager. The entry list
    // holds nothing else, so nothing is described.
    EXPECT_EQ(Apply(tools, WithGroups(json::array({Group("Plugin", {{"CollectionIntervalMS", 0}})}))).descriptions,
              std::vector<std::string>{})
        << "interval 0 switches plug-ins off";
  }
}

TEST(ConfigurationDocument, LogLevel) {
  // Log::Get() is shared by the whole process. Each part sets the threshold it needs, and the test
  // ends with the override switched off again.
  auto& log = Log::Get();
  log.SetSeverityLevel(info);
  {
    RecordingDriverTools tools;
    tools.calls.clear();
    tools.document = With({{"LogLevel", "DEBUG"}});
    tools.UpdateForNewConfiguration();
    // The third call shows that the log level is set after KafkaConnect and before topics are
    // registered.
    EXPECT_EQ(tools.calls[2], "SetLogLevel DEBUG");
    EXPECT_EQ(log.GetSeverityLevel(), debug);
  }
  struct Case {
    json level;
    std::string errorLine;
  };
  const Case failures[] = {
      {"loud", "Unable to set log level. Error: loud is not a valid severity level"},
      {3, "Unable to set log level. Error: [json.exception.type_error.302] type must be string, but is number"},
  };
  for (const auto& c : failures) {
    log.SetSeverityLevel(warning);
    std::vector<std::string> errors;
    // The sink receives the vector through the context pointer and keeps only error lines.
    Log::CaptureSink sink = [](void* context, Common::Logging::SeverityLevels severity, const std::string& text) {
      if (severity == error) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
      }
    };
    // The sink is removed before errors goes out of scope at the end of each iteration, so it
    // never writes into a vector that no longer exists.
    log.SetCaptureSink(sink, &errors);
    RecordingDriverTools tools;
    tools.document = With({{"LogLevel", c.level}});
    EXPECT_EQ(Describe(tools.UpdateForNewConfiguration()), std::vector<std::string>{"CPU metrics 60000 resources"})
        << "a bad level does not stop the step";
    log.SetCaptureSink(nullptr, nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{c.errorLine});
    EXPECT_EQ(log.GetSeverityLevel(), warning) << "threshold unchanged";
  }

  log.SetSeverityLevel(info);
  // With the command-line override on, even an unknown level is not attempted: the calls match
  // FULL_CALLS with no SetLogLevel, and the threshold stays at info.
  log.SetCommandLineOverride(true);
  RecordingDriverTools tools;
  tools.document = With({{"LogLevel", "fine"}});
  tools.UpdateForNewConfiguration();
  EXPECT_EQ(tools.calls, FULL_CALLS) << "the command line's severity wins";
  EXPECT_EQ(log.GetSeverityLevel(), info);
  log.SetCommandLineOverride(false);
}

TEST(ConfigurationDocument, ProcessDataSettings) {
  RecordingDriverTools tools;
  // "mem,25" sets the sorting to total memory used and the result count to 25. "True" sets the
  // full-command flag, 512 is read as a double, and Advanced uses the single named workload given.
  const json entry = Group(
      "Process_Data",
      {{"Config", "mem,25"},
       {"FullCmd", "True"},
       {"ReductionRss", "true"},
       {"ReductionRssValue", 512},
       {"Workloads", "Advanced"},
       {"NamedWorkloads",
        json::array({{{"Name", "web"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "nginx"}}})}}})}});
  const auto outcome = Apply(tools, WithGroups(json::array({Group("CPU"), entry})));
  EXPECT_EQ(outcome.descriptions,
            (std::vector<std::string>{"CPU metrics 60000", "Process_Data metrics 60000 config=mem,25"}));
  EXPECT_TRUE(outcome.errors.empty());
  const auto& config = tools.GetProcessDataConfiguration();
  EXPECT_EQ(config.GetSortMethod(), SortType::TotalMemoryUsed);
  EXPECT_EQ(config.GetMaxResults(), 25u);
  EXPECT_TRUE(config.GetCollectFullCommand());
  EXPECT_TRUE(config.GetReduceProcessDataByRss());
  EXPECT_EQ(config.GetReduceProcessDataByRssValue(), 512.0);
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::Advanced);
  ASSERT_EQ(config.GetNamedWorkloadConfiguration().size(), 1u);
  // The settings are logged at debug right after they are read.
  const auto logged = std::find(outcome.debugs.begin(), outcome.debugs.end(), "ProcessDataConfig - Sort type: mem");
  ASSERT_NE(logged, outcome.debugs.end());
  EXPECT_EQ(*(logged - 1), "Process_Data configuration parse - Workloads: Advanced");
}

TEST(ConfigurationDocument, ProcessDataErrorsSkipOnlyThatGroup) {
  // Wraps one named workload in Advanced settings, so a case varies only the workload itself.
  const auto named = [](json workload) {
    return json{{"Workloads", "Advanced"}, {"NamedWorkloads", json::array({std::move(workload)})}};
  };
  struct Case {
    json settings;
    std::string text;
  };
  // The limits are 0 to 3600 seconds for CPU and 0 to 131072 MB for RSS: 3600.5, -1 and 131072.5
  // fall just outside them. Values must be JSON numbers, and flags and Config must be strings.
  const Case cases[] = {
      {{{"ReductionCpu", "true"}, {"ReductionCpuValue", 3600.5}},
       "Process reductions by CPU value must be numeric value between 0 and 3600.000000 seconds."},
      {{{"ReductionCpu", "true"}, {"ReductionCpuValue", -1}},
       "Process reductions by CPU value must be numeric value between 0 and 3600.000000 seconds."},
      {{{"ReductionRss", "true"}, {"ReductionRssValue", 131072.5}},
       "Process reductions by RSS value must be numeric value between 0 and 131072.000000 megabytes."},
      {{{"ReductionCpu", "true"}, {"ReductionCpuValue", "5"}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {{{"ReductionCpu", "true"}, {"ReductionCpuValue", true}},
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {{{"FullCmd", true}}, TYPE_ERROR_STRING_BOOL},
      {{{"Config", 25}}, "[json.exception.type_error.302] type must be string, but is number"},
      {{{"Workloads", "Advanced"}}, "Named workloads are not defined for Advanced workload configuration."},
      {named({{"OR", json::array({{{"Condition", "Command"}, {"Contains", "x"}}})}}),
       "A name was not defined for a named workload."},
      {named({{"Name", "web"}}), "A valid operator was not found for named workload: web"},
      {named({{"Name", "web"}, {"OR", json::array()}}), "No valid workload conditions were found."},
      {named({{"Name", "web"}, {"OR", json::array({{{"Condition", "Command"}}})}}),
       "Workload operation is invalid, Condition or Contains elements are missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    RecordingDriverTools tools;
    // Process_Data comes before CPU in the list, so each case shows that a failure skips only that
    // entry and the entries after it are still built.
    const auto outcome = Apply(tools, WithGroups(json::array({Group("Process_Data", c.settings), Group("CPU")})));
    EXPECT_EQ(outcome.descriptions, std::vector<std::string>{"CPU metrics 60000"});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{ENTRY_ERROR + c.text});
  }
}

TEST(ConfigurationDocument, SuccessiveProcessDataParsesBuildOnEachOther) {
  RecordingDriverTools tools;
  Apply(tools, WithGroups(json::array({Group("Process_Data", {{"Config", "cpu,10"},
                                                              {"FullCmd", "true"},
                                                              {"Workloads", "Advanced"},
                                                              {"NamedWorkloads", json::array()}})})));
  // ASSERT, so the rest of the test starts from an Advanced workload type.
  ASSERT_EQ(tools.GetProcessDataConfiguration().GetWorkloadType(), ReductionType::Advanced);

  // Without "FullCmd" the flag stays; without "Config" the ranking is off;
  // "Advanced" is kept and so still needs its named workloads.
  const auto outcome = Apply(tools, WithGroups(json::array({Group("Process_Data")})));
  EXPECT_TRUE(outcome.descriptions.empty());
  EXPECT_EQ(outcome.errors, std::vector<std::string>{
                                ENTRY_ERROR + "Named workloads are not defined for Advanced workload configuration."});
  // The tools keep their process-data settings between steps, so the entry that was skipped still
  // changed the config. Its sorting was reset to None and 0, and the full-command flag stayed on.
  const auto& config = tools.GetProcessDataConfiguration();
  EXPECT_TRUE(config.GetCollectFullCommand());
  EXPECT_EQ(config.GetSortMethod(), SortType::None);
  EXPECT_EQ(config.GetMaxResults(), 0u);

  // A configuration without a Process_Data entry leaves the settings alone.
  Apply(tools, BaseDocument());
  // Both values from the earlier steps are still in place after a document with no Process_Data
  // entry.
  EXPECT_TRUE(tools.GetProcessDataConfiguration().GetCollectFullCommand());
  EXPECT_EQ(tools.GetProcessDataConfiguration().GetWorkloadType(), ReductionType::Advanced);
}

}  // namespace
