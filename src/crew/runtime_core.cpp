#include "crew/runtime_core.hpp"

#include <utility>

#include "crewcore/roster.hpp"

namespace tre::crew {

namespace {

using crewcore::CrewError;
using crewcore::CrewPacket;
using crewcore::HandoverMsg;
using crewcore::Intent;
using crewcore::PacketsOrError;
using crewcore::Seat;

Seat seat_of_text(const std::string& text) {
  if (text == "HOST") return Seat::Host;
  if (text == "COPILOT") return Seat::Copilot;
  return Seat::Observer;
}

PacketsOrError one_packet(CrewPacket p) {
  std::vector<CrewPacket> out;
  out.push_back(std::move(p));
  return out;
}

}  // namespace

RuntimeCore::RuntimeCore(crewcore::CrewEngine engine, std::unique_ptr<crewcore::CockpitSource> source)
    : engine_(std::move(engine)), source_(std::move(source)) {}

void RuntimeCore::start() { source_->set_peer_mode(!crewcore::engine_status(engine_).i_am_authority); }

void RuntimeCore::tick(std::uint64_t now) {
  route_packets(crewcore::run_tick(engine_, *source_, now), std::nullopt);
  if (!is_host() && !host_hello_seen_ && hello_sent_at_ && now - *hello_sent_at_ >= kHelloRetryMs) {
    send_hello(now);
  }
}

void RuntimeCore::ping(std::uint64_t now) {
  const auto bytes = encode_link_frame(LinkFrame{LinkFrame::Ping{now}});
  for (auto& [peer, entry] : links_) {
    if (entry.open) entry.link->send(kReliableChannel, bytes);
  }
}

void RuntimeCore::send_hello(std::uint64_t now) {
  hello_sent_at_ = now;
  send_packet_to(0, crewcore::build_hello(engine_));
}

// ---- Sending ------------------------------------------------------------------------------

void RuntimeCore::send_packet_to(std::uint32_t member, const CrewPacket& packet) {
  auto it = links_.find(member);
  if (it == links_.end() || !it->second.open) return;
  it->second.link->send(channel_of(packet), encode_packet_frame(packet));
}

void RuntimeCore::broadcast_packet(const CrewPacket& packet, std::optional<std::uint32_t> except) {
  const std::uint8_t channel = channel_of(packet);
  for (auto& [peer, entry] : links_) {
    if (!entry.open || peer == except) continue;
    entry.link->send(channel, encode_packet_frame(packet));
  }
}

void RuntimeCore::route_packets(std::vector<CrewPacket> packets, std::optional<std::uint32_t> answering) {
  for (const auto& p : packets) {
    const Outgoing target = route_outgoing(engine_.me, authority(), answering, p);
    switch (target.kind) {
      case Outgoing::Kind::To: send_packet_to(target.member, p); break;
      case Outgoing::Kind::Broadcast: broadcast_packet(p, std::nullopt); break;
      case Outgoing::Kind::Drop: break;
    }
  }
}

// ---- Local commands -------------------------------------------------------------------------

PacketsOrError RuntimeCore::action_packets(const CrewAction& action) {
  namespace ca = crew_action;
  crewcore::CrewEngine& e = engine_;
  return std::visit(
      [&](const auto& a) -> PacketsOrError {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ca::OfferControl>) {
          return crewcore::local_handover(e, HandoverMsg{HandoverMsg::Offer{a.to}});
        } else if constexpr (std::is_same_v<A, ca::RequestControl>) {
          return crewcore::local_handover(e, HandoverMsg{HandoverMsg::Request{}});
        } else if constexpr (std::is_same_v<A, ca::AcceptControl>) {
          const HandoverMsg accept{HandoverMsg::Accept{authority()}};
          if (e.roster.i_am_host()) return crewcore::local_handover(e, accept);
          // A guest only asks: the host applies the acceptance and announces the new holder, and
          // this station's roster follows that announcement.
          crewcore::Roster copy = e.roster;
          auto allowed = crewcore::handle_handover(copy, e.me, accept);
          if (!allowed) return crewcore::err(CrewError{CrewError::Denied{allowed.error()}});
          return one_packet(CrewPacket{CrewPacket::Handover{accept}});
        } else if constexpr (std::is_same_v<A, ca::DeclineControl>) {
          return crewcore::local_handover(e, HandoverMsg{HandoverMsg::Decline{}});
        } else if constexpr (std::is_same_v<A, ca::ForceTake>) {
          return crewcore::local_handover(e, HandoverMsg{HandoverMsg::Take{}});
        } else if constexpr (std::is_same_v<A, ca::SetSeat>) {
          return crewcore::local_handover(e, HandoverMsg{HandoverMsg::SetSeat{a.who, seat_of_text(a.seat)}});
        } else if constexpr (std::is_same_v<A, ca::Resync>) {
          if (authority() == e.me) return std::vector<CrewPacket>{};
          return one_packet(CrewPacket{CrewPacket::Intent{Intent{Intent::RequestSnapshot{}}}});
        } else if constexpr (std::is_same_v<A, ca::CopilotSet>) {
          return crewcore::submit_intent(e, Intent{Intent::Set{a.idx, a.value}});
        } else {
          static_assert(std::is_same_v<A, ca::CopilotFire>);
          return crewcore::submit_intent(e, Intent{Intent::Fire{a.idx}});
        }
      },
      action);
}

