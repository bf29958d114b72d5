// Reading a file ahead in pieces: every piece but the last has the piece size, whatever
// size the file was expected to have, and the fingerprint is that of the whole file; the
// reading thread's failure reaches the caller, and a caller that stops early is not kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "upload/read_ahead.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

TEST(ReadAhead, CutsAtThePieceSizeWhateverSizeWasExpected) {
  constexpr std::size_t PIECE = 1000;
  struct Case {
    std::size_t size;
    std::uint64_t expected;  // the size the reader is told
  };
  const Case cases[] = {
      {0, 0},       {1, 1},         {999, 999},  {1000, 1000}, {2500, 2500},
      {2500, 0},    {2500, 1},      {2500, 999}, {2500, 1999}, {2500, 1000},
      {3000, 2000}, {2500, 100000}, {0, 5000},   {1500, 1500},
  };
  const fs::path path =
      fs::temp_directory_path() / ("hushpost-read-ahead-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, told " + std::to_string(c.expected));
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 31 + i / 7);
    std::ofstream(path, std::ios::binary) << content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::size_t> pieces;
    std::string read;
    {
      ReadAhead reader(fd, PIECE, c.expected);
      for (;;) {
        auto piece = reader.next();
        ASSERT_TRUE(piece.has_value()) << piece.error().message();
        if (piece->empty()) break;
        pieces.push_back(piece->size());
        read.append(reinterpret_cast<const char*>(piece->data()), piece->size());
      }
      EXPECT_EQ(reader.digest(), XXH3_64bits(content.data(), content.size()));
    }
    ::close(fd);
    EXPECT_EQ(read, content);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i], i + 1 < pieces.size() ? PIECE : (c.size - 1) % PIECE + 1) << i;
    }
  }
  fs::remove(path);
}

TEST(ReadAhead, TellsTheReadersErrorInsteadOfAnEnd) {
  // A directory opens, but reading it fails.
  const int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    ReadAhead reader(fd, 1000, 5000);
    auto piece = reader.next();
    ASSERT_FALSE(piece.has_value());
    EXPECT_EQ(piece.error().chain(), std::vector<std::string>{std::strerror(EISDIR)});
  }
  ::close(fd);
}

TEST(ReadAhead, ACallerThatStopsEarlyIsNotKeptWaiting) {
  const fs::path path =
      fs::temp_directory_path() / ("hushpost-read-ahead-stop-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const int taken : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(taken) + " pieces taken");
    // Whether the reader is reading or waiting for a buffer or for room, it ends.
    ReadAhead reader(fd, 1000, 100000);
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(reader.next().has_value());
  }
  ::close(fd);
  fs::remove(path);
}

}  // namespace
}  // namespace hushpost
