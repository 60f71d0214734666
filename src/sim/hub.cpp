#include "sim/hub.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/channel.hpp"
#include "core/numeric.hpp"
#include "core/runtime.hpp"
#include "airports/airports.hpp"
#include "sim/sim_json.hpp"

namespace tre::sim {

void SampleSink::on_link_connection(SimKind, bool) {}
void SampleSink::on_sample(SimKind, const SimState&) {}
void SampleSink::on_sample_push() {}

namespace {

using Channel = rt::UnboundedChannel<SimMessage>;

// The latest knowledge of the links of one applied choice.
struct HubState {
  std::map<std::string_view, LinkStatus> statuses;  // by the key form of the simulator
  std::map<std::string_view, AircraftIdentity> aircraft;
  std::int64_t last_ui_ms = 0;  // atMs of the sample that last pushed the view
  std::optional<SimState> latest;
  std::optional<SimKind> active;
};

// Held by every sender of one choice; when the last link lets go, the channel closes, which ends
// that choice's hub task.
struct SenderCore {
  explicit SenderCore(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  ~SenderCore() { channel->close(); }
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  std::shared_ptr<Channel> channel;
};

}  // namespace

struct Hub::Impl {
  Impl(rt::Runtime& r, HubLinks l, std::shared_ptr<SampleSink> s)
      : runtime(r), links(std::move(l)), sink(std::move(s)) {}

  rt::Runtime& runtime;
  const HubLinks links;

  mutable std::mutex state_mutex;
  HubState state;

  std::mutex stop_mutex;
  std::optional<rt::StopSignal> stop;
  std::shared_ptr<Channel> channel;  // the current choice's channel, closed when it is replaced

  mutable std::mutex emitter_mutex;
  SimViewEmitter emitter;

  mutable std::mutex sink_mutex;
  std::shared_ptr<SampleSink> sink;

  // Held while one message is handled from start to end (sink and emitter calls included) and while
  // a new choice takes over, so a message of a replaced choice is either fully handled before the
  // switch or not at all.
  std::mutex dispatch_mutex;
  std::uint64_t generation = 0;  // under dispatch_mutex

  std::shared_ptr<SampleSink> current_sink() const {
    std::lock_guard lock(sink_mutex);
    return sink;
  }
};

namespace {

SimView build_view(const Hub::Impl& hub) {
  std::lock_guard lock(hub.state_mutex);
  const HubState& st = hub.state;
  SimView view;
  view.active = st.active;
  // The map is ordered by the key form already, which is the order the page expects.
  view.statuses.reserve(st.statuses.size());
  for (const auto& [key, status] : st.statuses) view.statuses.push_back(status);
  if (st.active) {
    auto found = st.aircraft.find(sim_kind_key(*st.active));
    if (found != st.aircraft.end()) view.info = found->second;
  }
  if (st.latest) {
    view.lat = st.latest->lat;
    view.lon = st.latest->lon;
    view.on_ground = st.latest->on_ground;
    if (auto nearest = airports::nearest_airport(st.latest->lat, st.latest->lon)) {
      view.nearest_icao = std::string(nearest->first.icao);
      view.nearest_nm = round_half_away_from_zero(nearest->second * 10.0) / 10.0;
    }
  }
  return view;
}

void publish(const Hub::Impl& hub) {
  // The emitter slot is taken before the view is built, so that views reach the page in the order
  // of the states they show: a view built earlier can never overtake a newer one.
  std::lock_guard lock(hub.emitter_mutex);
  SimView view = build_view(hub);
  if (hub.emitter) hub.emitter(view);
}

bool is_connected(const LinkStatus* status) {
  return status != nullptr && status->state == LinkState::Connected;
}

void handle_status(Hub::Impl& hub, StatusMessage msg) {
  bool was_connected = false;
  const bool now_connected = msg.state == LinkState::Connected;
  {
    std::lock_guard lock(hub.state_mutex);
    HubState& st = hub.state;
    auto key = sim_kind_key(msg.sim);
    auto stored = st.statuses.find(key);
    was_connected = stored != st.statuses.end() && is_connected(&stored->second);
    if (now_connected) {
      if (!st.active) st.active = msg.sim;
    } else if (st.active == msg.sim) {
      st.active.reset();
      for (const auto& [other_key, other] : st.statuses) {
        if (other.sim != msg.sim && is_connected(&other)) {
          st.active = other.sim;
          break;
        }
      }
      st.latest.reset();
    }
    st.statuses[key] = LinkStatus{msg.sim, msg.state, std::move(msg.text)};
  }
  if (was_connected != now_connected) {
    if (auto sink = hub.current_sink()) sink->on_link_connection(msg.sim, now_connected);
  }
  publish(hub);
}

void handle_aircraft(Hub::Impl& hub, AircraftMessage msg) {
  {
    std::lock_guard lock(hub.state_mutex);
    hub.state.aircraft[sim_kind_key(msg.sim)] = std::move(msg.identity);
  }
  publish(hub);
}

void handle_sample(Hub::Impl& hub, SampleMessage msg) {
  bool push = false;
  {
    std::lock_guard lock(hub.state_mutex);
    HubState& st = hub.state;
    if (st.active != msg.sim) return;
    st.latest = msg.state;
    // Sample time, not arrival time: a burst of buffered samples pushes as often as it covers
    // seconds of flight.
    push = msg.state.at_ms - st.last_ui_ms >= 1000;
    if (push) st.last_ui_ms = msg.state.at_ms;
  }
  auto sink = hub.current_sink();
  if (sink) sink->on_sample(msg.sim, msg.state);
  if (push) {
    if (sink) sink->on_sample_push();
    publish(hub);
  }
}

void handle(Hub::Impl& hub, SimMessage message) {
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StatusMessage>) {
          handle_status(hub, std::move(m));
        } else if constexpr (std::is_same_v<M, AircraftMessage>) {
          handle_aircraft(hub, std::move(m));
        } else {
          handle_sample(hub, std::move(m));
        }
      },
      std::move(message));
}

