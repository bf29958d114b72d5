// Progress rendering: the lines of the bars and spinners, the bar's fill, and how a display ends.
#include "terminal/progress.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

TEST(Progress, FormatsBytesIn1024Units) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.00 KiB");
  EXPECT_EQ(format_bytes(1536), "1.50 KiB");
  EXPECT_EQ(format_bytes(32.0 * 1024 * 1024), "32.00 MiB");
  EXPECT_EQ(format_bytes(3.0 * 1024 * 1024 * 1024), "3.00 GiB");
}

TEST(Progress, RendersTheUploadBar) {
  const auto half = render_transfer_bar({2048, 4096, 1024, 0});
  EXPECT_EQ(half, "uploading 2.00 KiB/4.00 KiB [" + std::string(20, '=') + ">" +
                      std::string(19, ' ') + "] 1.00 KiB/s ETA 2s");
  const auto full = render_transfer_bar({4096, 4096, 0, 0});
  EXPECT_EQ(full, "uploading 4.00 KiB/4.00 KiB [" + std::string(40, '=') + "] 0 B/s ETA 0s");
  const auto empty = render_transfer_bar({0, 10, 0, 0});
  EXPECT_EQ(empty, "uploading 0 B/10 B [>" + std::string(39, ' ') + "] 0 B/s ETA 0s");
}

TEST(Progress, RendersTheCompressingBarLikeTheUploadBar) {
  const ProgressState state{3 << 20, 4 << 20, 1 << 20, 0};
  EXPECT_EQ(render_compressing_bar(state),
            "compressing 3.00 MiB/4.00 MiB [" + std::string(30, '=') + ">" +
                std::string(9, ' ') + "] 1.00 MiB/s ETA 1s");
  EXPECT_EQ(render_compressing_bar(state).substr(std::string("compressing").size()),
            render_transfer_bar(state).substr(std::string("uploading").size()));
}

TEST(Progress, RendersTheDownloadBarWithItsPercentage) {
  struct Case {
    const char* name;
    ProgressState state;
    std::string line;
  };
  const Case cases[] = {
      {"a quarter", {1 << 20, 4 << 20, 1 << 20, 0},
       "downloading 1.00 MiB/4.00 MiB [" + std::string(10, '=') + ">" + std::string(29, ' ') +
           "] 25% 1.00 MiB/s ETA 3s"},
      {"just short of the end", {4095, 4096, 0, 0},
       "downloading 4.00 KiB/4.00 KiB [" + std::string(39, '=') + ">] 99% 0 B/s ETA 0s"},
      // A drop longer than its metadata says stays at the end rather than past it.
      {"past the declared size", {6000, 4096, 0, 0},
       "downloading 4.00 KiB/4.00 KiB [" + std::string(40, '=') + "] 100% 0 B/s ETA 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_download_bar(c.state), c.line);
  }
}

TEST(Progress, RendersTheSpinners) {
  EXPECT_EQ(render_download_spinner({5, std::nullopt, 5, 1}), "downloading 5 B [/] 5 B/s");
  using std::chrono::milliseconds;
  EXPECT_EQ(render_deriving_spinner({0, std::nullopt, 0, 2, milliseconds(2900)}),
            "deriving key [-] 2s");
  EXPECT_EQ(render_deriving_spinner({0, std::nullopt, 0, 7, milliseconds(61000)}),
            "deriving key [\\] 1m 01s");
}

// What a display drew into `out`, which is closed.
std::string read_back(std::FILE* out) {
  std::rewind(out);
  std::string text(256, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

// A display that shows only the byte counts, so the drawn line does not depend on the rate.
std::string render_counts(const ProgressState& s) {
  return format_bytes(static_cast<double>(s.position)) + "/" +
         format_bytes(static_cast<double>(s.length.value_or(0)));
}

TEST(Progress, DownloadDisplayStartsAtAResumedOffset) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Progress bar(100, render_counts, std::nullopt, out, 60);
    EXPECT_EQ(bar.position(), 60u);
    bar.inc(10);
    bar.abandon();
    EXPECT_EQ(bar.position(), 70u);
  }
  const std::string text = read_back(out);
  EXPECT_TRUE(text.starts_with("\r60 B/100 B")) << text;
  EXPECT_EQ(text.substr(text.rfind('\r')), "\r70 B/100 B\x1b[K\n");
}

TEST(Progress, FinishedBarIsDrawnFullOnItsOwnLine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Progress bar(100, render_counts, std::nullopt, out);
    bar.inc(40);
    bar.finish();
    EXPECT_EQ(bar.position(), 100u);
  }
  const std::string text = read_back(out);
  EXPECT_EQ(text.substr(text.rfind('\r')), "\r100 B/100 B\x1b[K\n");
}

TEST(Progress, ClearedDisplayLeavesAnEmptyLine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Progress bar(100, render_counts, std::nullopt, out);
    bar.clear();
    bar.abandon();  // ended already: draws nothing more
  }
  const std::string text = read_back(out);
  EXPECT_EQ(text, "\r0 B/100 B\x1b[K\r\x1b[K");
}

TEST(Progress, AbandonedBarKeepsItsPosition) {
  Progress bar(100, render_counts, std::nullopt, nullptr);
  bar.inc(30);
  bar.abandon();
  EXPECT_EQ(bar.position(), 30u);
}

}  // namespace
}  // namespace hushpost
