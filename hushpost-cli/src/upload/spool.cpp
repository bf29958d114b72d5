// The sealed temporary file of compressed segments.
#include "upload/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

#include "hushpost/envelope.hpp"
#include "hushpost/random.hpp"
#include "memory/buffer_pool.hpp"

namespace hushpost {
namespace {

// Hands out a nameless file as an append-only store of sealed records. Creation opens the file and
// draws the key; after that both are only read, and the mutex guards just the two counters. A
// write first claims a number and a byte range, then seals and writes with no lock held. The
// record it returns is what a later read needs to find the bytes and rebuild the associated data
// they were sealed with.
constexpr std::size_t SPOOL_KEY_LEN = 32;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// A record is bound to its number: read back, it opens only where it was written.
std::string record_aad(std::uint64_t number) { return "hushpost:spool:" + std::to_string(number); }

// An open descriptor of a new file in `dir` that no name leads to.
Result<int> open_unnamed(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors mean O_TMPFILE itself is not supported (EISDIR comes from kernels that do not
  // know the flag). Others, such as a missing directory, are returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_error(errno));
  // mkostemp writes the chosen name over the X's in this string, so unlink gets the real one.
  std::string name = (dir / "hushpost-spool-XXXXXX").string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (named < 0) return fail(os_error(errno));
  ::unlink(name.c_str());
  return named;
}

}  // namespace

struct Spool::State {
  int fd = -1;
  crypto::SecretBytes key;
  std::mutex mutex;  // over where the next record goes
  std::uint64_t size = 0;
  std::uint64_t records = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Spool::Spool(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

std::filesystem::path Spool::default_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/tmp";
}

Result<Spool> Spool::create(const std::filesystem::path& dir) {
  auto state = std::make_unique<State>();
  auto fd = open_unnamed(dir);
  if (!fd)
    return fail(std::move(fd.error()).context("creating a temporary file in " + dir.string()));
  // From here the state owns the descriptor, so a failure to draw the key still closes it.
  state->fd = *fd;
  auto key = crypto::random_bytes(SPOOL_KEY_LEN);
  if (!key) return step_failed("rng", key.error());
  state->key = crypto::SecretBytes(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return Spool(std::move(state));
}

Result<SpoolRecord> Spool::write(crypto::ByteView bytes) {
  State& s = *state_;
  SpoolRecord record;
  {
    const std::lock_guard lock(s.mutex);
    // With an overhead of E, writes of 100 and 50 bytes get record 0 at offset 0 and record 1 at
    // 100 + E. A claim is not given back if sealing or writing then fails: its range stays a gap,
    // still counted in size.
    record = SpoolRecord{s.records++, s.size, bytes.size() + crypto::ENVELOPE_OVERHEAD};
    s.size += record.sealed_size;
  }
  crypto::Bytes sealed = pooled_bytes();
  sealed.resize(static_cast<std::size_t>(record.sealed_size));
  if (auto made = crypto::seal_with_aad_into(
          s.key.view(), crypto::as_bytes(record_aad(record.number)), bytes, sealed);
      !made) {
    return step_failed("encrypt spool", made.error());
  }
  for (std::size_t done = 0; done < sealed.size();) {
    // Writing at an explicit offset leaves the shared file position alone, so threads fill their
    // own ranges in parallel.
    const ssize_t n = ::pwrite(s.fd, sealed.data() + done, sealed.size() - done,
                               static_cast<off_t>(record.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return fail(os_error(ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  return record;
}

Result<crypto::Bytes> Spool::read(const SpoolRecord& record) const {
  // Keeps the subtraction that sizes the opened buffer from wrapping below zero.
  if (record.sealed_size < crypto::ENVELOPE_OVERHEAD) return fail("spooled data was altered");
  crypto::Bytes sealed = pooled_bytes();
  sealed.resize(static_cast<std::size_t>(record.sealed_size));
  for (std::size_t done = 0; done < sealed.size();) {
    const ssize_t n = ::pread(state_->fd, sealed.data() + done, sealed.size() - done,
                              static_cast<off_t>(record.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    // The file ends before the record does.
    if (n == 0) return fail("spooled data was altered");
    done += static_cast<std::size_t>(n);
  }
  crypto::Bytes opened = pooled_bytes();
  opened.resize(sealed.size() - crypto::ENVELOPE_OVERHEAD);
  if (!crypto::open_with_aad_into(state_->key.view(), crypto::as_bytes(record_aad(record.number)),
                                  sealed, opened)) {
    return fail("spooled data was altered");
  }
  return opened;
}

std::uint64_t Spool::size() const noexcept {
  // Writers may be moving the counter meanwhile.
  const std::lock_guard lock(state_->mutex);
  return state_->size;
}

}  // namespace hushpost
