#include "system/linux/groups/CGroupInstances.h"

#include <map>
#include <tuple>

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

std::vector<Matched> Match(const std::vector<Instance>& previous, const std::vector<Instance>& current,
                           DiffFunction diff) {
  // The current instances of each "Resource" value, in reading order.
  std::map<std::string, std::vector<const Instance*>> byResource;
  for (const auto& instance : current) {
    if (const std::string* resource = ResourceOf(std::get<1>(instance))) {
      byResource[*resource].push_back(&instance);
    }
  }
  std::map<std::string, std::size_t> seen;  // previous instances per value so far
  std::vector<Matched> matched;
  for (const auto& instance : previous) {
    const std::string* resource = ResourceOf(std::get<1>(instance));
    if (resource == nullptr) {
      continue;
    }
    const std::size_t nth = seen[*resource]++;
    const auto partners = byResource.find(*resource);
    if (partners == byResource.end() || nth >= partners->second.size()) {
      continue;
    }
    const Instance& partner = *partners->second[nth];
    Matched pair;
    diff(std::get<0>(partner), std::get<0>(instance), pair.diffs);
    pair.properties = std::get<1>(partner);
    matched.push_back(std::move(pair));
  }
  return matched;
}

}  // namespace System::Groups::CGroupInstances
