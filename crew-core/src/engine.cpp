/*
 * Routes crew packets between stations that share one aircraft. handle_packet updates the link
 * counters and runs engine_tick. It then drops holder data that does not come from the current
 * holder of the controls, and sends follower data to peer_handle_data; intents, handovers, hellos,
 * clock, weather and relays each have their own handler. new_engine sets up the roster and the
 * per-variable sync state, and gives the host an identity index mapping; a guest gets its mapping
 * later from the host's Hello. run_tick picks the authority or peer side each tick, and
 * engine_status gathers roster, sync health and link counters for engine_status_json to write out
 * as JSON.
 */
#include "crewcore/engine.hpp"

#include <cstdio>
#include <cstdlib>

#include "crewcore/expr.hpp"
#include "timing.hpp"

namespace crewcore {

namespace {

// Packet kinds that a station without the controls applies to its own aircraft through
// peer_handle_data; a holder ignores them.
bool is_follower_data(CrewPacket::Kind k) {
  switch (k) {
    case CrewPacket::Kind::Physics:
    case CrewPacket::Kind::Controls:
    case CrewPacket::Kind::StateValue:
    case CrewPacket::Kind::StateValues:
    case CrewPacket::Kind::Event:
    case CrewPacket::Kind::Snapshot:
      return true;
    default:
      return false;
  }
}

// What only the holder of the controls sends: the aircraft's state as it flies it.
bool is_holder_data(CrewPacket::Kind k) {
  // Clock and Weather are holder data but not follower data, so handle_packet gives them their own
  // cases.
  return is_follower_data(k) || k == CrewPacket::Kind::Clock || k == CrewPacket::Kind::Weather;
}

// Whether a follower takes the holder's data from `from`. Anyone else could re-latch this station
// to an epoch of its own, push a sequence far ahead so the holder's packets look old, or, as a
// previous holder whose Snapshot arrives late, latch it to an epoch nobody sends any more.
bool from_holder(const CrewEngine& e, std::uint32_t from, const CrewPacket& packet) {
  if (from != e.roster.authority) return false;
  if (const auto* snap = std::get_if<CrewPacket::Snapshot>(&packet.body)) {
    // A Snapshot must also carry an epoch that epoch_names ties to the current authority; any
    // other kind from the authority passes as it is.
    return epoch_names(snap->epoch, e.roster.authority);
  }
  return true;
}

// An empty success: the packet was handled, or ignored on purpose, and there is nothing to send.
PacketsOrError no_packets() { return std::vector<CrewPacket>{}; }

PacketsOrError handle_hello(CrewEngine& e, std::uint32_t from, CockpitSource& source,
                            const CrewPacket::Hello& hello) {
  // A profile name mismatch always comes back to the caller as DifferentAircraft, whichever side
  // sees it.
  if (hello.profile != e.profile.name) {
    // Only a guest hearing from the host, member 0, drops its mappings; a host, or a guest hearing
    // another guest, just returns the error.
    if (from == 0 && !e.roster.i_am_host()) {
      // The host flies another aircraft: share nothing from now on, or its values would land in
      // whatever variables happen to sit at the same positions here.
      e.authority_side.mapping.reset();
      e.peer_side.mapping.reset();
    }
    return err(CrewError{CrewError::DifferentAircraft{e.profile.name, hello.profile}});
  }

  // The host answers with its own Hello, then a Snapshot if it holds the controls, then the seats
  // of the other non-host members, and last the newcomer's seat assignment.
  if (e.roster.i_am_host()) {
    std::vector<CrewPacket> out;
    out.push_back(build_hello(e));
    if (e.roster.i_hold_controls()) out.push_back(build_snapshot(e, source));
    bool copilot_taken = false;
    std::vector<HandoverMsg> seats;
    for (const auto& [member, seat] : e.roster.seats) {
      // Only someone other than the sender can make the copilot seat taken, so a repeated Hello
      // from the current copilot keeps that seat.
      copilot_taken = copilot_taken || (member != from && seat == Seat::Copilot);
      // A station that joins late has never seen the seats of those already there; without
      // them it would refuse their handover messages as coming from strangers.
      if (member != from && seat != Seat::Host)
        seats.push_back(HandoverMsg{HandoverMsg::SetSeat{member, seat}});
    }
    // Copilot is granted only while the seat is free; every other request, Host included, ends as
    // Observer. Example: with 0 as Host and 3 as Copilot, a Hello from 5 asking for Copilot gets
    // Observer.
    const Seat seat =
        hello.seat == Seat::Copilot && !copilot_taken ? Seat::Copilot : Seat::Observer;
    wrap_handover_msgs(out, std::move(seats));
    wrap_handover_msgs(out, assign_seat(e.roster, from, seat));
    return out;
  }

  // Guests take a mapping only from the host's Hello; a Hello from another guest changes nothing.
  if (from != 0) return no_packets();
  // The host's version and variable list are matched against the local profile, and both sides get
  // the same mapping.
  auto mapping = build_index_mapping(e.profile, hello.version, hello.vars);
  e.authority_side.mapping = mapping;
  e.peer_side.mapping = std::move(mapping);
  return no_packets();
}

PacketsOrError handle_intent(CrewEngine& e, std::uint32_t from, CockpitSource& source,
                             const Intent& intent) {
  // Only the holder applies intents, and only those the sender's seat permits; a failure from
  // apply_intent is wrapped as a Sim error.
  if (!e.roster.i_hold_controls()) return err(CrewError{CrewError::NotHoldingControls{}});
  if (!seat_allows(e.roster, from, intent.kind()))
    return err(CrewError{CrewError::SeatNotAllowed{}});
  auto r = apply_intent(e, source, intent);
  if (!r) return err(CrewError{CrewError::Sim{r.error()}});
  return no_packets();
}

PacketsOrError handle_handover_packet(CrewEngine& e, std::uint32_t from, const HandoverMsg& msg) {
  // Every station updates its roster, but only the host forwards the messages handle_handover
  // returns, so a guest sends nothing even on success.
  auto r = handle_handover(e.roster, from, msg);
  if (!r) return err(CrewError{CrewError::Denied{r.error()}});
  std::vector<CrewPacket> out;
  if (e.roster.i_am_host()) wrap_handover_msgs(out, std::move(*r));
  return out;
}

// Turns an intent's local variable index into the shared one; false when it is not shared.
bool intent_to_shared(const std::optional<IndexMapping>& mapping, Intent& intent) {
  std::uint16_t* var = nullptr;
  if (auto* set = std::get_if<Intent::Set>(&intent.body)) var = &set->var;
  if (auto* fire = std::get_if<Intent::Fire>(&intent.body)) var = &fire->var;
  if (auto* aset = std::get_if<Intent::AuthoritySet>(&intent.body)) var = &aset->var;
  // Only Set, Fire and AuthoritySet carry a variable index; any other intent needs no translation
  // and counts as shared.
  if (!var) return true;
  auto shared = to_shared(mapping, *var);
  // When to_shared yields nothing, the index stays as it was and false tells the caller to drop
  // the intent.
  if (!shared) return false;
  *var = *shared;
  return true;
}

}  // namespace

CrewEngine new_engine(Profile profile, std::uint32_t me, Seat seat) {
  CrewEngine e;
  e.profile = std::move(profile);
  e.me = me;
  e.roster.me = me;
  // A host seats itself and holds the controls from the start; any other station takes member 0 as
  // host and authority until told otherwise.
  if (seat == Seat::Host) {
    e.roster.seats[me] = Seat::Host;
    e.roster.authority = me;
  } else {
    e.roster.seats[0] = Seat::Host;
    e.roster.seats[me] = seat;
    e.roster.authority = 0;
  }
  // gain_count starts at 1 when this station starts with the controls and at 0 otherwise, and
  // make_epoch combines it with the member id into authority_side.epoch.
  const bool am = e.roster.i_hold_controls();
  e.was_authority = am;
  e.gain_count = am ? 1 : 0;
  e.authority_side.epoch = make_epoch(me, e.gain_count);

  // Each per-variable array is sized to the profile's variable count, so index i means the same
  // variable in all of them; angle variables are flagged on the peer side.
  const std::size_t n = e.profile.vars.size();
  e.authority_side.sent.resize(n);
  e.authority_side.trackers.resize(n);
  e.peer_side.states.resize(n);
  for (std::size_t i = 0; i < n; ++i) e.peer_side.states[i].angle = is_angle_var(e.profile.vars[i]);
  // class_vars has one entry per VarClass, indexed by the class's numeric value.
  for (std::size_t c = 0; c < e.class_vars.size(); ++c) {
    e.class_vars[c] = vars_of_class(e.profile, static_cast<VarClass>(c));
  }

  // The host's own indices are the shared ones; a guest keeps no mapping until handle_hello sets
  // one from the host's Hello.
  if (seat == Seat::Host) {
    auto self = identity_mapping(e.profile);
    e.authority_side.mapping = self;
    e.peer_side.mapping = std::move(self);
  }
  // A station that starts without the controls counts as unsynced from time 0.
  if (!am) e.unsynced_since = 0;
  return e;
}

PacketsOrError handle_packet(CrewEngine& e, std::uint32_t from, CockpitSource& source,
                             std::uint64_t now, CrewPacket packet) {
  // Every received packet counts toward the link stats, even one dropped below, and engine_tick
  // runs first with the same time; its result is ignored here.
  e.rx_packets += 1;
  e.last_rx_ms = now;
  (void)engine_tick(e, source, now);

  const bool holder = e.roster.i_hold_controls();
  const CrewPacket::Kind kind = packet.kind();
  // Holder data from anyone but the holder is dropped silently; a holder ignores follower data
  // because it is the source of that state.
  if (is_holder_data(kind) && !holder && !from_holder(e, from, packet)) return no_packets();
  if (is_follower_data(kind)) {
    if (holder) return no_packets();
    return peer_handle_data(e, source, now, std::move(packet));
  }
  switch (kind) {
    case CrewPacket::Kind::Intent:
      return handle_intent(e, from, source, std::get<CrewPacket::Intent>(packet.body).intent);
    case CrewPacket::Kind::Handover:
      return handle_handover_packet(e, from, std::get<CrewPacket::Handover>(packet.body).msg);
    case CrewPacket::Kind::Hello:
      return handle_hello(e, from, source, std::get<CrewPacket::Hello>(packet.body));
    case CrewPacket::Kind::Clock: {
      if (holder) return no_packets();
      const auto& c = std::get<CrewPacket::Clock>(packet.body);
      auto r = receive_clock(e, source, now, c);
      if (!r) return err(CrewError{CrewError::Sim{r.error()}});
      return no_packets();
    }
    case CrewPacket::Kind::Weather: {
      if (holder) return no_packets();
      const auto& w = std::get<CrewPacket::Weather>(packet.body);
      e.authority_weather = w;
      return no_packets();
    }
    case CrewPacket::Kind::Relay: {
      auto& relay = std::get<CrewPacket::Relay>(packet.body);
      // Only the host relays, only to guests, and never a relay of a relay.
      if (from != 0 || e.me == 0 || !relay.packet ||
          relay.packet->kind() == CrewPacket::Kind::Relay) {
        return no_packets();
      }
      CrewPacket inner = std::move(*relay.packet);
      // The inner packet is handled as if relay.from had sent it; relays of relays are refused, so
      // this recursion goes only one level deep.
      return handle_packet(e, relay.from, source, now, std::move(inner));
    }
    default:
      return no_packets();
  }
}

std::vector<CrewPacket> run_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  // When engine_tick returns true, the tick sends nothing; otherwise the holder runs the authority
  // side and others the peer side, and each packet produced counts toward tx_packets.
  if (engine_tick(e, source, now)) return {};
  auto out =
      e.roster.i_hold_controls() ? authority_tick(e, source, now) : peer_tick(e, source, now);
  e.tx_packets += out.size();
  return out;
}

