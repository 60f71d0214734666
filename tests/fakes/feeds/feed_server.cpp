#include "fakes/feeds/feed_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/airline/test_pki.hpp"

namespace tre::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

FeedReply FeedReply::document(std::string body) {
  FeedReply r;
  r.body = std::move(body);
  return r;
}

FeedReply FeedReply::status_only(int status) {
  FeedReply r;
  r.status = status;
  return r;
}

FeedReply FeedReply::held(std::string body) {
  FeedReply r;
  r.body = std::move(body);
  r.hold = true;
  return r;
}

struct FeedServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool released = false;
  std::set<int> live_fds;
  std::list<std::thread> threads;
  std::map<std::string, std::shared_ptr<const FeedReply>> routes;
  std::vector<FeedRequest> log;
  std::size_t answers_ended = 0;

  void start() {
    const auto& pki = test_pki();
    tls.use_certificate_chain_file(pki.server_cert);
    tls.use_private_key_file(pki.server_key, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      released = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
      changed.notify_all();
    }
    if (accept_thread.joinable()) accept_thread.join();
    std::list<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      joining.swap(threads);
    }
    for (auto& t : joining) t.join();
    beast::error_code ec;
    acceptor.close(ec);
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      live_fds.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serve_requests(stream);
    {
      std::lock_guard lock(mutex);
      live_fds.erase(fd);
    }
    stream.next_layer().close(ec);
  }

  void serve_requests(ssl::stream<tcp::socket>& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      FeedRequest rec;
      rec.method = std::string(req.method_string());
      rec.path = std::string(req.target().substr(0, req.target().find('?')));
      if (auto it = req.find(http::field::accept); it != req.end()) rec.accept = std::string(it->value());
      std::shared_ptr<const FeedReply> reply;
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        index = log.size();
        log.push_back(rec);
        auto route = routes.find(rec.path);
        if (route != routes.end()) reply = route->second;
        changed.notify_all();
      }
      if (!reply) reply = std::make_shared<const FeedReply>(FeedReply::status_only(404));
      if (reply->hold) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
      }
      const bool whole = answer(stream, *reply, index);
      if (!whole || !req.keep_alive()) return;
    }
  }

  // Writes the head, then the body in pieces, counting what got out; false when the connection
  // ended first.
  bool answer(ssl::stream<tcp::socket>& stream, const FeedReply& reply, std::size_t index) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    head += "Server: fake-feeds\r\nContent-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    std::uint64_t sent = 0;
    constexpr std::size_t kPiece = 64 * 1024;
    while (!ec && sent < reply.body.size()) {
      const std::size_t n = std::min<std::size_t>(kPiece, reply.body.size() - sent);
      sent += asio::write(stream, asio::buffer(reply.body.data() + sent, n), ec);
    }
    std::lock_guard lock(mutex);
    log[index].body_bytes_sent = sent;
    log[index].answered_fully = !ec && sent == reply.body.size();
    ++answers_ended;
    changed.notify_all();
    return log[index].answered_fully;
  }
};

FeedServer::FeedServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FeedServer::~FeedServer() { impl_->stop(); }

std::string FeedServer::host() const { return "localhost:" + std::to_string(impl_->port); }

std::string FeedServer::ca_file() const { return test_pki().ca_cert; }

void FeedServer::serve(const std::string& path, FeedReply reply) {
  auto shared = std::make_shared<const FeedReply>(std::move(reply));
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(shared);
}

void FeedServer::release_held() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->changed.notify_all();
}

std::vector<FeedRequest> FeedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t FeedServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FeedRequest& r) { return r.path == path; }));
}

void FeedServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->log.size() >= n; });
}

void FeedServer::wait_for_answers(std::size_t n) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->answers_ended >= n; });
}

}  // namespace tre::fake
