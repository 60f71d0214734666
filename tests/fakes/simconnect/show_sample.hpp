#pragma once
// A sample of a flight script shown through the stand-in SimConnect server: the simulation
// variables the flight link asks for, in the units it asks for them. The stand-in's clock runs at
// `rate` times real time, so the simulation rate it reports is the sample's times that.

#include <utility>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "sim/sim_state.hpp"

namespace fake_sc {

inline void show_sample(const tre::sim::SimState& s, double rate) {
  const std::pair<const char*, double> vars[] = {
      {"PLANE LATITUDE", s.lat},
      {"PLANE LONGITUDE", s.lon},
      {"PLANE ALTITUDE", s.alt_ft},
      {"PLANE ALT ABOVE GROUND", s.agl_ft},
      {"PLANE HEADING DEGREES TRUE", s.heading_true},
      {"GROUND VELOCITY", s.gs_kt},
      {"AIRSPEED INDICATED", s.ias_kt},
      {"VERTICAL SPEED", s.vs_fpm},
      {"SIM ON GROUND", s.on_ground ? 1 : 0},
      {"BRAKE PARKING POSITION", s.parking_brake ? 1 : 0},
      {"FUEL TOTAL QUANTITY WEIGHT", s.fuel_kg / 0.45359237},
      {"TOTAL WEIGHT", s.weight_kg / 0.45359237},
      {"NUMBER OF ENGINES", s.engine_count},
      {"GENERAL ENG COMBUSTION:1", s.engines_running >= 1 ? 1 : 0},
      {"GENERAL ENG COMBUSTION:2", s.engines_running >= 2 ? 1 : 0},
      {"GENERAL ENG COMBUSTION:3", s.engines_running >= 3 ? 1 : 0},
      {"GENERAL ENG COMBUSTION:4", s.engines_running >= 4 ? 1 : 0},
      {"LIGHT BEACON", s.beacon ? 1 : 0},
      {"LIGHT LANDING", s.landing_lights ? 1 : 0},
      {"LIGHT STROBE", s.strobe ? 1 : 0},
      {"GEAR HANDLE POSITION", s.gear_down ? 1 : 0},
      {"FLAPS HANDLE PERCENT", s.flaps},
      {"PLANE PITCH DEGREES", -s.pitch_deg},  // SimConnect counts nose down as positive
      {"G FORCE", s.g_force},
      {"EXIT OPEN:0", s.doors_open.value_or(false) ? 1 : 0},
      {"SIMULATION RATE", s.paused ? 1 : (s.sim_rate > 0 ? s.sim_rate : 1) * rate},
      {"PUSHBACK STATE", s.pushback ? 0 : 3},
      {"OVERSPEED WARNING", s.overspeed ? 1 : 0},
      {"STALL WARNING", s.stall ? 1 : 0},
      {"IS SLEW ACTIVE", s.slew ? 1 : 0},
      {"TRANSPONDER STATE:1", s.transponder_on ? 4 : 1},
      {"PRESSURE ALTITUDE", s.press_alt_ft},
      {"INDICATED ALTITUDE", s.ind_alt_ft},
  };
  for (const auto& [name, value] : vars) set_var(name, value);
}

}  // namespace fake_sc
