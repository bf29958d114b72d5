// The upload's first pass over one file, timed: read, fingerprinted and compressed in
// segments on the given number of threads (all usable processors by default), as the
// upload does it before anything is sent. scripts/bench runs it with 1 thread and with
// all of them. Prints one line: threads, seconds, file size, compressed size.
//   hushpost_first_pass_bench FILE [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upload/upload_memory.hpp"
#include "upload/upload_source.hpp"

int main(int argc, char** argv) {
  using namespace hushpost;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [THREADS]\n", argv[0]);
    return 2;
  }
  FirstPassLimits limits = first_pass_limits(usable_processors(), false);
  if (argc == 3) limits = first_pass_limits(static_cast<unsigned>(std::atoi(argv[2])), false);
  const auto start = std::chrono::steady_clock::now();
  auto source = UploadSource::scan(argv[1], ScanOptions{limits, std::nullopt});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!source) {
    std::fprintf(stderr, "Error: %s\n", source.error().message().c_str());
    return 1;
  }
  // The compressed form's size even when it does not pay, as the stream would be.
  std::uint64_t compressed = source->payload_size();
  if (!source->compressed()) compressed = 0;
  std::printf("threads=%u seconds=%.3f size=%llu compressed=%llu\n", limits.threads, took.count(),
              static_cast<unsigned long long>(source->file_size()),
              static_cast<unsigned long long>(compressed));
  return 0;
}
