#include "sim/xplane/xplane_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "net/http.hpp"
#include "sim/hub.hpp"
#include "sim/xplane/xplane_datarefs.hpp"

namespace tre::sim::xplane {
namespace {

using namespace std::chrono_literals;
using fake::XpReply;
using fake::XplaneServer;

const std::string kNotRunningText(kNotRunning);
const std::string kBlockedText(kBlocked);
const std::string kTooOldText(kTooOld);
const std::string kRefusedText(kRefused);

// What the link sent, with a way to wait for it; `ended` is set once the link has let go of its
// sender, which it does only when its task is over.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SimMessage> messages;
  std::vector<std::string> logs;
  std::promise<void> ended;

  // The lines logged that hold `part`.
  std::vector<std::string> logged(std::string_view part) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& line : logs) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : messages) {
      if (const T* x = std::get_if<T>(&m)) out.push_back(*x);
    }
    return out;
  }
  // Blocks until the link has sent `n` messages of that kind; the n-th.
  template <class T>
  T wait_nth(std::size_t n) {
    std::unique_lock lock(mutex);
    auto count = [&] {
      std::size_t c = 0;
      for (const auto& m : messages) c += std::holds_alternative<T>(m) ? 1 : 0;
      return c;
    };
    if (!changed.wait_for(lock, 60s, [&] { return count() >= n; })) throw std::runtime_error("the link sent too little");
    std::size_t c = 0;
    for (const auto& m : messages) {
      if (std::holds_alternative<T>(m) && ++c == n) return std::get<T>(m);
    }
    throw std::logic_error("unreachable");
  }
};

// The manual timers keep a finished wait until they next look at their sleepers, and a wait holds
// the link's strand: dropped here, once the link has ended, because the strand must go before the
// runtime that made it.
void drop_finished_waits(const rt::ManualTimers& timers) { (void)timers.sleepers(); }

struct EndMark {
  explicit EndMark(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
  ~EndMark() { probe->ended.set_value(); }
  std::shared_ptr<Probe> probe;
};

// One running link against the stand-in, on manual time.
class LinkRun {
 public:
  explicit LinkRun(XplaneServer& xp, XplaneLinkOptions options = {}) {
    if (options.address == "localhost:8086") options.address = xp.address();
    options.timers = &timers;
    options.clock = &clock;
    options.log = [probe = probe](const std::string& line) {
      std::lock_guard lock(probe->mutex);
      probe->logs.push_back(line);
    };
    auto mark = std::make_shared<EndMark>(probe);
    SimSender send = [mark](SimMessage m) {
      std::lock_guard lock(mark->probe->mutex);
      mark->probe->messages.push_back(std::move(m));
      mark->probe->changed.notify_all();
      return true;
    };
    xplane_link_starter(runtime, options)(std::move(send), stop);
  }
  ~LinkRun() {
    stop.request_stop();
    probe->ended.get_future().wait();
    drop_finished_waits(timers);
  }

