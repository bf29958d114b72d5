// The download's resume state: what survives a save and a load, which states are refused
// (a MAC that does not match, a partial file of a form this program does not make,
// lengths that disagree with the drop), which partial files count as the one the download
// wrote, and which states and partial files the expiry sweep removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "download/resume_state.hpp"
#include "service/protocol.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// The tests build a consistent ResumeState beside a real partial file, save it under a drop key,
// and check what load_state gives back: the state, nothing, or an error with its reason. Loading
// compares the MAC first and only then asks whether the fields agree with each other. Two further
// steps use a state's record of its partial file: check_partial_identity compares it with the file
// found on disk, and remove_expired_states goes through saved states without a drop key. That is
// why the device and inode numbers have to come from a file that exists.
const std::string DROP_KEY = "drop-key";

// Gives each test its own temporary directory, deleted afterwards with everything in it. Partial
// files lie directly in dir_, while states go to states_, the folder below root_ that the sweep is
// expected to search.
class ResumeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/hushpost-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "state" / "hushpost";
    states_ = kind_folder(root_, DOWNLOAD_STATES);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A state of two chunks saved to -o out.bin in dir_, with its partial file made.
  ResumeState sample(std::int64_t expires_at_unix, const std::string& name = "out.bin") const {
    ResumeState s;
    s.server = "http://127.0.0.1:8080";
    s.drop_key_hash = drop_key_hash(DROP_KEY);
    s.output = dir_ / name;
    s.folder = dir_;
    s.partial = dir_ / (name + ".part");
    // The temporary stream closes at the end of this statement, so the file exists with its
    // content before stat reads its identity.
    std::ofstream(s.partial) << "partial";
    struct stat st {};
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return a state.
    EXPECT_EQ(::stat(s.partial.c_str(), &st), 0);
    s.partial_dev = st.st_dev;
    s.partial_ino = st.st_ino;
    // Must stay chunks_saved * chunk_length; a test that changes one of the three has to adjust
    // the others, unless the mismatch is its point.
    s.synced_length = 2 * CHUNK_SIZE;
    s.chunks_saved = 2;
    s.chunk_length = CHUNK_SIZE;
    s.session_id = "session";
    s.salt_b64 = "c2FsdA==";
    s.argon2_params_str = "m=65536,t=3,p=4";
    s.encrypted_metadata_b64 = "bWV0YQ==";
    s.chunk_count = 5;
    s.multi_use = true;
    s.expires_at_unix = expires_at_unix;
    // Four whole chunks and 5 bytes, which is what makes chunk_count 5 with a short last chunk.
    s.file_size = 4 * CHUNK_SIZE + 5;
    s.compressed = false;
    s.saved_at_unix = 1000;
    return s;
  }

  fs::path file(const std::string& name) const { return states_ / (name + ".json"); }

  fs::path dir_;
  fs::path root_;
  fs::path states_;
};

TEST_F(ResumeStateTest, OneFilePerServerAndDrop) {
  const fs::path a = state_file(dir_, "http://x", "key");
  // Trailing slashes on the server do not count, so the same drop is found again however the
  // address was typed.
  EXPECT_EQ(a, state_file(dir_, "http://x//", "key"));  // the same routes
  EXPECT_NE(a, state_file(dir_, "http://y", "key"));
  EXPECT_NE(a, state_file(dir_, "http://x", "key2"));
  // The name differs by drop key but must not contain it, as anyone who can list the folder sees
  // the name.
  EXPECT_EQ(a.filename().string().find("key"), std::string::npos);
}

