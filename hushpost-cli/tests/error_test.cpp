// The error report: layout for zero, one, several and many causes, and multi-line messages.
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace hushpost {
namespace {

// Needs at least one message, since back() on an empty vector is undefined.
Error chain_of(std::vector<std::string> messages) {
  // messages are outermost first; build from the innermost outwards.
  Error e = Error::msg(messages.back());
  // Starts at rbegin() + 1 because the last message is already in e. context() is called on the
  // moved error, so its result has to be assigned back for the next round.
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

// A single cause is indented without a number; two or more are numbered from 0. Further lines of a
// message line up under its first line, which takes 7 spaces once there is a number.
TEST(ErrorReport, Layouts) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  const Case cases[] = {
      {{"refusing to upload an empty file"}, "Error: refusing to upload an empty file\n"},
      {{"invalid number in expiry", "invalid digit found in string"},
       "Error: invalid number in expiry\n\nCaused by:\n    invalid digit found in string\n"},
      {{"parse init response", "error decoding response body", "missing field `drop_key`"},
       "Error: parse init response\n\nCaused by:\n"
       "    0: error decoding response body\n"
       "    1: missing field `drop_key`\n"},
      {{"outer", "line one\nline two"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"outer", "a\nb", "c"},
       "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain.front());
    EXPECT_EQ(format_report(chain_of(c.chain)), c.report);
  }
}

// Eleven causes reach index 10, the first with two digits. It takes one space less in front than 9
// does, so the message texts stay in one column.
TEST(ErrorReport, ElevenCausesKeepTheirColumn) {
  std::vector<std::string> chain{"outer"};
  for (int i = 0; i < 11; ++i) chain.push_back("cause " + std::to_string(i));
  const std::string report = format_report(chain_of(chain));
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(report.rfind("Error: outer\n\nCaused by:\n    0: cause 0\n", 0), 0u);
}

TEST(ErrorChain, ContextGoesOutside) {
  Error e = Error::msg("inner");
  e = std::move(e).context("middle");
  e = std::move(e).context("outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
  EXPECT_EQ(e.message(), "outer");
}

}  // namespace
}  // namespace hushpost
