// The table of failures and their hints.
#include "common/failure_hint.hpp"

#include <iterator>

#include "common/printable.hpp"

namespace hushpost {
namespace {

struct Hint {
  FailureKind kind;
  std::string_view text;
  bool names_server;  // the text goes on with the server in use
};

// Kinds without a row, such as not_found and session_refused, get no hint. A text whose
// names_server is true must end ready for the server to follow directly, as "now " does with its
// trailing space.
constexpr Hint HINTS[] = {
    {FailureKind::drop_not_found,
     "check the drop key; a single-use drop is gone once it has been downloaded, and every "
     "drop once it expires",
     false},
    {FailureKind::server_unreachable, "is the server right? --server URL or HUSHPOST_SERVER; now ",
     true},
    {FailureKind::certificate_untrusted,
     "for a self-hosted service with its own certificate, --insecure", false},
    {FailureKind::drop_locked,
     "another download of this drop is in progress; if it was yours and it stopped, the same "
     "command continues it, from any folder, else wait for it to end",
     false},
};

}  // namespace

// Looks up the error's kind, not its messages, so added contexts do not change the hint. The first
// matching row wins, so a second row for the same kind would never be reached.
std::optional<std::string> failure_hint(const Error& error, std::string_view server) {
  for (const Hint& hint : HINTS) {
    if (hint.kind != error.kind()) continue;
    std::string text(hint.text);
    if (hint.names_server) text += printable(std::string(server));
    return text;
  }
  return std::nullopt;
}

}  // namespace hushpost
