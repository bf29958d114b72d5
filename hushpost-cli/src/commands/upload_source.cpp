// Reading an upload's file in pieces, twice when it must, and making sure it is one file.
#include "commands/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "commands/read_ahead.hpp"
#include "common/interrupt.hpp"
#include "common/local_file.hpp"
#include "hushpost/compress.hpp"

namespace hushpost {
namespace {

// What identifies the file between its two reads.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  decltype(stat::st_mtim) modified{};
  decltype(stat::st_ctim) changed{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Error os_error(int err) { return Error::msg(std::strerror(err)); }

}  // namespace

struct UploadSource::State {
  std::filesystem::path path;
  int fd = -1;  // open while the file is to be read again
  FileIdentity identity;
  std::uint64_t file_size = 0;
  std::uint64_t compressed_size = 0;
  bool compressed = false;
  XXH64_hash_t fingerprint = 0;
  // The payload when it is held in memory: the compressed form within the budget, or
  // either form of a source that can be read only once. Held in segments, so the
  // transfer can free what it has taken while it takes the rest.
  std::vector<crypto::Bytes> kept;
  bool kept_is_payload = false;
  bool kept_handed_over = false;

  void keep(crypto::ByteView bytes) {
    while (!bytes.empty()) {
      if (kept.empty() || kept.back().size() == KEPT_SEGMENT) {
        // A small file's form needs little room; the segment grows if it needs more.
        kept.emplace_back().reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(KEPT_SEGMENT, file_size_hint())));
      }
      const std::size_t n = std::min(bytes.size(), KEPT_SEGMENT - kept.back().size());
      crypto::append_bytes(kept.back(), bytes.first(n));
      bytes = bytes.subspan(n);
    }
  }
  void drop_kept() { std::vector<crypto::Bytes>().swap(kept); }
  // The size the file had when it was opened (the first pass counts file_size as it reads).
  [[nodiscard]] std::uint64_t file_size_hint() const {
    return static_cast<std::uint64_t>(std::max<off_t>(identity.size, 0));
  }

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  Error reading(Error cause) const { return std::move(cause).context("reading " + path.string()); }
  Error changed() const {
    return reading(Error::msg("the file changed while it was being uploaded"));
  }

  // Reads the whole file in pieces, handing each to `take`, and fingerprints it. False
  // from `take` stops early. Returns the fingerprint, or nothing when stopped. Both passes
  // cut the file at the same places, so the encoder sees the same pieces twice.
  template <class Take>
  Result<std::optional<XXH64_hash_t>> read_all(Take&& take) const {
    ReadAhead pieces(fd, READ_PIECE, file_size_hint());
    for (;;) {
      if (interrupted()) return fail(interruption());
      auto read = pieces.next();
      if (!read) return fail(reading(std::move(read.error())));
      if (read->empty()) break;
      auto taken = take(*read);
      if (!taken) return fail(std::move(taken.error()));
      if (!*taken) return std::optional<XXH64_hash_t>();
    }
    return std::optional<XXH64_hash_t>(pieces.digest());
  }

  // The file is the one the first pass read: same identity now as then.
  Result<void> check_unchanged() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(reading(os_error(errno)));
    if (!(identity_of(st) == identity)) return fail(changed());
    return {};
  }
};

UploadSource::UploadSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
UploadSource::UploadSource(UploadSource&&) noexcept = default;
UploadSource& UploadSource::operator=(UploadSource&&) noexcept = default;
UploadSource::~UploadSource() = default;

std::uint64_t UploadSource::file_size() const noexcept { return state_->file_size; }
bool UploadSource::compressed() const noexcept { return state_->compressed; }
std::uint64_t UploadSource::payload_size() const noexcept {
  return state_->compressed ? state_->compressed_size : state_->file_size;
}

