/*
 * Tests the expression evaluator and the helpers that turn a profile variable and a value into
 * simulator input. Table-driven cases give eval_expression a text, an input and either the wanted
 * number or the exact error text, so each row pins one grammar rule: precedence, associativity,
 * NaN truthiness, and tokenizing before evaluation. Number formatting, word substitution and map
 * lookup are checked on their own, then through resolve_set_action, which combines them in a fixed
 * order. Saturating conversions close with edge values of each integer type.
 */
#include "crewcore/expr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crewcore/numeric.hpp"

namespace crewcore {
namespace {

// With NaN as input, comparisons give 0, != gives 1, and max/min return the other argument.
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One passing case. A NaN want is checked with isnan, since NaN never equals itself.
struct Ok {
  const char* expr;
  double input;
  double want;
};

TEST(Expressions, EvaluateToTheirValues) {
  // Worked rules: wrap360 lands in [0, 360), so -90 gives 270 and 720 gives 0. % keeps the left
  // side's sign (7 % -3 is 1, -7 % 3 is -1). round sends halves away from zero. && and || yield 1
  // or 0. NaN counts as true for !, ?: and ||. ?: groups to the right, so 0 ? 1 : 0 ? 2 : 3 is 3.
  // Only a zero divisor is an error; 1 / NaN is NaN.
  const Ok cases[] = {
      {"value * 16", 2, 32},
      {"-value", 3, -3},
      {"value - 16384", 0, -16384},
      {"wrap360(value)", -90, 270},
      {"wrap360(value)", 720, 0},
      {"wrap360(value)", 359.5, 359.5},
      {"wrap360(value)", -720, 0},
      {"clamp(5, 10, 0)", 0, 0},
      {"clamp(value, 0, 10)", 11, 10},
      {"clamp(value, 0, 10)", -1, 0},
      {"max(value, 0)", kQuietNaN, 0},
      {"min(value, 3)", kQuietNaN, 3},
      {"min(2, value)", kQuietNaN, 2},
      {"round(-2.5)", 0, -3},
      {"round(2.5)", 0, 3},
      {"ceil(1.2) + floor(-1.2)", 0, 0},
      {"abs(-4)", 0, 4},
      {"7 % -3", 0, 1},
      {"-7 % 3", 0, -1},
      {"7.5 % 2", 0, 1.5},
      {"1 + 2 * 3", 0, 7},
      {"(1 + 2) * 3", 0, 9},
      {"10 - 4 - 3", 0, 3},
      {"8 / 4 / 2", 0, 1},
      {"1. + .5 + 12", 0, 13.5},
      {"value * 163.83", 100, 16383},
      {"--value", 5, 5},
      {"!0", 0, 1},
      {"!5", 0, 0},
      {"!value", kQuietNaN, 0},
      {"2 && 3", 0, 1},
      {"0 && 3", 0, 0},
      {"0 || 0", 0, 0},
      {"0 || -2", 0, 1},
      {"value || 0", kQuietNaN, 1},
      {"7", 0, 7},
      {"1 < 2", 0, 1},
      {"2 <= 2", 0, 1},
      {"3 > 4", 0, 0},
      {"3 >= 4", 0, 0},
      {"value == value", kQuietNaN, 0},
      {"value != value", kQuietNaN, 1},
      {"value < 1", kQuietNaN, 0},
      {"0 ? 2 : 3", 0, 3},
      {"5 ? 2 : 3", 0, 2},
      {"value ? 2 : 3", kQuietNaN, 2},
      {"0 ? 1 : 0 ? 2 : 3", 0, 3},
      {"1 ? 0 ? 4 : 5 : 6", 0, 5},
      {"value > 180 ? value - 360 : value", 270, -90},
      {"\tvalue\r\n*\n2 ", 4, 8},
      {"1 / 0.5", 0, 2},
      {"1 / value", kQuietNaN, kQuietNaN},
  };
  // ASSERT_TRUE ends the whole test at the first failing row, so *r is never read from an error
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = eval_expression(c.expr, c.input);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*r));
    } else {
      EXPECT_DOUBLE_EQ(*r, c.want);
    }
  }
}

struct Bad {
  const char* expr;
  const char* text;
};

