#include "crew/crew_action.hpp"

namespace tre::crew {

namespace {

using json::Fields;
using json::Json;
using json::Record;

constexpr const char* kRecord = "internally tagged enum CrewAction";

Result<std::uint16_t> read_u16(const Json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return fail("invalid value: integer `" + value.dump() + "`, expected u16");
  }
  return fail("invalid type: " + json::describe(value) + ", expected u16");
}

Result<std::string> read_seat_name(const Json& value) {
  static constexpr std::string_view kSeats[] = {"HOST", "COPILOT", "OBSERVER"};
  auto i = json::read_variant(value, {kSeats[0], kSeats[1], kSeats[2]});
  if (!i) return i.error();
  return std::string(kSeats[*i]);
}

// The variant's own fields, read from the same object as its tag.
template <class T, class ReadFields>
Result<CrewAction> variant_fields(const Json& value, std::initializer_list<std::string_view> names,
                                  ReadFields read_fields) {
  auto r = Record::open(value, kRecord, names);
  if (!r) return r.error();
  Fields f(*r);
  T out;
  read_fields(f, out);
  if (f.error()) return *f.error();
  return CrewAction(std::move(out));
}

}  // namespace

Result<CrewAction> read_crew_action(const Json& value) {
  namespace ca = crew_action;
  if (!value.is_object()) {
    return fail("invalid type: " + json::describe(value) + ", expected " + kRecord);
  }
  auto tag = Record::open(value, kRecord, {"kind"});
  if (!tag) return tag.error();
  auto kind = tag->required<std::size_t>("kind", [](const Json& v) {
    return json::read_variant(v, {"offerControl", "requestControl", "acceptControl",
                                  "declineControl", "forceTake", "setSeat", "resync",
                                  "copilotSet", "copilotFire"});
  });
  if (!kind) return kind.error();
  switch (*kind) {
    case 0:
      return variant_fields<ca::OfferControl>(value, {"to"}, [](Fields& f, ca::OfferControl& a) {
        f.required("to", a.to, json::read_u32);
      });
    case 1: return CrewAction(ca::RequestControl{});
    case 2: return CrewAction(ca::AcceptControl{});
    case 3: return CrewAction(ca::DeclineControl{});
    case 4: return CrewAction(ca::ForceTake{});
    case 5:
      return variant_fields<ca::SetSeat>(value, {"who", "seat"}, [](Fields& f, ca::SetSeat& a) {
        f.required("who", a.who, json::read_u32);
        f.required("seat", a.seat, read_seat_name);
      });
    case 6: return CrewAction(ca::Resync{});
    case 7:
      return variant_fields<ca::CopilotSet>(value, {"idx", "value"},
                                            [](Fields& f, ca::CopilotSet& a) {
                                              f.required("idx", a.idx, read_u16);
                                              f.required("value", a.value, json::read_f64);
                                            });
    default:
      return variant_fields<ca::CopilotFire>(value, {"idx"}, [](Fields& f, ca::CopilotFire& a) {
        f.required("idx", a.idx, read_u16);
      });
  }
}

}  // namespace tre::crew