TEST_F(ResumeStateTest, SavedStateLoadsAsItWas) {
  ResumeState saved = sample(5000, "out\xff name.bin");  // not UTF-8: kept byte for byte
  ASSERT_TRUE(save_state(file("a"), saved, DROP_KEY));
  const auto loaded = load_state(file("a"), DROP_KEY);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Two layers: the outer result says whether loading failed, the inner one whether there was a
  // state at all.
  ASSERT_TRUE(*loaded);
  const ResumeState& l = **loaded;
  EXPECT_EQ(l.server, saved.server);
  EXPECT_EQ(l.drop_key_hash, saved.drop_key_hash);
  EXPECT_EQ(l.output, saved.output);
  EXPECT_EQ(l.folder, saved.folder);
  EXPECT_EQ(l.partial, saved.partial);
  EXPECT_EQ(l.partial_dev, saved.partial_dev);
  EXPECT_EQ(l.partial_ino, saved.partial_ino);
  EXPECT_EQ(l.synced_length, saved.synced_length);
  EXPECT_EQ(l.chunks_saved, saved.chunks_saved);
  EXPECT_EQ(l.chunk_length, saved.chunk_length);
  EXPECT_EQ(l.session_id, saved.session_id);
  EXPECT_EQ(l.salt_b64, saved.salt_b64);
  EXPECT_EQ(l.argon2_params_str, saved.argon2_params_str);
  EXPECT_EQ(l.encrypted_metadata_b64, saved.encrypted_metadata_b64);
  EXPECT_EQ(l.chunk_count, saved.chunk_count);
  EXPECT_EQ(l.multi_use, saved.multi_use);
  EXPECT_EQ(l.expires_at_unix, saved.expires_at_unix);
  EXPECT_EQ(l.file_size, saved.file_size);
  EXPECT_EQ(l.compressed, saved.compressed);
  EXPECT_EQ(l.saved_at_unix, saved.saved_at_unix);
  // A missing file is no error but an empty result, which a caller can take as having nothing to
  // resume.
  EXPECT_EQ(load_state(file("missing"), DROP_KEY)->has_value(), false);
}

