#pragma once
// UTF-8 helpers shared by the packet decoder, the expression tokenizer and the profile loader.

#include <cstddef>
#include <string_view>

namespace crewcore::detail {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Length in bytes of the well-formed UTF-8 character at the start of `s`, or 0 when none is.
std::size_t utf8_char_length(std::string_view s);

// `s` without the Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace crewcore::detail