  StatusMessage status(std::size_t n) { return probe->wait_nth<StatusMessage>(n); }
  SampleMessage sample(std::size_t n) { return probe->wait_nth<SampleMessage>(n); }
  std::size_t status_count() { return probe->all<StatusMessage>().size(); }
  // Moves time on once the link is parked, then waits until it has parked again.
  void advance(rt::SteadyDuration d) {
    timers.wait_for_sleepers(1);
    clock.advance_ms(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    timers.advance(d);
    timers.wait_for_sleepers(1);
  }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  rt::ManualTimers timers;
  FakeClock clock{1'746'093'600'000, 500.0};
  rt::StopSignal stop;
  rt::Runtime runtime{2, 2};  // last: its threads are joined before the rest goes
};

std::string websocket_path(const XplaneServer& xp) {
  for (const auto& r : xp.requests()) {
    if (r.header("Upgrade")) return r.path;
  }
  return "";
}

SimState parked_sample() {
  SimState s;
  s.lat = 50.9014;
  s.lon = 4.4844;
  s.alt_ft = 184;
  s.agl_ft = 0;
  s.on_ground = true;
  s.parking_brake = true;
  s.engine_count = 2;
  s.fuel_kg = 6200;
  s.weight_kg = 61000;
  s.doors_open = true;
  return s;
}

// Waits for the subscription, then has the stand-in send the parked aircraft and waits for its
// sample: from then on every frame sent so far has been handled.
void first_sample(XplaneServer& xp, LinkRun& link) {
  xp.wait_for_subscriptions(1);
  xp.set_sample(parked_sample());
  xp.send_update();
  link.sample(1);
}

DatarefIds stand_in_ids(const XplaneServer& xp) {
  DatarefIds ids;
  for (const auto& name : fake::known_dataref_names()) {
    if (auto id = xp.dataref_id(name)) ids[name] = *id;
  }
  return ids;
}

TEST(XplaneLink, ConnectsSubscribesAndSendsSamples) {
  XplaneServer xp;
  LinkRun link(xp);
  const std::string subscription = xp.wait_for_subscriptions(1);
  EXPECT_EQ(subscription, build_subscription(stand_in_ids(xp)).message);
  EXPECT_EQ(link.status(1), (StatusMessage{SimKind::Xplane, LinkState::Connected, "Connected to X-Plane 12.1.4"}));
  EXPECT_EQ(websocket_path(xp), "/api/v2");

  auto caps = xp.requests_to("/api/capabilities");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].header("Accept"), "application/json");
  // X-Plane's own datarefs in one request, the Challenger 650 plugin's apart.
  auto lookups = xp.requests_to("/api/v2/datarefs");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].query_values("filter[name]"), xplane_simulator_dataref_names());
  EXPECT_EQ(lookups[1].query_values("filter[name]"), xplane_addon_dataref_names());
  for (const auto& lookup : lookups) {
    EXPECT_EQ(lookup.query_values("fields"), std::vector<std::string>{"id,name"});
    EXPECT_EQ(lookup.header("Accept"), "application/json");
  }

  xp.set_sample(parked_sample());
  xp.send_update();
  const SampleMessage got = link.sample(1);
  EXPECT_EQ(got.sim, SimKind::Xplane);
  EXPECT_NEAR(got.state.lat, 50.9014, 1e-9);
  EXPECT_NEAR(got.state.alt_ft, 184, 1e-6);
  EXPECT_TRUE(got.state.on_ground);
  EXPECT_EQ(got.state.doors_open, std::optional<bool>(true));
  EXPECT_EQ(got.state.at_ms, 1'746'093'600'000);
  EXPECT_EQ(got.state.t, 500.0);
  const auto aircraft = link.probe->all<AircraftMessage>();
  ASSERT_EQ(aircraft.size(), 1u);
  EXPECT_EQ(aircraft[0].identity, (AircraftIdentity{"B738", "TV-ABC", "Boeing 737-800"}));
  EXPECT_EQ(link.status_count(), 1u);
  EXPECT_EQ(xp.received().size(), 1u);  // the subscription is all the link ever sends
}

