// `download --extract` run by an ordinary user, in a folder that another user may write in
// too (sticky, as /tmp is): modes under the user's umask, hostile and odd archives refused
// with only the archive left, a name taken by the other user between the checks and the
// move into place, and signals at each step. The tests run as root and start hushpost as
// another user; without root they skip.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "hushpost_fixture.hpp"
#include "support/file_gate.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every name under `root`, relative to it.
std::set<std::string> names_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class Extraction : public HushpostTest {
 protected:
  void SetUp() override {
    if (!can_switch_user()) GTEST_SKIP() << "needs root to run hushpost as another user";
    // Both users reach the working folder, and share one that only root owns.
    fs::permissions(work.path(), fs::perms(0755));
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
  }

  // A multi-use drop of the archive hostile_tar.py makes for `kind`, saved as KIND.tar.
  std::string archive_drop(const std::string& kind) const {
    const fs::path archive = work.path() / (kind + ".tar");
    EXPECT_EQ(run("python3", {HOSTILE_TAR_SCRIPT, kind, archive.string()}).exit_status, 0);
    const RunResult r = hushpost({"upload", archive.string(), "-p", PASSWORD, "--multi-use"});
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    return r.stdout_text.substr(0, r.stdout_text.size() - 1);
  }

  // A folder of the victim's in the shared one that the attacker may write in too.
  fs::path open_folder(const std::string& name) const {
    const fs::path folder = shared / name;
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), VICTIM.uid, VICTIM.gid), 0);
    fs::permissions(folder, fs::perms(01777));
    return folder;
  }

  // The victim's `download -x -o out`, under `umask`; `act` gets its pid while it runs.
  RunResult extract_as_victim(
      const std::string& drop_key, const fs::path& out, mode_t umask,
      const std::function<void(pid_t)>& act = [](pid_t) {}) const {
    RunOptions options;
    options.user = VICTIM;
    options.umask = umask;
    return hushpost_acting({"download", drop_key, "-p", PASSWORD, "-x", "-o", out.string()},
                           options, act);
  }

  fs::path shared = work.path() / "shared";
};

TEST_F(Extraction, ModesFollowTheUmask) {
  const std::string drop_key = archive_drop("modes");
  struct Case {
    mode_t umask;
    unsigned folder, file, tool;
  };
  for (const Case& c :
       {Case{022, 0755, 0644, 0755}, Case{077, 0700, 0600, 0700}, Case{002, 0775, 0664, 0755}}) {
    SCOPED_TRACE(c.umask);
    const fs::path out = shared / ("out-" + std::to_string(c.umask));
    const RunResult r = extract_as_victim(drop_key, out, c.umask);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.starts_with("extracted 3 entries into " + out.string() + "\n"))
        << r.stderr_text;
    // Only the entries: no archive, no private folder.
    EXPECT_EQ(names_under(out), (std::set<std::string>{"open", "open/file", "open/tool"}));
    EXPECT_EQ(stat_of(out / "open").st_mode & 07777, c.folder);
    EXPECT_EQ(stat_of(out / "open" / "file").st_mode & 07777, c.file);
    EXPECT_EQ(stat_of(out / "open" / "tool").st_mode & 07777, c.tool);
    EXPECT_EQ(stat_of(out / "open" / "file").st_uid, VICTIM.uid);
  }
}

TEST_F(Extraction, RefusedArchivesLeaveOnlyTheArchive) {
  struct Case {
    std::string kind;
    std::string refusal;
    bool taken = false;  // the attacker made the archive's top-level folder first
  };
  const Case cases[] = {
      // Ten entries of a 160,000-byte name, in a drop of a few hundred bytes: refused at once
      // (it took minutes of CPU, deaf to signals, when every prefix was copied).
      {"deep", ""},
      {"escape", ""},
      {"modes", "refusing open/: a path that exists already", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string drop_key = archive_drop(c.kind);
    const fs::path out = open_folder("refused-" + c.kind);
    std::set<std::string> before;
    if (c.taken) {
      fs::create_directory(out / "open");
      ASSERT_EQ(::chown((out / "open").c_str(), ATTACKER.uid, ATTACKER.gid), 0);
      fs::permissions(out / "open", fs::perms(0777));
      before.insert("open");
    }
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = extract_as_victim(drop_key, out, 022);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
    const fs::path archive = out / (c.kind + ".tar");
    EXPECT_TRUE(r.stderr_text.starts_with("Error: extracting " + archive.string() + "\n"))
        << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.ends_with("the archive is kept as " + archive.string() + "\n"))
        << r.stderr_text;
    if (c.kind == "deep") {
      std::string shown;
      for (int i = 0; i < 100; ++i) shown += "a/";
      EXPECT_NE(r.stderr_text.find("refusing " + shown + "...: a name longer than PATH_MAX\n"),
                std::string::npos)
          << r.stderr_text.substr(0, 1000);
    } else if (c.kind == "escape") {
      // libarchive's own message quotes the name; the terminal gets it escaped.
      EXPECT_EQ(r.stderr_text.find('\x1b'), std::string::npos) << r.stderr_text;
      EXPECT_EQ(r.stderr_text.find('\x07'), std::string::npos) << r.stderr_text;
      EXPECT_NE(r.stderr_text.find("\\u001b]2;owned\\u0007xxx"), std::string::npos)
          << r.stderr_text;
    } else {
      EXPECT_NE(r.stderr_text.find(c.refusal + "\n"), std::string::npos) << r.stderr_text;
    }
    before.insert(c.kind + ".tar");
    EXPECT_EQ(names_under(out), before);
  }
}

