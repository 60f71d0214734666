#include "crewcore/authority.hpp"

#include <cmath>
#include <optional>

#include "crewcore/engine.hpp"
#include "crewcore/expr.hpp"
#include "timing.hpp"

namespace crewcore {

namespace {

// The change-detection test of the holder: beyond the tolerance. A NaN reading never counts as a
// change; a NaN remembered value does not freeze the variable, a real reading replaces it.
bool moved_beyond(double value, double last, double tol) {
  if (std::isnan(last)) return !std::isnan(value);
  return std::abs(value - last) > tol;
}

SimError not_shared(std::uint16_t shared) {
  return SimError::failed("variable index " + std::to_string(shared) + " is not shared");
}

// The local index of a shared one as an intent carries it.
SimResult<std::size_t> map_shared_index(const CrewEngine& e, std::uint16_t shared) {
  auto local = to_local(e.authority_side.mapping, shared, e.profile.vars.size());
  if (!local) return err(not_shared(shared));
  return *local;
}

std::uint32_t snapshot_version(const CrewEngine& e) {
  return e.authority_side.mapping ? e.authority_side.mapping->version : e.profile.version;
}

void step_trackers(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  auto& a = e.authority_side;
  for (std::size_t i = 0; i < e.profile.vars.size(); ++i) {
    const ProfileVar& v = e.profile.vars[i];
    StepTracker& t = a.trackers[i];
    if (!v.step || !t.target) continue;
    auto reading = source.read_var(v.get, v.units);
    if (!reading) {
      step_tracker_reset(t);
      continue;
    }
    double error = *t.target - *reading;
    if (is_angle_var(v)) error = wrap_angle_diff(error);
    const StepOutcome out =
        step_tracker_update(t, v.step->click, v.step->max_per_frame, v.tol, *reading, error, now);
    switch (out.kind) {
      case StepOutcome::Kind::Converged:
      case StepOutcome::Kind::GaveUp:
        step_tracker_reset(t);
        break;
      case StepOutcome::Kind::Waiting:
        break;
      case StepOutcome::Kind::Press:
        if (source.press_step(*v.step, out.direction, out.clicks)) {
          step_tracker_record_press(t, out.direction, *reading, now);
        } else {
          step_tracker_reset(t);
        }
        break;
    }
  }
}

void sample_physics(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                    std::vector<CrewPacket>& out) {
  auto& a = e.authority_side;
  if (!period_due(a.last_physics_ms, now, kPhysicsPeriodMs)) return;
  for (std::size_t k = 0; k < PHYSICS_VARS.size(); ++k) {
    const auto& pv = PHYSICS_VARS[k];
    if (a.physics_missing[k]) continue;
    auto r = source.read_var(pv.name, pv.units);
    if (r) {
      a.physics_values[k] = *r;
    } else if (r.error().kind == SimError::Kind::Unavailable) {
      a.physics_missing[k] = true;
      a.unavailable_physics.emplace_back(pv.name);
    }
  }
  CrewPacket::Physics p;
  p.epoch = a.epoch;
  p.seq = ++a.seq;
  p.t_ms = now;
  for (std::size_t k = 0; k < p.pose.size(); ++k) p.pose[k] = a.physics_values[k];
  p.on_ground = a.physics_values[12] != 0;  // NaN counts as on the ground
  p.agl = a.physics_values[13];
  p.ground_speed = a.physics_values[14];
  out.emplace_back(std::move(p));
  a.last_physics_ms = now;
}

void sample_controls(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                     std::vector<CrewPacket>& out) {
  auto& a = e.authority_side;
  // (shared index, value) lists with the local index of each element alongside.
  std::vector<VarValue> changes, full;
  std::vector<std::size_t> change_locals, full_locals;
  for (std::size_t i : e.class_vars[static_cast<std::size_t>(VarClass::Controls)]) {
    auto shared = to_shared(a.mapping, i);
    if (!shared) continue;
    auto value = read_profile_var(e, source, i);
    if (!value) continue;
    SentState& s = a.sent[i];
    const bool changed = !s.last || moved_beyond(*value, *s.last, e.profile.vars[i].tol);
    if (changed) {
      s.held_back = false;
      changes.push_back({*shared, *value});
      change_locals.push_back(i);
    }
    if (changed || !s.held_back) {
      full.push_back({*shared, *value});
      full_locals.push_back(i);
    }
  }

  auto emit = [&](std::vector<VarValue>&& values, const std::vector<std::size_t>& locals) {
    for (std::size_t k = 0; k < values.size(); ++k) a.sent[locals[k]].last = values[k].value;
    CrewPacket::Controls c;
    c.epoch = a.epoch;
    c.seq = ++a.seq;
    c.t_ms = now;
    c.values = std::move(values);
    out.emplace_back(std::move(c));
  };

  if (period_due(a.last_controls_full_ms, now, kControlsFullPeriodMs)) {
    if (!full.empty()) {
      emit(std::move(full), full_locals);
      a.last_controls_full_ms = now;
    }
  } else if (!changes.empty() &&
             period_due(a.last_controls_change_ms, now, kControlsChangePeriodMs)) {
    emit(std::move(changes), change_locals);
    a.last_controls_change_ms = now;
  }
}

// A shared variable's reading, with its shared index, when it has moved beyond its tolerance since
// the value last sent. The very first reading only sets the baseline.
std::optional<VarValue> moved_reading(CrewEngine& e, CockpitSource& source, std::size_t i) {
  auto shared = to_shared(e.authority_side.mapping, i);
  if (!shared) return std::nullopt;
  auto value = read_profile_var(e, source, i);
  if (!value) return std::nullopt;
  SentState& s = e.authority_side.sent[i];
  if (!s.last) {
    s.last = *value;
    return std::nullopt;
  }
  if (!moved_beyond(*value, *s.last, e.profile.vars[i].tol)) return std::nullopt;
  return VarValue{*shared, *value};
}

void sample_state(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                  std::vector<CrewPacket>& out) {
  auto& a = e.authority_side;
  for (std::size_t i : e.class_vars[static_cast<std::size_t>(VarClass::State)]) {
    auto moved = moved_reading(e, source, i);
    if (!moved) continue;
    SentState& s = a.sent[i];
    if (!period_due(s.last_sent_ms, now, kStatePeriodMs)) continue;
    s.seq += 1;
    s.last = moved->value;
    s.last_sent_ms = now;
    out.emplace_back(CrewPacket::StateValue{a.epoch, s.seq, moved->var, moved->value});
  }
}

void sample_bulk(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                 std::vector<CrewPacket>& out) {
  auto& a = e.authority_side;
  if (!period_due(a.last_bulk_ms, now, kBulkPeriodMs)) return;
  std::vector<VarValue> values;
  for (std::size_t i : e.class_vars[static_cast<std::size_t>(VarClass::Bulk)]) {
    auto moved = moved_reading(e, source, i);
    if (!moved) continue;
    a.sent[i].last = moved->value;
    values.push_back(*moved);
  }
  if (!values.empty()) {
    CrewPacket::StateValues sv;
    sv.epoch = a.epoch;
    sv.seq = ++a.seq;
    sv.values = std::move(values);
    out.emplace_back(std::move(sv));
  }
  a.last_bulk_ms = now;
}

void send_clock_and_weather(CrewEngine& e, CockpitSource& source, std::uint64_t now,
                            std::vector<CrewPacket>& out) {
  if (period_due(e.last_clock_sent, now, kClockPeriodMs)) {
    if (auto c = read_zulu_clock(source))
      out.emplace_back(*c);
    e.last_clock_sent = now;
  }
  if (period_due(e.last_weather_ms, now, kWeatherPeriodMs)) {
    if (auto w = read_weather(source, now)) {
      out.emplace_back(*w);
    }
    e.last_weather_ms = now;
  }
}

void take_controls(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  auto& a = e.authority_side;
  auto& peer = e.peer_side;

  // Start from where the followed aircraft was, so that the hand-over does not jump.
  auto pose = render_physics(e.physics, now);
  if (!pose) pose = peer.latest;
  if (pose) write_physics(source, *pose);

  e.gain_count += 1;
  a.epoch = make_epoch(e.me, e.gain_count);

  for (std::size_t i : e.class_vars[static_cast<std::size_t>(VarClass::Controls)]) {
    if (auto v = read_profile_var(e, source, i)) {
      a.sent[i].last = *v;
      a.sent[i].held_back = true;
    }
  }

  CrewPacket::Snapshot snap;
  snap.epoch = a.epoch;
  snap.seq = a.seq;
  snap.version = snapshot_version(e);
  for (VarClass cls : {VarClass::State, VarClass::Bulk}) {
    auto& list = cls == VarClass::State ? snap.state : snap.bulk;
    for (std::size_t i : e.class_vars[static_cast<std::size_t>(cls)]) {
      auto shared = to_shared(a.mapping, i);
      if (!shared) continue;
      auto read = read_profile_var(e, source, i);
      if (!read) continue;
      // A variable still converging on the previous holder's value is announced with that
      // value. `last` takes the announced value too: if our own cockpit really shows something
      // else, the next tick sees the difference and sends it, so every station ends up with
      // what this cockpit shows instead of keeping a value nobody will ever move to.
      const double value = peer.states[i].target.value_or(*read);
      a.sent[i].last = value;
      list.push_back({*shared, value});
    }
  }
  a.snapshot_requested = false;
  a.outbox.emplace_back(std::move(snap));
  e.unsynced_since.reset();
}

void hand_back_controls(CrewEngine& e, std::uint64_t now) {
  // Intents the pilot made while holding and that no tick applied yet go to the new holder,
  // those the roster still allows this station: the new holder would refuse the others and
  // show the refusal to its own pilot.
  std::vector<Intent> leftover = std::move(e.local_intents);
  e.local_intents.clear();

  // Packets made for this turn at the controls that no tick sent belong to an epoch that is
  // over: the others no longer take data from us, and sent at our next turn they would make a
  // follower replay old events and apply stale values.
  e.authority_side.outbox.clear();

  reset_var_states(e.peer_side);
  for (auto& intent : leftover) {
    if (seat_allows(e.roster, e.me, intent.kind()))
      e.peer_side.queued.emplace_back(CrewPacket::Intent{std::move(intent)});
  }
  physics_clear(e.physics);
  e.physics.snapped = false;
  e.wx.reset();
  e.zulu_drift.reset();
  e.unsynced_since = now;
  e.last_snapshot_request.reset();
}

}  // namespace

std::uint32_t make_epoch(std::uint32_t me, std::uint32_t gain_count) {
  // Both halves are taken modulo 2^16, so the sum always fits.
  return static_cast<std::uint32_t>(((me & 0xFFFFu) << 16) | (gain_count & 0xFFFFu));
}

bool epoch_names(std::uint32_t epoch, std::uint32_t member) { return (epoch >> 16) == (member & 0xFFFFu); }

std::vector<std::size_t> vars_of_class(const Profile& profile, VarClass cls) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < profile.vars.size(); ++i) {
    const ProfileVar& v = profile.vars[i];
    if (v.var_class == cls && (v.set || v.step || v.map)) out.push_back(i);
  }
  return out;
}

