// Producer, workers and joining of the upload's transfer phase.
#include "upload/upload_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/channel.hpp"
#include "common/first_error.hpp"
#include "common/interrupt.hpp"
#include "common/task.hpp"
#include "hushpost/envelope.hpp"
#include "memory/buffer_pool.hpp"
#include "service/protocol.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"
#include "upload/upload_state.hpp"

namespace hushpost {
namespace {

struct ChunkItem {
  std::uint32_t index;
  // Laid out for sealing in place: NONCE_LEN bytes of room, the chunk, TAG_LEN of room.
  crypto::Bytes envelope;
};

// How the transfer ends at its first failure: that error is kept, the chunk requests
// under way are cut, and both channels close, so the producer and the workers find
// nothing more to take or give.
class TransferStop {
 public:
  TransferStop(ChannelCloser<ChunkItem> chunks, ChannelCloser<crypto::Bytes> free_buffers)
      : chunks_(std::move(chunks)), free_buffers_(std::move(free_buffers)) {}

  // Keeps `error` unless an earlier one was kept, then stops.
  void fail(Error error) {
    first_.set(std::move(error));
    stop();
  }
  void stop() {
    abort_.raise();
    chunks_.close();
    free_buffers_.close();
  }
  [[nodiscard]] bool stopped() const noexcept { return abort_.raised(); }
  [[nodiscard]] AbortFlag* abort() noexcept { return &abort_; }
  // Once every task has ended.
  [[nodiscard]] std::optional<Error> take_error() { return first_.take(); }

 private:
  FirstError first_;
  AbortFlag abort_;
  ChannelCloser<ChunkItem> chunks_;
  ChannelCloser<crypto::Bytes> free_buffers_;
};

// A task's part of the transfer: its failure stops the transfer, and so does a throw,
// which joining then reports.
template <class Part>
Result<void> run_part(TransferStop& stop, Part& part) {
  try {
    if (auto done = part(); !done) stop.fail(std::move(done.error()));
    return {};
  } catch (...) {
    stop.stop();
    throw;
  }
}

struct Worker {
  std::string drop_key;
  std::string server;
  std::string session_id;
  Receiver<ChunkItem> chunks;
  Sender<crypto::Bytes> free_buffers;
  std::shared_ptr<const crypto::PasswordKey> key;
  HttpClient client;
  Progress& progress;
  TransferStop& stop;
  AcknowledgedChunks& acknowledged;
  std::function<void()> on_acknowledged;
  std::shared_ptr<std::atomic<bool>> refused;

  Result<void> operator()() {
    while (std::optional<ChunkItem> item = chunks.recv()) {
      // Received just as the transfer stopped: not started.
      if (stop.stopped()) return {};
      const std::string index = std::to_string(item->index);
      if (auto sealed = key->encrypt_chunk_in_place(drop_key, item->index, item->envelope);
          !sealed) {
        return step_failed("encrypt chunk " + index, sealed.error());
      }
      const Route route = routes::upload_chunk(item->index);
      const Header headers[] = {{"X-Session-Id", session_id},
                                {"Content-Type", "application/octet-stream"}};
      auto reply = client.send(server, route, headers, item->envelope, {}, stop.abort());
      if (!reply) return fail(std::move(reply.error()));
      if (refused && reply->status >= 400 && reply->status < 500) refused->store(true);
      if (!reply->success()) return fail(read_error(std::move(*reply), route.failure_label));
      acknowledged.add(item->index);
      if (on_acknowledged) on_acknowledged();
      progress.inc(item->envelope.size() - crypto::ENVELOPE_OVERHEAD);
      (void)free_buffers.send(std::move(item->envelope));
    }
    return {};
  }
};

// Cuts the payload, as it comes, into chunks in free buffers, fingerprints each, and
// sends on those the service does not have yet.
class ChunkCutter {
 public:
  ChunkCutter(std::uint64_t payload_size, Sender<ChunkItem> chunks,
              Receiver<crypto::Bytes> free_buffers, const AcknowledgedChunks& acknowledged,
              ChunkPrints& prints, Progress& progress)
      : left_(payload_size),
        chunks_(std::move(chunks)),
        free_buffers_(std::move(free_buffers)),
        sent_before_(acknowledged.indexes()),
        prints_(prints),
        progress_(progress) {}

  // False once nobody takes chunks any more (every worker has ended), or a chunk
  // differs from its recorded fingerprint (differing()).
  bool take(crypto::ByteView bytes) {
    while (!bytes.empty()) {
      if (!filling_ && !start_chunk()) return false;
      const std::size_t n = std::min(bytes.size(), wanted_ - filled_);
      std::memcpy(current_->data() + crypto::NONCE_LEN + filled_, bytes.data(), n);
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ == wanted_ && !end_chunk()) return false;
    }
    return true;
  }

  [[nodiscard]] std::optional<std::uint32_t> differing() const { return prints_.differing(); }

 private:
  // The chunk is whole: fingerprinted, then sent, or kept back when the service has it
  // (its buffer is filled again).
  bool end_chunk() {
    filling_ = false;
    const std::uint32_t index = index_++;
    const crypto::ByteView plain(current_->data() + crypto::NONCE_LEN, wanted_);
    if (!prints_.record(index, chunk_fingerprint(plain))) return false;
    if (std::binary_search(sent_before_.begin(), sent_before_.end(), index)) {
      progress_.inc(wanted_);
      return true;
    }
    const bool sent = chunks_.send(ChunkItem{index, std::move(*current_)});
    current_.reset();
    return sent;
  }

