// The e2e support itself: run() with its clean environment, streams, input, time limit and
// signals; TempDir; test certificates.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// Exercises the helpers against real programs, mostly short shell scripts whose output shows what
// the child received. The scripts go through run(), so each check covers spawning, the poll loop
// and reaping together. The remaining tests check the file modes and lifetime of temporary folders
// and certificate files. What needs root is skipped without it.
RunResult sh(const std::string& script, RunOptions options = {}) {
  return run("sh", {"-c", script}, options);
}

TEST(Run, CollectsLargeOutputOnBothStreamsAndTheExitCode) {
  // Each stream alone is larger than a pipe holds, so reading one after the other would stall.
  const RunResult r =
      sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; "
         "head -c 300000 /dev/zero | tr '\\0' c; exit 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
  // The c block is written after the stderr block, so this also shows that stdout resumes in order
  // once stderr has been emptied.
  EXPECT_EQ(r.stdout_text, std::string(300000, 'a') + std::string(300000, 'c'));
  EXPECT_EQ(r.stderr_text, std::string(300000, 'b'));
}

TEST(Run, EnvironmentHoldsOnlyHomeAndPathUnlessAsked) {
  ::setenv("HTTPS_PROXY", "http://leaked.invalid:1", 1);
  const RunResult plain = sh("test -d \"$HOME\" && env | sort");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  // sort puts HOME before PATH and PWD, so the first line holds the random folder name and the
  // rest can be compared exactly.
  const std::string home_line = plain.stdout_text.substr(0, plain.stdout_text.find('\n'));
  ASSERT_TRUE(home_line.starts_with("HOME=")) << plain.stdout_text;
  // sh adds PWD of its own; nothing else may be there.
  EXPECT_EQ(plain.stdout_text,
            home_line + "\nPATH=" + CLEAN_PATH + "\nPWD=" + fs::current_path().string() + "\n");
  // Five characters skip "HOME=" and leave the path.
  EXPECT_FALSE(fs::exists(home_line.substr(5)));  // the temporary HOME is gone afterwards

  TempDir home;
  RunOptions options;
  options.home = home.path();
  options.env = {{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"PATH", "/bin"}};
  // The new PATH is what the script sees; sh itself was already found through CLEAN_PATH in the
  // test process.
  const RunResult extra = sh("echo \"$HOME|$HTTPS_PROXY|$PATH\"", options);
  EXPECT_EQ(extra.stdout_text, home.path().string() + "|http://127.0.0.1:9|/bin\n");
}

TEST(Run, WorkingDirectoryAndStandardInput) {
  TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  // That is 1,048,576 bytes plus a tail that shows the last piece arrived. cat writes while it is
  // still being fed, so input and output have to take turns.
  options.stdin_data = std::string(1 << 20, 'x') + "end";
  const RunResult r = sh("pwd >&2; cat", options);
  EXPECT_EQ(r.stderr_text, dir.path().string() + "\n");
  EXPECT_EQ(r.stdout_text, *options.stdin_data);

  // Without input, standard input is at its end at once.
  EXPECT_EQ(sh("cat; echo done").stdout_text, "done\n");
  // A child that never reads its input does not upset the test process.
  options.stdin_data = std::string(1 << 20, 'y');
  // Closing the input on a write error must not disturb the result: the exit code is still
  // collected.
  EXPECT_EQ(sh("exit 0", options).exit_status, 0);
}

TEST(Run, TimeLimitKillsAndSignalsAreReported) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // exec turns the shell into sleep, so the kill hits the process that holds the pipes. Otherwise
  // sleep would survive as a grandchild and keep them open for the whole drain time.
  const RunResult slow = sh("echo started; exec sleep 30", options);
  // Well over the 200 ms limit for slow machines, yet far below the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.term_signal, SIGKILL);
  EXPECT_EQ(slow.exit_status, -1);
  EXPECT_EQ(slow.stdout_text, "started\n");

  const RunResult killed = sh("kill -TERM $$");
  EXPECT_FALSE(killed.timed_out);
  EXPECT_EQ(killed.term_signal, SIGTERM);
}

TEST(Run, AsAnotherUserWithItsOwnUmask) {
  if (!can_switch_user()) GTEST_SKIP() << "starting programs as another user needs root";
  TempDir dir;
  // The folder starts private to root; the other user has to enter it and create a file there.
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  RunOptions options;
  options.cwd = dir.path();
  options.user = ATTACKER;
  options.umask = 027;
  // test -O holds only if HOME belongs to the child's user, which proves that run() gave the
  // folder away.
  const RunResult r = sh("id -u; id -g; id -G; umask; test -O \"$HOME\" && touch made", options);
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  const std::string uid = std::to_string(ATTACKER.uid);
  const std::string gid = std::to_string(ATTACKER.gid);
  // id -G lists a single group, so none of root's supplementary groups was carried over.
  EXPECT_EQ(r.stdout_text, uid + "\n" + gid + "\n" + gid + "\n0027\n");
  struct stat made {};
  ASSERT_EQ(::stat((dir.path() / "made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, ATTACKER.uid);
  // touch asks for 0666, and the mask 027 takes away group write and everything for others: 0640.
  EXPECT_EQ(made.st_mode & 07777, 0640u);
}

TEST(Run, MissingProgramThrows) {
  // The slash skips the CLEAN_PATH lookup, so the error comes from posix_spawn itself.
  EXPECT_THROW((void)run("/nonexistent/hushpost", {}), std::runtime_error);
}

TEST(TempDir, IsPrivateAndRemovedWithItsContent) {
  fs::path path;
  {
    TempDir dir;
    path = dir.path();
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    std::ofstream(path / "file") << "x";
    // Two owners leave the scope, but only the moved-to one still has the path; the emptied one
    // removes nothing.
    TempDir moved = std::move(dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TestCertificate, WritesAKeyOnlyTheOwnerReads) {
  TempDir dir;
  // Two names, so that the joining with a comma is tested as well.
  const TestCertificate files = write_test_certificate(dir.path(), {"IP:127.0.0.1", "DNS:a.test"});
  EXPECT_TRUE(fs::file_size(files.cert) > 0);
  EXPECT_EQ(fs::status(files.key).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  const RunResult text = run("openssl", {"x509", "-in", files.cert.string(), "-noout", "-text"});
  if (text.exit_status == 0) {  // the openssl tool is optional on test machines
    EXPECT_NE(text.stdout_text.find("IP Address:127.0.0.1, DNS:a.test"), std::string::npos)
        << text.stdout_text;
  }
}

}  // namespace
}  // namespace hushpost::e2e
