// Upload helpers: chunk counts at the CHUNK_SIZE boundaries and the file name as UTF-8.
#include <gtest/gtest.h>

#include "common/local_file.hpp"
#include "service/protocol.hpp"

namespace hushpost {
namespace {

TEST(UploadRules, ChunkCountFollowsThePayloadLength) {
  // The count is the length divided by the chunk size, rounded up: a full last chunk adds no empty
  // one after it, and a single byte over the boundary costs a whole further chunk.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 1},
      {CHUNK_SIZE - 1, 1},
      {CHUNK_SIZE, 1},
      {CHUNK_SIZE + 1, 2},
      {CHUNK_SIZE + 10, 2},
      {3 * CHUNK_SIZE, 3},
      {3 * CHUNK_SIZE + CHUNK_SIZE / 8, 4},
  };
  for (const auto& [length, count] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(chunk_count_for(length), count);
  }
}

TEST(UploadRules, FileNameIsTheLastComponentAsUtf8) {
  // Each byte that is not valid UTF-8 becomes a replacement character of its own, so the two bad
  // bytes give two. Paths that end in a slash or a dot component have no file name and give an
  // empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"/tmp/dir/report.pdf", "report.pdf"},
      {"dir/\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      {"dir/bad\xff\xfename", "bad\xef\xbf\xbd\xef\xbf\xbdname"},
      {"dir/", ""},
      {"/", ""},
      {"..", ""},
      {"dir/.", ""},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_name_utf8(path), name);
  }
}

TEST(UploadRules, ReadingReportsTheOsErrorUnderThePath) {
  const auto missing = read_whole_file("/nonexistent-dir/file.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"reading /nonexistent-dir/file.bin",
                                                               "No such file or directory"}));
  // This path exists, so the error differs from the one above. Entry 0 of the chain is the path's
  // context and entry 1 the system's own text.
  const auto directory = read_whole_file("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().chain().at(1), "Is a directory");
}

}  // namespace
}  // namespace hushpost
