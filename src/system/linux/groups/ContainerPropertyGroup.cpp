/*
 * Runs the host's container-listing tools and keeps a map of container identifier to name and
 * image in step with what they report. GetAllContainersData tries kubectl, docker, podman and
 * crictl in that order and returns the first listing that names at least one container.
 * updateContainersData merges that listing into m_runningContainers, keeping entries already known
 * with their isNew flag and dropping identifiers no longer listed. GatherStatistics adds the
 * elapsed milliseconds to a counter; a cycle that reaches the full-send interval records every
 * known container, and any other cycle records only containers not yet reported.
 */
#include "system/linux/groups/ContainerPropertyGroup.h"

#include <exception>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"
#include "common/utils/Utils.h"
#include "system/linux/pods/JsonMembers.h"
#include "system/linux/pods/PodMetaDataFactory.h"

namespace System::Groups {

// "\t" in the format strings is a real tab character, which the tools copy
// into their output between the fields.
const char* const GetContainerDataKubectl = System::Pod::KUBECTL_PODS_COMMAND;
// Docker and podman print the same identifier, name and image columns, so ReadListingLines reads
// both.
const char* const GetContainerDataDocker = "docker ps --no-trunc --format '{{.ID}}\t{{.Names}}\t{{.Image}}' 2>&1";
const char* const GetContainerDataPodman = "podman ps --no-trunc --format '{{.ID}}\t{{.Names}}\t{{.Image}}' 2>&1";
// crictl answers with a JSON document, which ReadCrictlContainers reads.
const char* const GetContainerDataCrictl = "crictl ps -o json 2>&1";

namespace {

using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::Property;
using nlohmann::json;
using System::Pod::Json::Elements;
using System::Pod::Json::getStringFromJsonObject;

constexpr const char* RECORD_NAME = "Container_Properties";

// Assignment replaces any earlier entry with the same identifier, so a duplicate within one
// listing keeps its last name and image. The entry always starts with isNew set.
void SetEntry(ContainerListing& listing, const std::string& id, std::string name, std::string image,
              const char* source) {
  auto& log = Log::Get();
  log(fine) << "Collected data from " << source << " for container " << id;
  log(fine) << "Container name " << name;
  log(fine) << "Collected image " << image;
  listing[id] = ContainerData{std::move(name), std::move(image), true};
}

void LogUnexpected(const std::string& command, const std::string& output) {
  Log::Get()(debug) << "Unexpected data returned by '" << command << "' command:\n"
                    << Common::Utils::QuoteOutsideText(output);
}

// The JSON sources: the command, its error phrases and the reader of its document.
bool CollectJsonOutput(ContainerListing& listing, const std::string& command,
                       const std::vector<std::string>& expectedErrors,
                       std::size_t (*read)(const std::string&, ContainerListing&)) {
  const std::string output = Common::Utils::SystemExec(command);
  // Output judged to be an error answer is never parsed; empty output counts as such an answer.
  if (OutputContainsError(command, output, expectedErrors)) {
    LogUnexpected(command, output);
    return false;
  }
  std::size_t count = 0;
  // A document that does not parse, or has a member of the wrong type, makes this source fail
  // instead of ending the cycle. Entries stored before the exception are discarded along with the
  // listing by GetAllContainersData.
  try {
    count = read(output, listing);
  } catch (const std::exception& e) {
    Log::Get()(debug) << "Error collecting metadata for container properties: "
                      << Common::Utils::DescribeDocumentError(e);
    return false;
  }
  Log::Get()(debug) << "Container count " << count << " for '" << command << "'";
  // A tool that ran but listed no container also fails, so the next tool is tried.
  return count != 0;
}

bool CollectContainersOutput(ContainerListing& listing, const std::string& command) {
  const std::string output = Common::Utils::SystemExec(command);
  if (OutputContainsError(command, output, {"not found", "permission denied"})) {
    LogUnexpected(command, output);
    return false;
  }
  const std::size_t count = ReadListingLines(output, listing);
  Log::Get()(debug) << "Container count " << count << " for '" << command << "'";
  return count != 0;
}

std::size_t ReadKubectl(const std::string& output, ContainerListing& listing) {
  return ReadKubectlContainers(output, listing);
}

// The first source that lists a container wins; what a failed source
// collected is dropped.
ContainerListing GetAllContainersData() {
  auto& log = Log::Get();
  struct Source {
    const char* tool;
    std::function<bool(ContainerListing&)> collect;
  };
  // kubectl is asked first, so on a host where several tools answer, its names and images are the
  // ones kept.
  const Source sources[] = {
      {"kubectl",
       [](ContainerListing& l) {
         return CollectJsonOutput(l, GetContainerDataKubectl, {"not found", "permission denied", "no configuration"},
                                  ReadKubectl);
       }},
      {"docker", [](ContainerListing& l) { return CollectContainersOutput(l, GetContainerDataDocker); }},
      {"podman", [](ContainerListing& l) { return CollectContainersOutput(l, GetContainerDataPodman); }},
      {"crictl",
       [](ContainerListing& l) {
         return CollectJsonOutput(l, GetContainerDataCrictl, {"not found", "permission denied", "failed"},
                                  ReadCrictlContainers);
       }},
  };
  for (const auto& source : sources) {
    ContainerListing listing;
    if (source.collect(listing)) {
      log(debug) << "Container properties collection via " << source.tool << " was successful";
      return listing;
    }
    log(debug) << "Container properties collection via " << source.tool << " was unsuccessful";
  }
  // No tool listed anything; the empty result makes updateContainersData forget every known
  // container, which then counts as new when listed again.
  return {};
}

}  // namespace

bool OutputContainsError(const std::string& command, const std::string& output,
                         const std::vector<std::string>& expectedErrors) {
  if (output.empty()) {
    return true;
  }
  std::size_t lineFeeds = 0;
  for (const char c : output) {
    // Output with three or more line feeds is taken as a listing without searching for phrases.
    // Only output of up to two lines, such as a one-line shell answer, reaches the phrase search.
    if (c == '\n' && ++lineFeeds >= 3) {
      return false;
    }
  }
  for (const auto& phrase : expectedErrors) {
    if (output.find(phrase) != std::string::npos) {
      Log::Get()(debug) << "Found error phrase " << phrase << " in output from '" << command << "'";
      return true;
    }
  }
  return false;
}

std::size_t ReadKubectlContainers(const std::string& output, ContainerListing& listing) {
  const json document = Common::Utils::ParseJson(output);
  std::size_t count = 0;
  for (const json& item : Elements(document, "items")) {
    // Non-object items and pods without a "status" member contribute nothing.
    if (!item.is_object()) {
      continue;
    }
    const auto status = item.find("status");
    if (status == item.end()) {
      continue;
    }
    for (const json& entry : Elements(*status, "containerStatuses")) {
      const std::string id = System::Pod::RemoveRuntimePrefix(getStringFromJsonObject(entry, "containerID"));
      SetEntry(listing, id, getStringFromJsonObject(entry, "name"), getStringFromJsonObject(entry, "image"), "kubectl");
      // Each container status counts, even when it repeats an identifier, so the returned count
      // can exceed the number of entries added.
      ++count;
    }
  }
  return count;
}

std::size_t ReadCrictlContainers(const std::string& output, ContainerListing& listing) {
  const json document = Common::Utils::ParseJson(output);
  std::size_t count = 0;
  for (const json& element : Elements(document, "containers")) {
    const std::string id = getStringFromJsonObject(element, "id");
    if (id.empty()) {
      Log::Get()(fine) << "Could not parse the container metadata.";
      continue;
    }
    // An element without a "metadata" or "image" object gets an empty name
    // or image.
    const auto metadata = element.find("metadata");
    const auto image = element.find("image");
    SetEntry(listing, id, metadata == element.end() ? std::string() : getStringFromJsonObject(*metadata, "name"),
             image == element.end() ? std::string() : getStringFromJsonObject(*image, "image"), "crictl");
    ++count;
  }
  return count;
}

std::size_t ReadListingLines(const std::string& output, ContainerListing& listing) {
  std::vector<std::vector<boost::string_ref>> rows;
  // Rows are split on line feeds and fields on tabs. Rows without exactly three fields, such as an
  // empty trailing line or an error message, are skipped.
  Common::Container::SplitString(boost::string_ref(output), "\n", "\t", rows);
  std::size_t count = 0;
  for (const auto& fields : rows) {
    if (fields.size() != 3) {
      continue;
    }
    SetEntry(listing, std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), "docker/podman");
    ++count;
  }
  return count;
}