// The answers of the REST side and the status each leads to.
TEST(XplaneLink, RestAnswersDecideTheStatus) {
  struct Case {
    const char* name;
    std::function<void(XplaneServer&)> setup;
    LinkState state;
    std::string text;
    std::string ws_path;  // for the cases that connect
    std::string logged = "";  // a line the link logs, for the cases that end
  };
  // An optional dataref X-Plane does not know: the list is answered 404 and each name asked alone.
  const auto name_by_name = [](XplaneServer& x) { x.forget_dataref("sim/time/is_in_replay"); };
  const std::string latitude = "sim/flightmodel/position/latitude";
  const std::vector<Case> cases{
      {"capabilities 403", [](XplaneServer& x) { x.set_reply("/api/capabilities", XpReply{403, "{}"}); },
       LinkState::Blocked, kBlockedText, ""},
      {"capabilities 500", [](XplaneServer& x) { x.set_reply("/api/capabilities", XpReply{500, "{}"}); },
       LinkState::Waiting, kNotRunningText, ""},
      {"capabilities not JSON", [](XplaneServer& x) { x.set_reply("/api/capabilities", XpReply{200, "<html>"}); },
       LinkState::Waiting, kNotRunningText, ""},
      {"capabilities without api", [](XplaneServer& x) { x.set_reply("/api/capabilities", XpReply{200, R"({"x":1})"}); },
       LinkState::Waiting, kNotRunningText, ""},
      {"older API", [](XplaneServer& x) { x.set_reply("/api/capabilities", XpReply{404, "{}"}); },
       LinkState::Connected, "Connected to X-Plane", "/api/v1"},
      {"older API without count", [](XplaneServer& x) {
         x.set_reply("/api/capabilities", XpReply{404, "{}"});
         x.set_reply("/api/v1/datarefs/count", XpReply{404, "{}"});
       }, LinkState::Unavailable, kTooOldText, ""},
      {"older API blocked", [](XplaneServer& x) {
         x.set_reply("/api/capabilities", XpReply{404, "{}"});
         x.set_reply("/api/v1/datarefs/count", XpReply{403, "{}"});
       }, LinkState::Blocked, kBlockedText, ""},
      {"v1 only", [](XplaneServer& x) { x.set_capabilities({"v1"}, "12.1.2"); },
       LinkState::Connected, "Connected to X-Plane 12.1.2", "/api/v1"},
      {"unknown versions, no X-Plane version", [](XplaneServer& x) { x.set_capabilities({"v3"}, std::nullopt); },
       LinkState::Connected, "Connected to X-Plane", "/api/v1"},
      {"lookup 403", [](XplaneServer& x) { x.set_reply("/api/v2/datarefs", XpReply{403, "{}"}); },
       LinkState::Blocked, kBlockedText, "", "X-Plane refused the lookup of 39 datarefs (HTTP 403)."},
      {"lookup 500", [](XplaneServer& x) { x.set_reply("/api/v2/datarefs", XpReply{500, "{}"}); },
       LinkState::Waiting, kNotRunningText, "", "X-Plane answered the lookup of 39 datarefs with HTTP 500."},
      {"lookup unreadable", [](XplaneServer& x) { x.set_reply("/api/v2/datarefs", XpReply{200, R"({"data":[{"id":"1"}]})"}); },
       LinkState::Waiting, kNotRunningText, "", "X-Plane's answer to the lookup of 39 datarefs could not be read"},
      // X-Plane says it is recent enough: updating it would not help, the dataref is named.
      {"a required dataref missing", [](XplaneServer& x) { x.forget_dataref("sim/flightmodel/weight/m_total"); },
       LinkState::Unavailable,
       "X-Plane 12.1.4 has no dataref sim/flightmodel/weight/m_total, which Trelon ACARS needs to follow a "
       "flight. Check the crew site for an update of Trelon ACARS.", "",
       "X-Plane has no dataref sim/flightmodel/weight/m_total, which Trelon ACARS needs."},
      {"required datarefs missing on a version before 12.1.1", [](XplaneServer& x) {
         x.set_capabilities({"v1", "v2"}, "12.1.0");
         x.forget_dataref("sim/flightmodel/weight/m_total");
       }, LinkState::Unavailable, kTooOldText, ""},
      {"required datarefs missing, no version told", [](XplaneServer& x) {
         x.set_reply("/api/capabilities", XpReply{404, "{}"});
         x.forget_dataref("sim/flightmodel/weight/m_total");
       }, LinkState::Unavailable, kTooOldText, ""},
      {"a single lookup 403", [&](XplaneServer& x) {
         name_by_name(x);
         x.set_single_lookup_reply(latitude, XpReply{403, "{}"});
       }, LinkState::Blocked, kBlockedText, "", "X-Plane refused the lookup of " + latitude + " (HTTP 403)."},
      {"a single lookup 500", [&](XplaneServer& x) {
         name_by_name(x);
         x.set_single_lookup_reply(latitude, XpReply{500, "{}"});
       }, LinkState::Waiting, kNotRunningText, "", "X-Plane answered the lookup of " + latitude + " with HTTP 500."},
      {"the WebSocket path missing", [](XplaneServer& x) { x.set_capabilities({"v1", "v2", "v9"}, "12.3.0");
         x.set_reply("/api/v2", XpReply{404, "{}"}); },
       LinkState::Waiting, kNotRunningText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XplaneServer xp;
    c.setup(xp);
    LinkRun link(xp);
    EXPECT_EQ(link.status(1), (StatusMessage{SimKind::Xplane, c.state, c.text}));
    if (!c.ws_path.empty()) {
      EXPECT_EQ(websocket_path(xp), c.ws_path);
      EXPECT_EQ(xp.requests_to(c.ws_path + "/datarefs").size(), 2u);
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(link.probe->logged(c.logged).size(), 1u) << c.logged;
    }
    if (c.name == std::string("older API")) {
      auto count = xp.requests_to("/api/v1/datarefs/count");
      ASSERT_EQ(count.size(), 1u);
      EXPECT_EQ(count[0].header("Accept"), "application/json");
    }
  }
}

TEST(XplaneLink, ClosedPortReportsOnceAndKeepsTrying) {
  std::string address;
  {
    XplaneServer gone;
    address = gone.address();
  }
  XplaneServer unused;
  XplaneLinkOptions options;
  options.address = address;
  LinkRun link(unused, options);
  EXPECT_EQ(link.status(1), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  link.advance(5s);
  link.advance(5s);
  EXPECT_EQ(link.status_count(), 1u);
}

TEST(XplaneLink, ConnectsOnItsOwnOnceTheBlockIsLifted) {
  XplaneServer xp;
  xp.set_reply("/api/capabilities", XpReply{403, "{}"});
  LinkRun link(xp);
  EXPECT_EQ(link.status(1).state, LinkState::Blocked);
  link.advance(5s);
  EXPECT_EQ(link.status_count(), 1u);  // still blocked: said once
  xp.set_reply("/api/capabilities", std::nullopt);
  link.timers.wait_for_sleepers(1);
  link.timers.advance(5s);
  EXPECT_EQ(link.status(2), (StatusMessage{SimKind::Xplane, LinkState::Connected, "Connected to X-Plane 12.1.4"}));
}

TEST(XplaneLink, LookupRefusedForOneNameAsksNameByName) {
  XplaneServer xp;
  const std::string missing = "sim/flightmodel2/position/pressure_altitude";
  xp.forget_dataref(missing);
  LinkRun link(xp);
  const std::string subscription = xp.wait_for_subscriptions(1);
  EXPECT_EQ(link.status(1).state, LinkState::Connected);
  const auto names = xplane_simulator_dataref_names();
  auto lookups = xp.requests_to("/api/v2/datarefs");
  ASSERT_EQ(lookups.size(), 1 + names.size() + 1);
  EXPECT_EQ(lookups[0].query_values("filter[name]"), names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lookups[i + 1].query_values("filter[name]"), std::vector<std::string>{names[i]});
    EXPECT_EQ(lookups[i + 1].query_values("fields"), std::vector<std::string>{"id,name"});
  }
  EXPECT_EQ(lookups.back().query_values("filter[name]"), xplane_addon_dataref_names());
  DatarefIds ids = stand_in_ids(xp);
  EXPECT_FALSE(ids.contains(missing));
  EXPECT_EQ(subscription, build_subscription(ids).message);
  EXPECT_TRUE(link.probe->logged("").empty());  // X-Plane's 404 for an unknown name is no fault
}

// An aircraft without the Challenger 650's shared-cockpit plugin (nearly every one): X-Plane's own
// datarefs still come in one request; only the plugin's three are asked for again, one by one.
TEST(XplaneLink, AnAircraftWithoutThePluginNeedsOneLookupForTheRest) {
  XplaneServer xp;
  for (const auto& name : xplane_addon_dataref_names()) xp.forget_dataref(name);
  LinkRun link(xp);
  const std::string subscription = xp.wait_for_subscriptions(1);
  EXPECT_EQ(link.status(1).state, LinkState::Connected);
  auto lookups = xp.requests_to("/api/v2/datarefs");
  ASSERT_EQ(lookups.size(), 5u);
  EXPECT_EQ(lookups[0].query_values("filter[name]"), xplane_simulator_dataref_names());
  EXPECT_EQ(lookups[1].query_values("filter[name]"), xplane_addon_dataref_names());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lookups[i + 2].query_values("filter[name]"), std::vector<std::string>{xplane_addon_dataref_names()[i]});
  }
  EXPECT_EQ(subscription, build_subscription(stand_in_ids(xp)).message);
}

