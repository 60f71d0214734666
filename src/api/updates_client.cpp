/*
 * Finds, fetches and checks program updates. default_updater_config gathers the build's key,
 * endpoint templates, running version and machine architecture, and UpdateClient::configure
 * validates them and builds its own HTTP client. check fills each endpoint template, fetches the
 * release document, parses it with read_release, and returns a release only when its version is
 * above the running one. download then fetches the archive bytes. verify_release checks the
 * minisign signature first, and only then runs release_fault, which ties the signed trusted
 * comment and the archive's declared version to the offered release.
 */
#include "api/updates_client.hpp"

#include <sys/utsname.h>

#include <compare>

#include "api/updates_install.hpp"
#include "api/updates_semver.hpp"
#include "core/form.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "core/version.hpp"
#include "net/http.hpp"
#include "net/http_task.hpp"

#ifndef TRELON_UPDATE_PUBLIC_KEY
#define TRELON_UPDATE_PUBLIC_KEY ""
#endif
#ifndef TRELON_UPDATE_ENDPOINTS
#define TRELON_UPDATE_ENDPOINTS ""
#endif

namespace tre::api {

namespace {

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// rescanned; for example, "a/{{arch}}/b" with "x86_64" becomes "a/x86_64/b" in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Splits on spaces only and drops empty runs: "a  b " yields {"a", "b"}, while a tab stays inside
// its token.
std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// True for every 2xx status and nothing else.
bool is_success(long status) { return status >= 200 && status <= 299; }

struct Address {
  std::string url;
  std::string signature;
};

// The archive travels over https; plain http only to this machine, as the base URL may.
Status archive_address_allowed(const std::string& address) {
  // An address that does not parse is refused with the same message as one that is not https.
  auto parsed = url::parse(address);
  if (!parsed || !url::secure_or_loopback(*parsed)) return fail("the archive's address must use https");
  return {};
}

Result<Address> read_address(const json::Json& value) {
  // A platform entry must carry both "url" and "signature" as strings; f.finish reports the first
  // field that failed.
  auto rec = json::Record::open(value, "struct Platform", {"url", "signature"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  Address a;
  f.required("url", a.url, json::read_string);
  f.required("signature", a.signature, json::read_string);
  return f.finish(std::move(a));
}

// The "key:value" fields of a trusted comment, separated by tabs or spaces.
Result<std::vector<std::pair<std::string, std::string>>> comment_fields(std::string_view comment) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
    const std::string_view token = comment.substr(i, j - i);
    // Tokens without a colon are skipped. The value is everything after the first colon, so
    // "file:a:b" gives key "file" and value "a:b". A key seen twice fails the whole comment.
    if (const std::size_t colon = token.find(':'); colon != std::string_view::npos) {
      for (const auto& [key, value] : out) {
        if (key == token.substr(0, colon)) return fail("the trusted comment names \"" + key + "\" twice");
      }
      out.emplace_back(token.substr(0, colon), token.substr(colon + 1));
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string machine_arch() {
  struct utsname u {};
  // When uname fails the architecture is assumed to be "x86_64".
  if (uname(&u) != 0) return "x86_64";
  return u.machine;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.public_key = TRELON_UPDATE_PUBLIC_KEY;
  // The build setting lists endpoint templates separated by spaces.
  c.endpoints = split_spaces(TRELON_UPDATE_ENDPOINTS);
  c.current_version = program_version();
  c.arch = machine_arch();
  c.user_agent = std::string("TrelonACARS-Updater/") + program_version();
  return c;
}

std::string fill_endpoint(std::string_view endpoint, const UpdaterConfig& config) {
  std::string out(endpoint);
  // Only the version is percent-encoded; target, arch and bundle type are inserted as they are.
  const std::string version = form::encode(config.current_version);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"target", config.target},
                             {"arch", config.arch},
                             {"current_version", version},
                             {"bundle_type", config.bundle_type}}) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
    // The encoded spelling covers a template whose braces were percent-encoded when it was written
    // as a URL.
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return out;
}

Result<Release> read_release(std::string_view body, const UpdaterConfig& config) {
  auto doc = json::parse_strict(body);
  if (!doc) return doc.error();
  auto rec = json::Record::open(*doc, "struct Release",
                                {"version", "notes", "pub_date", "platforms", "url", "signature"});
  if (!rec) return rec.error();
  auto version = rec->required<std::string>("version", json::read_string);
  if (!version) return version.error();
  // The version must parse as a semantic version; check later compares it without checking again.
  if (auto parsed = parse_semver(*version); !parsed) return parsed.error();
  // The notes and date are not shown; a wrong type still makes the document unreadable.
  if (auto notes = rec->optional<std::string>("notes", json::read_string); !notes) return notes.error();
  if (auto date = rec->optional<std::string>("pub_date", json::read_string); !date) return date.error();

  std::optional<Address> address;
  // An absent or null "platforms" falls through to the top-level "url" and "signature".
  if (const json::Json* platforms = rec->find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("invalid type: " + json::describe(*platforms) + ", expected a map");
    // The parser keeps a repeated key; which of two addresses was meant cannot be told.
    std::vector<std::string_view> seen;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      for (std::string_view key : seen) {
        if (key == it.key()) return fail("duplicate field `" + json::cut_for_message(key) + "`");
      }
      seen.push_back(it.key());
    }
    const std::string base = config.target + "-" + config.arch;
    // For target "linux", arch "aarch64" and bundle "tgz", this tries "linux-aarch64-tgz", then
    // "linux-aarch64". A matching entry that does not read fails at once rather than falling back.
    for (const std::string& key : {base + "-" + config.bundle_type, base}) {
      auto it = platforms->find(key);
      if (it == platforms->end()) continue;
      auto a = read_address(*it);
      if (!a) return a.error();
      address = std::move(*a);
      break;
    }
  }
  if (!address) {
    auto url = rec->optional<std::string>("url", json::read_string);
    if (!url) return url.error();
    auto signature = rec->optional<std::string>("signature", json::read_string);
    if (!signature) return signature.error();
    // Both top-level fields are needed; one without the other counts as no archive for this
    // client.
    if (!*url || !*signature) return fail("the release has no archive for " + config.target + "-" + config.arch);
    address = Address{**url, **signature};
  }
  // Whichever address was chosen must be https, or http to this machine.
  if (auto allowed = archive_address_allowed(address->url); !allowed) return allowed.error();
  return Release{std::move(*version), std::move(address->url), std::move(address->signature)};
}

Status check_release_binding(const Release& release, std::string_view trusted_comment,
                             std::string_view archive_version) {
  auto fields = comment_fields(trusted_comment);
  if (!fields) return fields.error();
  // Returns the first value for the key; comment_fields has already refused repeated keys.
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : *fields) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  // A comment naming no version skips the version and file checks, but the archive's version is
  // still compared below.
  if (auto version = field("version")) {
    if (*version != release.version) return fail("the signature is for version " + *version);
    auto parsed = url::parse(release.url);
    const std::string path = parsed ? parsed->path : std::string();
    // rfind returning npos plus one gives 0, so a path without a slash is kept whole;
    // "/dl/trelon-2.1.0.tgz" gives "trelon-2.1.0.tgz". A comment lacking "file" never equals a
    // string and fails.
    const std::string file = path.substr(path.rfind('/') + 1);
    if (field("file") != file) return fail("the signature is for another file");
  }
  // The comparison is exact text, not semantic-version order.
  if (archive_version != release.version) {
    return fail("the archive holds version " + std::string(archive_version) + ", not " + release.version);
  }
  return {};
}

