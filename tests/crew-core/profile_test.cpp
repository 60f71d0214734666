/*
 * Tests parse_profile, which reads TOML text into a Profile holding its vars, or returns a
 * ProfileError whose kind, detail and text() describe the refusal. The checks cover default
 * values, the rule that gives writable L: variables a set equal to their get, TOML and schema
 * errors reported with a line and column, integer map keys, and includes. Includes come either
 * from built-in profiles or from a caller-supplied table of EmbeddedProfile entries. Included
 * variables come first, in include order, and a later var with the same get replaces the earlier
 * one in place. upsert_var is tested separately for the same replace-or-append rule.
 */
#include "crewcore/profile.hpp"

#include "crewcore/builtin_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crewcore {
namespace {

// Returns the parsed profile. If parsing fails, it records a test failure with the error text and
// returns a default Profile, so the calling test can continue.
Profile load_ok(std::string_view text) {
  auto r = parse_profile(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : Profile{};
}

// With an empty table, the one-argument parse_profile is used, which resolves built-in include
// names such as "generic". A non-empty table selects the overload that looks includes up in that
// table. If parsing succeeds unexpectedly, a failure is recorded and a default ProfileError is
// returned.
ProfileError load_error(std::string_view text, std::span<const EmbeddedProfile> table = {}) {
  auto r = table.empty() ? parse_profile(text) : parse_profile(text, table);
  EXPECT_FALSE(r.ok());
  return r.ok() ? ProfileError{} : r.error();
}

// ---- Defaults and the local-variable rule -------------------------------------------------------

TEST(ProfileLoader, AppliesDefaults) {
  // Only name, version and one var are given. The label falls back to the name, units to "number",
  // tol to 0 and the step's click to 1.0, and the other optional fields stay empty.
  const Profile p = load_ok(R"(
name = "small"
version = 7
[[var]]
get = "A:X"
class = "state"
step = { inc = "K:UP", dec = "K:DOWN", max_per_frame = 3 }
)");
  EXPECT_EQ(p.name, "small");
  EXPECT_EQ(p.label, "small");
  EXPECT_EQ(p.version, 7u);
  EXPECT_TRUE(p.titles.empty());
  EXPECT_FALSE(p.sdk.has_value());
  ASSERT_EQ(p.vars.size(), 1u);
  const ProfileVar& v = p.vars[0];
  EXPECT_EQ(v.units, "number");
  EXPECT_EQ(v.tol, 0.0);
  EXPECT_FALSE(v.set.has_value());
  EXPECT_FALSE(v.transform.has_value());
  EXPECT_FALSE(v.map.has_value());
  ASSERT_TRUE(v.step.has_value());
  EXPECT_EQ(*v.step, (Step{"K:UP", "K:DOWN", 3, 1.0}));
}

TEST(ProfileLoader, ReadsEveryField) {
  // Sets each known field at once. The version 4294967295 is the largest u32 and must be accepted.
  const Profile p = load_ok(R"(
name = "full"
label = "Full Profile"
version = 4294967295
titles = ["Some Jet", "SJ-1"]
include = []
[sdk]
kind = "ifly737"
[[var]]
get = "A:Y"
set = "K:Y_SET"
units = "feet"
class = "bulk"
tol = 2
transform = "value * 2"
step = { inc = "a", dec = "b", max_per_frame = 0, click = 0.25 }
[var.map]
1 = "one"
)");
  EXPECT_EQ(p.label, "Full Profile");
  EXPECT_EQ(p.version, 4294967295u);
  EXPECT_EQ(p.titles, (std::vector<std::string>{"Some Jet", "SJ-1"}));
  EXPECT_EQ(p.sdk, SdkKind::Ifly737);
  ASSERT_EQ(p.vars.size(), 1u);
  const ProfileVar& v = p.vars[0];
  EXPECT_EQ(v.set, "K:Y_SET");
  EXPECT_EQ(v.units, "feet");
  EXPECT_EQ(v.var_class, VarClass::Bulk);
  EXPECT_EQ(v.tol, 2.0);  // an integer is taken as the equal float
  EXPECT_EQ(v.transform, "value * 2");
  EXPECT_EQ(*v.step, (Step{"a", "b", 0, 0.25}));
  // The TOML key "1" becomes the integer key 1.
  EXPECT_EQ(v.map, (std::map<std::int64_t, std::string>{{1, "one"}}));
}

// An explicit empty label is kept as written and does not fall back to the name.
TEST(ProfileLoader, LabelGivenEmptyStaysEmpty) {
  EXPECT_EQ(load_ok("name = \"n\"\nlabel = \"\"\nversion = 1\n").label, "");
}

// Extra keys at the top level, in [sdk], in a var and inside step are skipped, so both documents
// load to equal profiles.
TEST(ProfileLoader, IgnoresUnknownKeysAtEveryLevel) {
  const Profile plain = load_ok(R"(
name = "n"
version = 1
[sdk]
kind = "pmdg777"
[[var]]
get = "A:X"
class = "controls"
step = { inc = "i", dec = "d", max_per_frame = 1 }
)");
  const Profile noisy = load_ok(R"(
name = "n"
version = 1
author = "someone"
extra = { deep = [1, 2] }
[sdk]
kind = "pmdg777"
port = 9
[[var]]
get = "A:X"
class = "controls"
comment = "ignored"
readonly_ = true
step = { inc = "i", dec = "d", max_per_frame = 1, speed = "fast" }
)");
  EXPECT_EQ(plain, noisy);
}

// A var gets a set equal to its get when the get starts with uppercase "L:", the var is not
// readonly and it has no set of its own. Lowercase "l:", other prefixes, readonly vars and vars
// with an explicit set are left as written.
TEST(ProfileLoader, LocalVariableRule) {
  const Profile p = load_ok(R"toml(
name = "n"
version = 1
[[var]]
get = "L:SWITCH"
class = "state"
[[var]]
get = "L:LIGHT"
class = "state"
readonly = true
[[var]]
get = "l:lower"
class = "state"
[[var]]
get = "A:STOCK"
class = "state"
[[var]]
get = "L:EXPLICIT"
set = "1 (>H:PRESS)"
class = "state"
[[var]]
get = "L:EXPLICIT_RO"
set = "K:X"
readonly = true
class = "state"
[[var]]
get = ""
class = "state"
)toml");
  ASSERT_EQ(p.vars.size(), 7u);
  EXPECT_EQ(p.vars[0].set, "L:SWITCH");
  EXPECT_FALSE(p.vars[1].set.has_value());
  EXPECT_FALSE(p.vars[2].set.has_value());
  EXPECT_FALSE(p.vars[3].set.has_value());
  EXPECT_EQ(p.vars[4].set, "1 (>H:PRESS)");
  EXPECT_EQ(p.vars[5].set, "K:X");
  EXPECT_FALSE(p.vars[6].set.has_value());  // an empty get without a step loads
}

// Parsing the same text twice, with a built-in include, gives equal profiles.
TEST(ProfileLoader, IsPure) {
  const std::string text = "name = \"g\"\nversion = 1\ninclude = [\"generic\"]\n";
  auto a = parse_profile(text);
  auto b = parse_profile(text);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// ---- Refusals -----------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  const char* text;
  const char* where;  // the line and column the report must name ("" when it carries none)
};

// TOML syntax errors and schema errors share Kind::NotValidToml, and the detail must contain the
// listed position. A schema error points at the offending value, or at the table header or
// document start when a required key is missing.
TEST(ProfileLoader, RefusesBadDocumentsNamingLineAndColumn) {
  // Syntax cases list only the line, because find also matches that prefix when a column follows
  // it.
  const Refusal cases[] = {
      {"not toml", "this is = = not toml", "line 1"},
      {"control character in a table header", "[\x01", "line 1"},
      {"table header of three brackets", "[[[1]]]", "line 1"},
      {"unterminated array", "name = \"n\"\nversion = 1\ntitles = [\"a\"", "line 3"},
      {"key given twice", "name = \"n\"\nname = \"m\"\nversion = 1\n", "line 2"},
      {"missing name", "version = 1\n", "line 1, column 1"},
      {"missing version", "name = \"n\"\n", "line 1, column 1"},
      {"float version", "name = \"n\"\nversion = 1.0\n", "line 2, column 11"},
      {"negative version", "name = \"n\"\nversion = -1\n", "line 2, column 11"},
      {"version beyond u32", "name = \"n\"\nversion = 4294967296\n", "line 2, column 11"},
      {"name not a string", "name = 5\nversion = 1\n", "line 1, column 8"},
      {"titles not strings", "name = \"n\"\nversion = 1\ntitles = [\"a\", 2]\n", "line 3, column 16"},
      {"include not an array", "name = \"n\"\nversion = 1\ninclude = \"generic\"\n", "line 3, column 11"},
      {"sdk kind in another case", "name = \"n\"\nversion = 1\n[sdk]\nkind = \"PMDG777\"\n", "line 4, column 8"},
      {"sdk without kind", "name = \"n\"\nversion = 1\n[sdk]\n", "line 3, column 1"},
      {"sdk not a table", "name = \"n\"\nversion = 1\nsdk = \"pmdg777\"\n", "line 3, column 7"},
      {"var not tables", "name = \"n\"\nversion = 1\nvar = [1]\n", "line 3, column 8"},
      {"var as one table", "name = \"n\"\nversion = 1\n[var]\nget = \"A:X\"\n", "line 3, column 1"},
      {"var without get", "name = \"n\"\nversion = 1\n\n[[var]]\nclass = \"state\"\n", "line 4, column 1"},
      {"var without class", "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\n", "line 3, column 1"},
      {"class in another case", "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"State\"\n",
       "line 5, column 9"},
      {"class unknown", "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"axis\"\n", "line 5, column 9"},
      {"tol a string", "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\ntol = \"1\"\n",
       "line 6, column 7"},
      {"readonly not a bool", "name = \"n\"\nversion = 1\n[[var]]\nget = \"L:X\"\nclass = \"state\"\nreadonly = 1\n",
       "line 6, column 12"},
      {"step without dec",
       "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\nstep = { inc = \"i\", max_per_frame = 1 }\n",
       "line 6, column 8"},
      {"negative max_per_frame",
       "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\n"
       "step = { inc = \"i\", dec = \"d\", max_per_frame = -1 }\n",
       "line 6, column 48"},
      {"map value not a string",
       "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\n[var.map]\n0 = 1\n", "line 7, column 5"},
      {"map not a table", "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\nmap = [1]\n",
       "line 6, column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileError e = load_error(c.text);
    EXPECT_EQ(e.kind, ProfileError::Kind::NotValidToml);
    // text() puts a fixed prefix before the detail.
    EXPECT_TRUE(e.text().starts_with("profile is not valid TOML: ")) << e.text();
    EXPECT_NE(e.detail.find(c.where), std::string::npos) << e.detail;
  }
}

// Non-ASCII text is accepted in comments, string values and quoted keys, including multi-line
// strings. Unknown tables such as var2 are ignored.
TEST(ProfileLoader, NonAsciiTextIsKeptInStringsAndCommentsAndRefusedElsewhere) {
  const Profile p = load_ok(R"toml(# Aérospatiale ҕ ⱶ
name = "Ту-154"
label = '''Aéro
spatiale'''
version = 1
titles = ["Ту", 'ҕ', """é\"""""] # ҕ
"ключ" = 1
[var2."ключ".'ҕ']
list = [ "é", [ 'ҕ' ], { "é" = "ҕ", k."é" = [ """
ҕ""" ] } ]
[["ҕ".x]]
)toml");
  EXPECT_EQ(p.name, "Ту-154");
  // A multi-line literal string keeps its line break.
  EXPECT_EQ(p.label, "Aéro\nspatiale");
  // The third title ends with an escaped quote, followed by the two quotes TOML allows just before
  // the closing delimiter of a multi-line string.
  EXPECT_EQ(p.titles, (std::vector<std::string>{"Ту", "ҕ", "é\"\""}));

  // Each text puts non-ASCII bytes where the loader refuses them, and the detail must name the
  // listed position.
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"\xd2\x95", "line 1, column 1"},
      {"name = \"n\"\nversion = 1ҕ\n", "line 2, column 12"},
      {"name = \"n\" \xc2\xa1\nversion = 1\n", "line 1, column 12"},
      {"name = \"\"\"a\\\n   \xc2\xa7\"\"\"\nversion = 1\n", "line 2, column 4"},
      {"name = \"\"\"a\\\xc3\xa9\"\"\"\nversion = 1\n", "line 1, column 13"},
      {"a = 1 \"é\"\n", "line 1, column 8"},
      {"nu =-1\"s\xca\xa0\" =\"\n", "line 1, column 9"},
      {"a = \"x\" 'y' = \"é\"\n", "line 1, column 16"},
      {"a=0.\"\xc7\xbf\"\n", "line 1, column 6"},
      {"a = 1 = \"é\"\n", "line 1, column 10"},
      {"a = 1, \"é\"\n", "line 1, column 9"},
      {"a = [1] ] \"é\"\n", "line 1, column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ProfileError e = load_error(c.text);
    EXPECT_EQ(e.kind, ProfileError::Kind::NotValidToml);
    EXPECT_NE(e.detail.find(c.where), std::string::npos) << e.detail;
  }
}

TEST(ProfileLoader, SchemaErrorsComeBeforeIncludesAndIncludesBeforeOwnVariables) {
  // A bad class anywhere is reported even though the include is missing too.
  EXPECT_EQ(load_error("name = \"n\"\nversion = 1\ninclude = [\"nope\"]\n[[var]]\nget = \"A\"\nclass = \"x\"\n").kind,
            ProfileError::Kind::NotValidToml);
  // A missing include is reported before a variable defined twice.
  EXPECT_EQ(load_error("name = \"n\"\nversion = 1\ninclude = [\"nope\"]\n"
                       "[[var]]\nget = \"A\"\nclass = \"state\"\n[[var]]\nget = \"A\"\nclass = \"state\"\n")
                .kind,
            ProfileError::Kind::IncludeNotFound);
}

// Two vars with the same get in one document are refused even when their other fields differ. The
// error carries the get.
TEST(ProfileLoader, RefusesAVariableDefinedTwice) {
  const ProfileError e = load_error(R"(
name = "n"
version = 1
[[var]]
get = "L:A"
class = "state"
[[var]]
get = "L:A"
class = "bulk"
)");
  EXPECT_EQ(e, (ProfileError{ProfileError::Kind::DefinedTwice, "L:A"}));
  EXPECT_EQ(e.text(), "variable L:A is defined twice in one file");
}

// A step needs a non-empty get. The error text keeps the empty name, which leaves two spaces after
// "variable".
TEST(ProfileLoader, RefusesAStepWithoutAGet) {
  const ProfileError e = load_error(R"(
name = "n"
version = 1
[[var]]
get = ""
class = "state"
step = { inc = "i", dec = "d", max_per_frame = 1 }
)");
  EXPECT_EQ(e.kind, ProfileError::Kind::StepWithoutGet);
  EXPECT_EQ(e.text(), "variable  has a step but no readable get");
}

// ---- Map keys -----------------------------------------------------------------------------------

std::string map_profile(std::string_view key_toml) {
  // Wraps one map key, written in TOML syntax, into a minimal valid profile whose single var maps
  // that key to "code".
  return "name = \"n\"\nversion = 1\n[[var]]\nget = \"A:X\"\nclass = \"state\"\n[var.map]\n" +
         std::string(key_toml) + " = \"code\"\n";
}

// Quoted keys are trimmed of surrounding whitespace, including escaped tabs, newlines and Unicode
// spaces. A key may carry one sign and leading zeros and must fit in int64. A bare 0 works as
// well.
TEST(ProfileLoader, ReadsMapKeysAsIntegers) {
  const struct {
    const char* key;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"\" 1 \"", 1},
      {"\"+2\"", 2},
      {"\"-3\"", -3},
      {"\"\\t-4\\n\"", -4},
      {"\"\\u00A05\\u2003\"", 5},
      {"\"9223372036854775807\"", 9223372036854775807LL},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"007\"", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Profile p = load_ok(map_profile(c.key));
    ASSERT_EQ(p.vars.size(), 1u);
    EXPECT_EQ(p.vars[0].map, (std::map<std::int64_t, std::string>{{c.want, "code"}}));
  }
}

// Refused keys include empty or sign-only text, decimals, hex, two signs, inner spaces, values one
// past either int64 limit, and digits outside ASCII. The message repeats the key without its
// quotes.
TEST(ProfileLoader, RefusesMapKeysThatAreNotIntegers) {
  const struct {
    const char* key_toml;
    const char* as_written;
  } cases[] = {
      {"\"\"", ""},
      {"\"+\"", "+"},
      {"\"-\"", "-"},
      {"a", "a"},
      {"\"1.5\"", "1.5"},
      {"\"0x10\"", "0x10"},
      {"\"+-1\"", "+-1"},
      {"\"1 2\"", "1 2"},
      {"\"9223372036854775808\"", "9223372036854775808"},
      {"\"-9223372036854775809\"", "-9223372036854775809"},
      {"\" x \"", " x "},
      {"\"١\"", "١"},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_toml);
    const ProfileError e = load_error(map_profile(c.key_toml));
    EXPECT_EQ(e.kind, ProfileError::Kind::NotValidToml);
    EXPECT_EQ(e.text(), "profile is not valid TOML: map key " + std::string(c.as_written) + " is not an integer");
  }
}

// The three keys differ as strings but all read as 1, so they share one map entry. The kept value
// comes from "1", the key visited last, so a later key overwrites an earlier one.
TEST(ProfileLoader, EqualMapKeysKeepTheLaterInByteOrder) {
  const Profile p = load_ok(R"(
name = "n"
version = 1
[[var]]
get = "A:X"
class = "state"
[var.map]
1 = "plain"
"+1" = "signed"
" 1" = "spaced"
)");
  // Byte order: " 1" (0x20), "+1" (0x2B), "1" (0x31).
  EXPECT_EQ(p.vars[0].map, (std::map<std::int64_t, std::string>{{1, "plain"}}));
}

// ---- Includes -----------------------------------------------------------------------------------

TEST(ProfileLoader, OwnVariablesReplaceIncludedOnesInPlace) {
  // Loads the built-in generic profile so positions can be compared against it.
  const Profile generic = load_ok(*embedded_profile_text("generic"));
  // The document's own A:AUTOPILOT MASTER var replaces generic's entry at its original index with
  // only its own fields. L:NEW is appended and gets its set from the L: rule.
  const Profile p = load_ok(R"(
name = "mine"
version = 1
include = ["generic"]
[[var]]
get = "A:AUTOPILOT MASTER"
units = "number"
class = "bulk"
tol = 3
[[var]]
get = "L:NEW"
class = "state"
)");
  ASSERT_EQ(p.vars.size(), generic.vars.size() + 1);
  for (std::size_t i = 0; i < generic.vars.size(); ++i) EXPECT_EQ(p.vars[i].get, generic.vars[i].get);
  // The loop above confirmed that each included get keeps its position, and index 27 holds
  // A:AUTOPILOT MASTER.
  const ProfileVar& ap = p.vars[27];
  EXPECT_EQ(ap.get, "A:AUTOPILOT MASTER");
  EXPECT_EQ(ap.var_class, VarClass::Bulk);
  EXPECT_EQ(ap.units, "number");
  EXPECT_EQ(ap.tol, 3.0);
  // Fields the document's own var leaves out come out empty.
  EXPECT_FALSE(ap.set.has_value());
  EXPECT_FALSE(ap.map.has_value());
  EXPECT_EQ(p.vars.back().get, "L:NEW");
  EXPECT_EQ(p.vars.back().set, "L:NEW");
}

// Include table for the tests below. a and b both define X with different units and class, and
// nested includes b and adds W. loop1 and loop2 include each other, self includes itself, broken
// writes a class in the wrong case, and twice defines Q twice.
const EmbeddedProfile kTable[] = {
    {"a", "name = \"a\"\nversion = 1\n[[var]]\nget = \"X\"\nclass = \"state\"\nunits = \"from a\"\n"
          "[[var]]\nget = \"Y\"\nclass = \"state\"\n"},
    {"b", "name = \"b\"\nversion = 1\n[[var]]\nget = \"Z\"\nclass = \"state\"\n"
          "[[var]]\nget = \"X\"\nclass = \"bulk\"\nunits = \"from b\"\n"},
    {"nested", "name = \"nested\"\nversion = 1\ninclude = [\"b\"]\n[[var]]\nget = \"W\"\nclass = \"state\"\n"},
    {"loop1", "name = \"loop1\"\nversion = 1\ninclude = [\"loop2\"]\n"},
    {"loop2", "name = \"loop2\"\nversion = 1\ninclude = [\"loop1\"]\n"},
    {"self", "name = \"self\"\nversion = 1\ninclude = [\"self\"]\n"},
    {"broken", "name = \"broken\"\nversion = 1\n[[var]]\nget = \"X\"\nclass = \"Bulk\"\n"},
    {"twice", "name = \"twice\"\nversion = 1\n[[var]]\nget = \"Q\"\nclass = \"state\"\n"
              "[[var]]\nget = \"Q\"\nclass = \"state\"\n"},
};

// Collects each var's get, in profile order.
std::vector<std::string> gets(const Profile& p) {
  std::vector<std::string> out;
  for (const auto& v : p.vars) out.push_back(v.get);
  return out;
}

// Including a then b keeps X at a's position but with b's fields, giving X, Y, Z. Naming a twice
// equals naming it once. A nested include puts b's vars before nested's own W.
TEST(ProfileLoader, MergesIncludesInOrder) {
  auto both = parse_profile("name = \"t\"\nversion = 1\ninclude = [\"a\", \"b\"]\n", kTable);
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(gets(*both), (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(both->vars[0].units, "from b");  // the later include's, at the earlier position
  EXPECT_EQ(both->vars[0].var_class, VarClass::Bulk);

  auto once = parse_profile("name = \"t\"\nversion = 1\ninclude = [\"a\"]\n", kTable);
  auto twice = parse_profile("name = \"t\"\nversion = 1\ninclude = [\"a\", \"a\"]\n", kTable);
  ASSERT_TRUE(once.ok() && twice.ok());
  EXPECT_EQ(*once, *twice);

  auto nested = parse_profile("name = \"t\"\nversion = 1\ninclude = [\"nested\"]\n", kTable);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(gets(*nested), (std::vector<std::string>{"Z", "X", "W"}));
  // The name comes from the top document, not from the included profiles.
  EXPECT_EQ(nested->name, "t");
}

// Each case includes one table entry. Names are matched exactly, and a cycle is reported under the
// name the top document included, whether the loop runs through another module or through itself
// alone.
TEST(ProfileLoader, IncludeFailures) {
  const struct {
    const char* include;
    ProfileError want;
    const char* text;
  } cases[] = {
      {"missing", {ProfileError::Kind::IncludeNotFound, "missing"}, "included module missing was not found"},
      {"A", {ProfileError::Kind::IncludeNotFound, "A"}, "included module A was not found"},
      {"loop1", {ProfileError::Kind::IncludeCycle, "loop1"}, "included module loop1 includes itself"},
      {"self", {ProfileError::Kind::IncludeCycle, "self"}, "included module self includes itself"},
      {"twice", {ProfileError::Kind::DefinedTwice, "Q"}, "variable Q is defined twice in one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    const std::string text = "name = \"t\"\nversion = 1\ninclude = [\"" + std::string(c.include) + "\"]\n";
    const ProfileError e = load_error(text, kTable);
    EXPECT_EQ(e, c.want);
    EXPECT_EQ(e.text(), c.text);
  }
  // An included text's error comes back unchanged.
  const ProfileError broken = load_error("name = \"t\"\nversion = 1\ninclude = [\"broken\"]\n", kTable);
  EXPECT_EQ(broken.kind, ProfileError::Kind::NotValidToml);
  EXPECT_NE(broken.detail.find("line 5, column 9"), std::string::npos) << broken.detail;
}

// Without a table, built-in names are also matched case-sensitively, so "Generic" is not found.
TEST(ProfileLoader, BuiltInIncludeNamesAreCaseSensitive) {
  EXPECT_EQ(load_error("name = \"t\"\nversion = 1\ninclude = [\"Generic\"]\n"),
            (ProfileError{ProfileError::Kind::IncludeNotFound, "Generic"}));
}

// upsert_var replaces the entry whose get matches, at its current position, and appends a var
// whose get is new.
TEST(ProfileLoader, UpsertReplacesInPlaceOrAppends) {
  std::vector<ProfileVar> vars(2);
  vars[0].get = "A";
  vars[1].get = "B";
  ProfileVar b2;
  b2.get = "B";
  b2.tol = 5;
  upsert_var(vars, b2);
  ProfileVar c;
  c.get = "C";
  upsert_var(vars, c);
  ASSERT_EQ(vars.size(), 3u);
  // B stays at index 1 and now has the new tol.
  EXPECT_EQ(vars[1].tol, 5.0);
  EXPECT_EQ(vars[2].get, "C");
}

}  // namespace
}  // namespace crewcore
