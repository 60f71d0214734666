#pragma once
// application/x-www-form-urlencoded text: request bodies of the sign-in token exchange, query
// strings of web-API requests, and reading the sign-in callback's query.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tre::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ASCII letters, digits and "*-._" stay; space becomes "+"; every other byte becomes %XX with
// upper-case hex digits.
std::string encode(std::string_view text);

// "k1=v1&k2=v2" in list order, each side encoded; "" for an empty list.
std::string encode_pairs(const Pairs& pairs);

// Splits on '&' (empty pieces skipped), each piece at its first '=' (a piece without one is a key
// with an empty value); '+' reads as space and %XX escapes are decoded (a broken escape stays as
// written); invalid UTF-8 in the result becomes U+FFFD.
Pairs decode_pairs(std::string_view text);

// The value of the first pair whose key equals `key` exactly, or nullopt.
std::optional<std::string> find_value(std::string_view text, std::string_view key);

// Percent-decoding alone (no '+' handling); broken escapes stay as written. Bytes, not checked as
// UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace tre::form
