/*
 * Table test for IsSecretOptionName and MaskSecretOption. Each Kafka option name must be judged
 * secret or not, and MaskSecretOption must return MASKED_SECRET_VALUE for secret names and the
 * value unchanged for the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Config/SecretOptions.h"

using namespace Common::Config;

TEST(SecretOptions, MasksSecretNamesOnly) {
  struct Case {
    std::string name;
    bool secret;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"sasl.password", true, "name contains password"},
      {"ssl.key.password", true, "password anywhere in the name"},
      {"sasl.oauthbearer.client.secret", true, "name contains secret"},
      {"SSL.Keystore.PASSWORD", true, "letter case does not hide a secret"},
      {" sasl.password\r", true, "surrounding white space does not hide a secret"},
      {"sasl.jaas.config", true, "login module text carries credentials"},
      {"sasl.oauthbearer.config", true, "token settings carry credentials"},
      {"ssl.key.pem", true, "private key"},
      {"ssl.keystore.key", true, "private key"},
      {"sasl.username", false, "a user name is not a secret"},
      {"ssl.key.location", false, "a path to a key is not the key"},
      {"bootstrap.servers", false, "ordinary option"},
      {"log.connection.close", false, "ordinary option"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSecretOptionName(c.name), c.secret) << c.why << ": " << c.name;
    EXPECT_EQ(MaskSecretOption(c.name, "v4lue"), c.secret ? std::string(MASKED_SECRET_VALUE) : "v4lue") << c.why;
  }
  // An empty value under a secret name is masked too, so empty and non-empty secrets print the
  // same.
  EXPECT_EQ(MaskSecretOption("sasl.password", ""), MASKED_SECRET_VALUE) << "an empty secret shows nothing either";
}
