// What the sender passes on after an upload: until when the drop can be fetched, how
// often, and the receiver's command ready to copy. Thread safety: stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "front/json_output.hpp"

namespace hushpost {

// The most downloads the service allows a multi-use drop.
inline constexpr int MAX_MULTI_USE_DOWNLOADS = 200;

// "hushpost download KEY", or "hushpost -s URL [--insecure] download KEY" for another
// server than the default; words that the shell would split or expand are quoted.
// `extract`: "download -x KEY", for an archive of a folder or several files.
[[nodiscard]] std::string receiver_command(std::string_view server, bool insecure,
                                           std::string_view drop_key, bool extract = false);

// "6d 23h", "24h 00m", "30m" (rounded up to the minute), "45s".
[[nodiscard]] std::string time_left_text(std::int64_t seconds);

// The lines for the sender's terminal, ending with a line feed; `now_unix` is the clock.
// `archive`: the drop is the archive of a folder or several files, which the receiver
// unpacks.
[[nodiscard]] std::string handover_lines(const UploadResult& result, std::string_view server,
                                         bool insecure, std::int64_t now_unix,
                                         bool archive = false);

}  // namespace hushpost
