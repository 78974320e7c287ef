// The "Container_Properties" group over the fake listing tools on PATH: the
// order of the sources, their error answers (the real clients' recorded
// answers among them), the table of known containers and the hourly full
// send, cycle by cycle on the clock seam.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/FakeTools.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/SecretPodList.h"
#include "support/TempDir.h"
#include "system/linux/groups/ContainerPropertyGroup.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using Common::Logging::debug;
using Common::Logging::fine;
using GroupTest::PropertyColumn;
using GroupTest::Record;
using nlohmann::json;
using System::Groups::ContainerListing;
using System::Groups::ContainerPropertyGroup;
using TestSupport::ClockOverride;
using TestSupport::FakeTools;
using TestSupport::LogCapture;
using TestSupport::TempDir;

// Full container ids as the docker fixtures list them; the records expected from "docker-one.txt"
// and "docker-two.txt" carry them as Container_ID.
const std::string DOCKER_WEB = "4f1c2b0e9d8a7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b";
const std::string DOCKER_DB = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A group, its fake tools and a clock at a fixed hour.
struct Fixture {
  // Only the named tools are installed on PATH, so any other source answers as a missing tool. The
  // dir member is declared before tools, so the directory exists when FakeTools is built over it.
  explicit Fixture(const std::vector<std::string>& present) : tools(dir, present) {}
  TempDir dir;
  // The clock is declared before the group, so the group sees the overridden time from its
  // construction on. The time is 30 s past a minute, which makes the send at start-up independent
  // of the grid.
  ClockOverride clock{time_from_string("2026-12-13 10:00:30")};
  FakeTools tools;
  ContainerPropertyGroup group{seconds(60), "Container_Properties", "containers", false};

  // Each call moves the clock on by after, and the moves add up. In the hourly test, 60 s, then 58
  // min 59.999 s, then 1 ms bring the time since the full send to 3600000 ms.
  json Cycle(boost::posix_time::time_duration after = seconds(0)) {
    return GroupTest::SentRecords(group, clock, after);
  }
};

// The expected record carries no metrics and a 60000 ms expected interval, with its properties in
// this order. intervalMs is 0 on a group's first cycle and 60000 after a one-minute step.
json ContainerRecord(const std::string& id, const std::string& image, const std::string& name, std::int64_t intervalMs,
                     const std::string& newData = "true") {
  return Record("Container_Properties", intervalMs, 60000, json::array(),
                {{"Container_ID", id}, {"Image", image}, {"Name", name}, {"new_data", newData}});
}

TEST(ContainerPropertyGroup, OutputContainsErrorTable) {
  // The list order of these phrases decides which one is named when the output holds several.
  const std::vector<std::string> phrases = {"not found", "permission denied", "no configuration", "failed"};
  struct Row {
    std::string output;
    bool error;
    const char* phrase;  // the phrase logged, when any
    const char* why;
  };
  // Empty output is an error. A phrase counts only while the output has fewer than three line
  // feeds, and phrases are matched case by case.
  const std::vector<Row> rows = {
      {"", true, nullptr, "no output at all"},
      {"sh: 1: kubectl: not found\n", true, "not found", "the shell's answer for a missing tool"},
      {"Got permission denied while trying to connect to the Docker daemon socket\n", true, "permission denied",
       "a daemon socket the agent may not use"},
      {"error: no configuration has been provided\n", true, "no configuration", "kubectl without a configuration"},
      {"time=\"x\" level=fatal msg=\"failed to connect\"\n", true, "failed", "crictl without a runtime"},
      {"not found and permission denied\n", true, "not found", "the first phrase in list order is named"},
      {"a not found\nb\nc\n", false, nullptr, "three line feeds make a listing, whatever it holds"},
      {"a not found\nb\n", true, "not found", "two line feeds do not"},
      {"Not Found\n", false, nullptr, "phrases are case-sensitive"},
      {"c1\tweb\tnginx\n", false, nullptr, "one listing line"},
  };
  for (const auto& row : rows) {
    // A fresh capture for each row, so each row's expected debug lines are its own alone.
    LogCapture capture(fine);
    EXPECT_EQ(System::Groups::OutputContainsError("tool ls", row.output, phrases), row.error) << row.why;
    std::vector<std::string> expected;
    if (row.phrase != nullptr) {
      // The one debug line logged when a phrase decides the answer; rows without a phrase expect
      // no debug line.
      expected.push_back(std::string("Found error phrase ") + row.phrase + " in output from 'tool ls'");
    }
    EXPECT_EQ(capture.Texts(debug), expected) << row.why;
  }
}

