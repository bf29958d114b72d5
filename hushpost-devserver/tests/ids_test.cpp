// Identifiers: unguessable, URL-safe, and never mistaken for an option on a command line.
#include <gtest/gtest.h>

#include <set>

#include "ids.hpp"

namespace hushpost::devserver {
namespace {

TEST(Ids, FreshIdsAreDistinctValidAndNeverStartWithADash) {
  std::set<std::string> seen;
  // With a 1 in 64 chance per draw, 2000 draws would start with "-" somewhere.
  for (int i = 0; i < 2000; ++i) {
    const auto id = new_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), ID_LEN);
    ASSERT_NE(id->front(), '-') << *id;
    ASSERT_TRUE(is_valid_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Ids, SyntaxCheckRefusesAnythingNewIdCannotMake) {
  const std::string good(ID_LEN, 'a');
  EXPECT_TRUE(is_valid_id(good));
  for (const std::string& bad : {std::string(ID_LEN - 1, 'a'), std::string(ID_LEN + 1, 'a'),
                                "-" + std::string(ID_LEN - 1, 'a'), "../" + std::string(ID_LEN - 3, 'a'),
                                std::string(ID_LEN - 1, 'a') + "/", std::string(ID_LEN - 1, 'a') + "="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_id(bad));
  }
}

}  // namespace
}  // namespace hushpost::devserver
