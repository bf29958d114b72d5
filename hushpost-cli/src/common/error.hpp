// The program's error value: a chain of messages, outermost first, and the one
// report that the entry prints. Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace hushpost {

// What went wrong, where the user can do something about it: the failures that a hint
// follows on a terminal (failure_hint.hpp). Set where the failure is found; it stays with
// the error as contexts are added.
enum class FailureKind {
  other,
  not_found,              // the service answered 404
  drop_not_found,         // 404 to the challenge: the service does not know the drop key
  server_unreachable,     // the server's name did not resolve, or no connection was made
  certificate_untrusted,  // the server's certificate did not verify
  drop_locked,            // 423: another download of the drop is open
  session_refused,        // 4xx to a run's first chunk request: its session is gone
};

// What a failed upload keeps for the same command to continue: how many of its chunks
// the service has.
struct KeptUpload {
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunk_count = 0;
};

class Error {
 public:
  // A new error that stands alone.
  [[nodiscard]] static Error msg(std::string message);

  // This error becomes the cause; `context` names the step that failed.
  [[nodiscard]] Error context(std::string context) &&;
  // Adds `cause` as the last, innermost cause: what follows from the failure as a whole.
  [[nodiscard]] Error ending_with(std::string cause) &&;

  // The same error, of `kind`.
  [[nodiscard]] Error of_kind(FailureKind kind) &&;
  [[nodiscard]] FailureKind kind() const noexcept { return kind_; }

  // The same error, for an upload that keeps its state (the JSON report says so).
  [[nodiscard]] Error keeping(KeptUpload kept) &&;
  [[nodiscard]] const std::optional<KeptUpload>& kept_upload() const noexcept { return kept_; }

  // Messages, outermost first; never empty.
  [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }
  [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }

 private:
  std::vector<std::string> chain_;
  FailureKind kind_ = FailureKind::other;
  std::optional<KeptUpload> kept_;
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

// The bridge from the crypto library, whose errors are plain text: the failure of `step`
// as one message, "step: text" ("brotli decompress: …", "decrypt chunk 3: …").
[[nodiscard]] inline tl::unexpected<Error> step_failed(std::string_view step,
                                                       std::string_view text) {
  return fail(std::string(step) + ": " + std::string(text));
}

// "Error: " + the outermost message, then "Caused by:" and the causes, ending in a newline.
[[nodiscard]] std::string format_report(const Error& error);

}  // namespace hushpost
