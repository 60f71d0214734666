#pragma once
// Whole-file writes that a crash or a full disk never leave half done: the text goes to a temporary
// file beside the target, is flushed to disk and then renamed over the target.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::desktop {

// Creates the target's parent folders when missing; the file gets mode 0644 less the umask.
Status write_file_atomically(const std::filesystem::path& target, std::string_view text);

// The whole file as text; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

}  // namespace tre::desktop
