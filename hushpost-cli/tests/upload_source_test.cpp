// The upload's file in pieces: the payload the transfer gets is the one a whole-file read
// would give, from memory or from a second read, and a file that changes is caught.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "hushpost/brotli_segments.hpp"
#include "hushpost/compress.hpp"
#include "shared/tar_reader.hpp"
#include "upload/upload_source.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SEGMENT = crypto::BROTLI_SEGMENT;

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
  static std::string noise(std::size_t size, std::uint64_t seed = 7) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
  }

  // The one segmented stream of `content`, as any number of threads makes it.
  static std::string segmented(const std::string& content) {
    return std::string(
        crypto::as_text(*crypto::brotli_compress_segmented(crypto::as_bytes(content), 1)));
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

// How many segments of each kind a plan holds: kept, spooled, made again.
std::array<std::size_t, 3> kinds(const UploadSource& source) {
  std::array<std::size_t, 3> count{};
  for (const PlannedSegment& segment : source.plan().form.segments) ++count[segment.index()];
  return count;
}

TEST_F(UploadSourceTest, PayloadIsTheFileOrItsSegmentedStream) {
  const std::string two_texts = text(2 * SEGMENT + 12345);
  const std::string two_texts_stream = segmented(two_texts);
  struct Case {
    std::string name;
    std::string content;
    FirstPassLimits limits;
    fs::path spool_dir;
    bool compressed;
    std::array<std::size_t, 3> kinds;  // kept, spooled, made again
  };
  const fs::path nowhere = dir_ / "missing";
  const Case cases[] = {
      {"small text", text(1000), {1, COMPRESSED_BUDGET}, dir_, false, {}},  // saves too little
      {"one byte", "x", {1, COMPRESSED_BUDGET}, dir_, false, {}},
      {"text kept in memory", text(3 << 20), {2, COMPRESSED_BUDGET}, dir_, true, {1, 0, 0}},
      // The second segment does not fit beside the first; the third fits once the first is
      // done and known to be small.
      {"text, kept, spooled, kept", two_texts, {2, SEGMENT}, dir_, true, {2, 1, 0}},
      {"text all spooled, one thread", two_texts, {1, 0}, dir_, true, {0, 3, 0}},
      {"text all spooled, five threads", two_texts, {5, 0}, dir_, true, {0, 3, 0}},
      {"spool refused: made again", two_texts, {2, 0}, nowhere, true, {0, 0, 3}},
      {"noise, read again", noise(SEGMENT + 10), {2, COMPRESSED_BUDGET}, dir_, false, {}},
      // Kept while it shrinks: the noisy segment is dropped after its first megabytes and
      // made again.
      {"text, then noise",
       text(SEGMENT) + noise(SEGMENT),
       {1, COMPRESSED_BUDGET},
       dir_,
       true,
       {1, 0, 1}},
      // Its start did not compress: the form is made again, though it fits the budget.
      {"noise, then zeros",
       noise(SEGMENT) + std::string(SEGMENT + 5, '\0'),
       {2, COMPRESSED_BUDGET},
       dir_,
       true,
       {0, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = UploadSource::scan(write("f", c.content), {c.limits, c.spool_dir});
    ASSERT_TRUE(source.has_value()) << source.error().message();
    EXPECT_EQ(source->file_size(), c.content.size());
    EXPECT_EQ(source->compressed(), c.compressed);
    EXPECT_EQ(kinds(*source), c.kinds);
    const std::string expected = !c.compressed            ? c.content
                                 : c.content == two_texts ? two_texts_stream
                                                          : segmented(c.content);
    EXPECT_EQ(source->payload_size(), expected.size());
    EXPECT_TRUE(replayed(*source) == expected);
    EXPECT_TRUE(replayed(*source) == expected);  // and again, the same

    // Handed over once to the transfer: the same bytes; kept segments are gone.
    std::string handed;
    const auto done = source->hand_over([&](crypto::ByteView bytes) {
      handed.append(crypto::as_text(bytes));
      return true;
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(handed == expected);
    EXPECT_EQ(source->replay([](crypto::ByteView) { return true; }).has_value(), c.kinds[0] == 0);
  }
}

TEST_F(UploadSourceTest, AFileThatChangesBetweenReadsIsRefused) {
  const auto same_times = [](const fs::path& path, const struct stat& before) {
    const decltype(before.st_atim) times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::size_t at = SEGMENT + 3;  // in the second segment
  struct Change {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const Change changes[] = {
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, SEGMENT); }},
      {"same size, one byte other, times put back",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(at));
         const char old = static_cast<char>(f.get());
         f.seekp(static_cast<std::streamoff>(at));
         f.put(static_cast<char>(old ^ 0x42));
         f.close();
         same_times(p, before);
       }},
  };
  // Both ways of reading the file again: as the payload, and to make segments again.
  struct Reread {
    std::string name;
    std::string content;
    fs::path spool_dir;
  };
  const Reread rereads[] = {{"read again", noise(SEGMENT + 4096), dir_},
                            {"made again", text(SEGMENT + 4096), dir_ / "missing"}};
  for (const Reread& r : rereads) {
    for (const Change& c : changes) {
      SCOPED_TRACE(r.name + ", " + c.name);
      const fs::path path = write("changing.bin", r.content);
      auto source = UploadSource::scan(path, {FirstPassLimits{2, 0}, r.spool_dir});
      ASSERT_TRUE(source.has_value());
      c.change(path);
      const auto done = source->replay([](crypto::ByteView) { return true; });
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().chain(),
                (std::vector<std::string>{"reading " + path.string(),
                                          "the file changed while it was being uploaded"}));
    }
  }
}

// A folder's archive is read by offset like a file: its files are read again, never
// spooled when the archive does not compress, and a spool that cannot be written makes
// segments again.
class FolderSourceTest : public UploadSourceTest {
 protected:
  // A folder of two large files and maybe two small ones; its archive spans two segments.
  std::shared_ptr<const TarListing> folder(const std::string& big, const std::string& small) {
    fs::remove_all(dir_ / "tree");
    fs::create_directories(dir_ / "tree" / "sub");
    write("tree/a.bin", big.substr(0, big.size() / 2));
    write("tree/sub/b.bin", big.substr(big.size() / 2));
    if (!small.empty()) {
      write("tree/sub/c.txt", small);
      write("tree/z.txt", std::string(small.rbegin(), small.rend()));
    }
    auto listing = list_tar({dir_ / "tree"});
    EXPECT_TRUE(listing.has_value());
    return std::make_shared<const TarListing>(std::move(*listing));
  }

  static std::string archive_of(const TarListing& listing) {
    std::string bytes(listing.archive_size, '\0');
    TarReader reader(listing);
    EXPECT_EQ(*reader.read(0, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}),
              bytes.size());
    return bytes;
  }
};

