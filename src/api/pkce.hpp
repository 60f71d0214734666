#pragma once
// The random texts and the code challenge of a browser sign-in (OAuth 2 with PKCE, S256).

#include <cstddef>
#include <string>
#include <string_view>

namespace tre::api {

// `bytes` bytes from the system's secure random generator as base64url without padding.
std::string random_url_token(std::size_t bytes);

// base64url without padding of the SHA-256 digest of the verifier's bytes (43 characters).
std::string code_challenge_s256(std::string_view verifier);

}  // namespace tre::api
