/*
 * Decides which seat each crew member has and who holds the controls. A Roster holds the seat map,
 * the current authority holder and at most one pending offer and one pending request.
 * handle_handover checks a message from a member against the seat and authority rules, changes the
 * roster, and returns the messages to broadcast or a HandoverDenial. When a Copilot is assigned
 * through assign_seat or SetSeat, every other Copilot becomes an Observer, and if one of them held
 * authority it passes to a host. The text functions render denials and errors for display.
 */
#include "crewcore/roster.hpp"

namespace crewcore {

std::string_view handover_denial_text(HandoverDenial denial) {
  switch (denial) {
    case HandoverDenial::OnlyHost:
      return "only the host can do that";
    case HandoverDenial::OnlyAuthority:
      return "only the crew member holding the controls can do that";
    case HandoverDenial::ObserverCannotHold:
      return "an observer cannot hold the controls";
    case HandoverDenial::NoPendingOffer:
      return "there is no pending offer to answer";
    case HandoverDenial::NotInSession:
      return "that crew member is not in the session";
  }
  return "that crew member is not in the session";
}

std::string SimError::text() const {
  if (kind == Kind::Unavailable) {
    return "variable " + detail + " is not available in the loaded aircraft";
  }
  return "simulator error: " + detail;
}

// Dispatches on the alternative held in body; Sim delegates to SimError::text.
std::string CrewError::text() const {
  struct Visitor {
    std::string operator()(const Denied& d) const {
      return std::string(handover_denial_text(d.denial));
    }
    std::string operator()(const Sim& s) const { return s.error.text(); }
    std::string operator()(const DifferentAircraft& d) const {
      return "crew member is flying " + d.theirs + ", this session is " + d.mine;
    }
    std::string operator()(const SeatNotAllowed&) const {
      return "your seat does not allow that right now";
    }
    std::string operator()(const NotHoldingControls&) const {
      return "this station does not hold the controls";
    }
  };
  return std::visit(Visitor{}, body);
}

// nullopt for a member not in seats, which handle_handover and seat_allows treat as not in the
// session.
std::optional<Seat> Roster::seat_of(std::uint32_t member) const {
  auto it = seats.find(member);
  if (it == seats.end()) return std::nullopt;
  return it->second;
}

namespace {

// Drops a pending offer or request naming the member; used when they become an Observer, who may
// not hold the controls.
void clear_pending_naming(Roster& roster, std::uint32_t member) {
  if (roster.pending_offer == member) roster.pending_offer.reset();
  if (roster.pending_request == member) roster.pending_request.reset();
}

HandoverMsg authority_msg(std::uint32_t member) {
  return HandoverMsg{HandoverMsg::Authority{member}};
}

HandoverMsg set_seat_msg(std::uint32_t member, Seat seat) {
  return HandoverMsg{HandoverMsg::SetSeat{member, seat}};
}

using HandoverResult = Result<std::vector<HandoverMsg>, HandoverDenial>;

HandoverResult deny(HandoverDenial d) { return err(d); }

}  // namespace

// The first member seated as Host in the map's iteration order, or 0 when there is none, in which
// case authority may become 0.
std::uint32_t lowest_host(const Roster& roster) {
  for (const auto& [member, seat] : roster.seats) {
    if (seat == Seat::Host) return member;
  }
  return 0;
}

void roster_set_seat(Roster& roster, std::uint32_t member, Seat seat) {
  roster.seats[member] = seat;
}

// Seats are changed while iterating; each demoted member loses any pending offer or request, and
// if one held authority it passes to lowest_host. Returns one SetSeat message per demoted member,
// meant to go out before the caller's own messages.
std::vector<HandoverMsg> demote_other_copilots(Roster& roster, std::uint32_t member) {
  std::vector<HandoverMsg> out;
  for (auto& [other, seat] : roster.seats) {
    if (other == member || seat != Seat::Copilot) continue;
    seat = Seat::Observer;
    clear_pending_naming(roster, other);
    if (roster.authority == other) roster.authority = lowest_host(roster);
    out.push_back(set_seat_msg(other, Seat::Observer));
  }
  return out;
}

// Ends with the member's SetSeat and the current Authority, so receivers learn of any authority
// change caused by the demotion.
std::vector<HandoverMsg> assign_seat(Roster& roster, std::uint32_t member, Seat seat) {
  std::vector<HandoverMsg> out;
  if (seat == Seat::Copilot) out = demote_other_copilots(roster, member);
  roster_set_seat(roster, member, seat);
  out.push_back(set_seat_msg(member, seat));
  out.push_back(authority_msg(roster.authority));
  return out;
}

// A member not in seats may do nothing; an Observer may only request snapshots; AuthoritySet needs
// the current holder, whatever the seat.
bool seat_allows(const Roster& roster, std::uint32_t member, Intent::Kind kind) {
  auto seat = roster.seat_of(member);
  if (!seat) return false;
  switch (kind) {
    case Intent::Kind::Set:
    case Intent::Kind::Fire:
      return *seat != Seat::Observer;
    case Intent::Kind::RequestSnapshot:
      return true;
    case Intent::Kind::AuthoritySet:
      return roster.authority == member;
  }
  return false;
}

// An empty vector means the change was accepted with nothing to broadcast, e.g. a new pending
// offer.
HandoverResult handle_handover(Roster& roster, std::uint32_t from, const HandoverMsg& msg) {
  const auto from_seat = roster.seat_of(from);
  if (!from_seat) return deny(HandoverDenial::NotInSession);
  std::vector<HandoverMsg> out;

  switch (msg.kind()) {
    case HandoverMsg::Kind::Offer: {
      const auto member = std::get<HandoverMsg::Offer>(msg.body).member;
      // Only the holder may offer, and only to a seated non-Observer; offering to a member clears
      // that member's pending request.
      if (roster.authority != from) return deny(HandoverDenial::OnlyAuthority);
      const auto seat = roster.seat_of(member);
      if (!seat) return deny(HandoverDenial::NotInSession);
      if (*seat == Seat::Observer) return deny(HandoverDenial::ObserverCannotHold);
      roster.pending_offer = member;
      if (roster.pending_request == member) roster.pending_request.reset();
      return out;
    }
    case HandoverMsg::Kind::Request: {
      // The holder is denied a request for controls it already has; a later request replaces any
      // earlier one.
      if (roster.authority == from) return deny(HandoverDenial::OnlyAuthority);
      if (*from_seat == Seat::Observer) return deny(HandoverDenial::ObserverCannotHold);
      roster.pending_request = from;
      return out;
    }
    case HandoverMsg::Kind::Accept: {
      const auto member = std::get<HandoverMsg::Accept>(msg.body).member;
      // The offer must name the sender, and the message's member must still hold authority, so an
      // offer made before authority changed hands cannot be accepted.
      if (roster.pending_offer != from || roster.authority != member) {
        return deny(HandoverDenial::NoPendingOffer);
      }
      // The offer is used up before the Observer check, so an Observer who accepts is denied and
      // also loses the offer.
      roster.pending_offer.reset();
      if (*from_seat == Seat::Observer) return deny(HandoverDenial::ObserverCannotHold);
      roster.authority = from;
      out.push_back(authority_msg(from));
      return out;
    }
    case HandoverMsg::Kind::Decline: {
      // A decline by the offered member is handled first; otherwise only the holder may decline,
      // and only a pending request.
      if (roster.pending_offer == from) {
        roster.pending_offer.reset();
      } else if (roster.authority == from && roster.pending_request) {
        roster.pending_request.reset();
      } else {
        return deny(HandoverDenial::NoPendingOffer);
      }
      return out;
    }
    case HandoverMsg::Kind::Take: {
      // A Host takes the controls outright, cancelling any pending offer or request.
      if (*from_seat != Seat::Host) return deny(HandoverDenial::OnlyHost);
      roster.pending_offer.reset();
      roster.pending_request.reset();
      roster.authority = from;
      out.push_back(authority_msg(from));
      return out;
    }
    case HandoverMsg::Kind::SetSeat: {
      const auto [member, seat] = std::get<HandoverMsg::SetSeat>(msg.body);
      if (*from_seat != Seat::Host) return deny(HandoverDenial::OnlyHost);
      // Making someone Host, or reseating a Host, is refused with the NotInSession denial.
      if (seat == Seat::Host) return deny(HandoverDenial::NotInSession);
      if (roster.seat_of(member) == Seat::Host) return deny(HandoverDenial::NotInSession);
      if (seat == Seat::Copilot) {
        out = demote_other_copilots(roster, member);
        roster_set_seat(roster, member, Seat::Copilot);
      } else {
        roster_set_seat(roster, member, Seat::Observer);
        clear_pending_naming(roster, member);
        // An Observer cannot hold the controls, so authority returns to the host who reseated the
        // member.
        if (roster.authority == member) roster.authority = from;
      }
      // The requested seat is echoed, while every non-Copilot request is stored as Observer.
      out.push_back(set_seat_msg(member, seat));
      out.push_back(authority_msg(roster.authority));
      return out;
    }
    case HandoverMsg::Kind::Authority: {
      const auto member = std::get<HandoverMsg::Authority>(msg.body).member;
      if (*from_seat != Seat::Host) return deny(HandoverDenial::OnlyHost);
      // A member unknown to the roster is seated as Copilot without demoting other copilots; no
      // messages are returned.
      if (!roster.seat_of(member)) roster_set_seat(roster, member, Seat::Copilot);
      roster.authority = member;
      roster.pending_offer.reset();
      roster.pending_request.reset();
      return out;
    }
  }
  return out;
}

}  // namespace crewcore
