// Where a download's bytes go while they arrive and where the file ends up. A regular
// target is written as a partial file beside it (or, for the sender's name, in the
// working directory) that is moved into place only once every byte is on disk, so a
// failed download never leaves a truncated file under the real name nor harms the file
// that was there. Thread safety: plain values and functions of the command's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/local_file.hpp"

namespace hushpost {

enum class TargetKind {
  sender_name,  // no -o: the sender's name in the working directory, never replacing a file
  output_file,  // -o naming a regular file or a free name: replaced at the end
  in_place,     // -o naming a writable file in a folder where no file can be created
  stream,       // -o naming a pipe, a terminal or a device, or - (standard output): written
                // directly
};

struct DownloadTarget {
  TargetKind kind = TargetKind::sender_name;
  std::filesystem::path output;   // -o as given (empty without it), for the messages
  std::filesystem::path target;   // -o as the kernel resolved its symbolic links
  std::filesystem::path folder;   // where the file ends up ("" is the working directory)
  std::filesystem::path partial;  // the file written: beside the target, or the target itself
  bool extract = false;           // a tar drop is unpacked in `folder` once saved there
};

// Settles where a download goes, before any request. An existing folder given as -o
// takes the sender's name inside it. A link given as -o is opened through the kernel,
// which applies its own protections (a dangling one creates the file it names, as a shell
// redirect does), and the path of the file opened becomes the target. Failures (an empty
// or unusable -o, a name ending in "/" that is no folder) are wrapped in "creating output
// file" and the path.
[[nodiscard]] Result<DownloadTarget> resolve_target(
    const std::optional<std::filesystem::path>& output);
// The target of a download that is to be unpacked: the sender's name in the -o folder
// (created, with its parents, if missing) or in the working directory. Failures come under
// "creating output folder" and the path.
[[nodiscard]] Result<DownloadTarget> extract_target(
    const std::optional<std::filesystem::path>& folder);

// True when the target keeps a partial file apart from the finished one.
[[nodiscard]] bool has_partial(const DownloadTarget& target) noexcept;

// The file written from the first byte: the partial file, 0600, created exclusively
// without following links (a temporary name in the working directory for the sender's
// name), or the target itself in place. None for a stream, which is opened once the
// session is. With `aside`, a TARGET.part that is in the way gives way to a temporary
// name beside the target. Failures are wrapped in "creating output file" and the path.
[[nodiscard]] Result<std::optional<OutputFile>> create_partial(DownloadTarget& target,
                                                               bool aside = false);

// The partial file of `target` for a download whose partial so far is `from`, holding
// `length` bytes worth keeping: `from` renamed beside the target when both are on one
// file system (never replacing anything), else a new partial with a copy of those bytes,
// and `from` removed. `from_file` is `from`, open. The result is open at its end.
[[nodiscard]] Result<OutputFile> move_partial(DownloadTarget& target,
                                              const std::filesystem::path& from,
                                              OutputFile from_file, std::uint64_t length);

// The partial file's folder has room for what is still to come: the file's size less the
// bytes kept, and the size again when the archive is then unpacked beside it. Else
// "not enough space in FOLDER: N needed, M free". Nothing to check without a size or for a
// stream.
[[nodiscard]] Result<void> check_space(const DownloadTarget& target, const OutputFile& file,
                                       std::optional<std::uint64_t> file_size, std::uint64_t kept);

// Once the sender's name is known the partial file takes it (NAME.part), unless that name
// is taken; then it keeps its temporary one.
void name_partial(DownloadTarget& target, std::string_view name);

// Syncs and closes the file and moves it into place: over the -o target, or under the
// sender's name, NAME (1).ext and so on when taken, never replacing anything. Only then
// does it get its mode: the replaced file's permission bits when that file is the user's,
// else 0666 less the umask; never set-user-ID, set-group-ID or sticky. Returns the path
// to report.
[[nodiscard]] Result<std::filesystem::path> put_in_place(const DownloadTarget& target,
                                                         OutputFile file, std::string_view name);

}  // namespace hushpost
