// The crew packet's byte form: encoding into one growable buffer and decoding front to back.
#include "crewcore/packet.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "utf8.hpp"

namespace crewcore {

std::string_view packet_decode_error_text(PacketDecodeError e) {
  switch (e) {
    case PacketDecodeError::UnexpectedEnd: return "the packet ends too early";
    case PacketDecodeError::BadVarint: return "an integer is too long or too large for its type";
    case PacketDecodeError::BadBool: return "a truth value is neither 0 nor 1";
    case PacketDecodeError::BadUtf8: return "a text is not valid UTF-8";
    case PacketDecodeError::BadVariant: return "a kind or seat index is out of range";
    case PacketDecodeError::TooDeep: return "relayed packets are nested too deeply";
  }
  return "the packet is malformed";
}

// ---- Encoding ----------------------------------------------------------------------------------

namespace {

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void f64(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    out_.insert(out_.end(), b, b + 8);
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void text(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void values(const std::vector<VarValue>& list) {
    varint(list.size());
    for (const auto& vv : list) {
      varint(vv.var);
      f64(vv.value);
    }
  }

  void intent(const Intent& in) {
    varint(in.body.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Intent::Set> || std::is_same_v<T, Intent::AuthoritySet>) {
            varint(v.var);
            f64(v.value);
          } else if constexpr (std::is_same_v<T, Intent::Fire>) {
            varint(v.var);
          }
        },
        in.body);
  }

  void handover(const HandoverMsg& msg) {
    varint(msg.body.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, HandoverMsg::SetSeat>) {
            varint(v.member);
            varint(static_cast<std::uint32_t>(v.seat));
          } else if constexpr (std::is_same_v<T, HandoverMsg::Offer> ||
                               std::is_same_v<T, HandoverMsg::Accept> ||
                               std::is_same_v<T, HandoverMsg::Authority>) {
            varint(v.member);
          }
        },
        msg.body);
  }

  // Everything but Relay, which the caller unrolls.
  void leaf(const CrewPacket& p) {
    varint(p.body.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, CrewPacket::Physics>) {
            varint(v.epoch);
            varint(v.seq);
            varint(v.t_ms);
            for (double d : v.pose) f64(d);
            byte(v.on_ground ? 1 : 0);
            f64(v.agl);
            f64(v.ground_speed);
          } else if constexpr (std::is_same_v<T, CrewPacket::Controls>) {
            varint(v.epoch);
            varint(v.seq);
            varint(v.t_ms);
            values(v.values);
          } else if constexpr (std::is_same_v<T, CrewPacket::StateValue>) {
            varint(v.epoch);
            varint(v.seq);
            varint(v.var);
            f64(v.value);
          } else if constexpr (std::is_same_v<T, CrewPacket::StateValues>) {
            varint(v.epoch);
            varint(v.seq);
            values(v.values);
          } else if constexpr (std::is_same_v<T, CrewPacket::Event>) {
            varint(v.epoch);
            varint(v.id);
            varint(v.var);
          } else if constexpr (std::is_same_v<T, CrewPacket::Snapshot>) {
            varint(v.epoch);
            varint(v.seq);
            varint(v.version);
            values(v.state);
            values(v.bulk);
          } else if constexpr (std::is_same_v<T, CrewPacket::Intent>) {
            intent(v.intent);
          } else if constexpr (std::is_same_v<T, CrewPacket::Handover>) {
            handover(v.msg);
          } else if constexpr (std::is_same_v<T, CrewPacket::Hello>) {
            text(v.profile);
            varint(v.version);
            varint(static_cast<std::uint32_t>(v.seat));
            varint(v.vars.size());
            for (const auto& name : v.vars) text(name);
          } else if constexpr (std::is_same_v<T, CrewPacket::Clock>) {
            varint(v.year);
            varint(v.day);
            varint(v.secs);
          } else if constexpr (std::is_same_v<T, CrewPacket::Weather>) {
            varint(v.t_ms);
            f64(v.wind_speed);
            f64(v.wind_direction);
            f64(v.temperature);
            f64(v.pressure);
            f64(v.visibility);
            byte(v.precip);
          } else {
            static_assert(std::is_same_v<T, CrewPacket::Relay>);
            assert(false && "relays are unrolled by encode_packet_into");
          }
        },
        p.body);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

void encode_packet_into(const CrewPacket& packet, std::vector<std::uint8_t>& out) {
  Writer w(out);
  const CrewPacket* p = &packet;
  while (const auto* relay = std::get_if<CrewPacket::Relay>(&p->body)) {
    w.varint(p->body.index());
    w.varint(relay->from);
    if (!relay->packet) {
      assert(false && "a moved-from Relay cannot be encoded");
      return;
    }
    p = relay->packet.get();
  }
  w.leaf(*p);
}

std::vector<std::uint8_t> encode_packet(const CrewPacket& packet) {
  std::vector<std::uint8_t> out;
  out.reserve(160);
  encode_packet_into(packet, out);
  return out;
}
// ---- Decoding ----------------------------------------------------------------------------------

