// The reading thread of ReadAhead: free buffers in, filled pieces out.
#include "upload/read_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/channel.hpp"
#include "common/task.hpp"
#include "memory/buffer_pool.hpp"

namespace hushpost {
namespace {

// Pieces in turn: one being read, one waiting, one with the caller.
constexpr std::size_t PIECES = 3;

// A streaming fingerprint.
class Fingerprint {
 public:
  Fingerprint() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;
  ~Fingerprint() { XXH3_freeState(state_); }
  void update(crypto::ByteView bytes) { XXH3_64bits_update(state_, bytes.data(), bytes.size()); }
  [[nodiscard]] XXH64_hash_t digest() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

// Fills `piece` from `offset` on with up to `piece_size` bytes, to the end of the source.
// The buffer starts at the size the source should still have, plus one byte to see its
// end, and grows to the whole piece only if it turns out longer.
Result<std::size_t> read_piece(const ReadAt& read_at, crypto::Bytes& piece, std::uint64_t offset,
                               std::size_t piece_size, std::uint64_t expected_size) {
  const std::uint64_t expected_left = expected_size - std::min(offset, expected_size);
  piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, expected_left + 1)));
  std::size_t used = 0;
  while (used < piece_size) {
    if (used == piece.size()) piece.resize(piece_size);
    auto n = read_at(offset + used, std::span(piece.data() + used, piece.size() - used));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  return used;
}

// pread to the end of the range, retried when a signal cut it short.
ReadAt read_file_at(int fd) {
  return [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::msg(std::strerror(errno)));
    }
  };
}

}  // namespace

struct ReadAhead::State {
  // Pieces sized to what was read, in order; closed once the reader has ended.
  std::pair<Sender<crypto::Bytes>, Receiver<crypto::Bytes>> filled =
      make_channel<crypto::Bytes>(PIECES - 1);
  std::pair<Sender<crypto::Bytes>, Receiver<crypto::Bytes>> free =
      make_channel<crypto::Bytes>(PIECES);
  std::optional<crypto::Bytes> current;  // the caller's piece
  XXH64_hash_t digest = 0;               // written by the reader, read once it is joined
  std::optional<Task> reader;            // last: stopped and joined before the channels go

  // Ends at the end of the range, at an OS error (its outcome), or once the caller has
  // stopped. `out` is its own, so the filled channel closes however the reading ends.
  Result<void> read(Sender<crypto::Bytes> out, const ReadAt& read_at, std::size_t piece_size,
                    std::uint64_t expected_size, std::uint64_t start, std::uint64_t length) {
    Fingerprint print;
    const std::uint64_t end = start + std::min(length, UINT64_MAX - start);
    for (std::uint64_t offset = start;;) {
      std::optional<crypto::Bytes> buffer = free.second.recv();
      if (!buffer) return {};  // the caller has stopped
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, end - offset));
      auto used = read_piece(read_at, *buffer, offset, wanted, expected_size);
      if (!used) return fail(std::move(used.error()));
      buffer->resize(*used);
      print.update(*buffer);
      offset += *used;
      if (*used == 0) {
        if (wanted == 0) {
          if (auto ended = read_at(offset, {}); !ended) return fail(std::move(ended.error()));
        }
        digest = print.digest();
        return {};
      }
      if (!out.send(std::move(*buffer))) return {};
    }
  }
};

ReadAhead::ReadAhead(int fd, std::size_t piece_size, std::uint64_t expected_size,
                     std::uint64_t start, std::uint64_t length)
    : ReadAhead(read_file_at(fd), piece_size, expected_size, start, length) {}

ReadAhead::ReadAhead(ReadAt read_at, std::size_t piece_size, std::uint64_t expected_size,
                     std::uint64_t start, std::uint64_t length)
    : state_(std::make_unique<State>()) {
  // Pieces of a mapping's size come from the pool: each segment's reader reuses pages an
  // earlier one touched rather than faulting in new ones.
  for (std::size_t i = 0; i < PIECES; ++i) {
    (void)state_->free.first.send(piece_size >= MAPPED_MIN ? pooled_bytes() : crypto::Bytes());
  }
  state_->reader.emplace(
      Task::Policy::join,
      [state = state_.get(), out = std::move(state_->filled.first), read_at = std::move(read_at),
       piece_size, expected_size, start, length]() mutable {
        return state->read(std::move(out), read_at, piece_size, expected_size, start, length);
      });
}

ReadAhead::~ReadAhead() {
  // Whatever the reader waits on then answers at once: no free buffer, nobody to fill for.
  state_->free.first.release();
  state_->filled.second.release();
}

Result<crypto::ByteView> ReadAhead::next() {
  if (state_->current)
    (void)state_->free.first.send(std::move(*std::exchange(state_->current, std::nullopt)));
  if (std::optional<crypto::Bytes> piece = state_->filled.second.recv()) {
    state_->current = std::move(*piece);
    return crypto::ByteView(*state_->current);
  }
  // The reader has ended (or the program was interrupted, and it soon will): how it
  // ended tells the end of the range from a failure.
  if (!state_->reader) return crypto::ByteView();
  auto ended = state_->reader->join();
  state_->reader.reset();
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return fail(std::move(ended->error()));
  return crypto::ByteView();
}

XXH64_hash_t ReadAhead::digest() const noexcept { return state_->digest; }

}  // namespace hushpost
