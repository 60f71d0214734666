#pragma once
// The events the page follows, and sending one with a JSON payload.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "core/json.hpp"

namespace tre::app::events {

inline constexpr std::string_view kSim = "sim";                       // SimView
inline constexpr std::string_view kFlight = "flight";                 // FlightView or null
inline constexpr std::string_view kCrew = "crew";                     // CrewPresenceAck or null
inline constexpr std::string_view kCrewSession = "crew-session";      // CrewSessionStatus or null
inline constexpr std::string_view kAuthChanged = "auth-changed";      // {signedIn, error}
inline constexpr std::string_view kUpdateRequired = "update-required";  // UpdateRequired or null
inline constexpr std::string_view kUpdateStatus = "update-status";    // UpdateStatus
inline constexpr std::string_view kConfirmQuit = "confirm-quit";      // null
// {result, callsign, closed} as the file_flight command answers (result null when the airline's
// answer was lost; closed, the airline's sentence, only when it closed the flight without the
// report): a report filed without the pilot's hand on it, by the uploader.
inline constexpr std::string_view kFiled = "filed";

// Sends `payload` (null for "none") in compact form under `name`. Callable from any thread; never
// blocks. A payload that cannot be written is dropped: the page can always ask again.
void emit(AppHandle& shell, std::string_view name, const json::Json& payload);

}  // namespace tre::app::events

namespace tre::app {

// The shell as the application sees it, with one addition: news the page would miss because it was
// sent before the page listened. bootstrap answers the state of the simulator, the flight, the
// crew and the updates afresh, but not why a sign-in failed, nor that Quit asked about a flight: a
// sign-in link that fails at the first launch (the link started the program) would leave the
// sign-in screen without a word; nor that the uploader filed the report of a restored flight at
// once. Until the page has asked for bootstrap, the newest "auth-changed", "confirm-quit" and
// "filed" are kept and sent again right after that answer; every event also goes to the shell at
// once as before. The live views ("sim" and "flight") are republished on a cadence whether or not
// they changed; one identical to the last one sent under its name is not sent again (each delivery
// costs the web process a script run and a layout). Safe to call from any thread.
class PageEvents final : public AppHandle {
 public:
  explicit PageEvents(AppHandle& shell) : shell_(shell) {}

  void emit(std::string_view name, std::string payload_json) override;
  void emit_batch(std::vector<std::pair<std::string, std::string>> events) override;
  void show_main_window() override { shell_.show_main_window(); }
  void activate_main_window(const std::string& activation_token) override {
    shell_.activate_main_window(activation_token);
  }
  Status open_url(const std::string& url) override { return shell_.open_url(url); }
  void exit(int code) override { shell_.exit(code); }

  // The page has asked for bootstrap and listens: sends what was kept, in the order it was first
  // sent, and keeps nothing from then on.
  void page_bootstrapped();

  // Runs `publish`; the events it emits on this thread reach the shell together, in one delivery,
  // once it returns (a pushed sample's flight and simulator views). An event of that batch that
  // another thread has sent a newer one of meanwhile is left out: the page already has the newer.
  void deliver_together(const std::function<void()>& publish);

 private:
  AppHandle& shell_;
  std::mutex mutex_;
  bool page_listens_ = false;
  std::vector<std::pair<std::string, std::string>> held_;  // one per event name, newest payload
  std::string last_sim_;     // the last "sim" payload handed to the shell
  std::string last_flight_;  // the last "flight" payload handed to the shell

  struct Pending {
    std::string name;
    std::string payload;
    std::uint64_t number;  // `emitted_` when it was emitted
  };
  void emit_locked(std::string_view name, std::string payload_json, std::vector<Pending>& out);
  std::vector<Pending>* open_batch() const { return batch_owner_ == this ? batch_ : nullptr; }
  void forward_locked(std::vector<Pending> pending);
  static thread_local const PageEvents* batch_owner_;  // deliver_together under way on this thread
  static thread_local std::vector<Pending>* batch_;
  std::uint64_t emitted_ = 0;  // events emitted so far
  std::vector<std::pair<std::string, std::uint64_t>> newest_;  // per event name, its newest number
};

}  // namespace tre::app
