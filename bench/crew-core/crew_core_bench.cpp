// Hot paths of the crew engine: the packets sent every 50 ms and the transform applied to each
// value written to the cockpit. items_per_second is packets (or evaluations) per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "crewcore/expr.hpp"
#include "crewcore/packet.hpp"

namespace {

using crewcore::CrewPacket;

CrewPacket physics_packet() {
  CrewPacket::Physics p;
  p.epoch = 65537;
  p.seq = 123456;
  p.t_ms = 3'600'000;
  p.pose = {51.4775, -0.4614, 3500.5, 2.5, -15.25, 271.75, 0.1, -2.5, 250.0, 0.001, -0.02, 0.003};
  p.on_ground = false;
  p.agl = 3420.0;
  p.ground_speed = 245.5;
  return p;
}

// A bulk update: every fuel tank and payload station of the generic profile.
CrewPacket state_values_packet() {
  CrewPacket::StateValues p;
  p.epoch = 65537;
  p.seq = 123457;
  for (std::uint16_t i = 54; i <= 80; ++i) p.values.push_back({i, i * 12.345});
  return p;
}

void encode_decode(benchmark::State& state, const CrewPacket& packet) {
  std::vector<std::uint8_t> buf;
  buf.reserve(1024);
  for (auto _ : state) {
    buf.clear();
    crewcore::encode_packet_into(packet, buf);
    auto back = crewcore::decode_packet(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_PhysicsEncodeDecode(benchmark::State& state) { encode_decode(state, physics_packet()); }
BENCHMARK(BM_PhysicsEncodeDecode);

void BM_StateValuesEncodeDecode(benchmark::State& state) { encode_decode(state, state_values_packet()); }
BENCHMARK(BM_StateValuesEncodeDecode);

void BM_RelayedPhysicsEncodeDecode(benchmark::State& state) {
  encode_decode(state, CrewPacket::Relay(2, physics_packet()));
}
BENCHMARK(BM_RelayedPhysicsEncodeDecode);

void eval(benchmark::State& state, const char* transform) {
  double value = 0;
  for (auto _ : state) {
    value += 1.0;
    auto r = crewcore::eval_expression(transform, value);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The flap lever of the generic profile.
void BM_TransformScale(benchmark::State& state) { eval(state, "value * 163.83"); }
BENCHMARK(BM_TransformScale);

// The heading bug.
void BM_TransformWrap360(benchmark::State& state) { eval(state, "wrap360(value)"); }
BENCHMARK(BM_TransformWrap360);

void BM_TransformConditional(benchmark::State& state) {
  eval(state, "value > 180 ? clamp(value - 360, -180, 180) : value");
}
BENCHMARK(BM_TransformConditional);

// A full write resolution of a calculator-code variable, as a follower does per correction.
void BM_ResolveCodeWrite(benchmark::State& state) {
  crewcore::ProfileVar var;
  var.get = "A:AUTOPILOT HEADING LOCK DIR";
  var.set = "value (>L:INI_HEADING_DIAL)";
  var.transform = "wrap360(value)";
  double value = 0;
  for (auto _ : state) {
    value += 1.5;
    auto r = crewcore::resolve_set_action(var, value);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveCodeWrite);

}  // namespace
