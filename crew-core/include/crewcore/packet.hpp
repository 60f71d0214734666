#pragma once
// The crew packet: the one message crew stations exchange over their peer links, and its byte
// form. Encoding writes each field straight into one growable buffer; decoding reads the bytes
// once, front to back, and never trusts a declared count beyond what the remaining bytes could
// hold. Variable indexes on the wire are always the host's (shared) indexes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crewcore/result.hpp"

namespace crewcore {

// A member's place in the crew. Member id 0 is always the Host; at most one Copilot.
// Travels as its index.
enum class Seat : std::uint8_t { Host = 0, Copilot = 1, Observer = 2 };

// "Host", "Copilot" or "Observer".
std::string_view seat_name(Seat seat);

// One (shared variable index, value) element of a list-carrying packet.
struct VarValue {
  std::uint16_t var = 0;
  double value = 0;
};

struct CrewPacket;

// The alternatives of Intent, HandoverMsg and CrewPacket. They live at namespace scope so that
// their default member values are usable inside the variants; use them through the aliases
// (Intent::Set, HandoverMsg::Offer, CrewPacket::Physics, ...).
namespace wire {

struct IntentSet {  // set a variable to a value
  std::uint16_t var = 0;
  double value = 0;
};
struct IntentFire {  // fire an event variable once
  std::uint16_t var = 0;
};
struct IntentRequestSnapshot {};  // ask for a Snapshot
struct IntentAuthoritySet {       // like Set, accepted only from the member holding the controls
  std::uint16_t var = 0;
  double value = 0;
};

struct HandoverOffer {  // the controls are offered to `member`
  std::uint32_t member = 0;
  bool operator==(const HandoverOffer&) const = default;
};
struct HandoverRequest {
  bool operator==(const HandoverRequest&) const = default;
};
struct HandoverAccept {  // accepts the offer of `member`, who holds the controls
  std::uint32_t member = 0;
  bool operator==(const HandoverAccept&) const = default;
};
struct HandoverDecline {
  bool operator==(const HandoverDecline&) const = default;
};
struct HandoverTake {
  bool operator==(const HandoverTake&) const = default;
};
struct HandoverSetSeat {
  std::uint32_t member = 0;
  Seat seat = Seat::Observer;
  bool operator==(const HandoverSetSeat&) const = default;
};
struct HandoverAuthority {  // `member` now holds the controls
  std::uint32_t member = 0;
  bool operator==(const HandoverAuthority&) const = default;
};

}  // namespace wire

// A request addressed to the station holding the controls.
struct Intent {
  using Set = wire::IntentSet;
  using Fire = wire::IntentFire;
  using RequestSnapshot = wire::IntentRequestSnapshot;
  using AuthoritySet = wire::IntentAuthoritySet;
  enum class Kind : std::uint8_t { Set = 0, Fire = 1, RequestSnapshot = 2, AuthoritySet = 3 };

  std::variant<Set, Fire, RequestSnapshot, AuthoritySet> body;

  Kind kind() const { return static_cast<Kind>(body.index()); }

  // Doubles compare bit for bit, as in their byte form.
  friend bool operator==(const Intent& a, const Intent& b);
};

// A roster or control-handover message.
struct HandoverMsg {
  using Offer = wire::HandoverOffer;
  using Request = wire::HandoverRequest;
  using Accept = wire::HandoverAccept;
  using Decline = wire::HandoverDecline;
  using Take = wire::HandoverTake;
  using SetSeat = wire::HandoverSetSeat;
  using Authority = wire::HandoverAuthority;
  enum class Kind : std::uint8_t {
    Offer = 0, Request = 1, Accept = 2, Decline = 3, Take = 4, SetSeat = 5, Authority = 6
  };

