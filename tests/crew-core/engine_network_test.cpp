// Whole sessions: a host and guests on the in-memory star network, each with its own engine
// clock, ticking every 50 ms; the fast channel drops, reorders and duplicates frames.

#include <gtest/gtest.h>

#include <cmath>

#include "crewcore/builtin_profiles.hpp"
#include "crewcore/engine.hpp"
#include "support/star_network.hpp"
#include "support/test_profile.hpp"

namespace crewcore {
namespace {

using namespace testing;
using HM = HandoverMsg;

// The variables expect_same_cockpit compares between stations; host_values gives each of them a
// value, and position such as latitude is checked separately with a looser tolerance.
const char* const kSharedNames[] = {"A:THROTTLE",   "A:FLAPS",     "A:LIGHT BEACON", "A:HDG BUG",
                                    "L:SWITCH",     "A:AP MASTER", "A:SPD",          "A:FUEL LEFT",
                                    "A:FUEL RIGHT", "A:COM FREQ"};

// Every test calls this after wire_test_cockpit, so these values replace whatever the wiring set
// and are what the followers must end up showing.
void host_values(FakeCockpit& c) {
  c.vars["A:THROTTLE"] = 8000;
  c.vars["A:FLAPS"] = 20;
  c.vars["A:LIGHT BEACON"] = 1;
  c.vars["A:HDG BUG"] = 123;
  c.vars["L:SWITCH"] = 1;
  c.vars["A:AP MASTER"] = 1;
  c.vars["A:SPD"] = 280;
  c.vars["A:FUEL LEFT"] = 0.3;
  c.vars["A:FUEL RIGHT"] = 0.7;
  c.vars["A:COM FREQ"] = 121500000;
}

// The 1e-6 tolerance lets fractional values such as the fuel quantities 0.3 and 0.7 pass after
// travelling, while any real mismatch still fails; `who` names the station in the failure message.
void expect_same_cockpit(const FakeCockpit& want, const FakeCockpit& got, const char* who) {
  for (const char* name : kSharedNames) {
    EXPECT_NEAR(got.get(name), want.get(name), 1e-6) << who << ": " << name;
  }
}

// A session with a copilot (1) and an observer (2) that joined at unrelated times.
struct Session {
  StarNetwork net{7};
  Session() {
    // The lossy fast channel is set before any station is added, so the joins themselves already
    // run over dropped, reordered and duplicated frames.
    net.fast = FastChannel{5, 40, 0.2, 0.1};
    wire_test_cockpit(net.add_host(test_profile(), 0).cockpit);
    host_values(net.cockpit(0));
    // The last argument is the guest's own clock start, so each station's engine clock reads a
    // different time from the host's and from the other guest's.
    wire_test_cockpit(net.add_guest(1, test_profile(), Seat::Copilot, 61237).cockpit);
    wire_test_cockpit(net.add_guest(2, test_profile(), Seat::Observer, 62011).cockpit);
    // Eighty seconds of network time lets both guests join and converge before a test body starts.
    net.run_until(80000);
  }
  // For the expected holder: every station must name it as authority, and each other station must
  // mirror its shared values, report synced and list no variable needing attention. The holder
  // skips the comparison with itself.
  void expect_all_follow(std::uint32_t holder) {
    for (std::uint32_t id : {0u, 1u, 2u}) {
      EXPECT_EQ(net.engine(id).roster.authority, holder) << "station " << id;
      if (id == holder) continue;
      expect_same_cockpit(net.cockpit(holder), net.cockpit(id), id == 0 ? "host" : "guest");
      const auto st = engine_status(net.engine(id));
      EXPECT_TRUE(st.synced) << id;
      EXPECT_TRUE(st.attention.empty()) << id;
    }
  }
  void expect_no_errors() {
    for (std::uint32_t id : {0u, 1u, 2u}) {
      // gtest builds the streamed message only when the check fails, so front() is read only from
      // a list already known to be non-empty.
      EXPECT_TRUE(net.station(id).errors.empty()) << id << ": " << net.station(id).errors.front();
    }
  }
};

// After the setup, every roster holds the same three seats, more than 100 packets have crossed
// each way, and the copilot's weather check reports a match with a zulu drift of 0.
TEST(CrewSession, JoinAndConverge) {
  Session s;
  s.expect_all_follow(0);
  s.expect_no_errors();
  auto& net = s.net;
  EXPECT_EQ(
      net.engine(0).roster.seats,
      (std::map<std::uint32_t, Seat>{{0, Seat::Host}, {1, Seat::Copilot}, {2, Seat::Observer}}));
  EXPECT_EQ(net.engine(2).roster.seats, net.engine(0).roster.seats);
  EXPECT_EQ(net.engine(1).roster.seats, net.engine(0).roster.seats);
  const auto st = engine_status(net.engine(1));
  EXPECT_GT(st.link.rx_packets, 100u);
  EXPECT_GT(engine_status(net.engine(0)).link.tx_packets, 100u);
  EXPECT_EQ(engine_status(net.engine(1)).wx, WxCheck{WxCheck::Match{}});
  EXPECT_EQ(engine_status(net.engine(1)).zulu_drift_secs, 0);
}

TEST(CrewSession, CrewChangesTravelThroughTheHolder) {
  Session s;
  auto& net = s.net;
  // The copilot flips a switch: it goes to the holder and from there to everyone.
  net.cockpit(1).vars["L:SWITCH"] = 0;
  net.cockpit(1).vars["A:HDG BUG"] = 200;
  // The observer flips one: it is set back.
  net.cockpit(2).vars["A:LIGHT BEACON"] = 0;
  net.run_for(5000);
  EXPECT_EQ(net.cockpit(0).get("L:SWITCH"), 0);
  EXPECT_EQ(net.cockpit(2).get("L:SWITCH"), 0);
  EXPECT_EQ(net.cockpit(0).get("A:HDG BUG"), 200);
  EXPECT_EQ(net.cockpit(0).get("A:LIGHT BEACON"), 1);
  EXPECT_EQ(net.cockpit(2).get("A:LIGHT BEACON"), 1);
  s.expect_all_follow(0);

  // A pilot's own action through the page: the copilot turns the speed knob's target.
  ASSERT_TRUE(net.intent(1, Intent{Intent::Set{kSpeed, 300}}));
  // E:CDU_PRESSES reads 1 on every station afterwards, so the fired event ran exactly once on
  // each, despite duplicated frames.
  ASSERT_TRUE(net.intent(1, Intent{Intent::Fire{kCduKey}}));
  net.run_for(5000);
  EXPECT_EQ(net.cockpit(0).get("A:SPD"), 300);
  EXPECT_EQ(net.cockpit(1).get("A:SPD"), 300);
  for (std::uint32_t id : {0u, 1u, 2u}) EXPECT_EQ(net.cockpit(id).get("E:CDU_PRESSES"), 1) << id;
  // The observer's intent is refused on the spot: intent returns false and the station records the
  // seat error.
  EXPECT_FALSE(net.intent(2, Intent{Intent::Set{kSpeed, 100}}));
  EXPECT_EQ(net.station(2).errors.back(), "your seat does not allow that right now");
  s.expect_all_follow(0);
}

TEST(CrewSession, RequestOfferAcceptThenTakeBack) {
  Session s;
  auto& net = s.net;
  // Request, then Offer, then Accept. The offer shows up at the copilot as pending_offer, and its
  // own pending_request is cleared by then.
  ASSERT_TRUE(net.handover(1, HM{HM::Request{}}));
  net.run_for(200);
  EXPECT_EQ(net.engine(0).roster.pending_request, 1u);
  ASSERT_TRUE(net.handover(0, HM{HM::Offer{1}}));
  net.run_for(200);
  EXPECT_EQ(net.engine(1).roster.pending_offer, 1u);
  EXPECT_EQ(net.engine(1).roster.pending_request, std::nullopt);

  const double lat_before = net.cockpit(1).get("A:PLANE LATITUDE");
  net.cockpit(1).log.clear();
  ASSERT_TRUE(net.handover(1, HM{HM::Accept{0}}));
  net.run_for(3000);
  // The copilot took the aircraft where it was shown: the hand-off pose was written once more as
  // it stopped following.
  EXPECT_EQ(net.cockpit(1).peer_modes.back(), false);
  // The latitude read before accepting is 47.0, the pose the copilot was being shown; its last
  // peer-mode change is to false, so it stopped following.
  EXPECT_NEAR(lat_before, 47.0, 1e-9);
  // 65537 is make_epoch(1, 1), member 1's first epoch; the host latches that same epoch as it
  // starts following.
  EXPECT_EQ(net.engine(1).authority_side.epoch, 65537u);
  EXPECT_EQ(net.engine(0).peer_side.latched_epoch, 65537u);
  EXPECT_EQ(net.cockpit(0).peer_modes.back(), true);

  // Now the host follows the copilot's cockpit (positions within the little the dead reckoning
  // of a lost frame adds: the test aircraft "flies" at 200 ft/s without moving).
  net.cockpit(1).vars["A:HDG BUG"] = 42;
  net.cockpit(1).vars["A:THROTTLE"] = 1234;
  net.cockpit(1).vars["A:PLANE LATITUDE"] = 47.5;
  net.run_for(3000);
  s.expect_all_follow(1);
  EXPECT_NEAR(net.cockpit(0).get("A:PLANE LATITUDE"), 47.5, 1e-4);
  EXPECT_NEAR(net.cockpit(2).get("A:PLANE LATITUDE"), 47.5, 1e-4);

  // The host takes the controls back at any time and the others resync on it.
  ASSERT_TRUE(net.handover(0, HM{HM::Take{}}));
  net.run_for(3000);
  // The host began at epoch 1, so taking back gives it a new epoch 2 that the followers must
  // resync on.
  EXPECT_EQ(net.engine(0).authority_side.epoch, 2u);
  net.cockpit(0).vars["L:SWITCH"] = 0;
  net.run_for(2000);
  s.expect_all_follow(0);
  s.expect_no_errors();
}

// After the decline, no station keeps a pending offer and the authority stays with the host.
TEST(CrewSession, DeclinedOfferChangesNothing) {
  Session s;
  auto& net = s.net;
  ASSERT_TRUE(net.handover(0, HM{HM::Offer{1}}));
  net.run_for(200);
  ASSERT_TRUE(net.handover(1, HM{HM::Decline{}}));
  net.run_for(200);
  for (std::uint32_t id : {0u, 1u, 2u}) {
    EXPECT_EQ(net.engine(id).roster.pending_offer, std::nullopt) << id;
    EXPECT_EQ(net.engine(id).roster.authority, 0u) << id;
  }
  // The observer cannot answer an offer that was never made to it, nor ask for the controls.
  EXPECT_FALSE(net.handover(2, HM{HM::Accept{0}}));
  EXPECT_EQ(net.station(2).errors.back(), "there is no pending offer to answer");
  EXPECT_FALSE(net.handover(2, HM{HM::Request{}}));
  EXPECT_EQ(net.station(2).errors.back(), "an observer cannot hold the controls");
}

TEST(CrewSession, ControlPassesAlongThreeStations) {
  Session s;
  auto& net = s.net;
  // A (the host) hands to B.
  ASSERT_TRUE(net.handover(0, HM{HM::Offer{1}}));
  net.run_for(200);
  ASSERT_TRUE(net.handover(1, HM{HM::Accept{0}}));
  net.run_for(3000);
  net.cockpit(1).vars["A:AP MASTER"] = 0;
  net.cockpit(1).vars["A:PLANE LONGITUDE"] = 9.0;
  net.run_for(3000);
  s.expect_all_follow(1);
  EXPECT_NEAR(net.cockpit(2).get("A:PLANE LONGITUDE"), 9.0, 1e-4);

  // C becomes the copilot: B is demoted and the controls go back to A; A hands to C.
  ASSERT_TRUE(net.handover(0, HM{HM::SetSeat{2, Seat::Copilot}}));
  net.run_for(3000);
  EXPECT_EQ(net.engine(1).roster.seat_of(1), Seat::Observer);
  s.expect_all_follow(0);
  ASSERT_TRUE(net.handover(0, HM{HM::Offer{2}}));
  net.run_for(200);
  ASSERT_TRUE(net.handover(2, HM{HM::Accept{0}}));
  net.run_for(3000);
  net.cockpit(2).vars["A:COM FREQ"] = 124850000;
  net.cockpit(2).vars["A:PLANE LONGITUDE"] = 10.0;
  net.run_for(3000);
  s.expect_all_follow(2);
  // B once flew at longitude 9 itself. It must now show C's 10, so frames of B's old epoch are not
  // rendered.
  EXPECT_NEAR(net.cockpit(1).get("A:PLANE LONGITUDE"), 10.0, 1e-4)
      << "B renders C's frames, not B's own old ones";
  EXPECT_NEAR(net.cockpit(0).get("A:PLANE LONGITUDE"), 10.0, 1e-4);
  s.expect_no_errors();

  // C leaves: the host takes the controls.
  net.drop_guest(2);
  net.run_for(3000);
  EXPECT_EQ(net.engine(0).roster.authority, 0u);
  EXPECT_EQ(net.engine(1).roster.authority, 0u);
  EXPECT_FALSE(net.engine(0).roster.seat_of(2).has_value());
}

// A guest on another aircraft is refused at its Hello: the host records the error and gives it no
// seat, and nothing, not even latitude, is written on the guest.
TEST(CrewSession, AnotherAircraftGetsNothingWritten) {
  StarNetwork net(3);
  wire_test_cockpit(net.add_host(test_profile(), 0).cockpit);
  host_values(net.cockpit(0));
  wire_test_cockpit(net.add_guest(1, test_profile("a320"), Seat::Copilot, 500).cockpit);
  net.run_until(20000);
  EXPECT_TRUE(net.cockpit(1).cockpit_writes().empty());
  EXPECT_EQ(net.cockpit(1).count(CockpitCall::Op::Write, "A:PLANE LATITUDE"), 0u);
  ASSERT_FALSE(net.station(0).errors.empty());
  EXPECT_EQ(net.station(0).errors.front(), "crew member is flying a320, this session is testjet");
  EXPECT_FALSE(net.engine(0).roster.seat_of(1).has_value());
}

// A cockpit for the built-in generic profile: every stock variable is readable, and every key
// event of a set moves its variable back through the inverse of the variable's transform.
void wire_generic_cockpit(FakeCockpit& c, const Profile& generic, double seed) {
  // Each variable named by the profile gets 0 if the wiring left it unset, so reads never miss.
  wire_test_cockpit(c);
  for (const auto& v : generic.vars) {
    if (!c.vars.count(v.get)) c.vars[v.get] = 0;
    // Only plain set events are linked; variables with no set event or with a map are left out.
    // Writing an event moves its variable through the inverse: with "value * 16", a write of 160
    // leaves 10.
    if (!v.set || v.map) continue;
    std::function<double(double)> inverse = [](double x) { return x; };
    if (v.transform == "-value") inverse = [](double x) { return -x; };
    if (v.transform == "value * 163.83") inverse = [](double x) { return x / 163.83; };
    if (v.transform == "value * 16") inverse = [](double x) { return x / 16; };
    c.link(*v.set, v.get, inverse);
  }
  c.code_rules["K:AUTOPILOT_OFF"] = [](FakeCockpit& f) { f.vars["A:AUTOPILOT MASTER"] = 0; };
  c.code_rules["K:AUTOPILOT_ON"] = [](FakeCockpit& f) { f.vars["A:AUTOPILOT MASTER"] = 1; };
  // Distinct values per station for everything that travels.
  for (const auto& v : generic.vars) {
    // Physics, and variables with neither a set event nor a map, never travel and are not
    // compared.
    if (v.var_class == VarClass::Physics || (!v.set && !v.map)) continue;
    // Host seed 3 and guest seed 0 make every travelling value differ at the start. For a
    // 10-character name: 13 against 10. bool, map and "percent over 100" variables get 1 against
    // 0, and 0.3 against 0.
    double value = seed + static_cast<double>(v.get.size());
    if (v.units == "bool") value = seed > 0 ? 1 : 0;
    if (v.units == "percent over 100") value = seed / 10;
    if (v.map) value = seed > 0 ? 1 : 0;
    c.vars[v.get] = value;
  }
}

TEST(CrewSession, BuiltInGenericProfileConverges) {
  const Profile generic = find_embedded_profile("Some Aircraft Nobody Profiled");
  ASSERT_EQ(generic.name, "generic");
  StarNetwork net(21);
  net.fast = FastChannel{5, 40, 0.1, 0.1};
  wire_generic_cockpit(net.add_host(generic, 0).cockpit, generic, 3);
  wire_generic_cockpit(net.add_guest(1, generic, Seat::Copilot, 4321).cockpit, generic, 0);
  net.run_until(20000);
  for (const auto& v : generic.vars) {
    if (v.var_class == VarClass::Physics || (!v.set && !v.map)) continue;
    // A tolerance of zero is raised to 1e-9, so an exact-match variable still allows rounding.
    EXPECT_NEAR(net.cockpit(1).get(v.get), net.cockpit(0).get(v.get), std::max(v.tol, 1e-9))
        << v.get;
  }
  const auto st = engine_status(net.engine(1));
  EXPECT_TRUE(st.synced);
  EXPECT_TRUE(st.attention.empty());
  EXPECT_TRUE(net.station(0).errors.empty());
  EXPECT_TRUE(net.station(1).errors.empty());
}

// The holder flies north at a steady rate; its latitude tells the holder time it was made at.
constexpr double kDegPerMs = 1e-6;
// Inverting this turns a written latitude back into the holder time it was made at: 10.005 means
// holder time 5000 ms.
double lat_at(std::uint64_t holder_ms) { return 10.0 + kDegPerMs * static_cast<double>(holder_ms); }

TEST(CrewSession, PhysicsRendersAHundredMillisecondsBehindTheHolder) {
  struct Case {
    const char* name;
    std::uint64_t host_start, guest_start;
  };
  const Case cases[] = {
      {"guest joins three minutes after the host started", 0, 180000},
      {"guest's runtime started minutes before the host's", 240000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StarNetwork net(11);
    net.fast = FastChannel{5, 25, 0.05, 0.05};
    auto& host = net.add_host(test_profile(), c.host_start);
    wire_test_cockpit(host.cockpit);
    // This is 100 ms after the later of the two starts, measured on the guest's clock: 180000 +
    // 100 - 180000 = 100 in the first case, and 240000 + 100 - 1000 = 239100 in the second.
    const std::uint64_t open = std::max(c.host_start, c.guest_start) + 100 - c.guest_start;
    wire_test_cockpit(
        net.add_guest(1, test_profile(), Seat::Observer, c.guest_start, open).cockpit);
    // Ground speed north matching the latitude rate, so dead reckoning agrees with the frames.
    host.cockpit.vars["A:VELOCITY BODY Z"] =
        kDegPerMs * 1000 / 57.29577951308232 * 6371000 * 3.280839895;
    host.cockpit.vars["A:PLANE HEADING DEGREES TRUE"] = 0;
    net.on_time = [&](std::uint64_t t) {
      // Latitude is rewritten on every network time step, but only once the host's runtime has
      // started.
      if (t >= c.host_start) host.cockpit.vars["A:PLANE LATITUDE"] = lat_at(t - c.host_start);
    };
    const std::uint64_t settled = std::max(c.host_start, c.guest_start) + 5000;
    net.run_until(settled);
    auto& guest = net.cockpit(1);
    double worst = 0, sum = 0;
    int n = 0;
    // The test steps one millisecond at a time, so each latitude write is timed to the millisecond
    // it happened.
    for (std::uint64_t t = settled; t < settled + 5000; ++t) {
      const std::size_t seen = guest.log.size();
      net.run_until(t + 1);
      for (std::size_t i = seen; i < guest.log.size(); ++i) {
        const auto& call = guest.log[i];
        if (call.op != CockpitCall::Op::Write || call.name != "A:PLANE LATITUDE") continue;
        // Lag is the holder's time now minus the time encoded in the written latitude. At holder
        // time 6000, a write of 10.0059 encodes 5900, so the lag is 100.
        const double lag =
            static_cast<double>(net.t - c.host_start) - (call.value - 10.0) / kDegPerMs;
        worst = std::max(worst, std::abs(lag - 100));
        sum += lag;
        ++n;
      }
    }
    // The guest must have written latitude more than 90 times in these 5 s. Its mean lag must be
    // within 15 ms of 100, and no single write may be off by 60 ms or more.
    ASSERT_GT(n, 90);
    EXPECT_NEAR(sum / n, 100, 15) << "mean lag behind the holder's clock";
    EXPECT_LT(worst, 60);
  }
}

TEST(CrewSession, AntimeridianCrossingStaysNearTheDateLine) {
  StarNetwork net(5);
  net.fast = FastChannel{5, 40, 0.1, 0.1};
  auto& host = net.add_host(test_profile(), 0);
  wire_test_cockpit(host.cockpit);
  wire_test_cockpit(net.add_guest(1, test_profile(), Seat::Observer, 300).cockpit);
  host.cockpit.vars["A:PLANE HEADING DEGREES TRUE"] = 90;
  net.on_time = [&](std::uint64_t t) {
    // Eastbound across 180 degrees at 0.0001 degrees per ms, crossing at 10 s.
    double lon = 179.0 + 0.0001 * static_cast<double>(t);
    if (lon >= 180) lon -= 360;
    host.cockpit.vars["A:PLANE LONGITUDE"] = lon;
  };
  net.run_until(5000);
  auto& guest = net.cockpit(1);
  guest.log.clear();
  net.run_until(15000);
  const auto writes = guest.calls(CockpitCall::Op::Write, "A:PLANE LONGITUDE");
  // More than 150 writes fall in the 10 s logged. None may fall inside ±179, which shows the
  // follower never interpolated the long way round, and some writes must be western.
  ASSERT_GT(writes.size(), 150u);
  bool west = false;
  for (const auto& w : writes) {
    EXPECT_GT(std::abs(w.value), 179.0) << "never swings back through the prime meridian";
    EXPECT_LT(w.value, 180.0);
    west = west || w.value < 0;
  }
  EXPECT_TRUE(west);
}

TEST(CrewSession, ClockDriftIsCorrected) {
  StarNetwork net(9);
  wire_test_cockpit(net.add_host(test_profile(), 0).cockpit);
  // A host cockpit at 43202 s and a guest at 43157 s show the guest 45 s behind.
  net.cockpit(0).vars["A:ZULU TIME"] = 43202;  // 12:00:02
  wire_test_cockpit(net.add_guest(1, test_profile(), Seat::Copilot, 777).cockpit);
  net.cockpit(1).vars["A:ZULU TIME"] = 43157;  // 11:59:17, 45 s behind
  net.run_until(10000);
  // A single hours set puts the guest at 12:00:17: its hours and minutes match the host, and its
  // own seconds stay. The remaining gap, 2 against 17, is reported as -15 and left in place.
  EXPECT_EQ(net.cockpit(1).count(CockpitCall::Op::Write, "K:ZULU_HOURS_SET"), 1u);
  EXPECT_EQ(net.cockpit(1).get("A:ZULU TIME"), 12 * 3600 + 17) << "hours and minutes set";
  EXPECT_EQ(engine_status(net.engine(1)).zulu_drift_secs, -15);
  EXPECT_TRUE(net.station(1).errors.empty());
}

TEST(CrewSession, WeatherMatchMismatchAndFrozenPeer) {
  StarNetwork net(13);
  auto& host = net.add_host(test_profile(), 0);
  wire_test_cockpit(host.cockpit);
  wire_test_cockpit(net.add_guest(1, test_profile(), Seat::Copilot, 1234).cockpit);
  net.run_until(15000);
  EXPECT_EQ(engine_status(net.engine(1)).wx, WxCheck{WxCheck::Match{}});

  // After the host's pressure and visibility change, the guest reports exactly those two fields as
  // mismatched.
  host.cockpit.vars["A:AMBIENT PRESSURE"] = 1020;
  host.cockpit.vars["A:AMBIENT VISIBILITY"] = 3000;
  net.run_until(30000);
  EXPECT_EQ(engine_status(net.engine(1)).wx,
            (WxCheck{WxCheck::Mismatch{{WxField::Pressure, WxField::Visibility}}}));

  // The holder's wind keeps changing while the guest's weather stays frozen.
  net.on_time = [&](std::uint64_t t) {
    // One degree of wind direction per second, so the holder's weather never stands still.
    host.cockpit.vars["A:AMBIENT WIND DIRECTION"] = std::fmod(static_cast<double>(t) / 1000, 360);
  };
  net.run_until(80000);
  // With the holder's wind moving and the guest's weather frozen, the guest reports the peer as
  // static. The holder itself reports no check at all.
  EXPECT_EQ(engine_status(net.engine(1)).wx, WxCheck{WxCheck::PeerStatic{}});
  EXPECT_EQ(engine_status(net.engine(0)).wx, std::nullopt) << "the holder makes no check";
}

}  // namespace
}  // namespace crewcore
