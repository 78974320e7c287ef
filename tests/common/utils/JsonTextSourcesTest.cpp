// Every reader of JSON from outside, through its own parse path: a document
// nested past the bound is handled exactly as that reader handles a document
// that does not parse, and one at the bound is read. Without the bound the far
// deeper rows overflow the stack in the walks after the parse (schema
// validation, copies, dumps).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/JsonConfigFile.h"
#include "common/Kafka/CacheFile.h"
#include "common/Kafka/KafkaMessage.h"
#include "common/Plugin/IdentifierManager.h"
#include "common/Plugin/Instance.h"
#include "common/Plugin/JsonValidator.h"
#include "common/Plugin/PluginTestSupport.h"
#include "common/utils/JsonText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "system/linux/groups/ContainerPropertyGroup.h"
#include "system/linux/pods/PodMetaDataFactory.h"

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Utils::MAX_JSON_DEPTH;
using nlohmann::json;

// `levels` arrays inside each other.
std::string Arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// What a reader did with a text, in words that do not depend on the text.
using Reader = std::function<std::string(const std::string& text)>;

// How a call that throws ended: the kind of exception only.
std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const json::parse_error&) {
    return "parse error";
  } catch (const json::exception&) {
    return "other JSON error";
  } catch (const std::runtime_error&) {
    return "runtime error";
  }
  return "read";
}

class JsonTextSources : public ::testing::Test {
 protected:
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};

  std::string Write(const std::string& name, const std::string& text) {
    return PluginTest::WriteFile(m_temp.path() / name, text);
  }
};

TEST_F(JsonTextSources, DocumentsNestedPastTheBoundAreMalformedForEveryReader) {
  struct Source {
    const char* name;
    // A usable document of this source with one more member, whose value is
    // the given text.
    std::function<std::string(const std::string& member)> document;
    Reader read;
    std::string accepted;  // the outcome of a usable document
    std::string refused;   // the outcome of one that does not parse
  };
  const std::vector<Source> sources = {
      {"plug-in output line",
       [](const std::string& m) {
         return R"({"groupName": "G", "metrics": [{"metricName": "m", "value": 1}], "x": )" + m + "}";
       },
       [this](const std::string& text) {
         TestSupport::LogCapture log;
         Common::Plugin::Instance instance("probe", "/bin/true", json(), "", m_config.UserMessageSchema());
         instance.processStandardOut(text + "\n");
         for (const auto& line : log.Texts(error)) {
           if (line.rfind("Failed to parse output ", 0) == 0) {
             return "bad line " + std::to_string(instance.getBadMessageCount());
           }
         }
         return "messages " + std::to_string(instance.getMessages().size());
       },
       "messages 1", "bad line 1"},
      {"kubectl container listing", [](const std::string& m) { return R"({"items": [], "x": )" + m + "}"; },
       [](const std::string& text) {
         System::Groups::ContainerListing listing;
         return Thrown([&] { System::Groups::ReadKubectlContainers(text, listing); });
       },
       "read", "parse error"},
      {"crictl container listing", [](const std::string& m) { return R"({"containers": [], "x": )" + m + "}"; },
       [](const std::string& text) {
         System::Groups::ContainerListing listing;
         return Thrown([&] { System::Groups::ReadCrictlContainers(text, listing); });
       },
       "read", "parse error"},
      {"kubectl pod listing",
       [](const std::string& m) {
         return R"({"items": [{"metadata": {"uid": "0f3a77b1-2c4d", "name": "web-0"}}], "x": )" + m + "}";
       },
       [](const std::string& text) {
         TestSupport::LogCapture log{debug};
         System::Pod::PodMetaDataFactory factory;
         factory.SetPodMetadataText(text);
         factory.ProcessPodMetadata();
         for (const auto& line : log.Texts(debug)) {
           if (line.rfind("Error collecting pod metadata: JSON parse error 101 at byte ", 0) == 0) {
             return "syntax error logged, pods " + std::to_string(factory.GetAllPods().size());
           }
         }
         return "pods " + std::to_string(factory.GetAllPods().size());
       },
       "pods 1", "syntax error logged, pods 0"},
      {"cache file at replay",
       [](const std::string& m) { return R"([{"topicName": "t", "streamData": "d", "x": )" + m + "}]"; },
       [](const std::string& text) {
         std::list<Common::Kafka::KafkaMessage> messages;
         const std::string outcome = Thrown([&] { Common::Kafka::ParseCacheFile(text, messages); });
         return outcome + ", messages " + std::to_string(messages.size());
       },
       "read, messages 1", "runtime error, messages 0"},
      {"plug-in identifier cache",
       [](const std::string& m) { return R"([{"identifier": "i", "guid": "g", "x": )" + m + "}]"; },
       [this](const std::string& text) {
         const std::string cache = Write("identifiers.json", text);
         return Thrown([&] { Common::Plugin::IdentifierManager manager(cache, m_config.IdentifierSchema()); });
       },
       "read", "runtime error"},
      {"plug-in definition file",
       [](const std::string& m) { return R"({"name": "p", "pluginLocation": "/bin/true", "x": )" + m + "}"; },
       [this](const std::string& text) {
         const std::string definition = Write("definition.json", text);
         Common::Plugin::JsonValidator validator(m_config.DefinitionSchema());
         bool valid = false;
         const std::string outcome = Thrown([&] { valid = validator.validateJsonFile(definition, true); });
         return outcome + (valid ? ", valid" : "");
       },
       "read, valid", "runtime error"},
      {"legacy configuration file", [](const std::string& m) { return R"({"GUID": "g", "x": )" + m + "}"; },
       [this](const std::string& text) {
         const std::string file = Write("collector.conf", text);
         Common::Config::JsonConfigFile config;
         return Thrown([&] { config.ReadConfigFile(file); });
       },
       "read", "runtime error"},
  };
  // The member adds one level to the document's own: documents whose deepest
  // member has `n` levels.
  struct Depth {
    std::string member;
    bool accepted;
    const char* why;
  };
  const std::vector<Depth> depths = {
      {Arrays(MAX_JSON_DEPTH - 2), true, "at the bound"},
      {Arrays(MAX_JSON_DEPTH), false, "just past it"},
      {Arrays(100000), false, "far past it"},
      {"[[tru3]]", false, "malformed: refused alike"},
  };
  for (const auto& source : sources) {
    for (const auto& depth : depths) {
      SCOPED_TRACE(std::string(source.name) + ": " + depth.why);
      EXPECT_EQ(source.read(source.document(depth.member)), depth.accepted ? source.accepted : source.refused);
    }
  }
}

}  // namespace
