#pragma once
// The flight service: owner of the one active flight. It keeps the flight in memory behind the
// active-flight mutex, mirrors it whole into the store after every change that matters, steps it
// with each simulator sample, and publishes its view through a listener the shell registers (the
// service never names an interface event itself).
//
// Lock order: the upload lock (asynchronous), then the flight-view listener's mutex, then the
// active-flight mutex, then the store's. Nobody publishes while holding the active-flight or the
// store mutex; no mutex is held across a network call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "flight/service/active_flight.hpp"
#include "flight/service/flight_view.hpp"
#include "flight/store.hpp"
#include "sim/hub.hpp"
#include "sim/sim_state.hpp"

namespace tre::rt {
class WakeSignal;
class AsyncLock;
}  // namespace tre::rt

namespace tre::flight {

class PresenceState;

inline constexpr std::string_view kFlightInProgress = "A flight is already in progress.";

// Receives the active flight's view after every published change, or none once no flight is
// active. Runs on the publishing task inside the listener slot's mutex: it may read the active
// flight (the tray text does) but must not publish or register a listener.
using FlightViewListener = std::function<void(std::optional<FlightView>)>;

// Receives a report that was filed without the pilot's hand on it (the uploader filed it, or the
// airline turned out to have it already): the file_flight answer's form, {"result", "callsign"}.
// Called with no mutex of the service held.
using FiledListener = std::function<void(const json::Json&)>;

struct FlightServiceOptions {
  api::ApiClient api;  // the service's own copy (uploader and filing)
  std::shared_ptr<Store> store;
  std::optional<ActiveFlight> restored;  // the flight found at start-up, as stored (its tracker
                                         // is then marked as continuing after a restart)
  const Clock* clock = &system_clock();  // wall clock of the connection events and the start
};

// The hub's sample sink: each sample of the active simulator steps the flight, a link's change of
// connection becomes a flight event, and the hub's view push publishes the flight view first.
class FlightService : public sim::SampleSink {
 public:
  explicit FlightService(FlightServiceOptions options);
  ~FlightService() override;
  FlightService(const FlightService&) = delete;
  FlightService& operator=(const FlightService&) = delete;

  // Whether a flight is active. Takes the active-flight mutex only to look.
  bool flight_active() const;

  // Runs `fn` with the active flight slot (none without a flight) under the active-flight mutex.
  // `fn` may use the store but must not publish, wait or call the network.
  template <class F>
  decltype(auto) with_flight(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(active_);
  }
  template <class F>
  decltype(auto) with_flight(F&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(std::as_const(active_));
  }

  Store& store() const { return *store_; }
  const api::ApiClient& api() const { return api_; }
  const Clock& clock() const { return *clock_; }
  // The report uploader's wake-up signal and the upload lock of an upload pass or a filing.
  rt::WakeSignal& wake_signal() const { return *wake_; }
  rt::AsyncLock& upload_lock() const { return *upload_lock_; }
  // The presence context and its listener slot (flight/service/presence.hpp).
  PresenceState& presence() const { return *presence_; }

  // Replaces the listener (called once by the shell during setup).
  void set_flight_view_listener(FlightViewListener listener);
  // Builds the view (none without a flight) and hands it to the listener; views reach the
  // listener in the order they were built. Call with no mutex of the service held.
  void publish_flight_view();

  // Replaces the listener of reports filed without the pilot (called once by the shell).
  void set_filed_listener(FiledListener listener);
  // Hands a report filed without the pilot to that listener, if one is registered.
  void announce_filed(const json::Json& filed);

  // Makes `flight` the active flight: refused with kFlightInProgress while one is active, which
  // stays untouched (its stored document too); otherwise saved first, then installed, then the
  // uploader is woken and the view published.
  Status begin_flight(ActiveFlight flight);

  // Ends the flight `pirep_id`: deletes its outbox rows, the stored document and the flight in
  // memory; then publishes. A late clear, with a different flight active by now, leaves that flight
  // active and its document stored. Never fails.
  void clear_active_flight(std::string_view pirep_id);

  // ---- the simulator hub's per-sample work ----

  // One sample of the active simulator: steps the tracker (unless no flight is active or its
  // report is queued for filing), queues the new events and the positions due, saves the flight
  // after events and every 5000 ms of sample time, wakes the uploader for urgent rows and
  // publishes after a save.
  void flight_step(const sim::SimState& sample);
  // A link's simulator connected or went away during a flight: SIM_CONNECTED or SIM_DISCONNECTED
  // timed by the wall clock, queued and saved, then published.
  void connection_event(sim::SimKind sim, bool connected);

  void on_link_connection(sim::SimKind sim, bool connected) override { connection_event(sim, connected); }
  // The flight step, then the presence trigger (which acts only while no flight is active).
  void on_sample(sim::SimKind sim, const sim::SimState& sample) override;
  void on_sample_push() override { publish_flight_view(); }

 private:
  api::ApiClient api_;
  std::shared_ptr<Store> store_;
  const Clock* clock_;
  std::unique_ptr<rt::WakeSignal> wake_;
  std::unique_ptr<rt::AsyncLock> upload_lock_;
  std::unique_ptr<PresenceState> presence_;

  std::mutex listener_mutex_;
  std::shared_ptr<const FlightViewListener> listener_;
  std::mutex filed_mutex_;
  std::shared_ptr<const FiledListener> filed_listener_;

  mutable std::mutex mutex_;
  std::optional<ActiveFlight> active_;
};

// Writes the document under "active_flight". A store error is dropped: the flight in memory stays
// authoritative and the next save writes it whole again.
void save_active_flight(Store& store, const ActiveFlight& flight);

// The stored flight for start-up: none for no row, a store error or a document that does not
// read (the row is left as it is).
std::optional<ActiveFlight> load_active_flight(Store& store);

// "/flights/{pirepId}" followed by "/" and `action` when one is given, the id percent-encoded as
// one path segment.
std::string flight_path(std::string_view pirep_id, std::string_view action = {});

// Positions in CLIMB to GO_AROUND, and in TAKEOFF once OFF is recorded, every 15000 ms; otherwise
// every 30000 ms.
std::int64_t position_interval_ms(const Tracker& tracker);

}  // namespace tre::flight
