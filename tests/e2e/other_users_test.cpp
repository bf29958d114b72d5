// What another user of the machine can do to a download through the files it leaves in a
// shared sticky folder (such as /tmp): nothing. Each program runs as an unprivileged user,
// the victim; the attacker's files are made by the test and given to the attacker. The
// whole suite needs root to start programs as those users.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "hushpost/base64.hpp"
#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

const std::string GET0 = "GET /v2/download/chunk/0";

// A kernel protection switch of fs.protected_*; false when unreadable.
bool protection_on(const std::string& name) {
  std::ifstream in("/proc/sys/fs/" + name);
  int value = 0;
  return (in >> value) && value != 0;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

class OtherUsers : public HushpostTest {
 protected:
  void SetUp() override {
    if (!can_switch_user()) GTEST_SKIP() << "starting programs as another user needs root";
    fs::permissions(work.path(), fs::perms(0755));
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    fresh_home();
    drop_key = upload("report.bin", CONTENT, {"--multi-use"});
  }

  // The victim's HOME, empty: no saved state.
  void fresh_home() const {
    fs::remove_all(home);
    fs::create_directories(home);
    give(home, VICTIM);
  }

  static void give(const fs::path& path, OtherUser user) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
  }

  // A file of the attacker's, with its mode set after the owner (chown clears set-user-ID).
  static void plant(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path) << content;
    give(path, ATTACKER);
    fs::permissions(path, fs::perms(mode));
  }

  // hushpost download as the victim in the shared folder.
  RunResult download(const std::vector<std::string>& extra = {}, mode_t umask = 022) const {
    std::vector<std::string> args{"--server", server.url(), "download", drop_key, "-p", PASSWORD};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.cwd = shared;
    options.home = home;
    options.user = VICTIM;
    options.umask = umask;
    return run(hushpost_path(), args, options);
  }

  // A download that fails at its only chunk, after its session opened; the session's id.
  std::string failed_download(const std::vector<std::string>& extra = {},
                              mode_t umask = 022) const {
    server.add_fault({{"method", "GET"},
                      {"path_prefix", "/v2/download/chunk/0"},
                      {"action", "close"},
                      {"times", 2}});
    const RunResult r = download(extra, umask);
    server.clear_faults();
    EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
    const auto gets = requests_to("/v2/download/chunk/0");
    EXPECT_FALSE(gets.empty());
    return gets.empty() ? "" : gets.back().header("x-session-id").value_or("");
  }

  fs::path state_file() const {
    const fs::path folder = download_states(home);
    for (const auto& e : fs::directory_iterator(folder)) return e.path();
    ADD_FAILURE() << "no state in " << folder;
    return {};
  }

  static inline const std::string CONTENT = "the victim's download\n";
  fs::path shared = work.path() / "shared";
  fs::path home = work.path() / "victim";
  std::string drop_key;
};

// The mode of a finished file never comes from another user's file, and never carries
// set-user-ID, set-group-ID or sticky bits; the partial file is the victim's alone.
TEST_F(OtherUsers, ModesNeverComeFromSomeoneElsesFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> existing;  // what -o names before the download
    mode_t umask;
    int exit_status;
    mode_t target_mode;   // of the target afterwards
    mode_t partial_mode;  // of TARGET.part afterwards; 0: none left
  };
  const auto victims = [](mode_t mode) {
    return [mode](const fs::path& p) {
      std::ofstream(p) << "old";
      give(p, VICTIM);
      fs::permissions(p, fs::perms(mode));
    };
  };
  const Case cases[] = {
      // The sticky bit stops the rename; what is left beside it is the victim's, still
      // private: a mode is given only to a file that reached its place.
      {"the attacker's setuid tool", [](const fs::path& p) { plant(p, "#!/bin/sh\n", 06777); }, 022,
       1, 06777, 0600},
      {"the victim's own setuid tool", victims(04755), 022, 0, 0755, 0},
      {"the victim's own private file", victims(0640), 022, 0, 0640, 0},
      {"a new name", nullptr, 022, 0, 0644, 0},
      {"a new name, umask 077", nullptr, 077, 0, 0600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = shared / "tool";
    fs::remove(target);
    fs::remove(shared / "tool.part");
    fresh_home();
    if (c.existing) c.existing(target);
    const RunResult r = download({"-o", "tool"}, c.umask);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.stderr_text;
    EXPECT_EQ(mode_of(target), c.target_mode);
    if (c.partial_mode != 0) {
      // The session that could not finish ends, so that the next row can open one.
      const auto gets = requests_to("/v2/download/chunk/0");
      ASSERT_FALSE(gets.empty());
      EXPECT_EQ(server.complete_download(gets.back().header("x-session-id").value_or("")), 200);
      EXPECT_TRUE(r.stderr_text.starts_with(
          "Error: moving tool.part to tool\n\nCaused by:\n    0: Operation not permitted\n"))
          << r.stderr_text;
      EXPECT_EQ(mode_of(shared / "tool.part"), c.partial_mode);
      EXPECT_EQ(owner_of(shared / "tool.part"), VICTIM.uid);
      EXPECT_EQ(read_file(target), "#!/bin/sh\n");
    } else {
      EXPECT_FALSE(fs::exists(shared / "tool.part"));
      EXPECT_EQ(read_file(target), CONTENT);
    }
  }
}

