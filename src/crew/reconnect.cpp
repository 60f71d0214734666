// A guest's link to the host: the follow-up of the first link and the reconnection after the link
// went down. The first link has 15 s to open; when it does not, the session is left at once ("Could
// not connect to the host."); one that opened and went down before the follow-up handed the
// session back is reconnected by the follow-up. The reconnection keeps the session and tries on a
// schedule: each attempt re-reads the session, builds a fresh runtime, links to the host anew and
// waits 15 s for the link to open. Waits of 1, 2, 4, 8, 8 ... s before the attempts; given up
// when the planned waits would pass 60 s or 60 s have passed since it began, and then the session
// is left.
//
// A task belongs to the session generation it started in: every step first checks that the
// stored session is still at the generation the task itself installed last, and every wait ends
// when the session is left. A session left and joined again (same id, new generation) is never
// touched by a task of the old one. At most one such task runs per session (`linking`).

#include <atomic>

#include "crew/manager.hpp"
#include "crew/signalling.hpp"

namespace tre::crew {

std::optional<std::chrono::milliseconds> reconnect_wait(const RtcTimings& t, std::uint32_t attempt) {
  std::chrono::milliseconds planned{0};
  for (std::uint32_t i = 0; i <= attempt; ++i) {
    planned += t.reconnect_waits[std::min<std::uint32_t>(i, 3)];
    if (planned > t.reconnect_limit) return std::nullopt;
  }
  return t.reconnect_waits[std::min<std::uint32_t>(attempt, 3)];
}

namespace {

// The session a link task belongs to, and the generation it installed last.
struct Held {
  std::string id;
  std::uint64_t generation = 0;
  rt::StopSignal ended;
};

bool ours(const CrewSession* s, const Held& held) { return s != nullptr && s->generation == held.generation; }

bool still_ours(CrewManager& manager, const Held& held) {
  return manager.with_session([&held](CrewSession* s) { return ours(s, held); });
}

// Takes every link out of the session (closing them is the caller's, outside the lock).
std::vector<std::shared_ptr<PeerLink>> take_links(CrewSession& s) {
  std::vector<std::shared_ptr<PeerLink>> out;
  for (auto& [peer, link] : s.links) out.push_back(std::move(link));
  s.links.clear();
  return out;
}

void close_all(const std::vector<std::shared_ptr<PeerLink>>& links) {
  for (const auto& l : links) l->close();
}

void stop_runtime(const RuntimeCommands& commands) {
  RuntimeCommand stop{RuntimeCommand::Shutdown{}};
  (void)commands.try_send(std::move(stop));
}

bool host_link_open(const RuntimeStatus& st) {
  for (const auto& l : st.links) {
    if (l.peer == 0 && l.open) return true;
  }
  return false;
}

// Rings `wake` at every change of the runtime's status, until told to stop or the watch closes.
rt::Task<void> ring_on_change(RuntimeStatusReceiver status, rt::WakeSignal wake, std::shared_ptr<std::atomic<bool>> done) {
  for (;;) {
    bool changed = co_await status.changed();
    wake.notify();
    if (!changed || done->load()) co_return;
  }
}

enum class AttemptEnd { LinkUp, Failed, Left };

// Waits for the runtime's link to the host to open, the runtime to end, the deadline, or the
// session to be left.
rt::Task<AttemptEnd> wait_for_host_link(rt::Timers& timers, rt::asio::any_io_executor ex, RuntimeStatusReceiver status,
                                        rt::SteadyTime deadline, rt::StopSignal ended) {
  rt::WakeSignal wake;
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(ex, ring_on_change(status, wake, done), "crew-host-link-watch");
  AttemptEnd end = AttemptEnd::Failed;
  for (;;) {
    RuntimeStatus st = status.get_and_mark_seen();
    if (host_link_open(st)) {
      end = AttemptEnd::LinkUp;
      break;
    }
    if (st.ended) break;
    const rt::WaitEnd waited = co_await timers.wait_until(deadline, &ended, &wake);
    if (waited == rt::WaitEnd::Stopped) {
      end = AttemptEnd::Left;
      break;
    }
    if (waited == rt::WaitEnd::Elapsed) break;
  }
  done->store(true);
  co_return end;
}

// An attempt whose link did not come up: the session moves to a generation of no runtime (so that
// the stopped runtime's watcher goes quietly), its runtime is stopped and its links closed. False
// when the session is no longer this task's.
bool attempt_failed(CrewManager& manager, Held& held) {
  std::optional<RuntimeCommands> failed;
  std::vector<std::shared_ptr<PeerLink>> stale;
  manager.with_session([&](CrewSession* s) {
    if (!ours(s, held)) return;
    held.generation = manager.take_generation();
    s->generation = held.generation;
    failed.emplace(s->runtime.commands);
    stale = take_links(*s);
  });
  if (!failed) return false;
  stop_runtime(*failed);
  close_all(stale);
  return true;
}

// The link is up: the task hands the session back.
bool link_up(CrewManager& manager, const Held& held) {
  return manager.with_session([&held](CrewSession* s) {
    if (!ours(s, held)) return false;
    s->reconnecting = false;
    s->linking = false;
    return true;
  });
}

// The attempts after the first link failed or the link went down, from attempt 0.
rt::Task<void> keep_trying(RtcConnector& self, std::shared_ptr<CrewManager> manager, Held held,
                           rt::SteadyTime began) {
  rt::Timers& timers = *self.rtc().timers;
  const RtcTimings& timings = self.timings();
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto wait = reconnect_wait(timings, attempt);
    if (!wait) break;
    if (!co_await timers.sleep_for(*wait, &held.ended)) co_return;
    if (!still_ours(*manager, held)) co_return;
    if (timers.now() - began >= timings.reconnect_limit) break;

    auto fresh = co_await manager->api().session(held.id);
    if (held.ended.stop_requested()) co_return;
    if (!fresh) {
      if (is_session_gone(fresh.error())) {
        if (still_ours(*manager, held)) co_await manager->session_not_found(held.id);
        co_return;
      }
      continue;
    }
    if (fresh->state == CrewSessionState::Ended) {
      if (still_ours(*manager, held)) {
        (void)co_await manager->leave_crew_session(std::string(sentence::kHostEnded), false);
      }
      co_return;
    }
    std::optional<crewcore::Profile> profile;
    std::uint64_t generation = 0;
    manager->with_session([&](CrewSession* s) {
      if (!ours(s, held)) return;
      s->view = *fresh;
      s->seat = fresh->me.seat;
      profile = s->profile;
      generation = manager->take_generation();
      s->generation = generation;
    });
    if (!profile) co_return;
    held.generation = generation;
    auto bound = bind_crew_engine(manager->options().env, manager->options().start_sim, fresh->me.peer_id,
                                  engine_seat(fresh->me.seat), std::move(*profile));
    if (!bound) {
      // The session stays, still reconnecting, until the pilot leaves it.
      manager->publish_status_error(std::move(bound).error());
      co_return;
    }
    std::optional<RuntimeCommands> replaced;
    bool installed = manager->with_session([&](CrewSession* s) {
      if (!ours(s, held)) return false;
      replaced.emplace(s->runtime.commands);
      s->runtime = *bound;
      return true;
    });
    if (!installed) {
      stop_runtime(bound->commands);
      co_return;
    }
    stop_runtime(*replaced);

    auto connected = co_await self.connect_to_host(manager, generation);
    if (held.ended.stop_requested()) co_return;
    if (!connected) continue;  // the new runtime stays until the next attempt replaces it

    const rt::SteadyTime deadline = timers.now() + timings.attempt_deadline;
    AttemptEnd end =
        co_await wait_for_host_link(timers, self.rtc().runtime->executor(), bound->status, deadline, held.ended);
    if (end == AttemptEnd::Left) co_return;
    if (end == AttemptEnd::LinkUp) {
      if (!link_up(*manager, held)) co_return;
      manager->watch_runtime(bound->status, generation);
      manager->refresh_crew_status();
      co_return;
    }
    if (!attempt_failed(*manager, held)) co_return;
  }
  if (still_ours(*manager, held)) {
    (void)co_await manager->leave_crew_session(std::string(sentence::kCouldNotReconnect), true);
  }
}

}  // namespace

