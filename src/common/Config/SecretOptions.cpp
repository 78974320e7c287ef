#include "common/Config/SecretOptions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace Common::Config {

namespace {

// Options that carry key material or a whole login module configuration,
// although their names say neither "password" nor "secret".
constexpr std::array<std::string_view, 4> SECRET_OPTION_NAMES = {"sasl.jaas.config", "sasl.oauthbearer.config",
                                                                 "ssl.key.pem", "ssl.keystore.key"};

}  // namespace

bool IsSecretOptionName(const std::string& name) {
  // Names are compared as the Kafka client would be given them after a
  // careless edit too: surrounding white space and letter case do not hide a
  // secret.
  const auto first = name.find_first_not_of(" \t\r\n\v\f");
  const auto last = name.find_last_not_of(" \t\r\n\v\f");
  std::string lower = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos) {
    return true;
  }
  return std::find(SECRET_OPTION_NAMES.begin(), SECRET_OPTION_NAMES.end(), lower) != SECRET_OPTION_NAMES.end();
}

std::string MaskSecretOption(const std::string& name, const std::string& value) {
  return IsSecretOptionName(name) ? std::string(MASKED_SECRET_VALUE) : value;
}

}  // namespace Common::Config