CrewPacket build_hello(const CrewEngine& e) {
  CrewPacket::Hello h;
  h.profile = e.profile.name;
  h.version = e.profile.version;
  // A station not on the roster advertises Observer.
  h.seat = e.roster.seat_of(e.roster.me).value_or(Seat::Observer);
  h.vars.reserve(e.profile.vars.size());
  // Each variable's get text goes out in profile order; a guest that receives this Hello passes
  // the list, with the version, to build_index_mapping.
  for (const auto& v : e.profile.vars) h.vars.push_back(v.get);
  return CrewPacket{std::move(h)};
}

PacketsOrError local_handover(CrewEngine& e, const HandoverMsg& msg) {
  // The station's own handover is checked against the roster as if it came from itself, and is
  // then broadcast; the host also appends the messages that handle_handover produced.
  auto r = handle_handover(e.roster, e.roster.me, msg);
  if (!r) return err(CrewError{CrewError::Denied{r.error()}});
  std::vector<CrewPacket> out;
  out.emplace_back(CrewPacket::Handover{msg});
  if (e.roster.i_am_host()) wrap_handover_msgs(out, std::move(*r));
  return out;
}

PacketsOrError submit_intent(CrewEngine& e, const Intent& intent) {
  if (!seat_allows(e.roster, e.roster.me, intent.kind())) {
    return err(CrewError{CrewError::SeatNotAllowed{}});
  }
  if (e.roster.i_hold_controls()) {
    // The holder applies intents by shared index; a guest holding the controls must not pass
    // its own positions off as the host's.
    Intent shared = intent;
    // An intent whose variable has no shared index is dropped without an error.
    if (intent_to_shared(e.authority_side.mapping, shared)) e.local_intents.push_back(shared);
    return no_packets();
  }
  (void)queue_intent(e.peer_side, intent);
  std::vector<CrewPacket> out = std::move(e.peer_side.queued);
  e.peer_side.queued.clear();
  return out;
}

