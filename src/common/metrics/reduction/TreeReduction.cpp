#include "common/metrics/reduction/TreeReduction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging/Log.h"
#include "common/utils/PerfTimer.h"

namespace Common::Metrics::Reduction {

namespace {

bool DebugEnabled() {
  return Common::Logging::Log::Get().GetSeverityLevel() <= Common::Logging::debug;
}

const Property* FindProperty(const PropertyList& properties, const std::string& name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [&name](const Property& p) { return p.m_name == name; });
  return found == properties.end() ? nullptr : &*found;
}

}  // namespace

TreeReduction::~TreeReduction() = default;

void TreeReduction::setStopValues(const std::vector<std::string>& values) {
  m_stopValues = values;
  m_callStopValues = std::set<std::string>(values.begin(), values.end());
}

const std::string* TreeReduction::BaseValue(const MetricMessage& message) const {
  const Property* base = FindProperty(message.second.second, m_baseProperty);
  return base == nullptr ? nullptr : &base->m_value;
}

std::string TreeReduction::GetRootItem(const std::string& item, const ParentMap& parentMap) const {
  // A loop rather than recursion, with the items of this walk remembered: a
  // cycle ends at the first item met twice, so every walk ends and a root's
  // own walk returns that root again. Process trees are shallow, so the
  // first items are kept in a small buffer searched linearly and only a deep
  // walk spills into a set. The views point at the argument and at the
  // map's values, which outlive the walk.
  std::string_view current = item;
  std::array<std::string_view, 16> shallow;
  std::size_t depth = 0;
  std::set<std::string_view> deep;
  const auto firstVisit = [&](std::string_view value) {
    if (std::find(shallow.begin(), shallow.begin() + static_cast<std::ptrdiff_t>(depth), value) !=
        shallow.begin() + static_cast<std::ptrdiff_t>(depth)) {
      return false;
    }
    if (depth < shallow.size()) {
      shallow[depth++] = value;
      return true;
    }
    return deep.insert(value).second;
  };
  firstVisit(current);
  for (;;) {
    const auto entry = parentMap.find(current);
    if (entry == parentMap.end() || IsStopValue(entry->second)) {
      return std::string(current);
    }
    const std::string& parent = entry->second;
    if (!firstVisit(parent)) {
      return parent;
    }
    current = parent;
  }
}

TreeReduction::RootOfMap TreeReduction::ResolveRoots(const ParentMap& parentMap) const {
  RootOfMap roots;
  roots.reserve(parentMap.size());
  // The items of the current walk: a walk that meets one of them again has
  // gone round a cycle.
  std::vector<std::string_view> path;
  std::unordered_map<std::string_view, std::size_t> onPath;
  for (const auto& entry : parentMap) {
    if (roots.count(entry.first) != 0) {
      continue;
    }
    std::string_view current = entry.first;
    std::string_view root;
    for (;;) {
      const auto known = roots.find(current);
      if (known != roots.end()) {
        root = known->second;
        break;
      }
      const auto again = onPath.find(current);
      if (again != onPath.end()) {
        // Every item of the cycle is met again first by its own walk, so
        // each is its own root; the items before the cycle end where the
        // walk came back.
        const std::size_t start = again->second;
        for (std::size_t i = start; i < path.size(); ++i) {
          roots.emplace(path[i], path[i]);
        }
        root = path[start];
        break;
      }
      onPath.emplace(current, path.size());
      path.push_back(current);
      const auto parent = parentMap.find(current);
      if (parent == parentMap.end() || IsStopValue(parent->second)) {
        root = current;
        break;
      }
      current = parent->second;
    }
    // The items of a cycle already hold themselves; emplace keeps that.
    for (const std::string_view item : path) {
      roots.emplace(item, root);
    }
    // Emptied item by item: clearing the whole table would cost its bucket
    // count, as large as the deepest walk so far, on every walk.
    for (const std::string_view item : path) {
      onPath.erase(item);
    }
    path.clear();
  }
  return roots;
}

std::string_view TreeReduction::RootOf(const RootOfMap& roots, const std::string& base) {
  const auto found = roots.find(base);
  return found == roots.end() ? std::string_view(base) : found->second;
}

