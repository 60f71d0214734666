#pragma once
// Small helpers for driving engines directly in tests.

#include <algorithm>
#include <vector>

#include "crewcore/engine.hpp"
#include "fake_cockpit.hpp"
#include "test_profile.hpp"

namespace crewcore::testing {

// An engine with its own wired cockpit.
struct Rig {
  FakeCockpit cockpit;
  CrewEngine engine;

  Rig(Profile profile, std::uint32_t me, Seat seat)
      : engine(new_engine(std::move(profile), me, seat)) {
    wire_test_cockpit(cockpit);
  }
  explicit Rig(std::uint32_t me = 0, Seat seat = Seat::Host) : Rig(test_profile(), me, seat) {}

  PacketsOrError receive(std::uint32_t from, std::uint64_t now, const CrewPacket& p) {
    // Through the byte form, as on a link.
    auto decoded = decode_packet(encode_packet(p));
    return handle_packet(engine, from, cockpit, now, std::move(*decoded));
  }
  std::vector<CrewPacket> tick(std::uint64_t now) { return run_tick(engine, cockpit, now); }
};

inline std::vector<CrewPacket> of_kind(const std::vector<CrewPacket>& ps, CrewPacket::Kind k) {
  std::vector<CrewPacket> out;
  std::copy_if(ps.begin(), ps.end(), std::back_inserter(out),
               [&](const CrewPacket& p) { return p.kind() == k; });
  return out;
}

inline std::vector<CrewPacket::Kind> kinds(const std::vector<CrewPacket>& ps) {
  std::vector<CrewPacket::Kind> out;
  for (const auto& p : ps) out.push_back(p.kind());
  return out;
}

template <class T>
const T& as(const CrewPacket& p) {
  return std::get<T>(p.body);
}

// A guest that has heard the host's Hello (so it shares the test profile's variables).
inline Rig mapped_guest(std::uint32_t me = 1, Seat seat = Seat::Copilot,
                        Profile host_profile = test_profile()) {
  Rig g(me, seat);
  const CrewEngine host = new_engine(std::move(host_profile), 0, Seat::Host);
  (void)g.receive(0, 0, build_hello(host));
  return g;
}

// A Physics frame of the holder flying north-east at FL50 over the given latitude.
inline CrewPacket physics(std::uint32_t epoch, std::uint32_t seq, std::uint64_t t, double lat) {
  CrewPacket::Physics p;
  p.epoch = epoch;
  p.seq = seq;
  p.t_ms = t;
  p.pose[kLat] = lat;
  p.pose[kLon] = 8;
  p.pose[kAlt] = 5000;
  p.agl = 4500;
  p.ground_speed = 250;
  return CrewPacket{p};
}

}  // namespace crewcore::testing
