/*
 * Tests the handover rules that decide which crew member holds the controls. A decision table
 * feeds each message through handle_handover on a copy of a roster. For a refusal it checks the
 * denial text and that the roster is unchanged; otherwise it checks the roster afterwards and the
 * returned consequence messages. Further tests cover which intents each seat may send, assign_seat
 * and lowest_host, remove_member and local_handover on engines from new_engine, and the sentences
 * CrewError produces.
 */
#include "crewcore/roster.hpp"

#include <gtest/gtest.h>

#include "crewcore/engine.hpp"
#include "support/test_profile.hpp"

namespace crewcore {
namespace {

using testing::test_profile;
using H = HandoverMsg;
constexpr Seat kHost = Seat::Host, kCo = Seat::Copilot, kObs = Seat::Observer;

// Builds a roster from member ids and seats. pending_offer holds the member who was offered the
// controls and pending_request the member asking for them, as the table rows show: offer(1) from
// the holder leaves pending_offer at 1.
Roster make_roster(std::map<std::uint32_t, Seat> seats, std::uint32_t authority,
                   std::optional<std::uint32_t> offer = {},
                   std::optional<std::uint32_t> request = {}) {
  Roster r;
  r.seats = std::move(seats);
  r.authority = authority;
  r.pending_offer = offer;
  r.pending_request = request;
  return r;
}

// offer names the member offered the controls. accept names the holder who made the offer, so
// member 1 answers holder 0 with accept(0). authority names the new holder.
H offer(std::uint32_t m) { return H{H::Offer{m}}; }
H request() { return H{H::Request{}}; }
H accept(std::uint32_t m) { return H{H::Accept{m}}; }
H decline() { return H{H::Decline{}}; }
H take() { return H{H::Take{}}; }
H set_seat(std::uint32_t m, Seat s) { return H{H::SetSeat{m, s}}; }
H authority(std::uint32_t m) { return H{H::Authority{m}}; }

// A row expects a refusal when refusal is non-null; only then are after and consequences ignored.
struct Row {
  const char* name;
  Roster before;
  std::uint32_t from;
  H msg;
  // Either the refusal text...
  const char* refusal;
  // ...or the roster afterwards and the consequences.
  Roster after;
  // Messages that handle_handover returns on success, compared in order.
  std::vector<H> consequences;
};

TEST(Handover, DecisionTable) {
  // Host 0 holds the controls, 1 is a copilot and 2 an observer, with nothing pending.
  const auto base = make_roster({{0, kHost}, {1, kCo}, {2, kObs}}, 0);
  const Row rows[] = {
      {"anything from a stranger",
       base,
       7,
       request(),
       "that crew member is not in the session",
       {},
       {}},
      {"offer by a non-holder",
       base,
       1,
       offer(0),
       "only the crew member holding the controls can do that",
       {},
       {}},
      {"offer to an observer", base, 0, offer(2), "an observer cannot hold the controls", {}, {}},
      {"offer to a stranger", base, 0, offer(9), "that crew member is not in the session", {}, {}},
      {"offer clears the offered member's request",
       make_roster({{0, kHost}, {1, kCo}, {2, kObs}}, 0, {}, 1),
       0,
       offer(1),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {2, kObs}}, 0, 1, {}),
       {}},
      {"request by the holder",
       base,
       0,
       request(),
       "only the crew member holding the controls can do that",
       {},
       {}},
      {"request by an observer",
       base,
       2,
       request(),
       "an observer cannot hold the controls",
       {},
       {}},
      {"a second request replaces the first",
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 0, {}, 3),
       1,
       request(),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 0, {}, 1),
       {}},
      {"accept without an offer",
       base,
       1,
       accept(0),
       "there is no pending offer to answer",
       {},
       {}},
      {"accept by someone not offered",
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 0, 3),
       1,
       accept(0),
       "there is no pending offer to answer",
       {},
       {}},
      {"accept naming a non-holder",
       make_roster({{0, kHost}, {1, kCo}, {2, kObs}}, 0, 1),
       1,
       accept(2),
       "there is no pending offer to answer",
       {},
       {}},
      {"accept keeps a pending request",
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 0, 1, 3),
       1,
       accept(0),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 1, {}, 3),
       {authority(1)}},
      {"decline by the offered member",
       make_roster({{0, kHost}, {1, kCo}}, 0, 1),
       1,
       decline(),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}}, 0),
       {}},
      {"decline by the holder clears the request",
       make_roster({{0, kHost}, {1, kCo}}, 0, {}, 1),
       0,
       decline(),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}}, 0),
       {}},
      {"decline with nothing to answer",
       base,
       1,
       decline(),
       "there is no pending offer to answer",
       {},
       {}},
      {"take by a copilot", base, 1, take(), "only the host can do that", {}, {}},
      {"take by an observer", base, 2, take(), "only the host can do that", {}, {}},
      {"take by the host clears offer and request",
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 1, 3, 0),
       0,
       take(),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {3, kCo}}, 0),
       {authority(0)}},
      {"set seat by a guest", base, 1, set_seat(2, kCo), "only the host can do that", {}, {}},
      {"set seat to host",
       base,
       0,
       set_seat(2, kHost),
       "that crew member is not in the session",
       {},
       {}},
      {"set seat aimed at the host",
       base,
       0,
       set_seat(0, kObs),
       "that crew member is not in the session",
       {},
       {}},
      {"copilot seat demotes both other copilots; control goes to the lowest host",
       make_roster({{0, kHost}, {1, kCo}, {2, kCo}, {3, kObs}}, 2, 1, 2),
       0,
       set_seat(3, kCo),
       nullptr,
       make_roster({{0, kHost}, {1, kObs}, {2, kObs}, {3, kCo}}, 0),
       {set_seat(1, kObs), set_seat(2, kObs), set_seat(3, kCo), authority(0)}},
      {"observer seat for the holder moves the controls to the sending host",
       make_roster({{0, kHost}, {1, kCo}}, 1, {}, {}),
       0,
       set_seat(1, kObs),
       nullptr,
       make_roster({{0, kHost}, {1, kObs}}, 0),
       {set_seat(1, kObs), authority(0)}},
      {"set seat adds a new member",
       base,
       0,
       set_seat(5, kObs),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {2, kObs}, {5, kObs}}, 0),
       {set_seat(5, kObs), authority(0)}},
      {"authority by a guest", base, 1, authority(1), "only the host can do that", {}, {}},
      {"authority naming a stranger adds a copilot",
       make_roster({{0, kHost}, {1, kCo}}, 0, 1, 1),
       0,
       authority(4),
       nullptr,
       make_roster({{0, kHost}, {1, kCo}, {4, kCo}}, 4),
       {}},
  };
  // Each row mutates its own copy of before, so the shared base is never changed between rows;
  // SCOPED_TRACE names the failing row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Roster r = row.before;
    auto got = handle_handover(r, row.from, row.msg);
    if (row.refusal) {
      ASSERT_FALSE(got.ok());
      // The denial is wrapped in CrewError::Denied so the comparison uses the same sentence a user
      // would see.
      EXPECT_EQ(CrewError{CrewError::Denied{got.error()}}.text(), row.refusal);
      // A refused message must leave seats, holder, offer and request exactly as they were.
      EXPECT_EQ(r, row.before) << "a refusal changes nothing";
    } else {
      // If a row meant to succeed is refused, the denial sentence is printed to explain the
      // failure.
      ASSERT_TRUE(got.ok()) << handover_denial_text(got.error());
      EXPECT_EQ(r, row.after);
      EXPECT_EQ(*got, row.consequences);
    }
  }
}

