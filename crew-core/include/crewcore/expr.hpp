#pragma once
// Transform expressions and the resolution of a value into one action for the cockpit source.
// All of it is pure computation.
//
// The expression language: numbers (digits and dots, no sign or exponent), the name `value`,
// calls of abs, min, max, ceil, round, floor, clamp and wrap360, parentheses, unary - and !,
// * / % + -, one comparison (< > <= >= == !=), && and ||, and c ? a : b. Every operand is
// evaluated, so an error anywhere fails the whole expression.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "crewcore/profile.hpp"
#include "crewcore/result.hpp"

namespace crewcore {

// Why an expression could not be evaluated.
struct ExprError {
  enum class Kind : std::uint8_t { Syntax, UnknownIdentifier, DivisionByZero, Arity };
  Kind kind = Kind::Syntax;
  std::string detail;       // Syntax: the inner text; UnknownIdentifier and Arity: the name
  std::uint32_t arity = 0;  // Arity: the number of arguments the function takes

  // "syntax error: ...", "unknown identifier ...", "division by zero", "... takes N arguments".
  std::string text() const;
  bool operator==(const ExprError&) const = default;
};

// Evaluates `expression` with `value` as the input.
Result<double, ExprError> eval_expression(std::string_view expression, double value);

// What writing a value to a profile variable turns into.
struct SetAction {
  struct Code {  // run through the cockpit source's execute
    std::string text;
    bool operator==(const Code&) const = default;
  };
  struct Step {  // hand to the knob stepper as its target
    double value;
    bool operator==(const Step&) const = default;
  };
  struct NotSettable {
    bool operator==(const NotSettable&) const = default;
  };
  struct Write {  // write through the cockpit source's write_var
    std::string name;
    std::string units;
    double value;
    bool operator==(const Write&) const = default;
  };

  std::variant<Code, Step, NotSettable, Write> body;
  bool operator==(const SetAction&) const = default;
};

// Resolves a value for `var`: its map first, then transform, step, and the form of its set text.
Result<SetAction, ExprError> resolve_set_action(const ProfileVar& var, double value);

// The text a value takes inside calculator code: whole numbers below 1e15 in plain decimal,
// others with at most four decimals, NaN and infinities as "0".
std::string code_number_text(double value);

// `code` with every word "value" (a maximal run of ASCII letters, digits and "_") replaced by
// code_number_text(value).
std::string substitute_value(std::string_view code, double value);

// The code that fires an event variable: its set text, or its get text without one, with the
// word value replaced by 1.
std::string code_with_value_one(const ProfileVar& var);

// The result of looking a value up in a variable's map.
struct MapLookup {
  bool found = false;
  std::int64_t key = 0;  // the nearest key (or, for maps of fewer than two keys, the rounded value)
  bool operator==(const MapLookup&) const = default;
};

MapLookup var_map_lookup(const std::map<std::int64_t, std::string>& map, double value);

// True when the variable's transform text contains "wrap360": compared modulo 360 degrees.
bool is_angle_var(const ProfileVar& var);

}  // namespace crewcore
