#include "crew/manager.hpp"

#include <utility>

#include "crewcore/builtin_profiles.hpp"

namespace tre::crew {

namespace {

using Failure = Result<CrewSessionStatus, std::string>;

Failure failed(std::string text) { return unexpected(std::move(text)); }

// A copy of the runtime's latest status (the watch's own lock is held only while copying).
RuntimeStatus latest(const RuntimeHandles& runtime) {
  RuntimeStatusReceiver reader = runtime.status;
  return reader.get_and_mark_seen();
}

}  // namespace

crewcore::Seat engine_seat(CrewSeat seat) {
  switch (seat) {
    case CrewSeat::Host: return crewcore::Seat::Host;
    case CrewSeat::Copilot: return crewcore::Seat::Copilot;
    case CrewSeat::Observer: break;
  }
  return crewcore::Seat::Observer;
}

std::shared_ptr<CrewManager> CrewManager::create(CrewManagerOptions options) {
  return std::shared_ptr<CrewManager>(new CrewManager(std::move(options)));
}

CrewManager::CrewManager(CrewManagerOptions options) : options_(std::move(options)) {}

void CrewManager::spawn(rt::Task<void> task, std::string name) {
  rt::spawn(options_.env.executor, std::move(task), std::move(name));
}

std::string CrewManager::sim_aircraft_title() const {
  std::optional<std::string> title = options_.aircraft_title ? options_.aircraft_title() : std::nullopt;
  if (!title || title->empty()) return std::string(sentence::kUnknownAircraft);
  return *title;
}

// ---- commands ----

rt::Task<Failure> CrewManager::crew_create(std::optional<std::string> pirep_id,
                                           std::vector<std::int64_t> invite_pilot_numbers) {
  const std::uint64_t start = ++starts_;
  std::string title = sim_aircraft_title();
  if (!pirep_id && options_.active_pirep) pirep_id = options_.active_pirep();
  co_await leave_crew_session(std::nullopt, true);
  crewcore::Profile profile = crewcore::find_embedded_profile(title);
  std::string profile_name = profile.name;
  auto created = co_await options_.api.create(title, std::move(profile_name), std::move(pirep_id),
                                              std::move(invite_pilot_numbers));
  if (!created) co_return failed(api::api_error_text(created.error()));
  CrewSessionView view = std::move(*created);
  co_return co_await start_crew_session(std::move(view), std::move(profile), CrewSeat::Host, start);
}

rt::Task<Failure> CrewManager::crew_join(std::string code) {
  const std::uint64_t start = ++starts_;
  std::string title = sim_aircraft_title();
  co_await leave_crew_session(std::nullopt, true);
  crewcore::Profile profile = crewcore::find_embedded_profile(title);
  std::string profile_name = profile.name;
  std::string posted = normalise_join_code(code);
  auto joined = co_await options_.api.join(std::move(posted), std::move(title), std::move(profile_name));
  if (!joined) co_return failed(api::api_error_text(joined.error()));
  CrewSessionView view = std::move(*joined);
  const CrewSeat seat = view.me.seat;
  co_return co_await start_crew_session(std::move(view), std::move(profile), seat, start);
}

rt::Task<Result<void, std::string>> CrewManager::crew_leave() {
  co_return co_await leave_crew_session(std::nullopt, true);
}

rt::Task<ApiResult<CrewMine>> CrewManager::crew_invites() { co_return co_await options_.api.mine(); }

Result<void, std::string> CrewManager::crew_action(CrewAction action) {
  std::lock_guard lock(session_mutex_);
  if (!session_) return unexpected(std::string(sentence::kNoSession));
  RuntimeCommand command{RuntimeCommand::Action(std::move(action))};
  if (session_->runtime.commands.try_send(std::move(command)) != rt::SendResult::Sent) {
    return unexpected(std::string(sentence::kBusy));
  }
  return {};
}

// ---- starting and leaving ----

rt::Task<Failure> CrewManager::start_crew_session(CrewSessionView view, crewcore::Profile profile, CrewSeat seat,
                                                  std::uint64_t start) {
  crewcore::Profile engine_profile = profile;
  auto bound = bind_crew_engine(options_.env, options_.start_sim, view.me.peer_id, engine_seat(seat),
                                std::move(engine_profile));
  if (!bound) {
    // The service has just opened (or let us into) the session: leave it there too, so that no
    // session stays open that nobody runs. Its outcome changes nothing for the pilot.
    std::string id = view.id;
    co_await options_.api.leave(std::move(id));
    co_return failed(std::move(bound).error());
  }
  const std::uint64_t generation = ++generation_;
  RuntimeStatusReceiver watcher_end = bound->status;
  rt::StopSignal ended;
  std::unique_ptr<CrewSession> replaced;
  const std::string id = view.id;
  {
    auto fresh = std::make_unique<CrewSession>(std::move(view), std::move(profile), std::move(*bound));
    fresh->ended = ended;
    fresh->generation = generation;
    fresh->seat = seat;
    std::lock_guard lock(session_mutex_);
    replaced = std::move(session_);
    session_ = std::move(fresh);
  }
  // Two starts overlapped: the earlier session is ended quietly (the later one has the slot).
  if (replaced) spawn(end_replaced(shared_from_this(), std::move(replaced), id), "crew-replaced");
  spawn(watch_runtime_status(shared_from_this(), std::move(watcher_end), generation), "crew-status");
  if (options_.connector) spawn(options_.connector->run_signalling(shared_from_this(), ended), "crew-signalling");
  if (seat != CrewSeat::Host && options_.connector) {
    auto connected = co_await options_.connector->connect_to_host(shared_from_this(), generation);
    if (!connected) {
      std::string text = std::move(connected).error();
      // Only this start's own session is left: the pilot may have joined again while this one
      // was connecting, and that newer session is not this failure's to end. A newer start that
      // has left this session and not yet stored its own replaced it all the same: its leave has
      // published already, and a null now would show the pilot no session for a moment.
      std::unique_ptr<CrewSession> own;
      bool newer = false;
      {
        std::lock_guard lock(session_mutex_);
        if (session_ && session_->generation == generation) {
          own = std::move(session_);
        } else {
          newer = session_ != nullptr || starts_.load() != start;
        }
      }
      if (newer) co_return failed(std::string(sentence::kReplaced));
      co_await end_session(std::move(own), std::nullopt, true);
      co_return failed(std::move(text));
    }
    spawn(options_.connector->follow_first_link(shared_from_this(), generation), "crew-first-link");
  }
  refresh_crew_status();
  auto snapshot = crew_status_snapshot();
  if (!snapshot) co_return failed(std::string(sentence::kEndedBeforeStart));
  co_return std::move(*snapshot);
}

rt::Task<void> CrewManager::end_replaced(std::shared_ptr<CrewManager> self, std::unique_ptr<CrewSession> old,
                                         std::string newer_id) {
  old->ended.request_stop();
  for (auto& [peer, link] : old->links) link->close();
  RuntimeCommand stop{RuntimeCommand::Shutdown{}};
  co_await old->runtime.commands.send(std::move(stop));
  // Two joins of one session: the service knows the pilot there once, and the newer start holds
  // that membership. Leaving the older would end it.
  if (old->view.id == newer_id) co_return;
  std::string id = old->view.id;
  co_await self->options_.api.leave(std::move(id));
}

rt::Task<void> CrewManager::send_bye(std::string id, std::uint32_t peer) {
  const CrewApi* a = &options_.api;
  auto post = [a, id, peer] { return a->post_signal(id, peer, CrewSignalKind::Bye, std::string()); };
  co_await with_retries<Json>(*options_.env.timers, options_.bye_retries, post);
}

rt::Task<Result<void, std::string>> CrewManager::leave_crew_session(std::optional<std::string> reason, bool notify) {
  std::unique_ptr<CrewSession> s;
  {
    std::lock_guard lock(session_mutex_);
    s = std::move(session_);
  }
  co_return co_await end_session(std::move(s), std::move(reason), notify);
}

rt::Task<Result<void, std::string>> CrewManager::end_session(std::unique_ptr<CrewSession> s,
                                                             std::optional<std::string> reason, bool notify) {
  if (!s) {
    if (!reason) publish_crew_status(std::nullopt);
    co_return Result<void, std::string>{};
  }
  s->ended.request_stop();
  for (auto& [peer, link] : s->links) {
    if (notify) co_await send_bye(s->view.id, peer);
    link->close();
  }
  RuntimeCommand stop{RuntimeCommand::Shutdown{}};
  co_await s->runtime.commands.send(std::move(stop));
  Result<void, std::string> outcome;
  if (notify) {
    std::string id = s->view.id;
    auto left = co_await options_.api.leave(std::move(id));
    if (!left) outcome = unexpected(api::api_error_text(left.error()));
  }
  if (reason) {
    RuntimeStatus runtime = latest(s->runtime);
    runtime.ended = true;
    runtime.error = *reason;
    publish_crew_status(CrewSessionStatus{s->view, std::move(runtime), false, crewcore::profile_info(s->profile)});
  } else {
    publish_crew_status(std::nullopt);
  }
  co_return outcome;
}

// ---- status ----

CrewSessionStatus CrewManager::build_status_locked(const CrewSession& s, std::optional<RuntimeStatus> runtime) const {
  return CrewSessionStatus{s.view, runtime ? std::move(*runtime) : latest(s.runtime), s.reconnecting,
                           crewcore::profile_info(s.profile)};
}

void CrewManager::set_crew_session_emitter(CrewStatusEmitter emitter) {
  std::lock_guard lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

void CrewManager::publish_crew_status(const std::optional<CrewSessionStatus>& status) {
  {
    std::lock_guard lock(published_mutex_);
    last_published_ = status;
  }
  // Under the emitter's lock, so that calls of the emitter never overlap and keep their order.
  std::lock_guard lock(emitter_mutex_);
  if (emitter_) emitter_(status);
}

std::optional<CrewSessionStatus> CrewManager::crew_status_snapshot() const {
  std::lock_guard lock(published_mutex_);
  return last_published_;
}

void CrewManager::refresh_crew_status() {
  std::optional<CrewSessionStatus> status;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    status = build_status_locked(*session_, std::nullopt);
  }
  publish_crew_status(status);
}

void CrewManager::publish_runtime_status(const RuntimeStatus& runtime) {
  std::optional<CrewSessionStatus> status;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    status = build_status_locked(*session_, runtime);
  }
  publish_crew_status(status);
}

