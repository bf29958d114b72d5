// Placing compressed segments, and giving the compressed form back in order.
#include "upload/payload_plan.hpp"

#include <algorithm>
#include <utility>

#include "common/first_error.hpp"
#include "common/overloaded.hpp"
#include "hushpost/brotli_segments.hpp"
#include "hushpost/envelope.hpp"
#include "memory/buffer_pool.hpp"

namespace hushpost {
namespace {

// Once this much of the file has gone into the encoders, a compressed form still at
// least 15/16 of it is no longer kept. Such a file is sent compressed only if the rest
// compresses very well, and then it is made again; incompressible files (media,
// archives) fill neither memory nor disk with a form that is thrown away.
constexpr std::uint64_t KEEP_TRIAL = std::uint64_t{64} << 20;
// The same look within one kept segment: once this much of its input has gone in, an
// output still at least 15/16 of it is dropped, and the segment is made again if needed
// (gathering random data had cost more than reading it; bench/NOTES.md).
constexpr std::uint64_t GATHER_TRIAL = std::uint64_t{4} << 20;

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
        for (const SpoolRecord& record : spooled->records) {
          auto bytes = spool->read(record);
          if (!bytes) return fail(std::move(bytes.error()).context("reading the spooled segments"));
          if (!sink(*bytes)) return false;
        }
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
    job = crypto::SegmentJob{i,
                             file->segment_size(i),
                             [&, i](const crypto::SegmentFeed& feed) {
                               auto read = file->read_segment(i, feed, FileSnapshot::Print::check);
                               if (read) return *read;
                               error.set(std::move(read.error()));  // the run stops at once
                               return false;
                             },
                             {},
                             memory_for(file->segment_size(i))};
    return true;
  };
  const crypto::TakeSegment take = [&](std::uint64_t i, crypto::SegmentOutput output) {
    const crypto::Bytes& bytes = output.bytes;
    auto held = give_held(i);
    if (!held || !*held) {
      if (!held) error.set(std::move(held.error()));
      stopped = held.has_value();
      return false;
    }
    if (bytes.size() != std::get<RemadeSegment>(segments[static_cast<std::size_t>(i)]).size) {
      error.set(file->changed(i));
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

// A segment's output on its way to the spool, in records of SPOOL_RECORD bytes; written
// by the segment's worker, then ended and read by the builder.
class SpoolWriter {
 public:
  explicit SpoolWriter(Spool& spool) : spool_(spool) {}

  // A failed write is told by end(), in the segment's turn; the segment goes on being
  // measured meanwhile.
  bool add(crypto::ByteView out) {
    while (!error_ && !out.empty()) {
      if (staged_.capacity() == 0) {
        staged_ = pooled_bytes();
        staged_.reserve(SPOOL_RECORD);
      }
      const std::size_t n = std::min(out.size(), SPOOL_RECORD - staged_.size());
      crypto::append_bytes(staged_, out.first(n));
      out = out.subspan(n);
      if (staged_.size() == SPOOL_RECORD) flush();
    }
    return true;
  }
  // Writes what is staged; then the records, or the spool's error.
  Result<std::vector<SpoolRecord>> end() {
    flush();
    crypto::Bytes().swap(staged_);
    if (error_) return fail(std::move(*error_));
    return std::move(records_);
  }

 private:
  void flush() {
    if (staged_.empty() || error_) return;
    auto record = spool_.write(staged_);
    staged_.clear();
    if (record) {
      records_.push_back(*record);
    } else {
      error_ = std::move(record.error());
    }
  }

  Spool& spool_;
  crypto::Bytes staged_;
  std::vector<SpoolRecord> records_;
  std::optional<Error> error_;
};

// A kept segment's output, gathered by its worker while it shrinks, and dropped (to be
// made again) once it does not.
struct FormBuilder::Gathered {
  crypto::Bytes bytes;
  bool dropped = false;

  void add(crypto::ByteView out, std::uint64_t fed) {
    if (dropped) return;
    if (fed >= GATHER_TRIAL && (bytes.size() + out.size()) * 16 >= fed * 15) {
      crypto::Bytes().swap(bytes);
      dropped = true;
      return;
    }
    crypto::append_bytes(bytes, out);
  }
};

struct FormBuilder::Placed {
  enum class Where { kept, spooled, measured } where;
  std::uint64_t input_size = 0;
  std::unique_ptr<SpoolWriter> writer;
  std::shared_ptr<Gathered> gathered;  // a kept segment of a source that can be read again
};

FormBuilder::FormBuilder(std::uint64_t budget, std::filesystem::path spool_dir, bool can_remake)
    : budget_(budget), spool_dir_(std::move(spool_dir)), can_remake_(can_remake) {}
FormBuilder::~FormBuilder() = default;

Result<std::function<bool(crypto::ByteView)>> FormBuilder::place(
    std::uint64_t input_size, const std::atomic<std::uint64_t>* fed) {
  using Where = Placed::Where;
  const auto measured = [&] {
    placed_.push_back(Placed{Where::measured, input_size, nullptr, nullptr});
    return std::function<bool(crypto::ByteView)>([](crypto::ByteView) { return true; });
  };
  if (given_up_) return measured();
  // A segment's output is at most about its input: within the budget, whatever it is.
  if (kept_ + reserved_ + input_size <= budget_) {
    reserved_ += input_size;
    if (!can_remake_ || fed == nullptr) {
      placed_.push_back(Placed{Where::kept, input_size, nullptr, nullptr});
      return std::function<bool(crypto::ByteView)>();
    }
    auto gathered = std::make_shared<Gathered>();
    gathered->bytes = crypto::bytes_from(memory_for(input_size));
    // Compressible input needs far less room; the buffer grows if it needs more.
    gathered->bytes.reserve(static_cast<std::size_t>(input_size / 4 + 1024));
    placed_.push_back(Placed{Where::kept, input_size, nullptr, gathered});
    return std::function<bool(crypto::ByteView)>([gathered, fed](crypto::ByteView out) {
      gathered->add(out, fed->load(std::memory_order_relaxed));
      return true;
    });
  }
  if (spool_refused_) return measured();
  if (!form_.spool) {
    auto made = Spool::create(spool_dir_);
    if (!made) {
      if (!can_remake_) return fail(std::move(made.error()));
      spool_refused_ = true;
      return measured();
    }
    form_.spool = std::make_shared<Spool>(std::move(*made));
  }
  auto writer = std::make_unique<SpoolWriter>(*form_.spool);
  SpoolWriter* to = writer.get();
  placed_.push_back(Placed{Where::spooled, input_size, std::move(writer), nullptr});
  return std::function<bool(crypto::ByteView)>([to](crypto::ByteView out) { return to->add(out); });
}

Result<void> FormBuilder::take(crypto::SegmentOutput output) {
  Placed placed = std::move(placed_.front());
  placed_.pop_front();
  input_ += placed.input_size;
  form_.size += output.size;
  if (placed.where == Placed::Where::kept) reserved_ -= placed.input_size;
  std::optional<Result<std::vector<SpoolRecord>>> records;
  if (placed.writer) records = placed.writer->end();
  if (!given_up_ && can_remake_ && input_ >= KEEP_TRIAL && form_.size * 16 >= input_ * 15) {
    give_up();
  }
  const RemadeSegment remade{output.size};
  if (placed.gathered) output.bytes = std::move(placed.gathered->bytes);
  if (given_up_ || placed.where == Placed::Where::measured ||
      (placed.gathered && placed.gathered->dropped)) {
    form_.segments.emplace_back(remade);
  } else if (placed.where == Placed::Where::kept) {
    kept_ += output.bytes.size();
    form_.segments.emplace_back(KeptSegment{std::move(output.bytes)});
  } else if (*records) {
    form_.segments.emplace_back(SpooledSegment{std::move(**records)});
  } else if (can_remake_) {
    spool_refused_ = true;  // a full disk stays full: make the rest again too
    form_.segments.emplace_back(remade);
  } else {
    return fail(std::move(records->error()));
  }
  return {};
}

void FormBuilder::give_up() {
  given_up_ = true;
  for (PlannedSegment& segment : form_.segments) {
    const std::uint64_t size = std::visit(
        Overloaded{[](const KeptSegment& kept) -> std::uint64_t { return kept.bytes.size(); },
                   [](const SpooledSegment& spooled) {
                     std::uint64_t sealed = 0;
                     for (const SpoolRecord& record : spooled.records) {
                       sealed += record.sealed_size - crypto::ENVELOPE_OVERHEAD;
                     }
                     return sealed;
                   },
                   [](const RemadeSegment& remade) { return remade.size; }},
        segment);
    segment = RemadeSegment{size};
  }
  kept_ = 0;
}

CompressedForm FormBuilder::finish() && {
  // Segments still being written to it are gone with the run; nothing left needs it.
  if (!form_.holds<SpooledSegment>()) form_.spool.reset();
  form_.end = crypto::brotli_stream_end(form_.segments.size());
  form_.size += form_.end.size();
  return std::move(form_);
}

}  // namespace hushpost
