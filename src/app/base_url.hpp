#pragma once
// The server address the program talks to, chosen once at start-up: the built-in address of the
// airline's web service, or the pilot's override when it is a safe one (https with a host, or http
// to this machine only).

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre {

// The airline's web service: https, no path, no trailing "/".
inline constexpr std::string_view kBuiltInBaseUrl = "https://trelonvorurura.com";

// The base URL for this run. The override is used when it parses as a URL whose scheme is https
// and which has a host, or whose scheme is http and whose host is localhost, 127.0.0.1 or [::1]
// (any port; hosts compared in their normalised form), and when it carries no user part (not even an
// empty one), query, fragment, backslash, or space or control character inside it (a base URL with
// those would leak, break or redirect every request built on it).
// The result is the override's serialised form (normalised scheme, host and port), never the text
// as written, with every trailing "/" removed; an override whose serialised form the HTTP library
// would send to another scheme, host or port than the approved one is not used.
// Anything else gives `built_in`.
std::string choose_base_url(const std::optional<std::string>& override_text,
                            std::string_view built_in = kBuiltInBaseUrl);

// Why an override is not used, one sentence each.
inline constexpr std::string_view kAddressHasSpace = "The server address must not contain spaces.";
inline constexpr std::string_view kAddressHasUser =
    "The server address must not contain a user name, a backslash, a query or a fragment.";
inline constexpr std::string_view kAddressUnreadable =
    "The server address is not a valid web address.";
inline constexpr std::string_view kAddressScheme =
    "The server address must start with https://, or with http:// for localhost only.";

// The rule of choose_base_url for one override: the base URL it gives, or why it is not used.
// The settings save checks an address with it, so that what is saved is what start-up will use.
Result<std::string> check_base_url(std::string_view override_text);

// Root of the airline's web API: the base URL followed by "/api/acars/v1".
std::string api_root(std::string_view base_url);

}  // namespace tre
