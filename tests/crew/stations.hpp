#pragma once
// Crew stations side by side in one process: each a crew manager behind its own command bridge,
// signed in to the fake airline as its own pilot, with a stand-in cockpit. The stations reach each
// other through an exchange that plays the part of signalling: a guest's link to the host is a
// loopback link, and a station's signalling polls the service once each time the test pokes it.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_tasks.hpp"
#include "app/commands.hpp"
#include "app/crew_commands.hpp"
#include "crew/loopback_link.hpp"
#include "crew/manager.hpp"
#include "fixture.hpp"
#include "support/fake_cockpit.hpp"

// A namespace of its own: other crew test headers define a `Station` of their own in
// tre::crew::testing, and one test binary must not hold two classes of one name.
namespace tre::crew::manager_testing {

using testing::Airline;

class Exchange final : public CrewConnector {
 public:
  rt::Task<void> run_signalling(std::shared_ptr<CrewManager> manager, rt::StopSignal ended) override {
    auto [id, host] = manager->with_session([](CrewSession* s) {
      return std::pair(s ? s->view.id : std::string(), s && s->seat == CrewSeat::Host);
    });
    rt::WakeSignal poke = poke_of(manager.get());
    if (host) {
      std::lock_guard lock(mutex_);
      hosts_[id] = manager;
    }
    std::int64_t cursor = 0;
    for (;;) {
      co_await idle_.wait_until(rt::SteadyTime::max(), &ended, &poke);
      if (ended.stop_requested()) co_return;
      auto polled = co_await manager->api().signals(id, cursor);
      if (!polled) {
        if (is_session_gone(polled.error())) co_await manager->session_not_found(id);
        if (is_session_gone(polled.error())) co_return;
        continue;
      }
      for (const auto& signal : polled->signals) {
        cursor = std::max(cursor, signal.id);
        if (signal.kind == CrewSignalKind::Bye) co_await manager->drop_peer_link(signal.from);
      }
      CrewSessionView view = polled->session;
      if (!co_await manager->take_session_record(id, std::move(view))) co_return;
    }
  }

  // As a WebRTC guest does, the guest takes its link before the host hears of it: a join that a
  // newer one replaced meanwhile reaches no host and so cannot take the newer one's place there.
  rt::Task<Result<void, std::string>> connect_to_host(std::shared_ptr<CrewManager> guest,
                                                      std::uint64_t generation) override {
    auto current = [generation](CrewSession* s) { return s != nullptr && s->generation == generation; };
    auto [id, me] = guest->with_session([&](CrewSession* s) {
      return current(s) ? std::pair(s->view.id, s->view.me.peer_id) : std::pair(std::string(), 0u);
    });
    if (id.empty()) co_return unexpected(std::string(sentence::kNoSession));
    std::shared_ptr<CrewManager> host;
    {
      std::lock_guard lock(mutex_);
      if (auto it = hosts_.find(id); it != hosts_.end()) host = it->second.lock();
    }
    if (!host) co_return unexpected(std::string("The host is not reachable."));
    LoopbackEnds ends = make_loopback_link(me);
    auto at_guest = co_await guest->register_peer_link(0, ends.second, ends.second_events, generation);
    if (!at_guest) co_return unexpected(std::move(at_guest).error());
    if (!guest->with_session(current)) {
      ends.second->close();
      co_return unexpected(std::string(sentence::kNoSession));
    }
    {
      std::lock_guard lock(mutex_);
      links_[{id, me}] = ends;
    }
    const std::uint64_t host_generation = host->with_session([](CrewSession* s) { return s ? s->generation : 0; });
    auto at_host = co_await host->register_peer_link(me, ends.first, ends.first_events, host_generation);
    if (!at_host) {
      ends.second->close();
      co_return unexpected(std::move(at_host).error());
    }
    ends.first->open();
    ends.second->open();
    co_return Result<void, std::string>{};
  }

  rt::Task<void> follow_first_link(std::shared_ptr<CrewManager>, std::uint64_t) override { co_return; }

  rt::Task<void> reconnect_to_host(std::shared_ptr<CrewManager>) override {
    ++reconnects;
    co_return;
  }

  // Both ends of the link between the host of session `id` and its member `member`.
  LoopbackEnds link_of(const std::string& id, std::uint32_t member) {
    std::lock_guard lock(mutex_);
    return links_.at({id, member});
  }

  // The station's signalling polls the service once more.
  void poke(CrewManager& manager) { poke_of(&manager).notify(); }

  std::atomic<int> reconnects{0};

