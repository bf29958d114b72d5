// Keeping the password, the key and the plaintext out of core dumps and away from
// debuggers of the same user: the process marks itself not dumpable, as agents that hold
// keys do. Areas that hold secrets are also excluded from dumps where they are mapped
// (the buffer pool's mappings, the key derivation's work area), in case a dump is made
// anyway.
// Thread safety: call once, first thing in main.
#pragma once

#include "common/error.hpp"

namespace hushpost {

// The OS's error when the process cannot be marked.
[[nodiscard]] Result<void> refuse_core_dumps();

}  // namespace hushpost
