#include "fakes/xplane/xplane_server.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/form.hpp"

namespace tre::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Long enough for any healthy test; a stuck one fails instead of hanging the suite.
constexpr auto kSafetyWait = std::chrono::seconds(60);

constexpr double kFeetPerMeter = 3.28084;
constexpr double kKnotsPerMps = 1.943844;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One outgoing item of a WebSocket connection; written strictly one after another.
struct Outgoing {
  enum class Kind { Text, Binary, Ping, Close, Drop } kind = Kind::Text;
  std::string payload;
};

}  // namespace

const std::vector<std::string>& known_dataref_names() {
  static const std::vector<std::string> names{
      "sim/flightmodel/position/latitude",
      "sim/flightmodel/position/longitude",
      "sim/flightmodel/position/elevation",
      "sim/flightmodel/position/y_agl",
      "sim/flightmodel2/position/pressure_altitude",
      "sim/flightmodel/misc/h_ind",
      "sim/flightmodel/position/true_psi",
      "sim/flightmodel/position/groundspeed",
      "sim/flightmodel/position/indicated_airspeed",
      "sim/flightmodel/position/vh_ind_fpm",
      "sim/flightmodel/failures/onground_any",
      "sim/flightmodel/controls/parkbrake",
      "sim/flightmodel/weight/m_fuel_total",
      "sim/flightmodel/weight/m_total",
      "sim/aircraft/engine/acf_num_engines",
      "sim/flightmodel/engine/ENGN_running",
      "sim/flightmodel/engine/ENGN_N1_",
      "sim/cockpit2/switches/beacon_on",
      "sim/cockpit2/switches/landing_lights_on",
      "sim/cockpit2/switches/strobe_lights_on",
      "sim/cockpit2/controls/gear_handle_down",
      "sim/cockpit2/controls/flap_handle_request_ratio",
      "sim/flightmodel/position/theta",
      "sim/flightmodel/forces/g_nrml",
      "sim/time/paused",
      "sim/time/sim_speed",
      "sim/time/ground_speed",
      "sim/time/is_in_replay",
      "sim/flightmodel2/misc/door_open_ratio",
      "sim/flightmodel2/misc/has_crashed",
      "sim/aircraft/overflow/pushback_attached",
      "sim/flightmodel/failures/over_vne",
      "sim/flightmodel/failures/over_vfe",
      "sim/flightmodel/failures/over_vle",
      "sim/cockpit2/annunciators/stall_warning",
      "sim/cockpit2/radios/actuators/transponder_mode",
      "CL650/shared_ckpt/is_active",
      "CL650/shared_ckpt/is_guest",
      "CL650/shared_ckpt/my_role",
      "sim/aircraft/view/acf_ICAO",
      "sim/aircraft/view/acf_tailnum",
      "sim/aircraft/view/acf_ui_name",
  };
  return names;
}

