#include "crew/frames.hpp"

#include <utility>

#include "crew/peer_link.hpp"

namespace tre::crew {

namespace {

using crewcore::CrewPacket;
using Kind = CrewPacket::Kind;

constexpr std::size_t kTimeBytes = 8;

std::vector<std::uint8_t> time_frame(LinkFrame::Tag tag, std::uint64_t time) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + kTimeBytes);
  out.push_back(static_cast<std::uint8_t>(tag));
  for (std::size_t i = 0; i < kTimeBytes; ++i) out.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
  return out;
}

constexpr std::size_t kMemberBytes = 4;

std::vector<std::uint8_t> member_frame(std::uint32_t member) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + kMemberBytes);
  out.push_back(static_cast<std::uint8_t>(LinkFrame::Tag::Left));
  for (std::size_t i = 0; i < kMemberBytes; ++i) out.push_back(static_cast<std::uint8_t>(member >> (8 * i)));
  return out;
}

std::uint64_t read_time(std::span<const std::uint8_t> body) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kTimeBytes; ++i) v |= static_cast<std::uint64_t>(body[i]) << (8 * i);
  return v;
}

bool is_holder_data(Kind k) {
  switch (k) {
    case Kind::Physics:
    case Kind::Controls:
    case Kind::StateValue:
    case Kind::StateValues:
    case Kind::Event:
    case Kind::Snapshot:
    case Kind::Clock:
    case Kind::Weather:
      return true;
    default:
      return false;
  }
}

Delivery local(CrewPacket p) { return Delivery{Delivery::Kind::Local, 0, std::move(p)}; }
Delivery to(std::uint32_t member, CrewPacket p) { return Delivery{Delivery::Kind::To, member, std::move(p)}; }
Delivery broadcast(CrewPacket p) { return Delivery{Delivery::Kind::Broadcast, 0, std::move(p)}; }

}  // namespace

std::vector<std::uint8_t> encode_packet_frame(const CrewPacket& packet) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(LinkFrame::Tag::Packet));
  crewcore::encode_packet_into(packet, out);
  return out;
}

std::vector<std::uint8_t> encode_link_frame(const LinkFrame& frame) {
  if (const auto* p = std::get_if<LinkFrame::Packet>(&frame.body)) return encode_packet_frame(p->packet);
  if (const auto* ping = std::get_if<LinkFrame::Ping>(&frame.body)) return time_frame(LinkFrame::Tag::Ping, ping->time);
  if (const auto* left = std::get_if<LinkFrame::Left>(&frame.body)) return member_frame(left->member);
  return time_frame(LinkFrame::Tag::Pong, std::get<LinkFrame::Pong>(frame.body).time);
}

std::optional<LinkFrame> decode_link_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto body = bytes.subspan(1);
  switch (bytes[0]) {
    case static_cast<std::uint8_t>(LinkFrame::Tag::Packet): {
      auto packet = crewcore::decode_packet(body);
      if (!packet) return std::nullopt;
      return LinkFrame{LinkFrame::Packet{std::move(*packet)}};
    }
    case static_cast<std::uint8_t>(LinkFrame::Tag::Ping):
      if (body.size() != kTimeBytes) return std::nullopt;
      return LinkFrame{LinkFrame::Ping{read_time(body)}};
    case static_cast<std::uint8_t>(LinkFrame::Tag::Pong):
      if (body.size() != kTimeBytes) return std::nullopt;
      return LinkFrame{LinkFrame::Pong{read_time(body)}};
    case static_cast<std::uint8_t>(LinkFrame::Tag::Left): {
      if (body.size() != kMemberBytes) return std::nullopt;
      std::uint32_t member = 0;
      for (std::size_t i = 0; i < kMemberBytes; ++i) member |= static_cast<std::uint32_t>(body[i]) << (8 * i);
      return LinkFrame{LinkFrame::Left{member}};
    }
    default:
      return std::nullopt;
  }
}

std::uint8_t channel_of(const CrewPacket& packet) {
  const Kind k = packet.innermost_kind();
  return k == Kind::Physics || k == Kind::Controls ? kFastChannel : kReliableChannel;
}

CrewPacket wrap_relay(std::uint32_t from, CrewPacket packet) {
  return CrewPacket{CrewPacket::Relay{from, std::move(packet)}};
}

Outgoing route_outgoing(std::uint32_t me, std::uint32_t authority, std::optional<std::uint32_t> answering,
                        const CrewPacket& packet) {
  if (me != 0) return {Outgoing::Kind::To, 0};
  switch (packet.kind()) {
    case Kind::Hello:
      if (!answering) return {};
      return {Outgoing::Kind::To, *answering};
    case Kind::Intent:
      if (authority == 0) return {};
      return {Outgoing::Kind::To, authority};
    default:
      return {Outgoing::Kind::Broadcast, 0};
  }
}

std::vector<Delivery> route_inbound(std::uint32_t me, std::uint32_t authority, std::uint32_t from,
                                    CrewPacket packet) {
  std::vector<Delivery> out;
  if (me != 0) {
    if (from == 0) out.push_back(local(std::move(packet)));
    return out;
  }
  const Kind kind = packet.kind();
  if (is_holder_data(kind)) {
    if (from != authority) return out;
    out.push_back(local(packet));
    out.push_back(broadcast(wrap_relay(from, std::move(packet))));
    return out;
  }
  switch (kind) {
    case Kind::Intent:
      if (authority == 0) {
        out.push_back(local(std::move(packet)));
      } else {
        out.push_back(to(authority, wrap_relay(from, std::move(packet))));
      }
      break;
    case Kind::Handover:
      // An Accept applied here first would reach the others after the Authority it causes, and
      // they would refuse it: the others get the message first.
      out.push_back(broadcast(wrap_relay(from, packet)));
      out.push_back(local(std::move(packet)));
      break;
    case Kind::Hello:
      out.push_back(local(std::move(packet)));
      break;
    default:  // a Relay: only the host relays
      break;
  }
  return out;
}

}  // namespace tre::crew