TEST_F(FolderSourceTest, AFolderFollowsAFilesRules) {
  struct Case {
    std::string name;
    bool noisy;
    FirstPassLimits limits;
    bool spool;
    bool compressed;
    std::array<std::size_t, 3> kinds;  // kept, spooled, made again
  };
  const Case cases[] = {
      {"text kept in memory", false, {2, COMPRESSED_BUDGET}, true, true, {2, 0, 0}},
      {"text all spooled", false, {2, 0}, true, true, {0, 2, 0}},
      {"spool refused: made again", false, {2, 0}, false, true, {0, 0, 2}},
      {"noise, read again, nothing spooled", true, {2, 0}, true, false, {}},
  };
  const std::string texts = text(SEGMENT + 300000);
  // Random enough to the end that no block of it compresses.
  const std::string noisy = noise(SEGMENT + (3 << 20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without small files, whose headers' zeros a tail block too small to look random
    // would compress by more than the gain that decides.
    const auto listing = c.noisy ? folder(noisy, "") : folder(texts, text(5000));
    const std::string archive = archive_of(*listing);
    const fs::path spool_dir = c.spool ? dir_ / "spool" : dir_ / "missing";
    fs::create_directories(dir_ / "spool");
    auto source = UploadSource::scan_archive(listing, {c.limits, spool_dir});
    ASSERT_TRUE(source.has_value()) << source.error().message();
    EXPECT_EQ(source->file_size(), listing->archive_size);
    EXPECT_EQ(source->compressed(), c.compressed);
    EXPECT_EQ(kinds(*source), c.kinds);
    EXPECT_TRUE(fs::is_empty(dir_ / "spool"));  // a spool, if any, has no name
    const std::string expected = c.compressed ? segmented(archive) : archive;
    EXPECT_EQ(source->payload_size(), expected.size());
    EXPECT_TRUE(replayed(*source) == expected);
    // A second upload of the same folder sends the same bytes.
    auto again = UploadSource::scan_archive(listing, {c.limits, spool_dir});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(replayed(*again) == expected);
  }
}

TEST_F(FolderSourceTest, AFileChangedBetweenThePassesIsNamed) {
  struct Case {
    std::string name;
    bool noisy;
    fs::path spool_dir;
  };
  const Case cases[] = {{"read again", true, dir_}, {"made again", false, dir_ / "missing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listing =
        c.noisy ? folder(noise(SEGMENT + 4096), "") : folder(text(SEGMENT + 4096), "x");
    auto source = UploadSource::scan_archive(listing, {FirstPassLimits{2, 0}, c.spool_dir});
    ASSERT_TRUE(source.has_value());
    // In the second segment, which the payload reads again.
    const fs::path changed = dir_ / "tree" / "sub" / "b.bin";
    std::ofstream(changed, std::ios::binary) << "y";
    const auto done = source->replay([](crypto::ByteView) { return true; });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().chain(),
              (std::vector<std::string>{"reading " + changed.string(),
                                        "the file changed while it was being uploaded"}));
  }
}

TEST_F(FolderSourceTest, ASegmentThatDiffersNamesTheFirstFileInIt) {
  const auto listing = folder(noise(SEGMENT + 4096), "");
  const FileSnapshot archive(listing);
  ASSERT_EQ(archive.segment_count(), 2U);
  // The second half of the big content starts in the first segment and ends in the second.
  const auto chain = [&](std::uint64_t segment) { return archive.changed(segment).chain(); };
  const std::string why = "the file changed while it was being uploaded";
  EXPECT_EQ(chain(0), (std::vector<std::string>{"reading " + (dir_ / "tree/a.bin").string(), why}));
  EXPECT_EQ(chain(1),
            (std::vector<std::string>{"reading " + (dir_ / "tree/sub/b.bin").string(), why}));
}

// A pipe is read once: its compressed segments are spooled, and when compression does
// not pay the payload is made again by decompressing them.
TEST_F(UploadSourceTest, APipeIsReadOnceAndSpooled) {
  struct Case {
    std::string name;
    std::string content;
    bool compressed;
    std::array<std::size_t, 3> kinds;
  };
  const Case cases[] = {{"text", text(SEGMENT + 200000), true, {0, 2, 0}},
                        {"noise", noise(SEGMENT + 5), false, {0, 2, 0}},
                        {"small text", text(200000), true, {0, 1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << c.content; });
    auto source = UploadSource::scan(fifo, {FirstPassLimits{2, 0}, dir_});
    writer.join();
    fs::remove(fifo);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    EXPECT_EQ(source->file_size(), c.content.size());
    EXPECT_EQ(source->compressed(), c.compressed);
    EXPECT_EQ(kinds(*source), c.kinds);
    const std::string expected = c.compressed ? segmented(c.content) : c.content;
    EXPECT_TRUE(replayed(*source) == expected);
    EXPECT_TRUE(replayed(*source) == expected);
    EXPECT_TRUE(fs::is_empty(dir_));  // the spool has no name
  }
}

TEST_F(UploadSourceTest, APipeWhoseSpoolCannotBeWrittenFailsUnderReading) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text(100000); });
  const fs::path missing = dir_ / "missing";
  auto source = UploadSource::scan(fifo, {FirstPassLimits{1, 0}, missing});
  writer.join();
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().chain(),
            (std::vector<std::string>{"reading " + fifo.string(),
                                      "creating a temporary file in " + missing.string(),
                                      "No such file or directory"}));
}

TEST_F(UploadSourceTest, ReplayStopsWhenNobodyTakesMore) {
  auto source = UploadSource::scan(write("f", noise(3 << 20)));
  ASSERT_TRUE(source.has_value());
  std::size_t calls = 0;
  EXPECT_TRUE(source->replay([&](crypto::ByteView) { return ++calls < 2; }).has_value());
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace hushpost
