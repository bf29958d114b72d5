// Saved states: the private folder, the checked read, the atomic write, the MAC, the lock
// and the sweep.
#include "shared/state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include <openssl/evp.h>

#include "common/hex.hpp"
#include "common/printable.hpp"
#include "hushpost/keyed_hash.hpp"
#include "hushpost/random.hpp"
#include "service/http.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOCK_EXTENSION = ".lock";
constexpr std::size_t STATE_KEY_LEN = 32;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// The owner and mode rules of a folder or file, from its status.
Result<void> check_owner_and_mode(const struct stat& st) {
  // The effective user is the one whose rights the opens and writes here run with, and who owns
  // the files they create, so a state this program wrote under the same user passes.
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // Only the write bits of group and others count: modes 0755 and 0644 pass, 0775 and 0666 are
  // refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by other users");
  return {};
}

// Missing folders are made private to the user, as the states they hold.
Result<void> make_folder(const fs::path& folder) {
  // The last folder is tried first, so one that exists costs a single call. EEXIST says only that
  // the name is taken, by whatever it may be; make_kind_folder then checks what stands there. An
  // empty path, the parent of a one-part relative path, ends the recursion.
  if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return fail(os_error(errno));
  // ENOENT means a parent is missing. If only ~/.local exists, the calls climb to it and then make
  // state, hushpost and the kind's folder, in that order, as they return.
  if (auto parent = make_folder(folder.parent_path()); !parent) return parent;
  // Another process may have made the folder since the first attempt, so EEXIST is a success here
  // too.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  return {};
}

// The lengths mark where each text ends: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
// "1:a2:bc". Merely joined, both would be "abc" and share one MAC.
std::string with_length(std::string_view text) {
  return std::to_string(text.size()) + ":" + std::string(text);
}

}  // namespace

std::optional<fs::path> state_root() {
  // A relative XDG_STATE_HOME is to be ignored, as for every XDG base directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "hushpost";
  }
  // An empty HOME counts as unset, since it would give the relative path .local/state/hushpost,
  // which depends on the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "state" / "hushpost";
  }
  return std::nullopt;
}

fs::path kind_folder(const fs::path& root, const StateKind& kind) { return root / kind.folder; }

Result<void> check_private_folder(const fs::path& folder) {
  struct stat st {};
  // lstat describes a link itself, so a link is refused even when it leads to a folder that would
  // pass; stat would report on its target.
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail(os_error(errno).context(printable(folder.string())));
  }
  Result<void> checked = S_ISDIR(st.st_mode)
                             ? check_owner_and_mode(st)
                             : fail(S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder");
  if (!checked) return fail(std::move(checked.error()).context(printable(folder.string())));
  return {};
}

Result<fs::path> make_kind_folder(const fs::path& root, const StateKind& kind) {
  const fs::path folder = kind_folder(root, kind);
  if (auto made = make_folder(folder); !made) {
    return fail(std::move(made.error()).context("creating " + printable(folder.string())));
  }
  // The root counts as much as the kind's folder: whoever may write in the root could rename the
  // subfolder away and put another in its place.
  for (const fs::path& f : {root, folder}) {
    if (auto checked = check_private_folder(f); !checked) return fail(std::move(checked.error()));
  }
  return folder;
}

Result<std::optional<std::string>> read_state(const fs::path& file, const StateKind& kind) {
  // No link is followed, and a FIFO planted in its place does not block the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    // With O_NOFOLLOW a link as the last part of the path gives ELOOP, whose system text speaks of
    // too many levels of links, so it gets words of its own.
    return fail(errno == ELOOP ? Error::msg("a symbolic link") : os_error(errno));
  }
  // A state lies at root/kind/file, so these are the root and the kind's folder. O_NOFOLLOW covers
  // only the last part of the path; a link in place of either folder is caught here.
  for (const fs::path& f : {file.parent_path().parent_path(), file.parent_path()}) {
    if (auto checked = check_private_folder(f); !checked) {
      ::close(fd);
      return fail(std::move(checked.error()));
    }
  }
  struct stat st {};
  Result<std::string> text = [&]() -> Result<std::string> {
    // The status comes from the open descriptor, so the checks apply to the very file that is
    // read, even if its name is given to another meanwhile.
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (auto checked = check_owner_and_mode(st); !checked) return fail(std::move(checked.error()));
    if (static_cast<std::uint64_t>(st.st_size) > kind.max_size) {
      return fail("larger than " + std::to_string(kind.max_size) + " bytes");
    }
    // One byte more than the cap shows a file that grew since fstat.
    std::string out(kind.max_size + 1, '\0');
    std::size_t used = 0;
    while (used < out.size()) {
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    // With a cap of 100 the buffer holds 101 bytes: a file of exactly 100 ends with 100 used and
    // passes, while one that grew to 150 stops at 101 and is refused.
    if (used > kind.max_size)
      return fail("larger than " + std::to_string(kind.max_size) + " bytes");
    out.resize(used);
    return out;
  }();
  ::close(fd);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_state(const fs::path& file, const StateKind& kind, std::string_view text) {
  const fs::path root = file.parent_path().parent_path();
  // The root is found by going two levels up, so the path must have the shape
  // root/kind.folder/file. A file under another kind's folder is refused before anything is made.
  if (file.parent_path() != kind_folder(root, kind)) return fail("not a folder of states");
  if (auto made = make_kind_folder(root, kind); !made) return fail(std::move(made.error()));
  std::uint8_t random[6] = {};
  (void)crypto::fill_random(random);
  // The temporary file is in the target's own folder because rename replaces a name in one step
  // only within one file system. Its extension is ".tmp-" and the digits, not ".json", so
  // sweep_states passes over one left by a crash.
  const fs::path temporary = file.string() + ".tmp-" + lower_hex(random);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  bool written = true;
  // write may take only a part: if 4 of 10 bytes go, the next turn offers the other 6. Empty text
  // skips the loop and makes an empty file.
  for (std::string_view rest = text; written && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The sync must come before the rename; otherwise a crash could leave the state's name on
  // content that never reached the disk.
  written = written && ::fsync(fd) == 0;
  // Kept at once, as close may change errno.
  int err = errno;
  ::close(fd);
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = false;
    err = errno;
  }
  // Only a successful rename touches the old state, so after a failure it still stands and just
  // the temporary file has to go.
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(os_error(err != 0 ? err : EIO));
  }
  return {};
}

