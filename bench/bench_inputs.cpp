// Deterministic benchmark inputs.
#include "bench_inputs.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace hushpost::bench {

namespace {

// Builds two fixed buffers of INPUT_SIZE bytes from seeded generators, one of word-like text and
// one of raw 64-bit outputs, and can write both to files. Each buffer is made on the first call of
// its accessor, kept in a function-local static and handed out by const reference, so later
// callers and the written files get the same bytes. The content depends on the exact sequence of
// draws, so adding, dropping or reordering a next() call changes the text that follows it.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

std::vector<std::string> make_vocabulary(SplitMix64& rng) {
  static constexpr std::array<std::string_view, 24> SYLLABLES = {
      "an", "ber", "con", "de",  "en", "for", "ga",  "hel", "in", "ka", "lo", "men",
      "no", "or",  "pre", "qui", "ra", "st",  "ter", "un",  "ve", "wo", "xe", "ly"};
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string word;
    const std::uint64_t syllables = 1 + rng.next() % 4;
    for (std::uint64_t s = 0; s < syllables; ++s) word += SYLLABLES[rng.next() % SYLLABLES.size()];
    words.push_back(word);
  }
  return words;
}

crypto::Bytes make_text() {
  SplitMix64 rng{42};
  const std::vector<std::string> words = make_vocabulary(rng);
  crypto::Bytes out;
  out.reserve(INPUT_SIZE);
  std::size_t in_sentence = 0;
  std::size_t on_line = 0;
  auto append = [&](std::string_view text) {
    for (char c : text) {
      // Cuts off in mid-word if need be, so the buffer ends at exactly INPUT_SIZE bytes and the
      // loop below terminates.
      if (out.size() == INPUT_SIZE) return;
      out.push_back(static_cast<std::uint8_t>(c));
    }
  };
  while (out.size() < INPUT_SIZE) {
    // Zipf-like: small indexes (common words) far more often than large ones.
    const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
    // u lies in [0, 1), so the power runs from 1 to just under 4000 and the index from 0 to 3998.
    // With u = 0.5 the power is about 63.2 and the index 62, so about half of the draws fall on
    // the first 63 words.
    const auto index = static_cast<std::size_t>(std::pow(static_cast<double>(words.size()), u)) - 1;
    std::string word = words[index];
    // Works because the syllables are all lowercase ASCII and a word has at least one. A number
    // drawn on the next line replaces the capitalised word.
    if (in_sentence == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (rng.next() % 40 == 0) word = std::to_string(rng.next() % 100000);
    append(word);
    on_line += word.size();
    ++in_sentence;
    // The second draw happens only once the sentence has more than six words, so the order of the
    // two conditions is part of what fixes the output.
    if (in_sentence > 6 && rng.next() % 8 == 0) {
      append(rng.next() % 5 == 0 ? "?" : ".");
      in_sentence = 0;
    } else if (rng.next() % 12 == 0) {
      append(",");
    }
    if (on_line > 72) {
      append("\n");
      on_line = 0;
    } else {
      append(" ");
      ++on_line;
    }
  }
  return out;
}

crypto::Bytes make_random() {
  SplitMix64 rng{7};
  crypto::Bytes out(INPUT_SIZE);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = rng.next();
    // Stores the low byte first whatever the host's byte order. INPUT_SIZE is a multiple of 8, so
    // i + b stays inside the buffer.
    for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return out;
}

bool write_file(const std::string& path, const crypto::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

const crypto::Bytes& text_input() {
  static const crypto::Bytes text = make_text();
  return text;
}

const crypto::Bytes& random_input() {
  static const crypto::Bytes random = make_random();
  return random;
}

bool write_inputs(const std::string& dir) {
  return write_file(dir + "/text.bin", text_input()) &&
         write_file(dir + "/random.bin", random_input());
}

}  // namespace hushpost::bench
