#pragma once
// The crew runtime's state and what it does with each tick, ping, command and link event, apart
// from the task that waits for them (runtime.cpp). Everything here runs on the runtime's task
// alone, one step at a time, and never waits: `now` is the runtime's engine time in milliseconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crew/crew_action.hpp"
#include "crew/frames.hpp"
#include "crew/peer_link.hpp"
#include "crew/runtime.hpp"
#include "crewcore/cockpit.hpp"
#include "crewcore/engine.hpp"

namespace tre::crew {

// A guest that has heard no Hello from the host this long after sending its own sends it again:
// the host may have answered before its end of the link was open, and that answer was lost.
inline constexpr std::uint64_t kHelloRetryMs = 3000;

// The departure of a member, as only the host's runtime issues it.
struct MemberGone {
  std::uint32_t member = 0;
};
using LocalCommand = std::variant<CrewAction, MemberGone>;

class RuntimeCore {
 public:
  RuntimeCore(crewcore::CrewEngine engine, std::unique_ptr<crewcore::CockpitSource> source);

  // Puts the simulator into following mode when this station does not hold the controls.
  void start();

  void tick(std::uint64_t now);
  void ping(std::uint64_t now);
  void run_local_command(const LocalCommand& command, std::uint64_t now);

  // A new link for `peer` (closing any earlier one); gives the link's generation.
  std::uint64_t add_link(std::uint32_t peer, std::shared_ptr<PeerLink> link);
  // What an event or a removal did to the runtime.
  enum class Outcome { Handled, Stale, Ended };
  // The link to `peer` is gone (removed by the session, or its Closed event).
  Outcome remove_link(std::uint32_t peer, std::uint64_t now);
  Outcome on_event(std::uint64_t generation, std::uint32_t peer, const LinkEvent& event, std::uint64_t now);
  // A member the session record no longer lists.
  void member_left(std::uint32_t peer, std::uint64_t now);

  // Closes every link; the entries stay, for the final status.
  void close_links();

  RuntimeStatus build_status(bool ended);
  const crewcore::CrewEngine& engine() const { return engine_; }

 private:
  struct LinkEntry {
    std::optional<std::uint32_t> rtt;
    std::shared_ptr<PeerLink> link;
    bool open = false;
  };

  bool is_host() const { return engine_.me == 0; }
  std::uint32_t authority() const { return engine_.roster.authority; }

  // `from_request`: the pilot's own request failed (the next one that goes through clears it);
  // otherwise something received or the link did, which only a later failure replaces.
  void fail(std::string text, bool from_request = false) {
    error_ = std::move(text);
    error_from_request_ = from_request;
  }
  void drop_entry(std::uint32_t peer);
  void lose_host() { fail(std::string(kLostHost)); }

  void send_packet_to(std::uint32_t member, const crewcore::CrewPacket& packet);
  void broadcast_packet(const crewcore::CrewPacket& packet, std::optional<std::uint32_t> except);
  void route_packets(std::vector<crewcore::CrewPacket> packets, std::optional<std::uint32_t> answering);
  void settle(crewcore::PacketsOrError result, bool from_request = false);
  void send_hello(std::uint64_t now);

  void on_frame(std::uint32_t from, const std::vector<std::uint8_t>& bytes, std::uint64_t now);
  void deliver_local(std::uint32_t from, crewcore::CrewPacket packet, std::uint64_t now);

  crewcore::PacketsOrError action_packets(const CrewAction& action);

  crewcore::CrewEngine engine_;
  std::unique_ptr<crewcore::CockpitSource> source_;
  std::map<std::uint32_t, LinkEntry> links_;
  std::map<std::uint32_t, std::uint64_t> generations_;
  std::uint64_t next_link_generation_ = 0;
  std::optional<std::string> error_;
  bool error_from_request_ = false;

  // Guest only: when its Hello last went to the host, and whether the host's Hello came.
  std::optional<std::uint64_t> hello_sent_at_;
  bool host_hello_seen_ = false;
  bool host_link_opened_ = false;
};

}  // namespace tre::crew
