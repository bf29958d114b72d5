// A terminal progress display: a bar with a known length (the upload's preparation and
// transfer) or a spinner with a steady tick (the key derivation, the download), each line
// drawn by its own render function to the terminal's width, read at every redraw (so a
// resized window needs no signal handler): the least useful parts go first. It draws on
// standard error only when that is a terminal, so piped output stays clean.
// Thread safety: inc() may be called from any thread; the rest from the owning thread. A
// spinner redraws on a ticker thread of its own (doc/architecture.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/task.hpp"

namespace hushpost {

inline constexpr std::chrono::milliseconds SPINNER_TICK{120};

// What one drawing of a display shows.
struct ProgressState {
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;  // none for a spinner
  double bytes_per_sec = 0;
  std::size_t tick = 0;                           // spinner frame
  std::chrono::steady_clock::duration elapsed{};  // since the display started
  std::size_t columns = 0;                        // the terminal's width; 0: no limit
  // The file's size, when the length is that of its compressed form.
  std::optional<std::uint64_t> source_size{};
};

// The width assumed for a terminal that does not tell its own.
inline constexpr std::size_t DEFAULT_COLUMNS = 80;

// Standard error when it is a terminal, otherwise null: where displays draw.
[[nodiscard]] std::FILE* terminal_stderr();
// The width of the terminal that `terminal` writes to, now; DEFAULT_COLUMNS when it does
// not say.
[[nodiscard]] std::size_t columns_of(std::FILE* terminal);

// "1.50 MiB", 1024-based; whole bytes below 1 KiB.
[[nodiscard]] std::string format_bytes(double bytes);
// "5s", "3m 20s", "1h 02m".
[[nodiscard]] std::string format_duration(std::chrono::seconds seconds);

// A display: the line that shows a state, without the control characters that redraw it.
// With `columns` set it is narrower than that (the last column stays free, so the cursor
// never waits at the edge to wrap): the ETA goes first, then the rate, then what a
// compressed size was made from, then the bar once it would be under 10 cells, then the
// sizes, down to "downloading 45%".
using ProgressRender = std::string (*)(const ProgressState& state);

// "uploading 1.00 MiB/4.00 MiB [==========>    ...] 25% 512.00 KiB/s ETA 6s": the
// upload's transfer, with a bar 40 characters wide when there is room; with a
// `source_size`, the total reads "4.00 MiB compressed from 1.46 GiB".
[[nodiscard]] std::string render_transfer_bar(const ProgressState& state);
// "downloading 1.00 MiB [/] 512.00 KiB/s": the download, with a turning glyph.
[[nodiscard]] std::string render_download_spinner(const ProgressState& state);
// "downloading 1.00 MiB/4.00 MiB [==========>    ...] 25% 512.00 KiB/s ETA 6s": the
// download of a drop whose size is known. A drop longer than it says stays at 100%.
[[nodiscard]] std::string render_download_bar(const ProgressState& state);
// "compressing 1.00 MiB/4.00 MiB [==========>    ...] 25% 512.00 KiB/s ETA 6s": the upload's
// first pass over its file, the same bar as the transfer's.
[[nodiscard]] std::string render_compressing_bar(const ProgressState& state);
// "deriving key [/] 3s": the key derivation, which tells nothing of its progress, with the
// time it has taken so far.
[[nodiscard]] std::string render_deriving_spinner(const ProgressState& state);

class Progress {
 public:
  // A bar over `length` bytes; `source_size` when they are the compressed form of a file
  // of that size.
  static Progress bar(std::uint64_t length, ProgressRender render,
                      std::optional<std::uint64_t> source_size = std::nullopt);
  // A spinner without a length, redrawn every `tick` by a ticker thread.
  static Progress spinner(ProgressRender render, std::chrono::milliseconds tick);
  // The download's display: with the drop's size, a bar over it from `start` (the bytes a
  // resumed download already has); without, the spinner.
  static Progress download(std::optional<std::uint64_t> file_size, std::uint64_t start = 0);

  Progress(Progress&&) = delete;
  ~Progress();

  void inc(std::uint64_t delta);
  [[nodiscard]] std::uint64_t position() const;

  // Sets the position to the length (for a bar), draws the last state and ends the line.
  void finish();
  // Leaves the position where it stopped, draws it and ends the line.
  void abandon();
  // Erases the line, so that the next display starts on it.
  void clear();

  // Where to draw; the default is standard error when it is a terminal, otherwise nowhere.
  // `start`: the position to begin at; the rate counts only what comes after it.
  Progress(std::optional<std::uint64_t> length, ProgressRender render,
           std::optional<std::chrono::milliseconds> tick, std::FILE* out, std::uint64_t start = 0,
           std::optional<std::uint64_t> source_size = std::nullopt);

 private:
  void draw_locked(bool force);
  enum class Ending { complete, abandoned, erased };
  void end(Ending ending);
  double rate_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  ProgressRender render_;
  std::optional<std::uint64_t> length_;
  std::optional<std::uint64_t> source_size_;
  std::FILE* out_;
  std::uint64_t position_ = 0;
  std::size_t tick_ = 0;
  bool ended_ = false;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::optional<Task> ticker_;  // last: stopped before the members it draws
};

}  // namespace hushpost