  bool start_chunk() {
    if (left_ == 0) return false;
    if (!current_) current_ = free_buffers_.recv();
    if (!current_) return false;
    filling_ = true;
    wanted_ = static_cast<std::size_t>(std::min(left_, CHUNK_SIZE));
    left_ -= wanted_;
    filled_ = 0;
    current_->resize(wanted_ + crypto::ENVELOPE_OVERHEAD);  // the buffer's room is reused
    return true;
  }

  std::uint64_t left_;  // payload bytes not yet in a chunk
  Sender<ChunkItem> chunks_;
  Receiver<crypto::Bytes> free_buffers_;
  std::vector<std::uint32_t> sent_before_;  // ascending
  ChunkPrints& prints_;
  Progress& progress_;
  std::optional<crypto::Bytes> current_;
  bool filling_ = false;
  std::size_t wanted_ = 0;
  std::size_t filled_ = 0;
  std::uint32_t index_ = 0;
};

}  // namespace

void AcknowledgedChunks::add(std::uint32_t index) {
  const std::lock_guard lock(mutex_);
  if (index < acknowledged_.size() && !acknowledged_[index]) {
    acknowledged_[index] = true;
    ++count_;
  }
}

bool ChunkPrints::record(std::uint32_t index, std::string print) {
  const std::lock_guard lock(mutex_);
  if (index >= prints_.size()) return true;
  std::string& kept = prints_[index];
  if (!kept.empty() && kept != print) {
    if (!differing_) differing_ = index;
    return false;
  }
  kept = std::move(print);
  return true;
}

std::vector<std::string> ChunkPrints::all() const {
  const std::lock_guard lock(mutex_);
  return prints_;
}

std::optional<std::uint32_t> ChunkPrints::differing() const {
  const std::lock_guard lock(mutex_);
  return differing_;
}

std::uint64_t AcknowledgedChunks::count() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::uint32_t> AcknowledgedChunks::indexes() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(count_));
  for (std::size_t i = 0; i < acknowledged_.size(); ++i) {
    if (acknowledged_[i]) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

Result<void> upload_chunks(UploadTransfer transfer) {
  const std::uint64_t payload_size = transfer.source->payload_size();
  const std::uint64_t chunk_count = chunk_count_for(payload_size);
  AcknowledgedChunks& acknowledged = *transfer.acknowledged;
  Progress progress = Progress::bar(
      payload_size, render_transfer_bar,
      transfer.source->compressed() ? std::optional(transfer.source->file_size()) : std::nullopt);
  auto [sender, receiver] = make_channel<ChunkItem>(CHUNK_CHANNEL_CAPACITY);
  auto [free_sender, free_receiver] = make_channel<crypto::Bytes>(CHUNK_BUFFERS);
  for (std::size_t i = 0; i < CHUNK_BUFFERS; ++i) (void)free_sender.send(pooled_bytes());
  // Outlives the tasks, which share it.
  TransferStop stop(sender.closer(), free_sender.closer());

  // No more workers than chunks: each extra one would only open a connection of its own
  // and wait.
  const auto worker_count =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(chunk_count, 1, UPLOAD_WORKERS));
  std::vector<Task> workers;
  workers.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers.emplace_back(
        Task::Policy::join,
        [w = Worker{transfer.drop_key, transfer.server, transfer.session_id,
                    Receiver<ChunkItem>(receiver), Sender<crypto::Bytes>(free_sender), transfer.key,
                    transfer.client, progress, stop, acknowledged, transfer.on_acknowledged,
                    transfer.refused}]() mutable { return run_part(w.stop, w); });
  }
  // Only the workers hold a receiving end of the chunks, and a sending end of the free
  // buffers, now: when every worker has ended, the producer finds both closed.
  receiver.release();
  free_sender.release();
  Task producer(Task::Policy::join, [&stop, source = transfer.source,
                                     cutter = std::make_unique<ChunkCutter>(
                                         payload_size, std::move(sender), std::move(free_receiver),
                                         acknowledged, *transfer.prints, progress)]() mutable {
    auto give = [&]() -> Result<void> {
      auto given = source->hand_over([&](crypto::ByteView bytes) { return cutter->take(bytes); });
      const auto differing = cutter->differing();
      cutter.reset();  // closes the channel for the workers once they have drained it
      if (differing) {
        return fail("chunk " + std::to_string(*differing) +
                    " differs from the interrupted upload's");
      }
      return given;
    };
    return run_part(stop, give);
  });

  // A task that threw has stopped the transfer; the tasks still running end soon and are
  // waited for by their destructors, so no thread outlives the command.
  for (Task& worker : workers) {
    auto joined = worker.join();
    if (!joined) return fail(std::move(joined.error()).context("worker join"));
  }
  auto joined = producer.join();
  if (!joined) return fail(std::move(joined.error()).context("producer join"));

  std::optional<Error> failure = stop.take_error();
  // An interrupt can end every wait before any request fails.
  if (!failure && acknowledged.count() < chunk_count) {
    failure = interrupted()
                  ? interruption()
                  : Error::msg("the payload ended after " + std::to_string(acknowledged.count()) +
                               " of " + std::to_string(chunk_count) + " chunks");
  }
  if (failure) {
    progress.abandon();
    return fail(std::move(*failure));
  }
  progress.finish();
  return {};
}

}  // namespace hushpost
