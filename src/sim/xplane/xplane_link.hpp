#pragma once
// The X-Plane 12 link: reaches X-Plane through its local web API and turns it into the hub's
// messages (status with its sentence, the loaded aircraft, samples).
//
// One task per applied simulator choice runs one session after another, 5 s apart, until its stop
// signal is set. A session asks /api/capabilities for the API version (falling back to
// /api/v1/datarefs/count for X-Plane versions without it), looks up the ids of the wanted datarefs,
// (X-Plane's own in one request, those of one aircraft's plugin apart), opens the WebSocket
// /api/{version} and subscribes once. "Connected" follows X-Plane's acceptance of the subscription
// (or its first values); a refusal is logged with the request and ends the session with a sentence
// of its own. It then publishes a sample at most every 0.095 s while values arrive, and again after
// 0.9 s of quiet on its 1 s tick. A sample goes out only once the reader has caught up with what
// X-Plane sent: when our program was held up (stopped, starved, in a debugger) the frames of that
// time wait in the socket and are read in a burst, and the tracker gets the newest state of the
// burst, never its oldest stamped with the time of reading (which would be a jump). X-Plane sends only values that changed, so a still simulator is
// quiet: every 10 s without a frame of X-Plane's own the link pings, and the pong (like any frame)
// is a sign of life.
// The session ends when the connection closes or fails, or after more than 30 s without a frame;
// the link then reports "waiting" and tries again.
//
// Light header: the task runtime stays out of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "sim/hub.hpp"

namespace tre {
class Clock;
}
namespace tre::rt {
class Runtime;
class Timers;
}  // namespace tre::rt
namespace tre::net {
class HttpClient;
}

namespace tre::sim::xplane {

struct XplaneLinkOptions {
  std::string address = "localhost:8086";  // host and port of X-Plane's web API
  rt::Timers* timers = nullptr;             // every wait and the link's rates; the real timers when none
  const Clock* clock = nullptr;             // the samples' t and atMs; the system clock when none
  std::chrono::milliseconds request_timeout{4000};  // each HTTP request, from sending to the end of its body
  std::chrono::milliseconds open_timeout{4000};     // connecting and the WebSocket's opening handshake
  std::size_t max_message_bytes = 1u << 20;         // one WebSocket message; a larger one ends the session
  // The client its HTTP requests go through: the program's shared one, whose transfers run on the
  // runtime's threads. Without one the link makes its own on `runtime` (tests).
  std::shared_ptr<const net::HttpClient> http;
  // Where the link says why X-Plane could not be followed (an answer that ended a session, a missing
  // dataref, a refused subscription), each cause once while it stays; the program's log (warning)
  // by default.
  std::function<void(const std::string& line)> log;
};

// The hub's starter for this link: spawns the link task on `runtime` (which must outlive it).
LinkStarter xplane_link_starter(rt::Runtime& runtime, XplaneLinkOptions options = {});

}  // namespace tre::sim::xplane
