#include "crewcore/builtin_profiles.hpp"

#include <gtest/gtest.h>

#include <array>

#include "crewcore/expr.hpp"

namespace crewcore {
namespace {

Profile load_builtin(std::string_view name) {
  auto text = embedded_profile_text(name);
  EXPECT_TRUE(text.has_value()) << name;
  if (!text) return {};
  auto p = parse_profile(*text);
  EXPECT_TRUE(p.ok()) << name << ": " << (p.ok() ? "" : p.error().text());
  return p.ok() ? *p : Profile{};
}

std::array<std::size_t, 5> class_counts(const Profile& p) {
  std::array<std::size_t, 5> counts{};
  for (const auto& v : p.vars) ++counts[static_cast<std::size_t>(v.var_class)];
  return counts;
}

// ---- The table ----------------------------------------------------------------------------------

TEST(BuiltinProfiles, TableHasTheNineRowsInMatchOrderWithTheirHeaders) {
  const struct {
    const char* name;
    const char* label;
    std::vector<std::string> titles;
    std::optional<SdkKind> sdk;
  } rows[] = {
      {"generic", "generic", {}, std::nullopt},
      {"bbs757", "BlueBird 757-200", {"BlueBird 757"}, std::nullopt},
      {"pmdg777", "PMDG 777", {"PMDG 777", "777-300ER", "777-200ER", "777-200LR", "777F"}, SdkKind::Pmdg777},
      {"ifly737", "iFly 737 MAX 8", {"737-MAX8"}, SdkKind::Ifly737},
      {"inia350", "iniBuilds A350", {"A350-900", "A350-1000"}, std::nullopt},
      {"tlsa346", "ToLiss A346", {"A346"}, std::nullopt},
      {"fnxa320", "Fenix A320", {"Fenix"}, std::nullopt},
      {"fsla32x", "FSLabs A32X", {"FSLabs"}, std::nullopt},
      {"iniglex", "iniBuilds Global 6000", {"Global 6000", "Global Jet", "GLEX"}, std::nullopt},
  };
  const auto table = embedded_profiles();
  ASSERT_EQ(table.size(), std::size(rows));
  const Profile generic = load_builtin("generic");
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table[i].name, rows[i].name);
    const Profile p = load_builtin(rows[i].name);
    EXPECT_EQ(p.name, rows[i].name);
    EXPECT_EQ(p.label, rows[i].label);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.titles, rows[i].titles);
    EXPECT_EQ(p.sdk, rows[i].sdk);
    // The generic variables come first, in the generic order.
    ASSERT_GE(p.vars.size(), 81u);
    for (std::size_t k = 0; k < 81; ++k) EXPECT_EQ(p.vars[k].get, generic.vars[k].get) << k;
    // Physics and bulk variables come only from the generic profile; events only from pmdg777.
    const auto counts = class_counts(p);
    EXPECT_EQ(counts[0], 15u);
    EXPECT_EQ(counts[3], 27u);
    if (p.name != "pmdg777") {
      EXPECT_EQ(counts[4], 0u);
    }
  }
}

TEST(BuiltinProfiles, EveryTransformEvaluatesAndEveryMapKeepsItsCodes) {
  for (const auto& row : embedded_profiles()) {
    const Profile p = load_builtin(row.name);
    for (const auto& v : p.vars) {
      SCOPED_TRACE(std::string(row.name) + " " + v.get);
      if (v.transform) {
        auto r = eval_expression(*v.transform, 1.0);
        EXPECT_TRUE(r.ok()) << r.error().text();
      }
      if (v.map) {
        for (const auto& [key, code] : *v.map) EXPECT_FALSE(code.empty()) << key;
      }
      if (v.step) {
        EXPECT_GE(v.step->max_per_frame, 1u);
      }
    }
  }
}

// A generic variable that an aircraft profile turns into a mirror still reads as the same kind of
// value: a heading mirror stays an angle, so a bug either side of north is not seen as 359 degrees
// away from the crew's.
TEST(BuiltinProfiles, RedefinedGenericVariablesKeepTheirAngleMark) {
  const Profile generic = load_builtin("generic");
  for (const auto& row : embedded_profiles()) {
    const Profile p = load_builtin(row.name);
    ASSERT_GE(p.vars.size(), generic.vars.size()) << row.name;
    for (std::size_t i = 0; i < generic.vars.size(); ++i) {
      SCOPED_TRACE(std::string(row.name) + " " + p.vars[i].get);
      EXPECT_EQ(is_angle_var(p.vars[i]), is_angle_var(generic.vars[i]));
    }
  }
}

