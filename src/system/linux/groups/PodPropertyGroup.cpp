/*
 * Builds one "Pod_Properties" record per pod entry still marked new; the mode is read once, at
 * construction, from an environment variable. In host mode each cycle adds the pods the lister
 * newly reports, refreshes metadata at most once and only when a new pod appears, and drops pods
 * no longer listed. Once the summed interval reaches ALL_POD_PROPERTIES_SEND_INTERVAL, host mode
 * clears the map so every pod is sent again. In all mode every cycle rebuilds the map from the
 * factory's pods, so each of them is sent every cycle. None mode builds nothing.
 */
#include "system/linux/groups/PodPropertyGroup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "system/linux/pods/PodFactory.h"

namespace System::Groups {

namespace {

using Common::Logging::debug;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::Property;

constexpr const char* RECORD_NAME = "Pod_Properties";

// The mode from the environment: surrounding white space and letter case do
// not matter; an unknown word keeps host mode.
System::Groups::CollectionType ModeFromEnvironment() {
  // Unset means host mode; the value is read only once, in the constructor.
  const char* value = std::getenv(XKT_POD_PROPERTIES_COLLECT_ENV_VAR);
  if (value == nullptr) {
    return System::Groups::CollectionType::HOST;
  }
  Log::Get()(debug) << "Environment variable '" << XKT_POD_PROPERTIES_COLLECT_ENV_VAR << "' value: " << value;
  std::string text = value;
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Leading white space goes first, then trailing, then case: "  All\n" becomes "all" and selects
  // ALL.
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
  // base() of the reverse iterator points just past the last non-space character, so everything
  // after it is erased.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), isSpace).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (text == "none") {
    return System::Groups::CollectionType::NONE;
  }
  if (text == "all") {
    return System::Groups::CollectionType::ALL;
  }
  return System::Groups::CollectionType::HOST;
}

}  // namespace

PodPropertyGroup::PodPropertyGroup(boost::posix_time::time_duration collectionInterval,
                                   const std::string& jsonGroupName, const std::string& streamTopic,
                                   bool collectResources, PodIdLister listPods)
    : MetricGroup(collectionInterval, jsonGroupName, streamTopic, collectResources),
      m_collectionType(ModeFromEnvironment()),
      m_listPods(std::move(listPods)) {
  m_sendAtStartup = true;
}

PodPropertyGroup::PodPropertyGroup(boost::posix_time::time_duration collectionInterval,
                                   const std::string& jsonGroupName, const std::string& streamTopic,
                                   bool collectResources)
    : PodPropertyGroup(collectionInterval, jsonGroupName, streamTopic, collectResources, HostPodIds) {}

PodPropertyGroup::~PodPropertyGroup() = default;

std::vector<std::string> PodPropertyGroup::HostPodIds() {
  std::vector<std::string> ids;
  for (const auto& pod : System::Pod::PodFactory::GetAllPods()) {
    ids.push_back(pod.GetSanitizedPodID());
  }
  return ids;
}

void PodPropertyGroup::GatherStatistics() {
  m_metrics.clear();
  const boost::posix_time::ptime now = Common::Utils::Clock::UtcNow();
  // The first cycle reports a zero interval and adds nothing to the resend sum.
  boost::posix_time::time_duration actualInterval =
      m_lastRead.is_not_a_date_time() ? boost::posix_time::time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  switch (m_collectionType) {
    case System::Groups::CollectionType::HOST: {
      // Summed in milliseconds: a 10 s interval adds 10000.
      m_lastAllSent += actualInterval.total_microseconds() / 1000;
      const bool fullResend = m_lastAllSent >= ALL_POD_PROPERTIES_SEND_INTERVAL;
      updatePodsDataForHost(fullResend);
      gatherPodsStats(actualInterval);
      if (fullResend) {
        // Reset only after the records are built, so the pods just cleared and re-added are all
        // sent in this cycle. Any time past the threshold is dropped, not carried over.
        m_lastAllSent = 0;
      }
      break;
    }
    case System::Groups::CollectionType::ALL:
      updatePodsDataForCluster();
      gatherPodsStats(actualInterval);
      break;
    case System::Groups::CollectionType::NONE:
      Log::Get()(debug) << "Pod properties collection has been disabled by the environment variable '"
                        << XKT_POD_PROPERTIES_COLLECT_ENV_VAR << "'";
      break;
  }
}

