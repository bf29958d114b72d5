// Writing a local file: whatever the sizes, offsets and memory alignment of the writes,
// and whether they bypass the page cache or not, the file holds exactly what was written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/local_file.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Each case creates an OutputFile at one shared path, writes slices of a patterned buffer, closes
// it, and compares the file with a copy gathered in memory. The reading side is a plain ifstream,
// so it shares no code with the writer under test. Because the path is reused, a case also fails
// if bytes of a longer, earlier one survive. The last part checks that discard() drops what was
// written and leaves the same object usable.
std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OutputFile, HoldsExactlyWhatWasWritten) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  struct Write {
    std::size_t offset;  // into the source buffer, which is 2 MiB-aligned
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"one 32 MiB chunk", {{0, 32 * MIB}}},
      {"chunks, the last short", {{0, 32 * MIB}, {0, 32 * MIB}, {0, 5 * MIB + 123}}},
      {"a tail of less than a block", {{0, 16 * MIB + 100}}},
      {"unaligned memory", {{1, 20 * MIB}}},
      {"unaligned offset after a small write", {{0, 1000}, {0, 24 * MIB}, {0, 9 * MIB}}},
      {"aligned again after whole blocks", {{0, 8192}, {0, 17 * MIB}}},
      {"small writes only", {{0, 1}, {7, 4096}, {3, MIB}}},
  };
  const fs::path path =
      fs::temp_directory_path() / ("hushpost-output-" + std::to_string(::getpid()));
  crypto::Bytes source;
  source.resize(40 * MIB);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // i * 131 alone repeats every 256 bytes, so a block written in the wrong place could still
    // look right; i / 4099 shifts the pattern every 4099 bytes.
    source[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::string expected;
    for (const Write& w : c.writes) {
      const crypto::ByteView piece(source.data() + w.offset, w.size);
      ASSERT_TRUE(file->write_all(piece).has_value());
      expected.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    ASSERT_TRUE(file->close().has_value());
    const std::string written = read_back(path);
    ASSERT_EQ(written.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(written == expected);
  }

  // Emptied, the file starts again at its first byte.
  auto file = OutputFile::create(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(crypto::ByteView(source.data(), 9 * MIB + 5)).has_value());
  file->discard();
  // This write is shorter than the discarded one, 8 MiB against 9 MiB + 5, so leftover bytes would
  // show at the end.
  ASSERT_TRUE(file->write_all(crypto::ByteView(source.data() + 4096, 8 * MIB)).has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_TRUE(read_back(path) ==
              std::string(reinterpret_cast<const char*>(source.data()) + 4096, 8 * MIB));
  fs::remove(path);
}

}  // namespace
}  // namespace hushpost
