// The `download` command: the drop opened (or opened again from the state a failed run
// saved), then saved; a download that failed after its session opened continues where it
// stopped when the same command runs again. Thread safety: one call per run, from the
// main thread.
#pragma once

#include "common/error.hpp"
#include "front/command_records.hpp"
#include "service/http.hpp"

namespace hushpost {

// The password is obtained before anything else, then the output is checked.
[[nodiscard]] Result<void> cmd_download(DownloadCommand command, const HttpClient& client,
                                        const ServiceOptions& service);

}  // namespace hushpost
