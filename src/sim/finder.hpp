#pragma once
// The variable finder: while it runs, the in-sim module scans the loaded aircraft and reports the
// variables that change; polls list them, most recent first. The thread "crew-finder" keeps its
// own SimConnect connection ("Trelon ACARS Finder") and talks to the module through two areas.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "sim/crew/crew_link.hpp"

namespace tre::sim {

struct FinderShared {
  std::mutex mutex;
  std::deque<crew::FinderBatch> batches;  // not yet polled, oldest first, at most 256

  std::atomic<std::uint64_t> connected_at_ms{0};
  std::atomic<std::uint64_t> last_reply_ms{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> replied{false};
};

inline constexpr std::size_t kFinderQueueLimit = 256;
inline constexpr std::size_t kFinderRowLimit = 400;
// The most variables the in-sim module watches in one aircraft; a total that reaches it is flagged
// "capped", and the page says that only the first 4,096 are listed.
inline constexpr std::uint32_t kFinderWatchLimit = 4096;
inline constexpr const char* kFinderNeedsModule =
    "The variable finder needs in-sim module v3; it loads when the simulator next starts.";

std::optional<std::string> finder_health_text(const FinderShared& shared, std::uint64_t now);

// Appends an accepted batch, dropping the oldest beyond the limit.
void queue_finder_batch(FinderShared& shared, crew::FinderBatch batch);

// The thread body; ends on the stop message or when the stop channel closes.
void run_finder(std::shared_ptr<crew::CrewCommandQueue> stop, std::shared_ptr<FinderShared> shared,
                const crew::CrewLinkOptions& options);

struct FinderRowState {
  double value = 0;
  std::optional<double> previous;
  std::uint32_t changes = 0;
  std::uint64_t last_changed_ms = 0;
};

// A running finder. Dropping it stops the thread.
struct FinderHandle {
  std::shared_ptr<crew::CrewCommandQueue> stop;
  std::shared_ptr<FinderShared> shared;
  std::map<std::string, FinderRowState> rows;
  std::uint32_t total = 0;
  std::uint64_t start_ms = 0;

  FinderHandle() = default;
  FinderHandle(const FinderHandle&) = delete;
  FinderHandle& operator=(const FinderHandle&) = delete;
  ~FinderHandle();
};

// The program's finder slot: none or one running finder, behind its lock.
class FinderSlot {
 public:
  explicit FinderSlot(crew::CrewLinkOptions options = {}) : options_(std::move(options)) {}
  void start();
  void stop();
  json::Json poll();

 private:
  std::mutex mutex_;
  std::unique_ptr<FinderHandle> handle_;
  crew::CrewLinkOptions options_;
};

}  // namespace tre::sim
