// Saving an opened drop: its chunks into the file, the file into place, the completion
// request and the report; with a saved state kept up to date so that a failure can be
// resumed. Thread safety: one call per run, from the command's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/local_file.hpp"
#include "download/download_open.hpp"
#include "download/download_target.hpp"
#include "download/resume_state.hpp"
#include "service/http.hpp"

namespace hushpost {

// The state a run keeps so that a failure can be resumed, and where it keeps it.
struct KeptState {
  std::filesystem::path file;
  ResumeState state;
};

// A new session for a resumed download whose old one the service refused: the same
// drop from the same chunk, or from the start when the drop is not the one saved. The
// state becomes the new session's.
using Reopen = std::function<Result<OpenedDrop>(const OpenedDrop& refused, ResumeState& state)>;

// "resuming at 128.00 MiB of 572.00 MiB", or the compressed drop's line.
[[nodiscard]] std::string resuming_line(const OpenedDrop& drop);

// Saves every chunk of an opened drop into `file`, moves it into place and reports on
// standard error. With `kept`, each chunk on disk is recorded there, and a failure says
// how to resume; with `reopen`, a first chunk request that the service refuses (4xx)
// goes on in a new session. With `json`, the result is one JSON object on standard output
// instead of the report lines.
[[nodiscard]] Result<void> save_drop(const RemoteDrop& remote, OpenedDrop drop,
                                     const DownloadTarget& target, OutputFile file,
                                     std::optional<KeptState> kept, const Reopen& reopen,
                                     bool json);

}  // namespace hushpost
