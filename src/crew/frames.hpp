#pragma once
// What the crew runtime puts on a peer link's data channels, and where each crew packet goes.
//
// A link frame is one data-channel message; its first byte is the tag: 0 and the bytes of a crew
// packet, 1 and a ping time, 2 and the echoed ping time (both unsigned 64-bit little-endian), 3 and
// the member id (unsigned 32-bit little-endian) of a member the host has given up (its link is
// gone), so that every station drops it from its roster; no crew packet says that a member left.
// Physics and Controls, sent as often as every 50 ms, travel on the "fast" channel (a late or lost
// one is simply superseded); everything else, pings and pongs included, on "reliable".
//
// The stations form a star around the host (member 0). The routing here is pure: the runtime asks
// where a packet goes and carries the answer out on its links.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crewcore/packet.hpp"

namespace tre::crew {

struct LinkFrame {
  struct Packet {
    crewcore::CrewPacket packet;
  };
  struct Ping {
    std::uint64_t time = 0;  // the sender's engine time
  };
  struct Pong {
    std::uint64_t time = 0;  // the Ping's time, unchanged
  };
  struct Left {
    std::uint32_t member = 0;  // the member the host has given up
  };
  enum class Tag : std::uint8_t { Packet = 0, Ping = 1, Pong = 2, Left = 3 };

  std::variant<Packet, Ping, Pong, Left> body;

  Tag tag() const { return static_cast<Tag>(body.index()); }
};

std::vector<std::uint8_t> encode_link_frame(const LinkFrame& frame);
// The Packet frame of `packet`, without copying the packet into a LinkFrame first.
std::vector<std::uint8_t> encode_packet_frame(const crewcore::CrewPacket& packet);

// Reads one received message. None for what the runtime ignores: an empty message, an unknown
// tag, a Ping or Pong whose body is not exactly 8 bytes, a Left whose body is not exactly 4 bytes,
// a packet that does not decode.
std::optional<LinkFrame> decode_link_frame(std::span<const std::uint8_t> bytes);

// The data channel of a packet: "fast" for Physics and Controls, looking through Relays.
std::uint8_t channel_of(const crewcore::CrewPacket& packet);

// The packet `packet` of member `from`, as the host passes it on.
crewcore::CrewPacket wrap_relay(std::uint32_t from, crewcore::CrewPacket packet);

// Where a packet this station's engine produced goes. `answering` is the member whose packet the
// engine was handling (none for the tick and for local commands).
struct Outgoing {
  enum class Kind : std::uint8_t { Drop, To, Broadcast };
  Kind kind = Kind::Drop;
  std::uint32_t member = 0;  // To
  bool operator==(const Outgoing&) const = default;
};
Outgoing route_outgoing(std::uint32_t me, std::uint32_t authority, std::optional<std::uint32_t> answering,
                        const crewcore::CrewPacket& packet);

// One thing to do with a received packet; a packet gets a list of them, carried out in order.
struct Delivery {
  enum class Kind : std::uint8_t { Local, To, Broadcast };
  Kind kind = Kind::Local;
  std::uint32_t member = 0;  // To
  crewcore::CrewPacket packet;
};

// The deliveries of `packet`, received from member `from` by station `me` while `authority` holds
// the controls. A Broadcast leaves `from` out.
//
// Only the expected sender is heard: a guest takes packets from member 0 alone; the host takes
// the holder's data (Physics, Controls, state, Event, Snapshot, Clock, Weather) from the holder
// alone and never a Relay. The host passes a handover message on to the others before applying
// it, so that they see it before the consequences the host announces.
std::vector<Delivery> route_inbound(std::uint32_t me, std::uint32_t authority, std::uint32_t from,
                                    crewcore::CrewPacket packet);

}  // namespace tre::crew
