// The entry of `hushpost`: initialise, parse, build the client, run the command, report.
#include <cstdio>

#include <curl/curl.h>

#include "cli.hpp"
#include "error.hpp"

int main(int argc, char** argv) {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", curl_easy_strerror(code));
    return 1;
  }
  hushpost::Cli cli = hushpost::Cli::parse(argc, argv);
  (void)cli;
  curl_global_cleanup();
  return 0;
}
