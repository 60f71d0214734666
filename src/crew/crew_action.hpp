#pragma once
// CrewAction, the argument of crew_action: a crew member's request from the page, tagged by its
// "kind" with the variant's own fields beside it. The bridge reads it before anything else runs.

#include <cstdint>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::crew {

namespace crew_action {
struct OfferControl {
  std::uint32_t to = 0;
  bool operator==(const OfferControl&) const = default;
};
struct RequestControl {
  bool operator==(const RequestControl&) const = default;
};
struct AcceptControl {
  bool operator==(const AcceptControl&) const = default;
};
struct DeclineControl {
  bool operator==(const DeclineControl&) const = default;
};
struct ForceTake {
  bool operator==(const ForceTake&) const = default;
};
struct SetSeat {
  std::uint32_t who = 0;
  std::string seat;  // "HOST", "COPILOT" or "OBSERVER"
  bool operator==(const SetSeat&) const = default;
};
struct Resync {
  bool operator==(const Resync&) const = default;
};
struct CopilotSet {
  std::uint16_t idx = 0;
  double value = 0;
  bool operator==(const CopilotSet&) const = default;
};
struct CopilotFire {
  std::uint16_t idx = 0;
  bool operator==(const CopilotFire&) const = default;
};
}  // namespace crew_action

// The nine kinds, numbered 0 to 8 in this order.
using CrewAction =
    std::variant<crew_action::OfferControl, crew_action::RequestControl, crew_action::AcceptControl,
                 crew_action::DeclineControl, crew_action::ForceTake, crew_action::SetSeat,
                 crew_action::Resync, crew_action::CopilotSet, crew_action::CopilotFire>;

// An unknown kind, a missing field or a number outside its type fails with the reader's text;
// keys the variant does not use are skipped.
Result<CrewAction> read_crew_action(const json::Json& value);

}  // namespace tre::crew
