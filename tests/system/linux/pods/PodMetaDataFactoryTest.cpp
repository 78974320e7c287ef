// Pod metadata from the Kubernetes tool's pod list: the document walk over
// recorded-format fixtures, the quantity conversions, and the tool run
// through the fake kubectl on PATH.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/FakeTools.h"
#include "support/LogCapture.h"
#include "support/SecretPodList.h"
#include "support/TempDir.h"
#include "system/linux/pods/PodMetaDataFactory.h"

namespace {

using boost::posix_time::minutes;
using boost::posix_time::time_from_string;
using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::warning;
using System::Pod::PodMetaData;
using System::Pod::PodMetaDataFactory;
using TestSupport::ClockOverride;
using TestSupport::FakeTools;
using TestSupport::LogCapture;
using TestSupport::ReadFile;
using TestSupport::TempDir;

// The directory of recorded tool outputs that FakeTools and ReadFile read.
const std::string TOOLS = std::string(DARNU_FIXTURES_DIR) + "/tools/";
// Pod keys are the fixture's uids with their hyphens dropped, just as "u-1" is looked up as "u1"
// and "a-b" as "ab" below.
const std::string WEB_0 = "0f3a77b12c4d4e5f8a9b0c1d2e3f4a5b";
const std::string ETCD = "5e1d0c2a7b3f4a11b2c3d4e5f6a7b8c9";
// The configuration-hash key under which the etcd pod is stored a second time.
const std::string ETCD_HASH = "9c2b4e17d0aa4c1e9f005e5e5e5e5e5e";
const std::string PENDING = "7a7a0002111142228333944455556666";

// One pod whose one container has the given limit.
std::string PodWithLimit(const std::string& resource, const std::string& quantity) {
  // One item with uid "u-1", so its record has the key "u1"; resource and quantity are pasted into
  // the JSON text as they stand and must not contain quotes.
  return R"({"items":[{"metadata":{"uid":"u-1","name":"p"},"spec":{"containers":[{"resources":{"limits":{")" +
         resource + R"(":")" + quantity + R"("}}}]}}]})";
}

std::size_t CountStartingWith(const std::vector<std::string>& texts, const std::string& start) {
  std::size_t count = 0;
  for (const auto& text : texts) {
    // rfind with position 0 only matches at the start, so this counts the texts that begin with
    // start.
    count += text.rfind(start, 0) == 0 ? 1 : 0;
  }
  return count;
}

struct QuantityRow {
  const char* text;
  std::uint64_t value;
  std::size_t debugLines;  // "Could not parse ..." lines
  const char* why;
};

// Whole cores are multiplied by 1000 and "m" values kept as they are; only the whole part of a
// decimal counts, so "1.5" gives 1 × 1000 = 1000 and "0.5" gives 0; text with no digits or beyond
// 64 bits gives 0 and one debug line.
TEST(PodMetaDataFactory, CpuQuantities) {
  const std::vector<QuantityRow> rows = {
      {"500m", 500, 0, "millicores as they stand"},
      {"2", 2000, 0, "whole cores"},
      {"0.5", 0, 0, "fractions are not read"},
      {"1.5", 1000, 0, "only the whole part counts"},
      {"0m", 0, 0, "zero millicores"},
      {"abc", 0, 1, "no digits"},
      {"99999999999999999999999", 0, 1, "beyond 64 bits"},
  };
  for (const auto& row : rows) {
    // A fresh capture and factory for each row, so neither counts nor records carry over between
    // rows.
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.SetPodMetadataText(PodWithLimit("cpu", row.text));
    factory.ProcessPodMetadata();
    EXPECT_EQ(factory.getMetaDataForId("u1").GetCPULimit(), row.value) << row.text << ": " << row.why;
    EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Could not parse the CPU value"), row.debugLines) << row.why;
  }
  // One factory processes two texts in turn, so both reasons are checked in one capture.
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  factory.SetPodMetadataText(PodWithLimit("cpu", "abc"));
  factory.ProcessPodMetadata();
  EXPECT_TRUE(
      capture.Contains(debug, "Could not parse the CPU value of container. Reason: the value is not in correct form"));
  factory.SetPodMetadataText(PodWithLimit("cpu", "99999999999999999999999"));
  factory.ProcessPodMetadata();
  EXPECT_TRUE(capture.Contains(debug, "Could not parse the CPU value of container. Reason: the value is out of range"));
}