Result<UploadSource> UploadSource::scan(const std::filesystem::path& path, std::uint64_t budget,
                                        const ScanProgress& progress) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd < 0) return fail(s->reading(os_error(errno)));
  struct stat st {};
  if (::fstat(s->fd, &st) != 0) return fail(s->reading(os_error(errno)));

  if (!S_ISREG(st.st_mode)) {
    // A pipe, a FIFO or a device gives its bytes once, to this descriptor: hold them, and
    // their Brotli form.
    auto contents = read_to_end(s->fd, path);
    ::close(std::exchange(s->fd, -1));
    if (!contents) return fail(std::move(contents.error()));
    auto packed = crypto::brotli_compress(*contents);
    if (!packed) return fail(packed.error());
    s->file_size = contents->size();
    s->compressed_size = packed->size();
    s->compressed = s->compressed_size + COMPRESSION_MIN_GAIN < s->file_size;
    s->kept.push_back(s->compressed ? std::move(*packed) : std::move(*contents));
    s->kept_is_payload = true;
    return UploadSource(std::move(s));
  }

  s->identity = identity_of(st);
  if (progress) progress(0, static_cast<std::uint64_t>(st.st_size));
  auto encoder = crypto::BrotliEncoder::create(s->file_size_hint());
  if (!encoder) return fail(encoder.error());
  bool kept_dropped = false;
  std::uint64_t fed = 0;  // bytes given to the encoder
  const crypto::BrotliSink keep = [&](crypto::ByteView out) {
    s->compressed_size += out.size();
    if (kept_dropped) return std::string();
    if (s->compressed_size > budget || (fed >= KEEP_TRIAL && s->compressed_size * 16 >= fed * 15)) {
      kept_dropped = true;
      s->drop_kept();
    } else {
      s->keep(out);
    }
    return std::string();
  };
  auto print = s->read_all([&](crypto::ByteView piece) -> Result<bool> {
    fed += piece.size();
    if (auto written = encoder->write(piece, keep); !written) return fail(written.error());
    s->file_size += piece.size();
    if (progress) progress(s->file_size, static_cast<std::uint64_t>(st.st_size));
    return true;
  });
  if (!print) return fail(std::move(print.error()));
  if (auto finished = encoder->finish(keep); !finished) return fail(finished.error());
  s->fingerprint = **print;
  // Changed during this pass: its compressed form may mix two versions.
  if (auto same = s->check_unchanged(); !same) return fail(std::move(same.error()));

  s->compressed = s->compressed_size + COMPRESSION_MIN_GAIN < s->file_size;
  s->kept_is_payload = s->compressed && !kept_dropped;
  if (!s->kept_is_payload) s->drop_kept();
  return UploadSource(std::move(s));
}

Result<void> UploadSource::replay(const PayloadSink& give) const {
  const State& s = *state_;
  if (s.kept_is_payload) {
    if (s.kept_handed_over) return fail("the payload was handed over already");
    for (const crypto::Bytes& segment : s.kept) {
      if (!give(segment)) break;
    }
    return {};
  }

  // The transfer was announced with this payload's length; a file that changed between
  // the passes may compress to more, which is never handed on.
  std::uint64_t given = 0;
  bool too_long = false;
  const PayloadSink sink = [&](crypto::ByteView bytes) {
    given += bytes.size();
    if (given > payload_size()) {
      too_long = true;
      return false;
    }
    return give(bytes);
  };

  std::optional<crypto::BrotliEncoder> encoder;
  if (s.compressed) {
    auto made = crypto::BrotliEncoder::create(s.file_size);
    if (!made) return fail(made.error());
    encoder = std::move(*made);
  }
  bool stopped = false;
  const crypto::BrotliSink pass_on = [&](crypto::ByteView out) {
    if (sink(out)) return std::string();
    stopped = true;
    return std::string("stopped");
  };
  std::uint64_t size = 0;
  auto print = s.read_all([&](crypto::ByteView piece) -> Result<bool> {
    size += piece.size();
    if (size > s.file_size) return false;  // grown: found changed below
    if (!encoder) return sink(piece);
    if (auto written = encoder->write(piece, pass_on); !written) {
      if (stopped) return false;
      return fail(written.error());
    }
    return true;
  });
  if (!print) return fail(std::move(print.error()));
  if (too_long || size > s.file_size) return fail(s.changed());
  if (!*print) return {};  // nobody takes more
  if (size != s.file_size || **print != s.fingerprint) return fail(s.changed());
  if (auto same = s.check_unchanged(); !same) return fail(std::move(same.error()));
  if (encoder) {
    if (auto finished = encoder->finish(pass_on); !finished) {
      if (too_long) return fail(s.changed());
      if (stopped) return {};
      return fail(finished.error());
    }
  }
  if (given != payload_size()) return fail(s.changed());
  return {};
}

Result<void> UploadSource::hand_over(const PayloadSink& give) {
  State& s = *state_;
  if (!s.kept_is_payload) return replay(give);
  if (s.kept_handed_over) return fail("the payload was handed over already");
  s.kept_handed_over = true;
  bool more = true;
  for (crypto::Bytes& segment : s.kept) {
    if (more) more = give(segment);
    crypto::Bytes().swap(segment);
  }
  return {};
}

}  // namespace hushpost
