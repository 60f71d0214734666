#pragma once
// Crew stations in one test: each a real crew runtime with a stand-in cockpit, joined to the host
// by loopback links. Everything runs on one io_context driven by the test thread, on manual time:
// `settle` runs every task that can go on, `run_for` moves the clock from one due timer to the
// next, so a test sees each step of every station in a fixed order and never sleeps.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/channel.hpp"
#include "core/interval.hpp"
#include "crew/loopback_link.hpp"
#include "crew/runtime.hpp"
#include "support/fake_cockpit.hpp"
#include "support/test_profile.hpp"

namespace tre::crew::testing {

using crewcore::testing::FakeCockpit;

// The runtime owns its cockpit source; the test looks at the same cockpit through its own handle.
class SharedCockpit final : public crewcore::CockpitSource {
 public:
  explicit SharedCockpit(std::shared_ptr<FakeCockpit> c) : c_(std::move(c)) {}
  crewcore::SimResult<double> read_var(std::string_view n, std::string_view u) override { return c_->read_var(n, u); }
  crewcore::SimResult<void> write_var(std::string_view n, std::string_view u, double v) override {
    return c_->write_var(n, u, v);
  }
  crewcore::SimResult<void> execute(std::string_view code) override { return c_->execute(code); }
  crewcore::SimResult<void> press_step(const crewcore::Step& s, std::int32_t d, std::uint32_t n) override {
    return c_->press_step(s, d, n);
  }
  std::string aircraft_title() override { return c_->aircraft_title(); }
  void set_peer_mode(bool following) override { c_->set_peer_mode(following); }
  std::optional<std::string> status_text() override { return c_->status_text(); }

 private:
  std::shared_ptr<FakeCockpit> c_;
};

struct Publication {
  std::uint64_t at_ms = 0;  // rig time
  RuntimeStatus status;
};

struct Station {
  std::uint32_t id = 0;
  std::shared_ptr<FakeCockpit> cockpit = std::make_shared<FakeCockpit>();
  std::optional<RuntimeCommands> commands;
  std::optional<RuntimeStatusReceiver> status;
  std::vector<Publication> published;  // every status the runtime published, in order

  const RuntimeStatus& last() const { return published.back().status; }
  const crewcore::RosterStatus& roster() const { return last().engine.session; }
};

class CrewRig {
 public:
  boost::asio::io_context io;
  rt::ManualTimers timers;
  rt::SteadyTime t0 = timers.now();

  CrewRig() = default;
  CrewRig(const CrewRig&) = delete;
  CrewRig& operator=(const CrewRig&) = delete;
  ~CrewRig() {
    // Every runtime ends once its last sender is gone; let them and their helpers finish.
    for (auto& [id, s] : stations_) s->commands.reset();
    settle();
  }

  // A station of member `id` in `seat`, started (its first tick and ping are due at once).
  Station& add(std::uint32_t id, crewcore::Seat seat, crewcore::Profile profile = crewcore::testing::test_profile()) {
    auto s = std::make_unique<Station>();
    s->id = id;
    crewcore::testing::wire_test_cockpit(*s->cockpit);
    const std::shared_ptr<FakeCockpit> cockpit = s->cockpit;
    const StartCrewSim start = [cockpit](const crewcore::Profile&) {
      return Result<std::unique_ptr<crewcore::CockpitSource>, std::string>(
          std::unique_ptr<crewcore::CockpitSource>(std::make_unique<SharedCockpit>(cockpit)));
    };
    RuntimeEnv env{io.get_executor(), &timers, 42 + id};
    auto handles = bind_crew_engine(env, start, id, seat, std::move(profile));
    EXPECT_TRUE(handles.ok());
    s->commands.emplace(handles->commands);
    s->status.emplace(handles->status);
    Station& ref = *s;
    stations_[id] = std::move(s);
    rt::spawn(io.get_executor(), record(&ref, *ref.status, this), "status-recorder");
    return ref;
  }

  Station& operator[](std::uint32_t id) { return *stations_.at(id); }

  // Hands a new link between `guest` and the host to both runtimes; both ends open unless told.
  LoopbackEnds connect(std::uint32_t guest, bool open_host_end = true, bool open_guest_end = true) {
    auto link = make_loopback_link(guest);
    command(0, RuntimeCommand::LinkAdded(guest, link.first, link.first_events));
    command(guest, RuntimeCommand::LinkAdded(0, link.second, link.second_events));
    if (open_host_end) link.first->open();
    if (open_guest_end) link.second->open();
    settle();
    return link;
  }

  // A command that must fit in the channel.
  void command(std::uint32_t id, RuntimeCommand c) {
    EXPECT_EQ((*this)[id].commands->try_send(std::move(c)), rt::SendResult::Sent);
    settle();
  }
  void action(std::uint32_t id, CrewAction a) { command(id, RuntimeCommand::Action(std::move(a))); }

  // Runs every task that can go on, until all of them wait.
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  // Moves the clock on by `d`, stopping at every due timer on the way.
  void run_for(std::chrono::milliseconds d) {
    const rt::SteadyTime end = timers.now() + d;
    settle();
    for (;;) {
      auto next = timers.next_deadline();
      if (!next || *next > end) break;
      if (*next > timers.now()) timers.advance(*next - timers.now());
      settle();
    }
    if (end > timers.now()) timers.advance(end - timers.now());
    settle();
  }

  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timers.now() - t0).count());
  }

 private:
  static rt::Task<void> record(Station* s, RuntimeStatusReceiver receiver, CrewRig* rig) {
    for (;;) {
      const bool more = co_await receiver.changed();
      if (!more) break;
      Publication p;
      p.at_ms = rig->now_ms();
      p.status = receiver.get_and_mark_seen();
      s->published.push_back(std::move(p));
    }
  }

  std::map<std::uint32_t, std::unique_ptr<Station>> stations_;
};

}  // namespace tre::crew::testing