// "128Mi" is 128 × 1048576 = 134217728 and "1G" is 10^9; the number takes its base from its
// prefix, so "0x10" is 16 and "010" is 8. Text left after the digits must be a suffix in the
// table, or the limit is 0 with a debug line; "xyz" and the 23-digit value give two lines, one for
// the number and one for the whole text as a suffix.
TEST(PodMetaDataFactory, MemoryQuantities) {
  const std::vector<QuantityRow> rows = {
      {"128Mi", 134217728, 0, "binary suffix"},
      {"1G", 1000000000, 0, "decimal suffix"},
      {"64", 64, 0, "bytes"},
      {"0x10", 16, 0, "hexadecimal"},
      {"010", 8, 0, "octal"},
      {"1Ei", 1152921504606846976ULL, 0, "the largest row"},
      {"1.5Gi", 0, 1, "the suffix after the 1 is .5Gi"},
      {"1e3", 0, 1, "exponents are not a suffix"},
      {"2m", 0, 1, "milli is not a memory suffix"},
      {"1ki", 0, 1, "letter case counts"},
      {"Ki", 0, 1, "no digits, but the whole text is a row"},
      {"xyz", 0, 2, "no digits and no row"},
      {"99999999999999999999999", 0, 2, "out of range, then the whole text is no row"},
  };
  for (const auto& row : rows) {
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.SetPodMetadataText(PodWithLimit("memory", row.text));
    factory.ProcessPodMetadata();
    EXPECT_EQ(factory.getMetaDataForId("u1").GetMemoryLimit(), row.value) << row.text << ": " << row.why;
    EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Could not parse the memory value"), row.debugLines)
        << row.text << ": " << row.why;
  }
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  factory.SetPodMetadataText(PodWithLimit("memory", "99999999999999999999999"));
  factory.ProcessPodMetadata();
  // at(0): the out-of-range line comes before the failed suffix lookup.
  EXPECT_EQ(capture.Texts(debug).at(0),
            "Could not parse the memory value of container. Reason: the value is out of range");
}

TEST(PodMetaDataFactory, RuntimePrefixes) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"containerd://abc", "abc"},
      {"cri-o://x", "x"},
      {"crio://x", "x"},
      {"docker://crio://x", "crio://x"},       // only the first prefix goes
      {"sha-docker://d3", "sha-docker://d3"},  // a prefix after the start stays
      {"", ""},
      {"docker:/x", "docker:/x"},
  };
  for (const auto& [id, expected] : rows) {
    // Only one scheme at the very start is removed; "docker:/x" has a single slash and stays
    // whole.
    EXPECT_EQ(System::Pod::RemoveRuntimePrefix(id), expected) << id;
  }
}

