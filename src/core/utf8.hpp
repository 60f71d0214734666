#pragma once
// UTF-8 text helpers. Counts are in characters (Unicode scalar values), never bytes, so that a
// limit of 240 characters never cuts a character in half.

#include <cstddef>
#include <string>
#include <string_view>

namespace tre::utf8 {

bool is_valid(std::string_view bytes);

// The bytes as valid UTF-8: every invalid sequence (maximal invalid subpart) becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The length in bytes of the one valid UTF-8 character that starts at byte `at` (at < size), or 0
// where the bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a sequence cut short).
std::size_t char_len(std::string_view bytes, std::size_t at);

// Number of characters of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `n` characters of valid UTF-8 text (all of it when shorter).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// Appends at most the first `n` characters of `text` to `out`.
void append_chars_limited(std::string& out, std::string_view text, std::size_t n);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space (U+0009..U+000D, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void append_code_point(std::string& out, char32_t c);

}  // namespace tre::utf8
