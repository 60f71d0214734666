#pragma once
// What the X-Plane link asks of X-Plane's web API and how the answers become the hub's messages:
// the 42 wanted datarefs, the documents of the web API (capabilities, dataref lists, the
// subscription and the update messages), the store of the values X-Plane last pushed, and their
// conversion into an AircraftIdentity and a SimState in the program's units.
//
// Everything here is plain data and pure functions; the link (xplane_link.hpp) does the I/O.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sim/hub.hpp"
#include "sim/sim_state.hpp"

namespace tre::sim::xplane {

// The sentences of the link's statuses.
inline constexpr std::string_view kNotRunning = "X-Plane is not running. Checking again every 5 seconds.";
inline constexpr std::string_view kBlocked =
    "X-Plane is blocking connections. In X-Plane, open Settings, then Network, and turn off Disable "
    "Incoming Traffic.";
inline constexpr std::string_view kTooOld =
    "Trelon ACARS needs X-Plane 12.1.1 or later. Update X-Plane to connect.";
inline constexpr std::string_view kRefused =
    "X-Plane refused to send the flight data Trelon ACARS asked for. Checking again every 5 seconds.";

// How a session ended; decides the status that follows it.
struct SessionEnd {
  enum class Kind : std::uint8_t {
    NotRunning,  // no answer, no usable API, or a running session ended
    Blocked,     // X-Plane refused the link (HTTP 403)
    TooOld,      // X-Plane answers but lacks the API or datarefs the link needs
    Message,     // a sentence of its own (an answer that cannot be read, a refused subscription)
  };
  Kind kind = Kind::NotRunning;
  // Message: its sentence. TooOld: the sentence naming what an X-Plane recent enough lacks, or
  // empty for the update sentence.
  std::string text;

  static SessionEnd not_running() { return {Kind::NotRunning, {}}; }
  static SessionEnd blocked() { return {Kind::Blocked, {}}; }
  static SessionEnd too_old() { return {Kind::TooOld, {}}; }
  static SessionEnd missing(std::string text) { return {Kind::TooOld, std::move(text)}; }
  static SessionEnd unreadable() { return {Kind::Message, std::string(kNotRunning)}; }
  static SessionEnd refused() { return {Kind::Message, std::string(kRefused)}; }
  bool operator==(const SessionEnd&) const = default;
};

// The status that follows a session's end.
std::pair<LinkState, std::string> xplane_status_text(const SessionEnd& end);
// "Connected to X-Plane 12.1.4", or "Connected to X-Plane" when the version is unknown.
std::string connected_text(const std::optional<std::string>& xplane_version);
// Whether X-Plane's version text ("12.1.4", "12.2.0-r1") is 12.1.1 or later, the first that has
// every required dataref; a text that does not begin with a version number is not.
bool xplane_version_supported(std::string_view version);
// The sentence for required datarefs that an X-Plane recent enough lacks: updating X-Plane would
// not help, so they are named.
std::string missing_datarefs_text(std::string_view xplane_version, std::span<const std::string_view> names);

// The key under which a wanted dataref's value is stored and read.
using XplaneField = std::uint8_t;
inline constexpr std::size_t kFieldCount = 42;

struct XplaneDataref {
  std::string_view name;                 // X-Plane's dataref path
  std::span<const std::uint32_t> indices;  // the array elements to subscribe; empty for a plain one
  XplaneField field = 0;
  bool required = false;  // without an id for it the link cannot work
  bool addon = false;     // published by one aircraft's own plugin: most aircraft lack it
};

// The wanted datarefs in the order of the lookup's names and of the subscription list.
extern const std::array<XplaneDataref, kFieldCount> XPLANE_DATAREFS;

// The names of every row, in table order.
std::vector<std::string> xplane_dataref_names();
// The names of the rows X-Plane itself publishes, and of those an aircraft's plugin does, each in
// table order: looked up apart, so that one request serves every aircraft without the plugin.
std::vector<std::string> xplane_simulator_dataref_names();
std::vector<std::string> xplane_addon_dataref_names();

// ---- the web API's documents ----------------------------------------------------------------

struct Capabilities {
  std::vector<std::string> versions;           // the API versions X-Plane offers
  std::optional<std::string> xplane_version;   // X-Plane's own version, when it says
};

// /api/capabilities: {"api": {"versions": [...]}, "x-plane": {"version": "..."} or null or absent}.
Result<Capabilities> read_capabilities(std::string_view body);
// "v2" when the versions hold it exactly, else "v1".
std::string choose_api_version(const Capabilities& caps);

using DatarefIds = std::map<std::string, std::uint64_t, std::less<>>;

// The lookup's answer: {"data": [{"id": u64, "name": text}, ...]}; a name given again replaces its
// id.
Result<DatarefIds> read_dataref_list(std::string_view body);

// "http://{address}/api/{version}/datarefs?filter%5Bname%5D=...&...&fields=id%2Cname", the query
// form-encoded.
std::string lookup_url(std::string_view address, std::string_view version,
                       std::span<const std::string> names);

// The one subscription message of a session and the id-to-field map it implies: every row whose name
// has an id, in table order, with the row's indices when it has some.
struct Subscription {
  std::string message;  // compact JSON, keys in ascending byte order
  std::vector<std::pair<std::uint64_t, XplaneField>> fields_by_id;  // sorted by id
};
Subscription build_subscription(const DatarefIds& ids);

// Whether every required row has an id (and the map is not empty).
bool has_required_ids(const DatarefIds& ids);
// The required rows' names without an id, in table order.
std::vector<std::string_view> missing_required_names(const DatarefIds& ids);

// X-Plane's answer to a request on the WebSocket: {"type": "result", "req_id": n, "success": bool,
// "error_code": text, "error_message": text} (the error members on failure only).
struct ResultAnswer {
  std::uint64_t req_id = 0;
  bool success = false;
  std::string error_code;     // empty when absent
  std::string error_message;  // empty when absent
};
// The answer, or none when the text is not a "result" with a numeric req_id and a boolean success.
std::optional<ResultAnswer> read_result(std::string_view text);

// ---- values and their conversion ------------------------------------------------------------

// The JSON value X-Plane last pushed for each field, kept whole; a new value replaces the old one.
struct XplaneValues {
  std::array<std::optional<json::Json>, kFieldCount> by_field;

