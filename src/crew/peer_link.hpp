#pragma once
// A peer link as the crew runtime sees it: one connection to another station of the session,
// with two data channels, "fast" (index 0: unordered, never retransmitted) and "reliable"
// (index 1: ordered and reliable). The runtime only queues bytes on it, reads what kind of path it
// runs on and closes it; everything the link has to report (open, a received message, closed)
// arrives on the link's own event stream, whose receiving end the runtime is handed with the link.
//
// Implementations: the WebRTC link of a real session and the in-process loopback link of the
// tests. Light header: the inbox type is only named here.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tre::crew {

class LinkInbox;

inline constexpr std::uint8_t kFastChannel = 0;
inline constexpr std::uint8_t kReliableChannel = 1;

// What this station's end of the link runs through; kept up to date by the link itself.
enum class PeerLinkKind : std::uint8_t { Unknown = 0, Direct = 1, Relayed = 2 };

// "unknown", "direct" or "relayed".
std::string_view peer_link_kind_text(PeerLinkKind kind);

// One event of a link, in this order: Open (both data channels are open; at most once per link),
// Frame (one message received on a channel), Closed (the link went down; at most once per link,
// possibly without an Open before it).
struct LinkEvent {
  enum class Kind : std::uint8_t { Open = 0, Frame = 1, Closed = 2 };

  Kind kind = Kind::Open;
  std::vector<std::uint8_t> bytes;  // Frame: the message
  std::uint8_t channel = 0;         // Frame: the index of the channel it came on

  static LinkEvent open() { return LinkEvent(Kind::Open, {}, 0); }
  static LinkEvent frame(std::vector<std::uint8_t> bytes, std::uint8_t channel) {
    return LinkEvent(Kind::Frame, std::move(bytes), channel);
  }
  static LinkEvent closed() { return LinkEvent(Kind::Closed, {}, 0); }

  LinkEvent() = default;
  LinkEvent(Kind k, std::vector<std::uint8_t> b, std::uint8_t c)
      : kind(k), bytes(std::move(b)), channel(c) {}
  bool operator==(const LinkEvent&) const = default;
};

// A link's event stream, bounded per channel (link_inbox.hpp): the link sends, the runtime takes.
// The stream ends when the link closes the inbox after its Closed event (or drops it).
using LinkEvents = std::shared_ptr<LinkInbox>;

// The runtime's handle to one link. Every operation returns at once and may be called from any
// thread; the link is shared by whoever holds it (std::shared_ptr).
class PeerLink {
 public:
  virtual ~PeerLink() = default;

  // Queues `bytes` as one message on channel `channel` (0 or 1). False when the link refuses it:
  // not open yet, closed, or that channel is not usable. Never waits.
  virtual bool send(std::uint8_t channel, std::span<const std::uint8_t> bytes) = 0;

  // What path the link runs on, as last found; "unknown" until found.
  virtual PeerLinkKind state() const = 0;

  // Closes the link without waiting; the Closed event follows once (later calls add nothing).
  virtual void close() = 0;
};

}  // namespace tre::crew
