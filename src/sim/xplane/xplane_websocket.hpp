#pragma once
// The X-Plane link's WebSocket client (RFC 6455, no TLS, loopback only). Opening is bounded by a
// time-out on the injected timers, so a port that accepts connections but never answers the
// opening handshake cannot hold the link; one message is capped in size, so a runaway message
// cannot exhaust memory. Pings are answered by the client itself; its own pings go out on request
// and their pongs arrive as frames.
//
// Heavy header (pulls in the runtime); Beast stays inside xplane_websocket.cpp.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/interval.hpp"
#include "core/runtime.hpp"

namespace tre::sim::xplane {

struct WsEvent {
  enum class Kind {
    Frame,  // a frame that is not a text message: ping, close, binary data
    Pong,   // the answer to a ping
    Text,   // one whole text message
    Ended,  // the connection closed or a read failed (an oversized message included); the last event
    // Every message that had arrived has been handed over and the reader waits for X-Plane. After a
    // stall of our own program the frames of the stall wait in the socket and are read in a burst;
    // this comes only once the burst is drained, so the newest state is the one to publish.
    CaughtUp,
  };
  Kind kind = Kind::Frame;
  std::string_view text;  // a Text's message, valid during the call only
};

// Receives the socket's events on its strand, in order, as they are read.
using WsEventHandler = std::function<void(const WsEvent& event)>;

struct WsOptions {
  rt::SteadyDuration open_timeout = std::chrono::seconds(4);
  std::size_t max_message_bytes = 1u << 20;
};

class XplaneSocket {
 public:
  // Resolves `host`, connects and performs the opening handshake for `target` ("/api/v2"), all on
  // `ex` (which must be a strand: the socket's work is serialised on it). None when any step fails,
  // when `options.open_timeout` passes first on `timers`, or when `stop` is requested first.
  static rt::Task<std::shared_ptr<XplaneSocket>> open(rt::asio::any_io_executor ex, std::string host,
                                                      std::string port, std::string target, rt::Timers& timers,
                                                      WsOptions options, const rt::StopSignal* stop);
  ~XplaneSocket();
  XplaneSocket(const XplaneSocket&) = delete;
  XplaneSocket& operator=(const XplaneSocket&) = delete;

  // Sends one text message; false when the write failed.
  rt::Task<bool> send_text(std::string text);

  // Sends a ping (after the last one, when that is still being written); its pong comes as a Pong
  // event. Call it on the strand, never while send_text is under way. A failed write shows as the
  // read's end.
  void ping();

  // Starts reading: `on_event` runs on the strand with every event as it is read, so a message is
  // handled where it arrives, with no other task to wake. The next message is read once it returns:
  // a slow consumer holds X-Plane back instead of growing a queue. Nothing follows Ended.
  void start_reading(WsEventHandler on_event);

  // Whether bytes from X-Plane wait in the socket, not yet read (call it on the strand).
  bool unread() const;

  // Drops the connection (a pending read ends) and the event handler: nothing reaches it afterwards.
  // Safe to call more than once.
  void close();

  struct Impl;

 private:
  explicit XplaneSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tre::sim::xplane
