// JSON forms of phases, event codes and events.
#include "flight/tracker/events_json.hpp"

#include <iterator>

#include <fmt/format.h>

namespace tre::flight {

using json::Json;

namespace {

// The reader's wording for a text outside an enumeration.
// A text naming one of `count` values; `name_of(i)` gives each name, `from_name` looks one up.
template <class T, class NameOf, class FromName>
Result<T> read_name(const Json& value, std::size_t count, NameOf name_of, FromName from_name,
                    std::string_view what) {
  if (!value.is_string()) {
    return fail("invalid type: " + json::describe(value) + ", expected " + std::string(what));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto found = from_name(text)) return *found;
  std::string message =
      fmt::format("unknown variant `{}`, expected one of ", json::cut_for_message(text));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) message += ", ";
    fmt::format_to(std::back_inserter(message), "`{}`", name_of(static_cast<T>(i)));
  }
  return fail(std::move(message));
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

Result<EventData> read_event_data(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::describe(value) + ", expected a map");
  EventData map;
  for (const auto& [key, item] : value.items()) {
    auto v = read_data_value(item);
    if (!v) return v.error();
    map[key] = std::move(*v);
  }
  return map;
}

}  // namespace

Json phase_to_json(FlightPhase phase) {
  return std::string(phase_name(phase));
}

Result<FlightPhase> read_phase(const Json& value) {
  return read_name<FlightPhase>(value, kPhaseCount, phase_name, phase_from_name,
                                "enum FlightPhase");
}

Json event_code_to_json(EventCode code) {
  return std::string(event_code_name(code));
}

Result<EventCode> read_event_code(const Json& value) {
  return read_name<EventCode>(value, kEventCodeCount, event_code_name, event_code_from_name,
                              "enum EventCode");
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
  json::Fields f(*rec);
  FlightEvent e;
  f.required("at", e.at, json::read_string);
  f.required("code", e.code, read_event_code);
  f.required("phase", e.phase, read_phase);
  f.required("message", e.message, json::read_string);
  f.optional("data", e.data, read_event_data);
  return f.finish(std::move(e));
}

Result<std::vector<FlightEvent>> read_event_list(const Json& value) {
  return json::read_list<FlightEvent>(value, read_flight_event);
}

}  // namespace tre::flight
