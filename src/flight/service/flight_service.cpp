#include "flight/service/flight_service.hpp"

#include <algorithm>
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

// "The flight store (/path/acars.db)", or without a path "The flight store".
std::string store_name(const std::filesystem::path& file) {
  if (file.empty()) return "the flight store";
  return fmt::format("the flight store ({})", file.string());
}

}  // namespace

std::string store_trouble_sentence(const StoreFailure& failure, const std::filesystem::path& file,
                                   std::uint64_t dropped, std::size_t limit) {
  constexpr std::string_view kept =
      "this flight's positions and events are kept in memory and sent once they can be stored.";
  constexpr std::string_view stay = "and keep Trelon ACARS running until this message goes away.";
  std::string text;
  switch (failure.fault) {
    case StoreFault::Full:
      text = fmt::format("The disk that holds {} is full: {} Free some space on that disk {}", store_name(file),
                         kept, stay);
      break;
    case StoreFault::ReadOnly:
      text = fmt::format("{} is read-only: {} Make the file and its folder writable for your user {}",
                         store_name(file), kept, stay);
      break;
    case StoreFault::Other:
      text = fmt::format("{} cannot be written ({}): {} Check that disk and the file {}", store_name(file),
                         failure.message, kept, stay);
      break;
  }
  text[0] = 'T';  // every form above opens with "the" or "The"
  if (dropped > 0) {
    text += fmt::format(" Memory keeps at most {} of them: {} later {} lost.", limit, dropped,
                        dropped == 1 ? "one is" : "ones are");
  }
  return text;
}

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
      active_(std::move(options.restored)),
      held_limit_(options.held_rows_limit) {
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
    held_ = Held{};
    // A start the store refuses still flies: the document is held like any other write.
    write_locked(flight, {}, serialize_active_flight(flight));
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
      save_flight_locked(*active_);
    } else {
      active_.reset();
      held_ = Held{};
      undeleted_.clear();
    }
  }
  publish_flight_view();
}

void FlightService::flight_step(const sim::SimState& sample) {
  bool wake = false;
  bool saved = false;
  bool trouble_changed = false;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || active_->filing) return;
    ActiveFlight& f = *active_;

    std::vector<FlightEvent> events = track_sample(f.tracker, sample);
    // The step's rows go in with one commit.
    std::vector<HeldRow> texts;
    bool immediate = false;
    for (const auto& e : events) {
      texts.push_back({OutboxKind::Event, json::write_compact(event_to_json(e))});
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
      texts.push_back({OutboxKind::Position, serialize_position(position_from_sample(sample, f.tracker.phase))});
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
    // Also a step with nothing of its own retries what earlier steps could not store, so the
    // rows go in as soon as the store takes them again.
    if (!texts.empty() || document || !held_.rows.empty() || held_.document) {
      trouble_changed = write_locked(f, std::move(texts), std::move(document));
    }
  }
  if (wake) wake_->notify();
  if (saved || trouble_changed) publish_flight_view();
}

bool FlightService::write_locked(const ActiveFlight& flight, std::vector<HeldRow> rows,
                                 std::optional<std::string> document) {
  if (held_.pirep != flight.ctx.pirep_id) held_ = Held{flight.ctx.pirep_id, {}, {}, {}, 0};
  const auto before = store_error_locked();
  if (document) held_.document = std::move(document);
  if (held_.rows.empty() && rows.empty() && !held_.document) return false;

  // What is held goes first; the new rows follow it in the same transaction.
  std::vector<Store::NewRow> batch;
  batch.reserve(held_.rows.size() + rows.size());
  for (const auto& row : held_.rows) batch.push_back({row.kind, row.json});
  for (const auto& row : rows) batch.push_back({row.kind, row.json});
  std::optional<std::string_view> doc;
  if (held_.document) doc = *held_.document;
  auto written = store_->write_step(held_.pirep, batch, doc);
  if (written) {
    held_ = Held{held_.pirep, {}, {}, {}, 0};
  } else {
    held_.failure = std::move(written).error();
    for (auto& row : rows) {
      if (held_.rows.size() < held_limit_) {
        held_.rows.push_back(std::move(row));
      } else {
        ++held_.dropped;
      }
    }
  }
  return store_error_locked() != before;
}

void FlightService::save_flight_locked(const ActiveFlight& flight) {
  (void)write_locked(flight, {}, serialize_active_flight(flight));
}

bool FlightService::write_held() {
  bool changed = false;
  bool clear = true;
  {
    std::lock_guard lock(mutex_);
    if (active_ && (!held_.rows.empty() || held_.document)) {
      changed = write_locked(*active_, {}, std::nullopt);
    }
    clear = held_.rows.empty() && !held_.document;
  }
  if (changed) publish_flight_view();
  return clear;
}

void FlightService::note_undeleted(std::string_view pirep_id, const std::vector<std::int64_t>& seqs) {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->ctx.pirep_id != pirep_id) return;
  if (undeleted_pirep_ != pirep_id) {
    undeleted_pirep_ = std::string(pirep_id);
    undeleted_.clear();
  }
  for (std::int64_t seq : seqs) {
    if (std::find(undeleted_.begin(), undeleted_.end(), seq) == undeleted_.end()) undeleted_.push_back(seq);
  }
}

std::vector<std::int64_t> FlightService::undeleted(std::string_view pirep_id) const {
  std::lock_guard lock(mutex_);
  if (undeleted_pirep_ != pirep_id) return {};
  return undeleted_;
}

void FlightService::forget_undeleted(const std::vector<std::int64_t>& seqs) {
  std::lock_guard lock(mutex_);
  std::erase_if(undeleted_, [&](std::int64_t seq) { return std::find(seqs.begin(), seqs.end(), seq) != seqs.end(); });
}

std::int64_t FlightService::held_rows_locked() const { return static_cast<std::int64_t>(held_.rows.size()); }

std::optional<std::string> FlightService::store_error_locked() const {
  if (!held_.failure) return std::nullopt;
  return store_trouble_sentence(*held_.failure, store_->path(), held_.dropped, held_limit_);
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
    std::vector<HeldRow> rows;
    for (const auto& e : events) rows.push_back({OutboxKind::Event, json::write_compact(event_to_json(e))});
    write_locked(f, std::move(rows), serialize_active_flight(f));
  }
  publish_flight_view();
}

}  // namespace tre::flight
