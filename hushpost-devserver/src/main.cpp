// hushpost-devserver: the local /v2 service. Prints its base URL on the first line of standard
// output once it accepts connections and stops cleanly on SIGINT or SIGTERM.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include "dev_server.hpp"
#include "listen_address.hpp"

namespace {
// Runs the service from command line to exit code. Options are parsed and checked against each
// other first, so a usage error returns before the server is opened. Then the stop signals are
// blocked, the server is opened, and one thread waits for a signal while the main thread stays in
// run(). Either a signal or the end of the listener leads to the same join before the exit code is
// chosen: 2 for usage, 1 for a failed open or listener, 0 otherwise.
constexpr int EXIT_USAGE = 2;

struct Arguments {
  std::string listen = "127.0.0.1:8080";
  std::string data_dir;
  bool memory = false;
  // Bytes to MiB, so the default shown in the help follows DevServerConfig; the shift is undone
  // when the config is filled.
  std::size_t buffer_pool_mib = hushpost::devserver::DevServerConfig{}.idle_buffer_bytes >> 20;
  std::string tls_cert;
  std::string tls_key;
  bool allow_remote = false;
  bool test_controls = false;
};

int usage_error(const std::string& message) {
  std::cerr << "hushpost-devserver: " << message << "\n";
  return EXIT_USAGE;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace hushpost::devserver;

  CLI::App app{"hushpost-devserver: a local service for hushpost drops (the /v2 routes)",
               "hushpost-devserver"};
  Arguments args;
  app.add_option("--listen", args.listen, "Address and port to listen on; port 0 picks a free one")
      ->capture_default_str();
  auto* data_dir =
      app.add_option("--data-dir", args.data_dir, "Directory that keeps the drops across restarts");
  auto* memory = app.add_flag("--memory", args.memory, "Keep drops in memory only");
  data_dir->excludes(memory);
  // The upper limit of 2^20 MiB is 2^40 bytes, which keeps the later shift by 20 from overflowing
  // a 64-bit size_t.
  app.add_option("--buffer-pool", args.buffer_pool_mib,
                 "MiB of freed chunk buffers kept for the next uploads")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 20));
  auto* cert = app.add_option("--tls-cert", args.tls_cert, "PEM certificate: serve HTTPS")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", args.tls_key, "PEM private key of --tls-cert")
                  ->check(CLI::ExistingFile);
  // Each option requires the other, so a non-empty tls_cert further down implies that tls_key was
  // given too.
  cert->needs(key);
  key->needs(cert);
  app.add_flag("--allow-remote", args.allow_remote,
               "Allow listening on an address other than loopback");
  app.add_flag("--test-controls", args.test_controls,
               "Enable the /_test/ routes (request log, fault rules); loopback only");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error. Help yields 0; the library's own error codes are all
    // turned into EXIT_USAGE.
    const int code = app.exit(e);
    return code == 0 ? 0 : EXIT_USAGE;
  }

  auto listen = parse_listen_address(args.listen);
  if (!listen) {
    return usage_error("--listen: " + listen.error());
  }
  const bool loopback = is_loopback(*listen);
  if (!loopback && !args.allow_remote) {
    return usage_error("refusing to listen on " + args.listen +
                       ", which is not a loopback address (--allow-remote permits it)");
  }
  // Checked apart from the test above, because --allow-remote must not open the test routes to
  // other machines.
  if (!loopback && args.test_controls) {
    return usage_error("--test-controls is only available on a loopback address");
  }
  // CLI11 already refuses both options together; this catches neither being given.
  if (args.data_dir.empty() && !args.memory) {
    return usage_error("give --data-dir DIR, or --memory to keep drops in memory");
  }

  // Signals are taken by one thread with sigwait, so stopping runs as ordinary code.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must precede the creation of threads: they inherit this mask, and a thread that left the
  // signals unblocked could be ended by SIGTERM before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DevServerConfig config;
  config.listen = *listen;
  if (!args.memory) {
    config.data_dir = args.data_dir;
  }
  if (!args.tls_cert.empty()) {
    config.tls_cert = args.tls_cert;
    config.tls_key = args.tls_key;
  }
  config.test_controls = args.test_controls;
  config.idle_buffer_bytes = args.buffer_pool_mib << 20;
  auto server = DevServer::open(std::move(config));
  if (!server) {
    std::cerr << "hushpost-devserver: " << server.error() << "\n";
    return 1;
  }

  std::thread signal_waiter([&stop_signals, &server] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    (*server)->stop();
  });

  // std::endl flushes, so a parent process reading a pipe gets the line at once.
  std::cout << (*server)->url() << std::endl;
  std::cerr << "hushpost-devserver: serving " << (*server)->url() << " with drops "
            << (args.memory ? std::string("in memory") : "in " + args.data_dir) << "\n";
  const bool served = (*server)->run();

  // Wakes the waiter if the listener ended on its own.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  // The waiter holds references to server and stop_signals, so it has to finish before main
  // returns and destroys them.
  signal_waiter.join();
  if (!served) {
    std::cerr << "hushpost-devserver: the listener failed\n";
    return 1;
  }
  std::cerr << "hushpost-devserver: stopped\n";
  return 0;
}
