// The hints after a failure: one for each kind of failure the user can act on, found
// through the contexts added on the way up.
#include "common/failure_hint.hpp"

#include <gtest/gtest.h>

namespace hushpost {
namespace {

TEST(FailureHint, EachKindHasItsHintThroughItsContexts) {
  struct Case {
    FailureKind kind;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {FailureKind::drop_not_found,
       "check the drop key; a single-use drop is gone once it has been downloaded, and every "
       "drop once it expires"},
      {FailureKind::server_unreachable,
       "is the server right? --server URL or HUSHPOST_SERVER; now http://127.0.0.1:9/"},
      {FailureKind::certificate_untrusted,
       "for a self-hosted service with its own certificate, --insecure"},
      {FailureKind::drop_locked,
       "another download of this drop is in progress; if it was yours and it stopped, the same "
       "command continues it, from any folder, else wait for it to end"},
      // A 404 elsewhere than at the challenge says nothing of the drop key.
      {FailureKind::not_found, std::nullopt},
      {FailureKind::other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const Error error =
        Error::msg("the failure").of_kind(c.kind).context("a step").context("the command");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(failure_hint(error, "http://127.0.0.1:9/"), c.hint);
  }
}

}  // namespace
}  // namespace hushpost
