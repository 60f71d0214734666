/*
 * Turns profile text into a Profile. The text is screened for refused characters, parsed as TOML
 * and checked key by key into raw records. load then fetches each included module from the
 * embedded table, loads it recursively and merges its variables beneath the profile's own. All
 * TableReader instances over one document share a single optional error, so the first schema
 * problem is the one reported. Variables are identified by their get text throughout: a later
 * definition replaces an earlier one at the earlier one's position.
 */
#include "crewcore/profile.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// toml++ 3.3 asserts a precondition that malformed table headers such as "[\x01" or "[[[1]]]"
// break before it reports them as ordinary parse errors. The packaged library is built without
// assertions and reports the error; a build that compiles the reader from its headers (the fuzz
// build) must behave the same, and never turn the check into an optimizer assumption.
#if defined(TOML_HEADER_ONLY) && TOML_HEADER_ONLY
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

#include "crewcore/builtin_profiles.hpp"
#include "toml_guard.hpp"
#include "utf8.hpp"

namespace crewcore {

// The name used for the class key in a profile; a value outside the enumerators falls back to
// "state".
std::string_view var_class_name(VarClass c) {
  switch (c) {
    case VarClass::Physics: return "physics";
    case VarClass::Controls: return "controls";
    case VarClass::State: return "state";
    case VarClass::Bulk: return "bulk";
    case VarClass::Event: return "event";
  }
  return "state";
}

std::string_view sdk_kind_name(SdkKind k) {
  switch (k) {
    case SdkKind::Pmdg777: return "pmdg777";
    case SdkKind::Ifly737: return "ifly737";
  }
  return "pmdg777";
}

// detail holds the variable or module name that each message is built around; an out-of-range kind
// yields detail alone.
std::string ProfileError::text() const {
  switch (kind) {
    case Kind::NotValidToml: return "profile is not valid TOML: " + detail;
    case Kind::DefinedTwice: return "variable " + detail + " is defined twice in one file";
    case Kind::StepWithoutGet: return "variable " + detail + " has a step but no readable get";
    case Kind::IncludeNotFound: return "included module " + detail + " was not found";
    case Kind::IncludeCycle: return "included module " + detail + " includes itself";
  }
  return detail;
}

// Replaces the variable with the same get text in place, keeping its position, or appends it when
// none matches; the search is linear, and a list whose gets are unique stays unique.
void upsert_var(std::vector<ProfileVar>& vars, ProfileVar var) {
  for (auto& existing : vars) {
    if (existing.get == var.get) {
      existing = std::move(var);
      return;
    }
  }
  vars.push_back(std::move(var));
}

namespace {

// ---- Reading the TOML document into raw records -------------------------------------------------

// A variable as written, before the include merge and the per-variable rules.
struct RawVar {
  ProfileVar var;  // map left empty: its keys are read after the includes
  // Only used to stop load from giving an "L:" get text a default set.
  bool readonly = false;
  std::vector<std::pair<std::string, std::string>> map_entries;  // key as written, write text
  // Tells an empty map table apart from no map key, so `map = {}` still gives the variable an
  // empty map.
  bool has_map = false;
};

// Top-level keys as read; include still holds module names, which load resolves.
struct RawProfile {
  std::string name;
  std::optional<std::string> label;
  std::uint32_t version = 0;
  std::vector<std::string> titles;
  std::optional<SdkKind> sdk;
  std::vector<std::string> include;
  std::vector<RawVar> vars;
};

ProfileError not_toml(std::string detail) {
  return {ProfileError::Kind::NotValidToml, std::move(detail)};
}

std::string at(const toml::source_region& where) {
  if (where.begin.line == 0) return {};
  return " at line " + std::to_string(where.begin.line) + ", column " +
         std::to_string(where.begin.column);
}

// Schema checks on one table. The first problem is kept; later reads are no-ops.
class TableReader {
 public:
  // Keeps references to the table and to the caller's error slot, so both must outlive the reader;
  // several readers over one document share the slot.
  TableReader(const toml::table& t, std::string_view what, std::optional<ProfileError>& error)
      : t_(t), what_(what), error_(error) {}

  const toml::node* find(std::string_view key) const { return t_.get(key); }

