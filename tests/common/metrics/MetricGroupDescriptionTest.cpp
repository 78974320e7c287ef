/*
 * Tests the collection-type word maps and MetricGroupDescription: the defaults of a new
 * description, how SetCollectionType turns a word into a CollectionType, and how Validate corrects
 * a collection interval. The table tests check the error and debug lines logged for each case as
 * well as the resulting value. Each case builds its own LogCapture and description, so lines
 * logged by one case never count toward the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/metrics/CollectionType.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/LogCapture.h"

using Common::Logging::debug;
using Common::Logging::error;
using Common::Metrics::CollectionType;
using Common::Metrics::MetricGroupDescription;
using TestSupport::LogCapture;

// Both maps hold four entries and each word maps back to the type it came from, so the two maps
// are inverse. ContainersPods is also pinned to the value 3 and the word containers_pods.
TEST(CollectionType, WordMapsAreInverse) {
  ASSERT_EQ(Common::Metrics::CollectionTypeToCollectionName.size(), 4u);
  ASSERT_EQ(Common::Metrics::CollectionNameToCollectionType.size(), 4u);
  for (const auto& [type, word] : Common::Metrics::CollectionTypeToCollectionName) {
    EXPECT_EQ(Common::Metrics::CollectionNameToCollectionType.at(word), type) << word;
  }
  EXPECT_EQ(Common::Metrics::CollectionTypeToCollectionName.at(CollectionType::ContainersPods), "containers_pods");
  EXPECT_EQ(static_cast<int>(CollectionType::ContainersPods), 3);
}

// A description built from a name, "metrics" and an interval leaves every optional flag false, the
// type Unknown and the reduce pair {"None", 0.0}.
TEST(MetricGroupDescription, Defaults) {
  const MetricGroupDescription description("CPU", "metrics", 60000);
  EXPECT_EQ(description.GetOptionalConfig(), "");
  EXPECT_FALSE(description.GetCollectResources());
  EXPECT_FALSE(description.GetCollectPartitions());
  EXPECT_FALSE(description.GetPluginMetricGroup());
  EXPECT_FALSE(description.GetHiRes());
  EXPECT_EQ(description.GetCollectionType(), CollectionType::Unknown);
  EXPECT_EQ(description.GetReduceByPair(), (std::pair<std::string, double>{"None", 0.0}));
}

// Only group names that start with exactly "Docker_" take the word. Other groups stay Unknown
// whatever the text. For a Docker_ group an unsupported word, including a different
// capitalisation, logs one error and falls back to Containers. Every case logs exactly one debug
// line naming the resulting type.
TEST(MetricGroupDescription, SetCollectionType) {
  struct Case {
    std::string group, text;
    CollectionType expected;
    std::vector<std::string> errors;
    std::string debugLine;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"Docker_CPU", "pods", CollectionType::Pods, {}, "CollectionType for group Docker_CPU: pods", "known word"},
      {"Docker_CPU",
       "containers_pods",
       CollectionType::ContainersPods,
       {},
       "CollectionType for group Docker_CPU: containers_pods",
       "both"},
      {"Docker_CPU",
       "Pods",
       CollectionType::Containers,
       {"Unsupported collection type: Pods. Setting to default."},
       "CollectionType for group Docker_CPU: containers",
       "lookup is case-sensitive; falls back to containers"},
      {"CPU", "pods", CollectionType::Unknown, {}, "CollectionType for group CPU: unknown", "not a container group"},
      {"docker_CPU",
       "pods",
       CollectionType::Unknown,
       {},
       "CollectionType for group docker_CPU: unknown",
       "the prefix is case-sensitive"},
      {"Docker_Memory",
       "unknown",
       CollectionType::Unknown,
       {},
       "CollectionType for group Docker_Memory: unknown",
       "unknown is a valid word"},
  };
  for (const auto& c : cases) {
    // The capture is opened before the description is built, so the expected lists cover every
    // line logged by construction and by the call.
    LogCapture capture;
    MetricGroupDescription description(c.group, "metrics", 60000);
    description.SetCollectionType(c.text);
    EXPECT_EQ(description.GetCollectionType(), c.expected) << c.reason;
    EXPECT_EQ(capture.Texts(error), c.errors) << c.reason;
    EXPECT_EQ(capture.Texts(debug), std::vector<std::string>{c.debugLine}) << c.reason;
  }
}

// The four intervals from one minute to one hour are kept. Zero is kept silently, and any other
// value is logged and set to 0, which disables the group. For System_Properties, a 0 is then
// replaced by 60000 with a second error, so 45000 logs both lines in that order. The name match is
// exact, so system_properties is treated as an ordinary group.
TEST(MetricGroupDescription, Validate) {
  const std::string disabled = "System Properties group cannot be disabled. Setting to 1 minute";
  struct Case {
    std::string group;
    std::uint32_t interval, expected;
    std::vector<std::string> errors;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"CPU", 60000, 60000, {}, "one minute"},
      {"CPU", 300000, 300000, {}, "five minutes"},
      {"CPU", 900000, 900000, {}, "fifteen minutes"},
      {"CPU", 3600000, 3600000, {}, "one hour"},
      {"Disk_IO", 0, 0, {}, "0 switches a group off silently"},
      {"Disk_IO",
       120000,
       0,
       {"120000 milliseconds is not valid for group Disk_IO, This group will not be collected."},
       "unsupported interval disables the group"},
      {"System_Properties", 0, 60000, {disabled}, "cannot be switched off"},
      {"System_Properties",
       45000,
       60000,
       {"45000 milliseconds is not valid for group System_Properties, This group will not be collected.", disabled},
       "invalid, then not disabled"},
      {"System_Properties", 3600000, 3600000, {}, "a valid interval stays"},
      {"system_properties", 0, 0, {}, "the name match is exact"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    MetricGroupDescription description(c.group, "metrics", c.interval);
    description.Validate();
    EXPECT_EQ(description.GetCollectionInterval(), c.expected) << c.reason;
    EXPECT_EQ(capture.Texts(error), c.errors) << c.reason;
  }
}
