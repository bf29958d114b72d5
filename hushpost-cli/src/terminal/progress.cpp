// The lines of the upload's bars and of the spinners, and their drawing on the terminal.
#include "terminal/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace hushpost {
namespace {

// Holds back only the draws that inc() asks for; ticks and the ending force theirs through.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// The rate is measured over about this much of the recent past, so it follows a change of speed
// instead of averaging the whole run.
constexpr auto RATE_WINDOW = std::chrono::seconds(3);
constexpr std::string_view SPINNER_FRAMES[] = {"|", "/", "-", "\\"};

constexpr std::size_t TRANSFER_BAR_WIDTH = 40;
constexpr char BAR_DONE = '=';
constexpr char BAR_HEAD = '>';
constexpr char BAR_REST = ' ';

// The result is `width` characters long in either case: the head takes one cell of the rest and
// goes away when the bar is full. At width 40, 1 MiB of 4 MiB gives 10 done cells, the head and 29
// blanks. A length of zero or none counts as complete, which also avoids dividing by zero.
std::string render_bar(std::size_t width, const ProgressState& state) {
  const std::uint64_t length = state.length.value_or(0);
  const double fraction =
      length == 0
          ? 1.0
          : std::min(1.0, static_cast<double>(state.position) / static_cast<double>(length));
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  std::string bar(filled, BAR_DONE);
  if (filled < width) {
    bar.push_back(BAR_HEAD);
    bar.append(width - filled - 1, BAR_REST);
  }
  return bar;
}

std::string format_rate(const ProgressState& s) { return format_bytes(s.bytes_per_sec) + "/s"; }

std::string format_eta(const ProgressState& s) {
  const std::uint64_t length = s.length.value_or(0);
  // Without a rate there is nothing to divide by, and a position at or past the length would wrap
  // the unsigned subtraction below; both show "0s".
  if (s.bytes_per_sec <= 0 || s.position >= length) return format_duration(std::chrono::seconds(0));
  const double left = static_cast<double>(length - s.position) / s.bytes_per_sec;
  // Rounded up, so that "0s" does not show while bytes are left: 3 MiB at 512 KiB/s is 6s, and 0.2
  // seconds is 1s.
  return format_duration(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left))));
}

}  // namespace

std::size_t columns_of(std::FILE* terminal) {
  winsize size{};
  // A terminal can answer with zero columns. That must not get through, since 0 means "no limit"
  // to the render functions and a long line would wrap.
  if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return DEFAULT_COLUMNS;
  }
  return size.ws_col;
}

std::FILE* terminal_stderr() { return ::isatty(STDERR_FILENO) == 1 ? stderr : nullptr; }

std::string format_bytes(double bytes) {
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(static_cast<std::uint64_t>(bytes)) + " B";
  std::size_t unit = 0;
  // UNITS starts at KiB, so the first division comes before the loop: 1536 becomes 1.5 and stays
  // KiB. The loop stops at the last unit, so larger amounts grow as a number of PiB.
  bytes /= 1024;
  while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", bytes, UNITS[unit]);
  return text;
}

std::string format_duration(std::chrono::seconds seconds) {
  const auto total = seconds.count();
  char text[32];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(total));
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  } else {
    // Seconds are left out from an hour on: 3725 leaves 125 after the hour, which is 2 whole
    // minutes, so "1h 02m".
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(total / 3600),
                  static_cast<long long>(total % 3600 / 60));
  }
  return text;
}