  bool empty() const;
  void set(XplaneField field, json::Json value) { by_field[field] = std::move(value); }
  const json::Json* get(XplaneField field) const {
    return field < kFieldCount && by_field[field] ? &*by_field[field] : nullptr;
  }
};

bool has_field(const XplaneValues& values, XplaneField field);
// A number as a double; an array's first element when that is a number; anything else 0.
double dataref_number(const json::Json* value);
// An array as one double per element (0 for an element that is not a number); a number as a list
// of one; anything else empty.
std::vector<double> dataref_list(const json::Json* value);
// A base64 text (standard alphabet, padded) decoded, cut at the first zero byte, read as UTF-8
// with invalid sequences replaced and trimmed; anything else (or invalid base64) empty.
std::string decode_string_dataref(const json::Json* value);

// A latitude or longitude as received: a JSON number, or none for anything else (null, text, an
// array, nothing yet), which is no position at all.
std::optional<double> position_number(const json::Json* value);

// The sample of the stored values; never fails. A position that is not a number is NaN.
SimState convert_datarefs(const XplaneValues& values, double t, std::int64_t at_ms);
AircraftIdentity identity_of(const XplaneValues& values);

// Stores the members of one "dataref_update_values" message's "data" object whose names spell a
// subscribed id. Returns the message's type ("" when it has none or is not JSON); the values are
// stored only for the update type.
std::string apply_message(std::string_view text,
                          std::span<const std::pair<std::uint64_t, XplaneField>> fields_by_id,
                          XplaneValues& values);

// A member name of "data" read as an id: white space around it removed, an optional leading "+",
// then plain decimal digits within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_dataref_id(std::string_view name);

// Sends the Aircraft message when the identity changed (updating `identity`) and then one Sample;
// sends nothing while latitude or longitude has not arrived as a number. Failed sends are ignored.
void publish_xplane_state(const XplaneValues& values, AircraftIdentity& identity, const SimSender& send,
                          double t, std::int64_t at_ms);

}  // namespace tre::sim::xplane
