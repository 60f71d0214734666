#include "sim/xplane/xplane_websocket.hpp"

#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tre::sim::xplane {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The TCP socket under the WebSocket, watched for the moment the reader has caught up. The
// WebSocket asks its socket for bytes only when what it holds does not complete the message it
// reads, so a read that finds nothing waiting in the kernel means that every message that had
// arrived has been handed over.
class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit WatchedSocket(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  // Bytes waiting in the kernel, not yet read.
  std::size_t unread() const {
    beast::error_code ec;
    const std::size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (on_caught_up && unread() == 0) on_caught_up();
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  std::function<void()> on_caught_up;  // runs on the strand, inside the read it announces

 private:
  tcp::socket socket_;
};

// The WebSocket's closing handshake ends with the TCP socket's own teardown.
[[maybe_unused]] void teardown(beast::role_type role, WatchedSocket& socket, beast::error_code& ec) {
  websocket::teardown(role, socket.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// Everything below runs on the socket's strand: the opening task, the reader, and the link task that
// awaits them.
struct XplaneSocket::Impl {
  explicit Impl(asio::any_io_executor executor) : ex(executor), resolver(executor), ws(executor) {}

  asio::any_io_executor ex;
  tcp::resolver resolver;
  websocket::stream<WatchedSocket> ws;

  rt::WakeSignal opened;  // the opening task has finished
  bool open_done = false;
  bool open_ok = false;

  bool closed = false;
  bool reading = false;
  bool pinging = false;     // a ping is being written
  bool ping_again = false;  // and another is to follow it
  beast::flat_buffer buffer;
  WsEventHandler on_event;

  void deliver(const WsEvent& event) {
    if (closed || !on_event) return;
    on_event(event);
  }

  void shut() {
    if (closed) return;
    closed = true;
    on_event = nullptr;
    resolver.cancel();
    beast::error_code ec;
    ws.next_layer().on_caught_up = nullptr;
    ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().next_layer().close(ec);
  }
};

namespace {

rt::Task<void> open_steps(std::shared_ptr<XplaneSocket::Impl> s, std::string host, std::string port,
                          std::string target, std::size_t max_message) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver::results_type endpoints = co_await s->resolver.async_resolve(host, port, token);
  if (!ec && !s->closed) co_await asio::async_connect(s->ws.next_layer().next_layer(), endpoints, token);
  if (!ec && !s->closed) {
    // No time-outs of Beast's own (the caller bounds the opening on its timers; an open connection
    // may stay quiet, the link watches silence itself), no extra headers.
    s->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                     false});
    s->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    s->ws.read_message_max(max_message);
    const std::string host_field = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    co_await s->ws.async_handshake(host_field, target, token);
  }
  s->open_done = true;
  s->open_ok = !ec && !s->closed;
  s->opened.notify();
}

// Reads one message, hands it over and reads the next. Plain completion handlers on the strand
// rather than a coroutine: the reader only ever hands over what it read.
void read_next(const std::shared_ptr<XplaneSocket::Impl>& s) {
  if (s->closed) return;
  s->ws.async_read(s->buffer, asio::bind_executor(s->ex, [s](beast::error_code ec, std::size_t) {
    if (ec || s->closed) {
      s->ws.control_callback();
      s->deliver({WsEvent::Kind::Ended, {}});
      return;
    }
    if (s->ws.got_text()) {
      const auto data = s->buffer.cdata();  // a flat buffer: one contiguous message
      s->deliver({WsEvent::Kind::Text, std::string_view(static_cast<const char*>(data.data()), data.size())});
    } else {
      s->deliver({WsEvent::Kind::Frame, {}});
    }
    s->buffer.consume(s->buffer.size());
    read_next(s);
  }));
}

}  // namespace

rt::Task<std::shared_ptr<XplaneSocket>> XplaneSocket::open(asio::any_io_executor ex, std::string host,
                                                           std::string port, std::string target,
                                                           rt::Timers& timers, WsOptions options,
                                                           const rt::StopSignal* stop) {
  auto s = std::make_shared<Impl>(ex);
  rt::spawn(ex, open_steps(s, std::move(host), std::move(port), std::move(target), options.max_message_bytes),
            "xplane-websocket-open");
  const rt::SteadyTime deadline = timers.now() + options.open_timeout;
  while (!s->open_done) {
    const rt::WaitEnd end = co_await timers.wait_until(deadline, stop, &s->opened);
    if (end != rt::WaitEnd::Woken) break;
  }
  if (!s->open_ok) {
    s->shut();
    co_return nullptr;
  }
  co_return std::shared_ptr<XplaneSocket>(new XplaneSocket(std::move(s)));
}

XplaneSocket::XplaneSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

XplaneSocket::~XplaneSocket() { close(); }

rt::Task<bool> XplaneSocket::send_text(std::string text) {
  std::shared_ptr<Impl> s = impl_;
  if (s->closed) co_return false;
  s->ws.text(true);
  beast::error_code ec;
  co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

namespace {

void start_ping(const std::shared_ptr<XplaneSocket::Impl>& s) {
  s->pinging = true;
  s->ws.async_ping(websocket::ping_data(), asio::bind_executor(s->ex, [s](beast::error_code ec) {
    s->pinging = false;
    if (ec || s->closed || !s->ping_again) return;
    s->ping_again = false;
    start_ping(s);
  }));
}

}  // namespace

void XplaneSocket::ping() {
  if (impl_->closed) return;
  // One write at a time: a ping due while the last is still being written follows it.
  if (impl_->pinging) {
    impl_->ping_again = true;
    return;
  }
  start_ping(impl_);
}

void XplaneSocket::start_reading(WsEventHandler on_event) {
  if (impl_->reading || impl_->closed) return;
  impl_->reading = true;
  impl_->on_event = std::move(on_event);
  Impl* raw = impl_.get();
  // Control frames arrive inside a read; they only mark time.
  impl_->ws.control_callback([raw](websocket::frame_type kind, std::string_view) {
    raw->deliver({kind == websocket::frame_type::pong ? WsEvent::Kind::Pong : WsEvent::Kind::Frame, {}});
  });
  impl_->ws.next_layer().on_caught_up = [raw] { raw->deliver({WsEvent::Kind::CaughtUp, {}}); };
  read_next(impl_);
}

bool XplaneSocket::unread() const { return !impl_->closed && impl_->ws.next_layer().unread() > 0; }

void XplaneSocket::close() {
  // The strand is the caller's own (the link task's), so the socket can be shut at once.
  impl_->shut();
}

}  // namespace tre::sim::xplane