PacketsOrError remove_member(CrewEngine& e, std::uint32_t member) {
  Roster& r = e.roster;
  // Only the host may remove members; a guest gets SeatNotAllowed.
  if (!r.i_am_host()) return err(CrewError{CrewError::SeatNotAllowed{}});
  r.seats.erase(member);
  // Pending offers and requests naming the member are cancelled. If it held the controls,
  // lowest_host picks the new authority, and an Authority message is sent even when authority did
  // not change.
  if (r.pending_offer == member) r.pending_offer.reset();
  if (r.pending_request == member) r.pending_request.reset();
  if (r.authority == member) r.authority = lowest_host(r);
  std::vector<CrewPacket> out;
  out.emplace_back(CrewPacket::Handover{HandoverMsg{HandoverMsg::Authority{r.authority}}});
  return out;
}

EngineStatus engine_status(const CrewEngine& e) {
  EngineStatus st;
  const Roster& r = e.roster;
  st.session.me = r.me;
  st.session.authority = r.authority;
  for (const auto& [member, seat] : r.seats) st.session.seats.emplace_back(member, seat);
  st.session.pending_offer = r.pending_offer;
  st.session.pending_request = r.pending_request;
  st.i_am_authority = r.me == r.authority;
  // The holder reports itself synced and builds no per-variable attention list.
  if (st.i_am_authority) {
    st.synced = true;
  } else {
    st.synced = e.peer_side.synced;
    for (std::size_t i = 0; i < e.peer_side.states.size(); ++i) {
      const SyncState& s = e.peer_side.states[i];
      VarHealth h;
      // The first match wins: Unavailable, then Desynced, then Converging with the attempt count
      // while a retry is scheduled, then Converging with the tracker's futile count; otherwise the
      // variable is healthy and left out.
      if (s.unavailable) {
        h.kind = VarHealth::Kind::Unavailable;
      } else if (s.desynced) {
        h.kind = VarHealth::Kind::Desynced;
      } else if (s.target && s.attempts > 0 && s.retry_at) {
        h = {VarHealth::Kind::Converging, s.attempts};
      } else if (s.target && s.tracker.futile > 0) {
        h = {VarHealth::Kind::Converging, s.tracker.futile};
      } else {
        continue;
      }
      st.attention.push_back({static_cast<std::uint32_t>(i), e.profile.vars[i].get, h});
    }
  }
  // Unavailable names come from the authority side's sent table and its physics list, whether or
  // not this station holds the controls.
  for (std::size_t i = 0; i < e.authority_side.sent.size(); ++i) {
    if (e.authority_side.sent[i].unavailable) st.unavailable.push_back(e.profile.vars[i].get);
  }
  for (const auto& name : e.authority_side.unavailable_physics) st.unavailable.push_back(name);
  st.snapped = e.physics.snapped;
  st.wx = e.wx;
  st.zulu_drift_secs = e.zulu_drift;
  st.link = {e.rx_packets, e.tx_packets, e.last_rx_ms};
  return st;
}