std::optional<double> read_profile_var(CrewEngine& e, CockpitSource& source, std::size_t local) {
  SentState& s = e.authority_side.sent[local];
  if (s.unavailable) return std::nullopt;
  const ProfileVar& v = e.profile.vars[local];
  auto r = source.read_var(v.get, v.units);
  if (r) return *r;
  if (r.error().kind == SimError::Kind::Unavailable) s.unavailable = true;
  return std::nullopt;
}

bool engine_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  const bool am = e.roster.i_hold_controls();
  if (am == e.was_authority) return false;
  e.was_authority = am;
  source.set_peer_mode(!am);
  if (am) {
    take_controls(e, source, now);
  } else {
    hand_back_controls(e, now);
  }
  return true;
}

std::vector<CrewPacket> authority_tick(CrewEngine& e, CockpitSource& source, std::uint64_t now) {
  auto& a = e.authority_side;
  std::vector<CrewPacket> out;

  std::vector<Intent> intents = std::move(e.local_intents);
  e.local_intents.clear();
  for (const auto& intent : intents) (void)apply_intent(e, source, intent);

  step_trackers(e, source, now);

  // What waits in the outbox goes first: the Snapshot made on taking the controls must reach
  // the followers before this epoch's first StateValue, or a follower still latched to the
  // previous holder drops that StateValue and never hears of the change.
  for (auto& p : a.outbox) out.push_back(std::move(p));
  a.outbox.clear();

  sample_physics(e, source, now, out);
  sample_controls(e, source, now, out);
  sample_state(e, source, now, out);
  sample_bulk(e, source, now, out);

  if (a.snapshot_requested) {
    a.snapshot_requested = false;
    out.push_back(build_snapshot(e, source));
  }
  send_clock_and_weather(e, source, now, out);
  return out;
}

