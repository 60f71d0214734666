// The crew packet as a value: seat names, the ownership of Relay chains, equality.
#include "crewcore/packet.hpp"

#include <memory>
#include <vector>

namespace crewcore {

std::string_view seat_name(Seat seat) {
  switch (seat) {
    case Seat::Host: return "Host";
    case Seat::Copilot: return "Copilot";
    case Seat::Observer: return "Observer";
  }
  return "Observer";
}

// ---- Relay ownership ---------------------------------------------------------------------------
// Relays form a chain of owned packets. Copying and releasing walk the chain in a loop, so even a
// chain built in memory deeper than the decoder allows never recurses.

namespace {

std::unique_ptr<CrewPacket> copy_chain(const CrewPacket* src) {
  std::vector<std::uint32_t> froms;
  while (src != nullptr) {
    const auto* relay = std::get_if<CrewPacket::Relay>(&src->body);
    if (relay == nullptr) break;
    froms.push_back(relay->from);
    src = relay->packet.get();
  }
  std::unique_ptr<CrewPacket> chain = src ? std::make_unique<CrewPacket>(*src) : nullptr;
  for (auto it = froms.rbegin(); it != froms.rend(); ++it) {
    chain = std::make_unique<CrewPacket>(CrewPacket::Relay(*it, std::move(chain)));
  }
  return chain;
}

}  // namespace

wire::Relay::Relay() : packet(std::make_unique<CrewPacket>()) {}

wire::Relay::Relay(std::uint32_t from_member, CrewPacket inner)
    : from(from_member), packet(std::make_unique<CrewPacket>(std::move(inner))) {}

wire::Relay::Relay(std::uint32_t from_member, std::unique_ptr<CrewPacket> inner)
    : from(from_member), packet(std::move(inner)) {}

wire::Relay::Relay(const Relay& other) : from(other.from), packet(copy_chain(other.packet.get())) {}

wire::Relay::Relay(Relay&& other) noexcept = default;

wire::Relay& wire::Relay::operator=(const Relay& other) {
  if (this != &other) {
    auto copy = copy_chain(other.packet.get());
    from = other.from;
    Relay old(0, std::move(packet));  // released iteratively by its destructor
    packet = std::move(copy);
  }
  return *this;
}

wire::Relay& wire::Relay::operator=(Relay&& other) noexcept {
  if (this != &other) {
    Relay old(0, std::move(packet));
    from = other.from;
    packet = std::move(other.packet);
  }
  return *this;
}

wire::Relay::~Relay() {
  std::unique_ptr<CrewPacket> next = std::move(packet);
  while (next) {
    auto* relay = std::get_if<Relay>(&next->body);
    if (relay == nullptr) break;
    std::unique_ptr<CrewPacket> inner = std::move(relay->packet);
    next = std::move(inner);  // the released Relay is empty now, so its destructor stops at once
  }
}

CrewPacket::Kind CrewPacket::innermost_kind() const {
  const CrewPacket* p = this;
  while (const auto* relay = std::get_if<Relay>(&p->body)) {
    if (!relay->packet) break;
    p = relay->packet.get();
  }
  return p->kind();
}

bool operator==(const CrewPacket& a, const CrewPacket& b) {
  return a.kind() == b.kind() && encode_packet(a) == encode_packet(b);
}

bool operator==(const Intent& a, const Intent& b) {
  return encode_packet(CrewPacket::Intent{a}) == encode_packet(CrewPacket::Intent{b});
}

void wrap_handover_msgs(std::vector<CrewPacket>& packets, std::vector<HandoverMsg>&& msgs) {
  packets.reserve(packets.size() + msgs.size());
  for (auto& msg : msgs) packets.emplace_back(CrewPacket::Handover{std::move(msg)});
  std::vector<HandoverMsg>().swap(msgs);
}

}  // namespace crewcore
