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
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The reporting state while some of the flight's positions and events are held in memory because
// the store cannot take them: the airline cannot have them yet, so reporting is not fine.
inline constexpr std::string_view kUpdatesHeld =
    "Some updates of this flight cannot be stored yet, so they cannot be sent.";
// Most positions and events held in memory while the store cannot be written (over a day of
// cruise positions, a few megabytes).
inline constexpr std::size_t kHeldRowsLimit = 10000;

// What the pilot reads while the store cannot be written: the cause, that the flight's updates are
// kept in memory, and what to do; plus, once the limit of what is kept was reached, how many were
// lost. `file` is the store's file (may be empty).
std::string store_trouble_sentence(const StoreFailure& failure, const std::filesystem::path& file,
                                   std::uint64_t dropped, std::size_t limit);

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
  std::size_t held_rows_limit = kHeldRowsLimit;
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

  // ---- writing the flight to the store ----
  //
  // A write the store refuses (full disk, read-only file) loses nothing: the rows and the document
  // are held in memory, in order, and go in first, in one transaction, with the next write that
  // the store takes, so a restart never finds rows without the document that raised them. Only
  // past `held_rows_limit` rows are new ones dropped, and the sentence says so.

  // Writes the flight's document after whatever is held. Call inside `with_flight`, for the
  // active flight; publish afterwards (the store's trouble may have changed).
  void save_flight_locked(const ActiveFlight& flight);
  // Tries again to write what is held; true when nothing is held any more. Publishes when the
  // store's trouble changed. Call with no mutex of the service held.
  bool write_held();
  // For the view, inside `with_flight`: rows held in memory, and the sentence of the store's
  // trouble (none while every write went in).
  std::int64_t held_rows_locked() const;
  std::optional<std::string> store_error_locked() const;

  // Rows the airline has taken (or refused for good) whose delete the store refused: they are
  // never sent again, and their delete is tried again by each pass until it goes in. Kept for the
  // active flight only; an upload pass and filing use them under the upload lock.
  void note_undeleted(std::string_view pirep_id, const std::vector<std::int64_t>& seqs);
  std::vector<std::int64_t> undeleted(std::string_view pirep_id) const;
  void forget_undeleted(const std::vector<std::int64_t>& seqs);
  // How many of them there are, inside `with_flight` (the view counts them as sent).
  std::int64_t undeleted_locked() const { return static_cast<std::int64_t>(undeleted_.size()); }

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

  struct HeldRow {
    OutboxKind kind;
    std::string json;
  };
  // What failed writes of the active flight left in memory, under the active-flight mutex.
  struct Held {
    std::string pirep;
    std::vector<HeldRow> rows;              // in the order the flight produced them
    std::optional<std::string> document;    // the newest document not yet stored
    std::optional<StoreFailure> failure;    // the last write's failure; none once one went in
    std::uint64_t dropped = 0;              // rows not kept, past the limit
  };
  // Writes what is held, then `rows` and `document`, in one transaction; on a failure keeps them
  // held. True when the store's trouble, as the pilot reads it, changed. The mutex is held.
  bool write_locked(const ActiveFlight& flight, std::vector<HeldRow> rows, std::optional<std::string> document);

  mutable std::mutex mutex_;
  std::optional<ActiveFlight> active_;
  Held held_;
  std::size_t held_limit_;
  std::string undeleted_pirep_;
  std::vector<std::int64_t> undeleted_;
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
