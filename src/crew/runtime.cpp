#include "crew/runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "crew/link_inbox.hpp"
#include "crew/runtime_commands.hpp"
#include "crew/runtime_core.hpp"

namespace tre::crew {

namespace {

using namespace std::chrono_literals;

constexpr rt::SteadyDuration kTickPeriod = 50ms;
constexpr rt::SteadyDuration kPingPeriod = 2s;
constexpr std::uint64_t kStatusEveryMs = 250;

// A link whose events the runtime takes, straight from the link's bounded inbox: no queue of the
// runtime's own may grow behind it.
struct EventSource {
  std::uint64_t link_generation = 0;
  std::uint32_t peer = 0;
  LinkEvents inbox;
};

struct Runtime {
  RuntimeCore core;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<rt::Watch<RuntimeStatus>> status;
  std::vector<EventSource> sources;
  std::size_t next_source = 0;  // where the next look for an event starts, so no link starves
  rt::Timers* timers = nullptr;
  rt::asio::any_io_executor executor;
  std::mt19937_64 rng;
  rt::SteadyTime start{};
  std::optional<RuntimeStatus> last_status;
  std::uint64_t last_status_at = 0;

  Runtime(RuntimeCore c, std::shared_ptr<CommandQueue> q, std::shared_ptr<rt::Watch<RuntimeStatus>> s,
          const RuntimeEnv& env)
      : core(std::move(c)), commands(std::move(q)), status(std::move(s)), timers(env.timers),
        executor(env.executor), rng(env.seed ? *env.seed : std::random_device{}()) {}

