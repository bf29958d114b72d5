// Where drops live: records and chunk envelopes, on disk (DiskStorage) or in memory
// (MemoryStorage). Thread safety: every implementation accepts concurrent calls; the service
// never writes one drop's record from two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drop_record.hpp"
#include "durable_file.hpp"
#include "shared_bytes.hpp"

namespace hushpost::devserver {

// Receives warnings about stored data that the service skips.
using WarningSink = std::function<void(const std::string&)>;

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage() = default;

  // Every stored drop record. Leftovers of interrupted writes and removals are cleared.
  [[nodiscard]] virtual IoResult<std::vector<DropRecord>> load() = 0;

  // Creates the drop or replaces its record; on return the record is durable.
  [[nodiscard]] virtual IoResult<void> save_record(const DropRecord& record) = 0;

  // Stores (or replaces) one chunk envelope of an existing drop; on return it is durable.
  // Memory keeps the shared buffer itself.
  [[nodiscard]] virtual IoResult<void> put_chunk(const std::string& drop_key, std::uint32_t index,
                                                 SharedBytes envelope) = 0;

  [[nodiscard]] virtual IoResult<SharedBytes> get_chunk(const std::string& drop_key,
                                                        std::uint32_t index) const = 0;

  // Removal in two steps. remove_record is the durable point of no return: afterwards the
  // drop no longer loads. remove_files then frees its chunks (and may take a while); if it is
  // cut short, load() clears what is left.
  virtual void remove_record(const std::string& drop_key) = 0;
  virtual void remove_files(const std::string& drop_key) = 0;
};

// Drops under <data_dir>/drops/<drop_key>/: drop.json and one file per chunk. Holds an
// exclusive lock on <data_dir>/LOCK while it lives, so two services never share the data.
[[nodiscard]] IoResult<std::unique_ptr<Storage>> open_disk_storage(
    const std::filesystem::path& data_dir, WarningSink warn);

// Drops in this process's memory only; nothing survives the process.
[[nodiscard]] std::unique_ptr<Storage> make_memory_storage();

}  // namespace hushpost::devserver
