// Storage in process memory, for benchmarks of the client and quick tries.
#include <map>
#include <mutex>

#include "storage.hpp"

namespace hushpost::devserver {

namespace {
// Keeps each drop's record and chunks in one map entry, found by drop key. save_record creates the
// entry, so it has to come before put_chunk, which fails for an unknown key. Each method that
// touches the map holds the one mutex throughout, so a caller sees whole updates. Chunks are
// stored and handed out as shared pointers, without copying their bytes.
class MemoryStorage final : public Storage {
 public:
  IoResult<std::vector<DropRecord>> load() override {
    std::lock_guard lock(mutex_);
    std::vector<DropRecord> records;
    for (const auto& [key, drop] : drops_) {
      records.push_back(drop.record);
    }
    return records;
  }

  IoResult<void> save_record(const DropRecord& record) override {
    std::lock_guard lock(mutex_);
    // operator[] adds a missing drop; for a known one only the record changes and its chunks stay.
    drops_[record.drop_key].record = record;
    return {};
  }

  IoResult<void> put_chunk(const std::string& drop_key, std::uint32_t index,
                           SharedBytes envelope) override {
    std::lock_guard lock(mutex_);
    // find, unlike operator[], does not create a drop without a record.
    const auto it = drops_.find(drop_key);
    if (it == drops_.end()) {
      return tl::unexpected("no drop " + drop_key);
    }
    it->second.chunks[index] = std::move(envelope);
    return {};
  }

  IoResult<SharedBytes> get_chunk(const std::string& drop_key,
                                  std::uint32_t index) const override {
    std::lock_guard lock(mutex_);
    const auto it = drops_.find(drop_key);
    if (it == drops_.end()) {
      return tl::unexpected("no drop " + drop_key);
    }
    const auto chunk = it->second.chunks.find(index);
    if (chunk == it->second.chunks.end()) {
      return tl::unexpected("no chunk " + std::to_string(index) + " of drop " + drop_key);
    }
    // The caller becomes a co-owner, so the bytes outlive a remove_record that runs while they are
    // being sent.
    return chunk->second;
  }

  void remove_record(const std::string& drop_key) override {
    std::lock_guard lock(mutex_);
    drops_.erase(drop_key);
  }

  // Nothing is left to free: remove_record erased the chunks along with the record.
  void remove_files(const std::string& /*drop_key*/) override {}

 private:
  struct StoredDrop {
    DropRecord record;
    std::map<std::uint32_t, SharedBytes> chunks;
  };
  mutable std::mutex mutex_;
  std::map<std::string, StoredDrop> drops_;
};
}  // namespace

std::unique_ptr<Storage> make_memory_storage() { return std::make_unique<MemoryStorage>(); }

}  // namespace hushpost::devserver
