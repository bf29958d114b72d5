// Template rendering and terminal drawing for the upload bar and the download spinner.
#include "terminal/progress.hpp"

#include <unistd.h>

#include <cmath>

namespace hushpost {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr auto RATE_WINDOW = std::chrono::seconds(3);
constexpr std::string_view SPINNER_FRAMES[] = {"|", "/", "-", "\\"};

std::FILE* terminal_stderr() { return ::isatty(STDERR_FILENO) == 1 ? stderr : nullptr; }

std::string render_bar(std::size_t width, std::string_view chars, const ProgressState& state) {
  const char done = chars.size() > 0 ? chars[0] : '=';
  const char head = chars.size() > 1 ? chars[1] : '>';
  const char rest = chars.size() > 2 ? chars[2] : ' ';
  const std::uint64_t length = state.length.value_or(0);
  const double fraction =
      length == 0 ? 1.0 : std::min(1.0, static_cast<double>(state.position) / static_cast<double>(length));
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
  std::string bar(filled, done);
  if (filled < width) {
    bar.push_back(head);
    bar.append(width - filled - 1, rest);
  }
  return bar;
}

std::string field_value(std::string_view name, std::string_view chars, const ProgressState& s) {
  if (name == "bytes") return format_bytes(static_cast<double>(s.position));
  if (name == "total_bytes") return format_bytes(static_cast<double>(s.length.value_or(0)));
  if (name == "bytes_per_sec") return format_bytes(s.bytes_per_sec) + "/s";
  if (name == "spinner") return std::string(SPINNER_FRAMES[s.tick % std::size(SPINNER_FRAMES)]);
  if (name == "eta") {
    const std::uint64_t length = s.length.value_or(0);
    if (s.bytes_per_sec <= 0 || s.position >= length) return format_duration(std::chrono::seconds(0));
    const double left = static_cast<double>(length - s.position) / s.bytes_per_sec;
    return format_duration(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left))));
  }
  if (name.substr(0, 4) == "bar:") {
    std::size_t width = 0;
    for (const char c : name.substr(4)) {
      if (c < '0' || c > '9') return "{" + std::string(name) + "}";
      width = width * 10 + static_cast<std::size_t>(c - '0');
    }
    return render_bar(width, chars, s);
  }
  return "{" + std::string(name) + "}";
}

}  // namespace

std::string format_bytes(double bytes) {
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(static_cast<std::uint64_t>(bytes)) + " B";
  std::size_t unit = 0;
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
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(total / 3600),
                  static_cast<long long>(total % 3600 / 60));
  }
  return text;
}

std::string render_progress(std::string_view tmpl, std::string_view bar_chars,
                            const ProgressState& state) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    const std::size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    out.append(field_value(tmpl.substr(open + 1, close - open - 1), bar_chars, state));
    i = close + 1;
  }
  return out;
}

Progress Progress::bar(std::uint64_t length, std::string_view tmpl, std::string_view chars) {
  return Progress(length, tmpl, chars, std::nullopt, terminal_stderr());
}

Progress Progress::spinner(std::string_view tmpl, std::chrono::milliseconds tick) {
  return Progress(std::nullopt, tmpl, "", tick, terminal_stderr());
}

Progress::Progress(std::optional<std::uint64_t> length, std::string_view tmpl,
                   std::string_view chars, std::optional<std::chrono::milliseconds> tick,
                   std::FILE* out)
    : template_(tmpl), chars_(chars), length_(length), out_(out) {
  samples_.emplace_back(std::chrono::steady_clock::now(), 0);
  if (out_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    draw_locked(true);
  }
  if (tick) {
    ticker_ = std::thread([this, period = *tick] {
      std::unique_lock lock(mutex_);
      while (!stop_cv_.wait_for(lock, period, [this] { return ended_; })) {
        ++tick_;
        draw_locked(true);
      }
    });
  }
}

Progress::~Progress() { end(false); }

void Progress::inc(std::uint64_t delta) {
  std::lock_guard lock(mutex_);
  position_ += delta;
  samples_.emplace_back(std::chrono::steady_clock::now(), position_);
  draw_locked(false);
}

std::uint64_t Progress::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void Progress::finish_with_message(std::string_view) { end(true); }
void Progress::abandon_with_message(std::string_view) { end(false); }

void Progress::end(bool complete) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (complete && length_) position_ = *length_;
    if (out_ != nullptr) {
      draw_locked(true);
      std::fputc('\n', out_);
      std::fflush(out_);
    }
  }
  stop_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

double Progress::rate_locked(std::chrono::steady_clock::time_point now) {
  while (samples_.size() > 2 && now - samples_[1].first > RATE_WINDOW) samples_.pop_front();
  const auto& [t0, p0] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - t0).count();
  return seconds <= 0 ? 0 : static_cast<double>(position_ - p0) / seconds;
}

void Progress::draw_locked(bool force) {
  if (out_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  const ProgressState state{position_, length_, rate_locked(now), tick_};
  const std::string line = render_progress(template_, chars_, state);
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
}

}  // namespace hushpost
