#include "net/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/core.h>

#include "core/version.hpp"

namespace tre::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The CA bundle libcurl uses when told nothing else (the system store on this platform).
std::optional<std::string> system_ca_bundle() {
  std::string path;
  if (CURL* h = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(h);
  }
  const char* fallbacks[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};
  if (!path.empty()) {
    if (auto text = read_file(path)) return text;
  }
  for (const char* f : fallbacks) {
    if (auto text = read_file(f)) return text;
  }
  return std::nullopt;
}

struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body - std::min(t->max_body, t->response.body.size())) {
    // Returning less than was given makes libcurl abort the transfer.
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  auto& headers = t->response.headers;
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx answer came first): only the final answer's headers count.
    headers.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header.
    if (!headers.empty()) {
      auto more = trim(line);
      if (!more.empty()) {
        headers.back().second += ' ';
        headers.back().second += more;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line closing the head
  headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Hosts reached without a proxy: the loopback addresses, plus whatever the environment's no_proxy
// lists. Setting the list on a transfer replaces the environment's, so the two are joined here.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (!env) return list;
  std::string_view extra = trim(env);
  // "*" means every host, but only as the whole list.
  if (extra == "*") return "*";
  if (!extra.empty()) {
    list += ',';
    list += extra;
  }
  return list;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string default_user_agent() { return std::string("TrelonACARS/") + program_version(); }

struct HttpClient::Impl {
  HttpOptions options;
  std::string no_proxy;
  std::optional<std::string> ca_blob;         // system bundle followed by the extra CA
  std::optional<std::string> setup_error;     // every request fails with it
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  if (options.user_agent.empty()) options.user_agent = default_user_agent();
  if (options.extra_ca_file) {
    // libcurl takes one CA source: give it the system bundle and the extra CA as one blob, so the
    // extra CA is trusted besides the system store, not instead of it.
    auto extra = read_file(*options.extra_ca_file);
    if (!extra) {
      impl_->setup_error = fmt::format("the extra CA file {} could not be read", *options.extra_ca_file);
    } else {
      std::string blob = system_ca_bundle().value_or(std::string());
      if (!blob.empty() && blob.back() != '\n') blob += '\n';
      blob += *extra;
      impl_->ca_blob = std::move(blob);
    }
  }
  impl_->options = std::move(options);
  impl_->no_proxy = no_proxy_list();
}

HttpClient::~HttpClient() = default;

const HttpOptions& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  if (impl_->setup_error) return fail(*impl_->setup_error);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not create a transfer handle");
  CURL* h = easy.get();
  const HttpOptions& o = impl_->options;

  Transfer transfer;
  transfer.max_body = request.max_body_bytes.value_or(o.max_body_bytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return fail("could not build the request headers");
    (void)header_list.release();
    header_list.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.value_or(o.request_timeout).count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (impl_->ca_blob) {
    blob.data = const_cast<char*>(impl_->ca_blob->data());
    blob.len = impl_->ca_blob->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // A POST without a body still says so: Content-Length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large) {
    return fail(fmt::format("{} request failed: the answer is larger than {} bytes", request.method,
                            transfer.max_body));
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(fmt::format("{} request failed: {}", request.method, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

void accept_json(HttpRequest& request) { request.headers.emplace_back("Accept", "application/json"); }

}  // namespace tre::net