void PodPropertyGroup::updatePodsDataForHost(bool updatePods) {
  const std::vector<std::string> pods = m_listPods();
  if (updatePods) {
    // Clearing makes every listed id unknown, so each pod's metadata is looked up again and the
    // pod is re-sent.
    m_runningPods.clear();
  }
  bool metadataUpdated = false;
  std::set<std::string> seen;
  for (const auto& id : pods) {
    // Known ids are skipped, so an entry already sent keeps isNew false and is not sent again.
    if (m_runningPods.count(id) == 0) {
      if (!metadataUpdated) {
        Log::Get()(debug) << "Updating pod metadata";
        // Refreshed at most once per cycle, and not at all when no new id appears.
        m_podMetaDataFactory.Update();
        metadataUpdated = true;
      }
      try {
        m_runningPods.emplace(id, PodData{m_podMetaDataFactory.getMetaDataForId(id), true});
      } catch (const std::runtime_error& e) {
        // Kept with empty metadata: looked up again only at the next full
        // resend, or when the pod leaves discovery and comes back.
        Log::Get()(debug) << e.what();
        m_runningPods.emplace(id, PodData{System::Pod::PodMetaData(), true});
      }
    }
    // An id listed twice is looked up once, because the second pass finds it in the map.
    seen.insert(id);
  }
  // Entries not listed this cycle are erased, so a pod that returns later is new and is sent
  // again.
  for (auto it = m_runningPods.begin(); it != m_runningPods.end();) {
    if (seen.count(it->first) == 0) {
      it = m_runningPods.erase(it);
    } else {
      ++it;
    }
  }
}

void PodPropertyGroup::updatePodsDataForCluster() {
  m_podMetaDataFactory.Update();
  // Cleared on every cycle, so every pod is marked new and all of them are re-sent each cycle.
  m_runningPods.clear();
  for (auto& [id, metadata] : m_podMetaDataFactory.GetAllPods()) {
    m_runningPods.emplace(id, PodData{std::move(metadata), true});
  }
}

void PodPropertyGroup::gatherPodsStats(boost::posix_time::time_duration& actualInterval) {
  for (auto& [id, pod] : m_runningPods) {
    if (!pod.isNew) {
      continue;
    }
    // Set for any new entry, including one whose record is skipped below because it has no name.
    m_firstSend = true;
    const auto& data = pod.metadata;
    // An entry with no name yields no record but is still marked sent below. In host mode it is
    // not tried again until the next full resend or until it returns to the listing.
    if (!data.GetName().empty()) {
      m_metrics.push_back(
          {CollectionData(RECORD_NAME, actualInterval, 0.0),
           {{},
            {Property("Container_ID", id), Property("Name", data.GetName()), Property("Namespace", data.GetNamespace()),
             Property("State", data.GetState()), Property("Qos_Class", data.GetQosClass()),
             Property("Node_Name", data.GetNodeName()), Property("CPU_Limit", std::to_string(data.GetCPULimit())),
             Property("CPU_Request", std::to_string(data.GetCPURequest())),
             Property("Memory_Limit", std::to_string(data.GetMemoryLimit())),
             Property("Memory_Request", std::to_string(data.GetMemoryRequest())),
             Property("Containers", data.GetContainerIDsString()), Property("new_data", IsNewData())}}});
    }
    // Marked sent whether or not a record was built.
    pod.isNew = false;
  }
}

}  // namespace System::Groups
