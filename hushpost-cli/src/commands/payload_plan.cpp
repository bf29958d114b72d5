// Placing compressed segments, and giving the compressed form back in order.
#include "commands/payload_plan.hpp"

#include <utility>

#include "common/first_error.hpp"
#include "common/overloaded.hpp"
#include "hushpost/brotli_segments.hpp"
#include "hushpost/envelope.hpp"

namespace hushpost {
namespace {

// Once this much of the file has gone into the encoders, a compressed form still at
// least 15/16 of it is no longer kept. Such a file is sent compressed only if the rest
// compresses very well, and then it is made again; incompressible files (media,
// archives) fill neither memory nor disk with a form that is thrown away.
constexpr std::uint64_t KEEP_TRIAL = std::uint64_t{64} << 20;

}  // namespace

Result<bool> CompressedForm::give(FileSnapshot* file, unsigned threads, const PayloadSink& sink,
                                  bool release) {
  std::uint64_t next = 0;  // the next segment to give
  // Gives the held (kept or spooled) segments before `until`.
  const auto give_held = [&](std::uint64_t until) -> Result<bool> {
    for (; next < until; ++next) {
      PlannedSegment& segment = segments[static_cast<std::size_t>(next)];
      if (auto* kept = std::get_if<KeptSegment>(&segment)) {
        const bool more = sink(kept->bytes);
        if (release) crypto::Bytes().swap(kept->bytes);
        if (!more) return false;
      } else if (auto* spooled = std::get_if<SpooledSegment>(&segment)) {
        auto bytes = spool->read(spooled->record);
        if (!bytes) return fail(std::move(bytes.error()).context("reading the spooled segments"));
        if (!sink(*bytes)) return false;
      }
    }
    return true;
  };

  FirstError error;
  bool stopped = false;
  std::uint64_t index = 0;  // the next segment to look at for one to make again
  const crypto::NextSegment remade = [&](std::optional<crypto::SegmentJob>& job) {
    while (index < segments.size() &&
           !std::holds_alternative<RemadeSegment>(segments[static_cast<std::size_t>(index)])) {
      ++index;
    }
    if (index == segments.size()) return true;
    const std::uint64_t i = index++;
    job = crypto::SegmentJob{i, file->segment_size(i), [&, i](const crypto::SegmentFeed& feed) {
                               auto read = file->read_segment(i, feed, FileSnapshot::Print::check);
                               if (read) return *read;
                               error.set(std::move(read.error()));  // the run stops at once
                               return false;
                             }};
    return true;
  };
  const crypto::TakeSegment take = [&](std::uint64_t i, crypto::Bytes bytes) {
    auto held = give_held(i);
    if (!held || !*held) {
      if (!held) error.set(std::move(held.error()));
      stopped = held.has_value();
      return false;
    }
    if (bytes.size() != std::get<RemadeSegment>(segments[static_cast<std::size_t>(i)]).size) {
      error.set(file->changed());
      return false;
    }
    next = i + 1;
    if (!sink(bytes)) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto made = crypto::compress_segments(threads, remade, take);
  if (!made) return fail(made.error());
  if (auto failed = error.take()) return fail(std::move(*failed));
  if (stopped || !*made) return false;
  auto held = give_held(segments.size());
  if (!held || !*held) return held;
  return sink(end);
}

FormBuilder::FormBuilder(std::uint64_t budget, std::filesystem::path spool_dir, bool can_remake)
    : budget_(budget), spool_dir_(std::move(spool_dir)), can_remake_(can_remake) {}

Result<void> FormBuilder::take(crypto::Bytes output, std::uint64_t input_size) {
  input_ += input_size;
  form_.size += output.size();
  if (!given_up_ && can_remake_ && input_ >= KEEP_TRIAL && form_.size * 16 >= input_ * 15) {
    give_up();
  }
  if (given_up_) {
    form_.segments.emplace_back(RemadeSegment{output.size()});
    return {};
  }
  if (kept_ + output.size() <= budget_) {
    kept_ += output.size();
    form_.segments.emplace_back(KeptSegment{std::move(output)});
    return {};
  }
  return spool(std::move(output));
}

Result<void> FormBuilder::spool(crypto::Bytes output) {
  const auto refused = [&](Error cause) -> Result<void> {
    if (!can_remake_) return fail(std::move(cause));
    form_.segments.emplace_back(RemadeSegment{output.size()});
    return {};
  };
  if (!form_.spool) {
    auto made = Spool::create(spool_dir_);
    if (!made) return refused(std::move(made.error()));
    form_.spool.emplace(std::move(*made));
  }
  auto record = form_.spool->write(output);
  if (!record) return refused(std::move(record.error()));
  form_.segments.emplace_back(SpooledSegment{*record});
  return {};
}

void FormBuilder::give_up() {
  given_up_ = true;
  for (PlannedSegment& segment : form_.segments) {
    const std::uint64_t size = std::visit(
        Overloaded{[](const KeptSegment& kept) -> std::uint64_t { return kept.bytes.size(); },
                   [&](const SpooledSegment& spooled) -> std::uint64_t {
                     return spooled.record.sealed_size - crypto::ENVELOPE_OVERHEAD;
                   },
                   [](const RemadeSegment& remade) { return remade.size; }},
        segment);
    segment = RemadeSegment{size};
  }
  form_.spool.reset();
  kept_ = 0;
}

CompressedForm FormBuilder::finish() && {
  form_.end = crypto::brotli_stream_end(form_.segments.size());
  form_.size += form_.end.size();
  return std::move(form_);
}

}  // namespace hushpost
