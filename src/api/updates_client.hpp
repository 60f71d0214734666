#pragma once
// The update client of the Linux program: finds a newer release at the airline's update endpoint,
// downloads its archive into memory and checks the archive's minisign signature against the key
// fixed at build time. It makes its own requests (own user agent, 60 s for each whole request),
// never through the shared HTTP client, and talks only to https endpoints.
//
// Release document (one JSON object): "version" (semantic version, required), "notes" and
// "pub_date" (optional, unused), "platforms" (object: platform key -> {"url", "signature"}), and
// "url" / "signature" at the top level for a client whose key "platforms" lacks. The platform
// keys tried, in order: "<target>-<arch>-<bundle type>", then "<target>-<arch>" ("linux-x86_64-tgz",
// "linux-x86_64"); a key given twice makes the document unreadable. The archive's address is https
// (http only to this machine). "signature" is base64 of the archive's minisign signature file.
// A release is bound to its version: the signature's trusted comment, when it names a version,
// names this one and the archive's file, and the archive's program folder declares this version
// (docs/formats/release.md).
//
// Heavy header (pulls in the runtime): include it only where update tasks run.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/minisign.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tre::net {
class HttpClient;
}

namespace tre::api {

// The path every update pass puts behind the base URL; the client fills the placeholders.
inline constexpr std::string_view kUpdatePathTemplate =
    "/api/client/update/{{target}}/{{arch}}/{{current_version}}";

// The update client's settings: the build-time configuration plus what this machine is.
struct UpdaterConfig {
  std::string public_key;              // base64 of a minisign public-key file
  std::vector<std::string> endpoints;  // address templates; used only when the base URL's is unusable
  std::string current_version;         // the running version
  std::string target = "linux";
  std::string arch;                    // the machine's architecture ("x86_64", "aarch64")
  std::string bundle_type = "tgz";     // the program ships as a folder in a gzip'd tar archive
  std::string user_agent;
  std::chrono::milliseconds timeout{60'000};  // each whole request, connection to last byte
  std::size_t max_document_bytes = 1u << 20;
  std::size_t max_download_bytes = 512u << 20;  // an archive may not grow memory beyond this
  std::optional<std::string> extra_ca_file;     // PEM trusted besides the system store (tests)
};

// The build's configuration: the key from the build setting, the airline's endpoints, the running
// version and this machine's architecture.
UpdaterConfig default_updater_config();

// This machine's processor architecture as the kernel names it (uname).
std::string machine_arch();

struct Release {
  std::string version;
  std::string url;        // where the archive is
  std::string signature;  // base64 of its minisign signature file
};

// Reads a release document for the given client; fails without an address or signature for it.
Result<Release> read_release(std::string_view body, const UpdaterConfig& config);

// Fills the placeholders of an endpoint template ({{target}}, {{arch}}, {{current_version}}
// percent-encoded, {{bundle_type}}; also their percent-encoded spellings "%7B%7Btarget%7D%7D").
std::string fill_endpoint(std::string_view endpoint, const UpdaterConfig& config);

// What the signature vouches for must be what the document offers: the trusted comment's
// "version:" and "file:" fields, when it has a version, equal the release's version and the last
// part of its address, and the archive declares the release's version.
Status check_release_binding(const Release& release, std::string_view trusted_comment,
                             std::string_view archive_version);

// The archive's signature against the key: what it vouches for besides the bytes (its trusted
// comment), or why it does not verify.
Result<std::string> verify_signature(std::string_view bytes, const Release& release, const minisign::PublicKey& key);

// What is wrong with a release whose signature verified, as the pilot is told (release_refused's
// causes): it is not the release offered (check_release_binding), or its archive holds no program
// folder that reads (archive_version). None when it is bound. The signed bytes fail the same way at
// every try, so the offer is refused for good rather than fetched again.
std::optional<std::string> release_fault(std::string_view bytes, const Release& release,
                                         std::string_view trusted_comment);

// The archive's signature against the key, then its binding to the release.
Status verify_release(std::string_view bytes, const Release& release, const minisign::PublicKey& key);

class UpdateClient {
 public:
  // The base URL followed by the update path replaces the configured endpoints when it parses as
  // a URL. Fails when the public key does not read or an endpoint is not https.
  static Result<std::shared_ptr<const UpdateClient>> configure(UpdaterConfig config,
                                                               std::string_view base_url);

  // Asks the endpoints in order until one answers: none when it offers nothing newer than the
  // running version (204, or a version not above it); fails on a transport failure, a status
  // outside 200-299, an unreadable document or one without an address for this client.
  rt::Task<Result<std::optional<Release>>> check(rt::Runtime& rt) const;

  // The whole archive, within the time-out and the size cap.
  rt::Task<Result<std::string>> download(rt::Runtime& rt, const Release& release) const;

  // The archive's signature against the configured key (verify_signature).
  Result<std::string> verify_signature(std::string_view bytes, const Release& release) const;

  const UpdaterConfig& config() const { return config_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }

  UpdateClient(UpdaterConfig config, minisign::PublicKey key, std::vector<std::string> endpoints,
               std::shared_ptr<const net::HttpClient> http);

 private:
  UpdaterConfig config_;
  minisign::PublicKey key_;
  std::vector<std::string> endpoints_;  // templates, all https
  std::shared_ptr<const net::HttpClient> http_;
};

}  // namespace tre::api
