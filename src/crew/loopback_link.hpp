#pragma once
// Two ends of a peer link inside one process: what one end sends arrives as a Frame on the other
// end's event stream. It stands in for the WebRTC link wherever stations run side by side (tests,
// trying a session on one machine), with switches for what a real network does to messages.
//
// Each end reports Open when the test opens it, so the two ends can open at different moments, as
// real ones do. Closing either end, or severing the pair, closes both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crew/link_inbox.hpp"
#include "crew/peer_link.hpp"
#include "crew/send_buffer.hpp"

namespace tre::crew {

// What happens to the messages one end sends.
struct LoopbackFaults {
  double drop_fast = 0;       // share of "fast" messages lost ("reliable" never loses one)
  bool hold = false;          // the peer takes nothing until release() (a slow peer, a delay the
                              // test ends); what waits is bounded as on a WebRTC link
  bool reorder_fast = false;  // released "fast" messages arrive newest first
};

class LoopbackLink final : public PeerLink {
 public:
  struct Pair;
  LoopbackLink(std::shared_ptr<Pair> pair, int side) : pair_(std::move(pair)), side_(side) {}

  bool send(std::uint8_t channel, std::span<const std::uint8_t> bytes) override;
  PeerLinkKind state() const override;
  // Closes the connection: both ends report Closed (a test calls it to lose the connection).
  void close() override;

  // This end's data channels are open: it reports Open (once) and sends from now on.
  void open();
  void set_faults(const LoopbackFaults& faults);
  // Delivers what `hold` kept back, and stops holding.
  void release();
  void set_kind(PeerLinkKind kind);
  // Messages this end has accepted so far.
  std::size_t sent() const;
  // What this end holds back on channel 0 or 1 while `hold` is on.
  HeldCounts held(std::uint8_t channel) const;

 private:
  std::shared_ptr<Pair> pair_;
  int side_;
};

struct LoopbackEnds {
  std::shared_ptr<LoopbackLink> first, second;
  LinkEvents first_events, second_events;
};

// A new pair of ends; `seed` drives the loss of "fast" messages.
LoopbackEnds make_loopback_link(std::uint64_t seed = 1);

}  // namespace tre::crew
