// Opening a drop when the password is wrong: each new entry is tried on this machine, on
// the same challenge while it is young and on a new one once it is old, and only the
// right one leads to a start request.
#include <chrono>
#include <optional>

#include "download/download_open.hpp"
#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

class DownloadOpen : public HushpostTest {};

TEST_F(DownloadOpen, AWrongPasswordIsTriedAgainWithoutAStartRequest) {
  auto client = build_client(false);
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::optional<std::string> next_entry;  // none: no more entries
    std::chrono::seconds challenge_reuse;
    bool opened;
    std::size_t challenges;
  };
  const Case cases[] = {
      {"the right one next, on the same challenge", PASSWORD, CHALLENGE_REUSE, true, 1},
      {"the right one next, once the challenge is old", PASSWORD, std::chrono::seconds(0), true, 2},
      {"no more entries", std::nullopt, CHALLENGE_REUSE, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A drop of its own: an opened session holds the drop.
    const std::string drop_key = upload("opened.txt", "opened at the second entry");
    server.clear_requests();
    int asked = 0;
    const PasswordRetry retry{[&]() -> Result<std::optional<SecretText>> {
                                ++asked;
                                if (!c.next_entry) return std::nullopt;
                                return std::optional(SecretText::copy_of(*c.next_entry));
                              },
                              c.challenge_reuse};
    auto opened =
        open_drop({*client, server.url(), drop_key}, SecretText::copy_of("not the password"), retry);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(opened.has_value(), c.opened);
    if (!opened) {
      EXPECT_EQ(opened.error().message(), NOT_FOUND_MESSAGE);
    }
    EXPECT_EQ(requests_to("/v2/download/challenge").size(), c.challenges);
    EXPECT_EQ(requests_to("/v2/download/start").size(), c.opened ? 1u : 0u);
  }
}

}  // namespace
}  // namespace hushpost::e2e
