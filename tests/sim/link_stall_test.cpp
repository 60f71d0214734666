// A stall of our own program (stopped, swapping, held in a debugger) while a simulator link runs:
// the simulator goes on sending, its frames wait in the link's socket, and on resume the link reads
// them in a burst. The golden gate-to-gate flight flown through the real links against their
// stand-ins, with the link held up at the takeoff roll or in cruise and the samples fed to the
// tracker: the stall must be a silence, never a jump. The first sample after the stall is the
// newest state, no TELEPORT, OFF recorded, and the flight ends on block with the figures of the
// same flight flown without the stall.
//
// Both links run on manual time: the X-Plane link on manual timers and a fake clock, the
// Microsoft Flight Simulator link on the stand-in SimConnect server's clock. Holding the link is
// holding its thread: the runtime's one task thread for X-Plane, the link's own thread in its idle
// wait for SimConnect. The simulators' frames of the stall then really wait in the kernel's socket
// buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "fakes/simconnect/show_sample.hpp"
#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight/tracker/events.hpp"
#include "flight/tracker/score.hpp"
#include "flight/tracker/track.hpp"
#include "flight/tracker/tracker.hpp"
#include "flight_script.hpp"
#include "sim/msfs/msfs_link.hpp"
#include "sim/xplane/xplane_link.hpp"

namespace tre::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // a stuck link fails the test instead of hanging the suite

const ::tre::testing::FlightScript& gate_to_gate() {
  static const ::tre::testing::FlightScript script = [] {
    auto loaded = ::tre::testing::load_flight_script(::tre::testing::fixture_path("flights/gate_to_gate.flight"));
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }();
  return script;
}

double script_seconds(std::size_t i) {
  const auto& ms = gate_to_gate().sample_ms;
  return static_cast<double>(ms[i] - ms[0]) / 1000.0;
}

// What the tracker made of a flight's samples.
struct Flown {
  flight::Tracker tracker;
  std::vector<std::string> codes;
  std::vector<std::string> messages;
};

Flown track(const std::vector<SimState>& samples) {
  const auto& script = gate_to_gate();
  Flown f{flight::new_tracker(flight::PlanInfo{script.dep_icao, script.arr_icao, script.alt_icao},
                              script.cruise_level),
          {},
          {}};
  for (const auto& s : samples) {
    for (const auto& e : flight::track_sample(f.tracker, s)) {
      f.codes.emplace_back(flight::event_code_name(e.code));
      f.messages.push_back(e.message);
    }
  }
  return f;
}

// The stall: `stall_s` seconds of real time with the simulator at `rate`, starting at the script's
// second `at_s`.
struct StallCase {
  const char* name;
  double rate;
  double stall_s;
  double at_s;
};

// 515 s is the middle of the takeoff roll (lift-off at 531 s); 1200 and 1300 s lie in the cruise
// (top of climb 1121 s, top of descent 1519 s), far enough from its end for the longest stall.
const StallCase kCases[] = {
    {"Roll20x3s", 20, 3, 515},   {"Cruise20x3s", 20, 3, 1300}, {"Roll60x5s", 60, 5, 515},
    {"Cruise60x5s", 60, 5, 1200}, {"Roll1x10s", 1, 10, 515},    {"Cruise1x10s", 1, 10, 1300},
    {"Roll1x30s", 1, 30, 515},   {"Cruise1x30s", 1, 30, 1300},
};

// What a link is fed: the script's samples from `from` to before `to`, at `rate`, with the link
// held up for `stall`; `moved` reshapes a sample (by index) as the simulator shows it.
struct Replay {
  Replay(double r, std::optional<StallCase> s = std::nullopt) : rate(r), stall(s) {}
  double rate = 1;
  std::optional<StallCase> stall;
  std::size_t from = 0;
  std::size_t to = SIZE_MAX;
  std::function<SimState(std::size_t, SimState)> moved;

  bool stalled(std::size_t i) const {
    if (!stall) return false;
    const double s = script_seconds(i);
    return s >= stall->at_s && s < stall->at_s + stall->stall_s * stall->rate;
  }
  SimState shown(std::size_t i) const { return moved ? moved(i, gate_to_gate().samples[i]) : gate_to_gate().samples[i]; }
  std::size_t end() const { return std::min(to, gate_to_gate().samples.size()); }
};

// A flight flown through a link: every sample in order, the index of the first sample after the
// stall, and the script sample the last frame of the stall showed.
struct LinkFlight {
  std::vector<SimState> samples;
  std::optional<std::size_t> first_after_stall;
  std::optional<std::size_t> newest_in_stall;
};