// Host 0 has offered to member 2, who is now an observer. The accept is refused with
// ObserverCannotHold, yet the stale offer is still cleared and host 0 keeps the controls.
TEST(Handover, AnObserverAcceptingStillClearsTheOffer) {
  // An offer can name an observer only if the seat changed after the offer was made.
  Roster r = make_roster({{0, kHost}, {2, kObs}}, 0, 2);
  auto got = handle_handover(r, 2, accept(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), HandoverDenial::ObserverCannotHold);
  EXPECT_EQ(r.pending_offer, std::nullopt);
  EXPECT_EQ(r.authority, 0u);
}

TEST(Handover, SeatRulesForIntents) {
  // Member 1, a copilot, holds the controls here, so holding and seat can be told apart.
  const Roster r = make_roster({{0, kHost}, {1, kCo}, {2, kObs}}, 1);
  struct Case {
    std::uint32_t member;
    Intent::Kind kind;
    bool allowed;
  };
  // The observer may only ask for a snapshot. Host 0 may Set but not AuthoritySet, because it does
  // not hold the controls. Holder 1 may AuthoritySet. Unknown member 9 may do nothing.
  const Case cases[] = {
      {2, Intent::Kind::Set, false},
      {2, Intent::Kind::Fire, false},
      {2, Intent::Kind::RequestSnapshot, true},
      {2, Intent::Kind::AuthoritySet, false},
      {0, Intent::Kind::Set, true},
      {0, Intent::Kind::AuthoritySet, false},
      {1, Intent::Kind::AuthoritySet, true},
      {9, Intent::Kind::RequestSnapshot, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seat_allows(r, c.member, c.kind), c.allowed)
        << "member " << c.member << " kind " << static_cast<int>(c.kind);
  }
}

