/*
 * Decides for each simulator sample whether to send a crew presence report, and keeps the
 * airline's answer for the page. presence_trigger reads the aircraft type from the hub only when a
 * seat is shown or a context is held. presence_step then does nothing while a flight is active,
 * records guest seats through note_guest_seat (which also keeps the one-minute cadence), or ends
 * the presence through expire_presence. A due report goes to start_presence_report, which uses the
 * links stored by attach_presence to spawn report_presence on the runtime; the answer then reaches
 * the listener through update_presence_context. The context and report times sit under the
 * presence mutex, the listener under its own mutex, and the links under a third.
 */
#include "flight/service/presence.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/api_task.hpp"
#include "core/numeric.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/presence_task.hpp"
#include "sim/hub.hpp"

namespace tre::flight {

namespace {

// Measured in sample time: the gap between samples' at_ms, not wall-clock time.
constexpr std::int64_t kReportEveryMs = 60000;
// The presence ends with the first sample more than this long after the last guest seat.
constexpr std::int64_t kSeatGoneAfterMs = 180000;
// An aircraft type shorter than two bytes, including an empty one when the hub has no snapshot,
// never makes a report due.
constexpr std::size_t kMinIcaoBytes = 2;
constexpr std::size_t kIcaoChars = 4;
constexpr std::string_view kPresencePath = "/crew/presence";
constexpr std::string_view kAckRecord = "struct CrewPresenceAck";

// NaN becomes 0 and other values are clamped: latitude 91.2 gives 90, longitude -200 gives -180.
double limited(double value, double bound) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, -bound, bound);
}

Result<PresenceRole> read_role_name(const json::Json& value) {
  // read_variant gives the index in this list. The list order matches the enum order Pilot,
  // Copilot, Jumpseat, which makes the cast valid; reordering either one breaks the mapping.
  auto i = json::read_variant(value, {"PILOT", "COPILOT", "JUMPSEAT"});
  if (!i) return i.error();
  return static_cast<PresenceRole>(*i);
}

}  // namespace

// Set once by attach_presence and read by presence_trigger and start_presence_report under
// `mutex`. The hub and service are held weakly, so presence keeps neither alive.
struct PresenceState::Links {
  std::mutex mutex;
  rt::Runtime* runtime = nullptr;
  std::weak_ptr<const sim::Hub> hub;
  std::weak_ptr<FlightService> service;
  std::optional<rt::StopSignal> stop;
};

PresenceState::PresenceState() : links_(std::make_unique<Links>()) {}
PresenceState::~PresenceState() = default;

std::string_view presence_role_name(PresenceRole role) {
  switch (role) {
    case PresenceRole::Pilot: return "PILOT";
    case PresenceRole::Copilot: return "COPILOT";
    case PresenceRole::Jumpseat: return "JUMPSEAT";
  }
  // Reached only for a value outside the enum.
  return "JUMPSEAT";
}

std::string_view presence_role_label(PresenceRole role) {
  switch (role) {
    case PresenceRole::Pilot: return "Pilot";
    case PresenceRole::Copilot: return "Copilot";
    case PresenceRole::Jumpseat: return "Jumpseat";
  }
  return "Jumpseat";
}

// Both 2 and 7 give Jumpseat, but presence_step passes only roles 0..2 because is_guest_seat
// checks the range.
PresenceRole presence_role_of(std::uint8_t role) {
  if (role == 0) return PresenceRole::Pilot;
  if (role == 1) return PresenceRole::Copilot;
  return PresenceRole::Jumpseat;
}

PresenceReport build_presence_report(const sim::SimState& sample, std::string_view aircraft_icao, PresenceRole role) {
  PresenceReport r;
  r.at_ms = sample.at_ms;
  r.lat = limited(sample.lat, 90);
  r.lon = limited(sample.lon, 180);
  r.altitude_ft = round_i64(sample.ind_alt_ft);
  // The identity comes from the simulator: cut by characters, never inside one.
  const std::string text = utf8::is_valid(aircraft_icao) ? std::string(aircraft_icao) : utf8::decode_lossy(aircraft_icao);
  r.aircraft_icao = std::string(utf8::truncate_chars(text, kIcaoChars));
  r.role = role;
  return r;
}

json::Json presence_report_json(const PresenceReport& report) {
  json::Json out = json::Json::object();
  out["at"] = format_rfc3339_ms(report.at_ms);
  out["lat"] = report.lat;
  out["lon"] = report.lon;
  out["altitudeFt"] = report.altitude_ft;
  out["aircraftIcao"] = report.aircraft_icao;
  out["role"] = std::string(presence_role_name(report.role));
  return out;
}

