// Prints the samples a flight script expands to, one line each, for writing and checking scripts:
//   flight_script_dump path/to/script.flight
#include <cstdio>

#include "flight_script.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
    return 2;
  }
  auto script = tre::testing::load_flight_script(argv[1]);
  if (!script) {
    std::fprintf(stderr, "%s\n", script.error().message.c_str());
    return 1;
  }
  std::printf("time t lat lon alt agl gs ias vs hdg ground fuel paused rate\n");
  for (std::size_t i = 0; i < script->samples.size(); ++i) {
    const auto& s = script->samples[i];
    std::printf("%s %.3f %.6f %.6f %.1f %.1f %.1f %.1f %.1f %.1f %d %.1f %d %.2f\n",
                tre::testing::format_script_time(script->sample_ms[i]).c_str(), s.t, s.lat, s.lon,
                s.alt_ft, s.agl_ft, s.gs_kt, s.ias_kt, s.vs_fpm, s.heading_true, s.on_ground,
                s.fuel_kg, s.paused, s.sim_rate);
  }
  return 0;
}
