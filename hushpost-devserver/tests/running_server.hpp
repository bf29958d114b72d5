// Test helpers: a DevServer serving on a thread of the test process with a clock the test
// moves, and the client side of the contract spoken by hand over cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.hpp"

namespace hushpost::devserver::testing {

// Unix seconds that move only when the test says so.
class ManualClock {
 public:
  ManualClock() : now_(std::make_shared<std::atomic<std::int64_t>>(1'700'000'000)) {}
  [[nodiscard]] std::int64_t now() const { return *now_; }
  void advance(std::int64_t seconds) { *now_ += seconds; }
  [[nodiscard]] Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// Port 0, memory storage and test controls unless the test says otherwise; the warnings the
// server writes are collected instead of printed.
[[nodiscard]] DevServerConfig test_config(const ManualClock& clock);

class RunningServer {
 public:
  explicit RunningServer(DevServerConfig config);
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();

  [[nodiscard]] DevServer& server() { return *server_; }
  [[nodiscard]] httplib::Client client() const;
  void stop();

 private:
  std::unique_ptr<DevServer> server_;
  std::thread thread_;
};

// A drop as the tests upload it: random envelopes and a known check value.
struct TestDrop {
  std::string check;  // the plain check value (raw bytes)
  std::vector<std::string> chunks;
  std::int64_t chunk_size = 1024;
  std::int64_t expires_in = 3600;
  bool multi_use = false;
};

[[nodiscard]] std::string random_text(std::size_t n);
[[nodiscard]] TestDrop make_drop(std::size_t chunk_count, std::size_t chunk_len = 100);

// The UploadInitReq of a drop, with the expiry counted from now.
[[nodiscard]] Json init_request(const TestDrop& drop, std::int64_t now);

[[nodiscard]] httplib::Result post_json(httplib::Client& client, const std::string& path,
                                        const Json& body);
[[nodiscard]] httplib::Result put_chunk(httplib::Client& client, const std::string& session,
                                        const std::string& index, const std::string& body);
[[nodiscard]] httplib::Result get_chunk(httplib::Client& client, const std::string& session,
                                        const std::string& index);

// init, every chunk, finalize (each asserted 200); returns the drop key.
[[nodiscard]] std::string upload(httplib::Client& client, const TestDrop& drop, std::int64_t now);

// challenge (asserted 200), then start with the proof made from check; the start reply.
[[nodiscard]] httplib::Result start_download(httplib::Client& client, const std::string& drop_key,
                                             const std::string& check);

// The session id of a successful start (asserted 200).
[[nodiscard]] std::string open_session(httplib::Client& client, const std::string& drop_key,
                                       const std::string& check);

[[nodiscard]] Json body_json(const httplib::Result& result);

}  // namespace hushpost::devserver::testing
