#pragma once
// JSON for everything that crosses the program's edge.
//
// Writing uses nlohmann ordered_json, because key order is part of the contract with the page and
// the airline. Reading outside documents goes through parse_strict and the typed readers below,
// never through nlohmann's lenient accessors: repeated record keys, inexact integers and trailing
// text are refused, and every refusal is one sentence in the same words everywhere.
//
// Error texts follow one family, so that the page can show them inside "invalid args" answers.
// Any outside text they name (a key, a string value, a variant) is cut to a short prefix:
//   "duplicate field `key`"
//   "missing field `key`"
//   "invalid type: string \"abc\", expected u32"          (value shown as: null, boolean `true`,
//   "invalid type: floating point `350.0`, expected i64"   integer `5`, floating point `1.5`,
//   "invalid value: integer `-1`, expected u32"             string "x", sequence, map)
//   "invalid length 6, expected struct Settings with 5 elements"
//   "unknown variant `ft`, expected one of `kg`, `lb`"
//   "trailing characters at line 1 column 3"
//   "expected value at line 1 column 1"                     (syntax errors carry line and column)

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tre::json {

using Json = nlohmann::ordered_json;

}  // namespace tre::json

// Compiled once, in json_instance.cpp: without this every file that touches a Json instantiates and
// emits the whole class again, a quarter of the build's time in the files that use it most.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace tre::json {

// ---- reading --------------------------------------------------------------------------------

// One whole JSON document: refuses anything but white space after the document. Integers stay
// integers: "1.0" and "1e0" come back as floating point values, so an integer reader refuses them.
// An object keeps every member in document order, a repeated key included: a Record refuses a
// repeat among its listed keys ("duplicate field `k`") and skips unlisted keys whatever they hold,
// and a document passed through unchanged is written back with its repeats.
Result<Json> parse_strict(std::string_view text);

// An outside text as an error may name it: at most its first 40 characters, followed by "…" when
// cut (broken UTF-8 shown as U+FFFD). A 1 MB value never becomes a 1 MB error.
std::string cut_for_message(std::string_view text);

// A short description of a value for error texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x" (cut as cut_for_message does), sequence, map.
std::string describe(const Json& value);

Result<std::int64_t> read_i64(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
// Any JSON number (integer or floating point).
Result<double> read_f64(const Json& value);
// Like read_f64, but null reads back as NaN: the writer turns non-finite doubles into null, so
// stored documents must take them back.
Result<double> read_f64_or_nan(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);
// A text that must be one of `variants`; returns its index. Also accepts the enumeration written as
// an object whose only key is the variant and whose value is null ({"kg": null}).
Result<std::size_t> read_variant(const Json& value, std::initializer_list<std::string_view> variants);

// A record read from an object (keys in any order; a listed key given twice is refused, unlisted
// keys are skipped with their whole value) or from a positional
// array of at most its fields in declaration order (a longer array is refused with "invalid length
// N, expected <record> with M elements"). `record` names it in error texts ("struct Settings").
// A Record points into the value it was opened on and keeps the field names as views (pass
// string literals): it must not outlive either.
class Record {
 public:
  // Refuses anything that is neither an object nor an array ("invalid type: string \"x\",
  // expected struct Settings"). `min_array_len`: how many leading fields an array form must hold
  // (usually all of them; Settings takes fewer).
  static Result<Record> open(const Json& value, std::string_view record,
                             std::initializer_list<std::string_view> fields,
                             std::size_t min_array_len = SIZE_MAX);

  // The value of a field, or nullptr when the key (or array slot) is absent.
  const Json* find(std::string_view field) const;
  // The value of a required field; a missing one fails with "missing field `name`".
  Result<const Json*> require(std::string_view field) const;

  // Typed helpers for the common cases. A required reader fails on a missing key; an optional
  // reader gives nullopt for a missing key and for null.
  template <class T, class ReadFn>
  Result<T> required(std::string_view field, ReadFn read) const {
    auto v = require(field);
    if (!v) return v.error();
    return read(**v);
  }
  template <class T, class ReadFn>
  Result<std::optional<T>> optional(std::string_view field, ReadFn read) const {
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
  }
  // A default applies only to a missing key; null is read like any other value (and so usually
  // refused).
  template <class T, class ReadFn>
  Result<T> with_default(std::string_view field, T fallback, ReadFn read) const {
    const Json* v = find(field);
    if (v == nullptr) return fallback;
    return read(*v);
  }

 private:
  std::string record_;
  std::vector<std::string_view> fields_;
  std::vector<const Json*> values_;  // one slot per field, nullptr when absent
};

// Reads the fields of one opened Record straight into their places, in order, keeping the first
// failure and skipping every field after it: a record's reader stays one line per field.
//
//   Fields f(*rec);
//   Plan p;
//   f.required("depIcao", p.dep_icao, read_string);
//   f.optional("altIcao", p.alt_icao, read_string);
//   return f.finish(std::move(p));
//
// The Record must outlive it.
class Fields {
 public:
  explicit Fields(const Record& rec) : rec_(rec) {}

  template <class T, class ReadFn>
  void required(std::string_view field, T& out, ReadFn read) {
    if (error_) return;
    keep(rec_.required<T>(field, read), out);
  }
  // Missing and null leave none.
  template <class T, class ReadFn>
  void optional(std::string_view field, std::optional<T>& out, ReadFn read) {
    if (error_) return;
    keep(rec_.optional<T>(field, read), out);
  }
  // The fallback applies only to a missing key.
  template <class T, class ReadFn>
  void with_default(std::string_view field, T& out, std::type_identity_t<T> fallback, ReadFn read) {
    if (error_) return;
    keep(rec_.with_default<T>(field, std::move(fallback), read), out);
  }

  const std::optional<Error>& error() const { return error_; }

  // The record read, or the first failure.
  template <class T>
  Result<T> finish(T value) const {
    if (error_) return *error_;
    return value;
  }

 private:
  template <class T>
  void keep(Result<T> r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      error_ = std::move(r).error();
    }
  }

  const Record& rec_;
  std::optional<Error> error_;
};

// A list of records: each item read with `read`; the first failure fails the list.
template <class T, class ReadFn>
Result<std::vector<T>> read_list(const Json& value, ReadFn read) {
  if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = read(item);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------

// The value, or null where there is none: how every optional field is written.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Compact form: no spaces or line breaks. Doubles in the shortest form that reads back exactly,
// whole doubles keep ".0" (350.0), non-finite doubles written as null; strings escaped as JSON
// requires (quote, backslash, \b \t \n \f \r, other controls as \u00xx lower-case), all other
// characters as they are.
std::string write_compact(const Json& value);

// File form (settings.json): indented by two spaces, one key per line, ": " after each key, the
// closing bracket on its own line, no line break at the end.
std::string write_pretty(const Json& value);

// The shortest text of a double that reads back exactly, as the writers use it ("350.0", "0.1",
// "1.7976931348623157e308"). Non-finite values give "null".
std::string format_double(double value);

}  // namespace tre::json