TEST_F(ResumeStateTest, StatesThatDisagreeWithThemselvesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(ResumeState&)> change;
    std::string why;
  };
  // Shared by the cases whose partial path is wrong. The path must be absolute, lie directly in
  // the state's folder, and carry either the target's name or a temporary name, followed by .part.
  const std::string form = "a partial file this program does not make";
  const Case cases[] = {
      {"partial elsewhere", [&](ResumeState& s) { s.partial = "/etc/passwd"; }, form},
      {"partial of another name", [&](ResumeState& s) { s.partial = dir_ / "notes.txt"; }, form},
      {"partial named after another target",
       [&](ResumeState& s) { s.partial = dir_ / "other.bin.part"; }, form},
      {"relative partial", [&](ResumeState& s) { s.partial = "out.bin.part"; }, form},
      {"a way up and back",
       [&](ResumeState& s) { s.partial = dir_ / ".." / dir_.filename() / "out.bin.part"; }, form},
      {"hidden sender name",
       [&](ResumeState& s) {
         // Without an output path the partial is named after the sender's file name, and a name
         // starting with a dot is refused.
         s.output.reset();
         s.partial = dir_ / ".profile.part";
       },
       form},
      {"temporary name of the wrong length",
       [&](ResumeState& s) { s.partial = dir_ / "hushpost-0123456789a.part"; }, form},
      {"synced past the chunks", [](ResumeState& s) { s.synced_length += 1; },
       "a synced length that does not match the chunks"},
      {"synced short of the chunks", [](ResumeState& s) { s.synced_length -= 1; },
       "a synced length that does not match the chunks"},
      {"synced past the file",
       [](ResumeState& s) {
         s.chunks_saved = 5;
         // Five full chunks would be longer than the file, whose fifth chunk holds only 5 bytes.
         s.synced_length = 5 * CHUNK_SIZE;
       },
       "a synced length that does not match the chunks"},
      {"chunks longer than a service holds",
       [](ResumeState& s) {
         s.chunk_length = LARGEST_CHUNK + 1;
         // Kept in step with the new chunk length, so that only the limit on that length is
         // broken.
         s.synced_length = 2 * s.chunk_length;
       },
       "a chunk length that no drop has"},
      {"a chunk length without chunks",
       [](ResumeState& s) {
         // chunk_length keeps its old value here; with no chunks saved it has to be 0, as in the
         // passing case further down.
         s.chunks_saved = 0;
         s.synced_length = 0;
       },
       "a chunk length that no drop has"},
      {"more chunks than the drop",
       [](ResumeState& s) {
         s.chunks_saved = 6;
         // A length the file can have, which leaves the chunk count, 6 of 5, as the fault.
         s.synced_length = *s.file_size;
       },
       "more chunks saved than the drop holds"},
      {"compressed with bytes kept", [](ResumeState& s) { s.compressed = true; },
       "a synced length past the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeState s = sample(5000);
    c.change(s);
    // Saved under the right key, so the MAC matches and the refusal must come from the fields.
    // Saving does not check them; loading does.
    ASSERT_TRUE(save_state(file("a"), s, DROP_KEY));
    const auto loaded = load_state(file("a"), DROP_KEY);
    ASSERT_FALSE(loaded);
    // Comparing the reason shows that the intended check refused the state, not another one that
    // happened to fail.
    EXPECT_EQ(loaded.error().message(), c.why);
  }
  // What a run saves passes: the whole file, and the forms it makes.
  const Case passing[] = {
      {"the last chunk",
       [](ResumeState& s) {
         s.chunks_saved = 5;
         // With all chunks saved, the synced length is the file size, not 5 * CHUNK_SIZE.
         s.synced_length = *s.file_size;
       },
       ""},
      {"temporary name", [&](ResumeState& s) { s.partial = dir_ / "hushpost-0123456789ab.part"; },
       ""},
      {"another uploader's chunk length",
       [](ResumeState& s) {
         s.chunk_length = 4096;
         // The expected length, 8192, follows from the state's own chunk length, not from
         // CHUNK_SIZE.
         s.synced_length = 2 * 4096;
       },
       ""},
      {"nothing saved yet",
       [](ResumeState& s) {
         s.chunks_saved = 0;
         s.synced_length = 0;
         // The chunk length is only known once a chunk is saved, so all three are 0 together.
         s.chunk_length = 0;
       },
       ""},
      {"sender's name",
       [&](ResumeState& s) {
         s.output.reset();
         // Spaces and parentheses in a sender's name are accepted.
         s.partial = dir_ / "report (1).pdf.part";
       },
       ""},
  };
  for (const Case& c : passing) {
    SCOPED_TRACE(c.name);
    ResumeState s = sample(5000);
    c.change(s);
    ASSERT_TRUE(save_state(file("a"), s, DROP_KEY));
    const auto loaded = load_state(file("a"), DROP_KEY);
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  }
}

TEST_F(ResumeStateTest, OnlyTheDropKeysOwnerCanWriteAState) {
  ASSERT_TRUE(save_state(file("a"), sample(5000), DROP_KEY));
  const auto other_key = load_state(file("a"), "another drop key");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(), "its MAC does not match");

  std::ifstream in(file("a"));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Each edit leaves well-formed JSON with one value changed. The first would also fail the length
  // check, so getting the MAC message for it shows that the MAC is compared before the fields are
  // judged.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"synced_length\":" + std::to_string(2 * CHUNK_SIZE),
            "\"synced_length\":" + std::to_string(2 * CHUNK_SIZE + 1)},
           {R"("session_id":"session")", R"("session_id":"sessioN")"},
           {R"("multi_use":true)", R"("multi_use":false)"},
       }) {
    SCOPED_TRACE(to);
    // Starts from the saved text each time, so the edits do not add up.
    std::string edited = text;
    // Guards the test itself: if the saved spelling or spacing changed, the replacement would have
    // nothing to replace.
    ASSERT_NE(edited.find(from), std::string::npos);
    edited.replace(edited.find(from), from.size(), to);
    std::ofstream(file("a"), std::ios::trunc) << edited;
    const auto loaded = load_state(file("a"), DROP_KEY);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "its MAC does not match");
  }
  for (const std::string junk : {"", "{}", "not json", R"({"version":1})"}) {
    std::ofstream(file("a"), std::ios::trunc) << junk;
    // A file that exists but cannot be understood is an error, unlike a missing one, which loads
    // as empty.
    EXPECT_FALSE(load_state(file("a"), DROP_KEY)) << junk;
  }
}