// ---- The generic profile in full ----------------------------------------------------------------

struct GenericRow {
  std::string get;
  std::string units;
  VarClass cls;
  double tol;
  std::optional<std::string> set;
  std::optional<std::string> transform;
};

std::vector<GenericRow> generic_rows() {
  using C = VarClass;
  std::vector<GenericRow> r = {
      {"A:PLANE LATITUDE", "degrees", C::Physics, 0, {}, {}},
      {"A:PLANE LONGITUDE", "degrees", C::Physics, 0, {}, {}},
      {"A:PLANE ALTITUDE", "feet", C::Physics, 0, {}, {}},
      {"A:PLANE PITCH DEGREES", "degrees", C::Physics, 0, {}, {}},
      {"A:PLANE BANK DEGREES", "degrees", C::Physics, 0, {}, {}},
      {"A:PLANE HEADING DEGREES TRUE", "degrees", C::Physics, 0, {}, {}},
  };
  for (const char* axis : {"X", "Y", "Z"}) {
    r.push_back({std::string("A:VELOCITY BODY ") + axis, "feet per second", C::Physics, 0, {}, {}});
  }
  for (const char* axis : {"X", "Y", "Z"}) {
    r.push_back({std::string("A:ROTATION VELOCITY BODY ") + axis, "radians per second", C::Physics, 0, {}, {}});
  }
  r.push_back({"A:SIM ON GROUND", "bool", C::Physics, 0, {}, {}});
  r.push_back({"A:PLANE ALT ABOVE GROUND", "feet", C::Physics, 0, {}, {}});
  r.push_back({"A:GROUND VELOCITY", "knots", C::Physics, 0, {}, {}});
  r.push_back({"A:AILERON POSITION", "position 16k", C::Controls, 16, "K:AXIS_AILERONS_SET", "-value"});
  r.push_back({"A:ELEVATOR POSITION", "position 16k", C::Controls, 16, "K:AXIS_ELEVATOR_SET", "-value"});
  r.push_back({"A:RUDDER POSITION", "position 16k", C::Controls, 16, "K:AXIS_RUDDER_SET", "-value"});
  r.push_back({"A:ELEVATOR TRIM POSITION", "position 16k", C::Controls, 16, "K:ELEVATOR_TRIM_SET", {}});
  for (int i = 1; i <= 4; ++i) {
    r.push_back({"A:GENERAL ENG THROTTLE LEVER POSITION:" + std::to_string(i), "position 16k", C::Controls, 16,
                 "K:THROTTLE" + std::to_string(i) + "_SET", {}});
  }
  r.push_back({"A:SPOILERS HANDLE POSITION", "position 16k", C::Controls, 16, "K:SPOILERS_SET", {}});
  r.push_back({"A:FLAPS HANDLE PERCENT", "percent", C::Controls, 0.5, "K:FLAPS_SET", "value * 163.83"});
  r.push_back({"A:GEAR HANDLE POSITION", "bool", C::Controls, 0, "K:GEAR_SET", {}});
  r.push_back({"A:BRAKE PARKING POSITION", "bool", C::Controls, 0, "K:PARKING_BRAKE_SET", {}});
  r.push_back({"A:AUTOPILOT MASTER", "bool", C::State, 0, "K:AP_MASTER", {}});
  r.push_back({"A:AUTOPILOT HEADING LOCK DIR", "degrees", C::State, 0.5, "K:HEADING_BUG_SET", "wrap360(value)"});
  r.push_back({"A:AUTOPILOT ALTITUDE LOCK VAR", "feet", C::State, 50, "K:AP_ALT_VAR_SET_ENGLISH", {}});
  r.push_back({"A:AUTOPILOT AIRSPEED HOLD VAR", "knots", C::State, 0.5, "K:AP_SPD_VAR_SET", {}});
  r.push_back({"A:AUTOPILOT VERTICAL HOLD VAR", "feet per minute", C::State, 50, "K:AP_VS_VAR_SET_ENGLISH", {}});
  r.push_back({"A:KOHLSMAN SETTING MB:1", "millibars", C::State, 0.5, "K:KOHLSMAN_SET", "value * 16"});
  r.push_back({"A:COM ACTIVE FREQUENCY:1", "hz", C::State, 1000, "K:COM_RADIO_SET_HZ", {}});
  r.push_back({"A:COM STANDBY FREQUENCY:1", "hz", C::State, 1000, "K:COM_STBY_RADIO_SET_HZ", {}});
  r.push_back({"A:COM ACTIVE FREQUENCY:2", "hz", C::State, 1000, "K:COM2_RADIO_SET_HZ", {}});
  r.push_back({"A:COM STANDBY FREQUENCY:2", "hz", C::State, 1000, "K:COM2_STBY_RADIO_SET_HZ", {}});
  r.push_back({"A:NAV ACTIVE FREQUENCY:1", "hz", C::State, 1000, "K:NAV1_RADIO_SET_HZ", {}});
  r.push_back({"A:NAV ACTIVE FREQUENCY:2", "hz", C::State, 1000, "K:NAV2_RADIO_SET_HZ", {}});
  r.push_back({"A:TRANSPONDER CODE:1", "bco16", C::State, 0, "K:XPNDR_SET", {}});
  r.push_back({"A:LIGHT BEACON", "bool", C::State, 0, "K:BEACON_LIGHTS_SET", {}});
  r.push_back({"A:LIGHT NAV", "bool", C::State, 0, "K:NAV_LIGHTS_SET", {}});
  r.push_back({"A:LIGHT STROBE", "bool", C::State, 0, "K:STROBES_SET", {}});
  r.push_back({"A:LIGHT TAXI", "bool", C::State, 0, "K:TAXI_LIGHTS_SET", {}});
  r.push_back({"A:LIGHT LANDING", "bool", C::State, 0, "K:LANDING_LIGHTS_SET", {}});
  r.push_back({"A:ZULU YEAR", "number", C::State, 0, {}, {}});
  r.push_back({"A:ZULU DAY OF YEAR", "number", C::State, 0, {}, {}});
  r.push_back({"A:ZULU TIME", "seconds", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT WIND VELOCITY", "knots", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT WIND DIRECTION", "degrees", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT TEMPERATURE", "celsius", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT PRESSURE", "millibars", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT VISIBILITY", "meters", C::State, 0, {}, {}});
  r.push_back({"A:AMBIENT PRECIP STATE", "mask", C::State, 0, {}, {}});
  for (const char* tank : {"CENTER", "CENTER2", "CENTER3", "LEFT MAIN", "RIGHT MAIN", "LEFT AUX", "RIGHT AUX",
                           "LEFT TIP", "RIGHT TIP", "EXTERNAL1", "EXTERNAL2"}) {
    const std::string get = std::string("A:FUEL TANK ") + tank + " LEVEL";
    r.push_back({get, "percent over 100", C::Bulk, 0.002, get, {}});
  }
  for (int i = 1; i <= 16; ++i) {
    const std::string get = "A:PAYLOAD STATION WEIGHT:" + std::to_string(i);
    r.push_back({get, "pounds", C::Bulk, 1, get, {}});
  }
  return r;
}

TEST(BuiltinProfiles, GenericHasEveryVariableInPlace) {
  const Profile p = load_builtin("generic");
  const auto rows = generic_rows();
  ASSERT_EQ(rows.size(), 81u);
  ASSERT_EQ(p.vars.size(), 81u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << i << " " << rows[i].get);
    const ProfileVar& v = p.vars[i];
    EXPECT_EQ(v.get, rows[i].get);
    EXPECT_EQ(v.units, rows[i].units);
    EXPECT_EQ(v.var_class, rows[i].cls);
    EXPECT_EQ(v.tol, rows[i].tol);
    EXPECT_EQ(v.set, rows[i].set);
    EXPECT_EQ(v.transform, rows[i].transform);
    EXPECT_FALSE(v.step.has_value());
    EXPECT_EQ(v.map.has_value(), i == 27);
  }
  EXPECT_EQ(p.vars[27].map,
            (std::map<std::int64_t, std::string>{{0, "K:AUTOPILOT_OFF"}, {1, "K:AUTOPILOT_ON"}}));
  EXPECT_EQ(class_counts(p), (std::array<std::size_t, 5>{15, 12, 27, 27, 0}));
  EXPECT_EQ(p.label, "generic");
  EXPECT_TRUE(p.titles.empty());
}

TEST(BuiltinProfiles, AircraftVariablesNamedForThemAreInPlace) {
  const Profile bbs = load_builtin("bbs757");
  EXPECT_FALSE(bbs.vars[19].set.has_value());  // throttle 1 mirrors the aircraft's lever
  EXPECT_EQ(bbs.vars[30].step, (Step{"K:AP_SPD_VAR_INC", "K:AP_SPD_VAR_DEC", 10, 1}));

  const Profile pmdg = load_builtin("pmdg777");
  const ProfileVar* flaps = nullptr;
  for (const auto& v : pmdg.vars) {
    if (v.get == "P:FCTL_Flaps_Lever") flaps = &v;
  }
  ASSERT_NE(flaps, nullptr);
  EXPECT_EQ(flaps->var_class, VarClass::Controls);
  auto detent = resolve_set_action(*flaps, 3);
  ASSERT_TRUE(detent.ok());
  EXPECT_EQ(*detent, SetAction{SetAction::Code{"E:EVT_CONTROL_STAND_FLAPS_LEVER_15:L"}});

  const Profile fenix = load_builtin("fnxa320");
  EXPECT_EQ(class_counts(fenix)[1], 9u);  // flaps, spoilers and parking brake become state
  EXPECT_EQ(fenix.vars[24].var_class, VarClass::State);
}

// ---- Matching -----------------------------------------------------------------------------------

TEST(BuiltinProfiles, MatchesAircraftTitlesInTableOrder) {
  const struct {
    const char* title;
    const char* want;
  } cases[] = {
      {"", "generic"},
      {"Cessna Skyhawk", "generic"},
      {"PMDG 777-300ER Emirates", "pmdg777"},
      {"pmdg b777-300er", "pmdg777"},
      {"Boeing 777F Cargo", "pmdg777"},
      {"Some 777f freighter", "pmdg777"},
      {"Airbus A350-1000 Demo", "inia350"},
      {"ToLiss A346 House", "tlsa346"},
      {"Boeing 737-MAX8 TUI", "ifly737"},
      {"Boeing 737 MAX 8", "generic"},
      {"A350-900 and A346 together", "inia350"},
      {"Fenix A346 mashup", "tlsa346"},
      {"Bombardier GLEX", "iniglex"},
      {"Global Jet demo", "iniglex"},
      {"Global 6000 N123", "iniglex"},
      {"bluebird 757 Delta", "bbs757"},
      {"FSLabs A321 SL", "fsla32x"},
      {"Fenix A320 CFM", "fnxa320"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(find_embedded_profile(c.title).name, c.want);
  }
}

TEST(BuiltinProfiles, LowercasingFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("AbC-Z 09 ÄÉ"), "abc-z 09 ÄÉ");
  // An accented capital stays a capital, so "ÉCLAIR" in a title does not match "éclair".
  EXPECT_EQ(ascii_lowercase("ÉCLAIR").find(ascii_lowercase("éclair")), std::string::npos);
}

TEST(BuiltinProfiles, ProfileInfoSummarisesTheResolvedProfile) {
  EXPECT_EQ(profile_info(find_embedded_profile("")), (ProfileInfo{"generic", "generic", 1, 81, true}));
  const Profile pmdg = find_embedded_profile("PMDG 777-200LR");
  const ProfileInfo info = profile_info(pmdg);
  EXPECT_EQ(info.name, "pmdg777");
  EXPECT_EQ(info.label, "PMDG 777");
  EXPECT_EQ(info.var_count, pmdg.vars.size());
  EXPECT_FALSE(info.generic);
}

TEST(BuiltinProfiles, LookupByNameIsExact) {
  EXPECT_TRUE(embedded_profile_text("generic").has_value());
  EXPECT_FALSE(embedded_profile_text("Generic").has_value());
  EXPECT_FALSE(embedded_profile_text("generic ").has_value());
  EXPECT_FALSE(embedded_profile_text("").has_value());
}

}  // namespace
}  // namespace crewcore
