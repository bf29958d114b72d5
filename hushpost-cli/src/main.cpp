// The entry of `hushpost`: initialise, parse, build the client, run the command, report.
#include <unistd.h>

#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include <curl/curl.h>

#include "commands/download.hpp"
#include "commands/upload.hpp"
#include "common/cli.hpp"
#include "common/core_dumps.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/json_output.hpp"
#include "service/http.hpp"

namespace {

// Whether the command's result goes to standard output as JSON.
bool wants_json(const hushpost::Cli& cli) {
  return std::visit([](const auto& command) { return command.json; }, cli.command);
}

hushpost::Result<void> run(hushpost::Cli cli) {
  auto client = hushpost::build_client(cli.insecure);
  if (!client) return hushpost::fail(std::move(client.error()));
  return std::visit(
      [&](auto&& command) -> hushpost::Result<void> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, hushpost::Upload>) {
          return hushpost::cmd_upload(
              *client, std::move(cli.server), std::move(command.files), std::move(command.name),
              std::move(command.password), std::move(command.expiry), command.multi_use,
              hushpost::UploadOptions{command.generate_password, command.json, cli.insecure});
        } else {
          return hushpost::cmd_download(*client, std::move(cli.server),
                                        std::move(command.drop_key), std::move(command.password),
                                        std::move(command.output), command.extract,
                                        command.json);
        }
      },
      std::move(cli.command));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto refused = hushpost::refuse_core_dumps(); !refused) {
    std::fputs(hushpost::format_report(refused.error()).c_str(), stderr);
    return 1;
  }
  // The password leaves argv first, so the process list shows it for as short a time as
  // can be; the parser reads copies.
  hushpost::Arguments arguments = hushpost::Arguments::take(argc, argv);
  // Process-wide set-up happens once, before the command line is parsed or any thread starts.
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", curl_easy_strerror(code));
    return 1;
  }
  hushpost::catch_interrupts();
  hushpost::Cli cli = hushpost::Cli::parse(std::move(arguments));
  const bool json = wants_json(cli);
  const hushpost::Result<void> result = run(std::move(cli));
  if (hushpost::interrupt_exit_status() != 0) {
    // Whatever stopped for the signal has cleaned up after itself; a key derivation that
    // cannot be stopped may still be running, so the process ends without waiting for it.
    std::fflush(nullptr);
    ::_exit(hushpost::interrupt_exit_status());
  }
  if (!result) {
    if (json) std::fputs(hushpost::failure_json(result.error()).c_str(), stdout);
    std::fputs(hushpost::format_report(result.error()).c_str(), stderr);
  }
  const int status = result ? 0 : 1;
  if (hushpost::interrupted()) {
    // Stopped early by a failure found alongside: the same holds for a derivation.
    std::fflush(nullptr);
    ::_exit(status);
  }
  curl_global_cleanup();
  return status;
}
