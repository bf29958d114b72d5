// The upload's saved state: what survives a save and a read, which states the form
// checks refuse before any key is known, which changes the MAC under the password key
// refuses, what identifies a source (and which changes to it count), and the expiry
// sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service/protocol.hpp"
#include "shared/tar_archive.hpp"
#include "upload/upload_state.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Builds a key straight from bytes, with no password derivation. Different fills stand for
// different passwords: the tests save with one key and check with the same or another.
crypto::PasswordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::PasswordKey::SIZE> bytes{};
  bytes.fill(fill);
  return crypto::PasswordKey::from_bytes(bytes);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the content behind the back of the upload code, which is how the tests forge states.
// The temporary stream closes at the end of the statement, so a read on the next line sees all of
// the text.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

// Gives each test a temporary folder of its own with the state layout below it, so that no test
// sees the states of another or those of a real user.
class UploadStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array,
    // and `dir_` can be set only after the call.
    char pattern[] = "/tmp/hushpost-upload-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "state" / "hushpost";
    states_ = kind_folder(root_, UPLOAD_STATES);
    file_ = states_ / "a.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Three chunks, the first two acknowledged, the last not yet cut.
  static UploadState sample() {
    // A state that passes every form check, which the tests then change one member at a time. The
    // members depend on each other: a payload of two chunks and 7 bytes needs a count of 3, and so
    // three fingerprints and three flags.
    UploadState s;
    s.server = "http://127.0.0.1:8080";
    s.source_hash = std::string(64, 'a');
    s.options = UploadOptions{"24h", true, std::string("r\xc3\xa9sum\xc3\xa9.pdf")};
    s.drop_key = "drop-key";
    s.session_id = "session";
    s.salt_b64 = "c2FsdA==";
    s.argon2_params_str = "m=65536,t=3,p=4";
    s.encrypted_metadata_b64 = "bWV0YQ==";
    s.encrypted_check_b64 = "Y2hlY2s=";
    s.chunk_count = 3;
    s.expires_at_unix = 5000;
    s.compressed = true;
    // Larger than the payload, as the file was compressed. The chunk count has to follow the
    // payload; four chunks of file would give 4.
    s.file_size = 4 * CHUNK_SIZE;
    s.payload_size = 2 * CHUNK_SIZE + 7;
    // The empty third fingerprint is valid only because its flag is false; an acknowledged chunk
    // must have one.
    s.fingerprints = {chunk_fingerprint(crypto::as_bytes("one")),
                      chunk_fingerprint(crypto::as_bytes("two")), ""};
    s.acknowledged = {true, true, false};
    s.finalize_sent = false;
    s.saved_at_unix = 1000;
    return s;
  }

  fs::path dir_;
  // The sweep takes this root, while saves and reads work on files in the folder of upload states
  // under it.
  fs::path root_;
  fs::path states_;
  fs::path file_;
};

TEST_F(UploadStateTest, SavedStateReadsBackAsItWasAndOnlyItsKeyProvesIt) {
  const UploadState saved = sample();
  ASSERT_TRUE(save_upload_state(file_, saved, key_of(1)));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write a saved state.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The result has two levels: the outer one fails when the file is refused, the inner one is
  // empty when there is no file. Both are checked before the state is used.
  const auto read = read_upload_state(file_);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  const UploadState& r = **read;
  // Comparing member by member makes a failure name the one that was lost on the way.
  EXPECT_EQ(r.server, saved.server);
  EXPECT_EQ(r.source_hash, saved.source_hash);
  EXPECT_TRUE(r.options == saved.options);
  EXPECT_EQ(r.drop_key, saved.drop_key);
  EXPECT_EQ(r.session_id, saved.session_id);
  EXPECT_EQ(r.salt_b64, saved.salt_b64);
  EXPECT_EQ(r.argon2_params_str, saved.argon2_params_str);
  EXPECT_EQ(r.encrypted_metadata_b64, saved.encrypted_metadata_b64);
  EXPECT_EQ(r.encrypted_check_b64, saved.encrypted_check_b64);
  EXPECT_EQ(r.chunk_count, saved.chunk_count);
  EXPECT_EQ(r.expires_at_unix, saved.expires_at_unix);
  EXPECT_EQ(r.compressed, saved.compressed);
  EXPECT_EQ(r.file_size, saved.file_size);
  EXPECT_EQ(r.payload_size, saved.payload_size);
  EXPECT_EQ(r.fingerprints, saved.fingerprints);
  EXPECT_EQ(r.acknowledged, saved.acknowledged);
  EXPECT_EQ(r.finalize_sent, saved.finalize_sent);
  EXPECT_EQ(r.saved_at_unix, saved.saved_at_unix);
  EXPECT_EQ(r.chunks_sent(), 2u);

  // Reading took no key, so the state is unproven until this check. The key it was saved under
  // passes and another one is refused.
  EXPECT_TRUE(check_upload_state(file_, r, key_of(1)));
  const auto other_key = check_upload_state(file_, r, key_of(2));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(), "its MAC does not match");

  // No --name is not the same as an empty one.
  UploadState unnamed = sample();
  unnamed.options.name.reset();
  ASSERT_TRUE(save_upload_state(file_, unnamed, key_of(1)));
  EXPECT_FALSE((*read_upload_state(file_))->options.name.has_value());

  // A missing file is no error: the read succeeds and holds no state, so a first upload can be
  // told from a damaged state.
  EXPECT_FALSE(read_upload_state(states_ / "missing.json")->has_value());
  // Nothing secret is written: the state holds no key bytes in any form.
  EXPECT_EQ(read_text(file_).find("password"), std::string::npos);
}