void RuntimeCore::settle(PacketsOrError result, bool from_request) {
  if (!result) {
    fail(result.error().text(), from_request);
    return;
  }
  engine_.tx_packets += result->size();
  route_packets(std::move(*result), std::nullopt);
}

void RuntimeCore::run_local_command(const LocalCommand& command, std::uint64_t) {
  if (const auto* action = std::get_if<CrewAction>(&command)) {
    PacketsOrError result = action_packets(*action);
    // The pilot's latest request went through: an earlier refusal of theirs no longer describes
    // it. What a received packet or the link reported is not the pilot's to clear.
    if (result && error_from_request_) {
      error_.reset();
      error_from_request_ = false;
    }
    settle(std::move(result), true);
    return;
  }
  const std::uint32_t member = std::get<MemberGone>(command).member;
  const bool seated = engine_.roster.seats.contains(member);
  PacketsOrError result = crewcore::remove_member(engine_, member);
  if (result && seated) {
    // Every other station drops the member from its roster too, before it hears who holds the
    // controls now.
    const auto left = encode_link_frame(LinkFrame{LinkFrame::Left{member}});
    for (auto& [peer, entry] : links_) {
      if (entry.open && peer != member) entry.link->send(kReliableChannel, left);
    }
  }
  settle(std::move(result));
}

void RuntimeCore::member_left(std::uint32_t peer, std::uint64_t now) {
  crewcore::Roster& r = engine_.roster;
  if (is_host()) {
    // The link's removal normally said so already; a member still seated goes now.
    if (r.seats.contains(peer)) run_local_command(MemberGone{peer}, now);
    return;
  }
  // The host is the reference for who holds the controls and announces a new holder itself;
  // a guest only forgets the member's seat and anything pending that names it.
  if (peer == 0 || peer == engine_.me) return;
  r.seats.erase(peer);
  if (r.pending_offer == peer) r.pending_offer.reset();
  if (r.pending_request == peer) r.pending_request.reset();
}

// ---- Links ------------------------------------------------------------------------------

std::uint64_t RuntimeCore::add_link(std::uint32_t peer, std::shared_ptr<PeerLink> link) {
  drop_entry(peer);
  const std::uint64_t generation = next_link_generation_++;
  generations_[peer] = generation;
  links_[peer] = LinkEntry{std::nullopt, std::move(link), false};
  if (!is_host() && peer == 0) {
    // A new host link starts the greeting over.
    host_hello_seen_ = false;
    hello_sent_at_.reset();
  }
  return generation;
}

void RuntimeCore::drop_entry(std::uint32_t peer) {
  auto it = links_.find(peer);
  if (it == links_.end()) return;
  auto link = std::move(it->second.link);
  links_.erase(it);
  link->close();
}

RuntimeCore::Outcome RuntimeCore::remove_link(std::uint32_t peer, std::uint64_t now) {
  drop_entry(peer);
  generations_.erase(peer);
  if (is_host()) {
    run_local_command(MemberGone{peer}, now);
  } else if (peer == 0) {
    // A guest without its host link has nothing to follow and nothing would bring it back,
    // whether the link closed or the session removed it: it ends with the sentence that starts
    // the session's reconnection.
    lose_host();
    return Outcome::Ended;
  }
  return Outcome::Handled;
}

