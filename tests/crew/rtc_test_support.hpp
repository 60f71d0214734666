#pragma once
// Real peer links on loopback for tests: a pair is wired by handing each side's outgoing signals
// straight to the other side, as the mailbox would.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "crew/rtc/rtc_link.hpp"

namespace tre::crew::rtctest {

// How long a test waits for something the network must do before it calls the test failed
// rather than hang; a healthy loopback link does everything in milliseconds.
inline constexpr std::chrono::seconds kGuard{30};

// Applies every signal from `from` to `to` in order, until the queue closes or `to` is gone.
inline rt::Task<void> deliver_signals(std::shared_ptr<LinkSignals> from, std::weak_ptr<RtcLink> to) {
  for (;;) {
    std::optional<OutgoingSignal> s = co_await from->receive();
    if (!s) co_return;
    auto link = to.lock();
    if (!link) co_return;
    switch (s->kind) {
      case LinkSignalKind::Offer:
        co_await link->answer_offer(s->payload);
        break;
      case LinkSignalKind::Answer:
        co_await link->apply_answer(s->payload);
        break;
      case LinkSignalKind::Candidate:
        co_await link->add_remote_candidate(s->payload);
        break;
    }
  }
}

// Waits (on the calling thread) for the next value of a task, giving up after kGuard.
template <class T>
std::optional<T> wait_task(rt::Runtime& rt, rt::Task<T> task, std::chrono::seconds guard = kGuard) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt::spawn(rt.executor(),
            [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
              p->set_value(co_await std::move(t));
            }(std::move(task), promise),
            "test-wait");
  if (future.wait_for(guard) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Waits for a task without a value; false when it did not end within the guard.
inline bool wait_done(rt::Runtime& rt, rt::Task<void> task, std::chrono::seconds guard = kGuard) {
  auto wrapped = [](rt::Task<void> t) -> rt::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task));
  return wait_task(rt, std::move(wrapped), guard).has_value();
}

inline std::optional<LinkEvent> next_event(rt::Runtime& rt, const LinkEvents& events,
                                           std::chrono::seconds guard = kGuard) {
  auto r = wait_task(rt, events->receive(), guard);
  if (!r) return std::nullopt;
  return *r;
}

struct Station {
  std::shared_ptr<RtcLink> link;
  LinkEvents events;
  std::shared_ptr<LinkSignals> signals;
};

inline std::optional<Station> open_station(rt::Runtime& rt, RtcContext ctx, std::vector<IceServerEntry> servers,
                                           bool initiator) {
  auto r = wait_task(rt, open_peer_connection(ctx, std::move(servers), initiator));
  if (!r || !*r) return std::nullopt;
  auto& opened = **r;
  return Station{opened.link, opened.events, opened.signals};
}

// Starts the two signal paths between a guest (initiator) and a host (answering side).
inline void wire(rt::Runtime& rt, const Station& guest, const Station& host) {
  rt::spawn(rt.executor(), deliver_signals(guest.signals, host.link), "test-signals");
  rt::spawn(rt.executor(), deliver_signals(host.signals, guest.link), "test-signals");
}

// A guest and a host on loopback, signalled to each other, with both ends open; none when either
// did not open within `guard`. What the benchmarks measure over.
struct OpenPair {
  Station host;
  Station guest;
};
inline std::optional<OpenPair> open_loopback_pair(rt::Runtime& rt, std::chrono::seconds guard = kGuard) {
  RtcContext ctx;
  ctx.runtime = &rt;
  ctx.timers = &rt::real_timers();
  ctx.local_addresses = {"127.0.0.1"};
  ctx.silence_limit = std::chrono::hours(1);
  auto host = open_station(rt, ctx, {}, false);
  auto guest = open_station(rt, ctx, {}, true);
  if (!host || !guest) return std::nullopt;
  wire(rt, *guest, *host);
  if (!next_event(rt, guest->events, guard) || !next_event(rt, host->events, guard)) return std::nullopt;
  return OpenPair{std::move(*host), std::move(*guest)};
}

}  // namespace tre::crew::rtctest
