#pragma once
// Crew stations for signalling tests: a crew manager on the fake airline with the WebRTC
// connector, a stand-in cockpit and a log of every status it publishes.

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crew/manager.hpp"
#include "crew/signalling.hpp"
#include "fixture.hpp"
#include "support/fake_cockpit.hpp"

namespace tre::crew::rtctest {

// Every status a station published, and a way to wait for one that matters.
class StatusLog {
 public:
  void add(const std::optional<CrewSessionStatus>& s) {
    {
      std::lock_guard lock(mutex_);
      all_.push_back(s);
    }
    changed_.notify_all();
  }
  // The first published status, counting from publication number `from`, for which `pred` holds.
  std::optional<CrewSessionStatus> wait_for(const std::function<bool(const std::optional<CrewSessionStatus>&)>& pred,
                                            std::size_t from = 0,
                                            std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<CrewSessionStatus> found;
    bool ok = changed_.wait_for(lock, guard, [&] {
      for (std::size_t i = from; i < all_.size(); ++i) {
        const auto& s = all_[i];
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    if (!ok) return std::nullopt;
    return found;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  std::vector<std::optional<CrewSessionStatus>> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<CrewSessionStatus>> all_;
};

inline bool link_open(const std::optional<CrewSessionStatus>& s, std::uint32_t peer) {
  if (!s) return false;
  for (const auto& l : s->runtime.links) {
    if (l.peer == peer && l.open) return true;
  }
  return false;
}

inline rt::Task<void> note_when(RuntimeStatusReceiver status, std::function<bool(const RuntimeStatus&)> pred,
                                std::shared_ptr<std::promise<bool>> reached) {
  for (;;) {
    const RuntimeStatus now = status.get_and_mark_seen();
    if (pred(now)) break;
    if (now.ended || !co_await status.changed()) {
      reached->set_value(false);
      co_return;
    }
  }
  reached->set_value(true);
}

// Whether the runtime of the session `manager` holds now reaches `pred`. Its own status, not the
// publications: a runtime replaced meanwhile may have published a link that is gone since.
inline bool runtime_reaches(rt::Runtime& runtime, CrewManager& manager, std::function<bool(const RuntimeStatus&)> pred) {
  auto status = manager.with_session(
      [](CrewSession* s) { return s ? std::optional<RuntimeStatusReceiver>(s->runtime.status) : std::nullopt; });
  if (!status) return false;
  auto reached = std::make_shared<std::promise<bool>>();
  auto answer = reached->get_future();
  rt::spawn(runtime.executor(), note_when(*status, std::move(pred), reached), "test-runtime-reaches");
  // The bound only keeps a broken build from hanging the suite.
  return answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready && answer.get();
}

inline std::function<bool(const RuntimeStatus&)> link_open_to(std::uint32_t peer) {
  return [peer](const RuntimeStatus& st) {
    for (const auto& l : st.links) {
      if (l.peer == peer && l.open) return true;
    }
    return false;
  };
}

struct CrewStation {
  std::shared_ptr<CrewManager> manager;
  std::shared_ptr<RtcConnector> connector;
  std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
};

struct StationTimers {
  rt::Timers* runtime = &rt::real_timers();  // the crew runtime's ticks and pings
  rt::Timers* rtc = &rt::real_timers();      // signalling, reconnection and the link monitors
};

inline CrewStation make_station(testing::Airline& airline, std::string name, std::int64_t number, StationTimers timers = {},
                                RtcTimings timings = {}) {
  CrewStation st;
  RtcContext rtc;
  rtc.runtime = &airline.runtime;
  rtc.timers = timers.rtc;
  rtc.local_addresses = {"127.0.0.1"};
  st.connector = std::make_shared<RtcConnector>(rtc, timings);
  CrewManagerOptions o;
  o.api = airline.crew_api(airline.sign_in(std::move(name), number));
  o.start_sim = [](const crewcore::Profile&) -> Result<std::unique_ptr<crewcore::CockpitSource>, std::string> {
    return std::unique_ptr<crewcore::CockpitSource>(std::make_unique<crewcore::testing::FakeCockpit>());
  };
  o.env = RuntimeEnv{airline.runtime.executor(), timers.runtime, std::nullopt};
  o.connector = st.connector;
  o.aircraft_title = [] { return std::optional<std::string>("Test Jet"); };
  o.active_pirep = [] { return std::optional<std::string>(); };
  st.manager = CrewManager::create(std::move(o));
  auto log = st.log;
  st.manager->set_crew_session_emitter([log](const std::optional<CrewSessionStatus>& s) { log->add(s); });
  return st;
}

}  // namespace tre::crew::rtctest