// Unlike the decision-table row where handle_handover moves the controls to the sending host,
// assign_seat making the holder an observer leaves authority at 1. It still returns authority(1)
// as its last consequence.
TEST(Handover, AssignSeat) {
  {
    // An observer seat for the holder leaves the controls where they are.
    Roster r = make_roster({{0, kHost}, {1, kCo}}, 1);
    EXPECT_EQ(assign_seat(r, 1, kObs), (std::vector<H>{set_seat(1, kObs), authority(1)}));
    EXPECT_EQ(r.authority, 1u);
  }
  {
    // Seating new member 2 as copilot demotes copilot 1, who holds the controls, to observer. The
    // controls then pass to host 0.
    Roster r = make_roster({{0, kHost}, {1, kCo}}, 1);
    EXPECT_EQ(assign_seat(r, 2, kCo),
              (std::vector<H>{set_seat(1, kObs), set_seat(2, kCo), authority(0)}));
    EXPECT_EQ(r.seats, (std::map<std::uint32_t, Seat>{{0, kHost}, {1, kObs}, {2, kCo}}));
  }
  // lowest_host picks the smallest id among hosts: 3 from {3, 5}. With no host at all it returns
  // 0.
  EXPECT_EQ(lowest_host(make_roster({{3, kHost}, {5, kHost}}, 0)), 3u);
  EXPECT_EQ(lowest_host(make_roster({{1, kCo}}, 0)), 0u);
}

// Member 1 holds the controls and member 2 has a pending request, so each removal exercises a
// different cleanup.
TEST(Handover, RemoveMember) {
  auto host = new_engine(test_profile(), 0, kHost);
  host.roster.seats = {{0, kHost}, {1, kCo}, {2, kObs}};
  host.roster.authority = 1;
  host.roster.pending_request = 2;

  // Removing the holder hands the controls to host 0 and yields a single Handover packet
  // announcing it.
  auto r = remove_member(host, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], CrewPacket{CrewPacket::Handover{authority(0)}});
  EXPECT_EQ(host.roster.authority, 0u);

  // Removing the requester clears its pending request.
  r = remove_member(host, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(host.roster.pending_request, std::nullopt);

  // A member who is not there still gives the current holder.
  r = remove_member(host, 42);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], CrewPacket{CrewPacket::Handover{authority(0)}});

  // A copilot engine (member 3) may not remove anyone; the refusal reads as SeatNotAllowed.
  auto guest = new_engine(test_profile(), 3, kCo);
  auto refused = remove_member(guest, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "your seat does not allow that right now");
}

// On the host, a take returns the take message itself followed by its consequence, authority(0).
TEST(Handover, LocalHandoverSendsConsequencesOnlyFromTheHost) {
  auto host = new_engine(test_profile(), 0, kHost);
  host.roster.seats[1] = kCo;
  auto r = local_handover(host, take());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<CrewPacket>{CrewPacket{CrewPacket::Handover{take()}},
                                         CrewPacket{CrewPacket::Handover{authority(0)}}}));

  // On a guest, a request returns only the request packet, yet the guest's own roster already
  // records pending_request 1.
  auto guest = new_engine(test_profile(), 1, kCo);
  r = local_handover(guest, request());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<CrewPacket>{CrewPacket{CrewPacket::Handover{request()}}}));
  EXPECT_EQ(guest.roster.pending_request, 1u);

  // The guest's take is refused with the same text handle_handover uses for a non-host.
  auto denied = local_handover(guest, take());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text(), "only the host can do that");
}

// Pins the exact user-facing sentence for each CrewError variant, including the names and text
// carried inside.
TEST(CrewErrors, Sentences) {
  const CrewError different{CrewError::DifferentAircraft{"generic", "pmdg777"}};
  EXPECT_EQ(different.text(), "crew member is flying pmdg777, this session is generic");
  EXPECT_EQ(CrewError{CrewError::Sim{SimError::unavailable("L:X")}}.text(),
            "variable L:X is not available in the loaded aircraft");
  EXPECT_EQ(CrewError{CrewError::Sim{SimError::failed("link down")}}.text(),
            "simulator error: link down");
  EXPECT_EQ(CrewError{CrewError::SeatNotAllowed{}}.text(),
            "your seat does not allow that right now");
  EXPECT_EQ(CrewError{CrewError::NotHoldingControls{}}.text(),
            "this station does not hold the controls");
}

}  // namespace
}  // namespace crewcore
