// Segments compressed on worker threads and taken in order.
#include "hushpost/brotli_segments.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "segment_coder.hpp"

namespace hushpost::crypto {
namespace {

// One started segment: its thread and, once that has ended, its outcome.
struct Running {
  std::uint64_t index = 0;
  SegmentOutput output;
  std::string error;     // the encoder's failure
  bool stopped = false;  // the input or the run stopped it
  // Has to be joined before this struct is destroyed, since destroying a joinable std::thread ends
  // the process.
  std::thread thread;
};

// Runs on the segment's own thread and reports only through run, which the starting thread reads
// after the join. Neither error nor stopped being set means that the output is complete.
void compress_one(const SegmentJob& job, Running& run, const std::atomic<bool>& stop) {
  // Compressible input needs far less room; the buffer grows if it needs more.
  if (!job.output) {
    run.output.bytes = bytes_from(job.memory);
    run.output.bytes.reserve(static_cast<std::size_t>(job.size / 4 + 1024));
  }
  const auto stopping = [&] { return run.stopped || stop.load(std::memory_order_relaxed); };
  const BrotliSink keep = [&](ByteView out) {
    // Counted in both modes; with a job.output callback the bytes go there and run.output.bytes
    // stays empty.
    run.output.size += out.size();
    if (!job.output) {
      append_bytes(run.output.bytes, out);
    } else if (!job.output(out)) {
      run.stopped = true;
    }
    // The non-empty string makes the encoder give up early. The checks of stopping() below keep
    // that from being recorded as an encoder failure.
    return stopping() ? std::string("stopped") : std::string();
  };
  SegmentCoder coder(job.index * BROTLI_SEGMENT, job.size, keep, job.memory);
  const SegmentFeed feed = [&](ByteView piece) {
    if (stopping()) return false;
    if (auto written = coder.write(piece); !written) {
      if (!stopping()) run.error = written.error();
      return false;
    }
    return true;
  };
  if (!job.input(feed) || stopping()) {
    // The input also returns false when feed refused a piece after an encoder error; that error
    // then stands, and the segment does not count as stopped.
    run.stopped = run.error.empty();
    return;
  }
  // Ending can still push bytes through keep, so a stop may first show up here.
  if (auto ended = coder.end(); !ended) {
    run.stopped = stopping();
    if (!run.stopped) run.error = ended.error();
  }
}

}  // namespace

// Calls next and take on the calling thread only, with at most `threads` segments started and not
// yet taken. Joining the oldest first gives take the segments in the order next supplied them,
// even if later ones finish earlier. Returns true when all were taken, also when there were none,
// false when a callback or an input stopped the run, and an error when an encoder or a thread
// start failed.
Result<bool> compress_segments(unsigned threads, const NextSegment& next, const TakeSegment& take) {
  threads = std::max(threads, 1U);
  std::atomic<bool> stop{false};
  std::deque<std::unique_ptr<Running>> running;
  std::string failure;
  bool stopped = false;
  bool more = true;

  const auto halt = [&] { stop.store(true, std::memory_order_relaxed); };
  while (true) {
    while (more && !stop.load(std::memory_order_relaxed) && running.size() < threads) {
      std::optional<SegmentJob> job;
      // False stops the run; true with job left empty means that there are no more segments.
      if (!next(job)) {
        stopped = true;
        halt();
        break;
      }
      if (!job) {
        more = false;
        break;
      }
      auto run = std::make_unique<Running>();
      run->index = job->index;
      // The Running lives on the heap, so this reference stays valid when the pointer moves into
      // the deque and out again.
      Running& slot = *run;
      try {
        run->thread = std::thread([&slot, &stop, job = std::move(*job)] {
          // An exception leaving a thread's function would end the process, so it becomes the
          // segment's error.
          try {
            compress_one(job, slot, stop);
          } catch (const std::exception&) {
            slot.error = "brotli compress: out of memory";
          }
        });
      } catch (const std::exception&) {
        failure = "brotli compress: cannot start a thread";
        halt();
        break;
      }
      running.push_back(std::move(run));
    }
    // The only way out, after a halt too: the threads use stop and their Running, so all must be
    // joined before these go.
    if (running.empty()) break;
    std::unique_ptr<Running> oldest = std::move(running.front());
    running.pop_front();
    // The join also makes the worker's writes to its Running visible here, which the relaxed flag
    // alone would not.
    oldest->thread.join();
    if (stop.load(std::memory_order_relaxed)) continue;  // joined, not taken
    if (!oldest->error.empty()) {
      failure = std::move(oldest->error);
      halt();
    } else if (oldest->stopped || !take(oldest->index, std::move(oldest->output))) {
      stopped = true;
      halt();
    }
  }
  if (!failure.empty()) return tl::unexpected(std::move(failure));
  return !stopped;
}

// The bytes to append after the last segment; with none written they have to form a whole stream
// by themselves.
Bytes brotli_stream_end(std::uint64_t segments_written) {
  if (segments_written > 0) return Bytes{BROTLI_STREAM_END};
  // No segment wrote the header: the whole stream of nothing, as one encoder ends it.
  static const Bytes empty = [] {
    Bytes stream;
    auto encoder = BrotliEncoder::create();
    if (encoder) {
      (void)encoder->finish([&](ByteView out) {
        append_bytes(stream, out);
        return std::string();
      });
    }
    return stream;
  }();
  return empty;
}

// The jobs hold views of data, not copies; that works because compress_segments joins its threads
// before it returns.
Result<Bytes> brotli_compress_segmented(ByteView data, unsigned threads, MemorySource* memory) {
  Bytes stream = bytes_from(memory);
  std::uint64_t index = 0;
  std::uint64_t written = 0;
  const NextSegment next = [&](std::optional<SegmentJob>& job) {
    const std::uint64_t start = index * BROTLI_SEGMENT;
    // job stays empty, which ends the run. Empty data gets here at once, leaving written at 0.
    if (start >= data.size()) return true;
    const ByteView input = data.subspan(
        static_cast<std::size_t>(start),
        std::min<std::size_t>(BROTLI_SEGMENT, data.size() - static_cast<std::size_t>(start)));
    job = SegmentJob{index++,
                     input.size(),
                     [input](const SegmentFeed& feed) { return feed(input); },
                     {},
                     memory};
    return true;
  };
  const TakeSegment take = [&](std::uint64_t /*index*/, SegmentOutput output) {
    // Plain appending is enough, since segments arrive in input order.
    append_bytes(stream, output.bytes);
    ++written;
    return true;
  };
  auto done = compress_segments(threads, next, take);
  if (!done) return tl::unexpected(done.error());
  append_bytes(stream, brotli_stream_end(written));
  return stream;
}

}  // namespace hushpost::crypto