std::vector<std::pair<std::string, XpJson>> dataref_values_for(const sim::SimState& s,
                                                              const sim::AircraftIdentity& identity) {
  auto flag = [](bool b) { return b ? 1 : 0; };
  XpJson running = XpJson::array();
  XpJson n1 = XpJson::array();
  for (int i = 0; i < 8; ++i) {
    const bool on = i < s.engines_running;
    running.push_back(flag(on));
    n1.push_back(on ? 24.5 : 0.0);
  }
  std::vector<std::pair<std::string, XpJson>> v{
      {"sim/flightmodel/position/latitude", s.lat},
      {"sim/flightmodel/position/longitude", s.lon},
      {"sim/flightmodel/position/elevation", s.alt_ft / kFeetPerMeter},
      {"sim/flightmodel/position/y_agl", s.agl_ft / kFeetPerMeter},
      {"sim/flightmodel2/position/pressure_altitude", s.press_alt_ft},
      {"sim/flightmodel/misc/h_ind", s.ind_alt_ft},
      {"sim/flightmodel/position/true_psi", s.heading_true},
      {"sim/flightmodel/position/groundspeed", s.gs_kt / kKnotsPerMps},
      {"sim/flightmodel/position/indicated_airspeed", s.ias_kt},
      {"sim/flightmodel/position/vh_ind_fpm", s.vs_fpm},
      {"sim/flightmodel/failures/onground_any", flag(s.on_ground)},
      {"sim/flightmodel/controls/parkbrake", s.parking_brake ? 1.0 : 0.0},
      {"sim/flightmodel/weight/m_fuel_total", s.fuel_kg},
      {"sim/flightmodel/weight/m_total", s.weight_kg},
      {"sim/aircraft/engine/acf_num_engines", s.engine_count},
      {"sim/flightmodel/engine/ENGN_running", running},
      {"sim/flightmodel/engine/ENGN_N1_", n1},
      {"sim/cockpit2/switches/beacon_on", flag(s.beacon)},
      {"sim/cockpit2/switches/landing_lights_on", flag(s.landing_lights)},
      {"sim/cockpit2/switches/strobe_lights_on", flag(s.strobe)},
      {"sim/cockpit2/controls/gear_handle_down", flag(s.gear_down)},
      {"sim/cockpit2/controls/flap_handle_request_ratio", s.flaps},
      {"sim/flightmodel/position/theta", s.pitch_deg},
      {"sim/flightmodel/forces/g_nrml", s.g_force},
      {"sim/time/paused", flag(s.paused)},
      {"sim/time/sim_speed", s.paused ? 1.0 : s.sim_rate},
      {"sim/time/ground_speed", 1},
      {"sim/time/is_in_replay", 0},
      {"sim/flightmodel2/misc/has_crashed", flag(s.crashed)},
      {"sim/aircraft/overflow/pushback_attached", flag(s.pushback)},
      {"sim/flightmodel/failures/over_vne", flag(s.overspeed)},
      {"sim/flightmodel/failures/over_vfe", 0},
      {"sim/flightmodel/failures/over_vle", 0},
      {"sim/cockpit2/annunciators/stall_warning", flag(s.stall)},
      {"sim/cockpit2/radios/actuators/transponder_mode", s.transponder_on ? 2 : 1},
      {"CL650/shared_ckpt/is_active", flag(s.shared_seat.has_value())},
      {"CL650/shared_ckpt/is_guest", flag(s.shared_seat && s.shared_seat->guest)},
      {"CL650/shared_ckpt/my_role", s.shared_seat ? s.shared_seat->role : 0},
      // X-Plane's byte datarefs come padded with zero bytes.
      {"sim/aircraft/view/acf_ICAO", base64(identity.icao + std::string(40 - std::min<std::size_t>(40, identity.icao.size()), '\0'))},
      {"sim/aircraft/view/acf_tailnum", base64(identity.tail + std::string(2, '\0'))},
      {"sim/aircraft/view/acf_ui_name", base64(identity.title)},
  };
  if (s.doors_open) {
    XpJson doors = XpJson::array();
    for (int i = 0; i < 10; ++i) doors.push_back(i == 0 && *s.doors_open ? 1.0 : 0.0);
    v.emplace_back("sim/flightmodel2/misc/door_open_ratio", std::move(doors));
  }
  return v;
}

std::optional<std::string> XpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> XpRequest::query_values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

struct WsConnection {
  explicit WsConnection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;
  std::vector<std::uint64_t> subscribed;  // in subscription order
  std::map<std::uint64_t, XpJson> sent;   // what this connection last got of each id
};

