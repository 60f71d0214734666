#include "flight/tracker/events.hpp"

#include <array>
#include <cmath>

namespace tre::flight {

using json::Json;

namespace {

constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "PREFLIGHT", "BOARDING", "PUSHBACK", "TAXI_OUT", "TAKEOFF",  "REJECTED_TAKEOFF",
    "CLIMB",     "CRUISE",   "DESCENT",  "APPROACH", "GO_AROUND", "LANDING",
    "TAXI_IN",   "ON_BLOCK", "DEBOARDING", "DIVERTED"};

constexpr std::array<std::string_view, kPhaseCount> kPhaseLabels = {
    "Preflight", "Boarding", "Pushback", "Taxi out", "Takeoff",   "Rejected takeoff",
    "Climb",     "Cruise",   "Descent",  "Approach", "Go-around", "Landing",
    "Taxi in",   "On block", "Deboarding", "Diverted"};

constexpr std::array<std::string_view, kEventCodeCount> kCodeNames = {
    "OUT",
    "OFF",
    "ON",
    "IN",
    "BOARDING_START",
    "BOARDING_DONE",
    "DOORS_CLOSED",
    "DOORS_OPEN",
    "BEACON_ON",
    "BEACON_OFF",
    "ENGINE_START",
    "ENGINE_SHUTDOWN",
    "PUSHBACK_START",
    "PUSHBACK_DONE",
    "TAXI_START",
    "RUNWAY_ENTERED",
    "TAKEOFF_ROLL",
    "REJECTED_TAKEOFF",
    "GEAR_UP",
    "GEAR_DOWN",
    "FLAPS",
    "TOP_OF_CLIMB",
    "STEP_CLIMB",
    "TOP_OF_DESCENT",
    "APPROACH",
    "GO_AROUND",
    "TOUCHDOWN",
    "BOUNCE",
    "RUNWAY_VACATED",
    "PARKING_BRAKE_SET",
    "DIVERSION",
    "SIM_CONNECTED",
    "SIM_DISCONNECTED",
    "PAUSED",
    "RESUMED",
    "SIM_RATE",
    "SLEW",
    "TELEPORT",
    "SIM_RESET",
    "GROUND_REPOSITION",
    "REFUEL_AIRBORNE",
    "OVERSPEED",
    "STALL",
    "SPEED_BELOW_10K",
    "LIGHTS_LANDING_BELOW_10K",
    "LIGHTS_STROBE",
    "TAILSTRIKE",
    "HARD_LANDING",
    "CRASH",
};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// The reader's wording for a text outside an enumeration.
template <std::size_t N>
Error unknown_variant(std::string_view text, const std::array<std::string_view, N>& names) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(names[i]) + "`";
  }
  return fail(std::move(message));
}

template <std::size_t N>
Result<std::size_t> read_name(const Json& value, const std::array<std::string_view, N>& names,
                              std::string_view what) {
  if (!value.is_string()) {
    return fail("invalid type: " + json::describe(value) + ", expected " + std::string(what));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto i = index_of(names, text)) return *i;
  return unknown_variant(text, names);
}

Json data_value_to_json(const DataValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DataNull>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

Result<DataValue> read_data_value(const Json& value) {
  if (value.is_boolean()) return DataValue(value.get<bool>());
  if (value.is_number()) {
    auto n = json::read_f64(value);
    if (!n) return n.error();
    return DataValue(*n);
  }
  if (value.is_string()) return DataValue(value.get<std::string>());
  if (value.is_null()) return DataValue(DataNull{});
  return fail("invalid type: " + json::describe(value) +
              ", expected a boolean, a number, a text or null");
}

}  // namespace

std::string_view phase_name(FlightPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view phase_label(FlightPhase phase) {
  return kPhaseLabels[static_cast<std::size_t>(phase)];
}

std::optional<FlightPhase> phase_from_name(std::string_view name) {
  if (auto i = index_of(kPhaseNames, name)) return static_cast<FlightPhase>(*i);
  return std::nullopt;
}

std::string_view event_code_name(EventCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::optional<EventCode> event_code_from_name(std::string_view name) {
  if (auto i = index_of(kCodeNames, name)) return static_cast<EventCode>(*i);
  return std::nullopt;
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

Json phase_to_json(FlightPhase phase) {
  return std::string(phase_name(phase));
}

Result<FlightPhase> read_phase(const Json& value) {
  auto i = read_name(value, kPhaseNames, "enum FlightPhase");
  if (!i) return i.error();
  return static_cast<FlightPhase>(*i);
}

Json event_code_to_json(EventCode code) {
  return std::string(event_code_name(code));
}

Result<EventCode> read_event_code(const Json& value) {
  auto i = read_name(value, kCodeNames, "enum EventCode");
  if (!i) return i.error();
  return static_cast<EventCode>(*i);
}

Json event_to_json(const FlightEvent& event) {
  Json o = Json::object();
  o["at"] = event.at;
  o["code"] = event_code_to_json(event.code);
  o["phase"] = phase_to_json(event.phase);
  o["message"] = event.message;
  if (event.data) {
    Json data = Json::object();
    for (const auto& [key, value] : *event.data) data[key] = data_value_to_json(value);
    o["data"] = std::move(data);
  }
  return o;
}

Json events_to_json(const std::vector<FlightEvent>& events) {
  Json list = Json::array();
  for (const auto& e : events) list.push_back(event_to_json(e));
  return list;
}

Result<FlightEvent> read_flight_event(const Json& value) {
  auto rec = json::Record::open(value, "struct FlightEvent",
                                {"at", "code", "phase", "message", "data"});
  if (!rec) return rec.error();
  FlightEvent e;
  auto at = rec->required<std::string>("at", json::read_string);
  if (!at) return at.error();
  e.at = std::move(*at);
  auto code = rec->required<EventCode>("code", read_event_code);
  if (!code) return code.error();
  e.code = *code;
  auto phase = rec->required<FlightPhase>("phase", read_phase);
  if (!phase) return phase.error();
  e.phase = *phase;
  auto message = rec->required<std::string>("message", json::read_string);
  if (!message) return message.error();
  e.message = std::move(*message);
  if (const Json* data = rec->find("data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) {
      return fail("invalid type: " + json::describe(*data) + ", expected a map");
    }
    EventData map;
    for (const auto& [key, item] : data->items()) {
      auto v = read_data_value(item);
      if (!v) return v.error();
      map[key] = std::move(*v);
    }
    e.data = std::move(map);
  }
  return e;
}

Result<std::vector<FlightEvent>> read_event_list(const Json& value) {
  return json::read_list<FlightEvent>(value, read_flight_event);
}

}  // namespace tre::flight
