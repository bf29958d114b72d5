// What the user can do next after a failure: one line of advice per kind of failure, shown
// after the error report when a person reads it (standard error is a terminal, no --json).
// Thread safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hushpost {

// The hint for `error`, without "hint: "; none for a failure that has no advice.
// `server` is the base URL the run used.
[[nodiscard]] std::optional<std::string> failure_hint(const Error& error, std::string_view server);

}  // namespace hushpost
