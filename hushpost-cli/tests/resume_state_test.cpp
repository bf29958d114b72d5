// The resume state: where it lives, what survives a save and a load, who may read it, and
// which states the expiry sweep removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/resume_state.hpp"
#include "support/scoped_env.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

class ResumeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hushpost-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ResumeState sample(const fs::path& partial, std::int64_t expires_at_unix) {
    ResumeState s;
    s.server = "http://127.0.0.1:8080";
    s.drop_key_hash = drop_key_hash("drop-key");
    s.output = fs::path("/tmp/out\xff name.bin");  // not UTF-8: kept byte for byte
    s.folder = "/tmp";
    s.partial = partial;
    s.synced_length = 64ull << 20;
    s.chunks_saved = 2;
    s.session_id = "session";
    s.salt_b64 = "c2FsdA==";
    s.argon2_params_str = "m=65536,t=3,p=4";
    s.encrypted_metadata_b64 = "bWV0YQ==";
    s.chunk_count = 5;
    s.multi_use = true;
    s.expires_at_unix = expires_at_unix;
    s.file_size = 150ull << 20;
    s.compressed = false;
    s.saved_at_unix = 1000;
    return s;
  }

  fs::path dir_;
};

TEST_F(ResumeStateTest, FolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"/var/state", "/home/me", fs::path("/var/state/hushpost")},
      {nullptr, "/home/me", fs::path("/home/me/.local/state/hushpost")},
      {"relative/state", "/home/me", fs::path("/home/me/.local/state/hushpost")},
      {"", "/home/me", fs::path("/home/me/.local/state/hushpost")},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "<unset>") + " " + (c.home ? c.home : "<unset>"));
    const testing::ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    const testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(state_folder(), c.folder);
  }
}

TEST_F(ResumeStateTest, OneFilePerServerAndDrop) {
  const fs::path a = state_file(dir_, "http://x", "key");
  EXPECT_EQ(a, state_file(dir_, "http://x//", "key"));  // the same routes
  EXPECT_NE(a, state_file(dir_, "http://y", "key"));
  EXPECT_NE(a, state_file(dir_, "http://x", "key2"));
  EXPECT_EQ(a.filename().string().find("key"), std::string::npos);
}

TEST_F(ResumeStateTest, SavedStateLoadsAsItWasAndIsPrivate) {
  const fs::path file = dir_ / "a" / "b" / "state.json";
  const ResumeState saved = sample(dir_ / "x.part", 5000);
  ASSERT_TRUE(save_state(file, saved));
  const auto loaded = load_state(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->server, saved.server);
  EXPECT_EQ(loaded->drop_key_hash, saved.drop_key_hash);
  EXPECT_EQ(loaded->output, saved.output);
  EXPECT_EQ(loaded->folder, saved.folder);
  EXPECT_EQ(loaded->partial, saved.partial);
  EXPECT_EQ(loaded->synced_length, saved.synced_length);
  EXPECT_EQ(loaded->chunks_saved, saved.chunks_saved);
  EXPECT_EQ(loaded->session_id, saved.session_id);
  EXPECT_EQ(loaded->salt_b64, saved.salt_b64);
  EXPECT_EQ(loaded->argon2_params_str, saved.argon2_params_str);
  EXPECT_EQ(loaded->encrypted_metadata_b64, saved.encrypted_metadata_b64);
  EXPECT_EQ(loaded->chunk_count, saved.chunk_count);
  EXPECT_EQ(loaded->multi_use, saved.multi_use);
  EXPECT_EQ(loaded->expires_at_unix, saved.expires_at_unix);
  EXPECT_EQ(loaded->file_size, saved.file_size);
  EXPECT_EQ(loaded->compressed, saved.compressed);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);

  // Anything else in its place is no state at all.
  for (const std::string text : {"", "{}", "not json", R"({"version":2})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(load_state(file)) << text;
  }
  EXPECT_FALSE(load_state(dir_ / "missing.json"));
}

TEST_F(ResumeStateTest, ExpiredStatesGoWithTheirPartialFiles) {
  struct Case {
    std::string name;
    std::int64_t expires_at_unix;
    std::int64_t saved_at_unix;
    bool removed;
  };
  const std::int64_t now = 10'000'000;
  const Case cases[] = {
      {"expired", now - 1, now - 100, true},
      {"expires now", now, now - 100, true},
      {"still valid", now + 1, now - 100, false},
      {"no expiry, saved a week ago", 0, now - 7 * 24 * 3600, true},
      {"no expiry, saved today", 0, now - 100, false},
  };
  for (const Case& c : cases) {
    const fs::path partial = dir_ / (c.name + ".part");
    std::ofstream(partial) << "partial";
    ResumeState state = sample(partial, c.expires_at_unix);
    state.saved_at_unix = c.saved_at_unix;
    ASSERT_TRUE(save_state(dir_ / (c.name + ".json"), state));
  }
  std::ofstream(dir_ / "someone else's.json") << "not a state";
  remove_expired_states(dir_, now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir_ / (c.name + ".json")), !c.removed);
    EXPECT_EQ(fs::exists(dir_ / (c.name + ".part")), !c.removed);
  }
  EXPECT_TRUE(fs::exists(dir_ / "someone else's.json"));
}

}  // namespace
}  // namespace hushpost