  void fail(std::string message, const toml::source_region& where) {
    if (!error_) error_ = not_toml(std::move(message) + at(where));
  }

  // A missing key has no node of its own, so the table's position is reported.
  const toml::node* required(std::string_view key) {
    const toml::node* n = find(key);
    if (n == nullptr) fail("missing key \"" + std::string(key) + "\" in " + std::string(what_), t_.source());
    return n;
  }

  // With is_required false an absent key is silent, but a present key of another type always
  // fails.
  std::optional<std::string> string(std::string_view key, bool is_required) {
    const toml::node* n = is_required ? required(key) : find(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* s = n->as_string()) return s->get();
    fail(type_text(key, "a string"), n->source());
    return std::nullopt;
  }

  // TOML integers are signed 64-bit, so the check rejects both negatives and values above 2^32-1;
  // version = -1 or 4294967296 fails and yields nullopt.
  std::optional<std::uint32_t> u32(std::string_view key, bool is_required) {
    const toml::node* n = is_required ? required(key) : find(key);
    if (n == nullptr) return std::nullopt;
    const auto* i = n->as_integer();
    if (i == nullptr || i->get() < 0 || i->get() > 4294967295LL) {
      fail(type_text(key, "an integer from 0 to 4294967295"), n->source());
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(i->get());
  }

  // Integers are accepted too, so tol = 1 and tol = 1.0 read alike; never required.
  std::optional<double> number(std::string_view key) {
    const toml::node* n = find(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n->as_floating_point()) return f->get();
    fail(type_text(key, "a number"), n->source());
    return std::nullopt;
  }

  std::optional<bool> boolean(std::string_view key) {
    const toml::node* n = find(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* b = n->as_boolean()) return b->get();
    fail(type_text(key, "true or false"), n->source());
    return std::nullopt;
  }

  // A single non-string element discards the whole array, returns empty and reports that element's
  // position.
  std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> out;
    const toml::node* n = find(key);
    if (n == nullptr) return out;
    const auto* a = n->as_array();
    if (a == nullptr) {
      fail(type_text(key, "an array of strings"), n->source());
      return out;
    }
    for (const auto& e : *a) {
      const auto* s = e.as_string();
      if (s == nullptr) {
        fail(type_text(key, "an array of strings"), e.source());
        return {};
      }
      out.push_back(s->get());
    }
    return out;
  }

  const toml::table* table(std::string_view key) {
    const toml::node* n = find(key);
    if (n == nullptr) return nullptr;
    if (const auto* t = n->as_table()) return t;
    fail(type_text(key, "a table"), n->source());
    return nullptr;
  }

