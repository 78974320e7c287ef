/*
 * Pins StringToUint64 as used on text that begins with a number, such as file fields or command
 * output. The first table fixes what is accepted: the full 64-bit range, a plus sign, leading
 * blanks, trailing text and a final line break. The second fixes each refusal by its exact
 * message, so that wording is part of the contract.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/Math/Math.h"

using Common::Math::StringToUint64;

TEST(StringToUint64, Converts) {
  struct Case {
    std::string text;
    std::uint64_t expected;
    const char* why;
  };
  // Only the leading number counts. For example, "  42 kB" gives 42: the blanks are skipped and
  // reading stops at the first non-digit.
  const Case cases[] = {
      {"18446744073709551615", 18446744073709551615ULL, "maximum value"},
      {"12abc", 12, "trailing text ignored"},
      {"+7", 7, "plus sign accepted"},
      {"  42 kB", 42, "leading blanks and a unit"},
      {"4096\n", 4096, "command output with its line break"},
      {"0", 0, "zero"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToUint64(c.text), c.expected) << c.why;
  }
}

TEST(StringToUint64, RefusesWithExactTexts) {
  struct Case {
    std::string text;
    std::string message;
    const char* why;
  };
  // " -5" checks that a minus sign is still seen after blanks, so it is refused rather than turned
  // into a value near the maximum. The out-of-range case adds the system's error text for ERANGE
  // after "Reason:".
  const Case cases[] = {
      {"", "Failed to convert empty string value to unsigned 64-bit integer.", "empty"},
      {"-1", "Failed to convert negative value to unsigned 64-bit integer.", "negative"},
      {" -5", "Failed to convert negative value to unsigned 64-bit integer.", "negative after a blank must not wrap"},
      {"abc", "Failed to convert value 'abc' to unsigned 64-bit integer.", "no digits"},
      {"18446744073709551616",
       "Failed to convert value '18446744073709551616' to unsigned 64-bit integer. Reason: Numerical result out of "
       "range",
       "one above the maximum"},
  };
  for (const auto& c : cases) {
    try {
      StringToUint64(c.text);
      ADD_FAILURE() << "no error for " << c.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.why;
    }
  }
}