void remove_state(const fs::path& file) noexcept { ::unlink(file.c_str()); }

void report_refused_state(const fs::path& file, const Error& why) {
  std::string line = "ignoring the saved state " + printable(file.string());
  for (const std::string& m : why.chain()) line += ": " + m;
  std::cerr << line << "\n";
}

std::string state_server(std::string_view server) { return std::string(server_base(server)); }

std::filesystem::path state_file_named(const std::filesystem::path& folder,
                                       std::string_view identity) {
  // The first 32 hex digits are 128 bits of the digest. The same identity gives the same name in
  // every run, so a state is found again without an index.
  return folder / (sha256_hex(identity).substr(0, 32) + std::string(STATE_EXTENSION));
}

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which become 64
  // hex digits.
  return lower_hex(std::span(digest).first(length));
}

crypto::SecretBytes state_key(std::string_view secret, const StateKind& kind) {
  auto key = crypto::hkdf_sha256(crypto::as_bytes(secret), {}, crypto::as_bytes(kind.domain),
                                 STATE_KEY_LEN);
  // A fixed length well within HKDF's limit.
  return key ? std::move(*key) : crypto::SecretBytes();
}

std::string state_mac(const crypto::SecretBytes& key, std::span<const StateMember> members) {
  std::string message;
  // The order is part of the message, so whoever checks a state must list its members in the order
  // used when the MAC was made.
  for (const StateMember& m : members) message += with_length(m.name) + with_length(m.value);
  return lower_hex(crypto::hmac_sha256(key.view(), crypto::as_bytes(message)));
}

bool mac_matches(const crypto::SecretBytes& key, std::span<const StateMember> members,
                 std::string_view mac_hex) {
  const std::string expected = state_mac(key, members);
  // The hex texts are compared without decoding, so a MAC written in upper case does not match.
  return crypto::equal_tags(crypto::as_bytes(expected), crypto::as_bytes(mac_hex));
}

fs::path lock_file(const fs::path& state_file) {
  fs::path lock = state_file;
  // A state "x.json" gets the lock "x.lock", an ending that sweep_states does not take for a
  // state.
  lock.replace_extension(LOCK_EXTENSION);
  return lock;
}

Result<std::optional<StateLock>> StateLock::try_lock(const fs::path& state_file) {
  const fs::path path = lock_file(state_file);
  // O_CREAT makes the file but not its folder, which must exist by now. O_CLOEXEC matters because
  // a flock belongs to the open file: a child program that inherited the descriptor could keep the
  // lock after this process closed it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno).context("locking " + printable(path.string())));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(Error::msg("not a file of yours").context("locking " + printable(path.string())));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // LOCK_NB makes flock return at once. A lock held elsewhere is an answer and not a failure, so
    // the caller must tell an empty optional from an error.
    if (err == EWOULDBLOCK) return std::optional<StateLock>();
    return fail(os_error(err).context("locking " + printable(path.string())));
  }
  return std::optional<StateLock>(StateLock(fd));
}

// The source is left with -1 so that its destructor closes nothing. Otherwise the temporary in
// try_lock would release the lock on its way into the optional.
StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

void sweep_states(const fs::path& root, const StateKind& kind,
                  const std::function<SweepVerdict(const fs::path&, std::string_view)>& judge) {
  const fs::path folder = kind_folder(root, kind);
  // A missing folder ends the sweep silently, as in a first run, and so does one that fails the
  // checks.
  if (!check_private_folder(root) || !check_private_folder(folder)) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != STATE_EXTENSION) continue;
    auto text = read_state(file, kind);
    if (!text) {
      report_refused_state(file, text.error());
      continue;
    }
    // The text is absent when the file vanished between the listing and the read; the judge is not
    // called for it.
    if (!*text || judge(file, **text) != SweepVerdict::remove) continue;
    remove_state(file);
    ::unlink(lock_file(file).c_str());
  }
}

}  // namespace hushpost
