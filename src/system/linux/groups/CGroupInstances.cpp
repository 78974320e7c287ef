/*
 * Pairs the instances of a stored multi-instance reading with the current ones, and turns each
 * pair into differences plus the name of any counter that went down. Match indexes the current
 * instances by ("Resource", source directory) key, then walks the previous ones; instances without
 * a "Resource" take part on neither side.
 */
#include "system/linux/groups/CGroupInstances.h"

#include <map>
#include <tuple>
#include <utility>

#include "system/linux/groups/CGroupCycle.h"

namespace System::Groups::CGroupInstances {

using Common::Metrics::PropertyList;

const std::string* ResourceOf(const PropertyList& properties) {
  for (const auto& property : properties) {
    if (property.GetName() == RESOURCE_PROPERTY) {
      return &property.GetValue();
    }
  }
  return nullptr;
}

namespace {

// The value of the first "Source_Directory" property, or nullptr without one.
const std::string* SourceOf(const PropertyList& properties) {
  for (const auto& property : properties) {
    if (property.GetName() == SOURCE_PROPERTY) {
      return &property.GetValue();
    }
  }
  return nullptr;
}

// ("Resource", source directory) of an instance; nothing without a "Resource".
using PairKey = std::pair<std::string, std::string>;
bool KeyOf(const Instance& instance, PairKey& key) {
  const PropertyList& properties = std::get<1>(instance);
  const std::string* resource = ResourceOf(properties);
  if (resource == nullptr) {
    return false;
  }
  const std::string* source = SourceOf(properties);
  // A missing source directory becomes an empty string, so instances read from a single directory
  // still pair on "Resource" alone.
  key = {*resource, source != nullptr ? *source : std::string()};
  return true;
}

}  // namespace

std::vector<Matched> Match(const std::vector<Instance>& previous, const std::vector<Instance>& current,
                           DiffFunction diff) {
  // The current instances of each key, in reading order.
  std::map<PairKey, std::vector<const Instance*>> byKey;
  PairKey key;
  for (const auto& instance : current) {
    if (KeyOf(instance, key)) {
      byKey[key].push_back(&instance);
    }
  }
  std::map<PairKey, std::size_t> seen;  // previous instances per key so far
  std::vector<Matched> matched;
  for (const auto& instance : previous) {
    if (!KeyOf(instance, key)) {
      continue;
    }
    // Counts per key so that repeated keys pair by position. If the previous reading holds ("sda",
    // "/a") twice and the current one only once, the first gets nth 0 and pairs, and the second
    // gets nth 1, which is not below 1, so it is skipped.
    const std::size_t nth = seen[key]++;
    const auto partners = byKey.find(key);
    if (partners == byKey.end() || nth >= partners->second.size()) {
      continue;
    }
    const Instance& partner = *partners->second[nth];
    Matched pair;
    // The current metrics go first and the previous ones second. The record keeps the current
    // instance's properties.
    diff(std::get<0>(partner), std::get<0>(instance), pair.diffs);
    // No filter is passed, so every metric of the pair is tested for a decrease.
    if (const std::string* down = CGroupCycle::FirstDecrease(std::get<0>(partner), std::get<0>(instance))) {
      pair.wentDown = *down;
    }
    pair.properties = std::get<1>(partner);
    matched.push_back(std::move(pair));
  }
  return matched;
}

}  // namespace System::Groups::CGroupInstances
