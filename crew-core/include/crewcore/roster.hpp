#pragma once
// The crew roster every station keeps: who is in the session in which seat, who holds the
// controls, and at most one pending offer and one pending request of the controls. Every
// station applies every handover message with the same rules; the host's roster is the
// reference, and only the host sends out the consequences of what it applies.
//
// Also the engine's error type, CrewError, whose texts are what the pilot reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crewcore/cockpit.hpp"
#include "crewcore/packet.hpp"
#include "crewcore/result.hpp"

namespace crewcore {

// Why a handover message is refused.
enum class HandoverDenial : std::uint8_t {
  OnlyHost = 0,            // "only the host can do that"
  OnlyAuthority = 1,       // "only the crew member holding the controls can do that"
  ObserverCannotHold = 2,  // "an observer cannot hold the controls"
  NoPendingOffer = 3,      // "there is no pending offer to answer"
  NotInSession = 4,        // "that crew member is not in the session"
};

std::string_view handover_denial_text(HandoverDenial denial);

struct Roster {
  std::optional<std::uint32_t> pending_offer;    // the member the controls are offered to
  std::optional<std::uint32_t> pending_request;  // the member asking for the controls
  std::map<std::uint32_t, Seat> seats;           // ascending member id
  std::uint32_t me = 0;
  std::uint32_t authority = 0;  // the member holding the controls

  std::optional<Seat> seat_of(std::uint32_t member) const;
  bool holds_controls(std::uint32_t member) const { return authority == member; }
  bool i_hold_controls() const { return authority == me; }
  // True when this station's own seat is Host: it hosts the session.
  bool i_am_host() const { return seat_of(me) == Seat::Host; }

  bool operator==(const Roster&) const = default;
};

// Applies `msg` sent by `from` to the roster. Gives the messages that follow from it (which the
// host sends on) or the reason it was refused; a refusal changes nothing, except that an Accept
// refused because the accepting member is an Observer still clears the pending offer.
Result<std::vector<HandoverMsg>, HandoverDenial> handle_handover(Roster& roster, std::uint32_t from,
                                                                 const HandoverMsg& msg);

// Whether `member` may send an intent of this kind to the station holding the controls.
bool seat_allows(const Roster& roster, std::uint32_t member, Intent::Kind kind);

// Seats a joining member (the host's answer to a Hello): the demotions a Copilot seat causes,
// then SetSeat {member, seat}, then Authority {current holder}.
std::vector<HandoverMsg> assign_seat(Roster& roster, std::uint32_t member, Seat seat);

// Makes every Copilot other than `member` an Observer; one SetSeat per demoted member.
std::vector<HandoverMsg> demote_other_copilots(Roster& roster, std::uint32_t member);

// The smallest member id seated as Host; 0 when there is none.
std::uint32_t lowest_host(const Roster& roster);

// Sets the member's seat, adding the member when absent.
void roster_set_seat(Roster& roster, std::uint32_t member, Seat seat);

// The crew engine's error: one sentence for the pilot each.
struct CrewError {
  struct Denied {
    HandoverDenial denial;
  };
  struct Sim {
    SimError error;
  };
  struct DifferentAircraft {
    std::string mine;    // this station's profile name
    std::string theirs;  // the other station's profile name
  };
  struct SeatNotAllowed {};
  struct NotHoldingControls {};
  enum class Kind : std::uint8_t {
    Denied = 0,
    Sim = 1,
    DifferentAircraft = 2,
    SeatNotAllowed = 3,
    NotHoldingControls = 4
  };

  std::variant<Denied, Sim, DifferentAircraft, SeatNotAllowed, NotHoldingControls> body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  std::string text() const;
};

}  // namespace crewcore
