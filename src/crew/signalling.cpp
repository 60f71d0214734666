// The session's signalling task, the links' signal forwarders and the guest's link to the host.

#include "crew/signalling.hpp"

#include <algorithm>

#include "api/errors.hpp"
#include "crew/manager.hpp"

namespace tre::crew {

namespace {

// What one round needs to know of the stored session, copied under its lock.
struct RoundInfo {
  std::string id;
  bool host = false;
  rt::StopSignal ended;
  std::uint64_t generation = 0;
};

std::optional<RoundInfo> round_info(CrewManager& manager) {
  return manager.with_session([](CrewSession* s) -> std::optional<RoundInfo> {
    if (s == nullptr) return std::nullopt;
    return RoundInfo{s->view.id, s->seat == CrewSeat::Host, s->ended, s->generation};
  });
}

CrewSignalKind mailbox_kind(LinkSignalKind kind) {
  switch (kind) {
    case LinkSignalKind::Offer:
      return CrewSignalKind::Offer;
    case LinkSignalKind::Answer:
      return CrewSignalKind::Answer;
    case LinkSignalKind::Candidate:
      break;
  }
  return CrewSignalKind::Candidate;
}

// Posts a link's outgoing signals in queue order, one at a time, until the link's queue closes
// or the session ends.
rt::Task<void> forward_signals(std::shared_ptr<CrewManager> manager, rt::Timers* timers, RetryPlan plan,
                               std::string id, std::shared_ptr<LinkSignals> signals, std::uint32_t peer,
                               rt::StopSignal ended) {
  for (;;) {
    std::optional<OutgoingSignal> next = co_await signals->receive();
    if (!next || ended.stop_requested()) co_return;
    co_await send_signal(manager, *timers, plan, id, peer, mailbox_kind(next->kind), std::move(next->payload), ended);
  }
}

CrewSeat mailbox_seat(crewcore::Seat s) {
  switch (s) {
    case crewcore::Seat::Host:
      return CrewSeat::Host;
    case crewcore::Seat::Copilot:
      return CrewSeat::Copilot;
    case crewcore::Seat::Observer:
      break;
  }
  return CrewSeat::Observer;
}

}  // namespace

std::vector<IceServerEntry> ice_server_entries(const CrewIceServers& servers) {
  std::vector<IceServerEntry> out;
  for (const auto& s : servers.ice_servers) {
    out.push_back(IceServerEntry{s.urls, s.username.value_or(""), s.credential.value_or("")});
  }
  return out;
}

bool signal_sender_allowed(const CrewSessionView& view, std::uint32_t from) {
  if (from == view.me.peer_id) return false;
  bool member = std::any_of(view.members.begin(), view.members.end(),
                            [from](const CrewMemberView& m) { return m.peer_id == from; });
  if (!member) return false;
  // The star: guests only hear from the host; the host hears from guests (never from "itself").
  return view.me.seat == CrewSeat::Host ? from != 0 : from == 0;
}

void MemberArrivals::note(const CrewSessionView& view, rt::SteadyTime now) {
  std::map<std::uint32_t, rt::SteadyTime> next;
  for (const auto& m : view.members) {
    auto it = since_.find(m.peer_id);
    next[m.peer_id] = it == since_.end() ? now : it->second;
  }
  since_ = std::move(next);
}

std::set<std::uint32_t> MemberArrivals::recent(rt::SteadyTime now, std::chrono::milliseconds window) const {
  std::set<std::uint32_t> out;
  for (const auto& [peer, since] : since_) {
    if (now - since < window) out.insert(peer);
  }
  return out;
}

std::chrono::milliseconds poll_delay(const RtcTimings& t, const CrewSessionView& view,
                                     const std::vector<PeerLinkInfo>& links, const std::set<std::uint32_t>& recent) {
  auto linked = [&links](std::uint32_t peer) {
    return std::any_of(links.begin(), links.end(), [peer](const PeerLinkInfo& l) { return l.peer == peer && l.open; });
  };
  bool settled = !links.empty() && std::all_of(links.begin(), links.end(), [](const PeerLinkInfo& l) { return l.open; });
  if (view.me.seat != CrewSeat::Host) return settled ? t.poll_settled : t.poll_unsettled;
  // The host also waits for members the record lists but no link serves yet: a guest that has
  // just joined, whose offer is on its way. Only for a while: a member that crashed stays listed
  // online, and the host must not poll fast for the rest of the session.
  const bool member_waiting = std::any_of(view.members.begin(), view.members.end(), [&](const CrewMemberView& m) {
    return m.peer_id != view.me.peer_id && m.online && !linked(m.peer_id) && recent.contains(m.peer_id);
  });
  if (member_waiting || (!links.empty() && !settled)) return t.poll_unsettled;
  return t.poll_host;
}

rt::Task<void> send_signal(std::shared_ptr<CrewManager> manager, rt::Timers& timers, RetryPlan plan, std::string id,
                           std::uint32_t to, CrewSignalKind kind, std::string payload, rt::StopSignal ended) {
  auto post = [&manager, &id, to, kind, &payload]() { return manager->api().post_signal(id, to, kind, payload); };
  (void)co_await with_retries<Json>(timers, plan, post, &ended);
}

RtcConnector::RtcConnector(RtcContext rtc, RtcTimings timings) : rtc_(std::move(rtc)), timings_(timings) {}

namespace {

// Hands a new link to the session that asked for it (`info`, as it was when the task began) and
// to its runtime, and starts its signal forwarder. A session that has moved on meanwhile gets
// nothing: the link is closed without a single signal sent.
rt::Task<Result<void, std::string>> register_link(std::shared_ptr<CrewManager> manager, const RtcConnector& self,
                                                  const RoundInfo& info, std::uint32_t peer, OpenedLink opened) {
  std::shared_ptr<PeerLink> link = opened.link;
  auto registered = co_await manager->register_peer_link(peer, link, opened.events, info.generation);
  if (!registered) {
    link->close();
    co_return registered;
  }
  rt::spawn(self.rtc().runtime->executor(),
            forward_signals(manager, self.rtc().timers, self.timings().signal_retries, info.id, opened.signals,
                            peer, info.ended),
            "crew-signal-forwarder");
  co_return Result<void, std::string>{};
}

std::shared_ptr<RtcLink> link_of(CrewManager& manager, std::uint32_t peer) {
  return manager.with_session([peer](CrewSession* s) -> std::shared_ptr<RtcLink> {
    if (s == nullptr) return nullptr;
    auto it = s->links.find(peer);
    if (it == s->links.end()) return nullptr;
    return std::dynamic_pointer_cast<RtcLink>(it->second);
  });
}

// Applies one mailbox signal; a signal that does not apply is dropped without a trace.
rt::Task<void> handle_signal(std::shared_ptr<CrewManager> manager, const RtcConnector& self, const RoundInfo& info,
                             CrewSignalIn signal) {
  const std::uint32_t from = signal.from;
  if (signal.kind == CrewSignalKind::Bye) {
    co_await manager->drop_peer_link(from);
    co_return;
  }
  const bool offer = signal.kind == CrewSignalKind::Offer;
  // A new offer always replaces the guest's link.
  if (info.host && offer) co_await manager->drop_peer_link(from);
  std::shared_ptr<RtcLink> link = link_of(*manager, from);
  if (!link) {
    if (!(info.host && offer)) co_return;
    auto ice = co_await manager->api().ice_servers(info.id);
    if (!ice) co_return;
    auto opened = co_await open_peer_connection(self.rtc(), ice_server_entries(*ice), false);
    if (!opened) co_return;
    link = opened->link;
    auto registered = co_await register_link(manager, self, info, from, std::move(*opened));
    if (!registered) co_return;
  }
  switch (signal.kind) {
    case CrewSignalKind::Offer:
      co_await link->answer_offer(std::move(signal.payload));
      break;
    case CrewSignalKind::Answer:
      co_await link->apply_answer(std::move(signal.payload));
      break;
    case CrewSignalKind::Candidate:
      co_await link->add_remote_candidate(std::move(signal.payload));
      break;
    case CrewSignalKind::Bye:
      break;
  }
}

// The host keeps the service's record of the controls holder and the seats in step with its
// engine; a post that fails is simply made again at the next poll while the difference lasts.
rt::Task<void> host_duties(std::shared_ptr<CrewManager> manager, std::string id, CrewSessionView view) {
  auto roster = manager->with_session([](CrewSession* s) -> std::optional<crewcore::RosterStatus> {
    if (s == nullptr) return std::nullopt;
    auto status = s->runtime.status;
    return status.get_and_mark_seen().engine.session;
  });
  if (!roster) co_return;
  if (view.authority_peer != roster->authority) (void)co_await manager->api().transfer(id, roster->authority);
  for (const auto& [member, seat] : roster->seats) {
    if (member == 0) continue;
    auto it = std::find_if(view.members.begin(), view.members.end(),
                           [member](const CrewMemberView& m) { return m.peer_id == member; });
    if (it == view.members.end()) continue;
    CrewSeat wanted = mailbox_seat(seat);
    if (it->seat != wanted) (void)co_await manager->api().seat(id, member, wanted);
  }
}

}  // namespace

rt::Task<void> RtcConnector::run_signalling(std::shared_ptr<CrewManager> manager, rt::StopSignal ended) {
  std::int64_t cursor = 0;
  MemberArrivals arrivals;
  for (;;) {
    if (ended.stop_requested()) co_return;
    auto info = round_info(*manager);
    if (!info) co_return;
    auto polled = co_await manager->api().signals(info->id, cursor);
    if (ended.stop_requested()) co_return;
    if (polled) {
      for (auto& signal : polled->signals) {
        // Consumed before it is handled: a signal that fails to apply never comes back.
        cursor = std::max(cursor, signal.id);
        if (!signal_sender_allowed(polled->session, signal.from)) continue;
        co_await handle_signal(manager, *this, *info, std::move(signal));
      }
      CrewSessionView view = polled->session;
      bool still = co_await manager->take_session_record(info->id, std::move(view));
      if (!still) co_return;
      if (info->host) co_await host_duties(manager, info->id, polled->session);
    } else if (is_session_gone(polled.error())) {
      co_await manager->session_not_found(info->id);
      co_return;
    }
    const rt::SteadyTime now = rtc_.timers->now();
    auto delay = manager->with_session([&](CrewSession* s) -> std::optional<std::chrono::milliseconds> {
      if (s == nullptr) return std::nullopt;
      arrivals.note(s->view, now);
      auto status = s->runtime.status;
      return poll_delay(timings_, s->view, status.get_and_mark_seen().links,
                        arrivals.recent(now, timings_.member_wait));
    });
    if (!delay) co_return;
    bool slept = co_await rtc_.timers->sleep_for(*delay, &ended);
    if (!slept) co_return;
  }
}

rt::Task<Result<void, std::string>> RtcConnector::connect_to_host(std::shared_ptr<CrewManager> manager,
                                                                  std::uint64_t generation) {
  auto info = round_info(*manager);
  if (!info || info->generation != generation) co_return unexpected(std::string(sentence::kNoSession));
  auto ice = co_await manager->api().ice_servers(info->id);
  if (!ice) co_return unexpected(api::api_error_text(ice.error()));
  auto opened = co_await open_peer_connection(rtc_, ice_server_entries(*ice), true);
  if (!opened) co_return unexpected(std::string(setup_error_text(opened.error())));
  co_return co_await register_link(manager, *this, *info, 0, std::move(*opened));
}

}  // namespace tre::crew
