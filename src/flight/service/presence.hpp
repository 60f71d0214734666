#pragma once
// Presence reports: while the pilot sits in a guest seat of somebody else's shared cockpit and
// flies no flight of their own, the station tells the airline where it is, which type it sits in
// and which seat it holds (POST /crew/presence, at most once a minute of sample time), and keeps
// what the airline answers about the host's flight (`CrewPresenceAck`) for the page.
//
// The presence context lives in the flight service behind its own mutex (the presence mutex) with
// a listener slot behind another; lock order: presence mutex, then listener slot. Neither is ever
// held across a network request. The context is held only in memory: a restart starts empty.
//
// Light header: the task runtime stays out of it (the report task is declared in
// presence_task.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sim/sim_state.hpp"

namespace tre::sim {
class Hub;
}

namespace tre::rt {
class Runtime;
class StopSignal;
}  // namespace tre::rt

namespace tre::flight {

class FlightService;

// The guest's seat. Written in reports and answers by name ("PILOT"), kept and shown by label
// ("Pilot").
enum class PresenceRole : std::uint8_t { Pilot, Copilot, Jumpseat };
std::string_view presence_role_name(PresenceRole role);
std::string_view presence_role_label(PresenceRole role);
// The seat's number as the simulator gives it: 0 pilot, 1 copilot, anything else jumpseat.
PresenceRole presence_role_of(std::uint8_t role);

// The body of one report.
struct PresenceReport {
  std::int64_t at_ms = 0;
  double lat = 0;             // limited to -90..90
  double lon = 0;             // limited to -180..180
  std::int64_t altitude_ft = 0;
  std::string aircraft_icao;  // at most four characters
  PresenceRole role = PresenceRole::Pilot;
  bool operator==(const PresenceReport&) const = default;
};

// From a sample, the aircraft type of the hub's identity and the seat.
PresenceReport build_presence_report(const sim::SimState& sample, std::string_view aircraft_icao,
                                     PresenceRole role);
// {"at","lat","lon","altitudeFt","aircraftIcao","role"} in this order.
json::Json presence_report_json(const PresenceReport& report);

// What the airline knows of the host's flight, as kept and shown: `role` is the label.
struct CrewPresenceAck {
  std::string role;
  std::optional<std::string> pirep_id;
  std::optional<std::string> callsign;
  std::optional<std::string> flight_number;
  std::int64_t seen_minutes = 0;
  bool operator==(const CrewPresenceAck&) const = default;
};

// The airline's answer: "role" (a seat name) and "seenMinutes" (whole number) required; "pirepId",
// "callsign", "flightNumber" text or null, missing read as null; other keys skipped.
Result<CrewPresenceAck> read_crew_presence_ack(const json::Json& value);
// {"role","pirepId","callsign","flightNumber","seenMinutes"}; none as null. The event "crew" and
// bootstrap's "crew".
json::Json crew_presence_json(const std::optional<CrewPresenceAck>& ack);
std::string serialize_crew_presence(const std::optional<CrewPresenceAck>& ack);

// Receives the context after every change, or none once the presence is over. Called with the
// presence mutex held on the first guest-seat sample, so it must not call back into presence.
using PresenceListener = std::function<void(std::optional<CrewPresenceAck>)>;

// The presence part of the flight service (its context, listener slot and what the report tasks
// need to start). Built with the service; reached through the functions below.
class PresenceState {
 public:
  PresenceState();
  ~PresenceState();
  PresenceState(const PresenceState&) = delete;
  PresenceState& operator=(const PresenceState&) = delete;

  struct Links;
  Links& links() { return *links_; }

 private:
  friend void set_presence_listener(FlightService& service, PresenceListener listener);
  friend std::optional<CrewPresenceAck> read_presence_context(const FlightService& service);
  friend void update_presence_context(FlightService& service, std::optional<CrewPresenceAck> next);
  friend bool note_guest_seat(FlightService& service, std::int64_t at_ms, std::uint8_t role,
                              std::string_view aircraft_icao, bool paused);
  friend void expire_presence(FlightService& service, std::int64_t at_ms);

  mutable std::mutex mutex_;  // the presence mutex
  std::optional<CrewPresenceAck> ack_;
  std::int64_t last_report_ms_ = 0;
  std::int64_t last_seat_ms_ = 0;

  std::mutex listener_mutex_;
  std::shared_ptr<const PresenceListener> listener_;

  std::unique_ptr<Links> links_;
};

// Replaces the listener (the shell's, once at setup; none lets go of it).
void set_presence_listener(FlightService& service, PresenceListener listener);
// A copy of what the page was last told.
std::optional<CrewPresenceAck> read_presence_context(const FlightService& service);
// Replaces the context when it differs and then tells the listener; an equal one changes nothing.
void update_presence_context(FlightService& service, std::optional<CrewPresenceAck> next);

// A sample (or any other sign) that shows this station in a guest seat: notes the time, tells the
// listener the seat alone when nothing was held yet, and answers whether a report is due (an
// aircraft type of at least two bytes, not paused, 60000 ms or more since the last report). A due
// report is counted as sent: the caller sends it (start_presence_report).
bool note_guest_seat(FlightService& service, std::int64_t at_ms, std::uint8_t role,
                     std::string_view aircraft_icao, bool paused);
// A sample that shows no guest seat: the presence ends once more than 180000 ms have passed since
// the last guest seat.
void expire_presence(FlightService& service, std::int64_t at_ms);

// The per-sample decision for one sample of the active simulator with the aircraft type the hub
// holds for it: none while a flight is active; the report to send when one is due.
std::optional<PresenceReport> presence_step(FlightService& service, const sim::SimState& sample,
                                            std::string_view aircraft_icao);

// What sending needs, given once at start-up: the runtime the report tasks run on, the hub whose
// aircraft identity the reports name, the service itself (held weakly: the hub holds the service)
// and the program's stop signal, which ends a report still under way.
void attach_presence(const std::shared_ptr<FlightService>& service, rt::Runtime& runtime,
                     std::weak_ptr<const sim::Hub> hub, const rt::StopSignal& stop);

// The hub's presence trigger for one sample of the active simulator (after the flight step):
// reads the aircraft type from the hub only when it may be needed, and starts a report task when
// one is due. Without attach_presence the decisions are still taken but nothing is sent.
void presence_trigger(FlightService& service, const sim::SimState& sample);

// Sends `report` on a task of its own (not awaited); the answer updates the context, any failure
// is dropped. Needs attach_presence; without it the report is dropped.
void start_presence_report(FlightService& service, PresenceReport report);

}  // namespace tre::flight