// The fixture pod list: limits and requests of two containers and one without
// resources, a configuration hash, prefixed ids, an item without metadata, a
// duplicate uid, a pod without its definition, and last a pod whose "cpu" is a number.
TEST(PodMetaDataFactory, PodListDocument) {
  // A fixed clock, so the once-per-hour error reporting cannot depend on the time at which the
  // test runs.
  ClockOverride clock(time_from_string("2026-12-13 10:05:00"));
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  factory.SetPodMetadataText(ReadFile(TOOLS + "kubectl-pods.json"));
  factory.ProcessPodMetadata();

  const auto pods = factory.GetAllPods();
  std::vector<std::string> keys;
  for (const auto& [key, pod] : pods) {
    keys.push_back(key);
  }
  // The numeric "cpu" ended the walk: its pod is missing, earlier ones stay.
  EXPECT_EQ(keys, (std::vector<std::string>{WEB_0, ETCD, PENDING, ETCD_HASH}));

  const PodMetaData web = factory.getMetaDataForId(WEB_0);
  EXPECT_EQ(web.GetId(), WEB_0);
  EXPECT_EQ(web.GetName(), "web-0");
  EXPECT_EQ(web.GetNamespace(), "shop");
  EXPECT_EQ(web.GetState(), "Running");
  EXPECT_EQ(web.GetQosClass(), "Burstable");
  EXPECT_EQ(web.GetNodeName(), "node-1");
  EXPECT_EQ(web.GetCPULimit(), 1500U);
  EXPECT_EQ(web.GetMemoryLimit(), 1610612736U);
  EXPECT_EQ(web.GetCPURequest(), 350U);
  EXPECT_EQ(web.GetMemoryRequest(), 335544320U);
  EXPECT_EQ(web.GetContainerIDsString(), "c1a9e0, crio://5b1de, sha-docker://d3");

  // A configuration hash stores the pod twice, each record under its own key.
  const PodMetaData etcd = factory.getMetaDataForId(ETCD);
  const PodMetaData etcdHash = factory.getMetaDataForId(ETCD_HASH);
  EXPECT_EQ(etcd.GetId(), ETCD);
  EXPECT_EQ(etcdHash.GetId(), ETCD_HASH);
  // Both records hold the same content; only GetId differs, being each record's own key.
  for (const auto* pod : {&etcd, &etcdHash}) {
    EXPECT_EQ(pod->GetName(), "etcd-node-1");
    EXPECT_EQ(pod->GetCPURequest(), 100U);
    EXPECT_EQ(pod->GetMemoryRequest(), 104857600U);
    EXPECT_EQ(pod->GetCPULimit(), 0U);
    EXPECT_EQ(pod->GetContainerIDsString(), "e7c4");
  }

  const PodMetaData pending = factory.getMetaDataForId(PENDING);
  EXPECT_EQ(pending.GetState(), "Pending");
  // A pod that is not yet scheduled has no node, no resources and no container statuses, so its
  // fields are empty or zero.
  EXPECT_EQ(pending.GetNodeName(), "");
  EXPECT_EQ(pending.GetCPULimit() + pending.GetCPURequest() + pending.GetMemoryLimit() + pending.GetMemoryRequest(),
            0U);
  EXPECT_EQ(pending.GetContainerIDsString(), "");

  EXPECT_EQ(capture.Count(fine, "Could not parse the pod metadata."), 1U);
  EXPECT_EQ(capture.Count(fine, "Could not parse the pod Id."), 1U);
  EXPECT_EQ(capture.Count(debug, "Config hash: " + ETCD_HASH), 1U);
  // Written only for pods with a spec: web-0 and etcd (the numeric pod fails first).
  EXPECT_EQ(CountStartingWith(capture.Texts(fine), "CPU Limit: "), 2U);
  EXPECT_TRUE(capture.Contains(fine, "CPU Limit: 1500"));
  EXPECT_TRUE(capture.Contains(fine, "Memory Limit: 1610612736"));
  EXPECT_TRUE(capture.Contains(fine, "Container Id crio://5b1de"));
  // The single error line is the numeric "cpu", which ended the walk before its pod was stored.
  EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Error collecting pod metadata: "), 1U);

  // The closing dump lists every key in order with its four lines.
  const auto debugTexts = capture.Texts(debug);
  const auto dump = std::find(debugTexts.begin(), debugTexts.end(), "Pod metadata:");
  ASSERT_NE(dump, debugTexts.end());
  EXPECT_EQ(std::vector<std::string>(dump + 1, dump + 5),
            (std::vector<std::string>{" ID: " + WEB_0, " Name: web-0", " Namespace: shop",
                                      " Container IDs: c1a9e0, crio://5b1de, sha-docker://d3"}));
  // The dump is the last thing logged: its header plus four keys of four lines each, 1 + 4 × 4 =
  // 17 lines.
  EXPECT_EQ(debugTexts.end() - dump, 1 + 4 * 4);
}

