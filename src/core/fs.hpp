#pragma once
// Files the program writes for the user: written whole to a temporary file, flushed to disk and
// renamed over the target, so a crash or a full disk never leaves a half-written file behind.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::fs {

namespace stdfs = std::filesystem;

// The whole file as bytes. Failure names the file.
Result<std::string> read_file(const stdfs::path& path);

// Creates the folder and every missing folder above it; an existing folder is fine.
Status create_folders(const stdfs::path& folder);

// Writes `data` to `temp` (created or truncated), flushes it to disk and renames it over `target`
// (replacing it). A temporary file left by a failed step is not removed. The two paths should lie
// in the same folder so that the rename is atomic.
Status write_file_atomic(const stdfs::path& target, std::string_view data, const stdfs::path& temp);

// write_file_atomic with the temporary file `target` + ".tmp".
Status write_file_atomic(const stdfs::path& target, std::string_view data);

}  // namespace tre::fs