struct XplaneServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Touched only on the io thread.
  std::list<std::shared_ptr<WsConnection>> connections;
  std::vector<std::shared_ptr<tcp::socket>> held;  // handshakes never answered

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> versions{"v1", "v2"};
  std::optional<std::string> xplane_version = std::string("12.1.4");
  std::map<std::string, XpReply, std::less<>> replies;
  std::map<std::string, XpReply, std::less<>> single_replies;  // by the one name a lookup filters
  std::map<std::string, std::uint64_t, std::less<>> ids;  // the known datarefs
  std::map<std::uint64_t, XpJson> values;
  sim::AircraftIdentity identity{"B738", "TV-ABC", "Boeing 737-800"};
  WebSocketMode mode = WebSocketMode::Normal;
  bool refuse = false;
  bool hung = false;
  bool hung_entered = false;  // the io thread is held
  bool stopping = false;
  std::vector<XpRequest> requests;
  std::vector<std::string> received;
  std::size_t subscriptions = 0;
  std::string last_subscription;
  std::size_t attempts = 0;
  std::size_t closed = 0;
  std::size_t pongs = 0;
  std::size_t pings = 0;
  std::size_t queued = 0;   // WebSocket items queued, over every connection
  std::size_t written = 0;  // and of those, handed to the network

  template <class Pred>
  void wait(Pred pred, const char* what) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kSafetyWait, pred)) throw std::runtime_error(what);
  }

  Impl() {
    // Ids look like X-Plane's: large and not in table order.
    std::uint64_t id = 2'000'000'000'000ull;
    for (const auto& name : known_dataref_names()) {
      ids[name] = id;
      id -= 7919;
    }
  }

  XpReply route(const XpRequest& req) {
    std::lock_guard lock(mutex);
    if (auto fixed = replies.find(req.path); fixed != replies.end()) return fixed->second;
    if (req.method != "GET") return {405, R"({"error_code":"method_not_allowed"})"};
    // X-Plane's REST side needs the client to ask for JSON.
    const auto accept = req.header("Accept");
    if (!accept || accept->find("application/json") == std::string::npos) {
      return {406, R"({"error_code":"not_acceptable","error_message":"Accept: application/json is required"})"};
    }
    if (req.path == "/api/capabilities") {
      XpJson body;
      body["api"]["versions"] = versions;
      body["x-plane"] = xplane_version ? XpJson{{"version", *xplane_version}} : XpJson(nullptr);
      return {200, body.dump()};
    }
    if (req.path == "/api/v1/datarefs/count") return {200, XpJson{{"data", ids.size()}}.dump()};
    if (req.path == "/api/v1/datarefs" || req.path == "/api/v2/datarefs") {
      XpJson data = XpJson::array();
      auto names = req.query_values("filter[name]");
      if (names.size() == 1) {
        if (auto fixed = single_replies.find(names[0]); fixed != single_replies.end()) return fixed->second;
      }
      if (names.empty()) {
        for (const auto& [name, id] : ids) data.push_back({{"id", id}, {"name", name}});
      }
      for (const auto& name : names) {
        auto found = ids.find(name);
        if (found == ids.end()) {
          return {404, XpJson{{"error_code", "invalid_dataref_name"},
                              {"error_message", "Dataref name " + name + " doesn't exist"}}.dump()};
        }
        data.push_back({{"id", found->second}, {"name", name}, {"value_type", "float"}});
      }
      return {200, XpJson{{"data", data}}.dump()};
    }
    return {404, R"({"error_code":"route_not_found"})"};
  }

  // Only what changed since the connection last got it, as X-Plane sends; none when nothing did.
  std::optional<std::string> update_for(WsConnection& c, bool all = false) {
    std::lock_guard lock(mutex);
    XpJson data = XpJson::object();
    for (std::uint64_t id : c.subscribed) {
      auto v = values.find(id);
      if (v == values.end()) continue;
      auto last = c.sent.find(id);
      if (!all && last != c.sent.end() && last->second == v->second) continue;
      data[std::to_string(id)] = v->second;
      c.sent[id] = v->second;
    }
    if (data.empty()) return std::nullopt;
    return XpJson{{"type", "dataref_update_values"}, {"data", data}}.dump();
  }

  // ---- io thread ----

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(this, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      XpRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      const auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = form::decode_pairs(std::string_view(rec.target).substr(q + 1));
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      {
        std::lock_guard lock(self->mutex);
        self->requests.push_back(rec);
      }
      if (websocket::is_upgrade(req)) {
        auto upgraded = self->websocket(std::move(socket), std::move(req), rec.path);
        co_await std::move(upgraded);
        co_return;
      }
      XpReply reply = self->route(rec);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = reply.body;
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> websocket(tcp::socket socket,
                                  http::request<http::string_body> req, std::string path) {
    WebSocketMode now_mode;
    std::optional<XpReply> refusal;
    {
      std::lock_guard lock(mutex);
      ++attempts;
      now_mode = mode;
      if (auto fixed = replies.find(path); fixed != replies.end()) {
        refusal = fixed->second;
      } else if (path != "/api/v1" &&
                 (path != "/api/v2" || std::find(versions.begin(), versions.end(), "v2") == versions.end())) {
        refusal = XpReply{404, R"({"error_code":"route_not_found"})"};
      }
      changed.notify_all();
    }
    if (now_mode == WebSocketMode::NeverHandshake) {
      held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      co_return;
    }
    beast::error_code ec;
    if (refusal) {
      http::response<http::string_body> res{static_cast<http::status>(refusal->status), req.version()};
      res.body() = refusal->body;
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // Each frame goes out as it is sent, as X-Plane's pushes, a tenth of a second apart, do: a burst
    // of frames (a stalled client's backlog) must reach the client, not wait for its
    // acknowledgements in our own send queue.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<WsConnection>(std::move(socket));
    conn->ws.read_message_max(16u << 20);
    co_await conn->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    conn->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(mutex);
      if (kind == websocket::frame_type::pong) ++pongs;
      if (kind == websocket::frame_type::ping) ++pings;
      changed.notify_all();
    });
    connections.push_back(conn);
    beast::flat_buffer buffer;
    for (;;) {
      co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      on_message(conn, std::move(text));
    }
    conn->ended = true;
    connections.remove(conn);
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  void on_message(const std::shared_ptr<WsConnection>& conn, std::string text) {
    XpJson msg = XpJson::parse(text, nullptr, false);
    bool subscription = false;
    XpJson req_id = nullptr;
    std::vector<std::uint64_t> asked;
    if (msg.is_object() && msg.value("type", "") == "dataref_subscribe_values") {
      subscription = true;
      req_id = msg.value("req_id", XpJson(nullptr));
      const XpJson& list = msg["params"]["datarefs"];
      if (list.is_array()) {
        for (const auto& entry : list) {
          if (entry.is_object() && entry.contains("id") && entry["id"].is_number_unsigned()) {
            asked.push_back(entry["id"].get<std::uint64_t>());
          }
        }
      }
    }
    std::optional<std::uint64_t> unknown;  // the id the subscription is refused for
    {
      std::lock_guard lock(mutex);
      received.push_back(text);
      if (subscription) {
        ++subscriptions;
        last_subscription = text;
        for (std::uint64_t id : asked) {
          const bool known = std::any_of(ids.begin(), ids.end(), [&](const auto& entry) { return entry.second == id; });
          if (!known || refuse) {
            unknown = id;
            break;
          }
        }
      }
      changed.notify_all();
    }
    if (!subscription) return;
    XpJson result{{"req_id", req_id}, {"type", "result"}, {"success", !unknown}};
    if (unknown) {
      result["error_code"] = "invalid_dataref_id";
      result["error_message"] = "Dataref id " + std::to_string(*unknown) + " doesn't exist";
    } else {
      conn->subscribed.insert(conn->subscribed.end(), asked.begin(), asked.end());
    }
    enqueue(conn, {Outgoing::Kind::Text, result.dump()});
  }

  void enqueue(const std::shared_ptr<WsConnection>& conn, Outgoing item) {
    if (conn->ended) return;
    {
      std::lock_guard lock(mutex);
      ++queued;
    }
    conn->queue.push_back(std::move(item));
    if (!conn->writing) {
      conn->writing = true;
      asio::co_spawn(io, write_loop(conn), asio::detached);
    }
  }

  // One item at a time, each fully written before the next is taken.
  asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> conn) {
    beast::error_code ec;
    Outgoing item;
    while (!ec && !conn->queue.empty()) {
      item = std::move(conn->queue.front());
      conn->queue.pop_front();
      if (item.kind == Outgoing::Kind::Text || item.kind == Outgoing::Kind::Binary) {
        conn->ws.text(item.kind == Outgoing::Kind::Text);
        co_await conn->ws.async_write(asio::buffer(item.payload), asio::redirect_error(asio::use_awaitable, ec));
      } else if (item.kind == Outgoing::Kind::Ping) {
        co_await conn->ws.async_ping(websocket::ping_data(), asio::redirect_error(asio::use_awaitable, ec));
      } else if (item.kind == Outgoing::Kind::Close) {
        co_await conn->ws.async_close(websocket::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        beast::get_lowest_layer(conn->ws).close();
      }
      std::lock_guard lock(mutex);
      ++written;
      changed.notify_all();
    }
    conn->writing = false;
  }

  // Runs `fn` on the io thread for every open connection.
  template <class Fn>
  void each_connection(Fn fn) {
    auto self = this;
    asio::post(io, [self, fn = std::move(fn)] {
      auto copy = self->connections;
      for (auto& c : copy) fn(self, c);
    });
  }
};

