// The generated password and the strength rating that decides when a password is weak.
#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/generated_password.hpp"
#include "common/password_strength.hpp"

namespace hushpost {
namespace {

TEST(GeneratedPassword, IsFourGroupsOfFiveUnambiguousSymbols) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 200; ++i) {
    auto password = generate_password();
    ASSERT_TRUE(password.has_value());
    const std::string text(password->view());
    ASSERT_EQ(text.size(), 23u) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at % 6 == 5) {
        EXPECT_EQ(text[at], '-') << text;
      } else {
        EXPECT_NE(GENERATED_ALPHABET.find(text[at]), std::string_view::npos) << text;
        symbols.insert(text[at]);
      }
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);  // 100 bits: no two draws alike
  EXPECT_EQ(symbols.size(), GENERATED_ALPHABET.size());  // every symbol turns up
  EXPECT_EQ(GENERATED_BITS, 100u);
  for (const char confusable : std::string("01lo")) {
    EXPECT_EQ(GENERATED_ALPHABET.find(confusable), std::string_view::npos) << confusable;
  }
}

TEST(PasswordStrength, WeakBelowAYearOfOfflineGuessing) {
  struct Case {
    const char* password;
    bool weak;
  };
  const Case cases[] = {
      {"", true},
      {"pw", true},
      {"Summer2024!", true},
      {"Tr0ub4dor&3", true},  // looks complex, but is a word with substitutions
      {"hushpost-test-password", true},
      {"correct horse battery staple", false},
      {"J8#kq!2mZp", false},
      {"k7mq2-xh9pw-3tdze-r8nfa", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const PasswordStrength strength = rate_password(c.password);
    EXPECT_EQ(strength.weak(), c.weak) << strength.guesses_log2;
  }
  // The threshold in bits: a year at the attacker's rate is about 2^47 guesses.
  EXPECT_NEAR(std::log2(WEAK_BELOW_SECS * ATTACK_GUESSES_PER_SEC), 47.2, 0.1);
  // Whatever a generated password is rated, it is far from weak.
  auto generated = generate_password();
  ASSERT_TRUE(generated.has_value());
  EXPECT_FALSE(rate_password(generated->view()).weak());
}

TEST(PasswordStrength, SaysTheTimeInWords) {
  struct Case {
    double seconds;
    const char* words;
  };
  const Case cases[] = {
      {0.001, "less than a second"},
      {1, "about 1 second"},
      {59, "about 59 seconds"},
      {90, "about 2 minutes"},
      {3 * 3600 + 100, "about 3 hours"},
      {86400, "about 1 day"},
      {45 * 86400, "about 1 month"},
      {40 * 365.25 * 86400, "about 40 years"},
      {5000 * 365.25 * 86400, "thousands of years"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(duration_in_words(c.seconds), c.words);
  }
  PasswordStrength strength;
  strength.crack_seconds = 3 * 3600;
  EXPECT_EQ(weak_password_text(strength),
            "this password is weak: a well-equipped attacker could guess it in about 3 hours");
}

}  // namespace
}  // namespace hushpost
