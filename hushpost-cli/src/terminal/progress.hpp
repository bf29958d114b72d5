// A terminal progress display driven by a text template: a bar with a known length
// (upload) or a spinner with a steady tick (download). It draws on standard error only
// when that is a terminal, so piped output stays clean.
// Thread safety: inc() may be called from any thread; the rest from the owning thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace hushpost {

inline constexpr std::string_view UPLOAD_BAR_TEMPLATE =
    "uploading {bytes}/{total_bytes} [{bar:40}] {bytes_per_sec} ETA {eta}";
inline constexpr std::string_view UPLOAD_BAR_CHARS = "=> ";
inline constexpr std::string_view DOWNLOAD_SPINNER_TEMPLATE =
    "downloading {bytes} [{spinner}] {bytes_per_sec}";
inline constexpr std::chrono::milliseconds SPINNER_TICK{120};

// What one drawing of the template shows.
struct ProgressState {
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;  // none for a spinner
  double bytes_per_sec = 0;
  std::size_t tick = 0;  // spinner frame
};

// "1.50 MiB", 1024-based; whole bytes below 1 KiB.
[[nodiscard]] std::string format_bytes(double bytes);
// "5s", "3m 20s", "1h 02m".
[[nodiscard]] std::string format_duration(std::chrono::seconds seconds);
// Fills the template's fields; unknown fields are left as they stand.
[[nodiscard]] std::string render_progress(std::string_view tmpl, std::string_view bar_chars,
                                          const ProgressState& state);

class Progress {
 public:
  // A bar over `length` bytes.
  static Progress bar(std::uint64_t length, std::string_view tmpl, std::string_view chars);
  // A spinner without a length, redrawn every `tick` by a ticker thread.
  static Progress spinner(std::string_view tmpl, std::chrono::milliseconds tick);

  Progress(Progress&&) = delete;
  ~Progress();

  void inc(std::uint64_t delta);
  [[nodiscard]] std::uint64_t position() const;

  // Sets the position to the length (for a bar), draws the last state and ends the line.
  // The templates have no message field, so `message` is not shown.
  void finish_with_message(std::string_view message);
  // Leaves the position where it stopped, draws it and ends the line.
  void abandon_with_message(std::string_view message);

  // Where to draw; the default is standard error when it is a terminal, otherwise nowhere.
  Progress(std::optional<std::uint64_t> length, std::string_view tmpl, std::string_view chars,
           std::optional<std::chrono::milliseconds> tick, std::FILE* out);

 private:
  void draw_locked(bool force);
  void end(bool complete);
  double rate_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::string template_;
  std::string chars_;
  std::optional<std::uint64_t> length_;
  std::FILE* out_;
  std::uint64_t position_ = 0;
  std::size_t tick_ = 0;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::thread ticker_;
};

}  // namespace hushpost
