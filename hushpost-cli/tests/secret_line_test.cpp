// The password's fixed room: the longest line fits with or without a CR ending it, one
// byte more fails with the limit in the message, never cut short.
#include "common/secret_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hushpost {
namespace {

// The line taken after pushing `text`, or the first error.
Result<SecretText> line_of(const std::string& text) {
  SecretLine line;
  for (const char c : text) {
    if (auto kept = line.push_back(c); !kept) return fail(std::move(kept.error()));
  }
  return line.take();
}

TEST(SecretLine, KeepsUpToItsLimit) {
  const std::string longest(SecretLine::MAX_LENGTH, 'a');
  struct Case {
    const char* name;
    std::string pushed;
    std::string taken;  // empty: refused
  };
  const Case cases[] = {
      {"short", "secret", "secret"},
      {"short with CR", "secret\r", "secret"},
      {"a CR inside stays", "sec\rret", "sec\rret"},
      {"longest", longest, longest},
      {"longest with CR", longest + "\r", longest},
      {"one byte more", longest + "b", ""},
      {"one byte more with CR", longest + "b\r", ""},
      {"far more", std::string(5000, 'c'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto taken = line_of(c.pushed);
    if (c.taken.empty()) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().message(), "password longer than 1023 bytes");
    } else {
      ASSERT_TRUE(taken.has_value()) << taken.error().message();
      EXPECT_EQ(taken->view(), c.taken);
    }
  }
}

TEST(SecretLine, IsEmptyOnceTaken) {
  SecretLine line;
  ASSERT_TRUE(line.push_back('x').has_value());
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.take()->view(), "x");
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.take()->view(), "");
}

}  // namespace
}  // namespace hushpost