 private:
  rt::WakeSignal poke_of(CrewManager* m) {
    std::lock_guard lock(mutex_);
    return pokes_[m];
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<CrewManager>> hosts_;
  std::map<std::pair<std::string, std::uint32_t>, LoopbackEnds> links_;
  std::map<CrewManager*, rt::WakeSignal> pokes_;
  rt::ManualTimers idle_;  // never advanced: signalling waits only for a poke or the session's end
};

// A stand-in cockpit that holds the runtime inside its next status call once the test arms it,
// until the test lets it go: a runtime busy for as long as the test likes.
struct Hold {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class HeldCockpit final : public crewcore::testing::FakeCockpit {
 public:
  explicit HeldCockpit(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::optional<std::string> status_text() override {
    if (hold_->armed.exchange(false)) {
      hold_->entered.set_value();
      hold_->released.wait();
    }
    return FakeCockpit::status_text();
  }

 private:
  std::shared_ptr<Hold> hold_;
};

struct Station {
  Station(Airline& airline, std::shared_ptr<Exchange> exchange, std::string name, std::int64_t number,
          StartCrewSim start_sim = {})
      : runtime(airline.runtime) {
    CrewManagerOptions o;
    o.api = airline.crew_api(airline.sign_in(std::move(name), number));
    o.start_sim = start_sim ? std::move(start_sim) : [](const crewcore::Profile&) {
      return Result<std::unique_ptr<crewcore::CockpitSource>, std::string>(
          std::make_unique<crewcore::testing::FakeCockpit>());
    };
    o.env.executor = airline.runtime.executor();
    o.connector = std::move(exchange);
    o.aircraft_title = [this] { return title; };
    o.active_pirep = [this] { return pirep; };
    manager = CrewManager::create(std::move(o));
    manager->set_crew_session_emitter([this](const std::optional<CrewSessionStatus>& s) {
      std::lock_guard lock(mutex);
      published.push_back(s);
      changed.notify_all();
    });
    app::add_crew_commands(bridge, airline.runtime, manager);
  }

  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  // The station leaves its session as the program does at exit (no word to the others), so the
  // session's tasks end before the runtime goes; they publish to nobody from now on.
  ~Station() {
    manager->set_crew_session_emitter({});
    (void)rt::block_on(runtime, manager->leave_crew_session(std::nullopt, false));
  }

  // The command's answer through the bridge: "ok <json>" or "err <sentence>".
  std::string call(const std::string& name, const std::string& args = "{}") {
    std::promise<app::Answer> answered;
    auto future = answered.get_future();
    app::CommandMessage msg{name, json::Json::parse(args),
                            app::Reply([p = std::make_shared<std::promise<app::Answer>>(std::move(answered))](
                                           app::Answer a) { p->set_value(std::move(a)); })};
    if (!bridge.dispatch(msg)) return "not a command";
    app::Answer a = future.get();
    return a ? "ok " + *a : "err " + a.error().message;
  }

  // Blocks until a published status satisfies `pred`; gives that status. The bound only keeps a
  // broken build from hanging the suite: a status that never comes fails the test.
  // Only statuses published from `from` on count (see mark()).
  std::optional<CrewSessionStatus> wait_for(const std::function<bool(const std::optional<CrewSessionStatus>&)>& pred,
                                            std::size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<CrewSessionStatus> found;
    const bool seen = changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = from; i < published.size(); ++i) {
        const auto& s = published[i];
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    if (!seen) throw std::runtime_error("no published status came that the test waited for");
    return found;
  }

  // How many statuses were published so far.
  std::size_t mark() {
    std::lock_guard lock(mutex);
    return published.size();
  }

  std::vector<std::optional<CrewSessionStatus>> statuses() {
    std::lock_guard lock(mutex);
    return published;
  }

  rt::Runtime& runtime;
  std::optional<std::string> title;
  std::optional<std::string> pirep;
  std::shared_ptr<CrewManager> manager;
  app::CommandBridge bridge;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<CrewSessionStatus>> published;
};

// Predicates on published statuses.
inline bool links_open(const std::optional<CrewSessionStatus>& s, std::size_t count) {
  if (!s || s->runtime.links.size() != count) return false;
  for (const auto& l : s->runtime.links) {
    if (!l.open) return false;
  }
  return true;
}

inline bool holder_is(const std::optional<CrewSessionStatus>& s, std::uint32_t member) {
  return s && !s->runtime.ended && s->runtime.engine.session.authority == member;
}

}  // namespace tre::crew::manager_testing