// The samples a link sent, with a way to wait for them.
struct Samples {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SimState> got;
  bool connected = false;

  SimSender sender() {
    return [this](SimMessage m) {
      std::lock_guard lock(mutex);
      if (auto* s = std::get_if<SampleMessage>(&m)) got.push_back(s->state);
      if (auto* s = std::get_if<StatusMessage>(&m)) connected = s->state == LinkState::Connected;
      changed.notify_all();
      return true;
    };
  }
  void wait_connected() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, [&] { return connected; })) throw std::runtime_error("not connected");
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, [&] { return got.size() >= n; })) {
      throw std::runtime_error("the link sent too few samples");
    }
  }
  std::vector<SimState> all() {
    std::lock_guard lock(mutex);
    return got;
  }
};

// ---- X-Plane ----------------------------------------------------------------------------------

// Holds the runtime's one task thread (a program that is stopped runs nothing), until released.
class RuntimeHold {
 public:
  explicit RuntimeHold(rt::Runtime& runtime) : state_(std::make_shared<State>()) {
    boost::asio::post(runtime.io(), [state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kPatience, [&] { return state_->entered; })) {
      throw std::runtime_error("the runtime was not held");
    }
  }
  ~RuntimeHold() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// The replay sends a frame every 0.1 s of the link's time (X-Plane's push rate), each covering
// `rate` tenths of a second of the flight; at 1x, one frame per second of the script.
LinkFlight fly_xplane(const Replay& replay) {
  const auto& script = gate_to_gate();
  const double rate = replay.rate;
  const std::size_t step = rate >= 10 ? static_cast<std::size_t>(std::lround(rate / 10)) : 1;
  const auto step_ms = static_cast<std::int64_t>(std::lround(1000.0 * static_cast<double>(step) / rate));
  fake::XplaneServer xp;
  Samples samples;
  rt::ManualTimers timers;
  FakeClock clock{script.epoch_ms, 500.0};
  rt::StopSignal stop;
  LinkFlight out;
  {
    rt::Runtime runtime{1, 1};
    xplane::XplaneLinkOptions options;
    options.address = xp.address();
    options.timers = &timers;
    options.clock = &clock;
    options.log = [](const std::string&) {};
    xplane::xplane_link_starter(runtime, options)(samples.sender(), stop);
    xp.wait_for_subscriptions(1);
    // X-Plane's answer to the subscription: the session's update loop runs.
    samples.wait_connected();
    timers.wait_for_sleepers(1);

    std::unique_ptr<RuntimeHold> hold;
    // Half a step before each frame and half after: the frames fall between the link's 1 s ticks,
    // so that a tick never republishes the values a frame is about to replace.
    const auto pass = [&](std::int64_t ms) {
      clock.advance_ms(ms);
      timers.advance(std::chrono::milliseconds(ms));
      if (!hold) timers.wait_for_sleepers(1);  // the tick has been handled
    };
    for (std::size_t i = replay.from; i < replay.end(); i += step) {
      if (replay.stalled(i) && !hold) {
        timers.wait_for_sleepers(1);
        hold = std::make_unique<RuntimeHold>(runtime);
      }
      pass(step_ms - step_ms / 2);
      const std::size_t before = samples.count();
      xp.set_sample(fake::sped_up(replay.shown(i), rate));
      xp.send_full_update();
      if (!hold) {
        samples.wait_for(before + 1);
      } else if (!replay.stalled(i + step)) {
        // The frames of the stall are in the link's socket; the program runs again.
        out.newest_in_stall = i;
        xp.wait_sent();
        hold.reset();
        samples.wait_for(before + 1);
        out.first_after_stall = before;
        timers.wait_for_sleepers(1);
      }
      pass(step_ms / 2);
    }
    // The runtime's end (its thread joined, its tasks dropped) ends the link. A finished wait of the
    // manual timers holds the link's strand, which must go before the runtime.
    stop.request_stop();
    (void)timers.sleepers();
  }
  out.samples = samples.all();
  return out;
}

// ---- Microsoft Flight Simulator ---------------------------------------------------------------

constexpr std::int64_t kStallEpochMs = 1'746'093'600'000;

// The stand-in's clock is the simulator's, running `rate` times faster than the link's: SimConnect
// answers the per-second request once per simulated second. Reading takes time, as on a real
// clock: every look at the monotonic clock finds it a tenth of a millisecond later, until the
// stand-in's clock moves on. `hold` keeps the link's thread in its idle wait (the program stopped)
// until `release`.
class StallClock final : public LinkClock {
 public:
  explicit StallClock(double rate) : rate_(rate) {}
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return static_cast<double>(fake_sc::now_ms()) / 1000.0 / rate_ + 1e-4 * static_cast<double>(++creep_);
  }
  std::int64_t unix_ms() override {
    return kStallEpochMs + std::llround(static_cast<double>(fake_sc::now_ms()) / rate_);
  }
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    deadline_ = fake_sc::now_ms() + static_cast<std::uint64_t>(seconds * 1000.0 * rate_ + 0.5);
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || (!held_ && fake_sc::now_ms() >= deadline_); });
    sleeping_ = false;
  }

  // Moves the stand-in's clock (its due answers go out) and, unless held, waits until the link has
  // handled them and sleeps again with its wake-up ahead.
  void advance(std::uint64_t ms) {
    {
      std::lock_guard lock(mutex_);
      fake_sc::advance_ms(ms);
      creep_ = 0;
    }
    changed_.notify_all();
    if (!held_) wait_parked();
  }
  void wait_parked() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return sleeping_ && deadline_ > fake_sc::now_ms(); })) {
      throw std::runtime_error("the link did not come back to its idle wait");
    }
  }
  void hold() {
    wait_parked();
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  double rate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t deadline_ = 0;
  std::uint64_t creep_ = 0;
  bool sleeping_ = false;
  bool held_ = false;
  bool stopping_ = false;
};