TEST_F(ResumeStateTest, PartialFileMustBeTheOneCreated) {
  const ResumeState s = sample(5000);
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself rather than its target, so the symbolic link below shows up as
    // a different file.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return check_partial_identity(s, st);
  };
  EXPECT_TRUE(check(s.partial));
  // Another file, even with the same content, in its place.
  const fs::path swapped = dir_ / "swapped";
  std::ofstream(swapped) << "partial";
  EXPECT_FALSE(check(swapped));
  fs::create_symlink(s.partial, dir_ / "link");
  EXPECT_FALSE(check(dir_ / "link"));
  fs::create_hard_link(s.partial, dir_ / "hard link");
  // Device and inode still match here; only the link count, now 2, gives the second name away.
  const auto linked = check(s.partial);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "it has other links");
  // Removed so that the owner check below is not masked by the link count.
  fs::remove(dir_ / "hard link");
  // Only root can give a file to another user, so this part is skipped in ordinary runs.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(s.partial.c_str(), 65534, 65534), 0);
    const auto foreign = check(s.partial);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "owned by another user");
  }
}

TEST_F(ResumeStateTest, SweepRemovesExpiredStatesAndOnlyTheirOwnPartialFiles) {
  struct Case {
    std::string name;
    std::int64_t expires_at_unix;
    std::int64_t saved_at_unix;
    bool state_removed;
    bool partial_removed;
    std::function<void(ResumeState&)> change;
  };
  const std::int64_t now = 10'000'000;
  const fs::path foreign = dir_ / "someone's file";
  // The expiry moment itself counts as expired: now goes, now + 1 stays. An expiry of 0 means none
  // is known, and the time of saving decides: a week old goes, 100 seconds old stays. In the last
  // two cases the state goes, but the file at its partial path is not the one recorded, so it has
  // to stay.
  const Case cases[] = {
      {"expired", now - 1, now - 100, true, true, nullptr},
      {"expires now", now, now - 100, true, true, nullptr},
      {"still valid", now + 1, now - 100, false, false, nullptr},
      {"no expiry, saved a week ago", 0, now - 7 * 24 * 3600, true, true, nullptr},
      {"no expiry, saved today", 0, now - 100, false, false, nullptr},
      {"expired, partial swapped", now - 1, now - 100, true, false,
       [](ResumeState& s) {
         // Made before the old one goes, so that it cannot get the same inode.
         std::ofstream(s.partial.string() + ".new") << "not the one";
         // The name is the recorded one but the inode is new, so going by the path alone would
         // delete a file the download did not write.
         fs::rename(s.partial.string() + ".new", s.partial);
       }},
      {"expired, naming another file", now - 1, now - 100, true, false,
       [&](ResumeState& s) {
         std::ofstream(foreign) << "keep me";
         // The device and inode recorded are still those of the sample's own partial file, which
         // is now named nowhere and therefore stays as well.
         s.partial = foreign;
       }},
  };
  for (const Case& c : cases) {
    // The case's name goes into both files, so all cases lie side by side and a single sweep
    // handles them together.
    ResumeState s = sample(c.expires_at_unix, c.name);
    s.saved_at_unix = c.saved_at_unix;
    // Calling an empty std::function throws, and most cases have none.
    if (c.change) c.change(s);
    // The sweep has no drop key: these states need not even pass their MAC.
    ASSERT_TRUE(save_state(file(c.name), s, "whatever"));
  }
  remove_expired_states(root_, now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(file(c.name)), !c.state_removed);
    EXPECT_EQ(fs::exists(dir_ / (c.name + ".part")), !c.partial_removed);
  }
  // Checked apart from the loop, which looks only at the .part files named after the cases.
  EXPECT_TRUE(fs::exists(foreign));
}

}  // namespace
}  // namespace hushpost
