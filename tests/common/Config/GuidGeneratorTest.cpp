/*
 * Checks the GUID helpers. Version 5 output is compared with fixed values, both for stability and
 * for the debug line that names the namespace GUID. Version 4 output is checked for shape and
 * uniqueness, and IsValidGUID is run over accepted and rejected edge cases.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/utils/GuidGenerator.h"
#include "support/LogCapture.h"

using namespace Common::Utils;
using Common::Logging::debug;
using TestSupport::LogCapture;

TEST(GuidGenerator, Version5MatchesKnownValues) {
  struct Case {
    std::string guidNamespace, identifier, expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", "host1", "540ba512-ba2e-5213-b381-56c767787d41", "empty namespace text: the RFC 4122 DNS namespace"},
      {"abc", "host1", "9f896ae0-793c-53f7-9744-19e3ab7644d4", "namespace text hashed into the namespace GUID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetGuidVersion5(c.guidNamespace, c.identifier), c.expected) << c.why;
    // A second call must give the same text, so the result depends only on its inputs.
    EXPECT_EQ(GetGuidVersion5(c.guidNamespace, c.identifier), c.expected) << "stable: " << c.why;
  }
  // Changing only the identifier must change the GUID.
  EXPECT_NE(GetGuidVersion5("abc", "host1"), GetGuidVersion5("abc", "host2"));
}

TEST(GuidGenerator, Version5LogsTheNamespaceGuid) {
  LogCapture capture(debug);
  GetGuidVersion5("abc", "host1");
  GetGuidVersion5("", "host1");
  // The lines arrive in call order, one for each call.
  EXPECT_EQ(capture.Texts(debug), (std::vector<std::string>{"Namespace GUID: a9993e36-4706-816a-ba3e-25717850c26c",
                                                            "Namespace GUID: 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}));
}

TEST(GuidGenerator, Version4IsRandomLowerCaseAndValid) {
  // Lower case only, version digit 4, and variant digit 8, 9, a or b.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string guid = GetGuidVersion4();
    EXPECT_TRUE(std::regex_match(guid, shape)) << guid;
    EXPECT_TRUE(IsValidGUID(guid)) << guid;
    seen.insert(guid);
  }
  // All 64 must differ; one repeat fails the test.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(GuidGenerator, IsValidGuid) {
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  };
  // Together these rows show the accepted forms: either letter case, 36 characters with all four
  // dashes or 32 digits with none, version digits 0 to 5 and variant digits 8 to b.
  const std::vector<Case> cases = {
      {"540ba512-ba2e-5213-b381-56c767787d41", true, "dashed, lower case"},
      {"540BA512-BA2E-5213-B381-56C767787D41", true, "upper case digits"},
      {"540ba512ba2e5213b38156c767787d41", true, "32 digits without dashes"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true, "version 1"},
      {"00000000-0000-0000-8000-000000000000", true, "version 0 and variant 8 are the limits"},
      {"", false, "empty"},
      {"540ba512-ba2e-5213-b381-56c767787d41a", false, "37 characters"},
      {"{40ba512-ba2e-5213-b381-56c767787d4}", false, "braces, 36 characters"},
      {"540ba512-ba2e-6213-b381-56c767787d41", false, "version digit 6"},
      {"540ba512-ba2e-5213-e381-56c767787d41", false, "variant digit e"},
      {"540ba512-ba2e-5213-7381-56c767787d41", false, "variant digit 7"},
      {"540ba512 ba2e 5213 b381 56c767787d41", false, "blanks as separators"},
      {"540ba512-ba2e5213-b381-56c767787d41", false, "dashes in part of the text only"},
      {"g40ba512-ba2e-5213-b381-56c767787d41", false, "not a hexadecimal digit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidGUID(c.text), c.valid) << c.why << ": " << c.text;
  }
}
