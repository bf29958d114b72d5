// Saving an open download: the output file, the chunks into it, then the completion
// request and the report lines.
#include <ctime>
#include <iostream>

#include "commands/download.hpp"
#include "commands/download_chunks.hpp"
#include "common/json_output.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// The last second that still has a four-digit year: 9999-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_CALENDAR_SECOND = 253402300799;

}  // namespace

std::string expiry_text(std::int64_t expires_at_unix) {
  if (expires_at_unix <= 0) return "the drop's expiry";
  if (expires_at_unix > LAST_CALENDAR_SECOND) return "unix " + std::to_string(expires_at_unix);
  const auto seconds = static_cast<std::time_t>(expires_at_unix);
  std::tm utc{};
  char text[64];
  if (gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0) {
    return "unix " + std::to_string(expires_at_unix);
  }
  return text;
}

Result<void> save_drop(const HttpClient& client, const std::string& server,
                       const std::string& drop_key, OpenDownload drop, bool json) {
  auto file = drop.output_from_metadata ? OutputFile::create_new(drop.output)
                                        : OutputFile::create(drop.output);
  const std::string shown_path = printable(drop.output.string());
  if (!file) return fail(std::move(file.error()).context("creating output file " + shown_path));

  Progress display = Progress::download(drop.file_size);
  auto saved = save_chunks(client, server, drop_key, drop, *file, display);
  if (!saved) {
    // A compressed drop is all or nothing: what was decompressed so far goes.
    if (drop.compressed) file->discard();
    return fail(std::move(saved.error()));
  }

  if (auto closed = file->close(); !closed) {
    return fail(std::move(closed.error()).context("flushing output file"));
  }
  display.finish();

  // The service learns that the download finished; its answer changes nothing here.
  (void)send_json(client, server, routes::download_complete(),
                  DownloadCompleteReq{drop.session_id});

  if (json) {
    return print_stdout(download_result_json(DownloadResult{drop.output.string(), *saved,
                                                            drop.multi_use, drop.multi_use}),
                        "printing the result");
  }
  std::cerr << "saved " << *saved << " bytes to " << shown_path << "\n";
  if (drop.multi_use) {
    std::cerr << "this drop remains available to anyone with the link and password until "
              << expiry_text(drop.expires_at_unix) << "\n";
  } else {
    std::cerr << "this drop has been consumed\n";
  }
  return {};
}

}  // namespace hushpost