XplaneServer::XplaneServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

XplaneServer::~XplaneServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;  // a hung io thread lets go
  }
  impl_->changed.notify_all();
  // Stopping the loop first; the io_context then destroys the parked coroutines with the Impl.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t XplaneServer::port() const { return impl_->port; }
std::string XplaneServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void XplaneServer::set_capabilities(std::vector<std::string> versions, std::optional<std::string> xplane_version) {
  std::lock_guard lock(impl_->mutex);
  impl_->versions = std::move(versions);
  impl_->xplane_version = std::move(xplane_version);
}

void XplaneServer::set_reply(std::string path, std::optional<XpReply> reply) {
  std::lock_guard lock(impl_->mutex);
  if (reply) {
    impl_->replies[std::move(path)] = std::move(*reply);
  } else {
    impl_->replies.erase(path);
  }
}

void XplaneServer::forget_dataref(std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  if (auto found = impl_->ids.find(name); found != impl_->ids.end()) impl_->ids.erase(found);
}

std::optional<std::uint64_t> XplaneServer::dataref_id(std::string_view name) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->ids.find(name);
  if (found == impl_->ids.end()) return std::nullopt;
  return found->second;
}

std::vector<XpRequest> XplaneServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<XpRequest> XplaneServer::requests_to(std::string_view path) const {
  std::vector<XpRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void XplaneServer::set_value(std::string_view name, XpJson value) {
  std::lock_guard lock(impl_->mutex);
  if (auto found = impl_->ids.find(name); found != impl_->ids.end()) impl_->values[found->second] = std::move(value);
}

void XplaneServer::set_sample(const sim::SimState& sample) {
  sim::AircraftIdentity identity;
  {
    std::lock_guard lock(impl_->mutex);
    identity = impl_->identity;
  }
  for (auto& [name, value] : dataref_values_for(sample, identity)) set_value(name, std::move(value));
}

void XplaneServer::set_identity(sim::AircraftIdentity identity) {
  std::lock_guard lock(impl_->mutex);
  impl_->identity = std::move(identity);
}

void XplaneServer::set_websocket_mode(WebSocketMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

void XplaneServer::set_single_lookup_reply(std::string name, std::optional<XpReply> reply) {
  std::lock_guard lock(impl_->mutex);
  if (reply) {
    impl_->single_replies[std::move(name)] = std::move(*reply);
  } else {
    impl_->single_replies.erase(name);
  }
}

void XplaneServer::set_refuse_subscriptions(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse = refuse;
}

void XplaneServer::set_hung(bool hung) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->hung == hung) return;
    impl_->hung = hung;
  }
  impl_->changed.notify_all();
  if (!hung) return;
  // The io thread itself is held: whatever the client sends stays unread, pings unanswered.
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    std::unique_lock lock(impl->mutex);
    impl->hung_entered = true;
    impl->changed.notify_all();
    impl->changed.wait(lock, [impl] { return !impl->hung || impl->stopping; });
    impl->hung_entered = false;
  });
  impl_->wait([&] { return impl_->hung_entered; }, "the X-Plane stand-in did not hang");
}

