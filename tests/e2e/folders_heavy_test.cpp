// Large folders of incompressible files: read twice rather than spooled, so a small or
// unwritable temporary folder does not matter. Heavy (gigabytes on disk): labelled apart
// so that the sanitizer builds can leave it out.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MIB = std::size_t{1} << 20;

class HeavyFolders : public HushpostTest {
 protected:
  // `files` random files of `size` bytes each, different from one another.
  void make_folder(const fs::path& root, int files, std::size_t size) const {
    fs::create_directories(root);
    for (int i = 0; i < files; ++i) {
      std::ofstream(root / ("photo-" + std::to_string(i) + ".jpg"), std::ios::binary)
          << random_bytes_of(size, 100 + static_cast<std::uint64_t>(i));
    }
  }

  // Uploads `folder` with these options, downloads it with -x and compares every file.
  void round_trip(const fs::path& folder, const RunOptions& options) const {
    RunOptions up = options;
    up.cwd = work.path();
    up.timeout = std::chrono::minutes(20);
    const RunResult r =
        run(hushpost_path(),
            {"--server", server.url(), "upload", folder.string(), "-p", PASSWORD, "--json"}, up);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("\"compressed\":false"), std::string::npos) << r.stdout_text;
    const std::string drop_key = nlohmann::json::parse(r.stdout_text)["drop_key"];

    const fs::path out = work.path() / ("out-" + folder.filename().string());
    RunOptions down;
    down.timeout = std::chrono::minutes(20);
    const RunResult d = run(
        hushpost_path(),
        {"--server", server.url(), "download", drop_key, "-p", PASSWORD, "-x", "-o", out.string()},
        down);
    ASSERT_EQ(d.exit_status, 0) << d.stderr_text;
    std::size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_TRUE(read_file(entry.path()) ==
                  read_file(out / folder.filename() / entry.path().filename()))
          << entry.path();
      ++compared;
    }
    EXPECT_GT(compared, 0U);
    fs::remove_all(out);
  }
};

// 2 GiB of photos with $TMPDIR on a 64 MiB tmpfs: nothing of it is spooled.
TEST_F(HeavyFolders, TwoGibibytesOfPhotosWithASmallTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path tmp = work.path() / "small-tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
  const fs::path folder = work.path() / "photos";
  make_folder(folder, 32, 64 * MIB);
  RunOptions options;
  options.env = {{"TMPDIR", tmp.string()}};
  round_trip(folder, options);
  EXPECT_EQ(::umount(tmp.c_str()), 0);
}

// Another user, whose $TMPDIR cannot be written, uploads a folder of theirs.
TEST_F(HeavyFolders, AnotherUserWithATemporaryFolderThatCannotBeWritten) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root to run as another user";
  fs::permissions(work.path(), fs::perms(0755));
  const fs::path folder = work.path() / "theirs";
  make_folder(folder, 3, 40 * MIB);
  ASSERT_EQ(::chown(folder.c_str(), VICTIM.uid, VICTIM.gid), 0);
  for (const auto& entry : fs::directory_iterator(folder)) {
    ASSERT_EQ(::chown(entry.path().c_str(), VICTIM.uid, VICTIM.gid), 0);
  }
  const fs::path locked = work.path() / "locked-tmp";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms(0755));  // root's: not writable by the user
  RunOptions options;
  options.user = VICTIM;
  options.env = {{"TMPDIR", locked.string()}};
  round_trip(folder, options);
  EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
}  // namespace hushpost::e2e
