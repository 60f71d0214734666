#include "loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tre::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Expects a request line with two spaces: "GET /a?x=1 HTTP/1.1" gives method GET and target
// /a?x=1.
ReceivedRequest parse_head(const std::string& head) {
  ReceivedRequest r;
  std::size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each pass takes the text between one CRLF and the next. The blank line closing the head yields
  // an empty segment that is skipped, and the last search returns npos, which ends the loop.
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (h.empty()) continue;
    auto colon = h.find(':');
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(h.substr(0, colon), value);
  }
  return r;
}

}  // namespace

// Only the stored name is lower-cased, so the argument must already be lower case; the first
// matching header wins.
std::optional<std::string> ReceivedRequest::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower_name) return v;
  }
  return std::nullopt;
}

struct LoopbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Responder respond;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> received;
  // Counts TCP accepts, including connections whose TLS handshake later fails.
  std::size_t accepted = 0;
  std::size_t held_closed = 0;
  std::vector<std::function<void(std::string)>> held;  // answers the held connection
  std::thread thread;
  std::uint16_t port = 0;

  // The change runs under the mutex, and waiters are woken only after it is released.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    try {
      asio::streambuf buf;
      for (;;) {
        // n counts up to and including the blank line; anything read past it stays in buf as the
        // start of the body or of the next request.
        std::size_t n = co_await asio::async_read_until(*stream, buf, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        ReceivedRequest req = parse_head(head);
        std::size_t length = 0;
        // A non-numeric Content-Length makes stoul throw, which ends the connection through the
        // catch below.
        if (auto cl = req.header("content-length")) length = std::stoul(*cl);
        // Only the shortfall is read: with 3 body bytes already buffered and Content-Length 10,
        // exactly 7 more are read.
        if (buf.size() < length) {
          co_await asio::async_read(*stream, buf, asio::transfer_exactly(length - buf.size()), asio::use_awaitable);
        }
        req.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
        buf.consume(length);
        // The request is recorded before the responder runs, so a test waiting for it sees it even
        // when the answer is held.
        note([&] { received.push_back(req); });
        auto out = respond(req);
        if (!out) {
          // Held: answered by `release_held`; meanwhile a read notices the client closing.
          note([&] {
            // The captured stream pointer keeps the connection alive until the write completes,
            // and the handler holds the text's buffer alive as well.
            held.push_back([stream](std::string text) {
              auto data = std::make_shared<std::string>(std::move(text));
              asio::async_write(*stream, asio::buffer(*data), [stream, data](auto, auto) {});
            });
          });
          char byte = 0;
          boost::system::error_code ec;
          // A read error, such as the client closing, counts toward held_closed; a byte that does
          // arrive ends serve without counting.
          co_await stream->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) note([&] { ++held_closed; });
          co_return;
        }
        if (out->empty()) co_return;  // closed without a word
        co_await asio::async_write(*stream, asio::buffer(*out), asio::use_awaitable);
        // Answers from answer() carry Connection: close and end serve. Answers from
        // answer_keep_alive loop back to read the next request on the same connection.
        if (out->find("Connection: close") != std::string::npos) co_return;
      }
    } catch (const std::exception&) {
      // A client that gave up or refused the certificate: nothing to record.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      note([&] { ++accepted; });
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
        // The lambda shares ownership of the stream across the handshake; a failed handshake drops
        // the connection without recording anything.
        asio::co_spawn(io, [this, stream]() -> asio::awaitable<void> {
          try {
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          } catch (const std::exception&) {
            co_return;
          }
          co_await serve(stream);
        }, asio::detached);
      } else {
        asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
      }
    }
  }
};

LoopbackServer::LoopbackServer(Responder respond, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->respond = std::move(respond);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_chain_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept loop never finishes, so run() keeps going until the destructor calls stop().
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread uses this, so the destructor must join it before impl_ is destroyed.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() leaves pending coroutines unresumed, so held connections are never answered after this.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t LoopbackServer::held_closed_by_client() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held_closed;
}

void LoopbackServer::release_held(const std::string& raw_answer) {
  // The sends run on the server's thread. The list is swapped out under the lock and sent outside
  // it, so each currently held connection gets one answer and connections held later are not
  // affected.
  asio::post(impl_->io, [impl = impl_.get(), raw_answer] {
    std::vector<std::function<void(std::string)>> held;
    {
      std::lock_guard lock(impl->mutex);
      held.swap(impl->held);
    }
    for (auto& send : held) send(raw_answer);
  });
}

// The predicate runs with the mutex released because it normally calls requests() or the counters,
// which lock the same mutex.
void LoopbackServer::wait_until(const std::function<bool(const LoopbackServer&)>& done) const {
  std::unique_lock lock(impl_->mutex);
  while (true) {
    lock.unlock();
    if (done(*this)) return;
    lock.lock();
    // Re-checked on every change; the bound only keeps a lost wake-up from hanging the test.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// Without Connection: close, serve keeps the connection open for another request.
std::string answer_keep_alive(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length is the body's byte size, for example 1000 for a body of 1000 x's.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// The acceptor closes when this returns, so nothing listens on the port unless something else
// binds it afterwards.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace tre::net::testing
