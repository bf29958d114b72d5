// Saving an open download: chunks fetched in order, opened, streamed to the file (or
// gathered and decompressed once), then the completion request and the report lines.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>

#include "commands/download.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/envelope.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

// The last second that still has a four-digit year: 9999-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_CALENDAR_SECOND = 253402300799;

// Fetches chunk `index` and opens it into `plaintext`, a buffer reused for every chunk.
Result<void> fetch_chunk(const HttpClient& client, const std::string& server,
                         const std::string& drop_key, const OpenDownload& drop,
                         std::uint32_t index, crypto::Bytes& plaintext) {
  const Route route = routes::download_chunk(index);
  const Header headers[] = {{"X-Session-Id", drop.session_id}};
  auto reply = client.send(server, route, headers, {});
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->success()) return fail(read_error(std::move(*reply), route.failure_label));
  if (reply->body_error) return fail(std::move(*reply->body_error).context(route.parse_context));

  const crypto::ByteView envelope = crypto::as_bytes(reply->body);
  plaintext.resize(envelope.size() - std::min(envelope.size(), crypto::ENVELOPE_OVERHEAD));
  if (auto opened = drop.key.decrypt_chunk_into(drop_key, index, envelope, plaintext); !opened) {
    return fail("decrypt chunk " + std::to_string(index) + ": " + opened.error());
  }
  return {};
}

// The metadata's file_size, when present, is what the sender's file held: a service that
// drops or withholds chunks must not pass for a complete download.
Result<void> check_within_size(std::uint64_t saved, std::optional<std::uint64_t> file_size) {
  if (file_size && saved > *file_size) {
    return fail("size mismatch: the drop holds more than the " + std::to_string(*file_size) +
                " bytes its metadata declares");
  }
  return {};
}

Result<void> check_complete_size(std::uint64_t saved, std::optional<std::uint64_t> file_size) {
  if (file_size && saved != *file_size) {
    return fail("size mismatch: the drop holds " + std::to_string(saved) + " bytes, its metadata declares " +
                std::to_string(*file_size));
  }
  return {};
}

// Fetches and opens every chunk in order, writing the plaintext to the file, or the
// payload as it decompresses when the drop is compressed; counts what was written.
Result<void> fetch_all(const HttpClient& client, const std::string& server,
                       const std::string& drop_key, const OpenDownload& drop, OutputFile& file,
                       Progress& spinner, std::uint64_t& saved) {
  std::optional<crypto::BrotliDecoder> decoder;
  if (drop.compressed) {
    auto made = crypto::BrotliDecoder::create(*drop.file_size);
    if (!made) return fail("brotli decompress: " + made.error());
    decoder = std::move(*made);
  }
  std::optional<Error> write_error;
  const crypto::BrotliSink write_decompressed = [&](crypto::ByteView bytes) {
    if (auto written = file.write_all(bytes); !written) {
      write_error = std::move(written.error()).context("writing decompressed payload to disk");
      return std::string("write failed");
    }
    saved += bytes.size();
    return std::string();
  };

  crypto::Bytes plaintext;
  for (std::uint32_t index = 0; index < drop.chunk_count; ++index) {
    if (auto opened = fetch_chunk(client, server, drop_key, drop, index, plaintext); !opened) {
      return fail(std::move(opened.error()));
    }
    if (decoder) {
      if (auto decoded = decoder->write(plaintext, write_decompressed); !decoded) {
        if (write_error) return fail(std::move(*write_error));
        return fail("brotli decompress: " + decoded.error());
      }
    } else {
      if (auto within = check_within_size(saved + plaintext.size(), drop.file_size); !within) {
        return fail(std::move(within.error()));
      }
      if (auto written = file.write_all(plaintext); !written) {
        return fail(std::move(written.error())
                        .context("writing chunk " + std::to_string(index) + " to disk"));
      }
      saved += plaintext.size();
    }
    spinner.inc(plaintext.size());
  }
  if (decoder) {
    if (auto finished = decoder->finish(); !finished) {
      return fail("brotli decompress: " + finished.error());
    }
  }
  return check_complete_size(saved, drop.file_size);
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
  auto file = drop.output_from_metadata ? OutputFile::create_new(drop.output)
                                        : OutputFile::create(drop.output);
  const std::string shown_path = printable(drop.output.string());
  if (!file) return fail(std::move(file.error()).context("creating output file " + shown_path));

  Progress spinner = Progress::spinner(DOWNLOAD_SPINNER_TEMPLATE, SPINNER_TICK);
  std::uint64_t saved = 0;  // bytes written to the file
  auto fetched = fetch_all(client, server, drop_key, drop, *file, spinner, saved);
  if (!fetched) {
    // A compressed drop is all or nothing: what was decompressed so far goes.
    if (drop.compressed) file->discard();
    return fail(std::move(fetched.error()));
  }

  if (auto closed = file->close(); !closed) {
    return fail(std::move(closed.error()).context("flushing output file"));
  }
  spinner.finish_with_message("download complete");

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
