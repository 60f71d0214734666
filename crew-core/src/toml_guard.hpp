#pragma once
// A pass over a profile text before it reaches the TOML reader, refusing the characters that
// would drive toml++ 3.3 into undefined behaviour.

#include <optional>
#include <string>
#include <string_view>

namespace crewcore::detail {

// Why `text` must not reach the reader (naming the character, its line and its column), or
// nothing when it is safe to read.
std::optional<std::string> find_unsafe_toml_character(std::string_view text);

}  // namespace crewcore::detail
