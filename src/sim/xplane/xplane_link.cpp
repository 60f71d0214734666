#include "sim/xplane/xplane_link.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/interval.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "net/http_task.hpp"
#include "sim/xplane/xplane_datarefs.hpp"
#include "sim/xplane/xplane_updates.hpp"
#include "sim/xplane/xplane_websocket.hpp"

namespace tre::sim::xplane {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryWait = 5s;
constexpr auto kTick = 1s;
// X-Plane's answers are a few kilobytes; anything far larger is not X-Plane.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

struct Link {
  Link(rt::Runtime& r, XplaneLinkOptions o, SimSender s, rt::StopSignal st, rt::asio::any_io_executor e)
      : runtime(r),
        options(std::move(o)),
        timers(options.timers != nullptr ? *options.timers : rt::real_timers()),
        clock(options.clock != nullptr ? *options.clock : system_clock()),
        send(std::move(s)),
        stop(std::move(st)),
        ex(std::move(e)),
        client(options.http),
        log(options.log ? options.log : [](const std::string& line) { spdlog::warn("{}", line); }) {
    // The link's limits go on each request, so any client serves; a client of its own still runs
    // on the runtime, never on a thread of its own.
    if (!client) client = std::make_shared<const net::HttpClient>(runtime);
  }

  rt::Runtime& runtime;
  XplaneLinkOptions options;
  rt::Timers& timers;
  const Clock& clock;
  SimSender send;
  rt::StopSignal stop;
  rt::asio::any_io_executor ex;  // a strand: the link and its socket run one step at a time
  std::shared_ptr<const net::HttpClient> client;
  std::function<void(const std::string&)> log;
  std::optional<std::pair<LinkState, std::string>> last_status;
  std::string last_note;  // the line last logged: a cause that stays is logged once, not every 5 s

  double now_seconds() const { return std::chrono::duration<double>(timers.now().time_since_epoch()).count(); }

  // The pilot sees a sentence once, not every 5 s.
  void status_if_changed(LinkState state, std::string text) {
    if (last_status && last_status->first == state && last_status->second == text) return;
    last_status.emplace(state, text);
    (void)send(StatusMessage{SimKind::Xplane, state, std::move(text)});
  }

  // Logs why a session could not go on.
  void note(std::string line) {
    if (line == last_note) return;
    last_note = line;
    log(line);
  }
};

// Text from X-Plane as a JSON string: quoted, control characters escaped, so it stays one log line.
std::string quoted(const std::string& text) { return json::write_compact(json::Json(text)); }

rt::Task<Result<net::HttpResponse>> get(Link& link, std::string url, bool json) {
  net::HttpRequest req("GET", std::move(url));
  if (json) net::accept_json(req);
  req.timeout = link.options.request_timeout;  // connecting included
  req.max_body_bytes = kMaxAnswerBytes;
  // Stopping the link ends a request under way: nothing holds the task past its stop.
  auto pending = net::request(link.runtime, *link.client, std::move(req), link.stop);
  co_return co_await std::move(pending);
}

// One lookup request: the ids, none when X-Plane knows one of the names not (404), or the end of
// the session, logged with the answer that decided it.
rt::Task<Result<std::optional<DatarefIds>, SessionEnd>> lookup_once(Link& link, const std::string& version,
                                                                    std::span<const std::string> names) {
  const std::string what = names.size() == 1 ? names[0] : fmt::format("{} datarefs", names.size());
  auto pending = get(link, lookup_url(link.options.address, version, names), true);
  Result<net::HttpResponse> answer = co_await std::move(pending);
  if (!answer) {
    link.note(fmt::format("X-Plane did not answer the lookup of {}: {}", what, answer.error().message));
    co_return unexpected(SessionEnd::not_running());
  }
  switch (answer->status) {
    case 200: {
      auto ids = read_dataref_list(answer->body);
      if (!ids) {
        link.note(fmt::format("X-Plane's answer to the lookup of {} could not be read: {}", what, ids.error().message));
        co_return unexpected(SessionEnd::unreadable());
      }
      co_return std::optional<DatarefIds>(std::move(*ids));
    }
    case 404: co_return std::optional<DatarefIds>();
    case 403:
      link.note(fmt::format("X-Plane refused the lookup of {} (HTTP 403).", what));
      co_return unexpected(SessionEnd::blocked());
    default:
      link.note(fmt::format("X-Plane answered the lookup of {} with HTTP {}.", what, answer->status));
      co_return unexpected(SessionEnd::not_running());
  }
}

rt::Task<Result<DatarefIds, SessionEnd>> lookup_dataref_ids(Link& link, std::string version,
                                                            std::vector<std::string> names) {
  auto all_call = lookup_once(link, version, names);
  Result<std::optional<DatarefIds>, SessionEnd> all = co_await std::move(all_call);
  if (!all) co_return unexpected(all.error());
  if (*all) co_return std::move(**all);
  // X-Plane answers the whole list with 404 "invalid_dataref_name" when it knows one of the names
  // not: ask name by name and keep what it knows. A name X-Plane refuses or leaves unanswered ends
  // the session as the whole list would have.
  DatarefIds merged;
  if (names.size() <= 1) co_return merged;
  for (const auto& name : names) {
    auto one_call = lookup_once(link, version, std::span(&name, 1));
    Result<std::optional<DatarefIds>, SessionEnd> one = co_await std::move(one_call);
    if (!one) co_return unexpected(one.error());
    if (!*one) continue;
    for (auto& [n, id] : **one) merged[n] = id;
  }
  co_return merged;
}

// "localhost:8086" as host and port; "[::1]:8086" without the brackets.
std::pair<std::string, std::string> split_address(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::move(host), std::move(port)};
}