  // One of `choices` (exact, case-sensitive); gives its position.
  std::optional<std::size_t> choice(std::string_view key, std::initializer_list<std::string_view> choices) {
    // required has already reported an absent key, so nullopt follows.
    const toml::node* n = required(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* s = n->as_string()) {
      std::size_t i = 0;
      for (auto c : choices) {
        if (s->get() == c) return i;
        ++i;
      }
    }
    // Reached both for a non-string value and for an unmatched string; the message lists the
    // choices, e.g. "must be one of pmdg777, ifly737".
    std::string list;
    for (auto c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
    fail("key \"" + std::string(key) + "\" in " + std::string(what_) + " must be one of " + list,
         n->source());
    return std::nullopt;
  }

 private:
  std::string type_text(std::string_view key, std::string_view type) const {
    return "key \"" + std::string(key) + "\" in " + std::string(what_) + " must be " + std::string(type);
  }

  const toml::table& t_;
  std::string_view what_;
  std::optional<ProfileError>& error_;
};

// Every key is read even after a failure, since fail keeps only the first problem. get and class
// are required. A step table needs inc, dec and max_per_frame. Because error is shared with the
// whole document, an error set earlier also makes this return nullopt.
std::optional<RawVar> read_var(const toml::table& t, std::optional<ProfileError>& error) {
  TableReader r(t, "a [[var]] table", error);
  RawVar raw;
  ProfileVar& v = raw.var;
  if (auto get = r.string("get", true)) v.get = std::move(*get);
  v.set = r.string("set", false);
  if (auto units = r.string("units", false)) v.units = std::move(*units);
  // The position in this list is cast straight to VarClass, so the list order must match the
  // enumerators' values.
  if (auto cls = r.choice("class", {"physics", "controls", "state", "bulk", "event"})) {
    v.var_class = static_cast<VarClass>(*cls);
  }
  if (auto tol = r.number("tol")) v.tol = *tol;
  if (const toml::table* st = r.table("step")) {
    TableReader sr(*st, "a step table", error);
    Step step;
    if (auto inc = sr.string("inc", true)) step.inc = std::move(*inc);
    if (auto dec = sr.string("dec", true)) step.dec = std::move(*dec);
    if (auto mpf = sr.u32("max_per_frame", true)) step.max_per_frame = *mpf;
    if (auto click = sr.number("click")) step.click = *click;
    v.step = std::move(step);
  }
  v.transform = r.string("transform", false);
  if (const toml::table* mt = r.table("map")) {
    raw.has_map = true;
    // Entries are kept as written; integer parsing and duplicate keys are handled in load. The
    // first non-string value stops the loop.
    for (auto&& [key, node] : *mt) {
      const auto* s = node.as_string();
      if (s == nullptr) {
        r.fail("map value for key \"" + std::string(key.str()) + "\" must be a string", node.source());
        break;
      }
      raw.map_entries.emplace_back(std::string(key.str()), s->get());
    }
  }
  if (auto ro = r.boolean("readonly")) raw.readonly = *ro;
  if (error) return std::nullopt;
  return raw;
}

// Rejects refused characters before parsing and turns parse exceptions into NotValidToml, with the
// position when toml++ gives one. Top-level keys are read in a fixed order, and the var array is
// read only when nothing has failed yet.
Result<RawProfile, ProfileError> read_raw(std::string_view text) {
  if (auto refused = detail::find_unsafe_toml_character(text)) return err(not_toml(std::move(*refused)));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return err(not_toml(std::string(e.description()) + at(e.source())));
  } catch (const std::exception& e) {
    return err(not_toml(e.what()));
  }