TEST(ContainerPropertyGroup, ListingLines) {
  struct Row {
    std::string text;
    std::size_t count;
    const char* why;
  };
  // A line counts only with exactly three non-empty tab-separated fields. "id1\t\tweb\tnginx"
  // splits into four, and dropping the empty one leaves three.
  const std::vector<Row> rows = {
      {"id1\tweb\tnginx\n", 1, "one line"},
      {"id1\tweb\tnginx\nid2\tdb\tpostgres", 2, "the last line without a line feed"},
      {"id1\tweb\n", 0, "two fields"},
      {"id1\tweb\tnginx\textra\n", 0, "four fields"},
      {"id1\t\tweb\tnginx\n", 1, "empty fields are dropped"},
      {"id1 web nginx\n", 0, "blanks do not separate"},
      {"\n\n", 0, "blank lines"},
  };
  for (const auto& row : rows) {
    ContainerListing listing;
    // The returned count equals the entries added, since each listing starts empty here.
    EXPECT_EQ(System::Groups::ReadListingLines(row.text, listing), row.count) << row.why;
    EXPECT_EQ(listing.size(), row.count) << row.why;
  }
  ContainerListing listing;
  // The listing is keyed by id, so the second "id1" line overwrites the first.
  System::Groups::ReadListingLines("id1\told\ta:1\nid1\tnew\ta:2\n", listing);
  EXPECT_EQ(listing.at("id1").name, "new") << "a later line replaces an earlier one";
}

TEST(ContainerPropertyGroup, KubectlListsEveryContainerStatus) {
  // kubectl comes first. docker is installed here but never runs, because kubectl already listed
  // containers.
  Fixture f({"kubectl", "docker"});
  f.tools.Output("kubectl", "kubectl-pods.json");
  f.tools.Output("docker", "docker-one.txt");
  LogCapture capture(fine);

  const json records = f.Cycle();
  // Ids keep their runtime prefixes as kubectl gives them, and the records come out in ascending
  // id order.
  EXPECT_EQ(PropertyColumn(records, "Container_ID"),
            (std::vector<std::string>{"c1a9e0", "crio://5b1de", "e7c4", "f6f6", "sha-docker://d3"}));
  // This is the first cycle, so the interval is 0.
  EXPECT_EQ(records.at(0), ContainerRecord("c1a9e0", "docker.io/library/nginx:1.25", "web", 0));
  EXPECT_EQ(f.tools.Runs("kubectl"), 1U);
  EXPECT_EQ(f.tools.Runs("docker"), 0U);
  EXPECT_TRUE(capture.Contains(debug, "Container properties collection via kubectl was successful"));
  EXPECT_TRUE(capture.Contains(debug, "Container count 5 for 'kubectl get pods -o json --all-namespaces 2>&1'"));
  EXPECT_TRUE(capture.Contains(fine, "Collected data from kubectl for container e7c4"));

  // The same listing again: nothing new, nothing sent.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
}

TEST(ContainerPropertyGroup, EmptyKubectlListFallsThroughToDocker) {
  Fixture f({"kubectl", "docker", "podman"});
  // An empty pod list gives a count of 0, which counts as a failure, so docker is asked next.
  // docker's success means podman is never run.
  f.tools.Output("kubectl", "kubectl-empty.json");
  f.tools.Output("docker", "docker-one.txt");
  LogCapture capture(fine);

  EXPECT_EQ(f.Cycle(), json::array({ContainerRecord(DOCKER_WEB, "nginx:1.25", "web", 0)}));
  EXPECT_EQ(f.tools.Runs("podman"), 0U);
  // For each source tried, the count line comes before its success or failure line, in source
  // order.
  EXPECT_EQ(capture.Texts(debug),
            (std::vector<std::string>{
                "Container count 0 for 'kubectl get pods -o json --all-namespaces 2>&1'",
                "Container properties collection via kubectl was unsuccessful",
                "Container count 1 for '" + std::string(System::Groups::GetContainerDataDocker) + "'",
                "Container properties collection via docker was successful",
            }));
}

