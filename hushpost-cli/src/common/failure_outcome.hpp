// What a failure leaves behind (a partial file, a kept state), told once: as the report's
// last cause, or, when a signal ends the program (which then reports nothing), as the one
// line it prints. Thread safety: main thread only.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace hushpost {

[[nodiscard]] Error with_outcome(Error error, std::optional<std::string> line);

}  // namespace hushpost
