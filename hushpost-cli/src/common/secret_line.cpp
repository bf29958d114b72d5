// The fixed room of a secret line and its limit.
#include "common/secret_line.hpp"

#include <string>

#include <openssl/crypto.h>

namespace hushpost {
namespace {

// Collects a line in a fixed array and hands it over as a SecretText, wiping the array afterwards;
// a full array and an overlong line give the same error.
Error too_long() {
  return Error::msg("password longer than " + std::to_string(SecretLine::MAX_LENGTH) + " bytes");
}

}  // namespace

SecretLine::~SecretLine() { clear(); }

Result<void> SecretLine::push_back(char c) {
  if (size_ == CAPACITY) return fail(too_long());
  bytes_[size_++] = c;
  return {};
}

Result<SecretText> SecretLine::take() {
  // Dropped before the length check: 1023 bytes plus a CR pass, 1024 without one fail.
  if (size_ > 0 && bytes_[size_ - 1] == '\r') --size_;
  if (size_ > MAX_LENGTH) {
    clear();
    return fail(too_long());
  }
  SecretText line = SecretText::copy_of(std::string_view(bytes_.data(), size_));
  clear();
  return line;
}

void SecretLine::clear() noexcept {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  size_ = 0;
}

}  // namespace hushpost
