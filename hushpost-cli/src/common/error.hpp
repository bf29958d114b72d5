// The program's error value: a chain of messages, outermost first, and the one
// report that the entry prints. Thread safety: a plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace hushpost {

class Error {
 public:
  // A new error that stands alone.
  [[nodiscard]] static Error msg(std::string message);

  // This error becomes the cause; `context` names the step that failed.
  [[nodiscard]] Error context(std::string context) &&;
  // Adds `cause` as the last, innermost cause: what follows from the failure as a whole.
  [[nodiscard]] Error ending_with(std::string cause) &&;

  // Messages, outermost first; never empty.
  [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }
  [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;

// The usual way to fail: `return fail("refusing to upload an empty file");`
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error::msg(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// "Error: " + the outermost message, then "Caused by:" and the causes, ending in a newline.
[[nodiscard]] std::string format_report(const Error& error);

}  // namespace hushpost
