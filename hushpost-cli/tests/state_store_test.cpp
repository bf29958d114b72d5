// The saved states' store: where the root is, the folders it makes, what a read refuses,
// the atomic write, the MAC, the lock and the sweep.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shared/state_store.hpp"
#include "support/scoped_env.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Tests the store by what it leaves on disk and what it refuses to take from there. The file tests
// write good states with write_state, then place links, odd files or loose permissions beside them
// by hand and look at what read_state, StateLock and sweep_states make of them. Results come in
// two layers: an error means refused, while success with an empty optional means there is no such
// state, or that the lock is held elsewhere. The root and MAC tests need no state on disk.
constexpr StateKind KIND{"things", 100, "test things v1"};
// Has the same size limit as KIND but another folder and label, so a difference between the two
// comes from the kind alone.
constexpr StateKind OTHER_KIND{"others", 100, "test others v1"};

// Gives each test its own temporary directory. root_ is only a path at first: the store has to
// create it, which lets the tests check the permissions it chooses.
class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hushpost-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "hushpost";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name) const { return kind_folder(root_, KIND) / name; }

  fs::path dir_;
  fs::path root_;
};

// An absolute XDG_STATE_HOME wins; an unset, empty or relative one falls back to .local/state
// under HOME. With neither variable there is no root, and the result is nullopt instead of a
// guessed path.
TEST_F(StateStoreTest, RootFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> root;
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
    // Both guards end with the loop body, so each case starts from the real environment again;
    // nullptr unsets the variable.
    const testing::ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    const testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(state_root(), c.root);
  }
}

TEST_F(StateStoreTest, WrittenStatesArePrivateAndReadBackWhole) {
  // Separates a refused read, which fails the test, from an absent state, which is a success
  // holding nullopt.
  const auto text = [&](const std::string& name) {
    auto read = read_state(file(name), KIND);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  };
  EXPECT_EQ(text("a.json"), std::nullopt);  // no folder yet
  ASSERT_TRUE(write_state(file("a.json"), KIND, "first"));
  ASSERT_TRUE(write_state(file("a.json"), KIND, "second"));
  EXPECT_EQ(text("a.json"), std::optional<std::string>("second"));
  EXPECT_EQ(text("b.json"), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(file("a.json").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so a stray special bit also fails
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& folder : {root_, kind_folder(root_, KIND)}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Nothing but the state is left beside it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(kind_folder(root_, KIND)), fs::directory_iterator()), 1);
  // A kind writes in its own folder only.
  EXPECT_FALSE(write_state(kind_folder(root_, OTHER_KIND) / "a.json", KIND, "x"));
}