std::size_t XplaneServer::websocket_attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempts;
}

std::vector<std::string> XplaneServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::string XplaneServer::wait_for_subscriptions(std::size_t count) {
  impl_->wait([&] { return impl_->subscriptions >= count; }, "no subscription arrived at the X-Plane stand-in");
  std::lock_guard lock(impl_->mutex);
  return impl_->last_subscription;
}

void XplaneServer::wait_for_closed(std::size_t count) {
  impl_->wait([&] { return impl_->closed >= count; }, "the WebSocket to the X-Plane stand-in did not end");
}

void XplaneServer::wait_for_websocket_attempts(std::size_t count) {
  impl_->wait([&] { return impl_->attempts >= count; }, "no WebSocket opening reached the X-Plane stand-in");
}

void XplaneServer::wait_for_pongs(std::size_t count) {
  impl_->wait([&] { return impl_->pongs >= count; }, "the client answered no ping");
}

void XplaneServer::wait_for_pings(std::size_t count) {
  impl_->wait([&] { return impl_->pings >= count; }, "the client sent no ping");
  // A ping's pong is started as the ping is read; once the io thread has come round to this, the
  // pong has been handed to the network.
  auto drained = std::make_shared<std::promise<void>>();
  asio::post(impl_->io, [drained] { drained->set_value(); });
  if (drained->get_future().wait_for(kSafetyWait) != std::future_status::ready) {
    throw std::runtime_error("the X-Plane stand-in is stuck");
  }
}

