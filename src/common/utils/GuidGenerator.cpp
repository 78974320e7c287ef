#include "common/utils/GuidGenerator.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/logging/Log.h"

namespace Common::Utils {

namespace {

// The namespace GUID of a namespace text: the first 16 bytes of its SHA-1
// digest, taken as they are (no version or variant bits), so that existing
// host GUIDs stay the same from release to release.
boost::uuids::uuid NamespaceFromText(const std::string& text) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);

  boost::uuids::uuid result{};
  for (std::size_t word = 0; word < 4; ++word) {
    const std::uint32_t value = digest[word];
    result.data[word * 4 + 0] = static_cast<std::uint8_t>(value >> 24);
    result.data[word * 4 + 1] = static_cast<std::uint8_t>(value >> 16);
    result.data[word * 4 + 2] = static_cast<std::uint8_t>(value >> 8);
    result.data[word * 4 + 3] = static_cast<std::uint8_t>(value);
  }
  return result;
}

}  // namespace

std::string GetGuidVersion4() {
  // The generator reads getrandom(2), repeats interrupted and short reads and
  // sets the version 4 and variant bits.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string GetGuidVersion5(const std::string& guidNamespace, const std::string& identifier) {
  const boost::uuids::uuid space = guidNamespace.empty() ? boost::uuids::ns::dns() : NamespaceFromText(guidNamespace);
  Common::Logging::Log::Get()(Common::Logging::debug) << "Namespace GUID: " << boost::uuids::to_string(space);
  boost::uuids::name_generator_sha1 generator(space);
  return boost::uuids::to_string(generator(identifier.data(), identifier.size()));
}

bool IsValidGUID(const std::string& guid_test_string) {
  if (guid_test_string.empty() || guid_test_string.size() > 36) {
    return false;
  }
  std::string lower = guid_test_string;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  static const std::regex DASHED("[a-f0-9]{8}-[a-f0-9]{4}-[0-5][a-f0-9]{3}-[89a-d][a-f0-9]{3}-[a-f0-9]{12}");
  static const std::regex UNDASHED("[a-f0-9]{8}[a-f0-9]{4}[0-5][a-f0-9]{3}[89a-d][a-f0-9]{3}[a-f0-9]{12}");
  return std::regex_match(lower, DASHED) || std::regex_match(lower, UNDASHED);
}

}  // namespace Common::Utils