TEST_F(UploadStateTest, EveryMemberIsCoveredByTheMac) {
  // Each edit leaves a state of a valid form, which only the MAC refuses.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
  };
  // The edits keep to the form: hashes stay 64 characters long, fingerprints 16 hex digits, and
  // the name may be absent. An edit that broke the form would be refused by the read and would
  // prove nothing about the MAC.
  const Case cases[] = {
      {"another session", [](nlohmann::json& j) { j["session_id"] = "other"; }},
      {"another drop key", [](nlohmann::json& j) { j["drop_key"] = "other-key"; }},
      {"a chunk claimed as sent",
       [](nlohmann::json& j) {
         // Both members have to change. With the flag alone, the third chunk would be acknowledged
         // without a fingerprint, and the form check would refuse the state before its MAC was
         // looked at.
         j["acknowledged"] = "111";
         j["fingerprints"][2] = std::string(16, 'c');
       }},
      {"a chunk forgotten", [](nlohmann::json& j) { j["acknowledged"] = "100"; }},
      {"another fingerprint",
       [](nlohmann::json& j) { j["fingerprints"][0] = std::string(16, '0'); }},
      {"a longer expiry", [](nlohmann::json& j) { j["expires_at_unix"] = 9000; }},
      {"another expiry option", [](nlohmann::json& j) { j["expiry"] = "7d"; }},
      {"single use", [](nlohmann::json& j) { j["multi_use"] = false; }},
      {"no name", [](nlohmann::json& j) { j.erase("name_b64"); }},
      {"another source", [](nlohmann::json& j) { j["source_hash"] = std::string(64, 'b'); }},
      {"another sealed check", [](nlohmann::json& j) { j["encrypted_check_b64"] = "eA=="; }},
      {"another salt", [](nlohmann::json& j) { j["salt_b64"] = "eHl6"; }},
      {"finalize marked sent", [](nlohmann::json& j) { j["finalize_sent"] = true; }},
      {"another server", [](nlohmann::json& j) { j["server"] = "http://evil"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving afresh in each round keeps the edits from adding up, so each refusal belongs to a
    // single case.
    ASSERT_TRUE(save_upload_state(file_, sample(), key_of(1)));
    auto json = nlohmann::json::parse(read_text(file_));
    c.edit(json);
    // The edited JSON still carries the MAC made for the sample, as nothing here computes a new
    // one.
    write_text(file_, json.dump());
    const auto read = read_upload_state(file_);
    // The read has to succeed, or the refusal below could not be put down to the MAC.
    ASSERT_TRUE(read) << read.error().message();
    const auto checked = check_upload_state(file_, **read, key_of(1));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "its MAC does not match");
  }

  // The state acted on must be the one the MAC covers, not one read before a change.
  ASSERT_TRUE(save_upload_state(file_, sample(), key_of(1)));
  const UploadState before = **read_upload_state(file_);
  UploadState changed = sample();
  changed.session_id = "replaced";
  // The file now has a MAC that is right for its own content, under the same key. The check must
  // still fail, as `before` holds the session "session" and the file "replaced".
  ASSERT_TRUE(save_upload_state(file_, changed, key_of(1)));
  EXPECT_FALSE(check_upload_state(file_, before, key_of(1)));
}