TEST_F(OtherUsers, PartialFileIsPrivateWhateverTheUmask) {
  for (const std::vector<std::string>& output :
       std::vector<std::vector<std::string>>{{}, {"-o", "out.bin"}}) {
    SCOPED_TRACE(output.empty() ? "sender's name" : "-o");
    fresh_home();
    const std::string session = failed_download(output, 0);
    const fs::path partial = shared / (output.empty() ? "report.bin.part" : "out.bin.part");
    EXPECT_EQ(mode_of(partial), 0600u);
    EXPECT_EQ(owner_of(partial), VICTIM.uid);
    // Finished, it gets what a new file gets under that umask.
    const RunResult r = download(output, 0);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(mode_of(shared / (output.empty() ? "report.bin" : "out.bin")), 0666u);
    fs::remove(shared / (output.empty() ? "report.bin" : "out.bin"));
  }
}

// A link that another user planted in a sticky folder is followed by the kernel, whose
// protection refuses it (as it refuses a shell redirect), before any request.
TEST_F(OtherUsers, OutputThroughAForeignLinkInAStickyFolder) {
  if (!protection_on("protected_symlinks")) {
    GTEST_SKIP() << "fs.protected_symlinks is off: the kernel follows any link";
  }
  const fs::path precious = home / "precious.txt";
  std::ofstream(precious) << "keep me";
  give(precious, VICTIM);
  struct Case {
    std::string name;
    fs::path points_to;
  };
  const Case cases[] = {
      {"to the victim's file", precious},
      {"dangling, into the victim's home", home / "planted.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = shared / "out.txt";
    fs::remove(link);
    fs::create_symlink(c.points_to, link);
    give(link, ATTACKER);
    server.clear_requests();
    const RunResult r = download({"-o", "out.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stderr_text,
              "Error: creating output file out.txt\n\nCaused by:\n    Permission denied\n");
    EXPECT_TRUE(requests_to("/v2/download/").empty());
  }
  EXPECT_EQ(read_file(precious), "keep me");
  EXPECT_FALSE(fs::exists(home / "planted.txt"));
}

// Saved states that someone else made or changed are ignored with one line, and nothing
// they name is touched; a partial file that is not the one the download wrote is never
// written to.
TEST_F(OtherUsers, StatesThatCannotBeTrustedAreIgnoredAndTouchNothing) {
  const fs::path precious = home / "precious.txt";
  struct Case {
    std::string name;
    // Changes the state (or what it names) as an attacker could.
    std::function<void(const fs::path& state, const fs::path& partial)> tamper;
    std::string line;   // what the second run says first
    bool session_kept;  // the second run continues the first one's session
  };
  const auto edit = [](const fs::path& state, const std::function<void(nlohmann::json&)>& f) {
    auto json = nlohmann::json::parse(read_file(state));
    f(json);
    std::ofstream(state, std::ios::trunc) << json.dump();
  };
  const auto b64 = [](const fs::path& p) {
    return crypto::base64_encode(crypto::as_bytes(p.native()));
  };
  const Case cases[] = {
      {"owned by another user",
       [](const fs::path& s, const fs::path&) {
         give(s, ATTACKER);
         fs::permissions(s, fs::perms(0644));  // readable, so that its owner is what speaks
       },
       ": owned by another user\n", false},
      {"a link as the state",
       [](const fs::path& s, const fs::path&) {
         fs::remove(s);
         fs::create_symlink("/dev/zero", s);
       },
       ": a symbolic link\n", false},
      {"a partial path outside its forms",
       [&](const fs::path& s, const fs::path&) {
         edit(s, [&](nlohmann::json& j) { j["partial_b64"] = b64(precious); });
       },
       ": its MAC does not match\n", false},
      {"a synced length past the file",
       [&](const fs::path& s, const fs::path&) {
         edit(s, [&](nlohmann::json& j) {
           j["synced_length"] = CONTENT.size();
           j["chunks_saved"] = 1;
         });
       },
       ": its MAC does not match\n", false},
      {"a swapped partial file",
       [](const fs::path&, const fs::path& partial) {
         fs::remove(partial);
         plant(partial, "the attacker's", 0666);
       },
       "the partial file ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shared / "report.bin");
    fs::remove(shared / "report.bin.part");
    fresh_home();
    std::ofstream(precious) << "keep me";
    give(precious, VICTIM);
    const std::string session = failed_download();
    const fs::path state = state_file();
    const fs::path partial = shared / "report.bin.part";
    c.tamper(state, partial);
    const std::string state_before = fs::is_symlink(state) ? "" : read_file(state);
    // The first session ends, so that a fresh one can start.
    if (!c.session_kept) {
      EXPECT_EQ(server.complete_download(session), 200);
    }

    server.clear_requests();
    const RunResult r = download();
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    if (c.session_kept) {
      EXPECT_TRUE(r.stderr_text.starts_with("the partial file " + partial.string() +
                                            " is not the one this download saved"))
          << r.stderr_text;
      EXPECT_EQ(read_file(partial), "the attacker's");
      EXPECT_EQ(mode_of(partial), 0666u);
      EXPECT_EQ(requests_to("/v2/download/challenge").size(), 0u);
    } else {
      EXPECT_TRUE(r.stderr_text.starts_with("ignoring the saved state " + state.string() + c.line))
          << r.stderr_text;
      // Left as it was.
      EXPECT_EQ(fs::is_symlink(state) ? "" : read_file(state), state_before);
    }
    EXPECT_EQ(read_file(shared / "report.bin"), CONTENT);
    EXPECT_EQ(read_file(precious), "keep me");
  }
}

// The expiry sweep reads states without their keys: an expired state that names a file
// this program did not create removes nothing but itself.
TEST_F(OtherUsers, AnExpiredStateNamingAForeignFileRemovesNothingElse) {
  const fs::path precious = home / "precious.txt";
  const auto b64 = [](const fs::path& p) {
    return crypto::base64_encode(crypto::as_bytes(p.native()));
  };
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&, const fs::path& partial)> change;
    fs::path kept;  // the file that must stay
  };
  const Case cases[] = {
      {"the victim's file elsewhere",
       [&](nlohmann::json& j, const fs::path&) { j["partial_b64"] = b64(precious); }, precious},
      {"the attacker's file at the partial's path",
       [&](nlohmann::json&, const fs::path& partial) {
         fs::remove(partial);
         plant(partial, "the attacker's", 0644);
       },
       shared / "report.bin.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shared / "report.bin.part");
    fresh_home();
    std::ofstream(precious) << "keep me";
    give(precious, VICTIM);
    const std::string session = failed_download();
    EXPECT_EQ(server.complete_download(session), 200);
    const fs::path state = state_file();
    auto json = nlohmann::json::parse(read_file(state));
    json["expires_at_unix"] = 1;
    c.change(json, shared / "report.bin.part");
    std::ofstream(state, std::ios::trunc) << json.dump();
    const std::string before = read_file(c.kept);

    const RunResult r = download({"-o", "elsewhere.bin"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(read_file(c.kept), before);
    fs::remove(shared / "elsewhere.bin");
  }
}

}  // namespace
}  // namespace hushpost::e2e