SimResult<void> apply_intent(CrewEngine& e, CockpitSource& source, const Intent& intent) {
  auto& a = e.authority_side;
  switch (intent.kind()) {
    case Intent::Kind::Set:
    case Intent::Kind::AuthoritySet: {
      std::uint16_t var = 0;
      double value = 0;
      if (const auto* set = std::get_if<Intent::Set>(&intent.body)) {
        var = set->var;
        value = set->value;
      } else {
        const auto& aset = std::get<Intent::AuthoritySet>(intent.body);
        var = aset.var;
        value = aset.value;
      }
      auto local = map_shared_index(e, var);
      if (!local) return err(local.error());
      // A NaN or infinite value from another station is never written into the aircraft.
      if (!std::isfinite(value)) return {};
      const ProfileVar& v = e.profile.vars[*local];
      auto action = resolve_set_action(v, value);
      if (!action) return err(SimError::failed(action.error().text()));
      if (auto* code = std::get_if<SetAction::Code>(&action->body))
        return source.execute(code->text);
      if (auto* w = std::get_if<SetAction::Write>(&action->body)) {
        if (!std::isfinite(w->value)) return {};
        return source.write_var(w->name, w->units, w->value);
      }
      if (std::holds_alternative<SetAction::Step>(action->body)) {
        StepTracker& t = a.trackers[*local];
        t.target = value;
        t.futile = 0;
        t.last_direction = 0;
      }
      return {};
    }
    case Intent::Kind::Fire: {
      const std::uint16_t var = std::get<Intent::Fire>(intent.body).var;
      auto local = map_shared_index(e, var);
      if (!local) return err(local.error());
      const ProfileVar& v = e.profile.vars[*local];
      auto r = source.execute(code_with_value_one(v));
      if (!r) return r;
      if (v.var_class == VarClass::Event) {
        a.outbox.emplace_back(CrewPacket::Event{a.epoch, a.next_event_id, var});
        a.next_event_id += 1;
      }
      return {};
    }
    case Intent::Kind::RequestSnapshot:
      a.snapshot_requested = true;
      return {};
  }
  return {};
}

CrewPacket build_snapshot(CrewEngine& e, CockpitSource& source) {
  auto& a = e.authority_side;
  CrewPacket::Snapshot snap;
  snap.epoch = a.epoch;
  snap.seq = a.seq;
  snap.version = snapshot_version(e);
  for (VarClass cls : {VarClass::State, VarClass::Bulk}) {
    auto& list = cls == VarClass::State ? snap.state : snap.bulk;
    for (std::size_t i : e.class_vars[static_cast<std::size_t>(cls)]) {
      auto shared = to_shared(a.mapping, i);
      if (!shared) continue;
      auto value = read_profile_var(e, source, i);
      if (!value) continue;
      a.sent[i].last = *value;
      list.push_back({*shared, *value});
    }
  }
  return CrewPacket{std::move(snap)};
}

}  // namespace crewcore
