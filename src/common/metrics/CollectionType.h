#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Common::Metrics {

// What the container groups collect for: containers, pods or both.
enum class CollectionType : std::uint8_t { Unknown = 0, Containers = 1, Pods = 2, ContainersPods = 3 };

// Configuration words of the collection types; the text lookup is exact and
// case-sensitive.
extern const std::map<CollectionType, std::string> CollectionTypeToCollectionName;
extern const std::map<std::string, CollectionType> CollectionNameToCollectionType;

}  // namespace Common::Metrics
