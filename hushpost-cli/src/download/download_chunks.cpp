// Fetching, opening and writing the chunks of a download.
#include "download/download_chunks.hpp"

#include <optional>

#include "common/channel.hpp"
#include "common/interrupt.hpp"
#include "common/task.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/kdf.hpp"
#include "memory/buffer_pool.hpp"
#include "service/protocol.hpp"
#include "service/routes.hpp"

namespace hushpost {
namespace {

// Plaintext buffers that take turns: one being written while the next chunk is opened.
constexpr std::size_t PLAINTEXT_BUFFERS = 2;
// Their room for chunks as this client cuts them comes from the key derivation's work
// area, which goes back to the pool, warm, just before (memory/buffer_pool.hpp).
static_assert(PLAINTEXT_BUFFERS * CHUNK_SIZE <= crypto::UPLOAD_ARGON2.memory_bytes(),
              "the download's plaintext buffers no longer fit in the key derivation's area");

struct OpenedChunk {
  std::uint32_t index;
  crypto::Bytes plaintext;
};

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
    return fail("size mismatch: the drop holds " + std::to_string(saved) +
                " bytes, its metadata declares " + std::to_string(*file_size));
  }
  return {};
}

// Fetches chunk `index` and opens it as its bytes arrive, into `plaintext` (reused from
// chunk to chunk). Nothing of a chunk leaves before its tag has been checked.
// A 4xx reply is FailureKind::session_refused when `first` (the run's first request).
Result<void> fetch_chunk(const RemoteDrop& remote, const OpenedDrop& drop, std::uint32_t index,
                         bool first, crypto::Bytes& plaintext) {
  const auto decrypt_failed = [&](const std::string& text) {
    return step_failed("decrypt chunk " + std::to_string(index), text);
  };
  auto opener = drop.key.chunk_opener(remote.drop_key, index, plaintext);
  if (!opener) return decrypt_failed(opener.error());
  const Route route = routes::download_chunk(index);
  const Header headers[] = {{"X-Session-Id", drop.session_id}};
  std::optional<std::string> open_error;
  const BodyConsumer open = [&](crypto::ByteView bytes) -> Result<void> {
    if (auto opened = opener->update(bytes); !opened) {
      open_error = opened.error();
      return fail("decrypt failed");
    }
    return {};
  };
  auto reply = remote.client.send(remote.server, route, headers, {}, open);
  if (open_error) return decrypt_failed(*open_error);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->success()) {
    const bool refused = first && reply->status >= 400 && reply->status < 500;
    Error error = read_error(std::move(*reply), route.failure_label);
    return fail(refused ? std::move(error).of_kind(FailureKind::session_refused)
                        : std::move(error));
  }
  if (reply->body_error) return fail(std::move(*reply->body_error).context(route.parse_context));
  if (auto opened = opener->finish(); !opened) return decrypt_failed(opened.error());
  return {};
}

// The writer: opened chunks in order into the file, through the decoder when there is one.
// Writes to a regular file never return EINTR, so it looks at the interrupt flag itself:
// before each piece it writes, and once more when it has nothing left to write.
struct Writer {
  Receiver<OpenedChunk> opened;
  Sender<crypto::Bytes> free_buffers;
  OutputFile& file;
  crypto::BrotliDecoder* decoder;  // null for an uncompressed drop
  std::uint64_t& saved;
  const ChunkSaved* chunk_saved;  // null when nothing is told
  Progress& display;              // follows the bytes written

  Result<void> run() {
    std::optional<Error> write_error;
    const crypto::BrotliSink write_decompressed = [&](crypto::ByteView bytes) {
      if (interrupted()) {
        write_error = interruption();
        return std::string("interrupted");
      }
      if (auto written = file.write_all(bytes); !written) {
        write_error = std::move(written.error()).context("writing decompressed payload to disk");
        return std::string("write failed");
      }
      saved += bytes.size();
      display.inc(bytes.size());
      return std::string();
    };
    while (std::optional<OpenedChunk> chunk = opened.recv()) {
      if (interrupted()) return fail(interruption());
      if (decoder != nullptr) {
        if (auto decoded = decoder->write(chunk->plaintext, write_decompressed); !decoded) {
          if (write_error) return fail(std::move(*write_error));
          return step_failed("brotli decompress", decoded.error());
        }
      } else {
        const std::string context = "writing chunk " + std::to_string(chunk->index) + " to disk";
        if (auto written = file.write_all(chunk->plaintext); !written) {
          return fail(std::move(written.error()).context(context));
        }
        saved += chunk->plaintext.size();
        display.inc(chunk->plaintext.size());
        // Counted as saved only once it is on the disk.
        if (chunk_saved != nullptr) {
          if (auto synced = file.sync(); !synced) {
            return fail(std::move(synced.error()).context(context));
          }
          (*chunk_saved)(chunk->index + 1, saved);
        }
      }
      (void)free_buffers.send(std::move(chunk->plaintext));
    }
    // The channel also gives up on an interrupt, with chunks still to come.
    if (interrupted()) return fail(interruption());
    return {};
  }
};

}  // namespace

