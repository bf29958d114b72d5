// The upload's file in pieces: the payload the transfer gets is the one a whole-file read
// would give, from memory or from a second read, and a file that changes is caught.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "commands/upload_source.hpp"
#include "hushpost/compress.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

class UploadSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hushpost-source-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string text(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) {
      out += "2026-12-17 05:" + std::to_string(i % 60) + " INFO request " + std::to_string(i) +
             " served\n";
    }
    out.resize(size);
    return out;
  }
  static std::string noise(std::size_t size) {
    std::mt19937_64 gen(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
  }

  static std::string replayed(const UploadSource& source) {
    std::string out;
    const auto done = source.replay([&](crypto::ByteView bytes) {
      out.append(crypto::as_text(bytes));
      return true;
    });
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return out;
  }

  fs::path dir_;
};

TEST_F(UploadSourceTest, PayloadIsTheWholeFileOrItsOneShotStream) {
  const std::string big_text = text(3 * READ_PIECE + 12345);
  const auto one_shot = [](const std::string& content) {
    return std::string(crypto::as_text(*crypto::brotli_compress(crypto::as_bytes(content))));
  };
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t budget;
    bool compressed;
    bool kept;  // the payload is held in memory
  };
  const Case cases[] = {
      {"text kept in memory", big_text, COMPRESSED_BUDGET, true, true},
      {"text over the budget, compressed again", big_text, 4096, true, false},
      {"noise, read again", noise(READ_PIECE + 10), COMPRESSED_BUDGET, false, false},
      {"small text", text(1000), COMPRESSED_BUDGET, false, false},  // the stream saves too little
      {"one byte", "x", COMPRESSED_BUDGET, false, false},
      // A compressed form longer than one of the pieces it is kept in.
      {"noise and zeros, kept in pieces",
       noise(KEPT_SEGMENT + 12345) + std::string(READ_PIECE, '\0'), COMPRESSED_BUDGET, true, true},
      // Its start did not compress: the form is made again, though it fits the budget.
      {"noise, then zeros", noise(KEEP_TRIAL + 12345) + std::string(2 * READ_PIECE, '\0'),
       COMPRESSED_BUDGET, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = UploadSource::scan(write("f", c.content), c.budget);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->file_size(), c.content.size());
    EXPECT_EQ(source->compressed(), c.compressed);
    const std::string expected = c.compressed ? one_shot(c.content) : c.content;
    EXPECT_EQ(source->payload_size(), expected.size());
    EXPECT_TRUE(replayed(*source) == expected);
    EXPECT_TRUE(replayed(*source) == expected);  // and again, the same

    // Handed over once to the transfer: the same bytes; a payload held in memory is gone.
    std::string handed;
    const auto done = source->hand_over([&](crypto::ByteView bytes) {
      handed.append(crypto::as_text(bytes));
      return true;
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(handed == expected);
    EXPECT_EQ(source->replay([](crypto::ByteView) { return true; }).has_value(), !c.kept);
  }
}

TEST_F(UploadSourceTest, AFileThatChangesBetweenReadsIsRefused) {
  const std::string content = noise(2 * READ_PIECE);
  const auto same_times = [](const fs::path& path, const struct stat& before) {
    const decltype(before.st_atim) times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, READ_PIECE); }},
      {"same size, one byte other, times put back",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(READ_PIECE + 3);
         f.put('\x42' ^ content[READ_PIECE + 3]);
         f.close();
         same_times(p, before);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("changing.bin", content);
    auto source = UploadSource::scan(path);
    ASSERT_TRUE(source.has_value());
    ASSERT_FALSE(source->compressed());
    c.change(path);
    const auto done = source->replay([](crypto::ByteView) { return true; });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().chain(),
              (std::vector<std::string>{"reading " + path.string(),
                                        "the file changed while it was being uploaded"}));
  }
}

TEST_F(UploadSourceTest, APipeIsReadOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content = text(200000);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  auto source = UploadSource::scan(fifo);
  writer.join();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->file_size(), content.size());
  ASSERT_TRUE(source->compressed());
  const auto back = crypto::brotli_decompress(crypto::as_bytes(replayed(*source)), content.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(crypto::as_text(*back), content);
  EXPECT_TRUE(replayed(*source) == replayed(*source));
}

TEST_F(UploadSourceTest, ReplayStopsWhenNobodyTakesMore) {
  auto source = UploadSource::scan(write("f", noise(3 * READ_PIECE)));
  ASSERT_TRUE(source.has_value());
  std::size_t calls = 0;
  EXPECT_TRUE(source->replay([&](crypto::ByteView) { return ++calls < 2; }).has_value());
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace hushpost
