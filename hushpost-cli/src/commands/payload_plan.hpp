// What the upload sends, as its first pass left it: the payload plan. The payload is
// either the source's own bytes or its compressed form, and the compressed form is a
// list of segments (see hushpost/brotli_segments.hpp), each kept in memory, spooled to
// a sealed temporary file, or to be made again from the file when it is sent.
// Thread safety: built on one thread; then given out from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "commands/file_snapshot.hpp"
#include "commands/spool.hpp"
#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

// Receives the payload in order; false stops early (nobody takes more).
using PayloadSink = std::function<bool(crypto::ByteView)>;

struct KeptSegment {
  crypto::Bytes bytes;
};
struct SpooledSegment {
  SpoolRecord record;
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
  std::optional<Spool> spool;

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

// Places the segments of a first pass, in order, within the kept budget: in memory while
// they fit it, then in the spool. A source that can be read again (`can_remake`) falls
// back to making segments again when the spool cannot take them, and gives up keeping
// anything once its start shows that compression does not pay.
class FormBuilder {
 public:
  FormBuilder(std::uint64_t budget, std::filesystem::path spool_dir, bool can_remake);
  // The next segment's output and its input's size. Errors: the spool's (only when the
  // source cannot be read again).
  [[nodiscard]] Result<void> take(crypto::Bytes output, std::uint64_t input_size);
  [[nodiscard]] std::uint64_t input_size() const noexcept { return input_; }
  // The form, ended.
  [[nodiscard]] CompressedForm finish() &&;

 private:
  [[nodiscard]] Result<void> spool(crypto::Bytes output);
  void give_up();

  CompressedForm form_;
  std::uint64_t budget_;
  std::filesystem::path spool_dir_;
  bool can_remake_;
  bool given_up_ = false;
  std::uint64_t kept_ = 0;
  std::uint64_t input_ = 0;
};

}  // namespace hushpost
