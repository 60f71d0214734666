#include "flight/service/flight_service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/wire.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "flight/service/presence.hpp"
#include "flight/tracker/events_json.hpp"
#include "flight/tracker/track.hpp"

namespace tre::flight {

namespace {

// How often the flight step saves the document between events, in sample time.
constexpr std::int64_t kPersistIntervalMs = 5000;
constexpr std::int64_t kFastPositionMs = 15000;
constexpr std::int64_t kSlowPositionMs = 30000;

// Events that ask for a position at once (and an early upload).
bool is_immediate(EventCode code) {
  switch (code) {
    case EventCode::Out:
    case EventCode::Off:
    case EventCode::On:
    case EventCode::In:
    case EventCode::Diversion:
    case EventCode::Crash:
      return true;
    default:
      return false;
  }
}

// Queueing failures are dropped: that row is lost and the pilot sees the reporting state.
void queue_event(Store& store, const std::string& pirep, const FlightEvent& event) {
  (void)store.insert_outbox(pirep, OutboxKind::Event, json::write_compact(event_to_json(event)));
}

}  // namespace

std::int64_t position_interval_ms(const Tracker& tracker) {
  switch (tracker.phase) {
    case FlightPhase::Climb:
    case FlightPhase::Cruise:
    case FlightPhase::Descent:
    case FlightPhase::Approach:
    case FlightPhase::GoAround:
      return kFastPositionMs;
    case FlightPhase::Takeoff:
      return tracker.oooi.off ? kFastPositionMs : kSlowPositionMs;
    default:
      return kSlowPositionMs;
  }
}

void save_active_flight(Store& store, const ActiveFlight& flight) {
  (void)store.save_active_flight(serialize_active_flight(flight));
}

std::optional<ActiveFlight> load_active_flight(Store& store) {
  auto text = store.load_active_flight_text();
  if (!text || !*text) return std::nullopt;
  auto flight = deserialize_active_flight(**text);
  if (!flight) return std::nullopt;
  return std::move(*flight);
}

std::string flight_path(std::string_view pirep_id, std::string_view action) {
  std::string path = "/flights/" + api::path_segment(pirep_id);
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

FlightService::FlightService(FlightServiceOptions options)
    : api_(std::move(options.api)),
      store_(std::move(options.store)),
      clock_(options.clock),
      wake_(std::make_unique<rt::WakeSignal>()),
      upload_lock_(std::make_unique<rt::AsyncLock>()),
      presence_(std::make_unique<PresenceState>()),
      active_(std::move(options.restored)) {
  // The restored flight's last sample is from the run of the client before this one.
  if (active_) active_->tracker.after_restart = true;
}

FlightService::~FlightService() = default;

bool FlightService::flight_active() const {
  std::lock_guard lock(mutex_);
  return active_.has_value();
}

void FlightService::set_filed_listener(FiledListener listener) {
  auto next = listener ? std::make_shared<const FiledListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(filed_mutex_);
  filed_listener_ = std::move(next);
}

void FlightService::announce_filed(const json::Json& filed) {
  std::shared_ptr<const FiledListener> listener;
  {
    std::lock_guard lock(filed_mutex_);
    listener = filed_listener_;
  }
  if (listener) (*listener)(filed);
}

void FlightService::set_flight_view_listener(FlightViewListener listener) {
  auto next = listener ? std::make_shared<const FlightViewListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(next);
}

void FlightService::publish_flight_view() {
  // The view is built inside the listener's mutex (its place in the lock order), so two
  // publishers can never hand their views over in the opposite order of building them.
  std::lock_guard lock(listener_mutex_);
  auto view = build_flight_view(*this);
  if (listener_) (*listener_)(std::move(view));
}

Status FlightService::begin_flight(ActiveFlight flight) {
  {
    std::lock_guard lock(mutex_);
    // Checked again here, with the save: a start that raced another must neither replace the
    // flight in progress nor overwrite its document.
    if (active_) return fail(std::string(kFlightInProgress));
    save_active_flight(*store_, flight);
    active_ = std::move(flight);
  }
  wake_->notify();
  publish_flight_view();
  return {};
}

void FlightService::clear_active_flight(std::string_view pirep_id) {
  {
    std::lock_guard lock(mutex_);
    store_->clear_flight_rows(pirep_id);
    if (active_ && active_->ctx.pirep_id != pirep_id) {
      // A late clear of a flight already replaced: the document just deleted was the newer
      // flight's (every save happens under this mutex, by the flight then active), so it is
      // written back before anyone can see it missing.
      save_active_flight(*store_, *active_);
    } else {
      active_.reset();
    }
  }
  publish_flight_view();
}

void FlightService::flight_step(const sim::SimState& sample) {
  bool wake = false;
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || active_->filing) return;
    ActiveFlight& f = *active_;

    std::vector<FlightEvent> events = track_sample(f.tracker, sample);
    // The step's rows go in with one commit.
    std::vector<std::pair<OutboxKind, std::string>> texts;
    bool immediate = false;
    for (const auto& e : events) {
      texts.emplace_back(OutboxKind::Event, json::write_compact(event_to_json(e)));
      immediate = immediate || is_immediate(e.code);
    }

    bool position = false;
    if (sample.paused) {
      wake = immediate;
    } else if (immediate) {
      position = true;
    } else {
      // A sample time before the last position (the wall clock set back) never qualifies.
      position = f.last_position_ms == 0 ||
                 saturating_elapsed_ms(sample.at_ms, f.last_position_ms) >= position_interval_ms(f.tracker);
    }
    if (position) {
      f.last_position_ms = sample.at_ms;
      texts.emplace_back(OutboxKind::Position, serialize_position(position_from_sample(sample, f.tracker.phase)));
      wake = true;
    }
    f.last_sample = sample;
    // The rows and the document they leave go in with one commit: a kill between two commits
    // would restart from a document that has not raised the queued events yet, and raise them
    // again.
    std::optional<std::string> document;
    if (!events.empty() || saturating_elapsed_ms(sample.at_ms, f.last_persist_ms) >= kPersistIntervalMs) {
      f.last_persist_ms = sample.at_ms;
      document = serialize_active_flight(f);
      saved = true;
    }
    if (!texts.empty() || document) {
      std::vector<Store::NewRow> rows;
      for (const auto& [kind, text] : texts) rows.push_back({kind, text});
      // A failed write loses this step's rows and save; the pilot sees the reporting state in the
      // view.
      (void)store_->write_step(f.ctx.pirep_id, rows, document);
    }
  }
  if (wake) wake_->notify();
  if (saved) publish_flight_view();
}

void FlightService::on_sample(sim::SimKind, const sim::SimState& sample) {
  flight_step(sample);
  presence_trigger(*this, sample);
}

void FlightService::connection_event(sim::SimKind sim, bool connected) {
  {
    std::lock_guard lock(mutex_);
    // A flight whose report waits for filing still records it.
    if (!active_) return;
    ActiveFlight& f = *active_;
    const std::string message = connected ? fmt::format("Connected to {}", sim::sim_kind_display(sim))
                                          : fmt::format("Lost connection to {}", sim::sim_kind_display(sim));
    std::vector<FlightEvent> events;
    log_flight_event(f.tracker, events, connected ? EventCode::SimConnected : EventCode::SimDisconnected,
                     clock_->now_unix_ms(), message);
    for (const auto& e : events) queue_event(*store_, f.ctx.pirep_id, e);
    save_active_flight(*store_, f);
  }
  publish_flight_view();
}

}  // namespace tre::flight
