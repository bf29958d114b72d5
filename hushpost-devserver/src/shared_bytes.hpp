// Bodies as the service keeps and sends them: one immutable buffer shared by the storage and
// the replies read from it, so a chunk envelope is never copied in memory. Thread safety:
// the bytes never change once shared, so any thread may read them.
#pragma once

#include <memory>
#include <string>

namespace hushpost::devserver {

using SharedBytes = std::shared_ptr<const std::string>;

[[nodiscard]] inline SharedBytes share_bytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace hushpost::devserver