TEST(XplaneLink, CloseEndsTheSessionAndTheLinkReconnects) {
  XplaneServer xp;
  LinkRun link(xp);
  xp.wait_for_subscriptions(1);
  EXPECT_EQ(link.status(1).state, LinkState::Connected);
  xp.close_websockets();
  EXPECT_EQ(link.status(2), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  const std::string closed = "X-Plane closed the connection, or reading from it failed: the session ended.";
  EXPECT_EQ(link.probe->logged(closed).size(), 1u) << "the log says why the session ended";
  link.timers.wait_for_sleepers(1);
  link.timers.advance(5s);
  xp.wait_for_subscriptions(2);
  EXPECT_EQ(link.status(3).state, LinkState::Connected);
  // A dropped connection (no close frame) ends the session the same way.
  xp.drop_websockets();
  EXPECT_EQ(link.status(4), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  EXPECT_EQ(link.probe->logged(closed).size(), 2u) << "each session's end, after it had connected";
}

// X-Plane sends only what changed: a paused or parked simulator sends nothing at all. The link's
// pings, and X-Plane's pongs, keep such a session for as long as it lasts.
TEST(XplaneLink, AStillSimulatorStaysConnectedForMinutes) {
  XplaneServer xp;
  LinkRun link(xp);
  first_sample(xp, link);
  // Second by second for five minutes: a ping of the link's every 10 s, answered. The link reads
  // the pong on its own threads; once it has answered a ping of the stand-in's, it has read all
  // that came before, and time goes on.
  for (std::size_t ping = 1; ping <= 30; ++ping) {
    for (int second = 0; second < 10; ++second) {
      link.advance(1s);
      xp.send_update();  // nothing changed: nothing is sent
    }
    xp.wait_for_pings(ping);
    xp.send_ping();
    xp.wait_for_pongs(ping);
  }
  EXPECT_EQ(link.status_count(), 1u);
  EXPECT_EQ(xp.websocket_attempts(), 1u);
  const auto samples = link.probe->all<SampleMessage>();
  EXPECT_GE(samples.size(), 30u);  // the last values went out again all along
  EXPECT_NEAR(samples.back().state.lat, 50.9014, 1e-9);
}

// A hung X-Plane answers no ping: the session ends once nothing came for more than 30 s.
TEST(XplaneLink, AHungSimulatorEndsTheSessionAfterItsSilenceLimit) {
  XplaneServer xp;
  LinkRun link(xp);
  first_sample(xp, link);  // every frame so far is handled: the last one came at the start
  xp.set_hung(true);
  link.advance(10s);
  link.advance(10s);
  link.advance(10s);
  EXPECT_EQ(link.status_count(), 1u);  // 30.0 s exactly does not end it
  EXPECT_GE(link.probe->all<SampleMessage>().size(), 2u);  // the quiet values went out again
  EXPECT_TRUE(link.probe->logged("").empty());
  link.advance(1s);
  EXPECT_EQ(link.status(2), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  EXPECT_EQ(link.probe->logged(""),
            std::vector<std::string>{"X-Plane sent nothing for more than 30 s: the session ended."});
  // The link did ping: the stand-in reads it once it runs again (the rest went with the closed
  // connection).
  xp.set_hung(false);
  xp.wait_for_pings(1);
}

// X-Plane refuses a subscription naming an id it no longer knows (a plugin's dataref gone with the
// aircraft it came with): no data can come, so the badge says so instead of "Connected", and the
// next session looks the ids up afresh.
TEST(XplaneLink, ARefusedSubscriptionIsNamedAndLogged) {
  XplaneServer xp;
  xp.set_refuse_subscriptions(true);
  LinkRun link(xp);
  const std::string subscription = xp.wait_for_subscriptions(1);
  EXPECT_EQ(link.status(1), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kRefusedText}));
  const auto logged = link.probe->logged("X-Plane refused the subscription ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(subscription), std::string::npos);
  EXPECT_NE(logged[0].find(R"("invalid_dataref_id")"), std::string::npos);
  EXPECT_NE(logged[0].find("doesn't exist"), std::string::npos);
  xp.wait_for_closed(1);

  xp.set_refuse_subscriptions(false);
  link.timers.wait_for_sleepers(1);
  link.timers.advance(5s);
  EXPECT_EQ(link.status(2), (StatusMessage{SimKind::Xplane, LinkState::Connected, "Connected to X-Plane 12.1.4"}));
  EXPECT_EQ(xp.requests_to("/api/v2/datarefs").size(), 4u);  // looked up again
  EXPECT_EQ(link.status_count(), 2u);
}

TEST(XplaneLink, PingsKeepAQuietSessionAlive) {
  XplaneServer xp;
  LinkRun link(xp);
  first_sample(xp, link);
  for (std::size_t i = 1; i <= 4; ++i) {
    link.advance(10s);
    xp.send_ping();
    xp.wait_for_pongs(i);
  }
  link.advance(5s);  // 45 s after the last value, 5 s after the last ping
  EXPECT_EQ(link.status_count(), 1u);
}

TEST(XplaneLink, ForeignAndMalformedMessagesAreIgnored) {
  XplaneServer xp;
  LinkRun link(xp);
  first_sample(xp, link);
  xp.send_text("{not json");
  xp.send_text(R"({"type":"dataref_update_values","data":{"abc":1,"-5":2,"99":3}})");
  xp.send_text(R"({"type":"something_else"})");
  xp.send_binary("\x01\x02");
  SimState moved = parked_sample();
  moved.lat = 50.95;
  xp.set_sample(moved);
  xp.send_update();  // same instant as the first sample: stored, sent with the next tick
  // The link reads the ping only after handing on everything before it.
  xp.send_ping();
  xp.wait_for_pongs(1);
  link.advance(1s);
  EXPECT_NEAR(link.sample(2).state.lat, 50.95, 1e-9);
  EXPECT_EQ(link.status_count(), 1u);
}

TEST(XplaneLink, OversizedMessageEndsTheSession) {
  XplaneServer xp;
  XplaneLinkOptions options;
  options.max_message_bytes = 64 * 1024;
  LinkRun link(xp, options);
  xp.wait_for_subscriptions(1);
  EXPECT_EQ(link.status(1).state, LinkState::Connected);
  xp.send_text(R"({"type":"dataref_update_values","data":{"1":")" + std::string(100 * 1024, 'x') + "\"}}");
  EXPECT_EQ(link.status(2), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  xp.wait_for_closed(1);
}

TEST(XplaneLink, UnansweredOpeningHandshakeTimesOut) {
  XplaneServer xp;
  xp.set_websocket_mode(fake::WebSocketMode::NeverHandshake);
  LinkRun link(xp);
  xp.wait_for_websocket_attempts(1);
  link.timers.wait_for_sleepers(1);
  link.timers.advance(4s);
  EXPECT_EQ(link.status(1), (StatusMessage{SimKind::Xplane, LinkState::Waiting, kNotRunningText}));
  // And the next attempt, once X-Plane answers again, connects.
  xp.set_websocket_mode(fake::WebSocketMode::Normal);
  link.timers.wait_for_sleepers(1);
  link.timers.advance(5s);
  EXPECT_EQ(link.status(2).state, LinkState::Connected);
}

TEST(XplaneLink, StopEndsTheLinkWithoutAStatus) {
  XplaneServer xp;
  auto link = std::make_unique<LinkRun>(xp);
  xp.wait_for_subscriptions(1);
  EXPECT_EQ(link->status(1).state, LinkState::Connected);
  auto probe = link->probe;
  link.reset();  // sets the stop signal and waits for the link to let go
  EXPECT_EQ(probe->all<StatusMessage>().size(), 1u);
  xp.wait_for_closed(1);
}

// A stretch of a scripted flight replayed through the real link: the samples arrive as flown.
TEST(XplaneLink, ReplayedFlightReachesTheLinkSampleBySample) {
  auto script = testing::load_flight_script(testing::fixture_path("flights/takeoff.flight"));
  ASSERT_TRUE(script) << script.error().message;
  XplaneServer xp;
  LinkRun link(xp);
  xp.wait_for_subscriptions(1);
  const std::size_t n = std::min<std::size_t>(script->samples.size(), 40);
  for (std::size_t i = 0; i < n; ++i) {
    xp.set_sample(script->samples[i]);
    xp.send_update();
    const SimState got = link.sample(i + 1).state;
    EXPECT_NEAR(got.lat, script->samples[i].lat, 1e-9) << i;
    EXPECT_NEAR(got.gs_kt, script->samples[i].gs_kt, 1e-6) << i;
    EXPECT_EQ(got.on_ground, script->samples[i].on_ground) << i;
    // 100 ms on: the next update is due at once, and the 1 s tick finds nothing quiet to repeat.
    link.clock.advance_ms(100);
    link.timers.advance(100ms);
  }
  EXPECT_EQ(link.probe->all<SampleMessage>().size(), n);
}

// The program hands the link its shared HTTP client, whose transfers run on the runtime's threads:
// the link's requests go through that client, not one with a network thread of its own.
TEST(XplaneLink, RequestsGoThroughTheGivenClient) {
  rt::Runtime client_runtime{1, 1};
  auto http = std::make_shared<const net::HttpClient>(client_runtime);
  XplaneServer xp;
  {
    XplaneLinkOptions options;
    options.http = http;
    LinkRun link(xp, options);
    first_sample(xp, link);
  }
  EXPECT_GE(http->connections_opened(), 1u);
  EXPECT_EQ(http.use_count(), 1) << "the ended link let go of the client";
}

// The link as the hub starts it: the simulator view shows X-Plane connected and the position.
TEST(XplaneLink, SamplesReachTheHub) {
  XplaneServer xp;
  rt::ManualTimers timers;
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SimView> views;
  {
    rt::Runtime runtime{2, 2};
    XplaneLinkOptions options;
    options.address = xp.address();
    options.timers = &timers;
    options.clock = &clock;
    // The sender the link holds marks its end, as in LinkRun.
    auto probe = std::make_shared<Probe>();
    auto starter = [inner = xplane_link_starter(runtime, options), probe](SimSender send, rt::StopSignal stop) {
      auto mark = std::make_shared<EndMark>(probe);
      inner([send = std::move(send), mark](SimMessage m) { return send(std::move(m)); }, std::move(stop));
    };
    Hub hub(HubLinks{{}, starter});
    set_sim_view_emitter(hub, [&](const SimView& v) {
      std::lock_guard lock(mutex);
      views.push_back(v);
      changed.notify_all();
    });
    apply_sim_setting(hub, SimChoice::Xplane);
    xp.wait_for_subscriptions(1);
    xp.set_sample(parked_sample());
    xp.send_update();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !views.empty() && views.back().lat.has_value(); }));
    const SimView view = views.back();
    lock.unlock();
    EXPECT_EQ(view.active, std::optional<SimKind>(SimKind::Xplane));
    ASSERT_EQ(view.statuses.size(), 1u);
    EXPECT_EQ(view.statuses[0], (LinkStatus{SimKind::Xplane, LinkState::Connected, "Connected to X-Plane 12.1.4"}));
    ASSERT_TRUE(view.info.has_value());
    EXPECT_EQ(view.info->icao, "B738");
    EXPECT_EQ(view.nearest_icao, std::optional<std::string>("EBBR"));
    auto snapshot = read_hub_sim(hub);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->sim, SimKind::Xplane);
    EXPECT_NEAR(snapshot->state.lat, 50.9014, 1e-9);
    // A new choice stops the link: its WebSocket goes.
    apply_sim_setting(hub, SimChoice::Msfs);
    xp.wait_for_closed(1);
    probe->ended.get_future().wait();
    drop_finished_waits(timers);
  }
}

}  // namespace
}  // namespace tre::sim::xplane