TEST_F(UploadStateTest, StatesOfAnotherFormAreRefusedBeforeAnyKey) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string why;
  };
  // The sample has three chunks, so two flags or four fingerprints break this rule.
  const std::string per_chunk = "not one fingerprint and one flag per chunk";
  // The sample's payload needs three chunks. A count of 4 also disagrees with its three flags and
  // fingerprints, yet this is the message expected, so the count has to be compared with the
  // payload first.
  const std::string count = "a chunk count that does not match its payload";
  // The last three cases share one message: a flag other than 0 or 1, an unknown version and a
  // missing member all mean that the file cannot be taken as a state at all. "1x0" has the right
  // length, so only its character is wrong.
  const Case cases[] = {
      {"a flag short", [](nlohmann::json& j) { j["acknowledged"] = "11"; }, per_chunk},
      {"a fingerprint more",
       [](nlohmann::json& j) { j["fingerprints"].push_back(std::string(16, '1')); }, per_chunk},
      {"chunks the payload does not have", [](nlohmann::json& j) { j["chunk_count"] = 4; }, count},
      {"no chunk", [](nlohmann::json& j) { j["chunk_count"] = 0; }, count},
      {"a fingerprint of another form",
       [](nlohmann::json& j) { j["fingerprints"][1] = "ZZZZZZZZZZZZZZZZ"; },
       "a fingerprint of another form"},
      {"acknowledged without a fingerprint", [](nlohmann::json& j) { j["acknowledged"] = "111"; },
       "a chunk acknowledged without its fingerprint"},
      {"flags that are not flags", [](nlohmann::json& j) { j["acknowledged"] = "1x0"; },
       "not an upload state of this version"},
      {"another version", [](nlohmann::json& j) { j["version"] = 2; },
       "not an upload state of this version"},
      {"a member missing", [](nlohmann::json& j) { j.erase("session_id"); },
       "not an upload state of this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_upload_state(file_, sample(), key_of(1)));
    auto json = nlohmann::json::parse(read_text(file_));
    c.edit(json);
    write_text(file_, json.dump());
    // No key is passed, so the refusal rests on the form alone. It is an error here, unlike the
    // empty result for a missing file.
    const auto read = read_upload_state(file_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.why);
  }
}

TEST_F(UploadStateTest, SizeCapGrowsWithTheChunks) {
  ASSERT_TRUE(save_upload_state(file_, sample(), key_of(1)));
  const std::string text = read_text(file_);
  // The cap is computed from the sample's three chunks, so a small state cannot use the room that
  // a large one is allowed.
  const std::size_t cap = UPLOAD_STATE_BASE_SIZE + 3 * UPLOAD_STATE_BYTES_PER_CHUNK;
  // Trailing white space keeps the JSON valid: only the size is wrong.
  write_text(file_, text + std::string(cap - text.size(), ' '));
  // Padded to exactly the cap, the file is still accepted; one more space refuses it.
  EXPECT_TRUE(read_upload_state(file_));
  write_text(file_, text + std::string(cap - text.size() + 1, ' '));
  const auto read = read_upload_state(file_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "larger than its chunks need");

  // A state of the most chunks fits the kind's cap.
  UploadState big = sample();
  // The count and the payload size change together, as the form check compares them: this many
  // full chunks give exactly this count.
  big.chunk_count = static_cast<std::int64_t>(UPLOAD_STATE_MAX_CHUNKS);
  big.payload_size = UPLOAD_STATE_MAX_CHUNKS * CHUNK_SIZE;
  // Every flag is set below, so every chunk needs a well-formed fingerprint. This is also the
  // longest form the two lists can take.
  big.fingerprints.assign(UPLOAD_STATE_MAX_CHUNKS, std::string(16, 'f'));
  big.acknowledged.assign(UPLOAD_STATE_MAX_CHUNKS, true);
  ASSERT_TRUE(save_upload_state(file_, big, key_of(1)));
  const auto read_big = read_upload_state(file_);
  ASSERT_TRUE(read_big) << read_big.error().message();
  EXPECT_EQ((*read_big)->chunks_sent(), UPLOAD_STATE_MAX_CHUNKS);
}

TEST_F(UploadStateTest, FileNameDependsOnServerAndPathsOnly) {
  const std::vector<fs::path> a{"/home/u/big.iso"};
  const fs::path name = upload_state_file(states_, "http://x", a);
  // The slash at the end of the server does not count, so both spellings find the same saved
  // state.
  EXPECT_EQ(name, upload_state_file(states_, "http://x/", a));
  EXPECT_NE(name, upload_state_file(states_, "http://y", a));
  EXPECT_NE(name, upload_state_file(states_, "http://x", {"/home/u/other.iso"}));
  EXPECT_NE(name, upload_state_file(states_, "http://x", {"/home/u/big.iso", "/home/u/b"}));
  // The file name does not give away what is being uploaded to someone who lists the folder.
  EXPECT_EQ(name.string().find("big"), std::string::npos);
  EXPECT_EQ(name.parent_path(), states_);
}

