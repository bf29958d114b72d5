// Microbenchmarks: key derivation, sealing and opening a chunk, the proof, HKDF, Brotli.
// Extra flag: --write-inputs=DIR writes the Brotli inputs for the command-line tools and
// exits, so scripts/bench-crypto can run both on the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>

#include "bench_inputs.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/envelope.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/keyed_hash.hpp"
#include "hushpost/password_key.hpp"
#include "hushpost/proof.hpp"

namespace hushpost::bench {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// What `echo -n password | argon2 somesalt -id -t 3 -m 16 -p 4 -l 32` computes.
constexpr std::string_view PASSWORD = "password";
constexpr std::string_view SALT = "somesalt";

// A fixed key shared by the sealing and opening benchmarks, so that no Argon2 run is needed for
// them. The cast keeps the low byte of each value: i = 1 gives 30, and i = 9 gives 262, stored as
// 6.
const crypto::PasswordKey& bench_key() {
  static const crypto::PasswordKey key = [] {
    std::array<std::uint8_t, crypto::PasswordKey::SIZE> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 29 + 1);
    return crypto::PasswordKey::from_bytes(raw);
  }();
  return key;
}

// Returns void so that a benchmark can write "return fail_on_error(...)" and do both things the
// library needs: mark the run as failed and leave the timing loop. SkipWithError alone does not
// end the loop.
void fail_on_error(benchmark::State& state, const std::string& error) {
  state.SkipWithError(error.c_str());
}

constexpr crypto::Argon2Params COST = crypto::UPLOAD_ARGON2;

// Default derivation: one thread per lane.
void derive_default(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::PasswordKey::derive(crypto::as_bytes(PASSWORD), crypto::as_bytes(SALT),
                                           COST.m, COST.t, COST.p);
    if (!key) return fail_on_error(state, key.error());
    // Makes the result count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(key->bytes().data());
  }
}

// Same password, salt and cost as derive_default, with the thread count fixed at 1, so the two
// rows can be compared to see what the extra threads gain.
void derive_one_thread(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::PasswordKey::derive_with_threads(
        crypto::as_bytes(PASSWORD), crypto::as_bytes(SALT), COST.m, COST.t, COST.p, 1);
    if (!key) return fail_on_error(state, key.error());
    benchmark::DoNotOptimize(key->bytes().data());
  }
}

// The associated data for the warm benchmarks, which call the functions that take it ready-made.
// It is built once, so the string is not rebuilt in each iteration, and it names the same drop key
// and index 0 that the cold benchmarks pass.
const std::string& chunk_label() {
  static const std::string aad = crypto::chunk_aad("bench-drop-key", 0);
  return aad;
}