  // Whole milliseconds since the runtime started.
  std::uint64_t now() const {
    const auto elapsed = timers->now() - start;
    if (elapsed <= rt::SteadyDuration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
};

bool event_waiting(const Runtime& r) {
  return std::any_of(r.sources.begin(), r.sources.end(),
                     [](const EventSource& s) { return s.inbox->size() > 0 || s.inbox->closed(); });
}

void forget_sources(Runtime& r, std::uint32_t peer) {
  std::erase_if(r.sources, [peer](const EventSource& s) { return s.peer == peer; });
}

// The next link event, taking the links in turn. A link whose stream has ended (after its Closed,
// or closed without one) is let go.
std::optional<std::pair<EventSource, LinkEvent>> next_event(Runtime& r) {
  for (std::size_t looked = 0; looked < r.sources.size();) {
    if (r.next_source >= r.sources.size()) r.next_source = 0;
    EventSource& s = r.sources[r.next_source];
    std::optional<LinkEvent> e = s.inbox->try_receive();
    if (e) {
      EventSource from = s;
      if (e->kind == LinkEvent::Kind::Closed) {
        r.sources.erase(r.sources.begin() + static_cast<std::ptrdiff_t>(r.next_source));
      } else {
        ++r.next_source;
      }
      return std::pair(std::move(from), std::move(*e));
    }
    if (s.inbox->closed()) {
      r.sources.erase(r.sources.begin() + static_cast<std::ptrdiff_t>(r.next_source));
      continue;
    }
    ++r.next_source;
    ++looked;
  }
  return std::nullopt;
}

// The status check: at most every 250 ms, published only when it changed.
void check_status(Runtime& r) {
  const std::uint64_t now = r.now();
  if (r.last_status && now - r.last_status_at < kStatusEveryMs) return;
  RuntimeStatus st = r.core.build_status(false);
  if (!r.last_status || st != *r.last_status) r.status->send(st);
  r.last_status = std::move(st);
  r.last_status_at = now;
}

void finish(Runtime& r) {
  r.core.close_links();
  r.status->send(r.core.build_status(true));
  r.status->close();
  r.commands->channel->close();
  // Links handed over but never taken in are closed too, so nothing is left open behind us.
  while (auto left = r.commands->channel->try_receive()) {
    if (auto* added = std::get_if<RuntimeCommand::LinkAdded>(&left->body)) added->link->close();
  }
  r.commands->room.notify();
  r.sources.clear();
}

enum class Step { Go, Skip, End };

Step handle_command(Runtime& r, std::optional<RuntimeCommand> command) {
  if (!command) return Step::End;  // no sending end left
  r.commands->room.notify();
  const std::uint64_t now = r.now();
  return std::visit(
      [&](auto& c) -> Step {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RuntimeCommand::Action>) {
          r.core.run_local_command(LocalCommand{c.action}, now);
        } else if constexpr (std::is_same_v<C, RuntimeCommand::LinkAdded>) {
          const std::uint64_t generation = r.core.add_link(c.peer, c.link);
          // An older link's events would only be stale now.
          forget_sources(r, c.peer);
          if (!c.events) return Step::Go;
          c.events->set_doorbell(r.commands->arrived);
          r.sources.push_back(EventSource{generation, c.peer, std::move(c.events)});
        } else if constexpr (std::is_same_v<C, RuntimeCommand::LinkRemoved>) {
          forget_sources(r, c.peer);
          if (r.core.remove_link(c.peer, now) == RuntimeCore::Outcome::Ended) return Step::End;
        } else if constexpr (std::is_same_v<C, RuntimeCommand::MemberLeft>) {
          r.core.member_left(c.peer, now);
        } else {
          static_assert(std::is_same_v<C, RuntimeCommand::Shutdown>);
          return Step::End;
        }
        return Step::Go;
      },
      command->body);
}

rt::Task<void> run_crew_runtime(std::shared_ptr<Runtime> runtime) {
  Runtime& r = *runtime;
  r.start = r.timers->now();
  r.core.start();
  rt::SteadyTime next_tick = r.start;
  rt::SteadyTime next_ping = r.start;
  CommandQueue& q = *r.commands;

  for (;;) {
    const rt::SteadyTime t = r.timers->now();
    const std::array<bool, 4> ready{t >= next_tick, t >= next_ping, q.channel->size() > 0 || q.channel->closed(),
                                    event_waiting(r)};
    if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
      co_await r.timers->wait_until(std::min(next_tick, next_ping), nullptr, &q.arrived);
      continue;
    }
    // A random first branch each time, so that no busy branch starves the others.
    const std::size_t first = static_cast<std::size_t>(r.rng() % ready.size());
    std::size_t branch = first;
    while (!ready[branch]) branch = (branch + 1) % ready.size();

    Step step = Step::Go;
    switch (branch) {
      case 0:
        r.core.tick(r.now());
        next_tick = rt::next_firing(next_tick, kTickPeriod, r.timers->now());
        break;
      case 1:
        r.core.ping(r.now());
        next_ping = rt::next_firing(next_ping, kPingPeriod, r.timers->now());
        break;
      case 2:
        step = handle_command(r, q.channel->try_receive());
        break;
      default: {
        auto ev = next_event(r);
        if (!ev) break;
        switch (r.core.on_event(ev->first.link_generation, ev->first.peer, ev->second, r.now())) {
          case RuntimeCore::Outcome::Stale: step = Step::Skip; break;
          case RuntimeCore::Outcome::Ended: step = Step::End; break;
          case RuntimeCore::Outcome::Handled: break;
        }
        break;
      }
    }
    if (step == Step::End) break;
    if (step == Step::Go) check_status(r);
  }
  finish(r);
}

}  // namespace

Result<RuntimeHandles, std::string> bind_crew_engine(const RuntimeEnv& env, const StartCrewSim& start_sim,
                                                     std::uint32_t me, crewcore::Seat seat,
                                                     crewcore::Profile profile) {
  auto source = start_sim(profile);
  if (!source) return unexpected(std::move(source).error());
  crewcore::CrewEngine engine = crewcore::new_engine(std::move(profile), me, seat);

  RuntimeStatus initial;
  initial.engine = crewcore::engine_status(engine);
  auto watch = rt::Watch<RuntimeStatus>::make(std::move(initial));

  auto queue = std::make_shared<CommandQueue>();
  queue->channel = rt::Channel<RuntimeCommand>::make(kCommandRoom);

  RuntimeHandles handles{RuntimeCommands(std::make_shared<RuntimeCommands::Shared>(queue)), rt::subscribe(watch)};
  auto runtime = std::make_shared<Runtime>(RuntimeCore(std::move(engine), std::move(*source)), std::move(queue),
                                           std::move(watch), env);
  rt::spawn(env.executor, run_crew_runtime(std::move(runtime)), "crew-runtime");
  return handles;
}

}  // namespace tre::crew
