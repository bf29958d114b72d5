// Producer, workers and joining of the upload's transfer phase.
#include "commands/upload_transfer.hpp"

#include <algorithm>
#include <vector>

#include "common/channel.hpp"
#include "common/task.hpp"
#include "service/routes.hpp"
#include "terminal/progress.hpp"

namespace hushpost {
namespace {

// Cuts a payload held in memory into numbered views and uploads them sealed from several threads.
// The producer feeds a bounded channel; a worker takes one view, encrypts it, sends it and waits
// for the reply before taking the next. Chunks may finish in any order, because the index goes
// into both the encryption and the route.
struct ChunkItem {
  std::uint32_t index;
  crypto::ByteView bytes;  // a view into the shared payload
};

struct Worker {
  std::string drop_key;
  std::string server;
  std::string session_id;
  Receiver<ChunkItem> chunks;
  std::shared_ptr<const crypto::PasswordKey> key;
  HttpClient client;
  Progress& progress;

  Result<void> run() {
    while (std::optional<ChunkItem> item = chunks.recv()) {
      const std::string index = std::to_string(item->index);
      auto sealed = key->encrypt_chunk(drop_key, item->index, item->bytes);
      if (!sealed) return fail("encrypt chunk " + index + ": " + sealed.error());

      const Route route = routes::upload_chunk(item->index);
      const Header headers[] = {{"X-Session-Id", session_id},
                                {"Content-Type", "application/octet-stream"}};
      auto reply = client.send(server, route, headers, *sealed);
      if (!reply) return fail(std::move(reply.error()));
      if (!reply->success()) return fail(read_error(std::move(*reply), route.failure_label));
      // Counts plaintext bytes, and only after a successful reply, so the bar's total can be the
      // payload size.
      progress.inc(item->bytes.size());
    }
    return {};
  }
};

Result<void> produce(std::shared_ptr<const crypto::Bytes> payload, Sender<ChunkItem> chunks) {
  const std::uint64_t length = payload->size();
  std::uint64_t offset = 0;
  std::uint32_t index = 0;
  while (offset < length) {
    // A payload of two and a half CHUNK_SIZE gives indexes 0, 1 and 2, the last view half as long;
    // an empty one sends nothing.
    const std::uint64_t end = std::min(offset + CHUNK_SIZE, length);
    const crypto::ByteView view(payload->data() + offset, end - offset);
    offset = end;
    if (!chunks.send(ChunkItem{index, view})) break;  // every worker has ended
    ++index;
  }
  return {};
}

}  // namespace

Result<void> upload_chunks(UploadTransfer transfer) {
  // Declared before the tasks, so it is destroyed after them: the workers hold a reference to it.
  Progress progress = Progress::bar(transfer.payload->size(), render_transfer_bar);
  auto [sender, receiver] = make_channel<ChunkItem>(CHUNK_CHANNEL_CAPACITY);

  std::vector<std::unique_ptr<Task>> workers;
  for (std::size_t i = 0; i < UPLOAD_WORKERS; ++i) {
    workers.push_back(std::make_unique<Task>(
        [w = std::make_shared<Worker>(Worker{transfer.drop_key, transfer.server,
                                             transfer.session_id, Receiver<ChunkItem>(receiver),
                                             transfer.key, transfer.client, progress})] {
          return w->run();
        }));
  }
  // If this end stayed, the receiver count could not reach zero, and a send into a full queue
  // would go on waiting after the workers had gone.
  receiver.release();  // only the workers hold a receiving end now
  Task producer([payload = transfer.payload, s = std::make_shared<Sender<ChunkItem>>(
                                                 std::move(sender))]() mutable {
    // Moved out of the closure so that the sending end goes when produce returns; until then
    // workers on an empty queue keep waiting, and they are joined first.
    Sender<ChunkItem> chunks(std::move(*s));
    s.reset();
    return produce(std::move(payload), std::move(chunks));
  });

  // Tasks still running when a join fails are waited for by their destructors, so no
  // thread outlives the command.
  std::optional<Error> first_error;
  for (auto& worker : workers) {
    auto joined = worker->join();
    if (!joined) return fail(std::move(joined.error()).context("worker join"));
    // The outer result is the join's, the inner one the worker's own. Start order decides, so
    // worker 0's error wins over worker 2's even if it came later.
    if (!*joined && !first_error) first_error = std::move(joined->error());
  }
  auto joined = producer.join();
  if (!joined) return fail(std::move(joined.error()).context("producer join"));
  if (!*joined && !first_error) first_error = std::move(joined->error());

  if (first_error) {
    progress.abandon();
    return fail(std::move(*first_error));
  }
  progress.finish();
  return {};
}

}  // namespace hushpost