  std::variant<Offer, Request, Accept, Decline, Take, SetSeat, Authority> body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  bool operator==(const HandoverMsg&) const = default;
};

namespace wire {

// One physics frame of the station holding the controls. `pose`: latitude, longitude
// (degrees), altitude (feet), pitch, bank, true heading (degrees), body velocity X, Y, Z
// (feet per second), body rotation velocity X, Y, Z (radians per second).
struct Physics {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  std::uint64_t t_ms = 0;
  std::array<double, 12> pose{};
  bool on_ground = false;
  double agl = 0;           // feet above ground
  double ground_speed = 0;  // knots
};
// Control positions: the changed ones, or the full set.
struct Controls {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  std::uint64_t t_ms = 0;
  std::vector<VarValue> values;
};
// The new value of one state variable; `seq` counts per variable.
struct StateValue {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  std::uint16_t var = 0;
  double value = 0;
};
// Changed values of bulk variables.
struct StateValues {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  std::vector<VarValue> values;
};
// One event fired on the station holding the controls; `id` is its running event number.
struct Event {
  std::uint32_t epoch = 0;
  std::uint64_t id = 0;
  std::uint16_t var = 0;
};
// All shared state values, then all shared bulk values.
struct Snapshot {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;
  std::uint32_t version = 0;
  std::vector<VarValue> state;
  std::vector<VarValue> bulk;
};
struct IntentPacket {
  crewcore::Intent intent;
};
struct Handover {
  HandoverMsg msg;
};
// The sender's profile name and version, its seat, and the get names of its variables in its
// own index order.
struct Hello {
  std::string profile;
  std::uint32_t version = 0;
  Seat seat = Seat::Observer;
  std::vector<std::string> vars;
};
// The simulator's zulu clock.
struct Clock {
  std::uint16_t year = 0;
  std::uint16_t day = 0;   // day of the year
  std::uint32_t secs = 0;  // seconds of the day
  bool operator==(const Clock&) const = default;
};
// One ambient weather sample.
struct Weather {
  std::uint64_t t_ms = 0;
  double wind_speed = 0;      // knots
  double wind_direction = 0;  // degrees
  double temperature = 0;     // degrees Celsius
  double pressure = 0;        // millibars
  double visibility = 0;      // metres
  std::uint8_t precip = 0;    // precipitation-state mask
};
// Another member's packet, forwarded by the host; `from` is the member that sent it. Always
// holds an inner packet (a moved-from Relay holds none and may only be assigned or destroyed).
struct Relay {
  std::uint32_t from = 0;
  std::unique_ptr<CrewPacket> packet;

  Relay();
  Relay(std::uint32_t from, CrewPacket inner);
  Relay(std::uint32_t from, std::unique_ptr<CrewPacket> inner);
  Relay(const Relay& other);
  Relay(Relay&& other) noexcept;
  Relay& operator=(const Relay& other);
  Relay& operator=(Relay&&) noexcept;
  ~Relay();
};

}  // namespace wire

// One crew message. The alternatives of `body` are in wire-tag order (tag = body.index()).
// A packet owns everything it holds; copying a packet copies it whole, including the inner
// packet of a Relay.
struct CrewPacket {
  using Physics = wire::Physics;
  using Controls = wire::Controls;
  using StateValue = wire::StateValue;
  using StateValues = wire::StateValues;
  using Event = wire::Event;
  using Snapshot = wire::Snapshot;
  using Intent = wire::IntentPacket;  // holds one crewcore::Intent
  using Handover = wire::Handover;
  using Hello = wire::Hello;
  using Clock = wire::Clock;
  using Weather = wire::Weather;
  using Relay = wire::Relay;

  enum class Kind : std::uint8_t {
    Physics = 0, Controls = 1, StateValue = 2, StateValues = 3, Event = 4, Snapshot = 5,
    Intent = 6, Handover = 7, Hello = 8, Clock = 9, Weather = 10, Relay = 11
  };

  using Body = std::variant<Physics, Controls, StateValue, StateValues, Event, Snapshot, Intent,
                            Handover, Hello, Clock, Weather, Relay>;
  Body body;

  CrewPacket() = default;
  template <class T>
    requires std::is_constructible_v<Body, T&&> && (!std::is_same_v<std::decay_t<T>, CrewPacket>)
  CrewPacket(T&& alternative) : body(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(body.index()); }

  // The kind of the innermost packet, looking through any Relay (the data channel follows it).
  Kind innermost_kind() const;

  // Two packets are equal when their byte forms are equal: doubles compare bit for bit, so a
  // NaN payload equals itself and 0.0 differs from -0.0.
  friend bool operator==(const CrewPacket& a, const CrewPacket& b);
};

// Why a byte sequence is not a crew packet. Never shown to the pilot.
enum class PacketDecodeError : std::uint8_t {
  UnexpectedEnd,  // the bytes ran out
  BadVarint,      // an integer longer than its type allows or too large for it
  BadBool,        // a truth value other than 0 or 1
  BadUtf8,        // a text that is not valid UTF-8
  BadVariant,     // a kind, Intent, HandoverMsg or Seat index out of range
  TooDeep,        // Relays nested deeper than kMaxRelayDepth
};

std::string_view packet_decode_error_text(PacketDecodeError e);

// How many Relays the decoder follows around one packet. A Relay inside a Relay still decodes
// (the engine discards it); anything deeper fails with TooDeep, so a frame cannot make the
// decoder, the encoder or the release of a packet do unbounded work.
inline constexpr int kMaxRelayDepth = 4;

// The packet's byte form in a new buffer.
std::vector<std::uint8_t> encode_packet(const CrewPacket& packet);

// Appends the packet's byte form to `out`.
void encode_packet_into(const CrewPacket& packet, std::vector<std::uint8_t>& out);

// Reads one packet from the start of `bytes`; bytes after it are ignored.
Result<CrewPacket, PacketDecodeError> decode_packet(std::span<const std::uint8_t> bytes);

// Appends each message, in order, to `packets` as a Handover packet; `msgs` is left empty.
void wrap_handover_msgs(std::vector<CrewPacket>& packets, std::vector<HandoverMsg>&& msgs);

}  // namespace crewcore
