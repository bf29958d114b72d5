// The fixture of the end-to-end tests: a local service, a working directory, and the real
// hushpost binary run against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "support/dev_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace hushpost::e2e {

inline std::filesystem::path hushpost_path() { return HUSHPOST_PATH; }

// Bytes that Brotli cannot shrink.
inline std::string random_bytes_of(std::size_t n, std::uint64_t seed = 1) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Text that compresses well.
inline std::string text_of(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "line " + std::to_string(i) + " of a hushpost\n";
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a run with HOME `home` keeps the states of its downloads.
inline std::filesystem::path download_states(const std::filesystem::path& home) {
  return home / ".local" / "state" / "hushpost" / "download";
}

// Where a run with HOME `home` keeps the states of its uploads.
inline std::filesystem::path upload_states(const std::filesystem::path& home) {
  return home / ".local" / "state" / "hushpost" / "upload";
}

// The argument and environment vectors of an execve of hushpost: `args` after the binary,
// HOME set to `home`, a short PATH, and `env` ("NAME=value", which may replace those). The texts
// live as long as the object.
class HushpostExec {
 public:
  HushpostExec(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::vector<std::string>& env = {})
      : texts_{hushpost_path().string()}, env_{"HOME=" + home.string(), "PATH=/usr/bin:/bin"} {
    texts_.insert(texts_.end(), args.begin(), args.end());
    // A name given again replaces the one before (HOME).
    for (const std::string& entry : env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      const auto same = std::find_if(env_.begin(), env_.end(),
                                     [&](const std::string& e) { return e.starts_with(name); });
      if (same != env_.end()) {
        *same = entry;
      } else {
        env_.push_back(entry);
      }
    }
    for (auto& t : texts_) argv_.push_back(t.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  HushpostExec(const HushpostExec&) = delete;
  HushpostExec& operator=(const HushpostExec&) = delete;

  [[nodiscard]] char* const* argv() const { return argv_.data(); }
  [[nodiscard]] char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

class HushpostTest : public ::testing::Test {
 protected:
  // Runs hushpost with `--server <local service>` before `args`, in the work directory.
  RunResult hushpost(const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = {}) const {
    std::vector<std::string> full{"--server", server.url()};
    full.insert(full.end(), args.begin(), args.end());
    return hushpost_raw(full, cwd);
  }
  RunResult hushpost_raw(const std::vector<std::string>& args,
                         const std::filesystem::path& cwd = {}) const {
    RunOptions options;
    options.cwd = cwd.empty() ? work.path() : cwd;
    return run(hushpost_path(), args, options);
  }

  // Runs hushpost with `--server <local service>` before `args`, as `options` say, on a thread
  // of its own; `act` gets its pid on this thread while it runs (to signal it, or to change
  // what it finds), and the result comes once both have ended.
  RunResult hushpost_acting(const std::vector<std::string>& args, RunOptions options,
                            const std::function<void(pid_t)>& act) const {
    std::vector<std::string> full{"--server", server.url()};
    full.insert(full.end(), args.begin(), args.end());
    if (options.cwd.empty()) options.cwd = work.path();
    std::promise<pid_t> started;
    options.on_start = [&started](pid_t pid) { started.set_value(pid); };
    auto result = std::async(std::launch::async, [&] {
      try {
        return run(hushpost_path(), full, options);
      } catch (...) {
        started.set_value(-1);  // never started
        throw;
      }
    });
    if (const pid_t pid = started.get_future().get(); pid > 0) act(pid);
    return result.get();
  }

  std::filesystem::path write_file(const std::string& name, const std::string& content) const {
    const auto path = work.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Uploads `content` as `name` and returns the drop key (without its line feed).
  std::string upload(const std::string& name, const std::string& content,
                     std::vector<std::string> extra = {}) const {
    const auto path = write_file(name, content);
    std::vector<std::string> args{"upload", path.string(), "-p", PASSWORD};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = hushpost(args);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_TRUE(!r.stdout_text.empty() && r.stdout_text.back() == '\n') << r.stdout_text;
    return r.stdout_text.substr(0, r.stdout_text.size() - 1);
  }

  // The logged requests whose path starts with `prefix`, in arrival order.
  std::vector<LoggedRequest> requests_to(const std::string& prefix) const {
    std::vector<LoggedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

  static constexpr const char* PASSWORD = "correct horse battery staple";
  DevServer server;
  TempDir work{"hushpost-e2e-work"};
};

}  // namespace hushpost::e2e