// One applied choice's hub task: ends when the choice is replaced or every link has ended.
rt::Task<void> run_hub(std::shared_ptr<Channel> channel, rt::StopSignal stop,
                       std::shared_ptr<Hub::Impl> hub, std::uint64_t generation) {
  for (;;) {
    std::optional<SimMessage> message = co_await channel->receive();
    if (!message || stop.stop_requested()) co_return;
    std::lock_guard lock(hub->dispatch_mutex);
    if (hub->generation != generation) co_return;
    handle(*hub, std::move(*message));
  }
}

}  // namespace

Hub::Hub(rt::Runtime& runtime, HubLinks links, std::shared_ptr<SampleSink> sink)
    : impl_(std::make_shared<Impl>(runtime, std::move(links), std::move(sink))) {}

// The hub task may still hold the state; stop the links so they and the task wind down.
Hub::~Hub() { stop_sim_links(*this); }

void stop_sim_links(Hub& hub) {
  Hub::Impl& impl = hub.impl();
  std::lock_guard lock(impl.stop_mutex);
  if (impl.stop) impl.stop->request_stop();
  if (impl.channel) impl.channel->close();
}

void set_sample_sink(Hub& hub, std::shared_ptr<SampleSink> sink) {
  std::lock_guard lock(hub.impl().sink_mutex);
  hub.impl().sink = std::move(sink);
}

void set_sim_view_emitter(Hub& hub, SimViewEmitter emitter) {
  std::lock_guard lock(hub.impl().emitter_mutex);
  hub.impl().emitter = std::move(emitter);
}

void apply_sim_setting(Hub& hub, SimChoice choice) {
  Hub::Impl& impl = hub.impl();
  std::shared_ptr<Hub::Impl> shared = hub.shared_impl();
  std::uint64_t generation = 0;
  rt::StopSignal stop;
  auto channel = Channel::make();
  {
    // Waits for a message being handled to finish; later ones of the old choice see the new
    // generation and are dropped.
    std::lock_guard dispatch(impl.dispatch_mutex);
    generation = ++impl.generation;
    {
      std::lock_guard lock(impl.stop_mutex);
      if (impl.stop) impl.stop->request_stop();
      if (impl.channel) impl.channel->close();
      impl.stop = stop;
      impl.channel = channel;
    }
    {
      std::lock_guard lock(impl.state_mutex);
      impl.state = HubState{};
    }
  }

  std::vector<const LinkStarter*> starters;
  if (choice != SimChoice::Xplane) starters.push_back(&impl.links.msfs);
  if (choice != SimChoice::Msfs) starters.push_back(&impl.links.xplane);
  {
    auto core = std::make_shared<SenderCore>(channel);
    for (const LinkStarter* start : starters) {
      if (!*start) continue;
      SimSender send = [core](SimMessage message) { return core->channel->send(std::move(message)); };
      (*start)(std::move(send), stop);
    }
  }
  rt::spawn(impl.runtime, run_hub(channel, stop, shared, generation), "hub");
  publish(impl);
}

SimView build_sim_view(const Hub& hub) { return build_view(hub.impl()); }

void publish_sim_view(const Hub& hub) { publish(hub.impl()); }

std::optional<HubSnapshot> read_hub_sim(const Hub& hub) {
  const Hub::Impl& impl = hub.impl();
  std::lock_guard lock(impl.state_mutex);
  const HubState& st = impl.state;
  if (!st.active || !st.latest) return std::nullopt;
  HubSnapshot snap{*st.latest, *st.active, {}};
  auto found = st.aircraft.find(sim_kind_key(*st.active));
  if (found != st.aircraft.end()) snap.aircraft = found->second;
  return snap;
}

json::Json sim_view_json(const SimView& view) {
  json::Json out = json::Json::object();
  out["active"] = view.active ? sim_kind_to_json(*view.active) : json::Json(nullptr);
  json::Json statuses = json::Json::array();
  for (const auto& status : view.statuses) statuses.push_back(link_status_json(status));
  out["statuses"] = std::move(statuses);
  if (view.info) {
    json::Json info = json::Json::object();
    info["aircraftIcao"] = view.info->icao;
    info["tail"] = view.info->tail;
    info["title"] = view.info->title;
    out["info"] = std::move(info);
  } else {
    out["info"] = nullptr;
  }
  out["lat"] = json::or_null(view.lat);
  out["lon"] = json::or_null(view.lon);
  out["onGround"] = json::or_null(view.on_ground);
  out["nearestIcao"] = json::or_null(view.nearest_icao);
  out["nearestNm"] = json::or_null(view.nearest_nm);
  return out;
}

json::Json get_sim(const Hub& hub) { return sim_view_json(build_sim_view(hub)); }

}  // namespace tre::sim
