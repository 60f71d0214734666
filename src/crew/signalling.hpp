#pragma once
// How the stations of a crew session find each other over WebRTC: the session's signalling task
// (the service's per-session mailbox, polled at once, then every 500 ms while a link is not open
// yet, on a guest while it has no link, and on the host during the first 30 s a member is listed
// online without a link; otherwise every 1 s on the host, which must notice a joining guest's
// offer quickly, and every 5 s on a guest), one signal forwarder per link (its offer, answer and
// candidates posted in order, a passing failure tried up to 3 times 500 ms apart), the guest's
// link to the host, the host's answering link per guest offer, and the guest's reconnection to
// the host. A member that crashed stays listed online without a link: after its 30 s the host
// polls at its usual pace again.
//
// A received signal is taken only from another member of the session as the same mailbox answer
// lists it, and only along the star: a guest listens to the host alone, the host to its guests.
//
// Heavy header (channels and the task runtime).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crew/api.hpp"
#include "crew/records.hpp"
#include "crew/rtc/rtc_link.hpp"
#include "crew/session.hpp"

namespace tre::crew {

namespace sentence {
inline constexpr std::string_view kReconnecting = "Lost the connection to the host. Trying to reconnect.";
inline constexpr std::string_view kCouldNotReconnect = "Could not reconnect to the host.";
inline constexpr std::string_view kCouldNotConnect = "Could not connect to the host.";
}  // namespace sentence

struct RtcTimings {
  std::chrono::milliseconds poll_unsettled{500};   // a link missing or not open
  std::chrono::milliseconds poll_settled{5000};    // a guest whose link is open
  std::chrono::milliseconds poll_host{1000};       // a host whose every member is linked
  // How long after a member first appears in the record the host polls fast for its offer.
  std::chrono::milliseconds member_wait{30000};
  RetryPlan signal_retries{};
  // Waits before reconnection attempts 0, 1, 2 and every later one.
  std::array<std::chrono::milliseconds, 4> reconnect_waits{std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(2000),
                                                           std::chrono::milliseconds(4000),
                                                           std::chrono::milliseconds(8000)};
  std::chrono::milliseconds reconnect_limit{60000};  // planned waits and time since the start
  std::chrono::milliseconds attempt_deadline{15000};  // for an attempt's link to open
};

class RtcConnector final : public CrewConnector {
 public:
  // `rtc.timers` times every wait of signalling and reconnection too.
  explicit RtcConnector(RtcContext rtc, RtcTimings timings = {});

  rt::Task<void> run_signalling(std::shared_ptr<CrewManager> manager, rt::StopSignal ended) override;
  rt::Task<Result<void, std::string>> connect_to_host(std::shared_ptr<CrewManager> manager,
                                                      std::uint64_t generation) override;
  rt::Task<void> follow_first_link(std::shared_ptr<CrewManager> manager, std::uint64_t generation) override;
  rt::Task<void> reconnect_to_host(std::shared_ptr<CrewManager> manager) override;

  const RtcContext& rtc() const { return rtc_; }
  const RtcTimings& timings() const { return timings_; }

 private:
  RtcContext rtc_;
  RtcTimings timings_;
};

// ---- the rules, for the tasks and their tests ----

std::vector<IceServerEntry> ice_server_entries(const CrewIceServers& servers);

// Whether a signal from `from` may be applied by this station (`view.me`): the sender is another
// member listed in `view`, and it is the host when this station is a guest.
bool signal_sender_allowed(const CrewSessionView& view, std::uint32_t from);

// The wait before reconnection attempt `attempt`, or none when the planned waits would pass the
// limit (the reconnection gives up).
std::optional<std::chrono::milliseconds> reconnect_wait(const RtcTimings& t, std::uint32_t attempt);

// When each member the session record lists first appeared in it (a member no longer listed is
// forgotten, so one that comes back counts anew).
class MemberArrivals {
 public:
  void note(const CrewSessionView& view, rt::SteadyTime now);
  // The members that appeared less than `window` before `now`.
  std::set<std::uint32_t> recent(rt::SteadyTime now, std::chrono::milliseconds window) const;

 private:
  std::map<std::uint32_t, rt::SteadyTime> since_;
};

// The poll delay after a round, from the runtime's link list and, on the host, the members the
// session record lists and those of them that appeared recently (`recent`).
std::chrono::milliseconds poll_delay(const RtcTimings& t, const CrewSessionView& view,
                                     const std::vector<PeerLinkInfo>& links, const std::set<std::uint32_t>& recent);

// Posts one signal with the plan's retries; the outcome is not reported.
rt::Task<void> send_signal(std::shared_ptr<CrewManager> manager, rt::Timers& timers, RetryPlan plan, std::string id,
                           std::uint32_t to, CrewSignalKind kind, std::string payload, rt::StopSignal ended);

}  // namespace tre::crew
