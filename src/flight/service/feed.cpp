/*
 * Finds one pilot in an online network's data feed and turns that pilot's filed altitude into a
 * flight level. feed_url builds the https address of the feed for the networks that have one.
 * find_feed_pilot repairs invalid UTF-8, then drives a SAX parse with FeedReader. FeedReader keeps
 * a stack of scopes plus a depth counter for ignored values, and refuses anything in an unexpected
 * place. feed_flight_level chains the steps: it normalizes the callsign with callsign_key, finds
 * the pilot and parses the altitude. An unreadable feed, a missing pilot, a missing plan and an
 * unusable altitude all end as nullopt.
 */
#include "flight/service/feed.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace tre::flight {

namespace {

// Works on ASCII only. Bytes of multi-byte UTF-8 are at least 0x80 and pass through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Refuses an empty host, spaces, control bytes, DEL and the characters that would end or redirect
// the host part of a URL. The host can therefore fill only that part; for example, "a@b" and "a/b"
// give no URL.
bool host_is_plain(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

// The streaming reader of one feed document. Only the path pilots[i].callsign and
// pilots[i].flight_plan.altitude is looked at; every other value is skipped whole (its nesting
// counted, its contents never kept). The first matching pilot is kept; the rest of the document is
// still read, so that a fault anywhere makes the whole document unreadable.
class FeedReader {
 public:
  using json = nlohmann::json;
  // key_ is a view, so the caller's key must outlive the reader.
  explicit FeedReader(std::string_view key) : key_(key) {}

  // Null is told apart from other scalars because a pilot's flight_plan may be null. Every other
  // scalar is accepted only under an ignored key.
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Other); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }
  // A string at the top level is refused, because a feed must be an object. Strings are kept only
  // until a pilot has matched, so later pilots' values are dropped.
  bool string(json::string_t& value) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    const Field field = take_field();
    if (!value_allowed(field)) return false;
    if (field == Field::Callsign && !found_) pilot_callsign_ = std::move(value);
    if (field == Field::Altitude && !found_) pilot_altitude_ = std::move(value);
    return true;
  }

  // The first object becomes the feed frame, and an element of the pilots array starts a pilot. An
  // object under an ignored key starts skipping, and a flight_plan object opens the plan scope. An
  // object under "pilots", "callsign" or "altitude" is refused; for example, "callsign":{...}
  // makes the whole feed unreadable.
  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back(Frame{Scope::Feed});
      return true;
    }
    const Field field = take_field();
    switch (field) {
      case Field::None:
        return in(Scope::Pilots) ? begin_pilot() : false;
      case Field::Other:
        skip_ = 1;
        return true;
      case Field::FlightPlan:
        pilot_has_plan_ = true;
        stack_.push_back(Frame{Scope::Plan});
        return true;
      default:
        return false;
    }
  }

  // When skip_ drops from 1 to 0, this call consumes the ignored object's own closing, so the
  // stack is left alone. Closing a pilot checks for a match before its frame is popped.
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (in(Scope::Pilot)) end_pilot();
    stack_.pop_back();
    return true;
  }

  // The only array that is walked is the value of "pilots" in the feed object. An array that is a
  // pilots element, or the value of callsign or flight_plan, is refused.
  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) return false;  // a feed is an object
    const Field field = take_field();
    if (field == Field::Other) {
      skip_ = 1;
      return true;
    }
    if (field != Field::Pilots) return false;
    stack_.push_back(Frame{Scope::Pilots});
    return true;
  }

  // Outside skipping, only the pilots array can be open here, so its frame is popped.
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // Keys arrive only inside objects, so the stack is not empty. Each scope maps the key to a
  // field, which is held as pending for the value that follows. Unknown keys become Other and are
  // not tracked, so they may repeat.
  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    Field field = Field::Other;
    switch (top.scope) {
      case Scope::Feed:
        if (name == "pilots") field = Field::Pilots;
        break;
      case Scope::Pilot:
        if (name == "callsign") field = Field::Callsign;
        if (name == "flight_plan") field = Field::FlightPlan;
        break;
      case Scope::Plan:
        if (name == "altitude") field = Field::Altitude;
        break;
      case Scope::Pilots:
        break;
    }
    if (field != Field::Other) {
      // A key read twice would leave the answer to the order of the repeats: refused.
      const unsigned bit = 1u << static_cast<unsigned>(field);
      // Each known field has its own bit, because its enumerator values run from 2 to 5. A second
      // "callsign" in one pilot therefore fails the whole parse.
      if ((top.seen & bit) != 0) return false;
      top.seen |= bit;
    }
    top.pending = field;
    return true;
  }

  // Any syntax error ends the parse with false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // No matching pilot gives nullopt. find_feed_pilot reports this as a successful read, which is
  // different from an unreadable feed.
  std::optional<FeedPilot> result() && {
    if (!found_) return std::nullopt;
    return std::move(match_);
  }

 private:
  enum class Scope : std::uint8_t { Feed, Pilots, Pilot, Plan };
  // None means no key is pending, which is the case for each element of the pilots array.
  enum class Field : std::uint8_t { None, Other, Pilots, Callsign, FlightPlan, Altitude };
  enum class Kind : std::uint8_t { Null, Other };
  struct Frame {
    Scope scope;
    Field pending = Field::None;
    unsigned seen = 0;
  };

  bool in(Scope scope) const { return !stack_.empty() && stack_.back().scope == scope; }

  // The field the value now arriving belongs to (None for an element of the pilots array).
  Field take_field() {
    // Resetting pending means a key's value is used once, and a value with no new key is taken as
    // an array element.
    Frame& top = stack_.back();
    return std::exchange(top.pending, Field::None);
  }

  // A text is what a callsign and an altitude must be; elsewhere only skipped keys take one.
  static bool value_allowed(Field field) {
    return field == Field::Other || field == Field::Callsign || field == Field::Altitude;
  }

  // For example, a numeric callsign, "pilots": null or a number inside the pilots array is
  // refused.
  bool scalar(Kind kind) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    const Field field = take_field();
    if (field == Field::Other) return true;
    // A pilot without a flight plan may say so with null.
    return field == Field::FlightPlan && kind == Kind::Null;
  }

  // Clears the per-pilot buffers so values from the previous pilot cannot carry over.
  bool begin_pilot() {
    stack_.push_back(Frame{Scope::Pilot});
    pilot_callsign_.clear();
    pilot_altitude_.clear();
    pilot_has_plan_ = false;
    return true;
  }

  // The first matching pilot wins. A pilot with a null plan gives has_plan false and an empty
  // altitude, while a plan object without an altitude key gives has_plan true with an empty
  // altitude.
  void end_pilot() {
    if (found_ || !callsign_matches(pilot_callsign_, key_)) return;
    found_ = true;
    match_.has_plan = pilot_has_plan_;
    match_.altitude = pilot_has_plan_ ? std::move(pilot_altitude_) : std::string();
  }

  std::string_view key_;
  std::vector<Frame> stack_;
  // Counts open containers inside an ignored value: 1 for the ignored value itself, plus one for
  // each nested level.
  std::size_t skip_ = 0;
  std::string pilot_callsign_;
  std::string pilot_altitude_;
  bool pilot_has_plan_ = false;
  bool found_ = false;
  FeedPilot match_;
};

}  // namespace

