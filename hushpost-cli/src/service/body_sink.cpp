// Reply bodies held to their limit, whichever way they are taken in.
#include "service/body_sink.hpp"

#include <utility>

namespace hushpost::detail {

namespace {

Error too_long(std::size_t limit) {
  return Error::msg("reply body larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

std::optional<Error> BodySink::announce(std::uint64_t length) {
  if (length > limit_) return too_long(limit_);
  // The check above keeps the length within a size_t, so the cast loses nothing.
  if (collected_ != nullptr) collected_->reserve(static_cast<std::size_t>(length));
  return std::nullopt;
}

std::optional<Error> BodySink::take(crypto::ByteView bytes) {
  // taken_ never exceeds limit_, so this cannot wrap as a sum could: with limit 10 and 8 taken, 2
  // bytes pass, 3 are refused whole.
  if (bytes.size() > limit_ - taken_) return too_long(limit_);
  taken_ += bytes.size();
  if (collected_ != nullptr) collected_->append(crypto::as_text(bytes));
  if (consume_ != nullptr) {
    // The piece is already counted when the consumer fails.
    if (auto consumed = (*consume_)(bytes); !consumed) return std::move(consumed.error());
  }
  return std::nullopt;
}

}  // namespace hushpost::detail
