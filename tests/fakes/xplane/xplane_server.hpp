#pragma once
// A stand-in for X-Plane 12's local web API, listening on loopback, as strict as X-Plane's own
// documentation: the REST routes the client uses (/api/capabilities, /api/v1/datarefs/count,
// /api/{v1,v2}/datarefs with its name filter), each answered only with "Accept: application/json"
// (406 otherwise), an unknown name in the filter answered 404 "invalid_dataref_name"; and the
// WebSocket /api/{v1,v2}, which answers a "dataref_subscribe_values" with a "result" (success, or
// "invalid_dataref_id" for an id it does not know) and then, when told to, pushes a
// "dataref_update_values" holding only the subscribed values that changed since that connection
// last got them, and nothing at all when none did: a still simulator is a quiet one.
//
// The simulator's state is a table of datarefs with ids and current values, which can be set one by
// one or from a whole SimState (set_sample, the reverse of the client's conversion), so a flight
// script can be replayed through the real link. Every HTTP request and every WebSocket message the
// client sent is recorded; failures are scripted (status codes, unreadable bodies, unknown names, a
// WebSocket port that never answers the opening handshake, refused subscriptions, a hung simulator
// that answers nothing, pings, closes, oversized messages).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_state.hpp"

namespace tre::fake {

using XpJson = nlohmann::ordered_json;

struct XpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
  std::vector<std::string> query_values(std::string_view key) const;
};

struct XpReply {
  int status = 200;
  std::string body;
};

enum class WebSocketMode {
  Normal,          // opening handshakes are answered
  NeverHandshake,  // connections are accepted, the opening request is never answered
};

// The names the stand-in knows, in the order of the client's table.
const std::vector<std::string>& known_dataref_names();

// The datarefs' values for one sample, by name: the reverse of the client's conversion (metres,
// metres per second, base64 for the aircraft texts).
std::vector<std::pair<std::string, XpJson>> dataref_values_for(const sim::SimState& sample,
                                                              const sim::AircraftIdentity& identity);

class XplaneServer {
 public:
  // `port` 0 picks a free one.
  explicit XplaneServer(std::uint16_t port = 0);
  ~XplaneServer();
  XplaneServer(const XplaneServer&) = delete;
  XplaneServer& operator=(const XplaneServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // ---- the REST side ----
  // The capabilities answer (defaults: ["v1", "v2"] and "12.1.4"); a version of none writes null.
  void set_capabilities(std::vector<std::string> versions, std::optional<std::string> xplane_version);
  // A fixed answer for a path ("/api/capabilities", "/api/v1/datarefs/count", "/api/v2/datarefs"),
  // or none to answer normally again.
  void set_reply(std::string path, std::optional<XpReply> reply);
  // A fixed answer for a lookup whose filter names `name` alone, or none to answer normally again.
  void set_single_lookup_reply(std::string name, std::optional<XpReply> reply);
  // Lookups naming an unknown dataref answer 404, as X-Plane does.
  void forget_dataref(std::string_view name);
  std::optional<std::uint64_t> dataref_id(std::string_view name) const;
  std::vector<XpRequest> requests() const;
  std::vector<XpRequest> requests_to(std::string_view path) const;

  // ---- the simulator's values ----
  void set_value(std::string_view name, XpJson value);
  void set_sample(const sim::SimState& sample);
  void set_identity(sim::AircraftIdentity identity);  // used by the next set_sample

  // ---- the WebSocket side ----
  void set_websocket_mode(WebSocketMode mode);
  // Subscriptions are answered "success": false, "invalid_dataref_id" for their first id, as when
  // the aircraft changed (and a plugin's datarefs went) between the lookup and the subscription.
  void set_refuse_subscriptions(bool refuse);
  // A hung X-Plane: while set, nothing is read, answered or sent (no pongs either); connections stay
  // open. Returns once the stand-in has stopped.
  void set_hung(bool hung);
  // Connections whose opening handshake has arrived (answered or not).
  std::size_t websocket_attempts() const;
  void wait_for_websocket_attempts(std::size_t count);
  // Blocks until the client has answered `count` pings (over every connection).
  void wait_for_pongs(std::size_t count);
  // Blocks until `count` pings of the client have arrived (over every connection) and the pongs to
  // them have been handed to the network.
  void wait_for_pings(std::size_t count);
  // Text messages the client sent, in order, over every connection.
  std::vector<std::string> received() const;
  // Blocks until `count` subscriptions have arrived (over every connection); the last one's text.
  std::string wait_for_subscriptions(std::size_t count);
  // Blocks until `count` WebSocket connections have ended (the client dropped them or they closed).
  void wait_for_closed(std::size_t count);

  // To every open WebSocket, in order:
  // Each connection's subscribed values that changed since it last got them; nothing when none did.
  void send_update();
  // Each connection's every subscribed value, changed or not: one frame per call, as from a
  // simulator where everything moves.
  void send_full_update();
  // Blocks until everything queued for the WebSockets so far has been handed to the network.
  void wait_sent();
  void send_values(const XpJson& data);  // {"type": "dataref_update_values", "data": data}
  void send_text(std::string text);    // any text, as is
  void send_binary(std::string bytes);
  void send_ping();
  void close_websockets();             // a close frame
  void drop_websockets();              // the TCP connections dropped without a close frame

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::fake