Result<std::string> verify_signature(std::string_view bytes, const Release& release, const minisign::PublicKey& key) {
  auto signature = minisign::read_signature(release.signature);
  if (!signature) return signature.error();
  if (auto verified = minisign::verify(bytes, *signature, key); !verified) return verified.error();
  // The trusted comment is returned only after the bytes verified against the key.
  return std::move(signature->trusted_comment);
}

std::optional<std::string> release_fault(std::string_view bytes, const Release& release,
                                         std::string_view trusted_comment) {
  // A failure to read the archive's version is reported as kFaultyArchive. A mismatch in the
  // binding is reported as kNotTheOffer. Each carries the underlying message in parentheses.
  auto version = archive_version(bytes);
  if (!version) return std::string(kFaultyArchive) + " (" + version.error().message + ")";
  if (auto bound = check_release_binding(release, trusted_comment, *version); !bound) {
    return std::string(kNotTheOffer) + " (" + bound.error().message + ")";
  }
  return std::nullopt;
}

Status verify_release(std::string_view bytes, const Release& release, const minisign::PublicKey& key) {
  auto comment = verify_signature(bytes, release, key);
  if (!comment) return comment.error();
  // The signature comes first, so archive content is never inspected until it verifies.
  if (auto fault = release_fault(bytes, release, *comment)) return fail(*fault);
  return {};
}