TEST(ContainerPropertyGroup, EachSourceInTurn) {
  struct Row {
    std::vector<std::string> present;
    std::vector<std::pair<std::string, std::string>> outputs;
    std::vector<std::string> ids;
    const char* why;
  };
  const std::vector<Row> rows = {
      {{"docker"}, {{"docker", "docker-two.txt"}}, {DOCKER_DB, DOCKER_WEB}, "a two-line docker listing"},
      {{"podman"},
       {{"podman", "podman.txt"}},
       {"1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d0c1b2a3f4e5d6c7b8a9f0e1d2c",
        "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d"},
       "the three-field podman listing"},
      {{"crictl"},
       {{"crictl", "crictl.json"}},
       {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
        "b7e2d1c0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2"},
       "crictl, the element without an id skipped"},
  };
  // Each row installs a single tool, so the tools before it answer as missing and fall through to
  // it.
  for (const auto& row : rows) {
    Fixture f(row.present);
    for (const auto& [tool, fixture] : row.outputs) {
      f.tools.Output(tool, fixture);
    }
    EXPECT_EQ(PropertyColumn(f.Cycle(), "Container_ID"), row.ids) << row.why;
  }

  // The crictl fixture holds one element without metadata and image objects. It logs the parse
  // message once and still gives a record, with empty name and image.
  Fixture f({"crictl"});
  f.tools.Output("crictl", "crictl.json");
  LogCapture capture(fine);
  const json records = f.Cycle();
  EXPECT_EQ(capture.Count(fine, "Could not parse the container metadata."), 1U);
  // Without "metadata" and "image" objects: empty name and image.
  EXPECT_EQ(records.at(0),
            ContainerRecord("0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "", 0));
  EXPECT_EQ(records.at(1), ContainerRecord("b7e2d1c0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2",
                                           "registry.k8s.io/coredns/coredns:v1.11.1", "coredns", 0));
}

// The real clients' answers without cluster or daemon, and two tools missing:
// every source fails, the table empties, and the next success sends every
// container again as new.
TEST(ContainerPropertyGroup, EverySourceFailing) {
  Fixture f({"kubectl", "docker"});
  f.tools.Output("docker", "docker-one.txt");
  // One docker container is sent and enters the table of known containers.
  EXPECT_EQ(f.Cycle().size(), 1U);

  f.tools.Output("kubectl", "kubectl-refused.txt");
  f.tools.Output("docker", "docker-refused.txt");
  LogCapture capture(fine);
  // Nothing is sent while every source fails, not even the container known from the last cycle.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  // A failing source lets the next one run, so all four are tried in turn, two of them missing.
  for (const char* tool : {"kubectl", "docker", "podman", "crictl"}) {
    EXPECT_TRUE(
        capture.Contains(debug, std::string("Container properties collection via ") + tool + " was unsuccessful"))
        << tool;
  }
  // kubectl's six lines are no error answer, but they are no document either.
  EXPECT_EQ(capture.Count(debug, "Container count 0 for '" + std::string(System::Groups::GetContainerDataDocker) + "'"),
            1U);
  // rfind with position 0 is a starts-with test. The rest of the line is the parser's message, so
  // only the prefix is matched.
  bool documentError = false;
  for (const auto& text : capture.Texts(debug)) {
    documentError |= text.rfind("Error collecting metadata for container properties: ", 0) == 0;
  }
  EXPECT_TRUE(documentError);
  EXPECT_TRUE(capture.Contains(debug, "Unexpected data returned by '" +
                                          std::string(System::Groups::GetContainerDataPodman) +
                                          "' command:\nsh: 1: podman: not found\n"));
  // Every failure here is logged at debug or lower, never at info.
  EXPECT_TRUE(capture.Texts(Common::Logging::info).empty());

  f.tools.Output("docker", "docker-one.txt");
  // The failed cycle emptied the table, so the web container, sent before, is new again after a 60
  // s interval.
  EXPECT_EQ(f.Cycle(seconds(60)), json::array({ContainerRecord(DOCKER_WEB, "nginx:1.25", "web", 60000)}));
}

TEST(ContainerPropertyGroup, KnownContainersAndTheHourlyFullSend) {
  Fixture f({"docker"});
  const std::string listing = f.dir.Write("listing.txt", DOCKER_WEB + "\tweb\tnginx:1.25\n").string();
  f.tools.Output("docker", listing);
  // The first sighting of a container is sent.
  EXPECT_EQ(f.Cycle().size(), 1U);

  // A new container appears; the known one changes its name and image.
  f.dir.Write("listing.txt", DOCKER_WEB + "\trenamed\tnginx:1.26\n" + DOCKER_DB + "\tdb\tpostgres:16\n");
  // The known web container is matched by id alone, so its new name and image send nothing; only
  // the db container is new.
  EXPECT_EQ(f.Cycle(seconds(60)), json::array({ContainerRecord(DOCKER_DB, "postgres:16", "db", 60000)}));

  // 60 s + 58 min 59.999 s: one millisecond short of the hour.
  EXPECT_TRUE(f.Cycle(minutes(58) + milliseconds(59999)).empty());
  // 60000 + 3480000 + 59999 = 3599999 ms, still short of 3600000, so no full send yet.
  EXPECT_EQ(f.group.MillisecondsSinceFullSend(), 3599999);
  // The extra millisecond reaches 3600000 ms and triggers a full send of every known container.
  const json full = f.Cycle(milliseconds(1));
  EXPECT_EQ(PropertyColumn(full, "Container_ID"), (std::vector<std::string>{DOCKER_DB, DOCKER_WEB}));
  // The table keeps the values from a container's first sighting, so the rename in the listing
  // never reaches the table.
  EXPECT_EQ(PropertyColumn(full, "Name"), (std::vector<std::string>{"db", "web"})) << "the first name stays";
  EXPECT_EQ(PropertyColumn(full, "Image"), (std::vector<std::string>{"postgres:16", "nginx:1.25"}));
  // The full send restarts the count from zero.
  EXPECT_EQ(f.group.MillisecondsSinceFullSend(), 0);
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());

  // A container that leaves and comes back is new again.
  f.dir.Write("listing.txt", DOCKER_DB + "\tdb\tpostgres:16\n");
  // A container missing from the listing sends nothing and is dropped from the table.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  f.dir.Write("listing.txt", DOCKER_DB + "\tdb\tpostgres:16\n" + DOCKER_WEB + "\tweb2\tnginx:2\n");
  // Back in the listing, web is new again and is sent with its current name and image.
  EXPECT_EQ(f.Cycle(seconds(60)), json::array({ContainerRecord(DOCKER_WEB, "nginx:2", "web2", 60000)}));
}

TEST(ContainerPropertyGroup, SendsAtStartUp) {
  TempDir dir;
  ClockOverride clock(time_from_string("2026-12-13 10:00:30"));
  // The clock override is set before construction, so the first due time is taken from it.
  ContainerPropertyGroup group(seconds(60), "Container_Properties", "containers", false);
  EXPECT_TRUE(group.IsTimeToSend()) << "due at once, not at the next grid point";
}

}  // namespace

namespace {

// A pod list cut off inside an environment value: the error line names the
// kind of error and its byte only, and nothing of the value reaches the log
// at any severity (the JSON parser's own message quotes the token it read).
TEST(ContainerPropertyGroup, CutOffPodListNeverQuotesItsText) {
  // The text ends inside an environment value, so the JSON never closes.
  const std::string cut = TestSupport::POD_LIST_BEFORE_SECRET + TestSupport::POD_SECRET;
  Fixture f({"kubectl"});
  f.tools.Output("kubectl", f.dir.Write("pods.json", cut).string());
  LogCapture capture(fine);
  EXPECT_TRUE(f.Cycle().empty());
  // Error 101 is the parser's parse-error id. The byte is one past the last byte of the input,
  // where it ran out.
  EXPECT_TRUE(
      capture.Contains(debug, "Error collecting metadata for container properties: JSON parse error 101 at byte " +
                                  std::to_string(cut.size() + 1)));
  // The check runs over every captured line, from fine upward.
  TestSupport::ExpectNoPieceOfSecret(capture.AllTexts(), "");
}

}  // namespace
