// Progress rendering: the lines of the bars and spinners, the bar's fill, and how a display ends.
#include "terminal/progress.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

// The first tests pass hand-made ProgressState values to the render functions and compare whole
// lines, with no terminal involved. The later ones drive a Progress object that draws into a
// temporary file or a pseudo-terminal, then check the exact bytes, including the carriage returns
// and erase codes. A display is moved on by inc() and ended by finish(), abandon() or clear(),
// which differ in the position and the line they leave. Where a stream is read back, the display
// is destroyed before the stream is closed.
TEST(Progress, FormatsBytesIn1024Units) {
  EXPECT_EQ(format_bytes(0), "0 B");
  // Below 1024 the count is printed whole, without decimals; from 1024 on there are two.
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.00 KiB");
  EXPECT_EQ(format_bytes(1536), "1.50 KiB");
  EXPECT_EQ(format_bytes(32.0 * 1024 * 1024), "32.00 MiB");
  EXPECT_EQ(format_bytes(3.0 * 1024 * 1024 * 1024), "3.00 GiB");
}

TEST(Progress, RendersTheUploadBar) {
  // Half of 40 cells is 20 filled, and the head takes one of the empty ones; the 2048 bytes left
  // at 1024 B/s give 2 s.
  const auto half = render_transfer_bar({2048, 4096, 1024, 0});
  EXPECT_EQ(half, "uploading 2.00 KiB/4.00 KiB [" + std::string(20, '=') + ">" +
                      std::string(19, ' ') + "] 50% 1.00 KiB/s ETA 2s");
  // A full bar has no head, and a rate of 0 shows an ETA of 0s instead of dividing by it.
  const auto full = render_transfer_bar({4096, 4096, 0, 0});
  EXPECT_EQ(full, "uploading 4.00 KiB/4.00 KiB [" + std::string(40, '=') + "] 100% 0 B/s ETA 0s");
  const auto empty = render_transfer_bar({0, 10, 0, 0});
  EXPECT_EQ(empty, "uploading 0 B/10 B [>" + std::string(39, ' ') + "] 0% 0 B/s ETA 0s");
  // A compressed payload: its total says what it was made from.
  ProgressState compressed{1 << 20, 4 << 20, 0, 0};
  // Widened before the shift, since 3 << 30 does not fit in a 32-bit int.
  compressed.source_size = std::uint64_t{3} << 30;
  EXPECT_TRUE(render_transfer_bar(compressed)
                  .starts_with("uploading 1.00 MiB/4.00 MiB compressed from 3.00 GiB [==========>"))
      << render_transfer_bar(compressed);
}

TEST(Progress, RendersTheCompressingBarLikeTheUploadBar) {
  // 3 of 4 MiB fill 30 of 40 cells, and the last MiB at 1 MiB/s takes 1 s.
  const ProgressState state{3 << 20, 4 << 20, 1 << 20, 0};
  EXPECT_EQ(render_compressing_bar(state), "compressing 3.00 MiB/4.00 MiB [" +
                                               std::string(30, '=') + ">" + std::string(9, ' ') +
                                               "] 75% 1.00 MiB/s ETA 1s");
  // With the leading verb cut off, both lines must be identical, so a change to one bar's layout
  // has to reach the other.
  EXPECT_EQ(render_compressing_bar(state).substr(std::string("compressing").size()),
            render_transfer_bar(state).substr(std::string("uploading").size()));
}

