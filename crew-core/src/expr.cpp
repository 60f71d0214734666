/*
 * Evaluates small arithmetic expressions over a single input named value, and turns a profile
 * variable's value into the action that sets it. tokenize splits the text into tokens whose text
 * views into the source, and Evaluator computes the result in one recursive-descent pass over
 * those tokens. resolve_set_action tries a value map first, then an optional transform expression,
 * then the variable's step or set text. It uses substitute_value and code_number_text to write the
 * number into code. var_map_lookup picks the nearest map key and accepts it only within half the
 * gap to a neighbouring key.
 */
#include "crewcore/expr.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "crewcore/numeric.hpp"
#include "utf8.hpp"

namespace crewcore {

std::string ExprError::text() const {
  switch (kind) {
    case Kind::Syntax: return "syntax error: " + detail;
    case Kind::UnknownIdentifier: return "unknown identifier " + detail;
    case Kind::DivisionByZero: return "division by zero";
    case Kind::Arity: return detail + " takes " + std::to_string(arity) + " arguments";
  }
  // Reached only for a kind value outside the enumerators.
  return "syntax error: " + detail;
}

namespace {

// Syntax errors have no arity, hence the 0.
ExprError syntax(std::string text) { return {ExprError::Kind::Syntax, std::move(text), 0}; }

// ---- Tokens -------------------------------------------------------------------------------------

enum class Tok : std::uint8_t { Num, Ident, Op, LParen, RParen, Comma, Question, Colon };

struct Token {
  Tok kind;
  // num is meaningful only for Num tokens and text only for Ident and Op; text views the source
  // string, so the string must outlive the tokens.
  double num = 0;         // Num
  std::string_view text;  // Ident and Op
};

bool is_op(const Token& t, std::string_view op) { return t.kind == Tok::Op && t.text == op; }

// A number as it appears inside a token's description: shortest form that reads back, whole
// numbers with a trailing ".0".
std::string number_debug_text(double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Example: 2 prints as "2" and becomes "2.0"; 2.5, 1e+300, inf and nan already contain a dot or
  // one of the letters and stay as they are.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::Num: return "Num(" + number_debug_text(t.num) + ")";
    case Tok::Ident: return "Ident(\"" + std::string(t.text) + "\")";
    case Tok::Op: return "Op(\"" + std::string(t.text) + "\")";
    case Tok::LParen: return "LParen";
    case Tok::RParen: return "RParen";
    case Tok::Comma: return "Comma";
    case Tok::Question: return "Question";
    case Tok::Colon: return "Colon";
  }
  return "?";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

Result<std::vector<Token>, ExprError> tokenize(std::string_view s) {
  std::vector<Token> out;
  out.reserve(s.size() / 2 + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    switch (c) {
      case '(': out.push_back({Tok::LParen, 0, {}}); ++i; continue;
      case ')': out.push_back({Tok::RParen, 0, {}}); ++i; continue;
      case ',': out.push_back({Tok::Comma, 0, {}}); ++i; continue;
      case '?': out.push_back({Tok::Question, 0, {}}); ++i; continue;
      case ':': out.push_back({Tok::Colon, 0, {}}); ++i; continue;
      default: break;
    }
    // A number is a run of digits and dots with no sign or exponent. from_chars must consume the
    // whole run, so "1.2.3" or a lone "." is a syntax error.
    if (is_digit(c) || c == '.') {
      std::size_t j = i;
      while (j < s.size() && (is_digit(s[j]) || s[j] == '.')) ++j;
      const std::string_view run = s.substr(i, j - i);
      double v = 0;
      auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
      if (ptr != run.data() + run.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return err(syntax("bad number " + std::string(run)));
      }
      if (ec == std::errc::result_out_of_range) {
        // A well-formed run beyond the double range: too large when its whole part has a digit
        // other than 0, else too small.
        const std::string_view whole = run.substr(0, run.find('.'));
        // Example: a run of 400 digits starting with 1 becomes infinity, while "0." followed by
        // 400 zeros and a 1 becomes 0.
        v = whole.find_first_not_of('0') == std::string_view::npos
                ? 0.0
                : std::numeric_limits<double>::infinity();
      }
      out.push_back({Tok::Num, v, {}});
      i = j;
      continue;
    }
    if (is_letter(c) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && is_word_char(s[j])) ++j;
      out.push_back({Tok::Ident, 0, s.substr(i, j - i)});
      i = j;
      continue;
    }
    // Two-character operators are tried before single ones, so "<=" is not read as "<" followed by
    // an unexpected "=".
    if (i + 1 < s.size()) {
      const std::string_view two = s.substr(i, 2);
      if (two == "<=" || two == ">=" || two == "==" || two == "!=" || two == "&&" || two == "||") {
        out.push_back({Tok::Op, 0, two});
        i += 2;
        continue;
      }
    }
    if (c == '!' || c == '%' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' ||
        c == '>') {
      out.push_back({Tok::Op, 0, s.substr(i, 1)});
      ++i;
      continue;
    }
    // The offending character is quoted whole even when it takes several bytes; when
    // utf8_char_length returns 0, a fixed replacement sequence is shown instead.
    const std::size_t n = detail::utf8_char_length(s.substr(i));
    return err(syntax("unexpected character " + (n ? std::string(s.substr(i, n)) : "\xEF\xBF\xBD")));
  }
  return out;
}

// ---- Evaluation ---------------------------------------------------------------------------------

// Recursive descent that computes while it parses. The first error is kept and ends the
// evaluation; every caller checks `failed()` after each step.
class Evaluator {
 public:
  Evaluator(const std::vector<Token>& tokens, double input) : t_(tokens), input_(input) {}

