// The entry of `hushpost`: initialise, parse, build the client, run the command, report.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include "common/core_dumps.hpp"
#include "common/error.hpp"
#include "common/failure_hint.hpp"
#include "common/interrupt.hpp"
#include "common/overloaded.hpp"
#include "download/download.hpp"
#include "front/cli.hpp"
#include "front/json_output.hpp"
#include "service/http.hpp"
#include "upload/upload.hpp"

namespace {

// Whether the command's result goes to standard output as JSON (a command without --json
// has no such member).
bool wants_json(const hushpost::Cli& cli) {
  return std::visit(
      [](const auto& command) {
        if constexpr (requires { command.json; }) {
          return command.json;
        } else {
          return false;
        }
      },
      cli.command);
}

hushpost::Result<void> run(hushpost::Cli cli) {
  auto client = hushpost::build_client(cli.service.insecure);
  if (!client) return hushpost::fail(std::move(client.error()));
  // Each command takes its own record; there is no fallback, so a command without a
  // handler here does not compile.
  return std::visit(hushpost::Overloaded{
                        [&](hushpost::UploadCommand& command) {
                          return hushpost::cmd_upload(std::move(command), *client, cli.service);
                        },
                        [&](hushpost::DownloadCommand& command) {
                          return hushpost::cmd_download(std::move(command), *client, cli.service);
                        },
                    },
                    cli.command);
}

// The report of a failed run on standard error, the JSON result as well with --json, and
// on a terminal (without --json) one line of advice where there is some.
void report_failure(const hushpost::Error& error, bool json, const std::string& server) {
  if (json) std::cout << hushpost::failure_json(error);
  std::cerr << hushpost::format_report(error);
  if (json || ::isatty(STDERR_FILENO) != 1) return;
  if (const auto hint = hushpost::failure_hint(error, server)) {
    std::cerr << "hint: " << *hint << "\n";
  }
}

int run_main(int argc, char** argv, bool& json) {
  if (auto refused = hushpost::refuse_core_dumps(); !refused) {
    std::cerr << hushpost::format_report(refused.error());
    return 1;
  }
  // The password leaves argv first, so the process list shows it for as short a time as
  // can be; the parser reads copies.
  hushpost::Arguments arguments = hushpost::Arguments::take(argc, argv);
  // Process-wide set-up happens once, before the command line is parsed or any thread starts.
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    report_failure(
        hushpost::Error::msg(curl_easy_strerror(code)).context("Failed building the Runtime"),
        false, {});
    return 1;
  }
  hushpost::catch_interrupts();
  auto parsed = hushpost::Cli::parse(std::move(arguments));
  if (!parsed) {
    const hushpost::CliExit& exit = parsed.error();
    (exit.stream == hushpost::CliExit::Stream::output ? std::cout : std::cerr) << exit.text;
    curl_global_cleanup();
    return exit.status;
  }
  hushpost::Cli cli = std::move(*parsed);
  json = wants_json(cli);
  const std::string server = cli.service.server;
  const hushpost::Result<void> result = run(std::move(cli));
  if (hushpost::interrupt_exit_status() != 0) {
    // Whatever stopped for the signal has cleaned up after itself; a key derivation that
    // cannot be stopped may still be running, so the process ends without waiting for it.
    std::fflush(nullptr);
    ::_exit(hushpost::interrupt_exit_status());
  }
  if (!result) report_failure(result.error(), json, server);
  const int status = result ? 0 : 1;
  if (hushpost::interrupted()) {
    // Stopped early by a failure found alongside: the same holds for a derivation.
    std::fflush(nullptr);
    ::_exit(status);
  }
  curl_global_cleanup();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  // The last guard: a call that throws is a fault to mend where it is, but the user still
  // gets a report and status 1 instead of an abort.
  try {
    return run_main(argc, argv, json);
  } catch (const std::exception& e) {
    report_failure(hushpost::Error::msg(e.what()).context("unexpected failure"), json, {});
  } catch (...) {
    report_failure(hushpost::Error::msg("unexpected failure"), json, {});
  }
  std::fflush(nullptr);
  ::_exit(1);
}