TEST(Progress, RendersTheDownloadBarWithItsPercentage) {
  struct Case {
    const char* name;
    ProgressState state;
    std::string line;
  };
  // Sizes are rounded but progress is cut down: 4095 of 4096 bytes prints as 4.00 KiB, yet stays
  // at 99% and 39 cells, so only a complete transfer shows 100%. A position past the length is
  // held at the length, 6000 becoming 4096.
  const Case cases[] = {
      {"a quarter",
       {1 << 20, 4 << 20, 1 << 20, 0},
       "downloading 1.00 MiB/4.00 MiB [" + std::string(10, '=') + ">" + std::string(29, ' ') +
           "] 25% 1.00 MiB/s ETA 3s"},
      {"just short of the end",
       {4095, 4096, 0, 0},
       "downloading 4.00 KiB/4.00 KiB [" + std::string(39, '=') + ">] 99% 0 B/s ETA 0s"},
      // A drop longer than its metadata says stays at the end rather than past it.
      {"past the declared size",
       {6000, 4096, 0, 0},
       "downloading 4.00 KiB/4.00 KiB [" + std::string(40, '=') + "] 100% 0 B/s ETA 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_download_bar(c.state), c.line);
  }
}

TEST(Progress, RendersTheSpinners) {
  // Without a length there is no bar, percentage or ETA. The fourth value picks the spinner frame:
  // 1 gives /, 2 gives - and 7 gives \, as four frames taken in turn would (7 mod 4 = 3).
  EXPECT_EQ(render_download_spinner({5, std::nullopt, 5, 1}), "downloading 5 B [/] 5 B/s");
  using std::chrono::milliseconds;
  // Elapsed time is cut to whole seconds, 2900 ms showing as 2s; past a minute the seconds are
  // padded to two digits.
  EXPECT_EQ(render_deriving_spinner({0, std::nullopt, 0, 2, milliseconds(2900)}),
            "deriving key [-] 2s");
  EXPECT_EQ(render_deriving_spinner({0, std::nullopt, 0, 7, milliseconds(61000)}),
            "deriving key [\\] 1m 01s");
}

// At each width the line keeps what fits, dropping the ETA, then the rate, then what a
// compressed size came from, then the bar once under 10 cells, then the sizes; it leaves
// the last column free.
TEST(Progress, LinesFitTheTerminal) {
  using std::chrono::milliseconds;
  // The 55 MiB left at 2 MiB/s take 27.5 s, shown as 28s.
  ProgressState download{45 << 20, 100 << 20, 2 << 20, 1};
  ProgressState upload = download;
  upload.source_size = std::uint64_t{3} << 30;
  const ProgressState spinner{5 << 20, std::nullopt, 1 << 20, 1};
  const ProgressState deriving{0, std::nullopt, 0, 1, milliseconds(3000)};
  const std::string bar10 = "[====>     ]";
  struct Case {
    std::size_t columns;
    const ProgressState* state;
    ProgressRender render;
    std::string line;
  };
  // At 80 columns 79 are usable; the text around the bar takes 34 + 24, which leaves 21 cells, 9
  // of them filled. At 60 columns, keeping the rate would leave 59 - 34 - 16 = 9 cells, under the
  // minimum of 10, so the rate goes too and the bar gets 20. Several spinner rows sit right on a
  // limit: a 20-character line is kept at 21 columns and shortened at 20.
  const Case cases[] = {
      {120, &download, render_download_bar,
       "downloading 45.00 MiB/100.00 MiB [" + std::string(18, '=') + ">" + std::string(21, ' ') +
           "] 45% 2.00 MiB/s ETA 28s"},
      // The bar takes what is left, down to 10 cells.
      {80, &download, render_download_bar,
       "downloading 45.00 MiB/100.00 MiB [" + std::string(9, '=') + ">" + std::string(11, ' ') +
           "] 45% 2.00 MiB/s ETA 28s"},
      {60, &download, render_download_bar,
       "downloading 45.00 MiB/100.00 MiB [" + std::string(9, '=') + ">" + std::string(10, ' ') +
           "] 45%"},
      {50, &download, render_download_bar, "downloading 45.00 MiB/100.00 MiB " + bar10 + " 45%"},
      {40, &download, render_download_bar, "downloading 45.00 MiB/100.00 MiB 45%"},
      {30, &download, render_download_bar, "downloading 45%"},
      {10, &download, render_download_bar, "downloadi"},
      {120, &upload, render_transfer_bar,
       "uploading 45.00 MiB/100.00 MiB compressed from 3.00 GiB [" + std::string(17, '=') + ">" +
           std::string(20, ' ') + "] 45% 2.00 MiB/s ETA 28s"},
      {80, &upload, render_transfer_bar,
       "uploading 45.00 MiB/100.00 MiB compressed from 3.00 GiB [" + std::string(7, '=') + ">" +
           std::string(9, ' ') + "] 45%"},
      {60, &upload, render_transfer_bar,
       "uploading 45.00 MiB/100.00 MiB [" + std::string(9, '=') + ">" + std::string(12, ' ') +
           "] 45%"},
      {40, &spinner, render_download_spinner, "downloading 5.00 MiB [/] 1.00 MiB/s"},
      {30, &spinner, render_download_spinner, "downloading 5.00 MiB [/]"},
      {21, &spinner, render_download_spinner, "downloading 5.00 MiB"},
      {20, &spinner, render_download_spinner, "downloading"},
      {17, &deriving, render_deriving_spinner, "deriving key [/]"},
      {16, &deriving, render_deriving_spinner, "deriving key"},
  };
  for (const Case& c : cases) {
    // Copied because several cases point at the same state and differ only in width.
    ProgressState state = *c.state;
    state.columns = c.columns;
    const std::string line = c.render(state);
    SCOPED_TRACE(std::to_string(c.columns) + " columns: " + line);
    EXPECT_EQ(line, c.line);
    // Strictly less, which keeps the last column free; the lines are plain ASCII, so bytes equal
    // columns.
    EXPECT_LT(line.size(), c.columns);
  }
}

// What a display drew into `out`, which is closed.
std::string read_back(std::FILE* out) {
  // The stream stands at its end after the drawing, and C requires a repositioning between writing
  // and reading it.
  std::rewind(out);
  // Only the first 256 bytes are kept, so a test that draws more would lose the final line it
  // looks for.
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
    // The last argument is the starting position, so the very first line already shows 60 B.
    Progress bar(100, render_counts, std::nullopt, out, 60);
    EXPECT_EQ(bar.position(), 60u);
    bar.inc(10);
    bar.abandon();
    EXPECT_EQ(bar.position(), 70u);
  }
  const std::string text = read_back(out);
  EXPECT_TRUE(text.starts_with("\r60 B/100 B")) << text;
  // Looking from the last carriage return checks the closing line alone, whether or not inc() drew
  // one of its own.
  EXPECT_EQ(text.substr(text.rfind('\r')), "\r70 B/100 B\x1b[K\n");
}