void RuntimeCore::close_links() {
  for (auto& [peer, entry] : links_) entry.link->close();
}

RuntimeCore::Outcome RuntimeCore::on_event(std::uint64_t generation, std::uint32_t peer,
                                           const LinkEvent& event, std::uint64_t now) {
  auto current = generations_.find(peer);
  if (current == generations_.end() || current->second != generation) return Outcome::Stale;
  switch (event.kind) {
    case LinkEvent::Kind::Open: {
      auto it = links_.find(peer);
      if (it != links_.end()) it->second.open = true;
      if (!is_host() && peer == 0) {
        host_link_opened_ = true;
        send_hello(now);
      }
      break;
    }
    case LinkEvent::Kind::Frame:
      on_frame(peer, event.bytes, now);
      break;
    case LinkEvent::Kind::Closed:
      return remove_link(peer, now);
  }
  return Outcome::Handled;
}

// ---- Received frames ------------------------------------------------------------------------

void RuntimeCore::on_frame(std::uint32_t from, const std::vector<std::uint8_t>& bytes, std::uint64_t now) {
  auto frame = decode_link_frame(bytes);
  if (!frame) return;
  auto entry = links_.find(from);
  switch (frame->tag()) {
    case LinkFrame::Tag::Pong: {
      if (entry == links_.end()) return;
      const std::uint64_t sent = std::get<LinkFrame::Pong>(frame->body).time;
      entry->second.rtt = static_cast<std::uint32_t>(now >= sent ? now - sent : 0);
      return;
    }
    case LinkFrame::Tag::Ping: {
      if (entry == links_.end()) return;
      // Answered even before this end saw the link open: the pinging side measures its own link.
      const LinkFrame pong{LinkFrame::Pong{std::get<LinkFrame::Ping>(frame->body).time}};
      entry->second.link->send(kReliableChannel, encode_link_frame(pong));
      return;
    }
    case LinkFrame::Tag::Left:
      // Only the host says who has left.
      if (!is_host() && from == 0) member_left(std::get<LinkFrame::Left>(frame->body).member, now);
      return;
    case LinkFrame::Tag::Packet:
      break;
  }
  auto deliveries = route_inbound(engine_.me, authority(), from,
                                  std::move(std::get<LinkFrame::Packet>(frame->body).packet));
  for (auto& d : deliveries) {
    switch (d.kind) {
      case Delivery::Kind::To: send_packet_to(d.member, d.packet); break;
      case Delivery::Kind::Broadcast: broadcast_packet(d.packet, from); break;
      case Delivery::Kind::Local: deliver_local(from, std::move(d.packet), now); break;
    }
  }
}

void RuntimeCore::deliver_local(std::uint32_t from, CrewPacket packet, std::uint64_t now) {
  std::optional<CrewPacket> intent_copy;
  if (packet.kind() == CrewPacket::Kind::Intent) intent_copy = packet;
  if (!is_host() && from == 0 && packet.kind() == CrewPacket::Kind::Hello) host_hello_seen_ = true;
  auto result = crewcore::handle_packet(engine_, from, *source_, now, std::move(packet));
  if (result) {
    route_packets(std::move(*result), from);
    return;
  }
  if (is_host() && result.error().kind() == CrewError::Kind::NotHoldingControls && authority() != 0 &&
      intent_copy) {
    // The controls moved on while the intent travelled: it goes to the holder after all.
    send_packet_to(authority(), wrap_relay(from, std::move(*intent_copy)));
    return;
  }
  fail(result.error().text());
}

// ---- Status -----------------------------------------------------------------------------

RuntimeStatus RuntimeCore::build_status(bool ended) {
  RuntimeStatus st;
  st.engine = crewcore::engine_status(engine_);
  for (const auto& [peer, entry] : links_) {
    st.links.push_back(PeerLinkInfo{peer, entry.link->state(), entry.rtt, entry.open});
  }
  st.ended = ended;
  st.host_link_opened = host_link_opened_;
  st.error = error_;
  st.sim_warning = source_->status_text();
  return st;
}

}  // namespace tre::crew
