// An ext4 image mounted through a loop device, frozen with FIFREEZE.
#include "support/loop_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// Runs external tools to build an ext4 image in a temporary folder and mount it, then hands out a
// move-only owner that undoes it all. A tool that fails or cannot start counts as false, so make()
// returns nothing in that case. The mounted_ and frozen_ flags record what the destructor still
// owes: thaw first, then unmount, before the folder member goes.
bool quietly(const std::string& program, const std::vector<std::string>& args) {
  try {
    return run(program, args).exit_status == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<LoopDisk> LoopDisk::make(unsigned mebibytes) {
  if (::geteuid() != 0) return std::nullopt;
  // The owner exists before the first tool runs, so an early return removes the folder and image;
  // mounted_ is still false then, so no umount is tried.
  LoopDisk disk{TempDir("hushpost-loop-disk")};
  const fs::path image = disk.dir_->path() / "disk.img";
  const fs::path mount_point = disk.dir_->path() / "mnt";
  fs::create_directory(mount_point);
  if (!quietly("truncate", {"-s", std::to_string(mebibytes) + "M", image.string()}) ||
      !quietly("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}) ||
      !quietly("mount", {"-o", "loop", image.string(), mount_point.string()})) {
    return std::nullopt;
  }
  disk.mounted_ = true;
  disk.mount_point_ = mount_point;
  // Every user reaches it (the temporary folder is private to root otherwise).
  ::chmod(disk.dir_->path().c_str(), 0755);
  ::chmod(mount_point.c_str(), 01777);
  fs::remove_all(mount_point / "lost+found");
  return disk;
}

LoopDisk::LoopDisk(TempDir dir) : dir_(std::move(dir)) {}

LoopDisk::LoopDisk(LoopDisk&& other) noexcept
    : dir_(std::move(other.dir_)),
      mount_point_(std::move(other.mount_point_)),
      mounted_(std::exchange(other.mounted_, false)),
      frozen_(std::exchange(other.frozen_, false)) {
  other.dir_.reset();
}

LoopDisk::~LoopDisk() {
  thaw();
  if (mounted_) (void)quietly("umount", {mount_point_.string()});
}

bool LoopDisk::freeze() {
  const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  frozen_ = ::ioctl(fd, FIFREEZE, 0) == 0;
  ::close(fd);
  return frozen_;
}

void LoopDisk::thaw() {
  if (!frozen_) return;
  const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::ioctl(fd, FITHAW, 0) == 0) frozen_ = false;
  ::close(fd);
}

}  // namespace hushpost::e2e