namespace {

// Reads fields front to back. The first failure is kept and every later read is a no-op, so the
// field readers stay straight-line code and the caller checks once per packet.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool failed() const { return failed_; }
  PacketDecodeError error() const { return error_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  void fail(PacketDecodeError e) {
    if (!failed_) {
      failed_ = true;
      error_ = e;
    }
    p_ = end_;
  }

  // Unsigned base-128 of at most `max_bytes` bytes, whose last allowed byte may hold at most
  // `last_max`.
  std::uint64_t varint(int max_bytes, std::uint8_t last_max) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) {
        fail(PacketDecodeError::UnexpectedEnd);
        return 0;
      }
      const std::uint8_t b = *p_++;
      if (i == max_bytes - 1 && ((b & 0x80) != 0 || b > last_max)) {
        fail(PacketDecodeError::BadVarint);
        return 0;
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return v;  // not reached: the last byte either ends the integer or fails
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 0x0f)); }
  std::uint64_t u64() { return varint(10, 0x01); }

  double f64() {
    if (remaining() < 8) {
      fail(PacketDecodeError::UnexpectedEnd);
      return 0;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    return std::bit_cast<double>(bits);
  }
  std::uint8_t byte() {
    if (p_ == end_) {
      fail(PacketDecodeError::UnexpectedEnd);
      return 0;
    }
    return *p_++;
  }
  bool boolean() {
    const std::uint8_t b = byte();
    if (b > 1) fail(PacketDecodeError::BadBool);
    return b == 1;
  }
  Seat seat() {
    const std::uint32_t s = u32();
    if (!failed_ && s > 2) fail(PacketDecodeError::BadVariant);
    return failed_ ? Seat::Observer : static_cast<Seat>(s);
  }
  std::string text() {
    const std::uint64_t len = u64();
    if (failed_) return {};
    if (len > remaining()) {
      fail(PacketDecodeError::UnexpectedEnd);
      return {};
    }
    std::string_view bytes(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    if (!detail::valid_utf8(bytes)) {
      fail(PacketDecodeError::BadUtf8);
      return {};
    }
    p_ += len;
    return std::string(bytes);
  }
  std::vector<VarValue> values() {
    const std::uint64_t count = u64();
    std::vector<VarValue> out;
    if (failed_) return out;
    // Each element takes at least 9 bytes; a larger claim cannot be honest.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / 9)));
    for (std::uint64_t i = 0; i < count && !failed_; ++i) {
      VarValue vv;
      vv.var = u16();
      vv.value = f64();
      out.push_back(vv);
    }
    return out;
  }
  std::vector<std::string> texts() {
    const std::uint64_t count = u64();
    std::vector<std::string> out;
    if (failed_) return out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining())));
    for (std::uint64_t i = 0; i < count && !failed_; ++i) out.push_back(text());
    return out;
  }

  Intent intent() {
    Intent in;
    switch (u32()) {
      case 0: in.body = Intent::Set{u16(), f64()}; break;
      case 1: in.body = Intent::Fire{u16()}; break;
      case 2: in.body = Intent::RequestSnapshot{}; break;
      case 3: in.body = Intent::AuthoritySet{u16(), f64()}; break;
      default: fail(PacketDecodeError::BadVariant);
    }
    return in;
  }

  HandoverMsg handover() {
    HandoverMsg msg;
    switch (u32()) {
      case 0: msg.body = HandoverMsg::Offer{u32()}; break;
      case 1: msg.body = HandoverMsg::Request{}; break;
      case 2: msg.body = HandoverMsg::Accept{u32()}; break;
      case 3: msg.body = HandoverMsg::Decline{}; break;
      case 4: msg.body = HandoverMsg::Take{}; break;
      case 5: {
        const std::uint32_t member = u32();
        msg.body = HandoverMsg::SetSeat{member, seat()};
        break;
      }
      case 6: msg.body = HandoverMsg::Authority{u32()}; break;
      default: fail(PacketDecodeError::BadVariant);
    }
    return msg;
  }

  // Every kind but Relay, whose tag the caller has already read.
  CrewPacket leaf(std::uint32_t tag) {
    // Braced initialisers evaluate left to right, which is the wire order.
    switch (tag) {
      case 0: {
        CrewPacket::Physics ph;
        ph.epoch = u32();
        ph.seq = u32();
        ph.t_ms = u64();
        for (double& d : ph.pose) d = f64();
        ph.on_ground = boolean();
        ph.agl = f64();
        ph.ground_speed = f64();
        return ph;
      }
      case 1: return CrewPacket::Controls{u32(), u32(), u64(), values()};
      case 2: return CrewPacket::StateValue{u32(), u32(), u16(), f64()};
      case 3: return CrewPacket::StateValues{u32(), u32(), values()};
      case 4: return CrewPacket::Event{u32(), u64(), u16()};
      case 5: return CrewPacket::Snapshot{u32(), u32(), u32(), values(), values()};
      case 6: return CrewPacket::Intent{intent()};
      case 7: return CrewPacket::Handover{handover()};
      case 8: return CrewPacket::Hello{text(), u32(), seat(), texts()};
      case 9: return CrewPacket::Clock{u16(), u16(), u32()};
      case 10: return CrewPacket::Weather{u64(), f64(), f64(), f64(), f64(), f64(), byte()};
      default: fail(PacketDecodeError::BadVariant); return {};
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool failed_ = false;
  PacketDecodeError error_ = PacketDecodeError::UnexpectedEnd;
};

constexpr std::uint32_t kRelayTag = 11;

}  // namespace

Result<CrewPacket, PacketDecodeError> decode_packet(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::uint32_t froms[kMaxRelayDepth];
  int depth = 0;
  std::uint32_t tag = r.u32();
  while (!r.failed() && tag == kRelayTag) {
    if (depth == kMaxRelayDepth) {
      r.fail(PacketDecodeError::TooDeep);
      break;
    }
    froms[depth++] = r.u32();
    tag = r.u32();
  }
  if (r.failed()) return err(r.error());
  CrewPacket packet = r.leaf(tag);
  if (r.failed()) return err(r.error());
  while (depth > 0) packet = CrewPacket::Relay(froms[--depth], std::move(packet));
  return packet;
}

}  // namespace crewcore
