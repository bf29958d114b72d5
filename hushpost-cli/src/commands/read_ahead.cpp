// The reading thread of ReadAhead: free buffers in, filled pieces out.
#include "commands/read_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/channel.hpp"

namespace hushpost {
namespace {

// Pieces in turn: one being read, one waiting, one with the caller.
constexpr std::size_t PIECES = 3;

struct Piece {
  crypto::Bytes bytes;  // sized to what was read
  std::optional<Error> error;
};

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

// Fills `piece` from `offset` on with up to `piece_size` bytes, to the end of the file.
// The buffer starts at the size the file should still have, plus one byte to see its
// end, and grows to the whole piece only if the file turns out longer.
Result<std::size_t> read_piece(int fd, crypto::Bytes& piece, std::uint64_t offset,
                               std::size_t piece_size, std::uint64_t expected_size) {
  const std::uint64_t expected_left = expected_size - std::min(offset, expected_size);
  piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, expected_left + 1)));
  std::size_t used = 0;
  while (used < piece_size) {
    if (used == piece.size()) piece.resize(piece_size);
    const ssize_t n =
        ::pread(fd, piece.data() + used, piece.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::msg(std::strerror(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace

struct ReadAhead::State {
  std::pair<Sender<Piece>, Receiver<Piece>> filled = make_channel<Piece>(PIECES - 1);
  std::pair<Sender<crypto::Bytes>, Receiver<crypto::Bytes>> free =
      make_channel<crypto::Bytes>(PIECES);
  std::optional<crypto::Bytes> current;  // the caller's piece
  XXH64_hash_t digest = 0;               // written by the reader before it ends the filled channel
  std::thread reader;

  void read(int fd, std::size_t piece_size, std::uint64_t expected_size, std::uint64_t start,
            std::uint64_t length) {
    Fingerprint print;
    const std::uint64_t end = start + std::min(length, UINT64_MAX - start);
    for (std::uint64_t offset = start;;) {
      std::optional<crypto::Bytes> buffer = free.second.recv();
      if (!buffer) break;  // the caller has stopped
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, end - offset));
      auto used = read_piece(fd, *buffer, offset, wanted, expected_size);
      if (!used) {
        (void)filled.first.send(Piece{{}, std::move(used.error())});
        break;
      }
      buffer->resize(*used);
      print.update(*buffer);
      offset += *used;
      if (*used == 0) {
        digest = print.digest();
        break;
      }
      if (!filled.first.send(Piece{std::move(*buffer), std::nullopt})) break;
    }
    filled.first.release();
  }
};

ReadAhead::ReadAhead(int fd, std::size_t piece_size, std::uint64_t expected_size,
                     std::uint64_t start, std::uint64_t length)
    : state_(std::make_unique<State>()) {
  for (std::size_t i = 0; i < PIECES; ++i) (void)state_->free.first.send(crypto::Bytes());
  state_->reader =
      std::thread([state = state_.get(), fd, piece_size, expected_size, start, length] {
        state->read(fd, piece_size, expected_size, start, length);
      });
}

ReadAhead::~ReadAhead() {
  // Whatever the reader waits on then answers at once: no free buffer, nobody to fill for.
  state_->free.first.release();
  state_->filled.second.release();
  state_->reader.join();
}

Result<crypto::ByteView> ReadAhead::next() {
  if (state_->current)
    (void)state_->free.first.send(std::move(*std::exchange(state_->current, std::nullopt)));
  std::optional<Piece> piece = state_->filled.second.recv();
  if (!piece) return crypto::ByteView();
  if (piece->error) return fail(std::move(*piece->error));
  state_->current = std::move(piece->bytes);
  return crypto::ByteView(*state_->current);
}

XXH64_hash_t ReadAhead::digest() const noexcept { return state_->digest; }

}  // namespace hushpost
