#pragma once
// A tiny in-memory crew session: one host (member 0) and guests, each guest linked to the host
// by a "fast" channel (unordered: it may drop, reorder and duplicate, driven by a seeded random
// generator) and a "reliable" one (in order, never loses). Every hop encodes the packet to bytes
// and decodes it again. The host relays as the crew runtime does: data from the holder and
// handover messages go to the other guests wrapped in a Relay (a guest's handover message goes
// out before the host's consequences of it), intents go to the holder. Each
// station ticks its engine every 50 ms from its own start time, with its own engine clock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "crewcore/engine.hpp"
#include "crewcore/packet.hpp"
#include "fake_cockpit.hpp"

namespace crewcore::testing {

struct FastChannel {
  std::uint64_t min_latency_ms = 5;
  std::uint64_t max_latency_ms = 40;  // random latency in between reorders frames
  double drop = 0;                    // probability that a frame is lost
  double duplicate = 0;               // probability that a frame arrives twice
};

struct Station {
  std::uint32_t id = 0;
  std::uint64_t start_ms = 0;            // network time at which the station's runtime started
  std::optional<std::uint64_t> open_at;  // guests: when the link to the host opens
  bool open = false;
  FakeCockpit cockpit;
  std::unique_ptr<CrewEngine> engine;
  std::vector<std::string> errors;  // the runtime's error texts, oldest first

  std::uint64_t now(std::uint64_t t) const { return t - start_ms; }
};

class StarNetwork {
 public:
  explicit StarNetwork(std::uint64_t seed = 1) : rng_(seed) {}

  FastChannel fast;
  std::uint64_t reliable_latency_ms = 15;
  std::uint64_t t = 0;  // network time, ms
  // Called at every millisecond before anything else happens: lets a test move the aircraft.
  std::function<void(std::uint64_t)> on_time;

  Station& add_host(Profile profile, std::uint64_t start_ms) {
    auto& s = add(0, start_ms);
    s.engine = std::make_unique<CrewEngine>(new_engine(std::move(profile), 0, Seat::Host));
    s.open = true;
    return s;
  }

  // The guest's link opens `open_after_ms` after its start; it then sends its Hello.
  Station& add_guest(std::uint32_t id, Profile profile, Seat seat, std::uint64_t start_ms,
                     std::uint64_t open_after_ms = 30) {
    auto& s = add(id, start_ms);
    s.engine = std::make_unique<CrewEngine>(new_engine(std::move(profile), id, seat));
    s.open_at = start_ms + open_after_ms;
    return s;
  }

  Station& station(std::uint32_t id) { return *stations_.at(id); }
  CrewEngine& engine(std::uint32_t id) { return *station(id).engine; }
  FakeCockpit& cockpit(std::uint32_t id) { return station(id).cockpit; }

  void run_until(std::uint64_t end) {
    while (t < end) step();
  }
  void run_for(std::uint64_t ms) { run_until(t + ms); }

  // A handover action of a station's pilot, as the crew runtime runs it: an acceptance by a
  // guest is checked on a copy of the roster and sent without being applied.
  bool handover(std::uint32_t id, const HandoverMsg& msg) {
    Station& s = station(id);
    if (msg.kind() == HandoverMsg::Kind::Accept && id != 0) {
      Roster copy = s.engine->roster;
      auto r = handle_handover(copy, id, msg);
      if (!r) {
        s.errors.push_back(CrewError{CrewError::Denied{r.error()}}.text());
        return false;
      }
      std::vector<CrewPacket> out;
      out.emplace_back(CrewPacket::Handover{msg});
      s.engine->tx_packets += out.size();
      route_packets(s, std::move(out), std::nullopt);
      return true;
    }
    return settle(s, local_handover(*s.engine, msg));
  }

  bool intent(std::uint32_t id, const Intent& intent) {
    Station& s = station(id);
    return settle(s, submit_intent(*s.engine, intent));
  }

  // The host notices that a guest left.
  void drop_guest(std::uint32_t id) {
    station(id).open = false;
    Station& host = station(0);
    settle(host, remove_member(*host.engine, id));
  }

 private:
  struct Message {
    std::uint64_t at;
    std::uint64_t order;
    std::uint32_t from, to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Message& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  std::map<std::uint32_t, std::unique_ptr<Station>> stations_;
  std::priority_queue<Message, std::vector<Message>, std::greater<>> wire_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> reliable_tail_;
  std::mt19937_64 rng_;
  std::uint64_t order_ = 0;

  Station& add(std::uint32_t id, std::uint64_t start_ms) {
    auto s = std::make_unique<Station>();
    s->id = id;
    s->start_ms = start_ms;
    auto& ref = *s;
    stations_[id] = std::move(s);
    return ref;
  }

  bool live(const Station& s) const { return s.engine && t >= s.start_ms; }

