// HTTP status codes written with their standard reason phrases.
// Thread safety: stateless.
#pragma once

#include <string>

namespace hushpost {

// "404 Not Found"; a code without a registered phrase gives "599 <unknown status code>".
[[nodiscard]] std::string status_text(long status);

}  // namespace hushpost
