#pragma once
// The PMDG 777 link: the thread "crew-pmdg" with its own SimConnect connection ("Trelon ACARS
// PMDG"). It maps and requests the aircraft's two client-data areas (the aircraft creates them),
// keeps the latest state block, and writes queued control events one at a time: the next one goes
// out once the aircraft has cleared the last, or after 250 ms without that.
//
// The link's handle owns the thread: releasing it stops the thread and waits for it, so nothing of
// the link outlives the cockpit source that used it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sim/crew/crew_link.hpp"

namespace tre::sim::pmdg {

using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

// What the thread and the handle share.
struct PmdgShared {
  std::mutex block_mutex;
  Block block;  // the latest good state block, none since connecting

  std::atomic<std::uint64_t> connected_at_ms{0};
  std::atomic<std::uint64_t> last_data_ms{0};  // 0: no good block since connecting
  std::atomic<bool> connected{false};
  std::atomic<bool> layout_mismatch{false};
};

inline constexpr const char* kWaitingForSimulator = "Waiting for Microsoft Flight Simulator.";
inline constexpr const char* kLayoutMismatch =
    "The 777's data layout does not match this client. Update Trelon ACARS.";
inline constexpr const char* kNotSendingData =
    "The 777 is not sending cockpit data. Turn on its data link from the Crew tab, then reload the aircraft.";
inline constexpr const char* kWaitingForData = "Waiting for the 777's cockpit data.";

// The pilot's sentence for the link's state, none while healthy or still within its first 5 s.
std::optional<std::string> pmdg_status_text(const PmdgShared& shared, std::uint64_t now);

struct PmdgEvent {
  std::uint32_t event_id = 0;
  std::uint32_t parameter = 0;
  bool operator==(const PmdgEvent&) const = default;
};
struct PmdgStop {};
using PmdgMessage = std::variant<PmdgEvent, PmdgStop>;

// Unbounded, one receiver. Sends never block and are dropped once the receiver ended.
class PmdgChannel {
 public:
  void send(PmdgMessage message);
  // Waits up to `ms` of real time for one message; none on timeout.
  std::optional<PmdgMessage> receive(std::uint32_t ms);
  void end_receiving();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PmdgMessage> items_;
  bool receiver_gone_ = false;
};

// The handle the cockpit source holds.
class Pmdg777Link {
 public:
  // Starts "crew-pmdg" (a link whose thread cannot start just reports that it waits).
  explicit Pmdg777Link(const crew::CrewLinkOptions& options = {});
  ~Pmdg777Link();
  Pmdg777Link(const Pmdg777Link&) = delete;
  Pmdg777Link& operator=(const Pmdg777Link&) = delete;

  Block snapshot() const;
  void send_event(std::uint32_t event_id, std::uint32_t parameter);
  std::optional<std::string> status_text() const;

 private:
  std::shared_ptr<PmdgShared> shared_ = std::make_shared<PmdgShared>();
  std::shared_ptr<PmdgChannel> channel_ = std::make_shared<PmdgChannel>();
  crew::NowMs now_;
  std::thread thread_;
};

}  // namespace tre::sim::pmdg