// ---- JSON ---------------------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class Int>
void json_opt(std::string& out, const std::optional<Int>& v) {
  // An empty optional becomes JSON null.
  out += v ? std::to_string(*v) : "null";
}

// Match and PeerStatic are written as bare strings; a mismatch becomes an object that lists the
// names of the differing fields.
void json_wx(std::string& out, const std::optional<WxCheck>& wx) {
  if (!wx) {
    out += "null";
  } else if (std::holds_alternative<WxCheck::Match>(wx->body)) {
    out += "\"Match\"";
  } else if (std::holds_alternative<WxCheck::PeerStatic>(wx->body)) {
    out += "\"PeerStatic\"";
  } else {
    out += "{\"Mismatch\":[";
    const auto& fields = std::get<WxCheck::Mismatch>(wx->body).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      json_string(out, wx_field_name(fields[i]));
    }
    out += "]}";
  }
}

void json_health(std::string& out, const VarHealth& h) {
  switch (h.kind) {
    case VarHealth::Kind::Ok:
      out += "\"Ok\"";
      break;
    case VarHealth::Kind::Desynced:
      out += "\"Desynced\"";
      break;
    case VarHealth::Kind::Unavailable:
      out += "\"Unavailable\"";
      break;
    case VarHealth::Kind::Converging:
      // Converging is the only health that carries data, its try count, so it alone is written as
      // an object.
      out += "{\"Converging\":{\"tries\":" + std::to_string(h.tries) + "}}";
      break;
  }
}

}  // namespace