// One block per second of the script: SimConnect answers the per-second request once per
// simulated second.
LinkFlight fly_msfs(const Replay& replay) {
  const double rate = replay.rate;
  const std::size_t step = 1;
  fake_sc::reset();
  fake_sc::show_sample(replay.shown(replay.from), rate);
  Samples samples;
  StallClock clock(rate);
  rt::StopSignal stop;
  MsfsLinkOptions options;
  options.clock = &clock;
  options.look = {};
  options.log = [](const std::string&) {};
  options.load = [] { return load_simconnect_from({SIMCONNECT_CLIENT_PATH}); };
  std::thread link([&, send = samples.sender()] { run_msfs_link(send, stop, options); });
  LinkFlight out;
  try {
    while (samples.count() == 0) clock.advance(1000);
    bool held = false;
    for (std::size_t i = replay.from; i < replay.end(); i += step) {
      const bool stalled = replay.stalled(i);
      if (stalled && !held) {
        clock.hold();
        held = true;
      }
      if (!stalled && held) {
        const std::size_t before = samples.count();
        clock.release();
        held = false;
        clock.wait_parked();
        samples.wait_for(before + 1);
        out.first_after_stall = before;
      }
      const std::size_t before = samples.count();
      fake_sc::show_sample(replay.shown(i), rate);
      clock.advance(1000);
      if (held) {
        out.newest_in_stall = i;
      } else {
        samples.wait_for(before + 1);
      }
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  stop.request_stop();
  clock.stop();
  link.join();
  // The stand-in answers before the flight's first frame: those samples show the parked aircraft.
  out.samples = samples.all();
  return out;
}

// ---- the cases --------------------------------------------------------------------------------

enum class Sim { Xplane, Msfs };

LinkFlight fly(Sim sim, const Replay& replay) { return sim == Sim::Xplane ? fly_xplane(replay) : fly_msfs(replay); }

// The same flight without a stall, once per simulator and rate.
const Flown& unstalled(Sim sim, double rate) {
  static std::map<std::pair<Sim, double>, Flown> flown;
  auto found = flown.find({sim, rate});
  if (found == flown.end()) found = flown.emplace(std::pair{sim, rate}, track(fly(sim, Replay{rate}).samples)).first;
  return found->second;
}

std::optional<std::int64_t> fuel_used(const flight::Tracker& t) {
  if (!t.oooi.out || !t.oooi.in) return std::nullopt;
  return std::llround(t.oooi.out->fuel_kg - t.oooi.in->fuel_kg);
}

class LinkStall : public ::testing::TestWithParam<std::tuple<Sim, StallCase>> {};

TEST_P(LinkStall, IsASilenceNeverAJump) {
  const auto [sim, stall] = GetParam();
  const LinkFlight run = fly(sim, Replay{stall.rate, stall});
  ASSERT_TRUE(run.first_after_stall && run.newest_in_stall) << "the stall did not happen";
  ASSERT_LT(*run.first_after_stall, run.samples.size());

  // The link hands over the newest state of the stall, not the oldest frame waiting in the socket.
  const SimState& first = run.samples[*run.first_after_stall];
  const SimState& newest = gate_to_gate().samples[*run.newest_in_stall];
  EXPECT_NEAR(first.lat, newest.lat, 1e-9);
  EXPECT_NEAR(first.lon, newest.lon, 1e-9);

  const Flown flown = track(run.samples);
  const Flown& plain = unstalled(sim, stall.rate);
  for (const char* jump : {"TELEPORT", "SIM_RESET"}) {
    EXPECT_EQ(std::count(flown.codes.begin(), flown.codes.end(), jump), 0) << jump;
  }
  const flight::Tracker& t = flown.tracker;
  const flight::Tracker& p = plain.tracker;
  // Fileable: on block with all four marks.
  ASSERT_TRUE(t.oooi.out && t.oooi.off && t.oooi.on && t.oooi.in) << flight::phase_name(t.phase);
  EXPECT_EQ(t.phase, p.phase);
  EXPECT_EQ(std::count(flown.codes.begin(), flown.codes.end(), "OFF"), 1);
  // The figures of the flight without the stall.
  EXPECT_EQ(t.oooi.out->at_ms, p.oooi.out->at_ms);
  EXPECT_EQ(t.oooi.on->at_ms, p.oooi.on->at_ms);
  EXPECT_EQ(t.oooi.in->at_ms, p.oooi.in->at_ms);
  EXPECT_EQ(fuel_used(t), fuel_used(p));
  ASSERT_TRUE(t.landing && p.landing);
  EXPECT_DOUBLE_EQ(t.landing->rate_fpm, p.landing->rate_fpm);
  EXPECT_DOUBLE_EQ(t.landing->g, p.landing->g);
  EXPECT_EQ(t.cruise_alt_ft, p.cruise_alt_ft);
  // No penalty: the score of the flight without the stall.
  EXPECT_EQ(flight::flight_score(t, gate_to_gate().planned_fuel_kg), flight::flight_score(p, gate_to_gate().planned_fuel_kg));
  // A lift-off inside the stall is recorded at the first sample after it (seen as the end of the
  // roll, or "not observed"); otherwise at the same moment.
  if (t.oooi.off->at_ms != p.oooi.off->at_ms) {
    EXPECT_GT(t.oooi.off->at_ms, p.oooi.off->at_ms);
    EXPECT_EQ(t.oooi.off->at_ms, run.samples[*run.first_after_stall].at_ms);
  }
}

class LinkStallInCruise : public LinkStall {};

// The pilot moves the aircraft 180 nm in cruise while our program stands still: on resume that is
// still a reposition, not a silence.
TEST_P(LinkStallInCruise, ARepositionDuringTheStallIsStillOne) {
  const auto [sim, stall] = GetParam();
  Replay replay{stall.rate, stall};
  const double middle = stall.at_s + stall.stall_s * stall.rate / 2;
  replay.from = static_cast<std::size_t>(stall.at_s - 60 * stall.rate / 10);
  replay.to = static_cast<std::size_t>(stall.at_s + stall.stall_s * stall.rate + 60 * stall.rate / 10);
  replay.moved = [middle](std::size_t i, SimState s) {
    if (script_seconds(i) >= middle) s.lat += 3;
    return s;
  };
  const LinkFlight run = fly(sim, replay);
  ASSERT_TRUE(run.first_after_stall) << "the stall did not happen";
  const Flown flown = track(run.samples);
  ASSERT_EQ(std::count(flown.codes.begin(), flown.codes.end(), "TELEPORT"), 1) << ::testing::PrintToString(flown.codes);
  const auto jump = std::find(flown.codes.begin(), flown.codes.end(), "TELEPORT") - flown.codes.begin();
  EXPECT_EQ(flown.messages[static_cast<std::size_t>(jump)].rfind("Position jumped", 0), 0u)
      << flown.messages[static_cast<std::size_t>(jump)];
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Sim, StallCase>>& info) {
  return std::string(std::get<0>(info.param) == Sim::Xplane ? "Xplane" : "Msfs") + std::get<1>(info.param).name;
}

std::vector<StallCase> cruise_cases() {
  std::vector<StallCase> out;
  for (const auto& c : kCases) {
    if (std::string_view(c.name).rfind("Cruise", 0) == 0) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(BothSimulators, LinkStall,
                         ::testing::Combine(::testing::Values(Sim::Xplane, Sim::Msfs), ::testing::ValuesIn(kCases)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(BothSimulators, LinkStallInCruise,
                         ::testing::Combine(::testing::Values(Sim::Xplane, Sim::Msfs),
                                            ::testing::ValuesIn(cruise_cases())),
                         case_name);

}  // namespace
}  // namespace tre::sim