  void step() {
    t += 1;
    if (on_time) on_time(t);
    for (auto& [id, s] : stations_) {
      if (s->open_at && *s->open_at == t && live(*s)) {
        s->open = true;
        send(*s, 0, build_hello(*s->engine));
      }
    }
    while (!wire_.empty() && wire_.top().at <= t) {
      Message m = wire_.top();
      wire_.pop();
      auto decoded = decode_packet(m.bytes);
      if (!decoded) continue;
      Station& to = station(m.to);
      if (!to.open) continue;
      route_inbound(to, m.from, std::move(*decoded));
    }
    for (auto& [id, s] : stations_) {
      if (!live(*s) || (t - s->start_ms) % 50 != 0) continue;
      auto out = run_tick(*s->engine, s->cockpit, s->now(t));
      route_packets(*s, std::move(out), std::nullopt);
    }
  }

  bool settle(Station& s, PacketsOrError r) {
    if (!r) {
      s.errors.push_back(r.error().text());
      return false;
    }
    s.engine->tx_packets += r->size();
    route_packets(s, std::move(*r), std::nullopt);
    return true;
  }

  void send(Station& from, std::uint32_t to, const CrewPacket& p) {
    auto target = stations_.find(to);
    if (target == stations_.end() || !target->second->open || !from.open) return;
    auto bytes = encode_packet(p);
    const auto kind = p.innermost_kind();
    const bool fast_kind = kind == CrewPacket::Kind::Physics || kind == CrewPacket::Kind::Controls;
    if (fast_kind) {
      std::uniform_real_distribution<double> u(0, 1);
      std::uniform_int_distribution<std::uint64_t> lat(fast.min_latency_ms, fast.max_latency_ms);
      if (u(rng_) < fast.drop) return;
      const int copies = u(rng_) < fast.duplicate ? 2 : 1;
      for (int i = 0; i < copies; ++i) wire_.push({t + lat(rng_), order_++, from.id, to, bytes});
    } else {
      auto& tail = reliable_tail_[{from.id, to}];
      tail = std::max(tail, t + reliable_latency_ms);
      wire_.push({tail, order_++, from.id, to, std::move(bytes)});
    }
  }

  void broadcast(Station& from, const CrewPacket& p, std::optional<std::uint32_t> except) {
    for (auto& [id, s] : stations_) {
      if (id == from.id || id == except) continue;
      send(from, id, p);
    }
  }

  void route_packets(Station& s, std::vector<CrewPacket> packets,
                     std::optional<std::uint32_t> answering) {
    for (auto& p : packets) {
      if (s.id != 0) {
        send(s, 0, p);
        continue;
      }
      switch (p.kind()) {
        case CrewPacket::Kind::Hello:
          if (answering) send(s, *answering, p);
          break;
        case CrewPacket::Kind::Intent:
          if (s.engine->roster.authority != 0) send(s, s.engine->roster.authority, p);
          break;
        default:
          broadcast(s, p, std::nullopt);
      }
    }
  }

  void deliver_local(Station& s, std::uint32_t from, CrewPacket p) {
    std::optional<CrewPacket> intent_copy;
    if (p.kind() == CrewPacket::Kind::Intent) intent_copy = p;
    auto r = handle_packet(*s.engine, from, s.cockpit, s.now(t), std::move(p));
    if (r) {
      route_packets(s, std::move(*r), from);
      return;
    }
    const std::uint32_t authority = s.engine->roster.authority;
    if (s.id == 0 && r.error().kind() == CrewError::Kind::NotHoldingControls && authority != 0 &&
        intent_copy) {
      send(s, authority, CrewPacket{CrewPacket::Relay{from, std::move(*intent_copy)}});
      return;
    }
    s.errors.push_back(r.error().text());
  }

  void route_inbound(Station& s, std::uint32_t from, CrewPacket p) {
    if (s.id != 0) {
      if (from == 0) deliver_local(s, from, std::move(p));
      return;
    }
    const std::uint32_t authority = s.engine->roster.authority;
    switch (p.kind()) {
      case CrewPacket::Kind::Intent:
        if (authority == 0) {
          deliver_local(s, from, std::move(p));
        } else {
          send(s, authority, CrewPacket{CrewPacket::Relay{from, std::move(p)}});
        }
        break;
      case CrewPacket::Kind::Handover: {
        // The others get the guest's message before the host's consequences of it, so that they
        // apply both in the order the roster rules expect (an Accept before the Authority it
        // causes).
        CrewPacket copy = p;
        broadcast(s, CrewPacket{CrewPacket::Relay{from, std::move(p)}}, from);
        deliver_local(s, from, std::move(copy));
        break;
      }
      case CrewPacket::Kind::Hello:
        deliver_local(s, from, std::move(p));
        break;
      case CrewPacket::Kind::Relay:
        break;
      default: {
        if (from != authority) break;
        CrewPacket copy = p;
        deliver_local(s, from, std::move(copy));
        broadcast(s, CrewPacket{CrewPacket::Relay{from, std::move(p)}}, from);
      }
    }
  }
};

}  // namespace crewcore::testing