// The other user takes a top-level name while the entries are written: that entry is refused
// when it is moved into place, the one moved before it is named, and the private folder goes.
TEST_F(Extraction, ANameTakenMeanwhileIsRefusedAndThePrivateFolderGoes) {
  if (!FileGate::available()) GTEST_SKIP() << "needs fanotify";
  const std::string drop_key = archive_drop("files");
  const fs::path out = open_folder("late");
  FileGate gate(out);
  const RunResult r = extract_as_victim(drop_key, out, 022, [&](pid_t pid) {
    const auto held = gate.hold(
        pid,
        [](const FileGate::Access& a) {
          return !a.read && a.path.filename().string().starts_with(".hushpost-");
        },
        60s);
    ASSERT_TRUE(held);
    write_file("shared/late/second.txt", "the attacker's\n");
    ASSERT_EQ(::chown((out / "second.txt").c_str(), ATTACKER.uid, ATTACKER.gid), 0);
    gate.release();
  });
  EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
  const fs::path archive = out / "files.tar";
  EXPECT_EQ(r.stderr_text, "Error: extracting " + archive.string() +
                               "\n\nCaused by:\n    0: refusing second.txt: a path that exists "
                               "already\n    1: already moved into " +
                               out.string() + ": first.txt\n    2: the archive is kept as " +
                               archive.string() + "\n");
  EXPECT_EQ(names_under(out), (std::set<std::string>{"files.tar", "first.txt", "second.txt"}));
  EXPECT_EQ(read_file(out / "second.txt"), "the attacker's\n");
  EXPECT_EQ(stat_of(out / "second.txt").st_uid, ATTACKER.uid);
}

// A signal while the entries are checked, or while they are written, ends the program with
// the archive kept and nothing else left: one line says where the archive is.
TEST_F(Extraction, SignalsEndItWithTheArchiveKept) {
  if (!FileGate::available()) GTEST_SKIP() << "needs fanotify";
  const std::string drop_key = archive_drop("files");
  for (const bool while_writing : {false, true}) {
    const int signal_number = while_writing ? SIGTERM : SIGINT;
    SCOPED_TRACE(while_writing ? "while writing" : "while checking");
    const fs::path out = open_folder(while_writing ? "writing" : "checking");
    const fs::path archive = out / "files.tar";
    FileGate gate(out);
    server.clear_requests();
    const RunResult r = extract_as_victim(drop_key, out, 022, [&](pid_t pid) {
      if (while_writing) {
        // The private folder is opened once made; then its first file is created.
        const auto inside = gate.hold(
            pid,
            [](const FileGate::Access& a) {
              return a.path.filename().string().starts_with(".hushpost-");
            },
            60s);
        ASSERT_TRUE(inside);
        gate.watch(inside->path);
        ASSERT_TRUE(gate.hold(
            pid, [](const FileGate::Access& a) { return a.path.filename() == "first.txt"; }, 60s));
      } else {
        // The archive is opened to see whether it is one, then for the checks, which read it.
        int opened = 0;
        ASSERT_TRUE(gate.hold(
            pid,
            [&](const FileGate::Access& a) {
              if (a.path != archive) return false;
              if (!a.read) ++opened;
              return a.read && opened == 2;
            },
            60s));
      }
      ::kill(pid, signal_number);
      std::this_thread::sleep_for(100ms);
      gate.release();
    });
    EXPECT_EQ(r.exit_status, 128 + signal_number) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "the archive is kept as " + archive.string() + "\n");
    EXPECT_EQ(names_under(out), std::set<std::string>{"files.tar"});
    // The download itself had completed.
    EXPECT_EQ(requests_to("/v2/download/complete").size(), 1U);
  }
}

}  // namespace
}  // namespace hushpost::e2e
