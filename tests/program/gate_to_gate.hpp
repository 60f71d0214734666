#pragma once
// The recorded gate-to-gate flight the program tests fly, made ready before the program starts.

#include <filesystem>
#include <string>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "flight_script.hpp"
#include "program/program_page.hpp"

namespace tre::test {

// The fake airline seeded with the flight's pilot and bid, the flight's script read into `script`,
// the program's settings (under `config`, the program's XDG_CONFIG_HOME) pointing at that airline
// with simulator `sim`, and the pilot signed in from an earlier session: the airline's refresh token
// is in the keyring where the program keeps it, so no browser is needed. "" or what went wrong.
inline std::string prepare_gate_to_gate(fake::AirlineServer& airline, const std::filesystem::path& config,
                                        const std::string& sim, testing::FlightScript& script) {
  const std::filesystem::path fixtures(TRE_FIXTURES);
  if (auto seeded = fake::seed_from_file(airline, fixtures / "airline" / "gate_to_gate.json"); !seeded.empty()) {
    return seeded;
  }
  auto loaded = testing::load_flight_script(fixtures / "flights" / "gate_to_gate.flight");
  if (!loaded) return loaded.error().message;
  script = std::move(*loaded);
  write_file(config / "org.trelonvorurura.acars" / "settings.json",
             "{\"baseUrlOverride\": \"" + airline.base_url() + "\", \"sim\": \"" + sim + "\"}\n");
  if (store_refresh_token(airline.issue_refresh_token()) != 0) return "the refresh token could not be stored";
  return "";
}

}  // namespace tre::test
