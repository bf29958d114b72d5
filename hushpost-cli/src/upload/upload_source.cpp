// The upload's payload source: the first pass that makes the payload plan, and the
// replay that walks it.
#include "upload/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "common/first_error.hpp"
#include "common/interrupt.hpp"
#include "common/local_file.hpp"
#include "common/overloaded.hpp"
#include "hushpost/brotli_segments.hpp"
#include "hushpost/compress.hpp"
#include "memory/buffer_pool.hpp"
#include "upload/file_snapshot.hpp"

namespace hushpost {
namespace {

// A pipe, FIFO or device: its bytes come once, so the payload is always made from its
// compressed form (decompressed again when compression does not pay).
struct OnceReadSource {
  // Turns a file, a pipe or a tar archive into a payload that is handed out piece by piece,
  // compressed where that saves enough. scan opens the source and picks plan_file or
  // plan_once_read; scan_archive goes straight to plan_file. Both planners drive
  // crypto::compress_segments with two callbacks: next places an output and describes a job, take
  // passes the finished output to the FormBuilder. Failures inside the callbacks are kept in a
  // FirstError, because the callbacks themselves can only answer true or false. The plan, the
  // source and its size then live in State, which give walks for both replay and hand_over.
  std::filesystem::path path;
};

// Where the payload's bytes come from. A new kind of source joins here, with its first
// pass in scan and its own way to give its bytes again in give.
using PayloadSource = std::variant<FileSnapshot, OnceReadSource>;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// Messages name standard input as such rather than "-".
std::filesystem::path printable_path(const std::filesystem::path& path) {
  return is_standard_stream(path) ? std::filesystem::path("standard input") : path;
}

// The progress of a pass whose workers report from their own threads.
class SharedProgress {
 public:
  // Keeps a reference to the callback, not a copy, so the callback has to outlive the pass.
  SharedProgress(const ScanProgress& report, std::uint64_t size) : report_(report), size_(size) {}
  void add(std::uint64_t bytes) {
    if (!report_) return;
    // Held during the callback as well, so reports come one at a time and done_ only grows from
    // one to the next.
    const std::lock_guard lock(mutex_);
    done_ += bytes;
    report_(done_, size_);
  }