namespace {

std::string spinner_frame(const ProgressState& s) {
  return "[" + std::string(SPINNER_FRAMES[s.tick % std::size(SPINNER_FRAMES)]) + "]";
}

// One piece of a display's line. Pieces of a lower `drop` go first when the line does not
// fit; KEPT pieces stay. The bar's piece has no text: it takes the room that is left.
constexpr int KEPT = 1000;
struct Piece {
  std::string text;
  int drop = KEPT;
  bool bar = false;
};
// The order in which pieces go.
constexpr int DROP_ETA = 0;
constexpr int DROP_RATE = 1;
constexpr int DROP_SOURCE = 2;
constexpr int DROP_BAR = 3;
constexpr int DROP_SIZES = 4;
constexpr std::size_t MIN_BAR_WIDTH = 10;

// The pieces joined by blanks, within `columns` less the last one (none: no limit), after
// leaving out as few as it takes, in their order.
std::string fit(const std::vector<Piece>& pieces, const ProgressState& state) {
  // Without a limit this is the largest size_t, so each width test below passes and the bar gets
  // its full width.
  const std::size_t limit = state.columns == 0 ? std::string::npos : state.columns - 1;
  // No piece has a level below 0, so -1 leaves nothing out. Sorted, the levels run from the whole
  // line to the barest one, and the first that fits is taken.
  std::vector<int> levels{-1};  // each time, the pieces of this level and below are left out
  for (const Piece& piece : pieces) {
    if (piece.drop != KEPT) levels.push_back(piece.drop);
  }
  std::ranges::sort(levels);
  for (const int left_out : levels) {
    std::size_t width = 0;
    bool with_bar = false;
    for (const Piece& piece : pieces) {
      if (piece.drop <= left_out) continue;
      // Counts the blank before each piece but the first, and for the bar only its two brackets;
      // its cells are worked out from what remains.
      width += (width == 0 ? 0 : 1) + (piece.bar ? 2 : piece.text.size());
      with_bar = with_bar || piece.bar;
    }
    // The bar shrinks before any piece goes, and a piece goes once the bar would fall below its
    // minimum. The line "uploading 1.00 MiB/4.00 MiB [] 25% 512.00 KiB/s ETA 6s" takes 54 without
    // cells: 80 columns leave 79 - 54 = 25 cells, but 60 leave 5, so the ETA goes and the bar gets
    // 59 - 47 = 12.
    std::size_t bar_width = TRANSFER_BAR_WIDTH;
    if (limit != std::string::npos)
      bar_width = width > limit ? 0 : std::min(bar_width, limit - width);
    const bool fits = width <= limit && (!with_bar || bar_width >= MIN_BAR_WIDTH);
    // The last level is used even when it does not fit, so a line always comes out; it is cut
    // below.
    if (!fits && left_out != levels.back()) continue;
    std::string line;
    for (const Piece& piece : pieces) {
      if (piece.drop <= left_out) continue;
      if (!line.empty()) line.push_back(' ');
      line += piece.bar ? "[" + render_bar(bar_width, state) + "]" : piece.text;
    }
    // What is always kept is wider still: cut, so that nothing wraps.
    if (line.size() > limit) line.resize(limit);
    return line;
  }
  return {};
}

// "LABEL 1.00 MiB/4.00 MiB [==>   ...] 25% 512.00 KiB/s ETA 6s". A position past the
// length is shown as the length.
std::string render_measured_bar(std::string_view label, const ProgressState& state) {
  const std::uint64_t length = state.length.value_or(0);
  // Clamped in a copy, so that the sizes, the bar, the percentage and the ETA all agree on the
  // same position.
  ProgressState shown = state;
  shown.position = std::min(state.position, length);
  const double whole =
      length == 0 ? 100.0
                  : static_cast<double>(shown.position) * 100.0 / static_cast<double>(length);
  // The label and the percentage have no drop level and so are KEPT: they are what the narrowest
  // line still shows.
  std::vector<Piece> pieces{{std::string(label)},
                            {format_bytes(static_cast<double>(shown.position)) + "/" +
                                 format_bytes(static_cast<double>(length)),
                             DROP_SIZES}};
  if (state.source_size) {
    pieces.push_back(
        {"compressed from " + format_bytes(static_cast<double>(*state.source_size)), DROP_SOURCE});
  }
  pieces.push_back({"", DROP_BAR, true});
  // The cast cuts the fraction off: 99.9 shows as 99%, not as a finished transfer.
  pieces.push_back({std::to_string(static_cast<unsigned>(whole)) + "%"});
  pieces.push_back({format_rate(shown), DROP_RATE});
  pieces.push_back({"ETA " + format_eta(shown), DROP_ETA});
  return fit(pieces, shown);
}

}  // namespace

std::string render_transfer_bar(const ProgressState& state) {
  return render_measured_bar("uploading", state);
}

std::string render_download_bar(const ProgressState& state) {
  return render_measured_bar("downloading", state);
}

std::string render_compressing_bar(const ProgressState& state) {
  return render_measured_bar("compressing", state);
}

// The glyph takes the bar's level, so a narrow line loses the rate first, then the glyph, then the
// size.
std::string render_download_spinner(const ProgressState& state) {
  return fit({{"downloading"},
              {format_bytes(static_cast<double>(state.position)), DROP_SIZES},
              {spinner_frame(state), DROP_BAR},
              {format_rate(state), DROP_RATE}},
             state);
}

std::string render_deriving_spinner(const ProgressState& state) {
  return fit({{"deriving key"},
              {spinner_frame(state), DROP_BAR},
              {format_duration(std::chrono::duration_cast<std::chrono::seconds>(state.elapsed)),
               DROP_ETA}},
             state);
}

