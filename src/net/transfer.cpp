#include "net/transfer.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

namespace tre::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kBeforeItWasSent = " before it was sent: ";

}  // namespace

bool failed_before_sending(const Error& failure) {
  return failure.message.find(kBeforeItWasSent) != std::string::npos;
}

namespace detail {

Error request_failure(const std::string& method, std::string_view detail) {
  return fail(fmt::format("{} request failed: {}", method, detail));
}

Error unsent_failure(const std::string& method, std::string_view detail) {
  return fail(fmt::format("{} request failed{}{}", method, kBeforeItWasSent, detail));
}

Result<std::shared_ptr<Transfer>> Transfer::create(std::shared_ptr<ClientConfig> config, HttpRequest request,
                                                   Completion done) {
  if (config->setup_error) return fail(*config->setup_error);
  std::shared_ptr<Transfer> t(new Transfer());
  t->config_ = std::move(config);
  t->request_ = std::move(request);
  t->done_ = std::move(done);
  t->easy_ = curl_easy_init();
  if (!t->easy_) return request_failure(t->request_.method, "could not create a transfer handle");
  const HttpOptions& o = t->config_->options;
  const HttpRequest& req = t->request_;
  t->max_body_ = req.max_body_bytes.value_or(o.max_body_bytes);

  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers_, line.c_str());
    if (!next) return request_failure(req.method, "could not build the request headers");
    t->headers_ = next;
  }

  CURL* h = t->easy_;
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.value_or(o.request_timeout).count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, t->config_->no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body_));
  // libcurl sends a request once more, on a new connection, when a kept-alive one turns out to have
  // been closed without an answer. A server may have acted on it already: a request that is not
  // safe to repeat never goes out on a kept-alive connection.
  if (req.method == "POST" || req.method == "PATCH") curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (t->config_->ca_blob) {
    t->ca_.data = const_cast<char*>(t->config_->ca_blob->data());
    t->ca_.len = t->config_->ca_blob->size();
    t->ca_.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &t->ca_);
  }
  if (t->headers_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());

  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A POST without a body still says so: Content-Length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return t;
}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

Result<HttpResponse> Transfer::outcome(CURLcode code) {
  long connects = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    config_->connections_opened += static_cast<std::size_t>(connects);
  }
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    return request_failure(request_.method, fmt::format("the answer is larger than {} bytes", max_body_));
  }
  // libcurl's own message would name the host or the address: the log gets the kind of failure
  // only, since a URL may carry what the log must not keep.
  if (code != CURLE_OK) {
    // No byte of the request written (no connection, no TLS session): the server cannot have acted
    // on it, which a caller repeating a request that is not safe to repeat needs to know.
    long written = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK && written == 0) {
      return unsent_failure(request_.method, curl_easy_strerror(code));
    }
    return request_failure(request_.method, curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  return std::move(response_);
}

void Transfer::complete(Result<HttpResponse> result) {
  Completion done;
  {
    std::lock_guard lock(mutex_);
    done.swap(done_);
  }
  if (done) done(std::move(result));
}

bool Transfer::completed() const {
  std::lock_guard lock(mutex_);
  return !done_;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body_ - std::min(t->max_body_, t->response_.body.size())) {
    // Returning less than was given makes libcurl abort the transfer.
    t->too_large_ = true;
    return 0;
  }
  t->response_.body.append(data, n);
  return n;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  auto& headers = t->response_.headers;
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx answer came first): only the final answer's headers count.
    headers.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header.
    if (!headers.empty()) {
      auto more = trim_http_space(line);
      if (!more.empty()) {
        headers.back().second += ' ';
        headers.back().second += more;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line closing the head
  headers.emplace_back(lower(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1))));
  return n;
}

}  // namespace detail
}  // namespace tre::net