 private:
  const ScanProgress& report_;
  std::uint64_t size_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
};

// The first pass over a regular file: its segments read and compressed on the workers.
Result<PayloadPlan> plan_file(FileSnapshot& file, const FirstPassLimits& limits,
                              const std::filesystem::path& spool_dir,
                              const ScanProgress& progress) {
  FormBuilder builder(limits.budget, spool_dir, true);
  // Reported before the workers start, so the display begins at 0 of the full size.
  if (progress) progress(0, file.size());
  SharedProgress shared(progress, file.size());
  FirstError error;
  std::uint64_t index = 0;
  // A deque, because emplace_back leaves the elements already in it where they are: jobs still
  // running hold pointers to their counters, which a growing vector would move.
  std::deque<std::atomic<std::uint64_t>> fed;  // each segment's input given so far
  const crypto::NextSegment next = [&](std::optional<crypto::SegmentJob>& job) {
    // True with no job set means the input has ended, while false stops the pass.
    if (index == file.segment_count()) return true;
    const std::uint64_t i = index++;
    std::atomic<std::uint64_t>& given = fed.emplace_back(0);
    auto output = builder.place(file.segment_size(i), &given);
    if (!output) {
      error.set(file.reading(std::move(output.error())));
      return false;
    }
    // i and the counter's address are captured by value because the locals of next are gone when a
    // worker runs this. Everything else is captured by reference and belongs to plan_file, which
    // waits in compress_segments meanwhile.
    job = crypto::SegmentJob{i, file.segment_size(i),
                             [&, i, counter = &given](const crypto::SegmentFeed& feed) {
                               const PieceSink counted = [&](crypto::ByteView piece) {
                                 // Counted before the encoder gets the piece, so output made from
                                 // it cannot run ahead of the count that place was given. The
                                 // shown progress is added only after the encoder has accepted the
                                 // piece.
                                 counter->fetch_add(piece.size(), std::memory_order_relaxed);
                                 if (!feed(piece)) return false;
                                 shared.add(piece.size());
                                 return true;
                               };
                               // Records each segment's print while reading; give compares with
                               // these prints when it reads the file again.
                               auto read =
                                   file.read_segment(i, counted, FileSnapshot::Print::record);
                               // False without an error means the feed took no more, so there is
                               // no cause to record.
                               if (read) return *read;
                               error.set(std::move(read.error()));
                               return false;
                             },
                             std::move(*output), memory_for(file.segment_size(i))};
    return true;
  };
  const crypto::TakeSegment take = [&](std::uint64_t, crypto::SegmentOutput output) {
    auto taken = builder.take(std::move(output));
    if (taken) return true;
    error.set(file.reading(std::move(taken.error())));
    return false;
  };
  auto done = crypto::compress_segments(limits.threads, next, take);
  // The recorded error is looked at first, since it names the cause, while done may say no more
  // than that the pass stopped. After it come the encoder's own error and, last, a stop nobody
  // explained.
  if (auto failed = error.take()) return fail(std::move(*failed));
  if (!done) return fail(done.error());
  if (!*done) return fail(file.reading(Error::msg("the first pass stopped early")));
  // Changed during this pass: its compressed form may mix two versions.
  if (auto same = file.check_unchanged(); !same) return fail(std::move(same.error()));

  PayloadPlan plan;
  plan.form = std::move(builder).finish();
  // The gain is added on the left because file.size() - COMPRESSION_MIN_GAIN would wrap for a file
  // under 1024 bytes. For a file of 10000 bytes a form of 8975 counts as compressed (9999 <
  // 10000), one of 8976 does not.
  plan.compressed = plan.form.size + COMPRESSION_MIN_GAIN < file.size();
  if (!plan.compressed) plan.form = CompressedForm();  // the file is read again instead
  return plan;
}

// The first pass over a source read once: each segment is read whole on this thread
// while the workers compress the ones before it.
Result<PayloadPlan> plan_once_read(int fd, const std::filesystem::path& path,
                                   const FirstPassLimits& limits,
                                   const std::filesystem::path& spool_dir,
                                   std::uint64_t& file_size) {
  // False where plan_file passes true: this plan is later walked with nullptr in place of a file,
  // so no segment of it can be made again.
  FormBuilder builder(limits.budget, spool_dir, false);
  const auto under_reading = [&](Error cause) {
    return std::move(cause).context("reading " + path.string());
  };
  FirstError error;
  std::uint64_t index = 0;
  bool ended = false;
  const crypto::NextSegment next = [&](std::optional<crypto::SegmentJob>& job) {
    if (ended) return true;
    if (interrupted()) {
      error.set(interruption());
      return false;
    }
    auto bytes = read_up_to(fd, crypto::BROTLI_SEGMENT, path, &buffer_pool());
    if (!bytes) {
      error.set(std::move(bytes.error()));
      return false;
    }
    // A short read marks the end, so the next call returns without reading. A source of exactly
    // two segments fills both reads, and a third, empty one ends it without a job.
    ended = bytes->size() < crypto::BROTLI_SEGMENT;
    if (bytes->empty()) return true;
    // The size of a pipe is known only by adding up what came out of it; the caller's variable is
    // complete once the pass has succeeded.
    file_size += bytes->size();
    auto output = builder.place(bytes->size());
    if (!output) {
      error.set(under_reading(std::move(output.error())));
      return false;
    }
    // The job outlives this call, so its feed has to own the bytes. Sharing them lets the feed be
    // copied without copying a whole segment, and the memory goes when the last copy does.
    auto input = std::make_shared<const crypto::Bytes>(std::move(*bytes));
    job = crypto::SegmentJob{index++, input->size(),
                             [input](const crypto::SegmentFeed& feed) { return feed(*input); },
                             std::move(*output), memory_for(input->size())};
    return true;
  };
  const crypto::TakeSegment take = [&](std::uint64_t, crypto::SegmentOutput output) {
    auto taken = builder.take(std::move(output));
    if (taken) return true;
    error.set(under_reading(std::move(taken.error())));
    return false;
  };
  auto done = crypto::compress_segments(limits.threads, next, take);
  if (auto failed = error.take()) return fail(std::move(*failed));
  if (!done) return fail(done.error());
  if (!*done) return fail(under_reading(Error::msg("the first pass stopped early")));

  PayloadPlan plan;
  plan.form = std::move(builder).finish();
  // Unlike in plan_file, the form stays in the plan even when compression does not pay: it is the
  // only copy of the bytes, and give_decompressed turns it back into them.
  plan.compressed = plan.form.size + COMPRESSION_MIN_GAIN < file_size;
  return plan;
}

// Gives `form` decompressed: the bytes of a source read once, when compression did not
// pay. Exactly `size` bytes must come out.
Result<void> give_decompressed(CompressedForm& form, std::uint64_t size, unsigned threads,
                               const PayloadSink& sink, bool release) {
  auto decoder = crypto::BrotliDecoder::create(size, memory_for(size));
  if (!decoder) return step_failed("brotli decompress", decoder.error());
  std::uint64_t produced = 0;
  bool stopped = false;
  std::optional<std::string> broken;
  // The decoder's sink answers with an error text, empty to go on. A sink that wants no more
  // therefore has to look like a failure to the decoder, and `stopped` tells it apart from real
  // damage.
  const crypto::BrotliSink pass_on = [&](crypto::ByteView out) {
    produced += out.size();
    if (sink(out)) return std::string();
    stopped = true;
    return std::string("stopped");
  };
  const PayloadSink decode = [&](crypto::ByteView piece) {
    if (auto written = decoder->write(piece, pass_on); !written) {
      if (!stopped) broken = written.error();
      return false;
    }
    return true;
  };
  auto given = form.give(nullptr, threads, decode, release);
  if (!given) return fail(std::move(given.error()));
  // The sink took no more, which is a success. The checks below would fail on purely partial
  // output, so they are skipped.
  if (stopped) return {};
  // Without this a stream that breaks off early could pass as complete; the count of bytes
  // produced is then held against the size measured in the first pass.
  auto finished = decoder->finish();
  if (broken || !finished || produced != size) {
    return fail(Error::msg(broken.value_or(finished ? "wrong size" : finished.error()))
                    .context("decompressing the spooled segments"));
  }
  return {};
}

}  // namespace

struct UploadSource::State {
  PayloadSource source;
  PayloadPlan plan;
  std::uint64_t file_size = 0;
  unsigned threads = 1;
  // Set once a releasing walk begins over a plan with kept segments; give refuses from then on.
  bool handed_over = false;
};

// This and the four lines below are defined here because State is incomplete in the header, and a
// unique_ptr needs the whole type to destroy what it holds.
UploadSource::UploadSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
UploadSource::UploadSource(UploadSource&&) noexcept = default;
UploadSource& UploadSource::operator=(UploadSource&&) noexcept = default;
UploadSource::~UploadSource() = default;

std::uint64_t UploadSource::file_size() const noexcept { return state_->file_size; }
bool UploadSource::compressed() const noexcept { return state_->plan.compressed; }
// The compressed form's size, or the source's own size when its bytes go out uncompressed.
std::uint64_t UploadSource::payload_size() const noexcept {
  return compressed() ? state_->plan.form.size : state_->file_size;
}
const PayloadPlan& UploadSource::plan() const noexcept { return state_->plan; }

Result<UploadSource> UploadSource::scan(const std::filesystem::path& path,
                                        const ScanOptions& options, const ScanProgress& progress) {
  const auto reading = [&](int err) {
    return fail(os_error(err).context("reading " + printable_path(path).string()));
  };
  // Standard input is duplicated so that closing this descriptor later leaves the process's own
  // one open. Both ways set close-on-exec.
  const int fd = is_standard_stream(path) ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reading(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return reading(err);
  }
  const std::filesystem::path spool_dir = options.spool_dir.value_or(Spool::default_dir());
  // Judged by the open descriptor and not by the name, so standard input redirected from a regular
  // file takes the path that can read it again.
  const bool regular = S_ISREG(st.st_mode);
  const FirstPassLimits limits =
      options.limits.value_or(first_pass_limits(usable_processors(), !regular));

  // Messages name standard input as such, not as "-".
  const std::filesystem::path named = printable_path(path);
  if (regular) {
    FileSnapshot file(named, fd, st);
    auto plan = plan_file(file, limits, spool_dir, progress);
    if (!plan) return fail(std::move(plan.error()));
    // Read before the snapshot is moved into State below; afterwards its size could not be relied
    // on.
    const std::uint64_t size = file.size();
    return UploadSource(std::make_unique<State>(
        State{std::move(file), std::move(*plan), size, limits.threads, false}));
  }
  std::uint64_t size = 0;
  // Everything needed later is in the plan, so the descriptor is closed whether this succeeded or
  // not, and State keeps only the printable name.
  auto plan = plan_once_read(fd, named, limits, spool_dir, size);
  ::close(fd);
  if (!plan) return fail(std::move(plan.error()));
  return UploadSource(std::make_unique<State>(
      State{OnceReadSource{named}, std::move(*plan), size, limits.threads, false}));
}

Result<UploadSource> UploadSource::scan_archive(std::shared_ptr<const TarListing> listing,
                                                const ScanOptions& options,
                                                const ScanProgress& progress) {
  // The archive is read like a regular file: by offset, as often as it is needed.
  const FirstPassLimits limits =
      options.limits.value_or(first_pass_limits(usable_processors(), false));
  const std::filesystem::path spool_dir = options.spool_dir.value_or(Spool::default_dir());
  FileSnapshot archive(std::move(listing));
  auto plan = plan_file(archive, limits, spool_dir, progress);
  if (!plan) return fail(std::move(plan.error()));
  const std::uint64_t size = archive.size();
  return UploadSource(std::make_unique<State>(
      State{std::move(archive), std::move(*plan), size, limits.threads, false}));
}

Result<void> UploadSource::give(const PayloadSink& sink, bool release) const {
  // A const method may still change the state, since the constness covers the pointer and not what
  // it points to. Walking the form needs that even in replay.
  State& s = *state_;
  if (s.handed_over) return fail("the payload was handed over already");
  // Set before the first piece goes out, so a walk that fails halfway is final too. A plan without
  // kept segments loses nothing and can be walked again.
  if (release && s.plan.form.holds<KeptSegment>()) s.handed_over = true;
  // Turns a sink's early stop into plain success; only a real error is passed on.
  const auto given = [](Result<bool> done) -> Result<void> {
    if (!done) return fail(std::move(done.error()));
    return {};
  };
  return std::visit(
      Overloaded{[&](FileSnapshot& file) -> Result<void> {
                   if (s.plan.compressed) {
                     // False in *done means the sink stopped early, which is no error and leaves
                     // nothing to compare.
                     auto done = s.plan.form.give(&file, s.threads, sink, release);
                     if (!done) return fail(std::move(done.error()));
                     // Segments made again read the file a second time: it must still be the same.
                     if (*done && s.plan.form.holds<RemadeSegment>()) return file.check_unchanged();
                     return {};
                   }
                   for (std::uint64_t i = 0; i < file.segment_count(); ++i) {
                     // Each segment is compared with the print recorded in the first pass, so
                     // changed content is noticed even if size and times look the same.
                     auto read = file.read_segment(i, sink, FileSnapshot::Print::check);
                     if (!read) return fail(std::move(read.error()));
                     if (!*read) return {};  // nobody takes more
                   }
                   // By now the sink has had every byte, so what it took counts only once this has
                   // succeeded.
                   return file.check_unchanged();
                 },
                 [&](OnceReadSource&) -> Result<void> {
                   if (s.plan.compressed)
                     return given(s.plan.form.give(nullptr, s.threads, sink, release));
                   return give_decompressed(s.plan.form, s.file_size, s.threads, sink, release);
                 }},
      s.source);
}

Result<void> UploadSource::replay(const PayloadSink& sink) const { return give(sink, false); }

Result<void> UploadSource::hand_over(const PayloadSink& sink) { return give(sink, true); }

}  // namespace hushpost
