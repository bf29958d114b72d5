// Storage in a data directory, with crash-safe writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ids.hpp"
#include "storage.hpp"

namespace hushpost::devserver {

namespace fs = std::filesystem;

namespace {
// Keeps each drop in a directory named by its key, holding a JSON record and one file per chunk.
// The record decides whether a drop exists: load() deletes a directory without one. So
// save_record(), which also makes the directory, comes before put_chunk(), and remove_record()
// before remove_files(). An exclusive lock on the data directory is held for as long as the
// storage object lives.
constexpr std::string_view RECORD_FILE = "drop.json";

std::string chunk_file(std::uint32_t index) { return "chunk-" + std::to_string(index); }

class DiskStorage final : public Storage {
 public:
  DiskStorage(fs::path root, int lock_fd, WarningSink warn)
      : root_(std::move(root)), drops_(root_ / "drops"), lock_fd_(lock_fd), warn_(std::move(warn)) {}

  // Closing the descriptor releases the lock; the LOCK file itself stays behind.
  ~DiskStorage() override { ::close(lock_fd_); }

  // A drop that cannot be read is warned about and skipped; only a failure to walk the drops
  // directory fails the whole load.
  IoResult<std::vector<DropRecord>> load() override {
    std::vector<DropRecord> records;
    std::error_code ec;
    for (fs::directory_iterator it(drops_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path dir = it->path();
      const std::string name = dir.filename().string();
      std::error_code type_ec;
      // The name is checked first because remove_files() below deletes recursively by that name.
      if (!is_valid_id(name) || !it->is_directory(type_ec)) {
        warn_("ignoring " + dir.string() + ": not a drop directory");
        continue;
      }
      remove_temporary_files(dir);
      const fs::path record_path = dir / RECORD_FILE;
      std::error_code exists_ec;
      // Deletes only when the record is known to be absent. If the check itself fails, the drop
      // goes on to the read below, so a passing error does not cost its chunks.
      if (!fs::exists(record_path, exists_ec) && !exists_ec) {
        // Created but never recorded, or removal cut short: nothing of it was ever served.
        remove_files(name);
        continue;
      }
      auto text = read_whole_file(record_path);
      if (!text) {
        warn_("skipping drop " + name + ": " + text.error());
        continue;
      }
      auto record = record_from_json(*text);
      // Later calls build their paths from the record's key, so a record under another name would
      // lead to the wrong directory.
      if (!record || record->drop_key != name) {
        warn_("skipping drop " + name + ": unreadable record " + record_path.string());
        continue;
      }
      records.push_back(std::move(*record));
    }
    if (ec) {
      return tl::unexpected("reading " + drops_.string() + ": " + ec.message());
    }
    return records;
  }

  IoResult<void> save_record(const DropRecord& record) override {
    const auto dir = drop_dir(record.drop_key);
    // An existing directory is the normal case when a record is saved again. A new one is synced
    // into its parent before the record is written, so a crash cannot lose the directory entry
    // afterwards.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (auto synced = sync_directory(drops_); !synced) {
        return synced;
      }
    } else if (errno != EEXIST) {
      return tl::unexpected("create " + dir.string() + ": " + std::strerror(errno));
    }
    return write_file_durably(dir, RECORD_FILE, record_to_json(record));
  }

  IoResult<void> put_chunk(const std::string& drop_key, std::uint32_t index,
                           SharedBytes envelope) override {
    return write_file_durably(drop_dir(drop_key), chunk_file(index), *envelope);
  }

  // Reads the file anew on each call, so the returned bytes stay valid after the drop's files are
  // removed.
  IoResult<SharedBytes> get_chunk(const std::string& drop_key,
                                  std::uint32_t index) const override {
    auto data = read_whole_file(drop_dir(drop_key) / chunk_file(index));
    if (!data) {
      return tl::unexpected(data.error());
    }
    return share_bytes(std::move(*data));
  }

  void remove_record(const std::string& drop_key) override {
    const auto dir = drop_dir(drop_key);
    std::error_code ec;
    // A record already gone gives false with no error, so removing twice is silent. The sync keeps
    // a crash from bringing back a record whose chunks were deleted next.
    if (fs::remove(dir / RECORD_FILE, ec)) {
      if (auto synced = sync_directory(dir); !synced) {
        warn_(synced.error());
      }
    } else if (ec) {
      warn_("removing " + (dir / RECORD_FILE).string() + ": " + ec.message());
    }
  }

  void remove_files(const std::string& drop_key) override {
    const auto dir = drop_dir(drop_key);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      warn_("removing " + dir.string() + ": " + ec.message());
    }
  }

 private:
  // Only called with keys that passed is_valid_id, so the path stays under drops_.
  [[nodiscard]] fs::path drop_dir(const std::string& drop_key) const { return drops_ / drop_key; }

  static void remove_temporary_files(const fs::path& dir) {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(dir, ec)) {
      if (file.path().filename().string().starts_with(TEMP_PREFIX)) {
        fs::remove(file.path(), ec);
      }
    }
  }

  // Must stay declared before drops_, which is initialised from it.
  fs::path root_;
  fs::path drops_;
  // Owned: open for the object's whole life, since the lock lasts only as long as it does.
  int lock_fd_;
  WarningSink warn_;
};
}  // namespace

IoResult<std::unique_ptr<Storage>> open_disk_storage(const fs::path& data_dir, WarningSink warn) {
  // Directories made here are private; an existing data directory keeps its permissions.
  for (const fs::path& dir : {data_dir, data_dir / "drops"}) {
    std::error_code ec;
    if (fs::create_directories(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (ec) {
      return tl::unexpected("create " + dir.string() + ": " + ec.message());
    }
  }
  const auto lock_path = data_dir / "LOCK";
  // Close-on-exec keeps a program started from this process from inheriting the descriptor and
  // with it the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected("open " + lock_path.string() + ": " + std::strerror(errno));
  }
  // Fails at once instead of waiting when another holder has the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return tl::unexpected("data directory " + data_dir.string() +
                            " is in use by another hushpost-devserver");
    }
    return tl::unexpected("lock " + lock_path.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<Storage>(std::make_unique<DiskStorage>(data_dir, fd, std::move(warn)));
}

}  // namespace hushpost::devserver
