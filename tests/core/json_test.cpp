/*
 * Pins down the strict JSON layer from end to end. parse_strict turns text into a Json value or
 * into an error whose message gives a line and a column. The read_* functions and read_variant
 * turn one value into an exact C++ type, Record and Fields read an object or a positional array
 * into a struct, and write_compact, write_pretty and format_double turn values back into text.
 * Most tests are tables looped over, with each row's name streamed into every assertion so that a
 * failure names its row. Several tests feed the written text back through the parser to prove a
 * round trip.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace tre::json {
namespace {

// One row of the refusal table: a label for failure output, the input text and the exact message
// expected, position included.
struct Refusal {
  const char* name;
  std::string text;
  std::string error;
};

// The column is that of the last character consumed, so an empty text reports column 0 and "tru"
// reports column 3 where input ran out. The final row puts the nesting failure at column 129 of
// 200 opening brackets.
TEST(JsonParse, RefusesBrokenDocuments) {
  const Refusal cases[] = {
      {"trailing text", R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"second document", "1 2", "trailing characters at line 1 column 3"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"bad literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "nul1", "expected ident at line 1 column 4"},
      {"unclosed object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"unclosed list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"end after comma in list", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"end after comma in object", R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {"unclosed string", R"(["ab)", "EOF while parsing a string at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"key not a string", "{a:1}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"bare minus", "-x", "invalid number at line 1 column 2"},
      {"point without digits", "1.e5", "invalid number at line 1 column 3"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"raw control in string", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"lone low surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 2"},
      {"high surrogate alone", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"invalid utf-8", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"overlong utf-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"deep nesting", std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    // ASSERT rather than EXPECT, because r.error() is only read once the parse is known to have
    // failed.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(JsonParse, KeepsRepeatedKeysAsTheyCame) {
  // Whether a repeat matters is the reader's decision; a document passed through is written back
  // with every member in its place.
  const char* text = R"({"a":1,"b":{"k":[1],"k":{"k":2,"k":3}},"a":"x"})";
  // The inner object repeats "k" with a list and then an object, and the outer "a" holds a number
  // and then a string. The byte-for-byte write-back can only match if nothing was merged, dropped
  // or reordered.
  auto r = parse_strict(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Three members, not two: the second "a" sits beside the first instead of replacing it.
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(write_compact(*r), text);
}

// A number stays an integer while it fits: a non-negative one in the unsigned kind, a negative one
// in the signed kind. A fraction, an exponent, negative zero or a value beyond 64 bits falls back
// to double. The rows sit on each edge: 2^64-1 fits unsigned but 2^64 does not, and -2^63 fits
// signed but -2^63-1 does not.
TEST(JsonParse, KeepsIntegersApartFromFloatingPoint) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  const Case cases[] = {
      {"350", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"350.0", Json::value_t::number_float},
      {"1e0", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
}

TEST(JsonParse, ReadsStringsEscapesAndWhiteSpace) {
  auto r = parse_strict(" \r\n\t{\"a\\u00e9\\ud83d\\ude00\\/\": [true, false, null, \"x\\n\"]} \n\t ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->contains("a\xC3\xA9\xF0\x9F\x98\x80/"));
  // On output the multi-byte key is written raw and the slash unescaped, while the newline inside
  // "x\n" is escaped again.
  EXPECT_EQ(write_compact(*r), "{\"a\xC3\xA9\xF0\x9F\x98\x80/\":[true,false,null,\"x\\n\"]}");

  // Tiny numbers read as zero rather than failing.
  auto tiny = parse_strict("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get<double>(), 0.0);

  // Key order is kept.
  auto ordered = parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(write_compact(*ordered), R"({"z":1,"a":2,"m":3})");
}

// A table row that lets readers of different result types share one table, by storing each reader
// already wrapped by as_error.
struct TypedCase {
  const char* name;
  const char* text;
  std::function<std::string(const Json&)> read;  // "" when the reader accepted
  std::string expected;
};

// Wraps any reader returning a Result into a function that yields only its error message, or an
// empty string on success. Only acceptance and the message are compared, never the value read.
template <class F>
std::function<std::string(const Json&)> as_error(F read) {
  return [read](const Json& v) -> std::string {
    auto r = read(v);
    return r.ok() ? std::string() : r.error().message;
  };
}

// Readers never convert between kinds. A whole float is still refused as an integer, and an
// integer outside the target width is an invalid value rather than being clamped. A float in a
// message is re-formatted, so 1e0 shows as `1.0` and 2^64 as `1.8446744073709552e19`. read_f64
// does take an integer, and only read_f64_or_nan takes null.
TEST(JsonRead, TypedReadersAreExact) {
  const TypedCase cases[] = {
      {"350.0 as i64", "350.0", as_error(read_i64), "invalid type: floating point `350.0`, expected i64"},
      {"1e0 as u32", "1e0", as_error(read_u32), "invalid type: floating point `1.0`, expected u32"},
      {"i64 max + 1", "9223372036854775808", as_error(read_i64), "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 max", "9223372036854775807", as_error(read_i64), ""},
      {"i64 min", "-9223372036854775808", as_error(read_i64), ""},
      {"u64 max", "18446744073709551615", as_error(read_u64), ""},
      {"u64 max + 1", "18446744073709551616", as_error(read_u64), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"negative u64", "-1", as_error(read_u64), "invalid value: integer `-1`, expected u64"},
      {"negative u32", "-1", as_error(read_u32), "invalid value: integer `-1`, expected u32"},
      {"u32 max", "4294967295", as_error(read_u32), ""},
      {"u32 max + 1", "4294967296", as_error(read_u32), "invalid value: integer `4294967296`, expected u32"},
      {"i32 min - 1", "-2147483649", as_error(read_i32), "invalid value: integer `-2147483649`, expected i32"},
      {"i32 max + 1", "2147483648", as_error(read_i32), "invalid value: integer `2147483648`, expected i32"},
      {"i32 min", "-2147483648", as_error(read_i32), ""},
      {"string as u32", R"("abc")", as_error(read_u32), "invalid type: string \"abc\", expected u32"},
      {"null as i64", "null", as_error(read_i64), "invalid type: null, expected i64"},
      {"text as bool", R"("true")", as_error(read_bool), "invalid type: string \"true\", expected a boolean"},
      {"number as string", "5", as_error(read_string), "invalid type: integer `5`, expected a string"},
      {"list as string", "[1]", as_error(read_string), "invalid type: sequence, expected a string"},
      {"map as f64", "{}", as_error(read_f64), "invalid type: map, expected f64"},
      {"bool as f64", "true", as_error(read_f64), "invalid type: boolean `true`, expected f64"},
      {"integer as f64", "7", as_error(read_f64), ""},
      {"null as f64", "null", as_error(read_f64), "invalid type: null, expected f64"},
      {"null as f64 or NaN", "null", as_error(read_f64_or_nan), ""},
      {"quote in message", R"("a\"b")", as_error(read_i64), "invalid type: string \"a\\\"b\", expected i64"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(c.read(*doc), c.expected) << c.name;
  }
}

// Checks the value itself, not just acceptance, at the extremes of each type.
TEST(JsonRead, ValuesComeBackExactly) {
  EXPECT_EQ(*read_i64(*parse_strict("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*read_u64(*parse_strict("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*read_i32(Json(-7)), -7);  // built in code, not parsed: still an integer
  EXPECT_EQ(*read_u32(Json(7)), 7u);
  // isnan, because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(*read_f64_or_nan(Json(nullptr))));
  // The largest finite double parses without rounding up to infinity.
  EXPECT_EQ(*read_f64(*parse_strict("1.7976931348623157e308")), std::numeric_limits<double>::max());
  EXPECT_EQ(*read_string(*parse_strict(R"("h\u00e9")")), "h\xC3\xA9");
}

// read_variant takes one of a fixed list of names, either as a bare string or as a one-member
// object whose value is null. Matching is case-sensitive, and a failure lists every allowed
// spelling.
TEST(JsonRead, Variants) {
  const TypedCase cases[] = {
      {"text", R"("lb")", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), ""},
      {"object form", R"({"lb":null})", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), ""},
      {"unknown", R"("ft")", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), "unknown variant `ft`, expected one of `kg`, `lb`"},
      {"case matters", R"("KG")", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), "unknown variant `KG`, expected one of `kg`, `lb`"},
      {"number", "1", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), "invalid type: integer `1`, expected one of `kg`, `lb`"},
      {"object with content", R"({"kg":1})", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), "invalid type: integer `1`, expected unit variant"},
      {"unknown in object form", R"({"ft":null})", as_error([](const Json& v) { return read_variant(v, {"kg", "lb"}); }), "unknown variant `ft`, expected one of `kg`, `lb`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(c.read(*doc), c.expected) << c.name;
  }
  // Success gives the name's index in the list: "lb" is second, so 1.
  EXPECT_EQ(*read_variant(*parse_strict(R"({"lb":null})"), {"kg", "lb"}), 1u);
}

// A record with a required integer, an optional text and a flag with a default, in the order their
// names are passed to Record::open.
struct Point {
  std::int64_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
};

// Returns at the first failing step. Record::open gets the type name for messages, the field names
// in positional order and 1; the array rows show [5] accepted and [] refused. Each field has its
// own rule: required fails when the key is missing, optional gives nullopt for a missing key or
// null, and with_default gives false for a missing key but refuses null.
Result<Point> read_point(const Json& v) {
  auto rec = Record::open(v, "struct Point", {"x", "label", "flag"}, 1);
  if (!rec) return rec.error();
  Point p;
  auto x = rec->required<std::int64_t>("x", read_i64);
  if (!x) return x.error();
  p.x = *x;
  auto label = rec->optional<std::string>("label", read_string);
  if (!label) return label.error();
  p.label = *label;
  auto flag = rec->with_default<bool>("flag", false, read_bool);
  if (!flag) return flag.error();
  p.flag = *flag;
  return p;
}

// An object is matched by key and may carry unlisted keys, skipped whatever they hold and however
// often they repeat. An array is matched by position against the listed names and may stop early
// but not run past three. Any other value is refused, naming the struct.
TEST(JsonRecord, ObjectAndPositionalForms) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
    std::int64_t x = 0;
    bool flag = false;
  };
  const Case cases[] = {
      {"object", R"({"flag":true,"x":3,"other":[1,2]})", "", 3, true},
      {"array of all", R"([4,"a",true])", "", 4, true},
      {"array of fewer", "[5]", "", 5, false},
      {"array too long", R"([1,"a",true,4])", "invalid length 4, expected struct Point with 3 elements"},
      {"array too short", "[]", "invalid length 0, expected struct Point with 3 elements"},
      {"missing field", R"({"flag":true})", "missing field `x`"},
      {"wrong type", R"({"x":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"null for default", R"({"x":1,"flag":null})", "invalid type: null, expected a boolean"},
      {"neither", R"("x")", "invalid type: string \"x\", expected struct Point"},
      // A listed key may come once; an unlisted one is skipped with whatever it holds.
      {"listed key twice", R"({"x":1,"flag":true,"x":1})", "duplicate field `x`"},
      {"listed key twice, second null", R"({"label":"a","x":1,"label":null})", "duplicate field `label`"},
      {"unlisted key twice", R"({"x":6,"other":1,"other":[2]})", "", 6},
      {"repeats inside an unlisted key", R"({"other":{"k":1,"k":{"j":1,"j":2}},"x":7})", "", 7},
      {"number", "12", "invalid type: integer `12`, expected struct Point"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.ok()) << c.name;
    auto p = read_point(*doc);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message;
      EXPECT_EQ(p->x, c.x) << c.name;
      EXPECT_EQ(p->flag, c.flag) << c.name;
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message, c.error) << c.name;
    }
  }
  // Null for the optional label is accepted and leaves it empty, unlike null for the defaulted
  // flag.
  auto with_null_label = read_point(*parse_strict(R"({"x":1,"label":null})"));
  ASSERT_TRUE(with_null_label.ok());
  EXPECT_FALSE(with_null_label->label.has_value());
}

// The same record through Fields: one line per field, the first failure kept.
Result<Point> read_point_fields(const Json& v) {
  auto rec = Record::open(v, "struct Point", {"x", "label", "flag"}, 1);
  if (!rec) return rec.error();
  Fields f(*rec);
  Point p;
  // Fields are read in the order of these calls, and that order decides which error wins when
  // several are bad.
  f.required("x", p.x, read_i64);
  f.optional("label", p.label, read_string);
  f.with_default("flag", p.flag, false, read_bool);
  // finish returns the kept error if any call failed and otherwise gives p as the value, so the
  // calls need no checks in between.
  return f.finish(std::move(p));
}

// In "two bad fields" flag holds 1 and x holds "a"; the x message is the one reported because x is
// read first.
TEST(JsonRecord, FieldsKeepTheFirstFailure) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
    std::int64_t x = 0;
    std::optional<std::string> label = std::nullopt;
    bool flag = false;
  };
  const Case cases[] = {
      {"all", R"({"flag":true,"label":"p","x":3})", "", 3, "p", true},
      {"defaults", R"({"x":2,"label":null})", "", 2, std::nullopt, false},
      {"positional", R"([4,"q"])", "", 4, "q", false},
      // Read in field order, whatever the document's key order.
      {"two bad fields", R"({"flag":1,"x":"a"})", "invalid type: string \"a\", expected i64"},
      {"bad after good", R"({"x":1,"label":7})", "invalid type: integer `7`, expected a string"},
      {"null for default", R"({"x":1,"flag":null})", "invalid type: null, expected a boolean"},
      {"missing", R"({"label":"p"})", "missing field `x`"},
  };
  for (const auto& c : cases) {
    auto p = read_point_fields(*parse_strict(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message;
      EXPECT_EQ(p->x, c.x) << c.name;
      EXPECT_EQ(p->label, c.label) << c.name;
      EXPECT_EQ(p->flag, c.flag) << c.name;
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message, c.error) << c.name;
    }
  }
}

// read_list applies the element reader to each item, so object and array forms can mix. The first
// element error comes back as the reader gave it, with no index added.
TEST(JsonRecord, Lists) {
  auto ok = read_list<Point>(*parse_strict(R"([{"x":1},[2]])"), read_point);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].x, 2);
  auto bad = read_list<Point>(*parse_strict(R"([{"x":1},{"x":"2"}])"), read_point);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: string \"2\", expected i64");
  auto not_list = read_list<Point>(*parse_strict("{}"), read_point);
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

// A message quotes only a prefix of text taken from the document. The rows show a 1 MiB string cut
// to 40 characters plus a three-byte marker, whether it appears as a string value, a variant name
// or a duplicate key.
TEST(JsonRead, ErrorsNameOnlyAShortPrefixOfOutsideText) {
  const std::string huge(1 << 20, 'v');
  // The expected quotation: the first 40 characters, then the three-byte marker.
  const std::string cut = std::string(40, 'v') + "\xE2\x80\xA6";
  // Named: a literal put in front of a temporary string is taken by g++ 12 at -O2 for an
  // overlapping copy.
  const std::string fifty_a(50, 'a');
  const std::string forty_a(40, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::function<std::string(const Json&)> read;
    std::string expected;
  };
  const Case cases[] = {
      {"string value", "\"" + huge + "\"", as_error(read_i64),
       "invalid type: string \"" + cut + "\", expected i64"},
      {"variant", "\"" + huge + "\"", as_error([](const Json& v) { return read_variant(v, {"kg"}); }),
       "unknown variant `" + cut + "`, expected one of `kg`"},
      {"repeated key", "{\"" + huge + "\":1,\"" + huge + "\":2}",
       as_error([&](const Json& v) { return Record::open(v, "struct Big", {huge}); }),
       "duplicate field `" + cut + "`"},
      // Cut by characters, never inside one.
      {"multi-byte text", "\"" + fifty_a + "\xC3\xA9\"", as_error(read_bool),
       "invalid type: string \"" + forty_a + "\xE2\x80\xA6\", expected a boolean"},
      {"short text kept whole", R"("ok")", as_error(read_bool), "invalid type: string \"ok\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(c.read(*doc), c.expected) << c.name;
  }
  // The cut counts characters, not bytes. 39 single-byte characters plus two multi-byte ones make
  // 41, so the first 40 keep one whole multi-byte character before the marker.
  EXPECT_EQ(cut_for_message(std::string(39, 'a') + "\xC3\xA9\xC3\xA9"), std::string(39, 'a') + "\xC3\xA9\xE2\x80\xA6");
  // A byte that cannot begin valid UTF-8 becomes a three-byte sequence, the same one the string
  // writer puts in for bad bytes.
  EXPECT_EQ(cut_for_message("\xFF"), "\xEF\xBF\xBD");
}

// Finite values are written so they read back as the same double, always with a fraction or an
// exponent so they parse again as floats, and negative zero keeps its sign. The rows show where
// the form switches: 1e15 is written in full with .0 but 1e16 as 1e16, and 0.00001 stays plain
// while 0.000001234 becomes 1.234e-6. NaN and both infinities, which JSON cannot express, are
// written as null.
TEST(JsonWrite, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {350.0, "350.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.67, "123456789012345.67"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001234, "1.234e-6"},
      {51.47012345678901, "51.47012345678901"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // A double stored in a Json is written with the same text as format_double gives.
    EXPECT_EQ(write_compact(Json(c.value)), c.text);
    if (std::isfinite(c.value)) {
      // Every written number reads back to the same double.
      auto back = parse_strict(c.text);
      ASSERT_TRUE(back.ok()) << c.text;
      EXPECT_EQ(*read_f64(*back), c.value) << c.text;
    }
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"h\xC3\xA9 \xE2\x9C\x88 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x9C\x88 \xF0\x9F\x98\x80\""},
      {"bad\xFF!", "\"bad\xEF\xBF\xBD!\""},
      {"cut\xE2\x9C", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(Json(c.value)), c.text);
}

// Members are written in insertion order. Compact output has no spaces at all. Pretty output
// indents two spaces per level, puts ": " after keys, and keeps empty objects and lists as {} and
// [] on one line.
TEST(JsonWrite, CompactAndFileForms) {
  Json v = Json::object();
  v["sim"] = "auto";
  v["n"] = -3;
  // Written in full, with all its digits, which a trip through double could not give.
  v["u"] = std::uint64_t{18446744073709551615u};
  // 2.0 is stored as a double, so it is written with its fraction, beside the integer 1.
  v["list"] = Json::array({1, 2.0, nullptr});
  v["empty"] = Json::object();
  v["none"] = Json::array();
  v["nested"] = Json::object({{"k", true}});
  EXPECT_EQ(write_compact(v),
            R"({"sim":"auto","n":-3,"u":18446744073709551615,"list":[1,2.0,null],"empty":{},"none":[],"nested":{"k":true}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"sim\": \"auto\",\n"
            "  \"n\": -3,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  // A scalar at the top level is written bare, with no line breaks.
  EXPECT_EQ(write_pretty(Json(5)), "5");
}

}  // namespace
}  // namespace tre::json
