#pragma once
// The tray's status line and tooltip: which flight is tracked, in which phase and at which level,
// and the hand-over of each new text to the main thread.
//
// The text is built wherever the flight changes (a worker thread as often as not) and applied on
// the main thread. The worker never waits for the main thread and holds no lock while posting;
// every text carries a sequence number taken when it was built, so a text that reaches the main
// thread after a newer one is dropped instead of overwriting it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tre {

// What the status line needs of the active flight.
struct TrayFlight {
  std::string callsign;
  std::string phase_label;  // "Preflight", "Taxi out", "Cruise", ...
  bool has_sample = false;  // the flight holds a last simulator sample
  double press_alt_ft = 0;  // that sample's pressure altitude
  bool on_ground = true;    // that sample's on-ground flag
};

inline constexpr std::string_view kTrayTitle = "Trelon ACARS";
inline constexpr std::string_view kNoActiveFlight = "No active flight";

// Pressure altitude in hundreds of feet, rounded half away from zero; NaN and anything below 1
// give 0, values beyond the signed 64-bit range are held at its maximum.
std::int64_t flight_level(double press_alt_ft);

// "No active flight", or "ABC123 · Cruise FL350" (" FL" and at least three digits only while the
// last sample is airborne).
std::string tray_status_text(const std::optional<TrayFlight>& flight);

// "Trelon ACARS · " followed by the status text.
std::string tray_tooltip(std::string_view status);

// Carries status texts from any thread to the main thread, newest wins.
class TrayStatusRelay {
 public:
  // `post` hands a closure to the main thread without waiting for it; `apply` runs there with each
  // text that is still the newest.
  TrayStatusRelay(std::function<void(std::function<void()>)> post,
                  std::function<void(const std::string&)> apply);

  // Takes the next sequence number. Call it where the text's inputs are read (under the lock that
  // orders them), so that numbers follow the order of the flight's changes.
  std::uint64_t next_sequence();

  // Posts `text` built under `sequence`; returns at once. Nothing is posted when a newer text was
  // already published or when `text` is the one last published: every post is a D-Bus signal and a
  // menu update on the main thread, and the flight republishes far more often than its text changes.
  void publish(std::uint64_t sequence, std::string text);

 private:
  struct Shared {
    std::function<void(const std::string&)> apply;
    std::mutex mutex;  // only guards `applied`; never held while posting
    std::uint64_t applied = 0;
  };
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<Shared> shared_;
  std::mutex published_mutex_;  // never held while posting
  std::uint64_t published_sequence_ = 0;
  std::optional<std::string> published_text_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace tre