rt::Task<void> RtcConnector::follow_first_link(std::shared_ptr<CrewManager> manager, std::uint64_t generation) {
  rt::Timers& timers = *rtc_.timers;
  const rt::SteadyTime began = timers.now();
  Held held;
  std::optional<RuntimeStatusReceiver> status;
  manager->with_session([&](CrewSession* s) {
    // A newer start stored its session before this task ran: its link is its own follow-up's.
    if (s == nullptr || s->generation != generation || s->linking) return;
    s->linking = true;
    held = Held{s->view.id, s->generation, s->ended};
    status.emplace(s->runtime.status);
  });
  if (!status) co_return;
  AttemptEnd end = co_await wait_for_host_link(timers, rtc_.runtime->executor(), *status,
                                               began + timings_.attempt_deadline, held.ended);
  if (end == AttemptEnd::Left) co_return;
  // Statuses coalesce: a link that opened and went down before this task looked was lost all the
  // same, and is reconnected rather than taken for one that never opened.
  if (end == AttemptEnd::LinkUp || status->get_and_mark_seen().host_link_opened) {
    if (!link_up(*manager, held)) co_return;
    // The status watcher starts the reconnection when the runtime loses its host, but stays out
    // while this task still holds the session. A loss it saw before the hand-off above is
    // reconnected here; one after it is the watcher's (`linking` lets only one of them run).
    const RuntimeStatus now = status->get_and_mark_seen();
    if (now.ended && now.error == kLostHost) co_await reconnect_to_host(std::move(manager));
    co_return;
  }
  // A link that never opened is not lost: there is nothing to reconnect to, and the pilot is told
  // at the first deadline rather than after a minute of reconnecting to it.
  if (still_ours(*manager, held)) {
    (void)co_await manager->leave_crew_session(std::string(sentence::kCouldNotConnect), true);
  }
}

rt::Task<void> RtcConnector::reconnect_to_host(std::shared_ptr<CrewManager> manager) {
  rt::Timers& timers = *rtc_.timers;
  const rt::SteadyTime began = timers.now();
  Held held;
  std::vector<std::shared_ptr<PeerLink>> stale;
  bool taken = manager->with_session([&](CrewSession* s) {
    if (s == nullptr || s->linking) return false;
    s->linking = true;
    s->reconnecting = true;
    stale = take_links(*s);
    held = Held{s->view.id, s->generation, s->ended};
    return true;
  });
  if (!taken) co_return;
  close_all(stale);
  manager->publish_status_error(std::string(sentence::kReconnecting));
  co_await keep_trying(*this, std::move(manager), std::move(held), began);
}

}  // namespace tre::crew