Result<CrewPresenceAck> read_crew_presence_ack(const json::Json& value) {
  auto rec = json::Record::open(value, kAckRecord, {"role", "pirepId", "callsign", "flightNumber", "seenMinutes"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  PresenceRole role = PresenceRole::Pilot;
  CrewPresenceAck ack;
  f.required("role", role, read_role_name);
  f.optional("pirepId", ack.pirep_id, json::read_string);
  f.optional("callsign", ack.callsign, json::read_string);
  f.optional("flightNumber", ack.flight_number, json::read_string);
  f.required("seenMinutes", ack.seen_minutes, json::read_i64);
  // The seat is stored as its label, so "COPILOT" in the answer is kept and shown as "Copilot".
  ack.role = std::string(presence_role_label(role));
  return f.finish(std::move(ack));
}

json::Json crew_presence_json(const std::optional<CrewPresenceAck>& ack) {
  if (!ack) return nullptr;
  json::Json out = json::Json::object();
  out["role"] = ack->role;
  out["pirepId"] = json::or_null(ack->pirep_id);
  out["callsign"] = json::or_null(ack->callsign);
  out["flightNumber"] = json::or_null(ack->flight_number);
  out["seenMinutes"] = ack->seen_minutes;
  return out;
}

std::string serialize_crew_presence(const std::optional<CrewPresenceAck>& ack) {
  return json::write_compact(crew_presence_json(ack));
}

void set_presence_listener(FlightService& service, PresenceListener listener) {
  // An empty function is stored as a null pointer, so callers only test the pointer before
  // calling.
  auto next = listener ? std::make_shared<const PresenceListener>(std::move(listener)) : nullptr;
  PresenceState& p = service.presence();
  std::shared_ptr<const PresenceListener> old;
  {
    std::lock_guard lock(p.listener_mutex_);
    old = std::exchange(p.listener_, std::move(next));
  }
  // `old` goes here, outside the slot's lock: what it holds may take locks of its own.
}

std::optional<CrewPresenceAck> read_presence_context(const FlightService& service) {
  PresenceState& p = service.presence();
  std::lock_guard lock(p.mutex_);
  return p.ack_;
}

void update_presence_context(FlightService& service, std::optional<CrewPresenceAck> next) {
  PresenceState& p = service.presence();
  {
    std::lock_guard lock(p.mutex_);
    if (p.ack_ == next) return;
    p.ack_ = next;
  }
  // The presence mutex is released before the listener call. The listener mutex is held during the
  // call, so a concurrent set_presence_listener waits until the call ends.
  std::lock_guard lock(p.listener_mutex_);
  if (p.listener_) (*p.listener_)(std::move(next));
}

bool note_guest_seat(FlightService& service, std::int64_t at_ms, std::uint8_t role, std::string_view aircraft_icao,
                     bool paused) {
  PresenceState& p = service.presence();
  std::lock_guard lock(p.mutex_);
  // Every guest-seat sample moves this time, due or not; expire_presence measures the 180000 ms
  // from it.
  p.last_seat_ms_ = at_ms;
  if (!p.ack_) {
    // Until the airline answers the page is told the seat alone.
    p.ack_ = CrewPresenceAck{std::string(presence_role_label(presence_role_of(role))), std::nullopt, std::nullopt,
                             std::nullopt, 0};
    // Taken while the presence mutex is held, which keeps the lock order presence mutex, then
    // listener slot.
    std::lock_guard listener_lock(p.listener_mutex_);
    if (p.listener_) (*p.listener_)(p.ack_);
  }
  const bool due = aircraft_icao.size() >= kMinIcaoBytes && !paused &&
                   saturating_elapsed_ms(at_ms, p.last_report_ms_) >= kReportEveryMs;
  // The report time is stored here, before anything is sent, so a failed or dropped report still
  // waits a full minute. For example, with the last report at 100000, a sample at 159999 is not
  // due and one at 160000 is.
  if (due) p.last_report_ms_ = at_ms;
  return due;
}

void expire_presence(FlightService& service, std::int64_t at_ms) {
  PresenceState& p = service.presence();
  {
    std::lock_guard lock(p.mutex_);
    // Exactly 180000 ms still keeps the presence; 180001 ends it. The lock is released first
    // because update_presence_context takes the same non-recursive mutex.
    if (!p.ack_ || saturating_elapsed_ms(at_ms, p.last_seat_ms_) <= kSeatGoneAfterMs) return;
  }
  update_presence_context(service, std::nullopt);
}

namespace {

bool is_guest_seat(const sim::SimState& sample) {
  // A seat counts as a guest seat only when it exists, is marked guest and has role 0, 1 or 2.
  return sample.shared_seat && sample.shared_seat->guest && sample.shared_seat->role <= 2;
}

}  // namespace

std::optional<PresenceReport> presence_step(FlightService& service, const sim::SimState& sample,
                                            std::string_view aircraft_icao) {
  // Fast exit: no shared seat and nothing held means there is nothing to note or expire.
  if (!sample.shared_seat && !read_presence_context(service)) return std::nullopt;
  // While a flight is active the held context is neither refreshed nor expired.
  if (service.flight_active()) return std::nullopt;
  if (is_guest_seat(sample)) {
    const std::uint8_t role = sample.shared_seat->role;
    if (!note_guest_seat(service, sample.at_ms, role, aircraft_icao, sample.paused)) return std::nullopt;
    return build_presence_report(sample, aircraft_icao, presence_role_of(role));
  }
  // Reached for a shared seat that is not a guest seat, or for no seat while a context is held;
  // either way the seat-gone timer is checked.
  expire_presence(service, sample.at_ms);
  return std::nullopt;
}

void attach_presence(const std::shared_ptr<FlightService>& service, rt::Runtime& runtime,
                     std::weak_ptr<const sim::Hub> hub, const rt::StopSignal& stop) {
  PresenceState::Links& links = service->presence().links();
  std::lock_guard lock(links.mutex);
  links.runtime = &runtime;
  links.hub = std::move(hub);
  links.service = service;
  links.stop = stop;
}

void presence_trigger(FlightService& service, const sim::SimState& sample) {
  // Most samples show no seat and nothing is held: answered without touching the hub.
  if (!sample.shared_seat && !read_presence_context(service)) return;
  std::string icao;
  {
    PresenceState::Links& links = service.presence().links();
    std::shared_ptr<const sim::Hub> hub;
    {
      std::lock_guard lock(links.mutex);
      // Only the weak pointer is promoted under the links mutex; the snapshot is read after that
      // lock is released.
      hub = links.hub.lock();
    }
    if (hub) {
      if (auto snap = sim::read_hub_sim(*hub)) icao = std::move(snap->aircraft.icao);
    }
  }
  if (auto report = presence_step(service, sample, icao)) start_presence_report(service, std::move(*report));
}

rt::Task<void> report_presence(std::shared_ptr<FlightService> service, rt::Runtime& runtime, PresenceReport report,
                               const rt::StopSignal* stop) {
  std::optional<json::Json> body = presence_report_json(report);
  std::string path(kPresencePath);
  api::Pairs query;
  // The stop pointer lets a program stop end the request while it is still waiting.
  auto answer = co_await api::api_request_async<CrewPresenceAck>(service->api(), runtime, api::Method::Post,
                                                                 std::move(path), std::move(query), std::move(body),
                                                                 read_crew_presence_ack, stop);
  // A failed report is silent and changes nothing; the next one follows the one-minute rule.
  if (answer) update_presence_context(*service, std::move(*answer));
}

namespace {

// The task owns its copy of the program's stop signal.
rt::Task<void> report_presence_until(std::shared_ptr<FlightService> service, rt::Runtime* runtime,
                                     PresenceReport report, rt::StopSignal stop) {
  // `stop` lives in this coroutine's frame, so the pointer given to report_presence stays valid
  // for the whole await.
  co_await report_presence(std::move(service), *runtime, std::move(report), &stop);
}

}  // namespace

void start_presence_report(FlightService& service, PresenceReport report) {
  PresenceState::Links& links = service.presence().links();
  std::shared_ptr<FlightService> self;
  rt::Runtime* runtime = nullptr;
  std::optional<rt::StopSignal> stop;
  {
    std::lock_guard lock(links.mutex);
    // The links are copied under their mutex and used after it is released, so the spawn never
    // runs with the lock held.
    self = links.service.lock();
    runtime = links.runtime;
    stop = links.stop;
  }
  // Before attach_presence, or once the service is gone, the report is dropped, even though
  // note_guest_seat has already counted it as sent.
  if (!self || runtime == nullptr || !stop) return;
  rt::spawn(*runtime, report_presence_until(std::move(self), runtime, std::move(report), std::move(*stop)),
            "presence report");
}

}  // namespace tre::flight