void TreeReduction::ProcessMissingParents(const ParentMap& parentMap) {
  auto& log = Common::Logging::Log::Get();
  const bool debug = DebugEnabled();
  for (const auto& [base, parent] : parentMap) {
    if (parentMap.count(parent) == 0) {
      if (debug) {
        log(Common::Logging::debug) << parent << " is not in the message list, adding to stop values";
      }
      m_callStopValues.insert(parent);
    }
  }
}

TreeReduction::RootMap TreeReduction::BuildRootNodeMap(const MetricMessageList& messages, const RootOfMap& roots,
                                                       const RecordMap& recordMap) const {
  auto& log = Common::Logging::Log::Get();
  const bool debug = DebugEnabled();
  RootMap rootMap;
  for (const MetricMessage& message : messages) {
    const std::string* base = BaseValue(message);
    if (base == nullptr) {
      continue;
    }
    if (RootOf(roots, *base) != *base) {
      continue;
    }
    const std::string& root = *base;
    const auto record = recordMap.find(root);
    if (record != recordMap.end()) {
      if (debug) {
        log(Common::Logging::debug) << "Found root message with identifier " << root;
      }
      rootMap.emplace(root, *record->second);
    }
  }
  return rootMap;
}

void TreeReduction::CollapseChildren(MetricMessageList& messages, const RootOfMap& roots, RootMap& rootMap) const {
  auto& log = Common::Logging::Log::Get();
  const bool debug = DebugEnabled();
  // Children are removed as they are merged, as the walk goes. Kept records
  // are compacted towards the front, so the removals cost one pass in all.
  auto kept = messages.begin();
  auto it = messages.begin();
  try {
    for (; it != messages.end(); ++it) {
      const std::string* base = BaseValue(*it);
      if (base != nullptr) {
        const std::string_view root = RootOf(roots, *base);
        const auto rootRecord = root != *base ? rootMap.find(root) : rootMap.end();
        if (rootRecord != rootMap.end()) {
          if (debug) {
            log(Common::Logging::debug) << "Collapsing " << *base << " into parent " << root;
          }
          // Merged in place: when the merge fails, Reduce discards the root
          // map with the half-merged record.
          collapseMetricMessages(rootRecord->second, *it);
          continue;
        }
      }
      if (kept != it) {
        *kept = std::move(*it);
      }
      ++kept;
    }
  } catch (...) {
    // The children merged before the failure are gone from the list; the
    // failing record and those after it stay.
    messages.erase(kept, it);
    throw;
  }
  messages.erase(kept, messages.end());
}

void TreeReduction::Reduce(MetricMessageList& messages) {
  if (m_baseProperty.empty() || m_parentProperty.empty()) {
    throw std::runtime_error("Base and parent properties must be specified for tree reductions");
  }
  Common::Utils::PerfTimer timer(Common::Logging::debug);

  RecordMap recordMap;
  ParentMap parentMap;
  for (const MetricMessage& message : messages) {
    const PropertyList& properties = message.second.second;
    const Property* base = FindProperty(properties, m_baseProperty);
    if (base == nullptr) {
      throw std::runtime_error(
          "Unexpected message encountered while reducing data.  Reduction base property field is missing.");
    }
    const Property* parent = FindProperty(properties, m_parentProperty);
    if (parent == nullptr) {
      throw std::runtime_error(
          "Unexpected message encountered while reducing data.  Reduction parent property field is missing.");
    }
    if (parentMap.emplace(base->m_value, parent->m_value).second) {
      recordMap.emplace(base->m_value, &message);
    }
  }
  timer.snapshot("TreeReduction - initial map building complete");

  // The parents found missing are stop values for this call only, so the
  // configured list stays as configured and a parent missing in this cycle
  // is an ordinary id in the next.
  m_callStopValues = std::set<std::string>(m_stopValues.begin(), m_stopValues.end());
  ProcessMissingParents(parentMap);
  timer.snapshot("TreeReduction - removal of dead parents complete");

  const RootOfMap roots = ResolveRoots(parentMap);
  RootMap rootMap = BuildRootNodeMap(messages, roots, recordMap);
  timer.snapshot("TreeReduction - map building for root nodes complete");

  CollapseChildren(messages, roots, rootMap);
  timer.snapshot("TreeReduction - child process collapse complete");

  MetricMessageList result;
  result.reserve(rootMap.size());
  for (auto& entry : rootMap) {
    result.push_back(std::move(entry.second));
  }
  messages = std::move(result);
}

}  // namespace Common::Metrics::Reduction