std::string engine_status_json(const EngineStatus& st) {
  std::string out;
  // The reserve only cuts down reallocations; the output may grow past it.
  out.reserve(256 + st.attention.size() * 64 + st.unavailable.size() * 32);
  out += "{\"session\":{\"me\":" + std::to_string(st.session.me);
  out += ",\"authority\":" + std::to_string(st.session.authority);
  out += ",\"seats\":[";
  for (std::size_t i = 0; i < st.session.seats.size(); ++i) {
    if (i) out += ',';
    // Each seat is written as a two-element array of member id and seat name.
    out += '[' + std::to_string(st.session.seats[i].first) + ',';
    json_string(out, seat_name(st.session.seats[i].second));
    out += ']';
  }
  out += "],\"pending_offer\":";
  json_opt(out, st.session.pending_offer);
  out += ",\"pending_request\":";
  json_opt(out, st.session.pending_request);
  out += "},\"i_am_authority\":";
  out += st.i_am_authority ? "true" : "false";
  out += ",\"synced\":";
  out += st.synced ? "true" : "false";
  out += ",\"snapped\":";
  out += st.snapped ? "true" : "false";
  out += ",\"attention\":[";
  for (std::size_t i = 0; i < st.attention.size(); ++i) {
    if (i) out += ',';
    out += "{\"idx\":" + std::to_string(st.attention[i].idx) + ",\"name\":";
    json_string(out, st.attention[i].name);
    out += ",\"health\":";
    json_health(out, st.attention[i].health);
    out += '}';
  }
  out += "],\"unavailable\":[";
  for (std::size_t i = 0; i < st.unavailable.size(); ++i) {
    if (i) out += ',';
    json_string(out, st.unavailable[i]);
  }
  out += "],\"wx\":";
  json_wx(out, st.wx);
  out += ",\"zulu_drift_secs\":";
  json_opt(out, st.zulu_drift_secs);
  out += ",\"link\":{\"rx_packets\":" + std::to_string(st.link.rx_packets);
  out += ",\"tx_packets\":" + std::to_string(st.link.tx_packets);
  out += ",\"last_rx_ms\":";
  json_opt(out, st.link.last_rx_ms);
  out += "}}";
  return out;
}

}  // namespace crewcore
