#include "sim/xplane/xplane_websocket.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tre::sim::xplane {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Everything below runs on the socket's strand: the opening task, the reader, and the link task that
// awaits them.
struct XplaneSocket::Impl {
  explicit Impl(asio::any_io_executor executor) : ex(executor), resolver(executor), ws(executor) {}

  asio::any_io_executor ex;
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;

  rt::WakeSignal opened;  // the opening task has finished
  bool open_done = false;
  bool open_ok = false;

  bool closed = false;
  bool reading = false;
  std::deque<WsEvent> events;
  rt::WakeSignal ready;    // an event was queued
  rt::WakeSignal drained;  // the queue was taken, or the socket closed

  void push(WsEvent event) {
    // Control frames only mark time: a burst of them is one event.
    if (event.kind == WsEvent::Kind::Frame && !events.empty() && events.back().kind == WsEvent::Kind::Frame) return;
    events.push_back(std::move(event));
    ready.notify();
  }

  void shut() {
    if (closed) return;
    closed = true;
    resolver.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
    drained.notify();
  }
};

namespace {

rt::Task<void> open_steps(std::shared_ptr<XplaneSocket::Impl> s, std::string host, std::string port,
                          std::string target, std::size_t max_message) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver::results_type endpoints = co_await s->resolver.async_resolve(host, port, token);
  if (!ec && !s->closed) co_await beast::get_lowest_layer(s->ws).async_connect(endpoints, token);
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

rt::Task<void> read_messages(std::shared_ptr<XplaneSocket::Impl> s) {
  XplaneSocket::Impl* raw = s.get();
  s->ws.control_callback([raw](websocket::frame_type, std::string_view) { raw->push({WsEvent::Kind::Frame, {}}); });
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) {
      s->push({WsEvent::Kind::Ended, {}});
      break;
    }
    if (s->ws.got_text()) {
      s->push({WsEvent::Kind::Text, beast::buffers_to_string(buffer.data())});
    } else {
      s->push({WsEvent::Kind::Frame, {}});
    }
    buffer.consume(buffer.size());
    while (!s->events.empty() && !s->closed) co_await s->drained.wait();
    if (s->closed) {
      s->push({WsEvent::Kind::Ended, {}});
      break;
    }
  }
  s->ws.control_callback();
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

void XplaneSocket::start_reading() {
  if (impl_->reading) return;
  impl_->reading = true;
  rt::spawn(impl_->ex, read_messages(impl_), "xplane-websocket-read");
}

const rt::WakeSignal& XplaneSocket::ready() const { return impl_->ready; }

std::deque<WsEvent> XplaneSocket::take_events() {
  std::deque<WsEvent> out;
  out.swap(impl_->events);
  impl_->drained.notify();
  return out;
}

void XplaneSocket::close() {
  // The strand is the caller's own (the link task's), so the socket can be shut at once.
  impl_->shut();
}

}  // namespace tre::sim::xplane
