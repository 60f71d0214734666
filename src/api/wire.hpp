#pragma once
// Small pieces of the URL and form wire formats the airline client writes and reads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tre::api {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // the same as form::Pairs

// application/x-www-form-urlencoded, pairs in order: space as "+", everything but letters, digits
// and "*-._" percent-encoded in upper-case hex (core/form.hpp).
std::string form_encode(const Pairs& pairs);
// The reverse: "+" as space, percent escapes decoded, pairs in order, empty parts skipped.
Pairs form_decode(std::string_view text);

// The URL text with the pairs appended to its query (nothing appended for an empty list). The URL
// is not parsed or normalised.
std::string with_query(std::string url, const Pairs& pairs);

// The query pairs of an absolute URL (parsed by the browser rules); none when the text is not one.
struct UrlQuery {
  Pairs pairs;
  std::optional<std::string> param(std::string_view key) const;
};
std::optional<UrlQuery> parse_url_query(std::string_view url);

// The host of an absolute URL as the URL parser gives it (lower-cased for http and https, no port);
// empty when the text does not parse or has no host.
std::string url_host(std::string_view url);

// One path segment: everything but the unreserved characters (letters, digits, "-._~")
// percent-encoded, so that an identifier from outside cannot add segments, a query or a fragment;
// a segment of only "." or ".." is encoded too, so that it cannot climb the path.
std::string path_segment(std::string_view text);

// The base URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace tre::api
