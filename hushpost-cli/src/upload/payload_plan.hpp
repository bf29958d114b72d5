// What the upload sends, as its first pass left it: the payload plan. The payload is
// either the source's own bytes or its compressed form, and the compressed form is a
// list of segments (see hushpost/brotli_segments.hpp), each kept in memory, spooled to
// a sealed temporary file, or to be made again from the file when it is sent.
// Thread safety: built on one thread; then given out from one thread at a time
// (doc/architecture.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "hushpost/brotli_segments.hpp"
#include "hushpost/bytes.hpp"
#include "upload/file_snapshot.hpp"
#include "upload/spool.hpp"

namespace hushpost {

// Receives the payload in order; false stops early (nobody takes more).
using PayloadSink = std::function<bool(crypto::ByteView)>;

struct KeptSegment {
  crypto::Bytes bytes;
};
// In the spool as records of at most SPOOL_RECORD bytes, in order.
struct SpooledSegment {
  std::vector<SpoolRecord> records;
};
// Made again from the file, on the transfer's side; it must come out this long.
struct RemadeSegment {
  std::uint64_t size = 0;
};
using PlannedSegment = std::variant<KeptSegment, SpooledSegment, RemadeSegment>;

struct CompressedForm {
  std::vector<PlannedSegment> segments;
  crypto::Bytes end;       // the stream's last bytes, after every segment
  std::uint64_t size = 0;  // of the whole stream
  std::shared_ptr<Spool> spool;

  template <class Kind>
  [[nodiscard]] bool holds() const {
    for (const PlannedSegment& segment : segments) {
      if (std::holds_alternative<Kind>(segment)) return true;
    }
    return false;
  }
  // Gives the whole stream to `sink`, in order: segments made again are compressed on
  // up to `threads` threads from `file` (which they need), and each must prove it read
  // the same bytes. `release`: each kept segment is freed once given. True when all was
  // given, false when `sink` stopped.
  [[nodiscard]] Result<bool> give(FileSnapshot* file, unsigned threads, const PayloadSink& sink,
                                  bool release);
};

struct PayloadPlan {
  // The payload is the compressed form; otherwise it is the source's bytes.
  bool compressed = false;
  CompressedForm form;
};

// Places the segments of a first pass within the kept budget. As each segment starts
// (in order), it is given its place: kept in memory while the budget can still hold its
// whole input, else written to the spool as it is made, so that neither waits in memory.
// A source that can be read again (`can_remake`) makes segments again when the spool
// cannot take them, and gives up keeping anything once its start shows that compression
// does not pay; then its segments are only measured. Its kept segments are gathered here,
// and one whose first megabytes do not shrink is only measured from then on, to be made
// again: random data is not copied into memory that is then thrown away.
class FormBuilder {
 public:
  FormBuilder(std::uint64_t budget, std::filesystem::path spool_dir, bool can_remake);
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;
  ~FormBuilder();

  // The output's destination for the next segment, `input_size` bytes long: unset to
  // have it gathered, else a sink for the worker. `fed`, for a source that can be read
  // again, counts the segment's input given to the encoder so far (it must outlive the
  // segment's run). Errors: the spool's, for a source that cannot be read again.
  [[nodiscard]] Result<std::function<bool(crypto::ByteView)>> place(
      std::uint64_t input_size, const std::atomic<std::uint64_t>* fed = nullptr);
  // The next segment, finished. Errors: the spool's, for a source that cannot be read
  // again.
  [[nodiscard]] Result<void> take(crypto::SegmentOutput output);
  // The form, ended.
  [[nodiscard]] CompressedForm finish() &&;

 private:
  struct Placed;
  struct Gathered;
  void give_up();

  CompressedForm form_;
  std::deque<Placed> placed_;  // started, not yet taken, in order
  std::uint64_t budget_;
  std::filesystem::path spool_dir_;
  bool can_remake_;
  bool given_up_ = false;
  bool spool_refused_ = false;
  std::uint64_t kept_ = 0;
  std::uint64_t reserved_ = 0;  // inputs of started segments that are to be kept
  std::uint64_t input_ = 0;
};

}  // namespace hushpost