  std::optional<ProfileError> error;
  TableReader r(doc, "the profile", error);
  RawProfile raw;
  if (auto name = r.string("name", true)) raw.name = std::move(*name);
  raw.label = r.string("label", false);
  if (auto version = r.u32("version", true)) raw.version = *version;
  raw.titles = r.strings("titles");
  if (const toml::table* sdk = r.table("sdk")) {
    TableReader sr(*sdk, "the sdk table", error);
    // As with class, the position is cast to SdkKind, so the order must match its enumerators.
    if (auto kind = sr.choice("kind", {"pmdg777", "ifly737"})) raw.sdk = static_cast<SdkKind>(*kind);
  }
  raw.include = r.strings("include");
  if (const toml::node* vars = r.find("var"); vars != nullptr && !error) {
    const auto* list = vars->as_array();
    if (list == nullptr) {
      r.fail("key \"var\" in the profile must be an array of tables", vars->source());
    } else {
      raw.vars.reserve(list->size());
      for (const auto& e : *list) {
        const auto* t = e.as_table();
        if (t == nullptr) {
          r.fail("key \"var\" in the profile must be an array of tables", e.source());
          break;
        }
        auto v = read_var(*t, error);
        // read_var has already set the error; stop at the first bad variable.
        if (!v) break;
        raw.vars.push_back(std::move(*v));
      }
    }
  }
  if (error) return err(std::move(*error));
  return raw;
}

// ---- Map keys -----------------------------------------------------------------------------------

// A signed 64-bit decimal integer: an optional single sign, then ASCII digits only, in range.
std::optional<std::int64_t> parse_map_key(std::string_view text) {
  std::string_view s = detail::trim_unicode_space(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // A negative value may reach 2^63 because INT64_MIN has no positive counterpart:
  // "-9223372036854775808" is accepted, "9223372036854775808" is not.
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v*10+d never exceeds limit or wraps: v*10+d <= limit holds
    // exactly when v <= floor((limit-d)/10).
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negation done in unsigned arithmetic, so v = 2^63 becomes INT64_MIN without signed overflow;
  // "-0" gives 0.
  if (negative) return v == 0 ? 0 : static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// ---- Loading ------------------------------------------------------------------------------------

Result<Profile, ProfileError> load(std::string_view text, std::span<const EmbeddedProfile> table,
                                   std::vector<std::string_view>& loading) {
  // Reads this text, then resolves its includes, checks its own variables and overlays them on the
  // included ones.
  auto read = read_raw(text);
  if (!read.ok()) return err(std::move(read).error());
  RawProfile& raw = *read;

  std::vector<ProfileVar> merged;
  // Each include is found by exact name, loaded with its own includes and merged in list order, so
  // a later include's variable replaces an earlier one with the same get.
  for (const auto& name : raw.include) {
    const EmbeddedProfile* row = nullptr;
    for (const auto& r : table) {
      if (r.name == name) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) return err(ProfileError{ProfileError::Kind::IncludeNotFound, name});
    // loading holds the modules on the current include path, so finding the row there means the
    // chain returns to one still being loaded, e.g. a includes b which includes a.
    if (std::find(loading.begin(), loading.end(), row->name) != loading.end()) {
      return err(ProfileError{ProfileError::Kind::IncludeCycle, name});
    }
    loading.push_back(row->name);
    auto included = load(row->text, table, loading);
    // Popped before the result is checked, so two sibling includes may both include one module;
    // only a repeat along one path counts as a cycle.
    loading.pop_back();
    if (!included.ok()) return err(std::move(included).error());
    // The first include's list is taken whole, order kept, since a loaded profile holds no
    // duplicate gets.
    if (merged.empty()) {
      merged = std::move(included->vars);
    } else {
      for (auto& v : included->vars) upsert_var(merged, std::move(v));
    }
  }

  // Catches a get written twice in this file only; repeating a get from an include is an override,
  // not an error.
  std::set<std::string_view> own;
  for (auto& rv : raw.vars) {
    ProfileVar& v = rv.var;
    if (!own.insert(v.get).second) return err(ProfileError{ProfileError::Kind::DefinedTwice, v.get});
    // get is a required key, so this catches a step on a variable whose get is the empty string.
    if (v.step && v.get.empty()) return err(ProfileError{ProfileError::Kind::StepWithoutGet, v.get});
    if (rv.has_map) {
      // Sorting by unsigned bytes makes the outcome independent of table order when two keys parse
      // to one integer: "+1" (0x2B) sorts before "1" (0x31), so the text under "1" wins for key 1.
      std::sort(rv.map_entries.begin(), rv.map_entries.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
      });
      std::map<std::int64_t, std::string> map;
      for (auto& [key, code] : rv.map_entries) {
        const auto k = parse_map_key(key);
        // One bad key fails the whole profile.
        if (!k) return err(not_toml("map key " + key + " is not an integer"));
        map[*k] = std::move(code);
      }
      v.map = std::move(map);
    }
    // A get text beginning "L:" with no explicit set and no readonly flag is also used as its set.
    if (!v.set && !rv.readonly && v.get.starts_with("L:")) v.set = v.get;
  }
  // Moved only after every check, since `own` views the get texts. Same effect as upsert_var
  // for each variable, without its linear search.
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(merged.size() + raw.vars.size());
  for (std::size_t i = 0; i < merged.size(); ++i) position.emplace(merged[i].get, i);
  // An own variable takes the position of an included one with the same get; new ones are appended
  // in file order.
  for (auto& rv : raw.vars) {
    auto [it, added] = position.emplace(rv.var.get, merged.size());
    if (added) {
      merged.push_back(std::move(rv.var));
    } else {
      merged[it->second] = std::move(rv.var);
    }
  }

  Profile p;
  p.name = std::move(raw.name);
  // A missing label defaults to the name.
  p.label = raw.label ? std::move(*raw.label) : p.name;
  p.version = raw.version;
  p.titles = std::move(raw.titles);
  p.sdk = raw.sdk;
  p.vars = std::move(merged);
  return p;
}

}  // namespace

// Starts with an empty include stack; the given text is not on it, so cycles are detected only
// among embedded modules.
Result<Profile, ProfileError> parse_profile(std::string_view text,
                                            std::span<const EmbeddedProfile> table) {
  std::vector<std::string_view> loading;
  return load(text, table, loading);
}

// Uses the built-in embedded profiles as the include table.
Result<Profile, ProfileError> parse_profile(std::string_view text) {
  return parse_profile(text, embedded_profiles());
}

}  // namespace crewcore