void CrewManager::publish_status_error(std::string error) {
  std::optional<CrewSessionStatus> status;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    status = build_status_locked(*session_, std::nullopt);
  }
  status->runtime.error = std::move(error);
  publish_crew_status(status);
}

rt::Task<void> CrewManager::watch_runtime_status(std::shared_ptr<CrewManager> self, RuntimeStatusReceiver status,
                                                 std::uint64_t generation) {
  for (;;) {
    if (!co_await status.changed()) co_return;  // the runtime is gone and every status was seen
    RuntimeStatus copy = status.get_and_mark_seen();
    CrewSeat seat = CrewSeat::Host;
    {
      std::lock_guard lock(self->session_mutex_);
      if (!self->session_ || self->session_->generation != generation) co_return;
      seat = self->session_->seat;
    }
    self->spawn_relay_report(copy.links);
    self->publish_runtime_status(copy);
    if (seat != CrewSeat::Host && copy.ended && copy.error == kLostHost) {
      if (self->options_.connector) {
        self->spawn(self->options_.connector->reconnect_to_host(self), "crew-reconnect");
      }
      co_return;
    }
  }
}

void CrewManager::watch_runtime(RuntimeStatusReceiver status, std::uint64_t generation) {
  spawn(watch_runtime_status(shared_from_this(), std::move(status), generation), "crew-status");
}

