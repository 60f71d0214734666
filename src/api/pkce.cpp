#include "api/pkce.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace tre::api {

namespace {

void ensure_sodium() {
  // sodium_init is safe to call from several threads and more than once; a failure means the
  // system offers no secure random source, and no sign-in may go ahead without one.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

std::string base64url(const unsigned char* data, std::size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::vector<char> out(sodium_base64_encoded_len(size, variant));
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  return std::string(out.data());
}

}  // namespace

std::string random_url_token(std::size_t bytes) {
  ensure_sodium();
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  std::string out = base64url(buf.data(), buf.size());
  sodium_memzero(buf.data(), buf.size());
  return out;
}

std::string code_challenge_s256(std::string_view verifier) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url(digest, sizeof digest);
}

}  // namespace tre::api