// Each case puts one bad file at a fresh path in a folder that is otherwise in order, so the
// refusal can only come from that file. The folder itself is loosened afterwards, with a good
// state inside.
TEST_F(StateStoreTest, ReadRefusesWhatTheUserDoesNotSolelyControl) {
  ASSERT_TRUE(write_state(file("good.json"), KIND, "good"));
  const fs::path folder = kind_folder(root_, KIND);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
    // Giving a file to another user takes root, so that case is skipped for an ordinary user.
    bool needs_root = false;
  };
  // /dev/zero never ends, and opening a fifo for reading normally waits for a writer, so a read
  // that followed either could run on or hang instead of failing. The 101 bytes are one more than
  // KIND allows.
  const Case cases[] = {
      {"link to a state", [&](const fs::path& f) { fs::create_symlink(folder / "good.json", f); },
       "a symbolic link"},
      {"link to the zero device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "a symbolic link"},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
      {"too large", [](const fs::path& f) { std::ofstream(f) << std::string(101, 'x'); },
       "larger than 100 bytes"},
      {"writable by the group",
       [](const fs::path& f) {
         // The temporary stream closes at the end of this statement, so the content is on disk
         // before the permissions change.
         std::ofstream(f) << "x";
         fs::permissions(f,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       },
       "writable by other users"},
      {"another user's",
       [](const fs::path& f) {
         std::ofstream(f) << "x";
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "owned by another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path f = folder / (c.name + ".json");
    // An ASSERT that fails inside make leaves just the lambda; the checks below still run.
    c.make(f);
    const auto read = read_state(f, KIND);
    ASSERT_FALSE(read);
    // The last message of the chain is the innermost one, the reason itself; the outer context is
    // not compared.
    EXPECT_EQ(read.error().chain().back(), c.why);
  }
  // A folder that others may write makes every state in it suspect.
  fs::permissions(folder, fs::perms::all);
  const auto read = read_state(file("good.json"), KIND);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().back(), "writable by other users");
  // Restores the folder first, so that the link is the one unusual thing in the next read.
  fs::permissions(folder, fs::perms::owner_all);
  fs::create_symlink(dir_, dir_ / "linked");
  const auto through_link = read_state(dir_ / "linked" / "hushpost" / "things" / "good.json", KIND);
  EXPECT_TRUE(through_link);  // a link above the root is the user's own business
}

// The MAC must change with a member's value, the order, the number of members and the point where
// one value ends and the next begins. Its key depends on both the secret and the kind, so a state
// cannot pass under another drop key or as another kind.
TEST_F(StateStoreTest, MacCoversEveryMemberAndItsBoundaries) {
  const crypto::SecretBytes key = state_key("drop key", KIND);
  const std::vector<StateMember> members{{"a", "1"}, {"b", "22"}};
  const std::string mac = state_mac(key, members);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_TRUE(mac_matches(key, members, mac));
  // The last list adds a member with an empty value: even that has to count.
  const std::vector<std::vector<StateMember>> others{
      {{"a", "1"}, {"b", "23"}},
      {{"a", "12"}, {"b", "2"}},  // the same bytes, cut elsewhere
      {{"b", "22"}, {"a", "1"}},
      {{"a", "1"}},
      {{"a", "1"}, {"b", "22"}, {"c", ""}},
  };
  for (const auto& o : others) EXPECT_FALSE(mac_matches(key, o, mac));
  EXPECT_FALSE(mac_matches(state_key("other drop key", KIND), members, mac));
  EXPECT_FALSE(mac_matches(state_key("drop key", OTHER_KIND), members, mac));
  // 63 of the 64 characters are right, so a comparison that stopped at the shorter length would
  // wrongly accept this, and the empty string below as well.
  EXPECT_FALSE(mac_matches(key, members, mac.substr(0, 63)));
  EXPECT_FALSE(mac_matches(key, members, ""));
}

// try_lock does not wait: when the lock is taken it succeeds with an empty optional. The outer
// ASSERT checks the call, the inner value whether the lock was gained.
TEST_F(StateStoreTest, OneLockHolderAtATime) {
  ASSERT_TRUE(write_state(file("a.json"), KIND, "a"));
  auto first = StateLock::try_lock(file("a.json"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(fs::status(lock_file(file("a.json"))).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The second try comes from the same process and is still turned away, so the lock must work
  // between two holders in one process too.
  auto second = StateLock::try_lock(file("a.json"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Destroying the held lock releases it, so the third try gains it.
  first->reset();
  auto third = StateLock::try_lock(file("a.json"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  // A link in the lock's place is refused, not followed.
  fs::create_symlink(dir_ / "elsewhere", lock_file(file("b.json")));
  EXPECT_FALSE(StateLock::try_lock(file("b.json")));
  // Creating the lock file through the link would have made this target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// The judge sees a state only after the store's own checks; its verdict then decides. Removing a
// state also removes its lock file, while files that are refused or not named as states stay where
// they are.
TEST_F(StateStoreTest, SweepActsOnlyOnStatesThatPassAndTheJudgeRemoves) {
  ASSERT_TRUE(write_state(file("old.json"), KIND, "old"));
  ASSERT_TRUE(write_state(file("new.json"), KIND, "new"));
  std::ofstream(lock_file(file("old.json"))) << "";
  // Holds the same text as old.json, so the judge would remove it if it were ever asked.
  std::ofstream(file("open.json")) << "old";
  fs::permissions(file("open.json"), fs::perms::all);  // refused: writable by others
  std::ofstream(file("not a state.txt")) << "old";
  std::vector<std::string> judged;
  sweep_states(root_, KIND, [&](const fs::path& f, std::string_view text) {
    judged.push_back(f.filename().string());
    return text == "old" ? SweepVerdict::remove : SweepVerdict::keep;
  });
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, (std::vector<std::string>{"new.json", "old.json"}));
  EXPECT_FALSE(fs::exists(file("old.json")));
  EXPECT_FALSE(fs::exists(lock_file(file("old.json"))));
  EXPECT_TRUE(fs::exists(file("new.json")));
  EXPECT_TRUE(fs::exists(file("open.json")));
  EXPECT_TRUE(fs::exists(file("not a state.txt")));

  // Under a folder others may write, nothing is judged at all.
  fs::permissions(kind_folder(root_, KIND), fs::perms::all);
  // The judge now asks to remove everything, so the empty list shows it was never called.
  judged.clear();
  sweep_states(root_, KIND, [&](const fs::path& f, std::string_view) {
    judged.push_back(f.filename().string());
    return SweepVerdict::remove;
  });
  EXPECT_TRUE(judged.empty());
}

}  // namespace
}  // namespace hushpost
