/*
 * Two lookup tables between the four collection types and their configuration words. Each holds
 * the same four pairs in opposite directions, so a new type belongs in both.
 */
#include "common/metrics/CollectionType.h"

namespace Common::Metrics {

const std::map<CollectionType, std::string> CollectionTypeToCollectionName = {
    {CollectionType::Unknown, "unknown"},
    {CollectionType::Containers, "containers"},
    {CollectionType::Pods, "pods"},
    {CollectionType::ContainersPods, "containers_pods"},
};

// Lookup is by exact key, so "Pods" finds nothing.
const std::map<std::string, CollectionType> CollectionNameToCollectionType = {
    {"unknown", CollectionType::Unknown},
    {"containers", CollectionType::Containers},
    {"pods", CollectionType::Pods},
    {"containers_pods", CollectionType::ContainersPods},
};

}  // namespace Common::Metrics
