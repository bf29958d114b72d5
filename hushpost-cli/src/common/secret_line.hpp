// A line of secret text (the password), read byte by byte into room of fixed size: a
// string that grows would leave each outgrown copy behind, unwiped. Wiped when released.
// Thread safety: a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

class SecretLine {
 public:
  static constexpr std::size_t CAPACITY = 1024;
  // The longest line; the byte left over holds the CR of a CRLF ending.
  static constexpr std::size_t MAX_LENGTH = CAPACITY - 1;

  SecretLine() = default;
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;
  ~SecretLine();

  // Adds a byte of the line; fails with "password longer than MAX_LENGTH bytes" once the
  // room is full.
  [[nodiscard]] Result<void> push_back(char c);
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // The line without a CR that ended it; fails as push_back when it is still too long.
  // Either way the line is wiped and empty afterwards.
  [[nodiscard]] Result<SecretText> take();

 private:
  void clear() noexcept;

  std::array<char, CAPACITY> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace hushpost
