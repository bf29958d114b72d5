// How a reply's body is taken in as it arrives: the consumer that a caller may hand in,
// and the sink that collects, drops or streams every body and holds it to its limit.
// Thread safety: a BodySink serves one transfer, on the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

// Takes a success reply's body as it arrives, one span at a time; the span is only valid
// during the call. An error stops the transfer and becomes the reply's `body_error`.
using BodyConsumer = std::function<Result<void>(crypto::ByteView)>;

namespace detail {

class BodySink {
 public:
  [[nodiscard]] static BodySink collect(std::string& into, std::size_t limit) {
    return BodySink(limit, &into, nullptr);
  }
  [[nodiscard]] static BodySink discard(std::size_t limit) {
    return BodySink(limit, nullptr, nullptr);
  }
  [[nodiscard]] static BodySink stream(const BodyConsumer& consume, std::size_t limit) {
    return BodySink(limit, nullptr, &consume);
  }

  // The length that the reply's head announces; a longer one than the limit is refused
  // before any of the body is read.
  [[nodiscard]] std::optional<Error> announce(std::uint64_t length);

  // The next piece of the body. An error (the limit passed, the consumer failed) stops
  // the transfer.
  [[nodiscard]] std::optional<Error> take(crypto::ByteView bytes);

 private:
  BodySink(std::size_t limit, std::string* collected, const BodyConsumer* consume) noexcept
      : limit_(limit), collected_(collected), consume_(consume) {}

  std::size_t limit_;
  std::size_t taken_ = 0;
  std::string* collected_;       // set when collecting
  const BodyConsumer* consume_;  // set when streaming
};

}  // namespace detail

}  // namespace hushpost