void XplaneServer::send_update() {
  impl_->each_connection([](Impl* self, const std::shared_ptr<WsConnection>& c) {
    if (auto text = self->update_for(*c)) self->enqueue(c, {Outgoing::Kind::Text, std::move(*text)});
  });
}

void XplaneServer::send_full_update() {
  impl_->each_connection([](Impl* self, const std::shared_ptr<WsConnection>& c) {
    if (auto text = self->update_for(*c, true)) self->enqueue(c, {Outgoing::Kind::Text, std::move(*text)});
  });
}

void XplaneServer::wait_sent() {
  // What was asked before this call is queued once the io thread has come round to it.
  auto reached = std::make_shared<std::promise<void>>();
  asio::post(impl_->io, [reached] { reached->set_value(); });
  if (reached->get_future().wait_for(kSafetyWait) != std::future_status::ready) {
    throw std::runtime_error("the X-Plane stand-in is stuck");
  }
  impl_->wait([&] { return impl_->written >= impl_->queued; }, "the X-Plane stand-in did not send what it queued");
}

void XplaneServer::send_values(const XpJson& data) {
  send_text(XpJson{{"type", "dataref_update_values"}, {"data", data}}.dump());
}

void XplaneServer::send_text(std::string text) {
  impl_->each_connection([text = std::move(text)](Impl* self, const std::shared_ptr<WsConnection>& c) {
    self->enqueue(c, {Outgoing::Kind::Text, text});
  });
}

void XplaneServer::send_binary(std::string bytes) {
  impl_->each_connection([bytes = std::move(bytes)](Impl* self, const std::shared_ptr<WsConnection>& c) {
    self->enqueue(c, {Outgoing::Kind::Binary, bytes});
  });
}

void XplaneServer::send_ping() {
  impl_->each_connection([](Impl* self, const std::shared_ptr<WsConnection>& c) {
    self->enqueue(c, {Outgoing::Kind::Ping, {}});
  });
}

void XplaneServer::close_websockets() {
  impl_->each_connection([](Impl* self, const std::shared_ptr<WsConnection>& c) {
    self->enqueue(c, {Outgoing::Kind::Close, {}});
  });
}

void XplaneServer::drop_websockets() {
  impl_->each_connection([](Impl* self, const std::shared_ptr<WsConnection>& c) {
    self->enqueue(c, {Outgoing::Kind::Drop, {}});
  });
}

}  // namespace tre::fake
