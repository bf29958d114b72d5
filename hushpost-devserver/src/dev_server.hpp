// The whole local service: storage, the drop service, the HTTP(S) listener, the periodic purge
// and, when asked for, the test controls. main() and the in-process tests both build it.
// Thread safety: stop() may be called from any thread (not from a signal handler) while run()
// serves on another; everything else belongs to the owning thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "body_pool.hpp"
#include "drop_service.hpp"
#include "listen_address.hpp"

namespace httplib {
class Server;
}

namespace hushpost::devserver {

struct TestControls;

struct DevServerConfig {
  ListenAddress listen{"127.0.0.1", 8080, false};
  std::optional<std::filesystem::path> data_dir;  // none: keep drops in memory
  std::optional<std::filesystem::path> tls_cert;  // both or neither
  std::optional<std::filesystem::path> tls_key;
  bool test_controls = false;
  // Freed chunk buffers kept for the next uploads: memory a process has used before is much
  // cheaper to fill than new memory. The default holds the four uploads a client sends at
  // once; a benchmark that sends whole gigabytes again and again wants more.
  std::size_t idle_buffer_bytes = std::size_t{256} << 20;
  ServiceLimits limits;
  Clock clock = system_now_unix;
  std::chrono::milliseconds purge_interval{std::chrono::seconds(60)};
  WarningSink warn;  // default: lines on standard error
};

class DevServer {
 public:
  // Opens the storage, loads and purges its drops, and binds the listener (port 0 picks a
  // free port). SIGPIPE is ignored from here on: cpp-httplib writes to sockets without
  // MSG_NOSIGNAL, and a client that goes away must not end the process.
  [[nodiscard]] static IoResult<std::unique_ptr<DevServer>> open(DevServerConfig config);

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  // "http://127.0.0.1:PORT" or "https://...", with the port actually bound.
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] DropService& service() noexcept { return *service_; }

  // Serves until stop(); false if the listener failed.
  bool run();
  void stop();

 private:
  DevServer() = default;
  void purge_loop();

  DevServerConfig config_;
  std::shared_ptr<BodyPool> bodies_;
  std::unique_ptr<DropService> service_;
  std::unique_ptr<TestControls> controls_;
  std::unique_ptr<httplib::Server> http_;
  std::string url_;
  std::uint16_t port_ = 0;

  std::mutex state_mutex_;
  std::condition_variable wake_;  // wakes the purge loop when stopping
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace hushpost::devserver
