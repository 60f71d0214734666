#pragma once
// Files the program writes for the user: written whole to a temporary file, flushed to disk and
// renamed over the target, so a crash or a full disk never leaves a half-written file behind.
// Files it reads are regular files only: a FIFO or a device named like an expected file must never
// stall the reading thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::fs {

namespace stdfs = std::filesystem;

// The whole file as bytes. Anything but a regular file (after following links) is refused without
// waiting on it. Failure names the file.
Result<std::string> read_file(const stdfs::path& path);

// Whether `path` names a regular file (after following links).
bool is_regular_file(const stdfs::path& path);

// Creates the folder and every missing folder above it; an existing folder is fine.
Status create_folders(const stdfs::path& folder);

// Writes `data` to a fresh temporary file, flushes it to disk and renames it over `target`
// (replacing it). The temporary file is named after `temp`'s file name with a random part before its
// extension ("777_Options.ini.tmp" gives "777_Options.ini-Ab3xYz.tmp"), created exclusively and never
// through a link, in the folder of the file the target finally names: a target that is a symbolic
// link is written through to the file it points at and stays a link. A replaced file keeps its
// permission bits. A failed write removes its temporary file and leaves the target as it was.
Status write_file_atomic(const stdfs::path& target, std::string_view data, const stdfs::path& temp);

// Creates `path` with `data` (flushed to disk) only when nothing, not even a link, is there yet:
// true when written, false when something already was, an error when the write failed (a partly
// written file is removed).
Result<bool> write_new_file(const stdfs::path& path, std::string_view data);

// write_file_atomic with temporary files named after `target` + ".tmp".
Status write_file_atomic(const stdfs::path& target, std::string_view data);

}  // namespace tre::fs