void CrewManager::spawn_relay_report(const std::vector<PeerLinkInfo>& links) {
  std::string id;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_ || session_->relay_reported) return;
    bool relayed = false;
    for (const auto& l : links) relayed = relayed || l.kind == PeerLinkKind::Relayed;
    if (!relayed) return;
    session_->relay_reported = true;
    id = session_->view.id;
  }
  spawn(report_relayed_link(shared_from_this(), std::move(id)), "crew-relay-report");
}

rt::Task<void> CrewManager::report_relayed_link(std::shared_ptr<CrewManager> self, std::string id) {
  // Only the service's statistics want it: the answer and any failure are dropped.
  co_await self->options_.api.report_relayed(std::move(id));
}

// ---- the PIREP link ----

void CrewManager::attach_session_pirep(const std::optional<std::string>& pirep_id) {
  if (!pirep_id) return;
  std::string id;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return;
    const CrewSession& s = *session_;
    if (s.seat != CrewSeat::Host || s.view.state != CrewSessionState::Open || s.view.pirep_id == pirep_id ||
        s.pirep_failed == pirep_id || s.pirep_attaching) {
      return;
    }
    session_->pirep_attaching = true;
    id = s.view.id;
  }
  spawn(link_session_pirep(shared_from_this(), std::move(id), *pirep_id), "crew-pirep");
}

