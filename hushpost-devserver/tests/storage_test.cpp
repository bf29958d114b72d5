// Storage on disk and in memory: the same behaviour, crash leftovers cleared at load, and
// stored data left alone when it is not ours.
#include <gtest/gtest.h>

#include <fstream>

#include "storage.hpp"
#include "support/temp_dir.hpp"

namespace hushpost::devserver {
namespace {

namespace fs = std::filesystem;

// The fields get values that are easy to tell apart, such as a download count of 7, so comparing
// whole records after a load shows a field that was lost on the way.
DropRecord record(const std::string& key) {
  DropRecord r;
  r.drop_key = key;
  r.encrypted_metadata_b64 = "bWV0YQ==";
  r.argon2_params_str = "m=8,t=1,p=1";
  r.chunk_size = 10;
  r.chunk_count = 2;
  r.expires_at_unix = 1'800'000'000;
  r.multi_use = true;
  r.download_count = 7;
  return r;
}

const std::string KEY_A(43, 'A');
const std::string KEY_B(43, 'B');

class StorageTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the storage: true for disk, false for memory. A fatal failure here keeps
  // the test body from running without a storage.
  void SetUp() override {
    if (GetParam()) {
      auto disk = open_disk_storage(temp_.path(), [](const std::string&) {});
      ASSERT_TRUE(disk) << disk.error();
      storage_ = std::move(*disk);
    } else {
      storage_ = make_memory_storage();
    }
  }
  // Declared before storage_, so the storage is destroyed first and its directory only afterwards.
  e2e::TempDir temp_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageTest, KeepsRecordsAndChunksUntilRemoved) {
  ASSERT_TRUE(storage_->save_record(record(KEY_A)));
  ASSERT_TRUE(storage_->save_record(record(KEY_B)));
  ASSERT_TRUE(storage_->put_chunk(KEY_A, 1, share_bytes("first")));
  ASSERT_TRUE(storage_->put_chunk(KEY_A, 1, share_bytes("second")));  // a repeated upload replaces
  // The first star takes the value out of the result, the second reads the shared bytes it points
  // to.
  EXPECT_EQ(**storage_->get_chunk(KEY_A, 1), "second");
  EXPECT_FALSE(storage_->get_chunk(KEY_A, 0));
  // A chunk needs a saved record for its key. This key has none, so the chunk is refused.
  EXPECT_FALSE(storage_->put_chunk(std::string(43, 'C'), 0, share_bytes("no such drop")));

  DropRecord updated = record(KEY_A);
  updated.finalized = true;
  // Saving under an existing key replaces the record, which is why the load below finds two
  // records and not three.
  ASSERT_TRUE(storage_->save_record(updated));
  auto loaded = storage_->load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // The records are searched because the test does not rely on the order in which load() returns
  // them.
  EXPECT_TRUE(std::find(loaded->begin(), loaded->end(), updated) != loaded->end());

  // The record goes first and the files second. If the process stops in between, what remains is a
  // directory without a record, which load() can recognize and clear.
  storage_->remove_record(KEY_A);
  storage_->remove_files(KEY_A);
  EXPECT_EQ(storage_->load()->size(), 1u);
  EXPECT_FALSE(storage_->get_chunk(KEY_A, 1));
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, StorageTest, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "disk" : "memory"; });

TEST(DiskStorage, LoadClearsLeftoversAndLeavesForeignFilesAlone) {
  e2e::TempDir temp;
  std::vector<std::string> warnings;
  {
    // The inner scope ends this storage before the same directory is opened again, as a restart
    // would.
    auto storage = open_disk_storage(temp.path(), [](const std::string&) {});
    ASSERT_TRUE(storage);
    ASSERT_TRUE((*storage)->save_record(record(KEY_A)));
    ASSERT_TRUE((*storage)->put_chunk(KEY_A, 0, share_bytes("chunk")));
    ASSERT_TRUE((*storage)->save_record(record(KEY_B)));
    (*storage)->remove_record(KEY_B);  // a removal cut short before its files went
  }
  const fs::path drops = temp.path() / "drops";
  std::ofstream(drops / KEY_A / ".tmp-half-written") << "partial";
  fs::create_directory(drops / "not-a-drop");
  // This name has the same length as the other keys, unlike "not-a-drop". The entry looks like a
  // drop whose record cannot be parsed, and it must be kept.
  const std::string unreadable(43, 'U');
  fs::create_directory(drops / unreadable);
  std::ofstream(drops / unreadable / "drop.json") << "{";

  auto storage = open_disk_storage(temp.path(), [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(storage);
  auto loaded = (*storage)->load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], record(KEY_A));
  // The half-written file lay in the same directory as this chunk, so clearing it must not touch
  // the drop's real data.
  EXPECT_EQ(**(*storage)->get_chunk(KEY_A, 0), "chunk");

  EXPECT_FALSE(fs::exists(drops / KEY_A / ".tmp-half-written"));
  EXPECT_FALSE(fs::exists(drops / KEY_B));
  EXPECT_TRUE(fs::exists(drops / "not-a-drop"));
  EXPECT_TRUE(fs::exists(drops / unreadable / "drop.json"));
  // Four leftovers were set up and two of them stay in place; the number of warnings matches those
  // two.
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(DiskStorage, FilesArePrivateAndNoTemporaryFileRemains) {
  e2e::TempDir temp;
  auto storage = open_disk_storage(temp.path(), [](const std::string&) {});
  ASSERT_TRUE(storage);
  ASSERT_TRUE((*storage)->save_record(record(KEY_A)));
  ASSERT_TRUE((*storage)->put_chunk(KEY_A, 3, share_bytes(std::string(100000, 'x'))));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path() / "drops" / KEY_A)) {
    names.push_back(entry.path().filename().string());
    // The mask keeps just the group and other bits, and all of them must be clear. What the owner
    // may do is not checked.
    EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  // Comparing the full list also catches a temporary file under any name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chunk-3", "drop.json"}));
  EXPECT_EQ(fs::status(temp.path()).permissions() & fs::perms::others_all, fs::perms::none);
}

}  // namespace
}  // namespace hushpost::devserver