Result<std::uint64_t> save_chunks(const RemoteDrop& remote, const OpenedDrop& drop,
                                  OutputFile& file, Progress& display,
                                  const ChunkSaved* chunk_saved) {
  std::optional<crypto::BrotliDecoder> decoder;
  if (drop.compressed) {
    auto made = crypto::BrotliDecoder::create(*drop.file_size, memory_for(*drop.file_size));
    if (!made) return step_failed("brotli decompress", made.error());
    decoder = std::move(*made);
  }

  // Written by the writer; read once it has been joined.
  std::uint64_t saved = drop.resume.resumed_length;
  auto opened_channel = make_channel<OpenedChunk>(1);
  Sender<OpenedChunk>& to_writer = opened_channel.first;
  auto free_channel = make_channel<crypto::Bytes>(PLAINTEXT_BUFFERS);
  Sender<crypto::Bytes>& free_sender = free_channel.first;
  Receiver<crypto::Bytes>& free_buffers = free_channel.second;
  // Room for a chunk as this client cuts them, so the first two do not grow by copying;
  // only the pages written are ever touched.
  for (std::size_t i = 0; i < PLAINTEXT_BUFFERS; ++i) {
    crypto::Bytes buffer = pooled_bytes();
    buffer.reserve(CHUNK_SIZE);
    (void)free_sender.send(std::move(buffer));
  }
  Task writer(Task::Policy::join,
              [w = Writer{std::move(opened_channel.second), std::move(free_sender), file,
                          decoder ? &*decoder : nullptr, saved, chunk_saved, display}]() mutable {
                return w.run();
              });

  // Opening happens here, so a chunk that does not open ends the download before the
  // next request; the writer may still be busy with the chunk before it.
  const Result<void> fetched = [&]() -> Result<void> {
    std::uint64_t opened_bytes = drop.resume.resumed_length;
    for (std::uint32_t index = drop.resume.first_chunk; index < drop.chunk_count; ++index) {
      std::optional<crypto::Bytes> plaintext = free_buffers.recv();
      if (!plaintext) {
        if (interrupted()) return fail(interruption());
        return {};  // the writer has stopped: its error tells why
      }
      auto chunk = fetch_chunk(remote, drop, index, index == drop.resume.first_chunk, *plaintext);
      if (!chunk) return chunk;
      opened_bytes += plaintext->size();
      // Past the declared size, decompressed output would be refused by the decoder.
      if (!decoder) {
        if (auto within = check_within_size(opened_bytes, drop.file_size); !within) {
          return within;
        }
      }
      if (!to_writer.send(OpenedChunk{index, std::move(*plaintext)})) {
        if (interrupted()) return fail(interruption());
        return {};
      }
    }
    return {};
  }();
  to_writer.release();  // the writer ends once it has written what it was given

  auto joined = writer.join();
  if (!joined) return fail(std::move(joined.error()).context("writer join"));
  // The writer's error concerns an earlier chunk than a failed fetch after it.
  if (!*joined) return fail(std::move(joined->error()));
  if (!fetched) return fail(std::move(fetched.error()));
  // Whatever was written, an interrupted download is never taken for a complete one.
  if (interrupted()) return fail(interruption());
  if (decoder) {
    if (auto finished = decoder->finish(); !finished) {
      return step_failed("brotli decompress", finished.error());
    }
  }
  if (auto complete = check_complete_size(saved, drop.file_size); !complete) {
    return fail(std::move(complete.error()));
  }
  return saved;
}

}  // namespace hushpost
