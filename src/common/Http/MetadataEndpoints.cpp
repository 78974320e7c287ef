/*
 * Keeps one process-wide endpoint table, built on first use, that readers share by reference and
 * tests replace wholesale.
 */
#include "common/Http/MetadataEndpoints.h"

namespace Common::Http {

namespace {
MetadataEndpoints& Table() {
  static MetadataEndpoints table;
  return table;
}
}  // namespace

const MetadataEndpoints& GetMetadataEndpoints() {
  return Table();
}

void SetMetadataEndpoints(const MetadataEndpoints& endpoints) {
  Table() = endpoints;
}

}  // namespace Common::Http