UpdateClient::UpdateClient(UpdaterConfig config, minisign::PublicKey key, std::vector<std::string> endpoints,
                           std::shared_ptr<const net::HttpClient> http)
    : config_(std::move(config)), key_(key), endpoints_(std::move(endpoints)), http_(std::move(http)) {}

Result<std::shared_ptr<const UpdateClient>> UpdateClient::configure(UpdaterConfig config,
                                                                    std::string_view base_url) {
  auto key = minisign::read_public_key(config.public_key);
  if (!key) return fail("the update key is unusable: " + key.error().message);
  // The running version must parse, since check compares against it.
  if (auto current = parse_semver(config.current_version); !current) return current.error();

  std::vector<std::string> endpoints = config.endpoints;
  const std::string from_base = std::string(base_url) + std::string(kUpdatePathTemplate);
  // The base URL's address replaces the configured endpoints whenever it parses; the configured
  // list is used only otherwise.
  if (url::parse(from_base)) endpoints = {from_base};
  if (endpoints.empty()) return fail("no update endpoint is configured");
  for (const auto& e : endpoints) {
    auto parsed = url::parse(e);
    // Endpoints must be https, with no loopback exception unlike archive addresses.
    if (!parsed || parsed->scheme != "https") return fail("update endpoints must use https");
  }

  net::HttpOptions options;
  options.user_agent = config.user_agent.empty() ? net::default_user_agent() : config.user_agent;
  options.request_timeout = config.timeout;
  options.extra_ca_file = config.extra_ca_file;
  // The client-wide body cap is the download cap; check lowers it per request for documents.
  options.max_body_bytes = config.max_download_bytes;
  auto http = std::make_shared<const net::HttpClient>(options);
  return std::make_shared<const UpdateClient>(std::move(config), *key, std::move(endpoints), std::move(http));
}

rt::Task<Result<std::optional<Release>>> UpdateClient::check(rt::Runtime& rt) const {
  auto current = parse_semver(config_.current_version);
  if (!current) co_return current.error();
  // The last endpoint failure is kept so the final error can name it.
  std::optional<Error> last;
  for (const std::string& endpoint : endpoints_) {
    net::HttpRequest req("GET", fill_endpoint(endpoint, config_));
    net::accept_json(req);
    req.timeout = config_.timeout;
    req.max_body_bytes = config_.max_document_bytes;
    Result<net::HttpResponse> response = co_await net::request(rt, http_, std::move(req));
    if (!response) {
      last = response.error();
      continue;
    }
    // A 204 means nothing is offered and ends the search without asking further endpoints.
    if (response->status == 204) co_return std::optional<Release>();
    if (!is_success(response->status)) {
      last = fail("the update endpoint answered " + std::to_string(response->status));
      continue;
    }
    // An unreadable document moves on to the next endpoint, like a transport failure.
    auto release = read_release(response->body, config_);
    if (!release) {
      last = release.error();
      continue;
    }
    auto offered = parse_semver(release->version);
    // The version cannot fail to parse here, because read_release parsed it. An equal or older
    // version returns none; for example, offered 1.4.0 against running 1.4.0.
    if (compare_semver(*offered, *current) != std::strong_ordering::greater) {
      co_return std::optional<Release>();
    }
    co_return std::optional<Release>(std::move(*release));
  }
  // The generic message applies only when no endpoint was tried.
  co_return last ? *last : fail("no update endpoint answered");
}

rt::Task<Result<std::string>> UpdateClient::download(rt::Runtime& rt, const Release& release) const {
  // Asks for raw bytes, capped at max_download_bytes instead of the document cap.
  net::HttpRequest req("GET", release.url, {{"Accept", "application/octet-stream"}});
  req.timeout = config_.timeout;
  req.max_body_bytes = config_.max_download_bytes;
  Result<net::HttpResponse> response = co_await net::request(rt, http_, std::move(req));
  if (!response) co_return response.error();
  if (!is_success(response->status)) {
    co_return fail("the download answered " + std::to_string(response->status));
  }
  // The whole archive is held in memory for verification and unpacking.
  co_return std::move(response->body);
}

Result<std::string> UpdateClient::verify_signature(std::string_view bytes, const Release& release) const {
  // Uses the key that configure read from the configuration.
  return api::verify_signature(bytes, release, key_);
}

}  // namespace tre::api