void publish(Link& link, XplaneUpdates& updates, double now) {
  updates.published(now);
  publish_xplane_state(updates.values(), updates.identity(), link.send, link.clock.monotonic(),
                       link.clock.now_unix_ms());
}

// What the socket's reader and the session's tick share; both run on the link's strand.
struct SessionValues {
  SessionValues(std::vector<std::pair<std::uint64_t, XplaneField>> fields_by_id, double started_at)
      : updates(std::move(fields_by_id), started_at) {}
  XplaneUpdates updates;
  bool connected = false;  // the connected status went out
  // A sample fell due and waits for the reader to catch up: after a stall of our own program the
  // frames of the stall are read in a burst, and only the newest state may reach the tracker
  // (the oldest, stamped with the time of reading, would be a jump).
  bool due = false;
  bool ended = false;
  bool refused = false;
  rt::WakeSignal end;  // notified once the connection has ended or X-Plane refused the subscription
};

// The session after its subscription went out: "Connected" once X-Plane accepts it (or sends its
// first values), and its end (a refusal ends it at once).
rt::Task<SessionEnd> update_loop(Link& link, XplaneSocket& socket, Subscription subscription,
                                 std::string connected) {
  auto values = std::make_shared<SessionValues>(std::move(subscription.fields_by_id), link.now_seconds());
  // Every message is stored, converted and handed to the hub by the reader itself, where it is read:
  // waking this loop for each would cost a post, a timer and a thread wake-up per message. The loop
  // keeps the 1 s tick and the session's end.
  socket.start_reading([&link, values, request = std::move(subscription.message),
                         connected = std::move(connected)](const WsEvent& event) {
    if (values->ended) return;
    if (event.kind == WsEvent::Kind::Ended) {
      values->ended = true;
      values->end.notify();
      return;
    }
    const double t = link.now_seconds();
    if (event.kind == WsEvent::Kind::CaughtUp) {
      if (values->due) {
        values->due = false;
        publish(link, values->updates, t);
      }
      return;
    }
    if (event.kind == WsEvent::Kind::Pong) {
      values->updates.on_pong(t);
      return;
    }
    values->updates.on_frame(t);
    if (event.kind != WsEvent::Kind::Text) return;
    const bool due = values->updates.on_text(event.text, t);
    if (!values->connected && values->updates.answer() == XplaneUpdates::Answer::Accepted) {
      values->connected = true;
      link.last_note.clear();  // a cause that comes back after a good session is logged again
      link.status_if_changed(LinkState::Connected, connected);
    }
    if (values->updates.answer() == XplaneUpdates::Answer::Refused) {
      const ResultAnswer& refusal = values->updates.refusal();
      link.note(fmt::format("X-Plane refused the subscription {}: {} {}", request, quoted(refusal.error_code),
                            quoted(refusal.error_message)));
      values->refused = true;
      values->ended = true;
      values->end.notify();
      return;
    }
    if (due) values->due = true;  // published once the reader has caught up
  });
  rt::SteadyTime next_tick = link.timers.now();  // the first tick comes at once
  for (;;) {
    if (values->refused) co_return SessionEnd::refused();
    if (link.stop.stop_requested()) co_return SessionEnd::not_running();
    if (values->ended) {
      link.note("X-Plane closed the connection, or reading from it failed: the session ended.");
      co_return SessionEnd::not_running();
    }
    const rt::SteadyTime now = link.timers.now();
    if (now >= next_tick) {
      next_tick = rt::next_firing(next_tick, kTick, now);
      const double t = link.now_seconds();
      switch (values->updates.on_tick(t)) {
        case XplaneUpdates::Tick::Silent:
          // Frames waiting unread: the silence was ours (the link was held up), not X-Plane's.
          if (socket.unread()) break;
          link.note(fmt::format("X-Plane sent nothing for more than {} s: the session ended.", kSilenceSeconds));
          co_return SessionEnd::not_running();
        case XplaneUpdates::Tick::Publish:
          // Frames waiting unread (the link was held up) would make these values stale: the reader
          // publishes the newest once it has read them.
          if (!values->due && !socket.unread()) publish(link, values->updates, t);
          break;
        case XplaneUpdates::Tick::Nothing: break;
      }
      if (values->updates.ping_due(t)) {
        socket.ping();
        values->updates.pinged(t);
      }
    }
    const rt::WaitEnd end = co_await link.timers.wait_until(next_tick, &link.stop, &values->end);
    if (end == rt::WaitEnd::Stopped) co_return SessionEnd::not_running();
  }
}