std::optional<std::string> feed_url(NetworkKind network, const FeedHosts& hosts) {
  std::string_view host;
  std::string_view path;
  switch (network) {
    case NetworkKind::Vatsim:
      host = hosts.vatsim;
      path = kVatsimFeedPath;
      break;
    case NetworkKind::Fsdn:
      host = hosts.fsdn;
      path = kFsdnFeedPath;
      break;
    case NetworkKind::Offline:
    case NetworkKind::Pilotedge:
      return std::nullopt;
  }
  if (!host_is_plain(host)) return std::nullopt;
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

// " abc12 " becomes "ABC12".
std::string callsign_key(std::string_view callsign) {
  std::string key(utf8::trim(callsign));
  for (char& c : key) c = ascii_upper(c);
  return key;
}

// Trims only the pilot's side and compares ASCII case-insensitively, so a pilot's " Abc12" matches
// the key "ABC12".
bool callsign_matches(std::string_view pilot_callsign, std::string_view key) {
  // A flight without a callsign is nobody in the feed, least of all a pilot whose callsign is
  // missing too.
  if (key.empty()) return false;
  const std::string_view trimmed = utf8::trim(pilot_callsign);
  if (trimmed.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (ascii_upper(trimmed[i]) != ascii_upper(key[i])) return false;
  }
  return true;
}

// Digits are gathered from anywhere in the text, so "FL350" and "FL 350" give 350, and "VFR" gives
// nullopt. Results outside 1 to 999 are refused; for example, "FL0" and "120000" (1200) both give
// nullopt.
std::optional<std::int64_t> flight_level_from_altitude(std::string_view text) {
  std::string t(utf8::trim(text));
  for (char& c : t) c = ascii_upper(c);
  if (t.empty()) return std::nullopt;
  if (t.front() == 'M' || t.front() == 'S') return std::nullopt;  // metric
  bool any = false;
  std::int64_t number = 0;
  for (char c : t) {
    if (c < '0' || c > '9') continue;
    any = true;
    // A digit string too long for int64 gives nullopt instead of a wrapped number.
    if (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, c - '0', &number)) {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  std::int64_t level = number;
  // Only unprefixed numbers of 1000 or more count as feet. For example, "35049" gives 350 and
  // "35050" gives 351, while "350" is already a level. "A9000" is not divided, so it exceeds 999
  // and is refused.
  if (t.front() != 'F' && t.front() != 'A' && number >= 1000) {
    level = number / 100 + (number % 100 >= 50 ? 1 : 0);  // feet, halves away from zero
  }
  if (level < 1 || level > 999) return std::nullopt;
  return level;
}

Result<std::optional<FeedPilot>> find_feed_pilot(std::string_view body, std::string_view key) {
  std::string repaired;
  // nlohmann's parser rejects invalid UTF-8 in strings, so the body is repaired first. repaired is
  // declared before this block so that body can keep viewing it until the parse ends.
  if (!utf8::is_valid(body)) {
    repaired = utf8::decode_lossy(body);
    body = repaired;
  }
  FeedReader reader(key);
  bool ok = false;
  try {
    // The final true makes the parse strict, so text after the document fails it. A thrown
    // exception is treated the same as a false result.
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return fail("the feed is not a readable document");
  return std::move(reader).result();
}

// Any failure along the chain (unreadable feed, no pilot, no plan, unparsable altitude) collapses
// into nullopt.
std::optional<std::int64_t> feed_flight_level(std::string_view body, std::string_view callsign) {
  auto pilot = find_feed_pilot(body, callsign_key(callsign));
  if (!pilot || !*pilot || !(*pilot)->has_plan) return std::nullopt;
  return flight_level_from_altitude((*pilot)->altitude);
}

}  // namespace tre::flight
