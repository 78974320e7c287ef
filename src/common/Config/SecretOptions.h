#pragma once

#include <string>

namespace Common::Config {

// What a log line, standard output or a heartbeat shows in place of a secret.
inline constexpr const char* MASKED_SECRET_VALUE = "********";

// True for a Kafka producer option whose value is a credential or a private
// key: any name containing "password" or "secret" (in any letter case), and
// sasl.jaas.config, sasl.oauthbearer.config, ssl.key.pem and ssl.keystore.key.
bool IsSecretOptionName(const std::string& name);

// The value to show for an option: the value itself, or MASKED_SECRET_VALUE
// for a secret one (also when it is empty, so that nothing about a secret is
// shown). Every place that writes Kafka options into text uses this.
std::string MaskSecretOption(const std::string& name, const std::string& value);

}  // namespace Common::Config
