#pragma once
// The test side of the stand-in SimConnect server (tests/fakes/simconnect).
//
// The stand-in plays one running simulator for any number of SimConnect clients over TCP, in the
// simulator's network protocol: simulation variables and aircraft texts, data definitions and
// per-object requests with their periods and the CHANGED flag, the system events, client-data
// areas mapped by name, and the in-sim module's side of the flight link's areas (it answers
// "TrelonACARS.Request" in "TrelonACARS.Values").
//
// Tests link it and load our real libSimConnect.so, which reaches it over a socket on 127.0.0.1.
// `reset` starts it on a free port, switches to the manual clock and points XDG_CONFIG_HOME at a
// folder whose SimConnect.cfg names that port, so that the client in the same process finds it.
//
// Without a test in control (fake_simconnect_server) it runs on the real clock with a parked
// airliner, so that the program can be tried against it; its control channel takes commands from
// outside (commands at the top of fake_simconnect.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_sc {

// Everything back to the start: no connections (old handles stop working), no client areas,
// the default parked aircraft, module present, answering, running, manual clock at `start_ms`.
void reset(std::uint64_t start_ms = 0);

// The simulator's clock in milliseconds. Data requests fall due on it.
std::uint64_t now_ms();
// Handles what the clients have sent and writes out what fell due: a request sent before this call
// has taken effect, and its answers are on the wire, when it returns.
void settle();
void advance_ms(std::uint64_t ms);
// On the real clock: how many simulated milliseconds pass per real one (a simulator running faster
// than real time answers its per-second requests that much more often). Default 1.
void set_clock_rate(double rate);
// How often per-visual-frame requests are answered (milliseconds of the clock; default 20).
void set_frame_ms(std::uint32_t ms);

// Whether the simulator runs: SimConnect_Open fails while it does not.
void set_running(bool running);
// A simulation variable by its SimConnect name ("PLANE LATITUDE", "GENERAL ENG COMBUSTION:1"),
// in the unit the client asks for (units are not converted). Unknown variables read 0.
void set_var(const std::string& name, double value);
// A text variable ("TITLE", "ATC MODEL", "ATC ID").
void set_text(const std::string& name, const std::string& value);

// System events, to every connection that subscribed. While paused or stopped no object data is
// sent (the requests stay).
void pause(bool paused);
void sim_stop();
void sim_start();
void crash();
// New aircraft texts and the "AircraftLoaded" event.
void load_aircraft(const std::string& title, const std::string& model, const std::string& id);

// The server on 127.0.0.1:`port` (0: any free port), started once per process; its port, 0 when
// it cannot listen.
std::uint16_t serve_simconnect(std::uint16_t port = 0);
// Bytes exactly as given to the newest open connection of that name (a malformed or cut message);
// `hang_up`: the simulator closes the connection after them.
void send_raw(const std::string& name, const std::vector<std::uint8_t>& bytes, bool hang_up);

// The simulator quits every open connection (each receives the quit message).
void close_connections();
// false: nothing reaches any connection any more (no data, no events) until set back.
void set_answering(bool answering);
// The simulator does not know the variable `name` (as another version of it would not): an
// AddToDataDefinition of it gets the exception NAME_UNRECOGNIZED and leaves it out of the definition.
// Names and units the simulator's documentation does not list are refused likewise, always.
void forget_var(const std::string& name);
// The next `times` requests of the named entry point ("SimConnect_RequestDataOnSimObject") are
// refused: the simulator answers with an exception and hangs up (Open: it hangs up at once).
void fail_call(const std::string& function, int times);

// The in-sim module: present or not, and its local variables ("FSLA320_ParkBrake").
void set_module(bool present);
void set_local_var(const std::string& name, double value);

// A client-data area's bytes by name (empty when it was never created).
std::vector<std::uint8_t> client_area(const std::string& name);
// Open connections (opened and not closed by either side).
int open_connections();
// Their names ("Trelon ACARS Finder"), in opening order.
std::vector<std::string> connection_names();
// Every entry-point call since the last reset, one line each, e.g. "Open Trelon ACARS",
// "RequestDataOnSimObject 2 1 0 2 0" (request, definition, object, period, flags),
// "SetClientData 1 1 4096".
std::vector<std::string> calls();

// The in-sim module's crew side. Each connection named "Trelon ACARS Crew" is a station with a
// cockpit of its own (the lowest number no open connection holds, so a reconnection keeps it):
// it watches the requested variables, answers them in registry order (NaN when the cockpit lacks
// one), runs code batches against the cockpit's variables and applies the pose. The finder scans
// cockpit 0 and answers with the variables changed since its last reply.
void set_cockpit_var(int cockpit, const std::string& name, double value);
std::optional<double> cockpit_var(int cockpit, const std::string& name);
std::vector<std::string> cockpit_watched(int cockpit);  // names in request order
std::vector<std::string> cockpit_codes(int cockpit);    // every code text run, in order
bool cockpit_following(int cockpit);
// The module's version (3 by default). Below 3 the finder gets no answer; below 2 the crew link
// counts the module as out of date. A silent module: set_module(false).
void set_crew_module_version(double version);

// Starts the control channel on the UNIX socket `path`; false when it cannot listen there or a channel already runs in this process.
bool serve_control(const std::string& path);

// The PMDG 777's side of its areas "PMDG_777X_Data" and "PMDG_777X_Control". Loading the aircraft
// creates both; it then publishes what `pmdg_publish` gives (any size, so a wrong one can be
// sent) and takes each control record written to it: once the writer has been sent the record
// back, the next look of that writer finds it taken (recorded, event id cleared to 0).
void pmdg_load(bool loaded);
void pmdg_publish(const std::vector<std::uint8_t>& block);
// false: records stay untaken (the aircraft is busy or ignores them).
void pmdg_taking(bool taking);
// Taken records (event id, parameter) in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pmdg_taken();
// Records written while an earlier one was still untaken.
int pmdg_overwrites();

}  // namespace fake_sc
