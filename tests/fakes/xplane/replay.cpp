#include "fakes/xplane/replay.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tre::fake {

sim::SimState sped_up(sim::SimState sample, double rate) {
  // A paused simulator reports no speed-up of its own; the stand-in keeps that.
  if (!sample.paused) sample.sim_rate = (sample.sim_rate > 0 ? sample.sim_rate : 1.0) * rate;
  return sample;
}

bool replay_samples(XplaneServer& server, std::span<const sim::SimState> samples,
                    std::span<const std::int64_t> sample_ms, const ReplayOptions& options) {
  using clock = std::chrono::steady_clock;
  const auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };
  if (samples.empty()) return !stopped();
  const auto start = clock::now();
  const auto due = [&](std::size_t i) {
    const double seconds = static_cast<double>(sample_ms[i] - sample_ms[0]) / 1000.0 / options.rate;
    return start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  };
  std::size_t i = 0;
  while (i < samples.size()) {
    if (stopped()) return false;
    while (i + 1 < samples.size() && due(i + 1) <= clock::now()) ++i;
    server.set_sample(sped_up(samples[i], options.rate));
    server.send_update();
    if (options.on_sample) options.on_sample(i);
    if (++i == samples.size()) break;
    // Short steps, so that a stop ends the replay promptly.
    while (!stopped() && clock::now() < due(i)) {
      std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(50), due(i) - clock::now()));
    }
  }
  return true;
}

}  // namespace tre::fake
