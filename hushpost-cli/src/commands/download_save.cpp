// Saving an open download: chunks fetched in order, opened, streamed to the file (or
// gathered and decompressed once), then the completion request and the report lines.
#include <cstring>
#include <ctime>
#include <iostream>

#include "commands/download.hpp"
#include "common/local_file.hpp"
#include "hushpost/compress.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// The last second that still has a four-digit year: 9999-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_CALENDAR_SECOND = 253402300799;

// Fetches and opens chunk `index`.
Result<crypto::Bytes> fetch_chunk(const HttpClient& client, const std::string& server,
                                  const std::string& drop_key, const OpenDownload& drop,
                                  std::uint32_t index) {
  const Route route = routes::download_chunk(index);
  const Header headers[] = {{"X-Session-Id", drop.session_id}};
  auto reply = client.send(server, route, headers, {});
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->success()) return fail(read_error(std::move(*reply), route.failure_label));
  if (reply->body_error) return fail(std::move(*reply->body_error).context(route.parse_context));

  auto plaintext = drop.key.decrypt_chunk(drop_key, index, crypto::as_bytes(reply->body));
  if (!plaintext) {
    return fail("decrypt chunk " + std::to_string(index) + ": " + plaintext.error());
  }
  return std::move(*plaintext);
}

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
                       const std::string& drop_key, OpenDownload drop) {
  const std::string shown_path = drop.output.string();
  auto file = OutputFile::create(drop.output);
  if (!file) return fail(std::move(file.error()).context("creating output file " + shown_path));

  Progress spinner = Progress::spinner(render_download_spinner, SPINNER_TICK);
  crypto::Bytes gathered;  // the compressed payload, when the drop is compressed
  for (std::uint32_t index = 0; index < drop.chunk_count; ++index) {
    auto plaintext = fetch_chunk(client, server, drop_key, drop, index);
    if (!plaintext) return fail(std::move(plaintext.error()));
    if (drop.compressed) {
      const std::size_t used = gathered.size();
      gathered.resize(used + plaintext->size());
      std::memcpy(gathered.data() + used, plaintext->data(), plaintext->size());
    } else if (auto written = file->write_all(*plaintext); !written) {
      return fail(std::move(written.error())
                      .context("writing chunk " + std::to_string(index) + " to disk"));
    }
    spinner.inc(plaintext->size());
  }

  if (drop.compressed) {
    auto payload = crypto::brotli_decompress(gathered, *drop.file_size);
    crypto::Bytes().swap(gathered);
    if (!payload) return fail("brotli decompress: " + payload.error());
    if (auto written = file->write_all(*payload); !written) {
      return fail(std::move(written.error()).context("writing decompressed payload to disk"));
    }
  }

  const std::uint64_t saved = file->position().value_or(0);
  if (auto closed = file->close(); !closed) {
    return fail(std::move(closed.error()).context("flushing output file"));
  }
  spinner.finish();

  // The service learns that the download finished; its answer changes nothing here.
  (void)send_json(client, server, routes::download_complete(),
                  DownloadCompleteReq{drop.session_id});

  std::cerr << "saved " << saved << " bytes to " << shown_path << "\n";
  if (drop.multi_use) {
    std::cerr << "this drop remains available to anyone with the link and password until "
              << expiry_text(drop.expires_at_unix) << "\n";
  } else {
    std::cerr << "this drop has been consumed\n";
  }
  return {};
}

}  // namespace hushpost