// Warm: the envelope buffer is allocated and touched once and reused.
void seal_warm(benchmark::State& state) {
  // The whole 32 MiB input is sealed as one chunk. Fetching it before the loop keeps its
  // generation out of the measured time.
  const Bytes& chunk = random_input();
  Bytes envelope(chunk.size() + crypto::ENVELOPE_OVERHEAD);
  std::memset(envelope.data(), 0, envelope.size());
  for (auto _ : state) {
    auto sealed = crypto::seal_with_aad_into(bench_key().bytes(), crypto::as_bytes(chunk_label()),
                                             chunk, envelope);
    if (!sealed) return fail_on_error(state, sealed.error());
    // The output goes to a buffer that the loop never reads. This makes the compiler treat memory
    // as observed, so the writes to it have to take place.
    benchmark::ClobberMemory();
  }
  // Counts plaintext bytes without the envelope overhead, so that sealing and opening rates have
  // the same base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

// Cold: every seal returns a new buffer, as the upload's workers get it.
void seal_cold(benchmark::State& state) {
  const Bytes& chunk = random_input();
  for (auto _ : state) {
    auto sealed = bench_key().encrypt_chunk("bench-drop-key", 0, chunk);
    if (!sealed) return fail_on_error(state, sealed.error());
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

// Sealed on the first call and then shared by both opening benchmarks. They call it before their
// loops, so the sealing is not timed.
const Bytes& sealed_chunk() {
  static const Bytes envelope = *bench_key().encrypt_chunk("bench-drop-key", 0, random_input());
  return envelope;
}

void open_warm(benchmark::State& state) {
  const Bytes& envelope = sealed_chunk();
  // Removing the overhead gives back the size of the plaintext, which is also the byte count
  // reported below.
  Bytes plaintext(envelope.size() - crypto::ENVELOPE_OVERHEAD);
  std::memset(plaintext.data(), 0, plaintext.size());
  for (auto _ : state) {
    auto opened = crypto::open_with_aad_into(bench_key().bytes(), crypto::as_bytes(chunk_label()),
                                             envelope, plaintext);
    if (!opened) return fail_on_error(state, opened.error());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// Unlike open_warm, each iteration gets its plaintext in a new buffer, so the time includes
// allocating it and touching its pages for the first time.
void open_cold(benchmark::State& state) {
  const Bytes& envelope = sealed_chunk();
  for (auto _ : state) {
    auto opened = bench_key().decrypt_chunk("bench-drop-key", 0, envelope);
    if (!opened) return fail_on_error(state, opened.error());
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() *
                                                    (envelope.size() - crypto::ENVELOPE_OVERHEAD)));
}

// Runs on fixed 32-byte inputs made before the loop and reports proofs per second, since a byte
// rate would say little about input this small.
void proof(benchmark::State& state) {
  const Bytes check(32, 0x11);
  const Bytes nonce(32, 0x22);
  for (auto _ : state) {
    Bytes p = crypto::compute_download_proof(check, nonce);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A key of one purpose from a drop key, as the resume states derive theirs.
void hkdf(benchmark::State& state) {
  const Bytes secret(43, 0x33);
  const Bytes info(24, 0x44);
  for (auto _ : state) {
    auto key = crypto::hkdf_sha256(secret, {}, info, 32);
    if (!key) return fail_on_error(state, key.error());
    benchmark::DoNotOptimize(key->view().data());
  }
  state.SetItemsProcessed(state.iterations());
}

using Input = const Bytes& (*)();

// Throughput in input bytes, as for the command-line tool.
void compress(benchmark::State& state, Input make_input) {
  // Called before the loop because the first call generates the 32 MiB; inside the loop, the first
  // iteration would be charged for it.
  const Bytes& input = make_input();
  std::size_t stream_size = 0;
  for (auto _ : state) {
    auto stream = crypto::brotli_compress(input);
    if (!stream) return fail_on_error(state, stream.error());
    // Kept for the label after the loop. The input is the same each time, so the last size stands
    // for the run: a stream of 8 MiB from 32 MiB would be labelled "ratio 4.000000".
    stream_size = stream->size();
    benchmark::DoNotOptimize(stream->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  // A label, not a counter: the CSV output wants the same counters on every row.
  state.SetLabel("ratio " + std::to_string(static_cast<double>(input.size()) /
                                           static_cast<double>(stream_size)));
}

// Throughput in output bytes, as for the command-line tool.
void decompress(benchmark::State& state, Input make_input) {
  const Bytes& input = make_input();
  // Compressed once outside the loop, so only decompression is timed.
  const Bytes stream = *crypto::brotli_compress(input);
  for (auto _ : state) {
    auto output = crypto::brotli_decompress(stream, input.size());
    if (!output) return fail_on_error(state, output.error());
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Wall-clock time is needed because the library's default CPU time covers only the main thread and
// would miss work done on others. The longer minimum time gives a slow derivation more iterations
// to average over.
BENCHMARK(derive_default)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(derive_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(seal_warm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(seal_cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(open_warm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(open_cold)->Unit(benchmark::kMillisecond)->UseRealTime();
// These two go without UseRealTime, so their items per second are based on CPU time.
BENCHMARK(proof)->Unit(benchmark::kMicrosecond);
BENCHMARK(hkdf)->Unit(benchmark::kMicrosecond);
// Passes the accessor's address, not its data. Registration runs before main, and calling the
// accessor there would build the 32 MiB even for runs that filter this benchmark out.
BENCHMARK_CAPTURE(compress, text, &text_input)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(compress, random, &random_input)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompress, text, &text_input)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompress, random, &random_input)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hushpost::bench

// Looks for --write-inputs before the library sees the arguments, because
// ReportUnrecognizedArguments would reject a flag the library does not know. When the flag is
// found, at any position, the files are written and no benchmark runs.
int main(int argc, char** argv) {
  constexpr std::string_view WRITE_INPUTS = "--write-inputs=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(WRITE_INPUTS)) {
      const std::string dir(arg.substr(WRITE_INPUTS.size()));
      // The directory has to exist already: opening a file for writing does not create its parent
      // folders.
      if (!hushpost::bench::write_inputs(dir)) {
        std::cerr << "cannot write the inputs to " << dir << "\n";
        return 1;
      }
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it understands from argv, so whatever is left here is a
  // mistake on the command line.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
