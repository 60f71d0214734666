#pragma once
// minisign signatures (Ed25519 through libsodium): the public key and signature files as the
// airline's release tooling writes them, each carried as base64 of the whole file, and the check
// of a file's bytes against them. Both signature forms are accepted: "Ed" signs the bytes
// themselves, "ED" signs their BLAKE2b-512 hash. The trusted comment's own signature is checked
// too, so a changed comment fails like a changed file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::api::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature followed by the comment
};

// Reads base64 of a public-key file: an "untrusted comment:" line, then the base64 key line of 42
// bytes ("Ed", key id, Ed25519 key). Also accepts the file's text itself.
Result<PublicKey> read_public_key(std::string_view text);

// Reads base64 of a signature file: "untrusted comment:", the signature line (74 bytes: "Ed" or
// "ED", key id, signature), "trusted comment:", the global signature line (64 bytes). Also
// accepts the file's text itself.
Result<Signature> read_signature(std::string_view text);

// Checks `message` against the signature and key: same key id, the signature of the (hashed)
// bytes, and the global signature of the trusted comment.
Status verify(std::string_view message, const Signature& signature, const PublicKey& key);

// read_signature and verify in one.
Status verify(std::string_view message, std::string_view signature_text, const PublicKey& key);

}  // namespace tre::api::minisign
