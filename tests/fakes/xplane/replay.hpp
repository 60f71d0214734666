#pragma once
// Plays recorded samples through the stand-in X-Plane as a simulator running `rate` times faster
// than real time would deliver them: each sample goes out when its time on the faster clock has
// come (a late replay skips to the newest sample due, so it never falls behind), carrying the
// simulation rate times `rate`, as X-Plane reports its own speed-up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "fakes/xplane/xplane_server.hpp"
#include "sim/sim_state.hpp"

namespace tre::fake {

struct ReplayOptions {
  double rate = 1.0;
  const std::atomic<bool>* stop = nullptr;  // ends the replay early when set
  // Called after each sample sent, with its index.
  std::function<void(std::size_t)> on_sample;
};

// Blocks until the last sample was sent (true) or `stop` was set (false). `sample_ms` holds each
// sample's time in milliseconds, in order.
bool replay_samples(XplaneServer& server, std::span<const sim::SimState> samples,
                    std::span<const std::int64_t> sample_ms, const ReplayOptions& options);

// The sample as the sped-up simulator reports it.
sim::SimState sped_up(sim::SimState sample, double rate);

}  // namespace tre::fake
