#include "net/http.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>

#include "core/runtime.hpp"
#include "core/version.hpp"
#include "net/multi_loop.hpp"
#include "net/transfer.hpp"

namespace tre::net {

namespace {

using namespace std::chrono_literals;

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

// Hosts reached without a proxy: the loopback addresses, plus whatever the environment's no_proxy
// lists. Setting the list on a transfer replaces the environment's, so the two are joined here.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (!env) return list;
  std::string_view extra = trim_http_space(env);
  // "*" means every host, but only as the whole list.
  if (extra == "*") return "*";
  if (!extra.empty()) {
    list += ',';
    list += extra;
  }
  return list;
}

std::shared_ptr<detail::ClientConfig> make_config(HttpOptions options) {
  global_init();
  auto config = std::make_shared<detail::ClientConfig>();
  if (options.user_agent.empty()) options.user_agent = default_user_agent();
  if (options.extra_ca_file) {
    // libcurl takes one CA source: give it the system bundle and the extra CA as one blob, so the
    // extra CA is trusted besides the system store, not instead of it.
    auto extra = read_file(*options.extra_ca_file);
    if (!extra) {
      config->setup_error = fmt::format("the extra CA file {} could not be read", *options.extra_ca_file);
    } else {
      std::string blob = system_ca_bundle().value_or(std::string());
      if (!blob.empty() && blob.back() != '\n') blob += '\n';
      blob += *extra;
      config->ca_blob = std::move(blob);
    }
  }
  config->options = std::move(options);
  config->no_proxy = no_proxy_list();
  return config;
}

class PendingTransfer final : public HttpClient::Pending {
 public:
  PendingTransfer(std::weak_ptr<detail::MultiLoop> loop, std::shared_ptr<detail::Transfer> transfer)
      : loop_(std::move(loop)), transfer_(std::move(transfer)) {}
  void cancel() override {
    if (transfer_->completed()) return;
    if (auto loop = loop_.lock()) loop->cancel(transfer_);
  }

 private:
  std::weak_ptr<detail::MultiLoop> loop_;
  std::shared_ptr<detail::Transfer> transfer_;
};

// A request that could not start has nothing to cancel.
class NothingPending final : public HttpClient::Pending {
 public:
  void cancel() override {}
};

}  // namespace

std::string default_user_agent() { return std::string("TrelonACARS/") + program_version(); }

struct HttpClient::Impl {
  std::shared_ptr<detail::ClientConfig> config;
  std::unique_ptr<detail::OwnThread> own;  // only without a runtime
  std::shared_ptr<detail::MultiLoop> loop;

  ~Impl() {
    if (!loop) return;
    loop->close();
    // The own thread finishes the close before it is joined; the loop goes before its io_context.
    own.reset();
    loop.reset();
  }
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->config = make_config(std::move(options));
  impl_->own = std::make_unique<detail::OwnThread>();
  impl_->loop = detail::MultiLoop::create(impl_->own->io());
}

HttpClient::HttpClient(rt::Runtime& runtime, HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->config = make_config(std::move(options));
  impl_->loop = detail::MultiLoop::create(runtime.io());
}

HttpClient::~HttpClient() = default;

void HttpClient::close() const { impl_->loop->close(); }

const HttpOptions& HttpClient::options() const { return impl_->config->options; }

std::size_t HttpClient::connections_opened() const { return impl_->config->connections_opened.load(); }

std::shared_ptr<HttpClient::Pending> HttpClient::start(HttpRequest request, Completion done) const {
  auto transfer = detail::Transfer::create(impl_->config, std::move(request), done);
  if (!transfer) {
    done(std::move(transfer).error());
    return std::make_shared<NothingPending>();
  }
  auto pending = std::make_shared<PendingTransfer>(impl_->loop, *transfer);
  impl_->loop->add(std::move(*transfer));
  return pending;
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  if (impl_->loop->in_loop_thread()) {
    auto transfer = detail::Transfer::create(impl_->config, request, nullptr);
    if (!transfer) return std::move(transfer).error();
    return (*transfer)->outcome(curl_easy_perform((*transfer)->easy()));
  }

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<HttpResponse>> result;
  };
  auto waiter = std::make_shared<Waiter>();
  auto pending = start(request, [waiter](Result<HttpResponse> r) {
    std::lock_guard lock(waiter->mutex);
    waiter->result.emplace(std::move(r));
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  // A runtime stopped for good never finishes the transfer: look now and then, so a thread
  // waiting here at shutdown is let go instead of holding up the join of its pool.
  while (!waiter->cv.wait_for(lock, 250ms, [&] { return waiter->result.has_value(); })) {
    if (impl_->loop->stopped()) {
      lock.unlock();
      pending->cancel();
      return detail::request_failure(request.method, "the network loop has stopped");
    }
  }
  return std::move(*waiter->result);
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void accept_json(HttpRequest& request) { request.headers.emplace_back("Accept", "application/json"); }

}  // namespace tre::net
