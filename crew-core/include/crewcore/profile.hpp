#pragma once
// Aircraft profiles: which cockpit variables of one aircraft type the shared cockpit keeps in
// step, how each is read and written, and how it travels. Profiles are TOML texts; the program
// only ever loads its built-in ones (see builtin_profiles.hpp). A variable's position in
// Profile::vars is its index in crew packets.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crewcore/result.hpp"

namespace crewcore {

// How a variable travels. Profile key `class`: "physics", "controls", "state", "bulk", "event".
enum class VarClass : std::uint8_t { Physics = 0, Controls = 1, State = 2, Bulk = 3, Event = 4 };

// The profile text of a class ("physics", ...).
std::string_view var_class_name(VarClass c);

// The aircraft maker's data link that serves part of a profile. Profile key `sdk.kind`.
enum class SdkKind : std::uint8_t { Pmdg777 = 0, Ifly737 = 1 };

// "pmdg777" or "ifly737".
std::string_view sdk_kind_name(SdkKind k);

// A knob driven one click at a time.
struct Step {
  std::string inc;                  // event name or code: one click up
  std::string dec;                  // event name or code: one click down
  std::uint32_t max_per_frame = 0;  // the most clicks sent in one press
  double click = 1;                 // change of the variable's value per click

  bool operator==(const Step&) const = default;
};

// One resolved profile variable.
struct ProfileVar {
  std::string get;                  // read name; also the variable's identity across stations
  std::optional<std::string> set;   // write text: a variable, an event or calculator code
  std::string units = "number";     // unit text passed with every read and write
  VarClass var_class = VarClass::State;
  double tol = 0;                   // change-detection and convergence tolerance
  std::optional<Step> step;
  std::optional<std::string> transform;  // expression applied before writing, as written
  std::optional<std::map<std::int64_t, std::string>> map;  // position -> write text

  bool operator==(const ProfileVar&) const = default;
};

// One resolved profile: its own fields and the merged variable list (included profiles first).
// No two variables share a `get`.
struct Profile {
  std::string name;
  std::string label;
  std::uint32_t version = 0;
  std::vector<std::string> titles;  // as written, not lower-cased
  std::optional<SdkKind> sdk;
  std::vector<ProfileVar> vars;

  bool operator==(const Profile&) const = default;
};

// Why a profile text does not load.
struct ProfileError {
  enum class Kind : std::uint8_t {
    NotValidToml,     // detail: the reader's report (with line and column) or the map-key message
    DefinedTwice,     // detail: the duplicated get name
    StepWithoutGet,   // detail: the (empty) get name
    IncludeNotFound,  // detail: the include name
    IncludeCycle,     // detail: the include name that leads back to a profile being loaded
  };
  Kind kind = Kind::NotValidToml;
  std::string detail;

  // The sentence for this error, e.g. "included module foo was not found".
  std::string text() const;
  bool operator==(const ProfileError&) const = default;
};

// One row of a table of named profile texts that includes are resolved against.
struct EmbeddedProfile {
  std::string_view name;
  std::string_view text;
};

// Loads one profile text against the built-in table. Pure: same text, same result.
Result<Profile, ProfileError> parse_profile(std::string_view text);

// Loads one profile text, resolving includes against `table` (exact, case-sensitive names).
Result<Profile, ProfileError> parse_profile(std::string_view text,
                                            std::span<const EmbeddedProfile> table);

// Puts `var` into `vars`: it replaces, in place, an element with a byte-equal get, or is appended.
void upsert_var(std::vector<ProfileVar>& vars, ProfileVar var);

}  // namespace crewcore