rt::Task<void> CrewManager::link_session_pirep(std::shared_ptr<CrewManager> self, std::string id, std::string pirep) {
  std::string path_id = id;
  std::string posted = pirep;
  auto linked = co_await self->options_.api.pirep(std::move(path_id), std::move(posted));
  {
    std::lock_guard lock(self->session_mutex_);
    // A session left or replaced meanwhile keeps nothing of this answer.
    if (!self->session_ || self->session_->view.id != id) co_return;
    self->session_->pirep_attaching = false;
    if (!linked) {
      self->session_->pirep_failed = pirep;
      co_return;
    }
    self->session_->view = std::move(*linked);
  }
  self->refresh_crew_status();
}

// ---- what the session's tasks report ----

rt::Task<bool> CrewManager::take_session_record(std::string id, CrewSessionView view) {
  if (view.state == CrewSessionState::Ended) {
    bool ours = with_session([&](CrewSession* s) { return s != nullptr && s->view.id == id; });
    if (ours) co_await leave_crew_session(std::string(sentence::kHostEnded), false);
    co_return false;
  }
  bool differed = false;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_ || session_->view.id != id) co_return false;
    CrewSession& s = *session_;
    differed = !(s.view == view);
    // No crew packet says that a member left; the record does. A guest drops every member the
    // record no longer lists from its roster (the host learns it from the member's link).
    if (s.seat != CrewSeat::Host) {
      for (const auto& before : s.view.members) {
        bool still = false;
        for (const auto& now : view.members) still = still || now.peer_id == before.peer_id;
        if (!still && before.peer_id != 0) {
          RuntimeCommand gone{RuntimeCommand::MemberLeft(before.peer_id)};
          (void)s.runtime.commands.try_send(std::move(gone));
        }
      }
    }
    s.view = std::move(view);
  }
  if (differed) refresh_crew_status();
  co_return true;
}

rt::Task<void> CrewManager::session_not_found(std::string id) {
  bool ours = with_session([&](CrewSession* s) { return s != nullptr && s->view.id == id; });
  if (ours) co_await leave_crew_session(std::string(sentence::kSessionGone), false);
}

// ---- links ----

rt::Task<Result<void, std::string>> CrewManager::register_peer_link(std::uint32_t peer, std::shared_ptr<PeerLink> link,
                                                                    LinkEvents events, std::uint64_t generation) {
  std::optional<RuntimeCommands> commands;
  std::shared_ptr<PeerLink> older;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_ || session_->generation != generation) co_return unexpected(std::string(sentence::kNoSession));
    auto& slot = session_->links[peer];
    older = std::exchange(slot, link);
    commands.emplace(session_->runtime.commands);
  }
  if (older == link) older.reset();
  // The older link is not closed here: its Closed could reach the runtime before the new link
  // does and end a guest as if the host were lost. The runtime closes it as it takes the new one.
  RuntimeCommand added{RuntimeCommand::LinkAdded(peer, link, std::move(events))};
  auto sent = co_await commands->send(std::move(added));
  if (sent != rt::SendResult::Sent) {
    if (older) older->close();
    co_return unexpected(std::string(sentence::kCrewSessionEnded));
  }
  co_return Result<void, std::string>{};
}

rt::Task<void> CrewManager::drop_peer_link(std::uint32_t peer) {
  std::optional<RuntimeCommands> commands;
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) co_return;
    auto it = session_->links.find(peer);
    if (it == session_->links.end()) co_return;
    link = std::move(it->second);
    session_->links.erase(it);
    commands.emplace(session_->runtime.commands);
  }
  link->close();
  RuntimeCommand removed{RuntimeCommand::LinkRemoved(peer)};
  co_await commands->send(std::move(removed));
}

}  // namespace tre::crew
