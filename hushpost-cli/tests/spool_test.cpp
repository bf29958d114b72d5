// The spool: records written from several threads read back as they were; the file has
// no name, never holds them in clear, and a record altered on disk does not open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "upload/spool.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushpost-spool-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The descriptor of the spool's file: the one open file of this process in dir_.
  int spool_fd() const {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().rfind(dir_.string() + "/", 0) == 0) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  fs::path dir_;
};

std::string record_text(int i) {
  return "segment " + std::to_string(i) + " in clear; " +
         std::string(5000, static_cast<char>('a' + i));
}

TEST_F(SpoolTest, RecordsFromSeveralThreadsReadBackSealedAndUnnamed) {
  auto spool = Spool::create(dir_);
  ASSERT_TRUE(spool.has_value()) << spool.error().message();
  std::vector<SpoolRecord> records(8);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const auto record = spool->write(crypto::as_bytes(record_text(i)));
      ASSERT_TRUE(record.has_value());
      records[static_cast<std::size_t>(i)] = *record;
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < 8; ++i) {
    const auto back = spool->read(records[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(crypto::as_text(*back), record_text(i));
  }
  EXPECT_TRUE(fs::is_empty(dir_));

  const int fd = spool_fd();
  ASSERT_GE(fd, 0);
  std::string on_disk(static_cast<std::size_t>(spool->size()), '\0');
  ASSERT_EQ(::pread(fd, on_disk.data(), on_disk.size(), 0), static_cast<ssize_t>(on_disk.size()));
  EXPECT_EQ(on_disk.find("in clear"), std::string::npos);

  // One byte altered, and a record read where another lies: neither opens.
  const SpoolRecord& first = records[0];
  const auto byte = static_cast<char>(on_disk[first.offset + 20] ^ 1);
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(first.offset + 20)), 1);
  SpoolRecord moved = records[1];
  moved.number = records[2].number;
  for (const SpoolRecord& bad : {first, moved}) {
    const auto back = spool->read(bad);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message(), "spooled data was altered");
  }
}

TEST_F(SpoolTest, ADirectoryThatCannotHoldItIsNamed) {
  const fs::path missing = dir_ / "missing";
  const auto spool = Spool::create(missing);
  ASSERT_FALSE(spool.has_value());
  EXPECT_EQ(spool.error().chain(),
            (std::vector<std::string>{"creating a temporary file in " + missing.string(),
                                      "No such file or directory"}));
}

}  // namespace
}  // namespace hushpost