TEST(Progress, FinishedBarIsDrawnFullOnItsOwnLine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Progress bar(100, render_counts, std::nullopt, out);
    bar.inc(40);
    bar.finish();
    // Only 40 were counted, but finish() moves the position to the full length.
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
  // clear() returns to the line's start and erases it without a newline; a second ending that drew
  // anything would add to this text.
  EXPECT_EQ(text, "\r0 B/100 B\x1b[K\r\x1b[K");
}

// A window made narrower while a display is up: the next line drawn fits the new width.
TEST(Progress, ReadsTheTerminalWidthAtEachRedraw) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::FILE* out = ::fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  {
    Progress bar(100 << 20, render_download_bar, std::nullopt, out);
    size.ws_col = 40;
    // Both ends of a pseudo-terminal share one window size, so setting it on the master is what
    // the display sees on the slave.
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    bar.finish();
  }
  // Also closes the slave descriptor, which fdopen took over. With no slave open, read() on the
  // master fails once the output is drained, and that ends the loop below; left open, it would
  // block.
  std::fclose(out);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  // "\r<first>\x1b[K\r<last>\x1b[K\r\n"
  const std::size_t second = text.find('\r', 1);
  ASSERT_NE(second, std::string::npos) << text;
  const std::string first = text.substr(1, text.find('\x1b') - 1);
  // A bar is present, so this line was still laid out for 120 columns.
  EXPECT_TRUE(first.starts_with("downloading 0 B/100.00 MiB [>")) << first;
  // At 40 columns the bar no longer fits, but the 38 characters of text do. The terminal turns the
  // final newline into \r\n.
  EXPECT_EQ(text.substr(second), "\rdownloading 100.00 MiB/100.00 MiB 100%\x1b[K\r\n");
}

TEST(Progress, AbandonedBarKeepsItsPosition) {
  // With a null stream nothing can be drawn, yet the position is still counted.
  Progress bar(100, render_counts, std::nullopt, nullptr);
  bar.inc(30);
  bar.abandon();
  EXPECT_EQ(bar.position(), 30u);
}

}  // namespace
}  // namespace hushpost
