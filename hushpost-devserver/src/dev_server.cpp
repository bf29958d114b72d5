// Assembly of the local service and its run loop.
#include "dev_server.hpp"

#include <httplib.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "connection_control.hpp"
#include "http_routes.hpp"

namespace hushpost::devserver {

namespace {
// cpp-httplib gives every connection a worker for as long as it stays open, idle ones
// included: enough workers that a few dozen idle connections (a client's pool, a test holding
// some open) leave room for the next request, and a short idle time that frees the workers of
// abandoned ones.
constexpr std::size_t HTTP_THREADS = 64;
constexpr time_t KEEP_ALIVE_SECS = 5;
// A request that stalls midway frees its worker after this long without a byte.
constexpr time_t READ_TIMEOUT_SECS = 15;
constexpr time_t WRITE_TIMEOUT_SECS = 60;
// Connections that arrive at once (a test opening dozens) wait in the queue, not for SYN retries.
constexpr int LISTEN_BACKLOG = 128;
}  // namespace

IoResult<std::unique_ptr<DevServer>> DevServer::open(DevServerConfig config) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!config.warn) {
    config.warn = [](const std::string& line) {
      std::cerr << "hushpost-devserver: " << line << std::endl;
    };
  }
  std::unique_ptr<DevServer> server(new DevServer());

  std::unique_ptr<Storage> storage;
  if (config.data_dir) {
    auto disk = open_disk_storage(*config.data_dir, config.warn);
    if (!disk) {
      return tl::unexpected(disk.error());
    }
    storage = std::move(*disk);
  } else {
    storage = make_memory_storage();
  }
  server->service_ =
      std::make_unique<DropService>(std::move(storage), config.limits, config.clock, config.warn);
  if (auto loaded = server->service_->load(); !loaded) {
    return tl::unexpected(loaded.error());
  }

  const bool tls = config.tls_cert && config.tls_key;
  if (tls) {
    auto https = std::make_unique<httplib::SSLServer>(config.tls_cert->c_str(),
                                                      config.tls_key->c_str());
    if (!https->is_valid()) {
      return tl::unexpected("cannot use TLS certificate " + config.tls_cert->string() +
                            " with key " + config.tls_key->string());
    }
    server->http_ = std::move(https);
  } else {
    server->http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *server->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
  // A reply goes out as two writes, head then body: with Nagle's algorithm the body would
  // wait for the client's delayed acknowledgement of the head (up to 40 ms on Linux).
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(KEEP_ALIVE_SECS);
  http.set_read_timeout(READ_TIMEOUT_SECS);
  http.set_write_timeout(WRITE_TIMEOUT_SECS);
  http.set_payload_max_length(server->service_->max_envelope_size());

  if (config.test_controls) {
    server->controls_ = std::make_unique<TestControls>();
    add_test_routes(http, *server->service_, *server->controls_);
  }
  server->bodies_ = BodyPool::create(config.idle_buffer_bytes);
  const ChunkBodies bodies{*server->bodies_, !tls, std::chrono::seconds(READ_TIMEOUT_SECS)};
  add_contract_routes(http, *server->service_, server->controls_.get(), bodies);

  const std::string& host = config.listen.host;
  int port = config.listen.port;
  if (port == 0) {
    port = http.bind_to_any_port(host);
    if (port < 0) {
      return tl::unexpected("cannot listen on " + host);
    }
  } else if (!http.bind_to_port(host, port)) {
    return tl::unexpected("cannot listen on " + config.listen.authority(config.listen.port));
  }
  server->port_ = static_cast<std::uint16_t>(port);
  if (!widen_listen_backlog(server->port_, LISTEN_BACKLOG)) {
    config.warn("could not widen the listen backlog; bursts of connections will wait");
  }
  server->url_ = std::string(tls ? "https://" : "http://") + config.listen.authority(server->port_);
  server->config_ = std::move(config);
  return server;
}

DevServer::~DevServer() { stop(); }

bool DevServer::run() {
  {
    std::lock_guard lock(state_mutex_);
    if (stopping_) {
      return true;
    }
    running_ = true;
  }
  std::thread purger([this] { purge_loop(); });
  const bool served = http_->listen_after_bind();
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    running_ = false;
  }
  wake_.notify_all();
  purger.join();
  return served;
}

void DevServer::stop() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A stop that comes while run() is still starting the listener would be lost on
  // cpp-httplib, which ignores stop() until it runs; so wait for it to run.
  for (;;) {
    {
      std::lock_guard lock(state_mutex_);
      if (!running_) {
        return;
      }
    }
    if (http_->is_running()) {
      http_->stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DevServer::purge_loop() {
  std::unique_lock lock(state_mutex_);
  while (!wake_.wait_for(lock, config_.purge_interval, [this] { return stopping_; })) {
    lock.unlock();
    if (const std::size_t removed = service_->purge(); removed > 0) {
      config_.warn("purged " + std::to_string(removed) + " expired or abandoned drop(s)");
    }
    lock.lock();
  }
}

}  // namespace hushpost::devserver