TEST(PodMetaDataFactory, ItemsThatAreSkipped) {
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  factory.SetPodMetadataText(R"({"items":[
      {"metadata":{}},
      {"metadata":[]},
      {"metadata":null},
      {"metadata":{"name":"no-uid"}},
      {"metadata":{"uid":"---"}},
      {"metadata":{"uid":"a-b","name":"kept"},"status":{"containerStatuses":[{"name":"no-id"},7]}},
      {"metadata":{"uid":"ab","name":"same key after hyphens"}}]})");
  factory.ProcessPodMetadata();
  // Six of the seven items are dropped, three for each message; "a-b" and "ab" share the key "ab",
  // and the first item listed keeps it.
  EXPECT_EQ(capture.Count(fine, "Could not parse the pod metadata."), 3U);
  EXPECT_EQ(capture.Count(fine, "Could not parse the pod Id."), 3U);
  ASSERT_EQ(factory.GetAllPods().size(), 1U);
  // A status without "containerID", or one that is not an object, gives an empty id.
  EXPECT_EQ(factory.getMetaDataForId("ab").GetContainerIDs(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(factory.getMetaDataForId("ab").GetName(), "kept");
}

TEST(PodMetaDataFactory, DocumentsWithoutPods) {
  // No "items", an empty array, an object in place of the array, or a document that is not an
  // object: no pods and no error line.
  for (const char* text : {"{}", R"({"items":[]})", R"({"items":{}})", "[]", "null"}) {
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.SetPodMetadataText(text);
    factory.ProcessPodMetadata();
    EXPECT_TRUE(factory.GetAllPods().empty()) << text;
    EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Error collecting pod metadata: "), 0U) << text;
  }
  // An element of "items" that is not an object ends the document.
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  // Element 5 ends the walk: "a" before it is kept, "b" after it never is, and one error line is
  // written.
  factory.SetPodMetadataText(R"({"items":[{"metadata":{"uid":"a"}},5,{"metadata":{"uid":"b"}}]})");
  factory.ProcessPodMetadata();
  EXPECT_EQ(factory.GetAllPods().size(), 1U);
  EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Error collecting pod metadata: "), 1U);
}

TEST(PodMetaDataFactory, MissingIdRaises) {
  PodMetaDataFactory factory;
  try {
    // An unknown key raises runtime_error with the id in its message rather than returning an
    // empty record.
    factory.getMetaDataForId("0f3a");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Pod metadata not available for 0f3a");
  }
}

// The tool through the shell: its output is never logged, only its size.
TEST(PodMetaDataFactory, UpdateRunsTheToolAndLogsOnlyTheSize) {
  TempDir dir;
  // FakeTools places a fake kubectl on PATH that prints the named fixture and records each call's
  // arguments.
  FakeTools tools(dir, {"kubectl"});
  tools.Output("kubectl", "kubectl-pods.json");
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  factory.Update();
  // Update runs the tool once, with exactly these arguments, across all namespaces.
  EXPECT_EQ(tools.Calls("kubectl"), (std::vector<std::string>{"get pods -o json --all-namespaces"}));
  EXPECT_EQ(factory.GetAllPods().size(), 4U);
  const auto size = ReadFile(TOOLS + "kubectl-pods.json").size();
  // Only the byte count of the output is logged.
  EXPECT_TRUE(capture.Contains(fine, "Pod metadata text: " + std::to_string(size) + " bytes"));
  for (const auto& text : capture.AllTexts()) {
    // Text from the document's body must appear in no captured line at any severity.
    EXPECT_EQ(text.find("apiVersion"), std::string::npos) << text;
    EXPECT_EQ(text.find("kubernetes.io/config.source"), std::string::npos) << text;
  }
}

// Failures are reported in the first processing of each UTC hour only.
TEST(PodMetaDataFactory, FailuresAreLoggedOncePerHour) {
  TempDir dir;
  ClockOverride clock(time_from_string("2026-12-13 10:05:00"));
  FakeTools tools(dir, {});  // no kubectl: the shell answers "not found"
  LogCapture capture(fine);
  PodMetaDataFactory factory;
  const std::string unavailable = "Kubectl is not available. No metadata can be collected.";

  factory.Update();
  // With no kubectl, Update logs one warning and stores no pods.
  EXPECT_EQ(capture.Texts(warning), (std::vector<std::string>{unavailable}));
  EXPECT_TRUE(factory.GetAllPods().empty());
  clock.Advance(minutes(50));
  // 10:55 is still in the hour of the first warning, so nothing new is logged.
  factory.Update();
  EXPECT_EQ(capture.Count(warning, unavailable), 1U);
  clock.Advance(minutes(10));  // 11:05
  factory.Update();
  EXPECT_EQ(capture.Count(warning, unavailable), 2U);
  clock.Advance(boost::posix_time::hours(24 * 3));  // 11:05 three days later
  factory.Update();
  EXPECT_EQ(capture.Count(warning, unavailable), 3U) << "the same hour of day days later is another hour";
  // A second Update in the same hour stays silent.
  factory.Update();
  EXPECT_EQ(capture.Count(warning, unavailable), 3U);
}

TEST(PodMetaDataFactory, ToolAnswersThatAreNotADocument) {
  struct Row {
    const char* out;
    const char* err;
    const char* why;
  };
  // The second row gives a valid document with a warning on standard error; it still yields no
  // pods, so that warning reaches the parsed text.
  const std::vector<Row> rows = {
      {"kubectl-refused.txt", nullptr, "the real client without a cluster"},
      {"kubectl-pods.json", "kubectl-warning.txt", "a warning line before the document"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    ClockOverride clock(time_from_string("2026-12-13 10:05:00"));
    FakeTools tools(dir, {"kubectl"});
    tools.Output("kubectl", row.out);
    if (row.err != nullptr) {
      tools.Error("kubectl", row.err);
    }
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.Update();
    EXPECT_TRUE(factory.GetAllPods().empty()) << row.why;
    EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Error collecting pod metadata: "), 1U) << row.why;
    // kubectl is present, so the "not available" warning does not apply; the failure shows only as
    // the debug error line.
    EXPECT_TRUE(capture.Texts(warning).empty()) << row.why;
    // The same once-per-hour rule: a second failure in the same hour logs nothing.
    factory.Update();
    EXPECT_EQ(CountStartingWith(capture.Texts(debug), "Error collecting pod metadata: "), 1U)
        << row.why << ": silent in the same hour";
  }
}

}  // namespace

// A pod whose configuration hash annotation names another pod's uid must not
// take that pod's key, whichever of the two the tool lists first.
TEST(PodMetaDataFactory, OwnUidWinsOverAnotherPodsConfigHash) {
  // The intruder's hash "aaaa1-111" and the victim's uid "aaaa-1111" both give "aaaa1111" once the
  // hyphens are gone.
  const std::string victim = R"({"metadata":{"uid":"aaaa-1111","name":"billing","namespace":"finance"},)"
                             R"("spec":{"containers":[{"resources":{"limits":{"cpu":"2","memory":"1Gi"}}}]}})";
  const std::string intruder = R"({"metadata":{"uid":"bbbb-2222","name":"intruder","namespace":"tenant",)"
                               R"("annotations":{"kubernetes.io/config.hash":"aaaa1-111"}},)"
                               R"("spec":{"containers":[{"resources":{"limits":{"cpu":"100m"}}}]}})";
  struct Row {
    std::string items;
    const char* why;
  };
  const std::vector<Row> rows = {
      {intruder + "," + victim, "the annotated pod listed first"},
      {victim + "," + intruder, "the annotated pod listed last"},
  };
  for (const auto& row : rows) {
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.SetPodMetadataText(R"({"items":[)" + row.items + "]}");
    factory.ProcessPodMetadata();
    const PodMetaData billing = factory.getMetaDataForId("aaaa1111");
    EXPECT_EQ(billing.GetId(), "aaaa1111") << row.why;
    EXPECT_EQ(billing.GetName(), "billing") << row.why;
    EXPECT_EQ(billing.GetNamespace(), "finance") << row.why;
    EXPECT_EQ(billing.GetCPULimit(), 2000U) << row.why;
    EXPECT_EQ(billing.GetMemoryLimit(), 1073741824U) << row.why;
    const PodMetaData other = factory.getMetaDataForId("bbbb2222");
    EXPECT_EQ(other.GetName(), "intruder") << row.why;
    EXPECT_EQ(other.GetCPULimit(), 100U) << row.why;
    // Two records in both orders: the hash entry is never stored over the victim's key, and the
    // intruder stays under bbbb2222.
    EXPECT_EQ(factory.GetAllPods().size(), 2U) << row.why << ": the hash key is the victim's, which keeps it";
    // The key clash is settled in silence, without the "Could not parse the pod Id." line.
    EXPECT_EQ(capture.Count(fine, "Could not parse the pod Id."), 0U) << row.why;
  }
}

// A pod list cut off, or broken, inside an environment value: the parser's
// own message quotes the token it was reading, so the error line gives only
// the kind of error and its byte. Nothing of the value reaches the log at
// any severity.
TEST(PodMetaDataFactory, BrokenPodListNeverQuotesItsText) {
  const std::string& head = TestSupport::POD_LIST_BEFORE_SECRET;
  struct Row {
    std::string text;
    std::string line;
    const char* why;
  };
  // Byte numbers in the message count from 1, so a text cut after N bytes reports byte N + 1.
  const std::string cut = head + TestSupport::POD_SECRET;
  const std::vector<Row> rows = {
      {cut, "JSON parse error 101 at byte " + std::to_string(cut.size() + 1), "cut off inside the value"},
      {head + "Zq7#xW!9vK\t-hunter2\"}]}]}}]}", "JSON parse error 101 at byte " + std::to_string(head.size() + 11),
       "a raw tab inside the value"},
      {head + "Zq7#xW!9vK\\q-hunter2\"}]}]}}]}", "JSON parse error 101 at byte " + std::to_string(head.size() + 12),
       "a bad escape inside the value"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    FakeTools tools(dir, {"kubectl"});
    // dir.Write returns the path of the written file, which the fake kubectl then prints.
    tools.Output("kubectl", dir.Write("pods.json", row.text).string());
    LogCapture capture(fine);
    PodMetaDataFactory factory;
    factory.Update();
    EXPECT_TRUE(factory.GetAllPods().empty()) << row.why;
    // The error line is the first debug line and carries only the error kind and byte number.
    EXPECT_EQ(capture.Texts(debug).front(), "Error collecting pod metadata: " + row.line) << row.why;
    // Checks every captured line at every severity, prefixing any failure with the row's reason.
    TestSupport::ExpectNoPieceOfSecret(capture.AllTexts(), std::string(row.why) + ": ");
  }
}
