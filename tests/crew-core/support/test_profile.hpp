#pragma once
// A small aircraft profile with a variable of every class and write form, and a fake cockpit
// wired the way a simulator would react to that profile's writes.

#include <cmath>
#include <string>

#include "crewcore/interp.hpp"
#include "crewcore/profile.hpp"
#include "fake_cockpit.hpp"

namespace crewcore::testing {

// Positions of the test profile's variables.
enum TestVar : std::uint16_t {
  kLat = 0,
  kLon = 1,
  kAlt = 2,
  kHeading = 5,
  kOnGround = 12,
  kThrottle = 15,   // controls, tol 16
  kFlaps = 16,      // controls, transform value * 163.83
  kBeacon = 17,     // state, bool
  kHdgBug = 18,     // state, angle (wrap360), tol 0.5
  kSwitch = 19,     // state, local variable written through its own name
  kApMaster = 20,   // state, map 0/1
  kSpeed = 21,      // state, knob: step 10 per frame, click 1
  kFuelLeft = 22,   // bulk
  kFuelRight = 23,  // bulk
  kCduKey = 24,     // event
  kMirror = 25,     // state without set: never sent
  kButton = 26,     // state, one-key map (a momentary action)
  kComFreq = 27,    // state, calculator-code set
  kTestVarCount = 28,
};

inline ProfileVar make_var(std::string get, VarClass cls, std::string units = "number",
                           double tol = 0) {
  ProfileVar v;
  v.get = std::move(get);
  v.var_class = cls;
  v.units = std::move(units);
  v.tol = tol;
  return v;
}

inline Profile test_profile(std::string name = "testjet", std::uint32_t version = 1) {
  Profile p;
  p.name = name;
  p.label = name;
  p.version = version;
  for (const auto& pv : PHYSICS_VARS) {
    p.vars.push_back(make_var(std::string(pv.name), VarClass::Physics, std::string(pv.units)));
  }
  auto add = [&](ProfileVar v) { p.vars.push_back(std::move(v)); };
  {
    auto v = make_var("A:THROTTLE", VarClass::Controls, "position 16k", 16);
    v.set = "K:THROTTLE_SET";
    add(v);
  }
  {
    auto v = make_var("A:FLAPS", VarClass::Controls, "percent", 0.5);
    v.set = "K:FLAPS_SET";
    v.transform = "value * 163.83";
    add(v);
  }
  {
    auto v = make_var("A:LIGHT BEACON", VarClass::State, "bool");
    v.set = "K:BEACON_SET";
    add(v);
  }
  {
    auto v = make_var("A:HDG BUG", VarClass::State, "degrees", 0.5);
    v.set = "K:HEADING_BUG_SET";
    v.transform = "wrap360(value)";
    add(v);
  }
  {
    auto v = make_var("L:SWITCH", VarClass::State);
    v.set = "L:SWITCH";
    add(v);
  }
  {
    auto v = make_var("A:AP MASTER", VarClass::State, "bool");
    v.set = "K:AP_MASTER";
    v.map = std::map<std::int64_t, std::string>{{0, "K:AP_OFF"}, {1, "K:AP_ON"}};
    add(v);
  }
  {
    auto v = make_var("A:SPD", VarClass::State, "knots", 0.5);
    v.step = Step{"K:SPD_INC", "K:SPD_DEC", 10, 1};
    add(v);
  }
  for (const char* tank : {"A:FUEL LEFT", "A:FUEL RIGHT"}) {
    auto v = make_var(tank, VarClass::Bulk, "percent over 100", 0.002);
    v.set = tank;
    add(v);
  }
  add(make_var("E:CDU_KEY", VarClass::Event));
  add(make_var("A:MIRROR", VarClass::State));
  {
    auto v = make_var("L:BUTTON", VarClass::State);
    v.map = std::map<std::int64_t, std::string>{{1, "1 (>L:BUTTON_PRESS)"}};
    add(v);
  }
  {
    auto v = make_var("A:COM FREQ", VarClass::State, "hz", 1000);
    v.set = "value (>K:COM_SET)";
    add(v);
  }
  return p;
}

// A cockpit that reacts to the test profile's writes like a simulator: every set text drives
// its variable, the autopilot key events switch the autopilot, the speed knob clicks by 1.
inline void wire_test_cockpit(FakeCockpit& c) {
  const double pose[12] = {47.0, 8.0, 5000, 2, -1, 90, 0, 0, 200, 0, 0, 0};
  for (std::size_t i = 0; i < 12; ++i) c.vars[std::string(PHYSICS_VARS[i].name)] = pose[i];
  c.vars["A:SIM ON GROUND"] = 0;
  c.vars["A:PLANE ALT ABOVE GROUND"] = 4500;
  c.vars["A:GROUND VELOCITY"] = 250;

  c.vars["A:THROTTLE"] = 0;
  c.vars["A:FLAPS"] = 0;
  c.vars["A:LIGHT BEACON"] = 0;
  c.vars["A:HDG BUG"] = 0;
  c.vars["L:SWITCH"] = 0;
  c.vars["A:AP MASTER"] = 0;
  c.vars["A:SPD"] = 250;
  c.vars["A:FUEL LEFT"] = 0.5;
  c.vars["A:FUEL RIGHT"] = 0.5;
  c.vars["E:CDU_KEY"] = 0;
  c.vars["A:MIRROR"] = 0;
  c.vars["L:BUTTON"] = 0;
  c.vars["A:COM FREQ"] = 118000000;

  c.vars["A:ZULU YEAR"] = 2024;
  c.vars["A:ZULU DAY OF YEAR"] = 100;
  c.vars["A:ZULU TIME"] = 43200;
  c.vars["A:AMBIENT WIND VELOCITY"] = 10;
  c.vars["A:AMBIENT WIND DIRECTION"] = 270;
  c.vars["A:AMBIENT TEMPERATURE"] = 15;
  c.vars["A:AMBIENT PRESSURE"] = 1013.25;
  c.vars["A:AMBIENT VISIBILITY"] = 20000;
  c.vars["A:AMBIENT PRECIP STATE"] = 2;

  c.link("K:THROTTLE_SET", "A:THROTTLE");
  c.link("K:FLAPS_SET", "A:FLAPS", [](double v) { return v / 163.83; });
  c.link("K:BEACON_SET", "A:LIGHT BEACON");
  c.link("K:HEADING_BUG_SET", "A:HDG BUG");
  c.link("K:COM_SET", "A:COM FREQ");
  c.code_rules["K:AP_OFF"] = [](FakeCockpit& f) { f.vars["A:AP MASTER"] = 0; };
  c.code_rules["K:AP_ON"] = [](FakeCockpit& f) { f.vars["A:AP MASTER"] = 1; };
  c.code_rules["E:CDU_KEY"] = [](FakeCockpit& f) { f.vars["E:CDU_PRESSES"] += 1; };
  KnobModel speed;
  speed.var = "A:SPD";
  c.knobs["K:SPD_INC"] = speed;
  // Clock key events set the parts of the zulu time they name.
  c.write_rules["K:ZULU_YEAR_SET"] = [](FakeCockpit& f, double v) { f.vars["A:ZULU YEAR"] = v; };
  c.write_rules["K:ZULU_DAY_SET"] = [](FakeCockpit& f, double v) {
    f.vars["A:ZULU DAY OF YEAR"] = v;
  };
  c.write_rules["K:ZULU_HOURS_SET"] = [](FakeCockpit& f, double v) {
    const double t = f.vars["A:ZULU TIME"];
    f.vars["A:ZULU TIME"] = v * 3600 + std::fmod(t, 3600.0);
  };
  c.write_rules["K:ZULU_MINUTES_SET"] = [](FakeCockpit& f, double v) {
    const double t = f.vars["A:ZULU TIME"];
    f.vars["A:ZULU TIME"] = std::floor(t / 3600) * 3600 + v * 60 + std::fmod(t, 60.0);
  };
}

}  // namespace crewcore::testing
