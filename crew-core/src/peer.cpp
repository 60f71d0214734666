#include "crewcore/peer.hpp"

#include <algorithm>
#include <cmath>

#include "crewcore/engine.hpp"
#include "crewcore/expr.hpp"
#include "timing.hpp"

namespace crewcore {

namespace {

// Whether two values of a variable differ by more than its tolerance (modulo 360 degrees for
// angle variables). A NaN difference never does.
bool differs(const SyncState& s, const ProfileVar& v, double a, double b) {
  double d = a - b;
  if (s.angle) d = wrap_angle_diff(d);
  return std::abs(d) > v.tol;
}

bool writable(const ProfileVar& v) { return v.set || v.step || v.map; }

// A map variable's value as the key its map finds for it, when it finds one.
double as_map_key(const ProfileVar& v, double value, bool* found) {
  const MapLookup l = var_map_lookup(*v.map, value);
  *found = l.found;
  return l.found ? static_cast<double>(l.key) : value;
}

void restart_step(StepTracker& t, double target) {
  t.target = target;
  t.futile = 0;
  t.last_direction = 0;
}

// Accepts a packet of the holder's epoch, latching onto the first epoch seen. A change of the
// latched epoch means another holder: its frames run on another clock, so whatever the physics
// ring holds from the previous one is dropped.
void latch_epoch(CrewEngine& e, std::uint32_t epoch) {
  auto& peer = e.peer_side;
  if (peer.latched_epoch != epoch) physics_clear(e.physics);
  peer.latched_epoch = epoch;
}

bool accept_epoch(CrewEngine& e, std::uint32_t epoch) {
  auto& peer = e.peer_side;
  if (!peer.latched_epoch) {
    latch_epoch(e, epoch);
    return true;
  }
  return *peer.latched_epoch == epoch;
}

std::optional<std::size_t> inbound(const CrewEngine& e, std::uint16_t shared) {
  return to_local(e.peer_side.mapping, shared, e.profile.vars.size());
}

void converge_one(CrewEngine& e, CockpitSource& source, std::size_t i, std::uint64_t now,
                  bool may_set) {
  const ProfileVar& v = e.profile.vars[i];
  SyncState& s = e.peer_side.states[i];
  if (s.unavailable || s.desynced || !s.target) return;

  auto read = source.read_var(v.get, v.units);
  if (!read) {
    if (read.error().kind == SimError::Kind::Unavailable) s.unavailable = true;
    return;
  }
  double r = *read;
  bool settable = true;
  if (v.map) r = as_map_key(v, r, &settable);

  const double t = *s.target;
  double error = t - r;
  if (s.angle) error = wrap_angle_diff(error);
  double threshold = v.tol;
  if (v.step) threshold = std::max(v.tol, 0.5 * (v.step->click > 0 ? v.step->click : 1.0));
  const bool close = threshold >= std::abs(error);

  if (s.pending) {
    const std::uint64_t age = elapsed_ms(now, s.pending->time);
    if (age < kPendingConfirmMs) {
      // Left alone while the holder answers, unless the crew moved it once more.
      if (differs(s, v, r, s.pending->value) && settable && age >= 50 &&
          (v.map || differs(s, v, r, t))) {
        note_local_change(e, i, r, now);
      }
      return;
    }
    s.pending.reset();
    s.converged = false;
    if (v.step) restart_step(s.tracker, t);
  }

  const bool quiet = period_due(s.last_write_ms, now, kQuietAfterWriteMs);
  if (may_set && quiet && s.converged && !close) {
    // The reading left the target without this station writing: the crew moved it.
    if (settable && note_local_change(e, i, r, now)) return;
    s.converged = false;
  } else {
    s.converged = close;
  }

  if (v.step) {
    if (!std::isfinite(t)) {
      // No knob position is NaN or infinite: turning towards one would sweep the knob from stop
      // to stop, so the variable is given up at once.
      s.desynced = true;
      step_tracker_reset(s.tracker);
      return;
    }
    const StepOutcome out =
        step_tracker_update(s.tracker, v.step->click, v.step->max_per_frame, v.tol, r, error, now);
    switch (out.kind) {
      case StepOutcome::Kind::Converged:
      case StepOutcome::Kind::Waiting:
        break;
      case StepOutcome::Kind::GaveUp:
        s.desynced = true;
        step_tracker_reset(s.tracker);
        break;
      case StepOutcome::Kind::Press: {
        auto pressed = source.press_step(*v.step, out.direction, out.clicks);
        if (pressed) {
          s.last_write_ms = now;
          step_tracker_record_press(s.tracker, out.direction, r, now);
        } else if (pressed.error().kind == SimError::Kind::Unavailable) {
          s.unavailable = true;
        }
        break;
      }
    }
    return;
  }

  if (close) {
    s.attempts = 0;
    s.retry_at.reset();
    return;
  }
  if (s.retry_at && now < *s.retry_at) return;
  if (s.attempts < 255) s.attempts += 1;
  auto stale = std::find_if(s.episodes.begin(), s.episodes.end(), [&](std::uint64_t at) {
    return elapsed_ms(now, at) <= kEpisodeWindowMs;
  });
  s.episodes.erase(s.episodes.begin(), stale);
  if (s.attempts == 1) s.episodes.push_back(now);
  if (s.attempts > 4 || s.episodes.size() >= 4) {
    s.desynced = true;
    s.retry_at.reset();
  } else {
    s.retry_at = now + RETRY_BACKOFF_MS[std::min<std::size_t>(s.attempts, 3)];
  }
  s.last_write_ms = now;
  peer_write_value(e, source, i, t);
}

void receive_event(CrewEngine& e, CockpitSource& source, const CrewPacket::Event& ev,
                   std::optional<CrewError>& failure) {
  auto& peer = e.peer_side;
  if (std::find(peer.seen_events.begin(), peer.seen_events.end(), ev.id) !=
      peer.seen_events.end()) {
    return;
  }
  if (peer.seen_events.size() >= kSeenEventsCap) peer.seen_events.pop_front();
  peer.seen_events.push_back(ev.id);
  auto local = inbound(e, ev.var);
  if (!local) return;
  auto r = source.execute(code_with_value_one(e.profile.vars[*local]));
  if (r) return;
  if (r.error().kind == SimError::Kind::Unavailable) {
    peer.states[*local].unavailable = true;
  } else {
    failure = CrewError{CrewError::Sim{r.error()}};
  }
}

}  // namespace

bool seq_window_accepts(std::optional<std::uint32_t> last, std::uint32_t seq) {
  if (!last) return true;
  const std::uint32_t ahead = seq - *last;  // modulo 2^32
  return ahead >= 1 && ahead <= 2147483646u;
}

Result<std::vector<CrewPacket>, CrewError> peer_handle_data(CrewEngine& e, CockpitSource& source,
                                                            std::uint64_t now,
                                                            CrewPacket&& packet) {
  auto& peer = e.peer_side;
  std::vector<CrewPacket> none;
  // Until the host's Hello has said which variables it shares, nothing it sends is applied: a
  // guest on another aircraft would otherwise write the host's values into unrelated variables.
  if (!peer.mapping) return none;

  const std::optional<std::uint64_t> latest_before =
      peer.latest ? std::optional<std::uint64_t>(peer.latest->t_ms) : std::nullopt;
  std::optional<CrewError> failure;

  switch (packet.kind()) {
    case CrewPacket::Kind::Physics: {
      const auto& p = std::get<CrewPacket::Physics>(packet.body);
      if (!accept_epoch(e, p.epoch) || !seq_window_accepts(peer.physics_seq, p.seq)) return none;
      peer.physics_seq = p.seq;
      if (peer.synced) {
        peer.latest = PhysicsSample{p.t_ms, p.pose, p.agl, p.ground_speed, p.on_ground};
      }
      break;
    }
    case CrewPacket::Kind::Controls: {
      const auto& c = std::get<CrewPacket::Controls>(packet.body);
      if (!accept_epoch(e, c.epoch) || !seq_window_accepts(peer.controls_seq, c.seq)) return none;
      peer.controls_seq = c.seq;
      for (const auto& [var, value] : c.values) {
        auto local = inbound(e, var);
        if (!local || peer.states[*local].unavailable) continue;
        peer_write_value(e, source, *local, value);
      }
      break;
    }
    case CrewPacket::Kind::StateValue: {
      const auto& sv = std::get<CrewPacket::StateValue>(packet.body);
      if (!accept_epoch(e, sv.epoch)) return none;
      auto local = inbound(e, sv.var);
      if (!local) break;
      SyncState& s = peer.states[*local];
      if (!seq_window_accepts(s.seq, sv.seq)) break;
      s.seq = sv.seq;
      peer_set_target(e, source, *local, sv.value, now);
      break;
    }
    case CrewPacket::Kind::StateValues: {
      const auto& sv = std::get<CrewPacket::StateValues>(packet.body);
      if (!accept_epoch(e, sv.epoch)) return none;
      for (const auto& [var, value] : sv.values) {
        if (auto local = inbound(e, var)) peer_set_target(e, source, *local, value, now);
      }
      break;
    }
    case CrewPacket::Kind::Event: {
      const auto& ev = std::get<CrewPacket::Event>(packet.body);
      if (!accept_epoch(e, ev.epoch)) return none;
      receive_event(e, source, ev, failure);
      break;
    }
    case CrewPacket::Kind::Snapshot: {
      const auto& snap = std::get<CrewPacket::Snapshot>(packet.body);
      if (peer.latched_epoch != snap.epoch) {
        reset_var_states(peer);
        latch_epoch(e, snap.epoch);
      }
      for (const auto* list : {&snap.state, &snap.bulk}) {
        for (const auto& [var, value] : *list) {
          if (auto local = inbound(e, var)) peer_set_target(e, source, *local, value, now);
        }
      }
      peer.synced = true;
      break;
    }
    default:
      return none;
  }

  // A new frame enters the render ring.
  if (peer.latest && !(latest_before && *latest_before == peer.latest->t_ms)) {
    physics_push(e.physics, *peer.latest, now);
  }
  if (failure) return err(std::move(*failure));
  return none;
}

void peer_set_target(CrewEngine& e, CockpitSource& source, std::size_t i, double value,
                     std::uint64_t now) {
  const ProfileVar& v = e.profile.vars[i];
  SyncState& s = e.peer_side.states[i];
  if (!writable(v)) return;

  bool found = false;
  if (v.map) value = as_map_key(v, value, &found);

  if (v.map && s.target && *s.target == value) {
    s.attempts = 0;
    s.desynced = false;
    if (s.retry_at) return;
  } else {
    s.target = value;
    s.attempts = 0;
    s.desynced = false;
  }
  if (s.unavailable) return;

  if (s.pending) {
    if (!differs(s, v, value, s.pending->value)) {
      // The holder confirmed this station's own change.
      s.pending.reset();
      s.converged = true;
      s.retry_at.reset();
    }
    return;
  }

  if (v.step) {
    s.converged = false;
    s.retry_at.reset();
    restart_step(s.tracker, value);
    return;
  }

  if (v.map) {
    if (!found) {
      s.target.reset();
      s.retry_at.reset();
      return;
    }
    if (v.map->size() == 1) {  // a momentary action: run once, keep no target
      s.last_write_ms = now;
      peer_write_value(e, source, i, value);
      s.target.reset();
      s.converged = false;
      s.retry_at.reset();
      return;
    }
  }

  auto read = source.read_var(v.get, v.units);
  if (!read) {
    if (read.error().kind == SimError::Kind::Unavailable) {
      s.unavailable = true;
    } else {
      s.retry_at = now + RETRY_BACKOFF_MS[0];
    }
    return;
  }
  double r = *read;
  if (v.map) {
    bool ignored = false;
    r = as_map_key(v, r, &ignored);
  }
  if (!differs(s, v, value, r)) {
    s.converged = true;
    s.retry_at.reset();
  } else {
    s.converged = false;
    s.last_write_ms = now;
    peer_write_value(e, source, i, value);
    s.retry_at = now + RETRY_BACKOFF_MS[0];
  }
}

void peer_write_value(CrewEngine& e, CockpitSource& source, std::size_t i, double value) {
  // A NaN or infinite value from another station is never written into the aircraft (calculator
  // code would even turn it into a plain 0).
  if (!std::isfinite(value)) return;
  const ProfileVar& v = e.profile.vars[i];
  SyncState& s = e.peer_side.states[i];
  auto action = resolve_set_action(v, value);
  if (!action) return;
  SimResult<void> r;
  if (const auto* code = std::get_if<SetAction::Code>(&action->body)) {
    r = source.execute(code->text);
  } else if (const auto* w = std::get_if<SetAction::Write>(&action->body)) {
    if (!std::isfinite(w->value)) return;
    r = source.write_var(w->name, w->units, w->value);
  }
  if (!r && r.error().kind == SimError::Kind::Unavailable) {
    s.unavailable = true;
    s.retry_at.reset();
  }
}

bool note_local_change(CrewEngine& e, std::size_t i, double value, std::uint64_t now) {
  if (i > 0xFFFF) return false;
  if (!queue_intent(e.peer_side, Intent{Intent::Set{static_cast<std::uint16_t>(i), value}})) {
    return false;
  }
  e.peer_side.states[i].pending = PendingChange{value, now};
  return true;
}

bool queue_intent(PeerState& peer, Intent intent) {
  std::uint16_t* var = nullptr;
  if (auto* set = std::get_if<Intent::Set>(&intent.body)) var = &set->var;
  if (auto* fire = std::get_if<Intent::Fire>(&intent.body)) var = &fire->var;
  if (auto* aset = std::get_if<Intent::AuthoritySet>(&intent.body)) var = &aset->var;
  if (var) {
    auto shared = to_shared(peer.mapping, *var);
    if (!shared) return false;
    *var = *shared;
  }
  peer.queued.emplace_back(CrewPacket::Intent{std::move(intent)});
  return true;
}

void reset_var_states(PeerState& peer) {
  for (auto& s : peer.states) {
    const bool angle = s.angle;
    s = SyncState{};
    s.angle = angle;
  }
  peer.physics_seq.reset();
  peer.controls_seq.reset();
  peer.latched_epoch.reset();
  peer.latest.reset();
  peer.synced = false;
  peer.seen_events.clear();
  peer.queued.clear();
}

std::vector<CrewPacket> peer_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  auto& peer = e.peer_side;
  std::vector<CrewPacket> out;
  const bool may_set = seat_allows(e.roster, e.me, Intent::Kind::Set);
  for (std::size_t i = 0; i < peer.states.size(); ++i) converge_one(e, source, i, now, may_set);

  if (peer.synced) {
    e.unsynced_since.reset();
    if (auto pose = render_physics(e.physics, now)) write_physics(source, *pose);
  } else if (peer.mapping && e.unsynced_since &&
             elapsed_ms(now, *e.unsynced_since) >= kSnapshotRequestMs &&
             period_due(e.last_snapshot_request, now, kSnapshotRequestMs)) {
    // Without a mapping a Snapshot could not be applied, so none is asked for.
    out.emplace_back(CrewPacket::Intent{Intent{Intent::RequestSnapshot{}}});
    e.last_snapshot_request = now;
  }

  weather_check(e, source, now);

  for (auto& p : peer.queued) out.push_back(std::move(p));
  peer.queued.clear();
  return out;
}

}  // namespace crewcore