rt::Task<SessionEnd> run_session(Link& link) {
  const std::string& address = link.options.address;
  std::string api_version = "v1";
  std::optional<std::string> xplane_version;

  auto caps_call = get(link, fmt::format("http://{}/api/capabilities", address), true);
  Result<net::HttpResponse> caps = co_await std::move(caps_call);
  if (!caps) co_return SessionEnd::not_running();
  if (caps->status == 200) {
    auto read = read_capabilities(caps->body);
    if (!read) co_return SessionEnd::unreadable();
    api_version = choose_api_version(*read);
    xplane_version = read->xplane_version;
  } else if (caps->status == 403) {
    co_return SessionEnd::blocked();
  } else if (caps->status == 404) {
    // X-Plane before 12.1.4 has no capabilities; its v1 API answers the dataref count.
    auto count_call = get(link, fmt::format("http://{}/api/v1/datarefs/count", address), true);
    Result<net::HttpResponse> count = co_await std::move(count_call);
    if (!count) co_return SessionEnd::not_running();
    if (count->status == 403) co_return SessionEnd::blocked();
    if (count->status != 200) co_return SessionEnd::too_old();
  } else {
    co_return SessionEnd::not_running();
  }

  // X-Plane's own datarefs in one request; the datarefs of one aircraft's plugin apart, so that
  // every other aircraft's session needs that one request for the rest.
  auto lookup = lookup_dataref_ids(link, api_version, xplane_simulator_dataref_names());
  Result<DatarefIds, SessionEnd> ids = co_await std::move(lookup);
  if (!ids) co_return ids.error();
  if (auto missing = missing_required_names(*ids); !missing.empty()) {
    link.note(fmt::format("X-Plane has no dataref {}, which Trelon ACARS needs.", fmt::join(missing, ", ")));
    // An X-Plane recent enough to have them lost them some other way: updating it would not help.
    if (xplane_version && xplane_version_supported(*xplane_version)) {
      co_return SessionEnd::missing(missing_datarefs_text(*xplane_version, missing));
    }
    co_return SessionEnd::too_old();
  }
  auto addon_lookup = lookup_dataref_ids(link, api_version, xplane_addon_dataref_names());
  Result<DatarefIds, SessionEnd> addon_ids = co_await std::move(addon_lookup);
  if (!addon_ids) co_return addon_ids.error();
  ids->merge(*addon_ids);

  auto [host, port] = split_address(address);
  WsOptions ws_options;
  ws_options.open_timeout = link.options.open_timeout;
  ws_options.max_message_bytes = link.options.max_message_bytes;
  auto opening = XplaneSocket::open(link.ex, host, port, "/api/" + api_version, link.timers, ws_options, &link.stop);
  std::shared_ptr<XplaneSocket> socket = co_await std::move(opening);
  if (!socket) co_return SessionEnd::not_running();

  Subscription subscription = build_subscription(*ids);
  auto sending = socket->send_text(subscription.message);
  if (!co_await std::move(sending)) co_return SessionEnd::not_running();

  auto loop = update_loop(link, *socket, std::move(subscription), connected_text(xplane_version));
  const SessionEnd end = co_await std::move(loop);
  socket->close();
  co_return end;
}

rt::Task<void> run_xplane_link(std::shared_ptr<Link> link) {
  for (;;) {
    if (link->stop.stop_requested()) co_return;
    auto session = run_session(*link);
    const SessionEnd end = co_await std::move(session);
    if (link->stop.stop_requested()) co_return;
    auto [state, text] = xplane_status_text(end);
    link->status_if_changed(state, std::move(text));
    auto pause = link->timers.sleep_for(kRetryWait, &link->stop);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace

LinkStarter xplane_link_starter(rt::Runtime& runtime, XplaneLinkOptions options) {
  return [&runtime, options = std::move(options)](SimSender send, rt::StopSignal stop) {
    rt::asio::any_io_executor ex = rt::asio::make_strand(runtime.executor());
    auto link = std::make_shared<Link>(runtime, options, std::move(send), std::move(stop), ex);
    rt::spawn(ex, run_xplane_link(std::move(link)), "xplane-link");
  };
}

}  // namespace tre::sim::xplane
