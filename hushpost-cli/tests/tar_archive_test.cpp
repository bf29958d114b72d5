// The archive of several files and folders: a tree that changes after it was listed is
// caught, naming what changed, and the measured size is the size written.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/tar_archive.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

class TarArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushpost-tar-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "tree" / "inner");
    write("tree/a.txt", "first file\n");
    write("tree/inner/b.txt", std::string(100000, 'b'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // The archive written through a socket, as the upload reads it; bytes and result.
  static std::pair<std::string, Result<void>> written(const TarListing& listing) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string bytes;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    });
    Result<void> result = write_tar(listing, ends[1]);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    return {std::move(bytes), std::move(result)};
  }

  fs::path dir_;
};

TEST_F(TarArchiveTest, MeasuredSizeIsWrittenAndTheBytesRepeat) {
  auto listing = list_tar({dir_ / "tree"});
  ASSERT_TRUE(listing) << listing.error().chain().front();
  EXPECT_EQ(listing->drop_name, "tree.tar");
  auto [first, ok] = written(*listing);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first.size(), listing->archive_size);
  EXPECT_EQ(first.substr(257, 5), "ustar");
  auto again = list_tar({dir_ / "tree"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(written(*again).first == first);
}

TEST_F(TarArchiveTest, WhatChangesAfterTheListingIsNamed) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string named;
    std::string cause;
  };
  const std::string changed = "the file changed while it was being uploaded";
  const Case cases[] = {
      {"appended", [&] { std::ofstream(dir_ / "tree/a.txt", std::ios::app) << "more"; },
       "tree/a.txt", changed},
      {"same size", [&] { write("tree/inner/b.txt", std::string(100000, 'c')); },
       "tree/inner/b.txt", changed},
      // The folder that held it is the first entry found changed.
      {"removed", [&] { fs::remove(dir_ / "tree/a.txt"); }, "tree", changed},
      {"added to a folder", [&] { write("tree/inner/new.txt", "new"); }, "tree/inner",
       changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto listing = list_tar({dir_ / "tree"});
    ASSERT_TRUE(listing);
    c.change();
    auto [bytes, result] = written(*listing);
    ASSERT_FALSE(result);
    const auto& chain = result.error().chain();
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[0], "reading " + (dir_ / c.named).string());
    EXPECT_EQ(chain[1], c.cause);
    TearDown();
  }
}

}  // namespace
}  // namespace hushpost
