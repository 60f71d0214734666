// Cost of one 50 ms engine tick on the station holding the controls and on a following one, with
// the generic profile (81 variables) and with the generic profile grown to 927 variables (the
// size of the largest aircraft profile) by local switch variables. The cockpit source is a plain
// in-memory table, so the figures are the engine's own work plus one hash lookup per read or
// write. items_per_second is ticks per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crewcore/builtin_profiles.hpp"
#include "crewcore/engine.hpp"

namespace {

using namespace crewcore;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Every read finds a value; writes land in the table; code and knob presses do nothing.
class TableCockpit : public CockpitSource {
 public:
  std::unordered_map<std::string, double, NameHash, std::equal_to<>> vars;

  SimResult<double> read_var(std::string_view name, std::string_view) override {
    auto it = vars.find(name);
    if (it == vars.end()) return err(SimError::unavailable(std::string(name)));
    return it->second;
  }
  SimResult<void> write_var(std::string_view name, std::string_view, double value) override {
    auto it = vars.find(name);
    if (it != vars.end()) it->second = value;
    return {};
  }
  SimResult<void> execute(std::string_view) override { return {}; }
  SimResult<void> press_step(const Step&, std::int32_t, std::uint32_t) override { return {}; }
  std::string aircraft_title() override { return "Bench"; }
  void set_peer_mode(bool) override {}
  std::optional<std::string> status_text() override { return std::nullopt; }
};

Profile generic_profile() { return find_embedded_profile(""); }

// The generic profile plus local switches up to 927 variables, all of class state.
Profile large_profile() {
  Profile p = find_embedded_profile("");
  for (std::size_t i = p.vars.size(); i < 927; ++i) {
    ProfileVar v;
    v.get = "L:BENCH_SWITCH_" + std::to_string(i);
    v.set = v.get;
    v.var_class = VarClass::State;
    p.vars.push_back(std::move(v));
  }
  return p;
}

TableCockpit cockpit_for(const Profile& p) {
  TableCockpit c;
  for (const auto& v : p.vars) c.vars[v.get] = 0;
  for (const auto& pv : PHYSICS_VARS) c.vars[std::string(pv.name)] = 0;
  c.vars["A:PLANE LATITUDE"] = 51.47;
  c.vars["A:VELOCITY BODY Z"] = 400;
  c.vars["A:ZULU YEAR"] = 2024;
  c.vars["A:ZULU DAY OF YEAR"] = 100;
  c.vars["A:ZULU TIME"] = 43200;
  c.vars["A:AMBIENT PRESSURE"] = 1013.25;
  c.vars["A:AMBIENT VISIBILITY"] = 20000;
  return c;
}

// The holder in steady flight: nothing moves but the aircraft, so a tick reads every shared
// control and state variable and sends a Physics frame (and, when due, the full control set,
// bulk, clock and weather).
void BM_HolderTickSteady(benchmark::State& state, Profile (*make_profile)()) {
  const Profile generic = make_profile();
  CrewEngine e = new_engine(generic, 0, Seat::Host);
  TableCockpit c = cockpit_for(generic);
  std::uint64_t now = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    c.vars["A:PLANE LATITUDE"] += 1e-5;
    auto out = run_tick(e, c, now);
    packets += out.size();
    benchmark::DoNotOptimize(out);
    now += 50;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets_per_tick"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_HolderTickSteady, generic, generic_profile);
BENCHMARK_CAPTURE(BM_HolderTickSteady, vars927, large_profile);

// The holder while every control and state variable changes beyond its tolerance each tick.
void BM_HolderTickBusy(benchmark::State& state, Profile (*make_profile)()) {
  const Profile generic = make_profile();
  CrewEngine e = new_engine(generic, 0, Seat::Host);
  TableCockpit c = cockpit_for(generic);
  std::uint64_t now = 0;
  double step = 0;
  for (auto _ : state) {
    step += 1;
    for (const auto& v : generic.vars) {
      if (v.var_class == VarClass::Controls || v.var_class == VarClass::State) {
        c.vars[v.get] = step * (v.tol + 1);
      }
    }
    auto out = run_tick(e, c, now);
    benchmark::DoNotOptimize(out);
    now += 50;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_HolderTickBusy, generic, generic_profile);
BENCHMARK_CAPTURE(BM_HolderTickBusy, vars927, large_profile);

// A synced follower: each tick receives one Physics frame from the holder and one full control
// set, then converges every target (all already in place) and renders the pose.
void BM_FollowerTick(benchmark::State& state, Profile (*make_profile)()) {
  const Profile generic = make_profile();
  CrewEngine host = new_engine(generic, 0, Seat::Host);
  TableCockpit host_cockpit = cockpit_for(generic);
  CrewEngine e = new_engine(generic, 1, Seat::Copilot);
  TableCockpit c = cockpit_for(generic);
  (void)handle_packet(e, 0, c, 0, build_hello(host));
  (void)handle_packet(e, 0, c, 0, build_snapshot(host, host_cockpit));

  std::uint64_t now = 0, holder_now = 600000;
  std::uint32_t seq = 0;
  CrewPacket::Physics frame;
  frame.epoch = host.authority_side.epoch;
  frame.pose[0] = 51.47;
  frame.pose[8] = 400;
  CrewPacket::Controls controls;
  controls.epoch = frame.epoch;
  for (std::size_t i : vars_of_class(generic, VarClass::Controls)) {
    controls.values.push_back({static_cast<std::uint16_t>(i), 0});
  }
  for (auto _ : state) {
    frame.seq = ++seq;
    frame.t_ms = holder_now;
    frame.pose[0] += 1e-5;
    (void)handle_packet(e, 0, c, now, CrewPacket{frame});
    controls.seq = ++seq;
    controls.t_ms = holder_now;
    (void)handle_packet(e, 0, c, now, CrewPacket{controls});
    auto out = run_tick(e, c, now);
    benchmark::DoNotOptimize(out);
    now += 50;
    holder_now += 50;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FollowerTick, generic, generic_profile);
BENCHMARK_CAPTURE(BM_FollowerTick, vars927, large_profile);

}  // namespace

BENCHMARK_MAIN();