TEST_F(UploadStateTest, SourceIdentityFollowsWhatTheUploadReads) {
  const fs::path file = dir_ / "data.bin";
  write_text(file, "0123456789");
  // Through a relative path and a link, the same canonical source.
  fs::create_symlink(file, dir_ / "link.bin");
  // Paths are resolved before they are compared, so an upload started through the link finds the
  // state of one started through the file.
  const auto paths = source_paths({file});
  EXPECT_EQ(source_paths({dir_ / "link.bin"}), paths);
  EXPECT_EQ(source_paths({dir_ / "." / "data.bin"}), paths);
  const auto first = source_identity(paths, nullptr);
  ASSERT_TRUE(first);
  // With nothing changed the identity must stay the same, or no upload could ever be resumed.
  EXPECT_EQ(source_identity(paths, nullptr), first);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The cases run in order on the same file, each starting from what the one before left. The
  // identity is therefore taken again before each change.
  const Case file_cases[] = {
      {"same size, new time",
       [&] {
         write_text(file, "9876543210");
         // The rewrite keeps the size at ten bytes, so only the time can tell. Setting it by hand
         // makes it differ even when both writes fall within one clock tick.
         fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(12345)));
       }},
      {"another size", [&] { write_text(file, "01234567890"); }},
      {"replaced by another file",
       [&] {
         // The content and the size stay as they were. Both files exist until the rename, so the
         // new one cannot have the inode number of the old.
         write_text(dir_ / "new.bin", read_text(file));
         fs::rename(dir_ / "new.bin", file);
       }},
  };
  for (const Case& c : file_cases) {
    SCOPED_TRACE(c.name);
    const auto before = source_identity(paths, nullptr);
    c.change();
    EXPECT_NE(source_identity(paths, nullptr), before);
  }
  // A pipe cannot be read again: it has no identity.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Nobody writes to this pipe, so opening it for reading in the usual way would block; the call
  // has to return without an identity.
  EXPECT_FALSE(source_identity(source_paths({dir_ / "fifo"}), nullptr));

  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "sub");
  write_text(folder / "sub" / "a.txt", "a");
  fs::create_symlink("a.txt", folder / "sub" / "l");
  const auto folder_paths = source_paths({folder});
  // Lists the folder again on each call, as a listing kept from before would not show the change.
  // The pointer to it is used only within the call.
  const auto listed = [&] {
    auto listing = list_tar({folder});
    EXPECT_TRUE(listing);
    return source_identity(folder_paths, &*listing);
  };
  EXPECT_EQ(listed(), listed());
  // The order matters here too: the second case changes the mode of the file that the first one
  // adds.
  const Case folder_cases[] = {
      {"a file added", [&] { write_text(folder / "b.txt", "b"); }},
      {"a mode changed", [&] { fs::permissions(folder / "b.txt", fs::perms::owner_read); }},
      {"a link retargeted",
       [&] {
         // The new target is relative to `sub`, where no `b.txt` exists, so the difference must
         // come from the link itself and not from content behind it.
         fs::remove(folder / "sub" / "l");
         fs::create_symlink("b.txt", folder / "sub" / "l");
       }},
      {"a file grown", [&] { write_text(folder / "sub" / "a.txt", "aa"); }},
  };
  for (const Case& c : folder_cases) {
    SCOPED_TRACE(c.name);
    const auto before = listed();
    c.change();
    EXPECT_NE(listed(), before);
  }
}

TEST_F(UploadStateTest, SweepRemovesStatesOfExpiredDropsWithoutAnyKey) {
  UploadState expired = sample();
  // With the sweep's clock at 2000, a drop that expired at 100 is past and the sample's 5000 is
  // still ahead.
  expired.expires_at_unix = 100;
  ASSERT_TRUE(save_upload_state(states_ / "old.json", expired, key_of(1)));
  ASSERT_TRUE(save_upload_state(states_ / "new.json", sample(), key_of(2)));
  // The two states were saved under different keys and the sweep gets neither, so it goes by the
  // expiry as written, without checking a MAC.
  remove_expired_upload_states(root_, 2000);
  EXPECT_FALSE(fs::exists(states_ / "old.json"));
  EXPECT_TRUE(fs::exists(states_ / "new.json"));
}

}  // namespace
}  // namespace hushpost
