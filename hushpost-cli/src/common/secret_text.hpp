// Text that must not linger in memory after use: the password. Its bytes are wiped when it
// is released, and a string it is taken from is wiped at once.
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace hushpost {

// Overwrites every byte the string holds, its unused room included, then empties it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

class SecretText {
 public:
  SecretText() = default;
  // Takes the text and wipes `source`.
  [[nodiscard]] static SecretText take(std::string& source) {
    SecretText secret;
    secret.text_.assign(source);
    wipe(source);
    return secret;
  }
  // A copy of `text`, whose owner wipes it.
  [[nodiscard]] static SecretText copy_of(std::string_view text) {
    SecretText secret;
    secret.text_.assign(text);
    return secret;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(other.text_) { wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    wipe(text_);
    text_.assign(other.text_);
    wipe(other.text_);
    return *this;
  }
  ~SecretText() { wipe(text_); }

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace hushpost
