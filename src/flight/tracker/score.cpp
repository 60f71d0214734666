#include "flight/tracker/score.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "flight/tracker/rules.hpp"

namespace tre::flight {

namespace {

double penalty_weight(EventCode code) {
  switch (code) {
    case EventCode::Bounce: return 3;
    case EventCode::SimRate: return 10;
    case EventCode::Slew: return 25;
    case EventCode::Teleport: return 40;
    case EventCode::RefuelAirborne: return 25;
    case EventCode::Overspeed: return 5;
    case EventCode::Stall: return 10;
    case EventCode::SpeedBelow10k: return 3;
    case EventCode::LightsLandingBelow10k: return 1;
    case EventCode::Tailstrike: return 15;
    case EventCode::HardLanding: return 10;
    case EventCode::Crash: return 100;
    default: return 0;
  }
}

}  // namespace

std::int64_t flight_score(const Landing& landing, const std::vector<FlightEvent>& log,
                          std::optional<std::int64_t> fuel_used_kg,
                          std::optional<std::int64_t> planned_fuel_kg) {
  // A landing nobody saw is neither rewarded nor penalised: only what was seen counts.
  double total = 100;
  if (landing.observed) {
    const std::int64_t r = round_i64(landing.rate_fpm);
    const double rate = std::abs(static_cast<double>(r));
    total = rate > 600 ? 70 : rate > 400 ? 85 : rate > 250 ? 95 : 100;
    if (detail::round_to(landing.g, 2) > 1.8) total -= 15;
  }

  std::array<std::uint32_t, kEventCodeCount> counts{};
  for (const auto& e : log) ++counts[static_cast<std::size_t>(e.code)];
  for (std::size_t i = 0; i < kEventCodeCount; ++i) {
    total -= std::min<std::uint32_t>(counts[i], 3) * penalty_weight(static_cast<EventCode>(i));
  }

  if (fuel_used_kg && planned_fuel_kg && *fuel_used_kg != 0 && *planned_fuel_kg != 0) {
    const double used = static_cast<double>(*fuel_used_kg);
    const double planned = static_cast<double>(*planned_fuel_kg);
    if ((used - planned) / planned > 0.15) total -= 5;
  }

  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(total + 0.5)), 0, 100);
}

std::optional<std::int64_t> flight_score(const Tracker& tracker,
                                         std::optional<std::int64_t> planned_fuel_kg) {
  if (!tracker.landing) return std::nullopt;
  std::optional<std::int64_t> used;
  if (tracker.oooi.out && tracker.oooi.in) {
    used = round_i64(std::max(tracker.oooi.out->fuel_kg - tracker.oooi.in->fuel_kg, 0.0));
  }
  return flight_score(*tracker.landing, tracker.log, used, planned_fuel_kg);
}

}  // namespace tre::flight