Progress Progress::bar(std::uint64_t length, ProgressRender render,
                       std::optional<std::uint64_t> source_size) {
  // Progress can be neither copied nor moved; returning a temporary builds it directly in the
  // caller's object. The ticker relies on that, because it keeps `this`.
  return Progress(length, render, std::nullopt, terminal_stderr(), 0, source_size);
}

Progress Progress::spinner(ProgressRender render, std::chrono::milliseconds tick) {
  return Progress(std::nullopt, render, tick, terminal_stderr());
}

Progress Progress::download(std::optional<std::uint64_t> file_size, std::uint64_t start) {
  if (!file_size) return spinner(render_download_spinner, SPINNER_TICK);
  return Progress(file_size, render_download_bar, std::nullopt, terminal_stderr(), start);
}

Progress::Progress(std::optional<std::uint64_t> length, ProgressRender render,
                   std::optional<std::chrono::milliseconds> tick, std::FILE* out,
                   std::uint64_t start, std::optional<std::uint64_t> source_size)
    : render_(render), length_(length), source_size_(source_size), out_(out), position_(start) {
  // The first sample carries `start`, so bytes a resumed download already had do not count as
  // speed. It also means that samples_ is not empty when rate_locked() takes its front.
  samples_.emplace_back(std::chrono::steady_clock::now(), start);
  if (out_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    draw_locked(true);
  }
  if (tick) {
    // Started only after the first draw and with the lock released; from here on the ticker and
    // the callers share the state through mutex_.
    ticker_.emplace(Task::Policy::join, [this, period = *tick](const TaskStop& stop) {
      while (!stop.wait_for(period)) {
        const std::lock_guard lock(mutex_);
        if (ended_) break;  // the last line is drawn: nothing may follow it
        ++tick_;
        draw_locked(true);
      }
      return Result<void>();
    });
  }
}

// Does nothing after finish(), abandon() or clear(). On an early return it still ends the line, so
// later output starts on a fresh one, and it stops the ticker.
Progress::~Progress() { end(Ending::abandoned); }

void Progress::inc(std::uint64_t delta) {
  std::lock_guard lock(mutex_);
  position_ += delta;
  samples_.emplace_back(std::chrono::steady_clock::now(), position_);
  // Not forced: many small steps in a row cost one redraw per interval, while the position and the
  // samples take in each of them.
  draw_locked(false);
}

std::uint64_t Progress::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void Progress::finish() { end(Ending::complete); }
void Progress::abandon() { end(Ending::abandoned); }
void Progress::clear() { end(Ending::erased); }

void Progress::end(Ending ending) {
  {
    std::lock_guard lock(mutex_);
    // The first ending wins; a later one, such as the destructor's, neither draws again nor adds
    // another newline.
    if (ended_) return;
    ended_ = true;
    if (ending == Ending::complete && length_) position_ = *length_;
    if (out_ != nullptr) {
      if (ending == Ending::erased) {
        // Back to the first column, then erase to the end of the line.
        std::fputs("\r\x1b[K", out_);
      } else {
        // Forced, because the last inc() may have been held back and the line would stay at an
        // older position.
        draw_locked(true);
        std::fputc('\n', out_);
      }
      std::fflush(out_);
    }
  }
  // Outside the lock: the ticker takes mutex_ at each tick, so waiting for it with the lock held
  // could deadlock.
  ticker_.reset();  // stops the ticker and waits for it
}

// Drops the front while the sample after it is older than the window too, keeping at least two
// when there are that many. With samples at 0, 1, 2 and 5 s and now at 5 s, the one at 0 goes and
// the rate covers the 4 s since 1 s. The caller holds mutex_.
double Progress::rate_locked(std::chrono::steady_clock::time_point now) {
  while (samples_.size() > 2 && now - samples_[1].first > RATE_WINDOW) samples_.pop_front();
  const auto& [t0, p0] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - t0).count();
  return seconds <= 0 ? 0 : static_cast<double>(position_ - p0) / seconds;
}

// The caller holds mutex_. A forced draw restarts the interval as well.
void Progress::draw_locked(bool force) {
  if (out_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  const ProgressState state{position_,      length_,          rate_locked(now), tick_,
                            now - started_, columns_of(out_), source_size_};
  const std::string line = render_(state);
  // The new text goes over the old, and only then is the leftover of a longer line erased, so the
  // line does not blink. With no newline, it needs the flush to show.
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
}

}  // namespace hushpost