TEST(Expressions, FailWithTheirExactTexts) {
  // Both branches of ?: and both sides of && and || are evaluated, so a division by zero fails
  // even where the result would not need it; % by -0 counts as zero. Arguments are evaluated
  // before the function name is checked. The whole text is tokenized first, so a bad character
  // outranks a later division. Identifiers are case-sensitive, value cannot be called, and
  // comparisons do not chain.
  const Bad cases[] = {
      {"1 ? 2 : 3 / 0", "division by zero"},
      {"0 ? 1 / 0 : 3", "division by zero"},
      {"0 && 1 / 0", "division by zero"},
      {"1 || 1 % -0", "division by zero"},
      {"1 < 2 < 3", "syntax error: unexpected Op(\"<\")"},
      {"min(1)", "min takes 2 arguments"},
      {"abs()", "abs takes 1 arguments"},
      {"clamp(1, 2)", "clamp takes 3 arguments"},
      {"wrap360(1, 2)", "wrap360 takes 1 arguments"},
      {"foo(1)", "unknown identifier foo"},
      {"foo", "unknown identifier foo"},
      {"foo(1 / 0)", "division by zero"},  // arguments first
      {"Value", "unknown identifier Value"},
      {"value(1)", "unknown identifier value"},
      {"wrap3600(value)", "unknown identifier wrap3600"},
      {"", "syntax error: unexpected end of expression"},
      {"   ", "syntax error: unexpected end of expression"},
      {"2 +", "syntax error: unexpected end of expression"},
      {"-", "syntax error: unexpected end of expression"},
      {"(1", "syntax error: expected RParen"},
      {"1 ? 2", "syntax error: expected Colon"},
      {"max(1 2)", "syntax error: expected Comma"},
      {"max(1", "syntax error: expected Comma"},
      {"max(1,)", "syntax error: unexpected RParen"},
      {"value = 1", "syntax error: unexpected character ="},
      {"value & 1", "syntax error: unexpected character &"},
      {"value &", "syntax error: unexpected character &"},
      {"value * 2 °", "syntax error: unexpected character °"},
      {"1 / 0 $", "syntax error: unexpected character $"},  // tokenizing comes first
      {"+2", "syntax error: unexpected Op(\"+\")"},
      {"*", "syntax error: unexpected Op(\"*\")"},
      {")", "syntax error: unexpected RParen"},
      {"1 )", "syntax error: unexpected RParen"},
      {"1 2", "syntax error: unexpected Num(2.0)"},
      {"1 2.5", "syntax error: unexpected Num(2.5)"},
      {"1 value", "syntax error: unexpected Ident(\"value\")"},
      {", 1", "syntax error: unexpected Comma"},
      {"? 1", "syntax error: unexpected Question"},
      {"1 : 2", "syntax error: unexpected Colon"},
      {"1.2.3", "syntax error: bad number 1.2.3"},
      {".", "syntax error: bad number ."},
      {"value + ..5", "syntax error: bad number ..5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = eval_expression(c.expr, 1);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A run of digits and dots that reads as one decimal number is a number however long it is: past
// the largest double it is infinite, below the smallest it is zero.
TEST(Expressions, NumbersBeyondTheDoubleRangeStillRead) {
  // 400 nines overflow a double, and 400 zeros before a 1 underflow one.
  const std::string huge(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const struct {
    std::string expr;
    double want;
  } cases[] = {
      {huge, kInf},
      {"0 - " + huge, -kInf},
      {tiny, 0},
      {tiny + " + 2", 2},
      {std::string(30, '0') + "12.50", 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 20));
    auto r = eval_expression(c.expr, 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // EXPECT_EQ is used because infinity and zero must come back exactly. Leading zeros are
    // accepted, as in the 000…12.50 case.
    EXPECT_EQ(*r, c.want);
  }
  // The token still describes itself in an error.
  auto r = eval_expression("1 " + huge, 0);
  ASSERT_FALSE(r.ok());
  // An infinite number token renders as Num(inf) in the unexpected-token message.
  EXPECT_EQ(r.error().text(), "syntax error: unexpected Num(inf)");
}

// Errors compare by kind, name and a count. For an arity error the count is what the function
// takes (2 for min); for an unknown identifier it is 0.
TEST(Expressions, ErrorKindsCarryTheirParts) {
  auto arity = eval_expression("min(1)", 0);
  ASSERT_FALSE(arity.ok());
  EXPECT_EQ(arity.error(), (ExprError{ExprError::Kind::Arity, "min", 2}));
  auto unknown = eval_expression("foo", 0);
  EXPECT_EQ(unknown.error(), (ExprError{ExprError::Kind::UnknownIdentifier, "foo", 0}));
}

// Each 100000-unit string is also unfinished, so the Syntax kind alone proves little; what matters
// is that the call returns rather than crashing.
TEST(Expressions, HostileNestingIsRefusedNotOverflowed) {
  for (const char* unit : {"(", "-", "!", "abs(", "1 ? "}) {
    SCOPED_TRACE(unit);
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += unit;
    auto r = eval_expression(deep, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ExprError::Kind::Syntax);
  }
  // Fifty nested parentheses must still evaluate.
  std::string ok = "value";
  for (int i = 0; i < 50; ++i) ok = "(" + ok + ")";
  EXPECT_TRUE(eval_expression(ok, 1).ok());
}

// ---- Number text and substitution ---------------------------------------------------------------

TEST(CodeNumbers, FollowTheFormattingRule) {
  // Values get at most four decimals, rounded (1.00005 to 1.0001), with trailing zeros dropped and
  // no exponent even at 1e20. Non-finite values and -0.0 print as 0, but a negative value that
  // rounds to zero prints as -0.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {2.5, "2.5"},       {0.12345, "0.1235"},  {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"}, {999999999999999, "999999999999999"},
      {-3, "-3"},         {-0.0, "0"},          {0, "0"},
      {kQuietNaN, "0"},        {kInf, "0"},          {-kInf, "0"},
      {-0.00001, "-0"},   {0.00004, "0"},       {1013.25, "1013.25"},
      {16383.0, "16383"}, {0.1, "0.1"},         {1.00005, "1.0001"},
      {1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(code_number_text(c.v), c.want);
  }
}

TEST(CodeNumbers, SubstituteReplacesOnlyTheWordValue) {
  // The word must stand alone: next to letters or underscores, or in another case, it is left as
  // is, while punctuation on either side still separates it. The number follows the formatting
  // rule above, so NaN is written as 0.
  EXPECT_EQ(substitute_value("2 value (>K:2:KOHLSMAN_SET)", 1013.25),
            "2 1013.25 (>K:2:KOHLSMAN_SET)");
  EXPECT_EQ(substitute_value("value (>B:AIRLINER_AIR_FLOW_Set)", kQuietNaN),
            "0 (>B:AIRLINER_AIR_FLOW_Set)");
  EXPECT_EQ(substitute_value("values my_value Value value_ value", 7), "values my_value Value value_ 7");
  EXPECT_EQ(substitute_value("(L:x,value)value+value", -1), "(L:x,-1)-1+-1");
  EXPECT_EQ(substitute_value("é value ü", 3), "é 3 ü");
  EXPECT_EQ(substitute_value("", 3), "");
}

TEST(CodeNumbers, FiringCodeUsesSetOrGetWithOne) {
  // With set present, 1 is substituted into set. Without it, get is returned unchanged.
  ProfileVar with_set;
  with_set.get = "E:EVT_X";
  with_set.set = "value (>L:BTN)";
  EXPECT_EQ(code_with_value_one(with_set), "1 (>L:BTN)");
  ProfileVar without_set;
  without_set.get = "E:EVT_CDU_L_L1";
  EXPECT_EQ(code_with_value_one(without_set), "E:EVT_CDU_L_L1");
}

// ---- Map lookup ---------------------------------------------------------------------------------

std::map<std::int64_t, std::string> keys(std::initializer_list<std::int64_t> ks) {
  // Each key maps to "code <key>", so resolution cases can see which entry was picked.
  std::map<std::int64_t, std::string> m;
  for (auto k : ks) m[k] = "code " + std::to_string(k);
  return m;
}

TEST(MapLookup, FindsTheNearestPosition) {
  // A value picks its nearest key, with ties going to the lower one (0.5 gives 0; 11 between 10
  // and 12 gives 10). Past an end key it still hits up to half the gap to the neighbouring key:
  // with {0, 10, 12}, -5 hits and -5.1 misses. With a single key the margin is half a unit. With
  // no keys, the miss carries the value rounded away from zero (2.5 gives 3). Values beyond int64
  // reach the extreme keys.
  const struct {
    std::map<std::int64_t, std::string> map;
    double value;
    MapLookup want;
  } cases[] = {
      {keys({0, 1}), 0.4, {true, 0}},    {keys({0, 1}), 0.5, {true, 0}},
      {keys({0, 1}), 0.6, {true, 1}},    {keys({0, 1}), 1.5, {true, 1}},
      {keys({0, 1}), -0.5, {true, 0}},   {keys({0, 1}), 1.51, {false, 1}},
      {keys({0, 1}), -0.51, {false, 0}}, {keys({0, 1}), kQuietNaN, {false, 0}},
      {keys({0, 10, 12}), 5.1, {true, 10}},  {keys({0, 10, 12}), 11, {true, 10}},
      {keys({0, 10, 12}), 12.9, {true, 12}}, {keys({0, 10, 12}), 13.5, {false, 12}},
      {keys({0, 10, 12}), -5, {true, 0}},    {keys({0, 10, 12}), -5.1, {false, 0}},
      {keys({0, 10, 12}), 4.9, {true, 0}},   {keys({0, 10, 12}), kInf, {false, 0}},
      {keys({1}), 0.5, {true, 1}},       {keys({1}), 1.49, {true, 1}},
      {keys({1}), 0.49, {false, 0}},     {keys({1}), kQuietNaN, {false, 0}},
      {keys({0}), kQuietNaN, {true, 0}},      {keys({}), 2.5, {false, 3}},
      {keys({}), -2.5, {false, -3}},
      {keys({std::numeric_limits<std::int64_t>::max()}), 1e300,
       {true, std::numeric_limits<std::int64_t>::max()}},
      {keys({std::numeric_limits<std::int64_t>::min()}), -kInf,
       {true, std::numeric_limits<std::int64_t>::min()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.map.size() << " keys, value " << c.value);
    EXPECT_EQ(var_map_lookup(c.map, c.value), c.want);
  }
}

// ---- Resolution ---------------------------------------------------------------------------------

ProfileVar var_with(std::optional<std::string> set, std::optional<std::string> transform = {},
                    bool step = false, std::optional<std::map<std::int64_t, std::string>> map = {}) {
  // get, units and step codes are fixed, so cases differ only in set, transform, step and map.
  // Every write reports the units knots.
  ProfileVar v;
  v.get = "A:TEST";
  v.units = "knots";
  v.set = std::move(set);
  v.transform = std::move(transform);
  if (step) v.step = Step{"K:INC", "K:DEC", 10, 1};
  v.map = std::move(map);
  return v;
}

TEST(Resolution, FollowsTheOrderOfTheRules) {
  using C = SetAction::Code;
  using W = SetAction::Write;
  using S = SetAction::Step;
  using N = SetAction::NotSettable;
  // A map decides alone: a hit gives its code, and a miss or empty map is NotSettable even with
  // set and step. Next, a step carries the transformed value (250 + 1 = 251), with or without set.
  // Without set the variable is NotSettable, even with a transform. Set text using the word value,
  // or an uppercase H: prefix, is code with the value substituted. Any other set is a write of the
  // transformed value, so value * 16 at 2 writes 32.
  const struct {
    const char* name;
    ProfileVar var;
    double value;
    SetAction want;
  } cases[] = {
      {"map hit", var_with("K:SET", "value * 2", true, keys({0, 1})), 1, {C{"code 1"}}},
      {"map miss", var_with("K:SET", {}, false, keys({0, 1})), 3, {N{}}},
      {"empty map", var_with("K:SET", {}, false, keys({})), 0, {N{}}},
      {"step with set", var_with("K:SET", {}, true), 250, {S{250}}},
      {"transformed step", var_with({}, "value + 1", true), 250, {S{251}}},
      {"no set", var_with({}), 5, {N{}}},
      {"no set but a transform", var_with({}, "value * 2"), 5, {N{}}},
      {"event write", var_with("K:THROTTLE1_SET"), 0.5, {W{"K:THROTTLE1_SET", "knots", 0.5}}},
      {"transformed write", var_with("K:KOHLSMAN_SET", "value * 16"), 2, {W{"K:KOHLSMAN_SET", "knots", 32}}},
      {"local write", var_with("L:FOO"), 3, {W{"L:FOO", "knots", 3}}},
      {"code", var_with("value (>L:INI_HEADING_DIAL)"), 90, {C{"90 (>L:INI_HEADING_DIAL)"}}},
      {"code inside", var_with("1 (>H:X) value (>L:Y)"), 2.5, {C{"1 (>H:X) 2.5 (>L:Y)"}}},
      {"h event", var_with("H:A320_BTN_PRESS"), 7, {C{"H:A320_BTN_PRESS"}}},
      {"lower h is a write", var_with("h:x"), 7, {W{"h:x", "knots", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_set_action(c.var, c.value);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Resolution, ExpressionErrorsEndIt) {
  // A transform error passes through with the evaluator's text.
  auto r = resolve_set_action(var_with("K:SET", "value / 0"), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "division by zero");
  // A map never evaluates the transform.
  EXPECT_TRUE(resolve_set_action(var_with("K:SET", "value / 0", false, keys({1})), 1).ok());
}

TEST(Resolution, AngleVariablesAreMarkedByText) {
  // Only the text is checked: a transform containing wrap360 counts, even inside wrap3600, which
  // the evaluator rejects. The same word in set does not count.
  EXPECT_TRUE(is_angle_var(var_with("K:X", "wrap360(value)")));
  EXPECT_TRUE(is_angle_var(var_with("K:X", "wrap3600(value)")));
  EXPECT_FALSE(is_angle_var(var_with("K:X", "value * 16")));
  EXPECT_FALSE(is_angle_var(var_with("wrap360")));
}

// ---- Saturating conversions ---------------------------------------------------------------------

TEST(Saturating, ConversionsAreDefinedForEveryDouble) {
  // NaN gives 0. Values beyond the range give the nearest limit; 2^63 already exceeds int64 max.
  // Fractions truncate toward zero (-2.7 to -2). round_saturating rounds halves away from zero
  // before clamping.
  EXPECT_EQ(saturating_cast<std::int64_t>(kQuietNaN), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.7), -2);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.5), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-1.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(round_saturating<std::int64_t>(-2.5), -3);
  EXPECT_EQ(round_saturating<std::int64_t>(kInf), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace crewcore
