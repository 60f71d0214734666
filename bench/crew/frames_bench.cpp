// The host's share of every holder packet: read the received frame, decide where it goes, and
// frame it anew (as a Relay) for each other guest. items_per_second is received packets per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "crew/frames.hpp"

namespace {

using crewcore::CrewPacket;
using tre::crew::Delivery;

CrewPacket physics_packet() {
  CrewPacket::Physics p;
  p.epoch = 65537;
  p.seq = 123456;
  p.t_ms = 3'600'000;
  p.pose = {51.4775, -0.4614, 3500.5, 2.5, -15.25, 271.75, 0.1, -2.5, 250.0, 0.001, -0.02, 0.003};
  p.agl = 3420.0;
  p.ground_speed = 245.5;
  return p;
}

// A host with `guests` guests receives the holder's (member 1) Physics frame.
void BM_HostRelaysPhysics(benchmark::State& state) {
  const auto guests = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> frame = tre::crew::encode_packet_frame(physics_packet());
  std::size_t bytes_out = 0;
  for (auto _ : state) {
    auto decoded = tre::crew::decode_link_frame(frame);
    auto deliveries =
        tre::crew::route_inbound(0, 1, 1, std::move(std::get<tre::crew::LinkFrame::Packet>(decoded->body).packet));
    for (const Delivery& d : deliveries) {
      if (d.kind != Delivery::Kind::Broadcast) continue;
      // Every guest but the sender gets its own frame.
      for (std::size_t g = 1; g < guests; ++g) {
        auto out = tre::crew::encode_packet_frame(d.packet);
        bytes_out += out.size();
        benchmark::DoNotOptimize(out);
      }
    }
    benchmark::DoNotOptimize(deliveries);
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes_out);
}
BENCHMARK(BM_HostRelaysPhysics)->Arg(1)->Arg(3)->Arg(7);

void BM_PingFrame(benchmark::State& state) {
  std::uint64_t t = 0;
  for (auto _ : state) {
    auto bytes = tre::crew::encode_link_frame(tre::crew::LinkFrame{tre::crew::LinkFrame::Ping{++t}});
    auto back = tre::crew::decode_link_frame(bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingFrame);

}  // namespace