  Result<double, ExprError> run() {
    const double v = conditional();
    // Tokens left over after a complete expression, such as the second number in "1 2", are a
    // syntax error.
    if (!error_ && pos_ < t_.size()) fail(syntax("unexpected " + describe(t_[pos_])));
    if (error_) return err(std::move(*error_));
    return v;
  }

 private:
  // Nesting (parentheses, calls, conditionals, unary operators) deeper than this is refused so
  // that a hostile text cannot exhaust the stack.
  static constexpr int kMaxDepth = 200;

  bool failed() const { return error_.has_value(); }
  double fail(ExprError e) {
    // Only the first error is kept; the 0 returned is a placeholder that callers discard once
    // failed() is true.
    if (!error_) error_ = std::move(e);
    return 0;
  }
  const Token* peek() const { return pos_ < t_.size() ? &t_[pos_] : nullptr; }
  bool peek_is(Tok k) const { return pos_ < t_.size() && t_[pos_].kind == k; }
  bool peek_op(std::string_view op) const { return pos_ < t_.size() && is_op(t_[pos_], op); }

  struct DepthGuard {
    // Raises the shared depth on entry and lowers it on every exit path, early returns included.
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  double conditional() {
    DepthGuard guard(depth_);
    // Depth is checked here and in unary because every recursive path passes through one of them:
    // parentheses and call arguments come back through conditional, and chains of signs through
    // unary.
    if (depth_ > kMaxDepth) {
      return fail(syntax("expression nested deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    const double cond = or_level();
    if (failed() || !peek_is(Tok::Question)) return cond;
    ++pos_;
    const double a = conditional();
    if (failed()) return 0;
    if (!peek_is(Tok::Colon)) return fail(syntax("expected Colon"));
    ++pos_;
    const double b = conditional();
    if (failed()) return 0;
    // Both branches are always evaluated, and the condition only picks the value returned, so "0 ?
    // 1/0 : 2" still fails with division by zero.
    return cond == 0 ? b : a;
  }

  double or_level() {
    double l = and_level();
    while (!failed() && peek_op("||")) {
      ++pos_;
      const double r = and_level();
      // Both sides are always evaluated, with no short-circuit, and the result is 1 or 0; a NaN
      // operand counts as true.
      l = (l == 0 && r == 0) ? 0 : 1;
    }
    return l;
  }

  double and_level() {
    double l = comparison();
    while (!failed() && peek_op("&&")) {
      ++pos_;
      const double r = comparison();
      l = (l == 0 || r == 0) ? 0 : 1;
    }
    return l;
  }

  double comparison() {
    const double l = additive();
    if (failed() || !peek_is(Tok::Op)) return l;
    const std::string_view op = t_[pos_].text;
    // Comparisons do not chain: in "1 < 2 < 3" the second "<" is left over, and run reports it as
    // unexpected.
    if (op != "<" && op != ">" && op != "<=" && op != ">=" && op != "==" && op != "!=") return l;
    ++pos_;
    const double r = additive();
    if (failed()) return 0;
    bool b;
    if (op == "<") b = l < r;
    else if (op == ">") b = l > r;
    else if (op == "<=") b = l <= r;
    else if (op == ">=") b = l >= r;
    else if (op == "==") b = l == r;
    else b = l != r;
    return b ? 1 : 0;
  }

  double additive() {
    double l = multiplicative();
    while (!failed() && (peek_op("+") || peek_op("-"))) {
      const bool plus = t_[pos_++].text == "+";
      const double r = multiplicative();
      // Left-associative, so 8 - 3 - 2 gives 3.
      l = plus ? l + r : l - r;
    }
    return l;
  }

  double multiplicative() {
    double l = unary();
    while (!failed() && (peek_op("*") || peek_op("/") || peek_op("%"))) {
      const char op = t_[pos_++].text[0];
      const double r = unary();
      if (failed()) return 0;
      if (op == '*') {
        l = l * r;
      } else if (r == 0) {
        return fail({ExprError::Kind::DivisionByZero, {}, 0});
      } else {
        l = op == '/' ? l / r : std::fmod(l, r);
      }
    }
    return l;
  }

  double unary() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) {
      return fail(syntax("expression nested deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    if (peek_op("-")) {
      ++pos_;
      // Unary minus applies to the next unary, so -2*3 is (-2)*3 and --2 is 2.
      return -unary();
    }
    if (peek_op("!")) {
      ++pos_;
      const double v = unary();
      // ! maps 0 to 1 and every other value, NaN included, to 0.
      return v == 0 ? 1 : 0;
    }
    return primary();
  }

  double primary() {
    const Token* t = peek();
    if (t == nullptr) return fail(syntax("unexpected end of expression"));
    switch (t->kind) {
      case Tok::Num: ++pos_; return t->num;
      case Tok::Ident: {
        ++pos_;
        // An identifier followed by "(" is a call; otherwise the only known name is value, the
        // input given to the evaluator.
        if (peek_is(Tok::LParen)) return call(t->text);
        if (t->text == "value") return input_;
        return fail({ExprError::Kind::UnknownIdentifier, std::string(t->text), 0});
      }
      case Tok::LParen: {
        ++pos_;
        const double v = conditional();
        if (failed()) return 0;
        if (!peek_is(Tok::RParen)) return fail(syntax("expected RParen"));
        ++pos_;
        return v;
      }
      default: return fail(syntax("unexpected " + describe(*t)));
    }
  }

  double call(std::string_view name) {
    ++pos_;  // "("
    double args[3] = {0, 0, 0};
    std::size_t count = 0;
    if (peek_is(Tok::RParen)) {
      ++pos_;
    } else {
      for (;;) {
        const double a = conditional();
        if (failed()) return 0;
        // Arguments past the third are counted but not stored, so the arity check below still
        // reports them.
        if (count < 3) args[count] = a;
        ++count;
        if (peek_is(Tok::Comma)) {
          ++pos_;
          continue;
        }
        if (peek_is(Tok::RParen)) {
          ++pos_;
          break;
        }
        // An empty argument list gets through here, and the arity check then rejects it, since
        // every function takes at least one argument.
        return fail(syntax("expected Comma"));
      }
    }
    struct Fn {
      std::string_view name;
      std::uint32_t arity;
    };
    static constexpr Fn kFns[] = {{"abs", 1},   {"min", 2},   {"max", 2},   {"ceil", 1},
                                  {"round", 1}, {"floor", 1}, {"clamp", 3}, {"wrap360", 1}};
    const Fn* fn = nullptr;
    for (const auto& f : kFns) {
      if (f.name == name) fn = &f;
    }
    // The name is looked up before the arity is checked, so an unknown function reports
    // UnknownIdentifier whatever its argument count.
    if (fn == nullptr) return fail({ExprError::Kind::UnknownIdentifier, std::string(name), 0});
    if (count != fn->arity) return fail({ExprError::Kind::Arity, std::string(name), fn->arity});
    const double x = args[0];
    if (name == "abs") return std::fabs(x);
    if (name == "min") return std::fmin(x, args[1]);
    if (name == "max") return std::fmax(x, args[1]);
    if (name == "ceil") return std::ceil(x);
    if (name == "round") return std::round(x);
    if (name == "floor") return std::floor(x);
    // The lower bound is applied before the upper, so with reversed bounds the upper wins:
    // clamp(5, 10, 0) gives 0.
    if (name == "clamp") return std::fmin(std::fmax(x, args[1]), args[2]);
    // Every name left after the checks above is wrap360. fmod keeps the sign, so -30 first gives
    // -30 and then 330.
    const double r = std::fmod(x, 360.0);  // wrap360
    return r < 0 ? r + 360.0 : r;
  }

  const std::vector<Token>& t_;
  double input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<ExprError> error_;
};

}  // namespace

Result<double, ExprError> eval_expression(std::string_view expression, double value) {
  auto tokens = tokenize(expression);
  // Tokenizing and evaluation errors come back as the same ExprError type.
  if (!tokens.ok()) return err(std::move(tokens).error());
  return Evaluator(*tokens, value).run();
}

// ---- Value resolution ---------------------------------------------------------------------------

Result<SetAction, ExprError> resolve_set_action(const ProfileVar& var, double value) {
  // A value map takes priority over everything else: the nearest key's code is used, and a value
  // too far from every key is not settable.
  if (var.map) {
    const MapLookup hit = var_map_lookup(*var.map, value);
    if (hit.found) return SetAction{SetAction::Code{var.map->at(hit.key)}};
    return SetAction{SetAction::NotSettable{}};
  }
  // The transform rewrites the value before any step or set uses it, and its error ends the
  // resolution.
  if (var.transform) {
    auto v = eval_expression(*var.transform, value);
    if (!v.ok()) return err(std::move(v).error());
    value = *v;
  }
  if (var.step) return SetAction{SetAction::Step{value}};
  if (!var.set) return SetAction{SetAction::NotSettable{}};
  const std::string& set = *var.set;
  // Order matters: set text containing "(>" becomes code with value substituted, an "H:" prefix is
  // code sent as written, and anything else is a plain write with the variable's units.
  if (set.find("(>") != std::string::npos) return SetAction{SetAction::Code{substitute_value(set, value)}};
  if (set.starts_with("H:")) return SetAction{SetAction::Code{set}};
  return SetAction{SetAction::Write{set, var.units, value}};
}

std::string code_number_text(double value) {
  // NaN and infinities are written as 0.
  if (!std::isfinite(value)) return "0";
  // Whole numbers below 1e15 print as integers, so 42.0 gives "42". Others get four fixed
  // decimals, then trailing zeros and the dot are stripped: 2.5 gives "2.5000" and then "2.5", and
  // 1e20 gives 21 digits with no dot.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));  // -0.0 becomes "0"
  }
  char buf[400];  // the longest fixed form of a double with four decimals is 309 + 1 + 1 + 4
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  std::string s(buf, ec == std::errc() ? end : buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string substitute_value(std::string_view code, double value) {
  std::string out;
  out.reserve(code.size() + 16);
  std::optional<std::string> number;
  std::size_t i = 0;
  while (i < code.size()) {
    if (!is_word_char(code[i])) {
      out += code[i++];
      continue;
    }
    std::size_t j = i;
    while (j < code.size() && is_word_char(code[j])) ++j;
    // Words are maximal runs of letters, digits and underscores, so only a standalone value is
    // replaced; myvalue or value2 stay as written. The number text is built once, on first use.
    const std::string_view word = code.substr(i, j - i);
    if (word == "value") {
      if (!number) number = code_number_text(value);
      out += *number;
    } else {
      out += word;
    }
    i = j;
  }
  return out;
}

std::string code_with_value_one(const ProfileVar& var) {
  // Uses the set text when there is one, else the get text, with each standalone value replaced by
  // 1.
  return substitute_value(var.set ? *var.set : var.get, 1.0);
}

MapLookup var_map_lookup(const std::map<std::int64_t, std::string>& map, double value) {
  if (map.size() < 2) {
    // With fewer than two keys there is no gap to measure, so the value is rounded with saturation
    // and must hit a key exactly; an empty map never matches.
    const auto key = round_saturating<std::int64_t>(value);
    return {map.contains(key), key};
  }
  // Nearest key; on a tie the lower one (the first met in ascending order).
  auto nearest = map.begin();
  double best = std::fabs(static_cast<double>(nearest->first) - value);
  for (auto it = std::next(map.begin()); it != map.end(); ++it) {
    const double d = std::fabs(static_cast<double>(it->first) - value);
    if (d < best) {
      best = d;
      nearest = it;
    }
  }
  const double key = static_cast<double>(nearest->first);
  double gap;
  // The gap is measured to the neighbour on the value's side, or to the previous key at the top
  // end. Example: with keys 0, 10 and 20, value 14 picks 10 with gap 10, and 4 <= 5 matches; value
  // 5 ties, picks 0, and matches at exactly half.
  if (value < key && nearest != map.begin()) {
    gap = key - static_cast<double>(std::prev(nearest)->first);
  } else if (std::next(nearest) != map.end()) {
    gap = static_cast<double>(std::next(nearest)->first) - key;
  } else {
    gap = key - static_cast<double>(std::prev(nearest)->first);
  }
  // The 1e-9 slack lets a value lying exactly halfway still match despite rounding error.
  return {best <= gap / 2 + 1e-9, nearest->first};
}

bool is_angle_var(const ProfileVar& var) {
  // A variable counts as an angle when wrap360 appears anywhere in its transform text.
  return var.transform && var.transform->find("wrap360") != std::string::npos;
}

}  // namespace crewcore
