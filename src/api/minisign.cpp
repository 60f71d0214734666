#include "api/minisign.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

namespace tre::api::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's text: as given when it already is a minisign file, else decoded from base64.
Result<std::string> file_text(std::string_view text, std::string_view what) {
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  auto bytes = base64_decode(trimmed);
  if (!bytes) return fail(std::string(what) + " is not base64");
  return std::string(bytes->begin(), bytes->end());
}

// Splits into lines at "\n" (a "\r" before it is dropped); a last line without "\n" counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view text) {
  if (!ready()) return fail("the signature library did not start");
  auto file = file_text(text, "the public key");
  if (!file) return file.error();
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return fail("the public key is not a minisign public key");
  }
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42) return fail("the public key line is malformed");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key is not an Ed25519 key");
  PublicKey key;
  copy_to(key.key_id, bytes->data() + 2);
  copy_to(key.key, bytes->data() + 10);
  return key;
}

Result<Signature> read_signature(std::string_view text) {
  if (!ready()) return fail("the signature library did not start");
  auto file = file_text(text, "the signature");
  if (!file) return file.error();
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return fail("the signature is not a minisign signature");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("the signature algorithm is not supported");
  }
  copy_to(out.key_id, sig->data() + 2);
  copy_to(out.signature, sig->data() + 10);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the trusted comment's signature is malformed");
  copy_to(out.global_signature, global->data());
  return out;
}

Status verify(std::string_view message, const Signature& signature, const PublicKey& key) {
  if (!ready()) return fail("the signature library did not start");
  if (signature.key_id != key.key_id) return fail("the file was signed with another key");
  int checked = -1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(),
                                          key.key.data());
  }
  if (checked != 0) return fail("the signature does not match the file");
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

Status verify(std::string_view message, std::string_view signature_text, const PublicKey& key) {
  auto signature = read_signature(signature_text);
  if (!signature) return signature.error();
  return verify(message, *signature, key);
}

}  // namespace tre::api::minisign