ContainerPropertyGroup::ContainerPropertyGroup(boost::posix_time::time_duration collectionInterval,
                                               const std::string& jsonGroupName, const std::string& streamTopic,
                                               bool collectResources)
    : MetricGroup(collectionInterval, jsonGroupName, streamTopic, collectResources) {
  m_sendAtStartup = true;
}

ContainerPropertyGroup::~ContainerPropertyGroup() = default;

void ContainerPropertyGroup::GatherStatistics() {
  // Records from the previous cycle are dropped, so each cycle hands on only its own.
  m_metrics.clear();
  updateContainersData();

  const boost::posix_time::ptime now = Common::Utils::Clock::UtcNow();
  // On the first cycle m_lastRead is still not-a-date-time, so the elapsed time is zero and the
  // first cycle adds nothing to the counter.
  const boost::posix_time::time_duration elapsed =
      m_lastRead.is_not_a_date_time() ? boost::posix_time::time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;
  // Milliseconds are accumulated. With 60-second cycles this adds 60000 each time, reaching
  // 3600000 on the sixty-first cycle, which records every container and resets the counter to 0.
  m_lastAllSent += elapsed.total_microseconds() / 1000;

  if (m_lastAllSent >= ALL_CONTAINER_PROPERTIES_SEND_INTERVAL) {
    gatherContainersStats(elapsed, false);
    m_lastAllSent = 0;
  } else {
    gatherContainersStats(elapsed, true);
  }
}

void ContainerPropertyGroup::updateContainersData() {
  ContainerListing listing = GetAllContainersData();
  for (auto& [id, data] : listing) {
    // try_emplace leaves an existing entry untouched, so a known container keeps isNew false and
    // its first-seen name and image. Only identifiers not yet known are added, with isNew true.
    m_runningContainers.try_emplace(id, std::move(data));
  }
  // Identifiers missing from the latest listing are removed, so a stopped container produces no
  // further records.
  for (auto it = m_runningContainers.begin(); it != m_runningContainers.end();) {
    if (listing.count(it->first) == 0) {
      it = m_runningContainers.erase(it);
    } else {
      ++it;
    }
  }
}

void ContainerPropertyGroup::gatherContainersStats(const boost::posix_time::time_duration& actualInterval,
                                                   bool skipOldContainers) {
  for (auto& [id, data] : m_runningContainers) {
    // In a partial cycle, containers that have already been recorded are skipped.
    if (skipOldContainers && !data.isNew) {
      continue;
    }
    if (data.isNew) {
      m_firstSend = true;
    }
    m_metrics.push_back({CollectionData(RECORD_NAME, actualInterval, 0.0),
                         {{},
                          {Property("Container_ID", id), Property("Image", data.image), Property("Name", data.name),
                           Property("new_data", IsNewData())}}});
    // Clearing the flag here keeps the container out of later partial cycles until the next full
    // send.
    data.isNew = false;
  }
}

}  // namespace System::Groups
