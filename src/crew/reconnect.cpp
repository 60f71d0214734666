// A guest's reconnection to the host after its link went down: the session is kept, and each
// attempt re-reads the session, builds a fresh runtime, links to the host anew and waits for the
// link to open. Waits of 1, 2, 4, 8, 8 ... s; given up when the planned waits would pass 60 s or
// 60 s have passed since it began; 15 s for each attempt's link.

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

bool holds_session(CrewManager& manager, const std::string& id) {
  return manager.with_session([&id](CrewSession* s) { return s != nullptr && s->view.id == id; });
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

enum class AttemptEnd { LinkUp, Failed };

// Waits for the new runtime's link to the host to open, its runtime to end, or the deadline.
rt::Task<AttemptEnd> wait_for_host_link(rt::Timers& timers, rt::asio::any_io_executor ex, RuntimeStatusReceiver status,
                                        rt::SteadyTime deadline) {
  rt::WakeSignal wake;
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(ex, ring_on_change(status, wake, done), "crew-reconnect-watch");
  AttemptEnd end = AttemptEnd::Failed;
  for (;;) {
    RuntimeStatus st = status.get_and_mark_seen();
    if (host_link_open(st)) {
      end = AttemptEnd::LinkUp;
      break;
    }
    if (st.ended) break;
    if (co_await timers.wait_until(deadline, nullptr, &wake) == rt::WaitEnd::Elapsed) break;
  }
  done->store(true);
  co_return end;
}

}  // namespace

rt::Task<void> RtcConnector::reconnect_to_host(std::shared_ptr<CrewManager> manager) {
  rt::Timers& timers = *rtc_.timers;
  const rt::SteadyTime began = timers.now();
  std::string id;
  std::vector<std::shared_ptr<PeerLink>> stale;
  bool ours = manager->with_session([&](CrewSession* s) {
    if (s == nullptr) return false;
    s->reconnecting = true;
    stale = take_links(*s);
    id = s->view.id;
    return true;
  });
  if (!ours) co_return;
  close_all(stale);
  manager->publish_status_error(std::string(sentence::kReconnecting));

  for (std::uint32_t attempt = 0;; ++attempt) {
    auto wait = reconnect_wait(timings_, attempt);
    if (!wait) break;
    co_await timers.sleep_for(*wait);
    if (!holds_session(*manager, id)) co_return;
    if (timers.now() - began >= timings_.reconnect_limit) break;

    auto fresh = co_await manager->api().session(id);
    if (!fresh) {
      if (is_session_gone(fresh.error())) {
        co_await manager->session_not_found(id);
        co_return;
      }
      continue;
    }
    if (fresh->state == CrewSessionState::Ended) {
      if (holds_session(*manager, id)) (void)co_await manager->leave_crew_session(std::string(sentence::kHostEnded), false);
      co_return;
    }
    std::optional<crewcore::Profile> profile;
    std::uint64_t generation = 0;
    manager->with_session([&](CrewSession* s) {
      if (s == nullptr || s->view.id != id) return;
      s->view = *fresh;
      s->seat = fresh->me.seat;
      profile = s->profile;
      generation = manager->take_generation();
    });
    if (!profile) co_return;
    auto bound = bind_crew_engine(manager->options().env, manager->options().start_sim, fresh->me.peer_id,
                                  engine_seat(fresh->me.seat), std::move(*profile));
    if (!bound) {
      // The session stays, still reconnecting, until the pilot leaves it.
      manager->publish_status_error(std::move(bound).error());
      co_return;
    }
    std::optional<RuntimeCommands> replaced;
    bool installed = manager->with_session([&](CrewSession* s) {
      if (s == nullptr || s->view.id != id) return false;
      replaced.emplace(s->runtime.commands);
      s->runtime = *bound;
      s->generation = generation;
      return true;
    });
    if (!installed) {
      stop_runtime(bound->commands);
      co_return;
    }
    stop_runtime(*replaced);

    auto connected = co_await connect_to_host(manager);
    if (!connected) continue;  // the new runtime stays until the next attempt replaces it

    const rt::SteadyTime deadline = timers.now() + timings_.attempt_deadline;
    AttemptEnd end = co_await wait_for_host_link(timers, rtc_.runtime->executor(), bound->status, deadline);
    if (end == AttemptEnd::LinkUp) {
      bool up = manager->with_session([&](CrewSession* s) {
        if (s == nullptr || s->view.id != id) return false;
        s->reconnecting = false;
        return true;
      });
      if (!up) co_return;
      manager->watch_runtime(bound->status, generation);
      manager->refresh_crew_status();
      co_return;
    }
    std::optional<RuntimeCommands> failed;
    manager->with_session([&](CrewSession* s) {
      if (s == nullptr || s->view.id != id) return;
      failed.emplace(s->runtime.commands);
      stale = take_links(*s);
    });
    if (!failed) co_return;
    stop_runtime(*failed);
    close_all(stale);
  }
  if (holds_session(*manager, id)) {
    (void)co_await manager->leave_crew_session(std::string(sentence::kCouldNotReconnect), true);
  }
}

}  // namespace tre::crew
