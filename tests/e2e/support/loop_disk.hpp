// LoopDisk: a small file system of its own (ext4 in an image file, mounted through a loop
// device) that a test can freeze, so that every write to it waits until the test thaws it:
// the way to hold a program between writing its last bytes and renaming its file. Root
// only. Thread safety: one owner.
#pragma once

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace hushpost::e2e {

class LoopDisk {
 public:
  // A disk of `mebibytes` MiB mounted on a fresh folder that every user may write in, or
  // nothing when this machine cannot make one (not root, no loop device, no mkfs.ext4).
  [[nodiscard]] static std::optional<LoopDisk> make(unsigned mebibytes);
  LoopDisk(LoopDisk&& other) noexcept;
  LoopDisk& operator=(LoopDisk&&) = delete;
  LoopDisk(const LoopDisk&) = delete;
  ~LoopDisk();  // thaws and unmounts

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return mount_point_; }

  // Writes then wait (uninterruptibly) until thaw; reads go on.
  [[nodiscard]] bool freeze();
  void thaw();

 private:
  explicit LoopDisk(TempDir dir);
  std::optional<TempDir> dir_;  // the image and the mount point
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  bool frozen_ = false;
};

}  // namespace hushpost::e2e
