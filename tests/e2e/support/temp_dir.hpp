// TempDir: a fresh private directory under the system's temporary directory, removed with
// everything in it when the owner goes. Thread safety: a plain owner; one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

namespace hushpost::e2e {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "hushpost-e2e");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace hushpost::e2e
