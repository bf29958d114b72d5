// Saving an opened drop: the chunks into the file, the file into place, then the
// completion request and the report lines.
#include "download/download_save.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/expiry.hpp"
#include "common/failure_outcome.hpp"
#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "download/download_chunks.hpp"
#include "front/json_output.hpp"
#include "service/json_exchange.hpp"
#include "service/routes.hpp"
#include "shared/tar_extract.hpp"
#include "terminal/progress.hpp"
#include "wire/records.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// What a download that stopped after the session opened leaves, in one line: the partial
// file to resume from (`when` says when the same command can go on), or, for a pipe, a
// warning about what its reader got.
std::optional<std::string> kept_line(const DownloadTarget& target, bool kept,
                                     std::string_view when = "again to resume") {
  if (target.kind == TargetKind::stream) {
    return "output to a pipe or terminal may hold part of the content";
  }
  if (kept) {
    return "partial download kept in " + printable(target.partial.string()) +
           "; run the same command " + std::string(when);
  }
  return std::nullopt;
}

std::string archive_kept_line(const fs::path& archive) {
  return "the archive is kept as " + printable(archive.string());
}

// A saved tar archive unpacked in `folder` and then removed: how many entries. Another
// drop stays as it was saved, with a note (none). A refused or interrupted archive is
// kept, and the report says where.
Result<std::optional<std::uint64_t>> unpack(const fs::path& saved, const fs::path& folder) {
  auto tar = is_tar(saved);
  if (!tar) return fail(std::move(tar.error()));
  if (!*tar) {
    std::cerr << "note: the drop is not a tar archive, so it was saved as it is\n";
    return std::optional<std::uint64_t>();
  }
  auto count = extract_tar(saved, folder);
  if (!count) return fail(with_outcome(std::move(count.error()), archive_kept_line(saved)));
  ::unlink(saved.c_str());
  return std::optional<std::uint64_t>(*count);
}

}  // namespace

std::string resuming_line(const OpenedDrop& drop) {
  if (drop.compressed) return "resuming: a compressed drop is fetched again from the start";
  std::string line = "resuming at " + format_bytes(static_cast<double>(drop.resume.resumed_length));
  if (drop.file_size) line += " of " + format_bytes(static_cast<double>(*drop.file_size));
  return line;
}

Result<void> save_drop(const RemoteDrop& remote, OpenedDrop drop, const DownloadTarget& target,
                       OutputFile file, std::optional<KeptState> kept, const Reopen& reopen,
                       bool json) {
  // Each chunk on disk moves the saved state on; a state that cannot be written only
  // means that less is resumed.
  // A drop whose chunks differ in length (but the last) keeps what it had before the
  // first odd chunk, so that a resumed run starts there.
  const ChunkSaved chunk_saved = [&](std::uint32_t chunks, std::uint64_t length) {
    ResumeState next = kept->state;
    next.chunks_saved = chunks;
    next.synced_length = length;
    if (next.chunk_length == 0) next.chunk_length = length / chunks;
    if (!check_lengths(next)) return;
    kept->state = std::move(next);
    (void)save_state(kept->file, kept->state, remote.drop_key);
  };
  const ChunkSaved* on_saved = kept && !drop.compressed ? &chunk_saved : nullptr;

  // Found before the first chunk; the session stays open for the same command.
  if (auto room = check_space(target, file, drop.file_size, drop.resume.resumed_length); !room) {
    return fail(
        with_outcome(std::move(room.error()),
                     kept_line(target, kept.has_value(), "again once space is freed to continue")));
  }

  Progress display = Progress::download(drop.file_size, drop.resume.resumed_length);
  const auto failed = [&](Error error) {
    display.abandon();  // any line printed now starts on a line of its own
    return fail(with_outcome(std::move(error), kept_line(target, kept.has_value())));
  };
  auto saved = save_chunks(remote, drop, file, display, on_saved);
  if (!saved && saved.error().kind() == FailureKind::session_refused && reopen && kept) {
    // The old session is gone: a new one goes on from the same chunk, or from the start
    // when the drop is no longer the one saved.
    auto reopened = reopen(drop, kept->state);
    if (!reopened) return failed(std::move(reopened.error()));
    drop = std::move(*reopened);
    if (auto cut = file.resume_at(drop.resume.resumed_length); !cut) {
      return failed(
          std::move(cut.error())
              .context("writing chunk " + std::to_string(drop.resume.first_chunk) + " to disk"));
    }
    (void)save_state(kept->file, kept->state, remote.drop_key);
    saved = save_chunks(remote, drop, file, display, on_saved);
  }
  if (!saved) {
    // A compressed drop is all or nothing: what was decompressed so far goes.
    if (drop.compressed) file.discard();
    return failed(std::move(saved.error()));
  }
  // A signal that came while the last chunk was written stops the download short of the
  // file's real name.
  if (interrupted()) return failed(interruption());

  auto placed = put_in_place(target, std::move(file), drop.name);
  if (!placed) return failed(std::move(placed.error()));
  // Just too late to keep the file from its name; nothing more is sent or reported.
  if (interrupted()) return fail(interruption());
  display.finish();
  if (kept) remove_state(kept->file);

  // The service learns that the download finished; its answer changes nothing here.
  (void)send_json(remote.client, remote.server, routes::download_complete(),
                  DownloadCompleteReq{drop.session_id});

  std::optional<std::string> unpacked;  // the report's line for an unpacked archive
  if (target.extract) {
    auto extracted = unpack(*placed, target.folder.empty() ? fs::path(".") : target.folder);
    if (!extracted) return fail(std::move(extracted.error()));
    if (*extracted) {
      unpacked =
          "extracted " + std::to_string(**extracted) + " entries into " +
          printable(target.folder.empty() ? "the working directory" : target.folder.string());
      placed = target.folder.empty() ? fs::path(".") : target.folder;
    }
  }
  if (interrupted()) return fail(interruption());

  if (json) {
    return print_stdout(download_result_json(DownloadResult{placed->string(), *saved,
                                                            drop.multi_use, drop.multi_use}),
                        "printing the result");
  }
  if (unpacked) {
    std::cerr << *unpacked << "\n";
  } else {
    std::cerr << "saved " << *saved << " bytes to " << printable(placed->string()) << "\n";
  }
  if (drop.multi_use) {
    std::cerr << "this drop remains available to anyone with the link and password until "
              << expiry_text(drop.expires_at_unix) << "\n";
  } else {
    std::cerr << "this drop has been consumed\n";
  }
  return {};
}

}  // namespace hushpost
