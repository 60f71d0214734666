#pragma once
// The floor's deliveries file written from a recording of the program's page traffic
// (docs/formats/floor-deliveries.md): one round as long as the recording, each delivery at its time
// as the script the shell runs for its events, one event script and a line break per event.

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/page_scripts.hpp"

namespace tre::bench {

// `recording`: {"duration": ms, "deliveries": [{"at": ms, "events": [[name, payload JSON], ...]}, ...]}.
inline std::string deliveries_file(const nlohmann::json& recording) {
  const long round_ms = std::max(1L, std::lround(recording.at("duration").get<double>()));
  std::string out = std::to_string(round_ms) + "\n";
  for (const nlohmann::json& delivery : recording.at("deliveries")) {
    std::string script;
    for (const nlohmann::json& event : delivery.at("events")) {
      script += tre::shell::event_script(event.at(0).get<std::string>(), event.at(1).get<std::string>());
      script += '\n';
    }
    const long at = std::clamp(std::lround(delivery.at("at").get<double>()), 0L, round_ms - 1);
    out += std::to_string(at) + " " + std::to_string(script.size()) + "\n" + script;
  }
  return out;
}

}  // namespace tre::bench
