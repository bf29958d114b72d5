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
#include "service/http.hpp"

namespace {

hushpost::Result<void> run(hushpost::Cli cli) {
  auto client = hushpost::build_client(cli.insecure);
  if (!client) return hushpost::fail(std::move(client.error()));
  return std::visit(
      [&](auto&& command) -> hushpost::Result<void> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, hushpost::Upload>) {
          return hushpost::cmd_upload(*client, std::move(cli.server), std::move(command.file),
                                      std::move(command.password), std::move(command.expiry),
                                      command.multi_use);
        } else {
          return hushpost::cmd_download(*client, std::move(cli.server),
                                        std::move(command.drop_key), std::move(command.password),
                                        std::move(command.output));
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
  const hushpost::Result<void> result = run(hushpost::Cli::parse(std::move(arguments)));
  if (hushpost::interrupted()) {
    // Whatever stopped for the signal has cleaned up after itself; a key derivation that
    // cannot be stopped may still be running, so the process ends without waiting for it.
    std::fflush(nullptr);
    ::_exit(hushpost::interrupt_exit_status());
  }
  curl_global_cleanup();
  if (!result) {
    std::fputs(hushpost::format_report(result.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
