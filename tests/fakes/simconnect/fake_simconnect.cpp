// The stand-in SimConnect server: one simulated simulator behind SimConnect's network protocol
// (see docs/formats/simconnect-wire.md), and the control functions of fake_simconnect_control.hpp.
// Everything sits behind one lock. Tests link it and talk to it through our own libSimConnect.so
// over a real socket; fake_simconnect_server runs it as a program of its own.
//
// The control channel, for a server that no test links: on a UNIX stream socket (serve_control;
// fake_simconnect_server --control PATH). Each client sends commands, one a line, and gets one
// answer line per command, in order; a command has taken effect when its answer arrives. K is a
// cockpit (station) number, NAME a cockpit variable as the crew link names it
// ("L:SWITCH", "A:PLANE LATITUDE"; spaces allowed), VALUE a number:
//   set K NAME VALUE   the variable's new value in cockpit K, as the in-sim module would see it
//                      (the finder and that station's crew link are told) -> "ok"
//   get K NAME         -> "value VALUE" (shortest text that reads back the same), or "none"
//                      when cockpit K has no such variable
//   watched K          -> "watched" and the names the station's crew link asked for, each after
//                      a tab, in request order
//   connections        -> "connections" and the name of each open connection, each after a tab,
//                      in opening order ("Trelon ACARS", "Trelon ACARS Crew", "Trelon ACARS Finder")
// Anything else answers "error " and a sentence.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "simconnect/simconnect_abi.hpp"

namespace sc = tre::sc;
using sc::DWORD;
using sc::HRESULT;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Datum {
  std::string name;
  DWORD type = sc::SIMCONNECT_DATATYPE_FLOAT64;
};

struct ObjectRequest {
  DWORD definition = 0;
  DWORD period = sc::SIMCONNECT_PERIOD_NEVER;
  DWORD flags = 0;
  std::uint64_t next_due = 0;
  std::optional<Bytes> last_sent;
};

struct ClientDefinition {
  DWORD offset = 0;
  DWORD size = 0;
};

struct ClientRequest {
  std::string area;
  DWORD definition = 0;
  DWORD period = sc::SIMCONNECT_CLIENT_DATA_PERIOD_NEVER;
  DWORD flags = 0;
  std::uint64_t version_seen = 0;
  std::optional<Bytes> last_sent;
};

struct Area {
  Bytes bytes;
  std::uint64_t version = 0;
};

struct Connection {
  std::uintptr_t handle = 0;
  int fd = -1;
  Bytes input;   // received bytes not yet a whole packet
  Bytes output;  // records the socket did not take yet
  bool opened = false;        // its Open was answered
  bool refused_open = false;  // its Open was not
  bool closing = false;       // the simulator hangs up once the output is out
  bool shut = false;
  bool hung_up = false;       // the client closed its end
  std::string name;
  std::uint32_t protocol = 0;  // the protocol version of its Open; every later packet must carry it
  int cockpit = -1;  // crew connections: the cockpit whose crew areas they see
  std::map<DWORD, std::vector<Datum>> definitions;
  std::map<DWORD, ObjectRequest> requests;
  std::map<std::string, DWORD> events;  // system event name -> client event id
  std::map<DWORD, std::string> area_names;
  std::map<DWORD, ClientDefinition> client_definitions;
  std::map<DWORD, ClientRequest> client_requests;
  std::deque<Bytes> queue;
};

// The in-sim module's side of one station's cockpit: its variables by the names the crew link
// uses ("A:PLANE LATITUDE", "L:X"), the list it was asked to watch, the code it ran.
struct Cockpit {
  std::map<std::string, double> vars;
  std::vector<std::string> watched;
  double sequence = 0;
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::string>>> pages;  // seq -> page -> names
  std::vector<std::string> codes;
  bool following = false;
  std::vector<std::string> scan_changed;  // names changed since the last scan reply
  std::uint64_t next_answer = 0;  // when the module writes the values again unasked
  double beat = 0;                // element 1 of the values: changes with every write
};

// The PMDG 777's side of its two areas: it publishes its state block and takes each control record
// written to it (recording it and clearing the event id) once the writer has seen its echo.
struct PmdgAircraft {
  bool loaded = false;
  bool taking = true;
  std::uintptr_t writer = 0;  // the connection whose record waits to be taken
  bool echoed = false;        // that connection has been sent the record back
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
  int overwrites = 0;
};

constexpr const char* kPmdgData = "PMDG_777X_Data";
constexpr const char* kPmdgControl = "PMDG_777X_Control";

struct Simulator {
  std::mutex mutex;
  bool manual_clock = false;
  std::uint64_t manual_now = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint32_t frame_ms = 20;
  bool running = true;
  bool paused = false;
  bool stopped = false;
  bool answering = true;
  bool module = true;
  std::map<std::string, double> vars;
  std::map<std::string, std::string> texts;
  std::map<std::string, double> local_vars;
  std::map<std::string, Area> areas;
  std::map<std::uintptr_t, Connection> connections;
  std::uintptr_t next_handle = 1;
  std::map<std::string, int> failures;
  std::vector<std::string> forgotten;  // known names this simulator refuses (another version's)
  std::uint64_t module_next = 0;  // when the module writes its answer again
  double module_beat = 0;         // element 1 of the answer: changes with every write
  std::vector<std::string> calls;
  std::map<int, Cockpit> cockpits;
  double crew_module_version = 3.0;
  PmdgAircraft pmdg;

  double clock_rate = 1;  // simulated milliseconds per real one, on the real clock

  std::uint64_t now() const {
    if (manual_clock) return manual_now;
    return static_cast<std::uint64_t>(
        clock_rate *
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  }
};

// Never destroyed: the serving thread is detached and may still poll the connections while the
// process runs its exit handlers.
Simulator& sim() {
  static Simulator& s = *new Simulator;
  return s;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- what the simulator knows ----
//
// The simulation variables and units this stand-in accepts in AddToDataDefinition, written from
// the simulator's published SimVar pages (aircraft position and speed, flight model, engine, fuel,
// brakes and gear, lights, control surfaces, radio, services, miscellaneous) and its "Simulation
// Variable Units" page, names and their listed spellings. Kept apart from the link's own table on
// purpose: a name or unit misspelt there is refused here, as the simulator would refuse it.

// Names; "#" marks a variable that takes an index ("GENERAL ENG COMBUSTION:1").
constexpr const char* kKnownVariables[] = {
    "PLANE LATITUDE", "PLANE LONGITUDE", "PLANE ALTITUDE", "PLANE ALT ABOVE GROUND",
    "PLANE ALT ABOVE GROUND MINUS CG", "PLANE HEADING DEGREES TRUE", "PLANE HEADING DEGREES MAGNETIC",
    "PLANE PITCH DEGREES", "PLANE BANK DEGREES", "GROUND VELOCITY", "AIRSPEED INDICATED", "AIRSPEED TRUE",
    "AIRSPEED MACH", "VERTICAL SPEED", "SIM ON GROUND", "G FORCE", "TOTAL WEIGHT", "EMPTY WEIGHT",
    "PRESSURE ALTITUDE", "INDICATED ALTITUDE", "STALL WARNING", "OVERSPEED WARNING", "IS SLEW ACTIVE",
    "SIMULATION RATE", "PLANE IN PARKING STATE", "ON ANY RUNWAY", "SURFACE TYPE", "BRAKE PARKING POSITION",
    "BRAKE PARKING INDICATOR", "GEAR HANDLE POSITION", "#GEAR POSITION", "IS GEAR RETRACTABLE",
    "FUEL TOTAL QUANTITY", "FUEL TOTAL QUANTITY WEIGHT", "FUEL TOTAL CAPACITY", "FUEL WEIGHT PER GALLON",
    "NUMBER OF ENGINES", "ENGINE TYPE", "#GENERAL ENG COMBUSTION", "#GENERAL ENG RPM",
    "#GENERAL ENG THROTTLE LEVER POSITION", "#TURB ENG N1", "LIGHT BEACON", "LIGHT LANDING", "LIGHT STROBE",
    "LIGHT NAV", "LIGHT TAXI", "LIGHT LOGO", "LIGHT WING", "LIGHT CABIN", "FLAPS HANDLE PERCENT",
    "FLAPS HANDLE INDEX", "FLAPS NUM HANDLE POSITIONS", "SPOILERS HANDLE POSITION", "#EXIT OPEN", "#EXIT TYPE",
    "#PUSHBACK STATE", "PUSHBACK ATTACHED", "#TRANSPONDER STATE", "#TRANSPONDER CODE",
    "#COM ACTIVE FREQUENCY", "AUTOPILOT MASTER", "AUTOPILOT ALTITUDE LOCK VAR", "AMBIENT TEMPERATURE",
    "AMBIENT WIND VELOCITY", "AMBIENT WIND DIRECTION", "SEA LEVEL PRESSURE", "#KOHLSMAN SETTING MB",
    "ATC MODEL", "ATC ID", "ATC TYPE", "ATC AIRLINE", "ATC FLIGHT NUMBER", "TITLE", "CATEGORY",
};

// Unit names with their listed spellings, compared without regard to case.
constexpr const char* kKnownUnits[] = {
    "feet", "foot", "ft", "meter", "meters", "m", "nautical mile", "nautical miles", "nmile", "nmiles",
    "degree", "degrees", "radian", "radians", "knot", "knots", "feet per minute", "feet/minute", "ft/min",
    "feet per second", "feet/second", "meters per second", "meter/second", "m/s", "kilometers per hour",
    "mach", "pound", "pounds", "lbs", "kilogram", "kilograms", "kg", "gallon", "gallons", "bool", "boolean",
    "enum", "number", "numbers", "percent", "percentage", "percent over 100", "gforce", "position", "mask",
    "hertz", "mhz", "celsius", "millibars", "millibar", "inches of mercury", "inHg", "seconds", "second",
    "hours", "hour",
};

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether the simulator knows the variable `name` (any letter case; an indexed one with or
// without ":N").
bool known_variable(const Simulator& s, const std::string& name) {
  const std::string up = upper(name);
  if (std::find(s.forgotten.begin(), s.forgotten.end(), up) != s.forgotten.end()) return false;
  std::string base = up;
  bool indexed = false;
  if (const auto colon = up.rfind(':'); colon != std::string::npos) {
    const std::string index = up.substr(colon + 1);
    if (index.empty() || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    base = up.substr(0, colon);
    indexed = true;
  }
  for (const char* known : kKnownVariables) {
    const bool takes_index = known[0] == '#';
    if (base == (takes_index ? known + 1 : known) && (takes_index || !indexed)) return true;
  }
  return false;
}

bool known_unit(const std::string& unit) {
  const std::string l = lower_ascii(unit);
  for (const char* known : kKnownUnits) {
    if (l == lower_ascii(known)) return true;
  }
  return false;
}

// The system events a client can subscribe to, by their published names.
constexpr const char* kSystemEvents[] = {
    "1sec", "4sec", "6Hz", "AircraftLoaded", "Crashed", "CrashReset", "FlightLoaded", "FlightSaved",
    "FlightPlanActivated", "FlightPlanDeactivated", "Frame", "Pause", "Pause_EX1", "Paused", "PauseFrame",
    "PositionChanged", "Sim", "SimStart", "SimStop", "Sound", "Unpaused", "View", "ObjectAdded", "ObjectRemoved",
};

bool known_event(const std::string& name) {
  for (const char* known : kSystemEvents) {
    if (upper(name) == upper(known)) return true;
  }
  return false;
}

// A parked airliner at Auckland, engines off, so that a program started against the stand-in has
// something to show.
void default_aircraft(Simulator& s) {
  s.vars = {
      {"PLANE LATITUDE", -37.0081},      {"PLANE LONGITUDE", 174.7917},
      {"PLANE ALTITUDE", 23},            {"PRESSURE ALTITUDE", 23},
      {"INDICATED ALTITUDE", 23},        {"PLANE HEADING DEGREES TRUE", 233},
      {"SIM ON GROUND", 1},              {"BRAKE PARKING POSITION", 1},
      {"FUEL TOTAL QUANTITY WEIGHT", 11000},  {"TOTAL WEIGHT", 130000},
      {"NUMBER OF ENGINES", 2},          {"LIGHT BEACON", 0},
      {"G FORCE", 1},                    {"SIMULATION RATE", 1},
      {"PUSHBACK STATE", 3},             {"TRANSPONDER STATE:1", 1},
      {"GEAR HANDLE POSITION", 1},
  };
  // No type designator, as many add-ons report none: the page then names the aircraft by title.
  s.texts = {{"TITLE", "Trelon Stand-in Airliner"}, {"ATC MODEL", ""}, {"ATC ID", "ZK-TRL"}};
}

struct Defaults {
  Defaults() { default_aircraft(sim()); }
} defaults;

// Records the call and tells whether it is one the test asked to fail.
bool record(Simulator& s, const char* function, std::string line) {
  s.calls.push_back(std::move(line));
  auto found = s.failures.find(std::string("SimConnect_") + function);
  if (found == s.failures.end() || found->second <= 0) return false;
  --found->second;
  return true;
}


std::size_t datum_size(DWORD type) {
  switch (type) {
    case sc::SIMCONNECT_DATATYPE_INT32:
    case sc::SIMCONNECT_DATATYPE_FLOAT32: return 4;
    case sc::SIMCONNECT_DATATYPE_INT64:
    case sc::SIMCONNECT_DATATYPE_FLOAT64:
    case sc::SIMCONNECT_DATATYPE_STRING8: return 8;
    case sc::SIMCONNECT_DATATYPE_STRING32: return 32;
    case sc::SIMCONNECT_DATATYPE_STRING64: return 64;
    case sc::SIMCONNECT_DATATYPE_STRING128: return 128;
    case sc::SIMCONNECT_DATATYPE_STRING256: return 256;
    case sc::SIMCONNECT_DATATYPE_STRING260: return 260;
    default: return 0;
  }
}

template <class T>
void append(Bytes& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

Bytes block_of(const Simulator& s, const std::vector<Datum>& data) {
  Bytes out;
  for (const auto& d : data) {
    auto var = s.vars.find(d.name);
    const double value = var == s.vars.end() ? 0.0 : var->second;
    switch (d.type) {
      case sc::SIMCONNECT_DATATYPE_INT32: append(out, static_cast<std::int32_t>(value)); break;
      case sc::SIMCONNECT_DATATYPE_INT64: append(out, static_cast<std::int64_t>(value)); break;
      case sc::SIMCONNECT_DATATYPE_FLOAT32: append(out, static_cast<float>(value)); break;
      case sc::SIMCONNECT_DATATYPE_FLOAT64: append(out, value); break;
      default: {
        // Fixed-size text: a text that fills its field has no terminating zero.
        const std::size_t size = datum_size(d.type);
        auto text = s.texts.find(d.name);
        Bytes field(size, 0);
        if (text != s.texts.end()) {
          std::memcpy(field.data(), text->second.data(), std::min(size, text->second.size()));
        }
        out.insert(out.end(), field.begin(), field.end());
      }
    }
  }
  return out;
}

Bytes data_message(DWORD id, DWORD request, DWORD definition, DWORD count, const Bytes& block) {
  sc::SIMCONNECT_RECV_SIMOBJECT_DATA head{};
  head.dwSize = static_cast<DWORD>(sc::kObjectDataHeaderBytes + block.size());
  head.dwID = id;
  head.dwRequestID = request;
  head.dwObjectID = sc::SIMCONNECT_OBJECT_ID_USER;
  head.dwDefineID = definition;
  head.dwentrynumber = 1;
  head.dwoutof = 1;
  head.dwDefineCount = count;
  // Sized once and filled: g++ 12 at -O2 took a range insert after the header for a write out of bounds.
  Bytes out(sc::kObjectDataHeaderBytes + block.size());
  std::memcpy(out.data(), &head, sc::kObjectDataHeaderBytes);
  std::copy(block.begin(), block.end(), out.begin() + sc::kObjectDataHeaderBytes);
  return out;
}

void queue_event(Simulator& s, const char* name, DWORD data) {
  if (!s.answering) return;
  for (auto& [handle, c] : s.connections) {
    auto found = c.events.find(upper(name));
    if (found == c.events.end()) continue;
    sc::SIMCONNECT_RECV_EVENT e{};
    e.dwSize = sizeof(e);
    e.dwID = sc::SIMCONNECT_RECV_ID_EVENT;
    e.uGroupID = 0xFFFFFFFFu;
    e.uEventID = found->second;
    e.dwData = data;
    Bytes out(sizeof(e));
    std::memcpy(out.data(), &e, sizeof(e));
    c.queue.push_back(std::move(out));
  }
}

void module_answer(Simulator& s);
void crew_values_answer(Simulator& s, int k);
void pmdg_take(Simulator& s, const Connection& c);

// Queues what fell due for one connection since its last look.
void pump(Simulator& s, Connection& c) {
  const std::uint64_t now = s.now();
  pmdg_take(s, c);
  // The module answers once a second besides every change, as long as someone asks.
  if (s.module && s.answering && now >= s.module_next) module_answer(s);
  // So does the crew side, for a cockpit whose list it knows: a parked aircraft changes nothing,
  // and the crew link takes a quiet module for a lost simulator.
  if (c.cockpit >= 0) {
    auto cockpit = s.cockpits.find(c.cockpit);
    if (cockpit != s.cockpits.end() && now >= cockpit->second.next_answer) crew_values_answer(s, c.cockpit);
  }
  const bool frozen = s.paused || s.stopped || !s.answering;
  for (auto it = c.requests.begin(); it != c.requests.end();) {
    ObjectRequest& r = it->second;
    const std::uint64_t step = r.period == sc::SIMCONNECT_PERIOD_SECOND ? 1000 : s.frame_ms;
    bool due = r.next_due <= now;
    if (due) {
      // One answer per look, then the next period: a long gap is not replayed.
      r.next_due += step;
      if (r.next_due <= now) r.next_due = now + step;
    }
    if (due && !frozen) {
      auto def = c.definitions.find(r.definition);
      Bytes block = def == c.definitions.end() ? Bytes{} : block_of(s, def->second);
      const bool unchanged = (r.flags & sc::SIMCONNECT_DATA_REQUEST_FLAG_CHANGED) && r.last_sent == block;
      if (!unchanged) {
        const DWORD count = def == c.definitions.end() ? 0 : static_cast<DWORD>(def->second.size());
        c.queue.push_back(data_message(sc::SIMCONNECT_RECV_ID_SIMOBJECT_DATA, it->first, r.definition, count, block));
        r.last_sent = std::move(block);
      }
      if (r.period == sc::SIMCONNECT_PERIOD_ONCE) {
        it = c.requests.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!s.answering) return;
  for (auto it = c.client_requests.begin(); it != c.client_requests.end();) {
    ClientRequest& r = it->second;
    auto area = s.areas.find(r.area);
    auto def = c.client_definitions.find(r.definition);
    if (area == s.areas.end() || def == c.client_definitions.end() || area->second.version == r.version_seen) {
      ++it;
      continue;
    }
    r.version_seen = area->second.version;
    const Bytes& bytes = area->second.bytes;
    const std::size_t begin = std::min<std::size_t>(def->second.offset, bytes.size());
    const std::size_t end = std::min<std::size_t>(begin + def->second.size, bytes.size());
    Bytes block(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const bool unchanged = (r.flags & sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED) && r.last_sent == block;
    if (!unchanged) {
      c.queue.push_back(data_message(sc::SIMCONNECT_RECV_ID_CLIENT_DATA, it->first, r.definition, 1, block));
      r.last_sent = std::move(block);
    }
    if (r.period == sc::SIMCONNECT_CLIENT_DATA_PERIOD_ONCE) {
      it = c.client_requests.erase(it);
      continue;
    }
    ++it;
  }
  if (s.pmdg.writer == c.handle) s.pmdg.echoed = true;
}

Area& area_named(Simulator& s, const std::string& name, std::size_t size) {
  Area& a = s.areas[name];
  if (a.bytes.size() < size) a.bytes.resize(size, 0);
  return a;
}

// The in-sim module's answer to the flight link's request: element 0 = 1 (an answer), element 1 a
// beat that changes with every write, then the named local variables from element 2 on.
void module_answer(Simulator& s) {
  if (!s.module) return;
  auto request = s.areas.find("TrelonACARS.Request");
  if (request == s.areas.end()) return;
  const Bytes& r = request->second.bytes;
  std::string text(r.begin(), std::find(r.begin(), r.end(), std::uint8_t{0}));
  std::vector<double> values(64, 0.0);
  values[0] = 1.0;
  values[1] = ++s.module_beat;
  s.module_next = s.now() + 1000;
  std::size_t index = 2;
  std::size_t start = 0;
  while (!text.empty() && start <= text.size() && index < values.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto var = s.local_vars.find(text.substr(start, end - start));
    values[index++] = var == s.local_vars.end() ? 0.0 : var->second;
    start = end + 1;
  }
  Area& answer = area_named(s, "TrelonACARS.Values", 512);
  std::memcpy(answer.bytes.data(), values.data(), 512);
  ++answer.version;
}


// ---- the in-sim module's side of the crew and finder areas ----

std::string base_name(const std::string& area) { return area.substr(0, area.find('@')); }

// Answers the cockpit's watched list in its values area: version, echo, values (NaN if unknown).
void crew_values_answer(Simulator& s, int k) {
  if (!s.module || !s.answering) return;
  Cockpit& cp = s.cockpits[k];
  if (cp.sequence == 0) return;
  std::vector<double> values(4, 0.0);
  values[0] = s.crew_module_version;
  values[1] = ++cp.beat;
  values[2] = cp.sequence;
  cp.next_answer = s.now() + 1000;
  for (const auto& name : cp.watched) {
    auto v = cp.vars.find(name);
    values.push_back(v == cp.vars.end() ? std::nan("") : v->second);
  }
  values.resize(1024, 0.0);
  Area& answer = area_named(s, "TrelonACARS.CrewValues@" + std::to_string(k), 8192);
  std::memcpy(answer.bytes.data(), values.data(), 8192);
  ++answer.version;
}

void cockpit_set(Cockpit& cp, const std::string& name, double value) {
  auto& slot = cp.vars[name];
  if (slot != value || std::find(cp.scan_changed.begin(), cp.scan_changed.end(), name) == cp.scan_changed.end()) {
    cp.scan_changed.push_back(name);
  }
  slot = value;
}

// A small calculator: numbers push, "(>NAME, units)" or "(>K:EVENT)" pop into a variable.
void run_code(Cockpit& cp, const std::string& code) {
  cp.codes.push_back(code);
  std::vector<double> stack;
  std::size_t at = 0;
  while (at < code.size()) {
    if (code[at] == ' ') {
      ++at;
      continue;
    }
    if (code.compare(at, 2, "(>") == 0) {
      const std::size_t end = code.find(')', at);
      if (end == std::string::npos) return;
      std::string target = code.substr(at + 2, end - at - 2);
      if (auto comma = target.find(','); comma != std::string::npos) target.resize(comma);
      const double value = stack.empty() ? 0.0 : stack.back();
      if (!stack.empty()) stack.pop_back();
      cockpit_set(cp, target, value);
      at = end + 1;
      continue;
    }
    std::size_t end = code.find(' ', at);
    if (end == std::string::npos) end = code.size();
    stack.push_back(std::strtod(code.substr(at, end - at).c_str(), nullptr));
    at = end;
  }
}

constexpr const char* kPoseNames[12] = {
    "A:PLANE LATITUDE",           "A:PLANE LONGITUDE",          "A:PLANE ALTITUDE",
    "A:PLANE PITCH DEGREES",      "A:PLANE BANK DEGREES",       "A:PLANE HEADING DEGREES TRUE",
    "A:VELOCITY BODY X",          "A:VELOCITY BODY Y",          "A:VELOCITY BODY Z",
    "A:ROTATION VELOCITY BODY X", "A:ROTATION VELOCITY BODY Y", "A:ROTATION VELOCITY BODY Z"};

std::uint32_t read_u32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void finder_answer(Simulator& s, std::uint64_t word);

void pmdg_take(Simulator& s, const Connection& c) {
  PmdgAircraft& a = s.pmdg;
  if (!a.loaded || !a.taking || a.writer != c.handle || !a.echoed || !s.answering) return;
  auto area = s.areas.find(kPmdgControl);
  if (area == s.areas.end()) return;
  Bytes& bytes = area->second.bytes;
  a.taken.emplace_back(read_u32(bytes, 0), read_u32(bytes, 4));
  std::fill(bytes.begin(), bytes.begin() + 4, std::uint8_t{0});
  ++area->second.version;
  a.writer = 0;
}

[[maybe_unused]] void pmdg_input(Simulator& s, const Connection& c, const std::string& area, const Bytes& bytes) {
  if (!s.pmdg.loaded || area != kPmdgControl || bytes.size() < 8) return;
  if (s.pmdg.writer != 0) ++s.pmdg.overwrites;
  s.pmdg.writer = read_u32(bytes, 0) != 0 ? c.handle : 0;
  s.pmdg.echoed = false;
}

// What the module does with a block the client wrote to one of its areas.
[[maybe_unused]] void crew_module_input(Simulator& s, const Connection& c, const std::string& area, const Bytes& bytes) {
  if (!s.module) return;
  const std::string base = base_name(area);
  if (base == "TrelonACARS.CrewScanRequest" && bytes.size() >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data(), 8);
    finder_answer(s, word);
    return;
  }
  if (c.cockpit < 0) return;
  Cockpit& cp = s.cockpits[c.cockpit];
  if (base == "TrelonACARS.CrewRequest") {
    const std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t{0}));
    unsigned long seq = 0, page = 0, pages = 0, count = 0;
    if (std::sscanf(text.c_str(), "V2 %lu %lu %lu %lu", &seq, &page, &pages, &count) != 4) return;
    auto& got = cp.pages[static_cast<std::uint32_t>(seq)];
    auto& names = got[static_cast<std::uint32_t>(page)];
    names.clear();
    std::size_t at = text.find('\n') + 1;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      names.push_back(line.substr(0, line.find('|')));
      at = end + 1;
    }
    if (got.size() != pages) return;
    cp.watched.clear();
    for (auto& [index, list] : got) cp.watched.insert(cp.watched.end(), list.begin(), list.end());
    cp.sequence = static_cast<double>(seq);
    cp.pages.clear();
    crew_values_answer(s, c.cockpit);
  } else if (base == "TrelonACARS.CrewCommand" && bytes.size() >= 8) {
    const std::uint32_t count = read_u32(bytes, 4);
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count && at < bytes.size(); ++i) {
      const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), std::uint8_t{0});
      run_code(cp, std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at), end));
      at = static_cast<std::size_t>(end - bytes.begin()) + 1;
    }
    crew_values_answer(s, c.cockpit);
  } else if (base == "TrelonACARS.CrewPose" && bytes.size() >= 104) {
    double block[13];
    std::memcpy(block, bytes.data(), sizeof block);
    if (block[0] == -2.0) {
      cp.following = true;
    } else if (block[0] == -1.0) {
      cp.following = false;
    } else {
      for (int i = 0; i < 12; ++i) cockpit_set(cp, kPoseNames[i], block[i + 1]);
    }
    crew_values_answer(s, c.cockpit);
  }
}

// The scan: every variable of cockpit 0 that changed since the last reply, "S3" text. The header
// ends with the request's counter, so that every reply differs from the one before: the finder asks
// for the area with the CHANGED flag, and a quiet cockpit's identical replies would never reach it.
void finder_answer(Simulator& s, std::uint64_t word) {
  if (s.crew_module_version < 3.0 || !s.answering) return;
  const std::uint32_t run = static_cast<std::uint32_t>(word >> 32);
  const std::uint32_t counter = static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
  if (counter == 0) return;  // the finder stopped
  Cockpit& cp = s.cockpits[0];
  // Rows that do not fit the area are dropped whole and the reply says so: a row cut short would
  // read as another value.
  constexpr std::size_t kHeaderRoom = 64, kOverflowLine = 10, kText = 8191;  // a zero ends the text
  std::string rows;
  std::size_t count = 0;
  bool overflow = false;
  for (const auto& name : cp.scan_changed) {
    char value[64];
    std::snprintf(value, sizeof value, "%.17g", cp.vars[name]);
    const std::string row = name + "\t" + value + "\n";
    if (kHeaderRoom + rows.size() + row.size() + kOverflowLine > kText) {
      overflow = true;
      break;
    }
    rows += row;
    ++count;
  }
  const std::string text = "S3 " + std::to_string(run) + " " + std::to_string(cp.vars.size()) + " " +
                           std::to_string(count) + " " + std::to_string(counter) + "\n" + rows +
                           (overflow ? "!overflow\n" : "");
  cp.scan_changed.clear();
  Area& reply = area_named(s, "TrelonACARS.CrewScan", 8192);
  std::fill(reply.bytes.begin(), reply.bytes.end(), 0);
  std::memcpy(reply.bytes.data(), text.data(), std::min<std::size_t>(text.size(), 8191));
  ++reply.version;
}

}  // namespace

namespace {

// ---- the server: SimConnect's network protocol over TCP ----
//
// Each accepted socket is one client. Its request packets (16-byte header: size, protocol version,
// 0xF0000000 | type, sequence number) are read as they arrive and handled like the calls of the
// same name; what falls due is written back as SIMCONNECT_RECV records. Everything runs under the
// simulator's lock, from the server's thread and from every control function, so that a test that
// moves the clock finds the answers already on the wire.

constexpr std::uint32_t kRecvException = 1;
constexpr std::uint32_t kRecvOpen = 2;
constexpr std::size_t kPacketHeader = 16;
constexpr std::size_t kName = 256;
constexpr std::uint32_t kMaxPacket = 1u << 16;

// Reads the fields of one request packet in order; reading past its end gives zeros and marks it short.
class Fields {
 public:
  explicit Fields(const Bytes& packet) : p_(packet), at_(kPacketHeader) {}
  DWORD u32() {
    if (at_ + 4 > p_.size()) {
      at_ = p_.size() + 1;
      return 0;
    }
    const DWORD v = read_u32(p_, at_);
    at_ += 4;
    return v;
  }
  float f32() {
    const DWORD bits = u32();
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  std::string text(std::size_t size = kName) {
    if (at_ + size > p_.size()) {
      at_ = p_.size() + 1;
      return {};
    }
    const auto begin = p_.begin() + static_cast<std::ptrdiff_t>(at_);
    const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
    at_ += size;
    return std::string(begin, end);
  }
  Bytes rest(std::size_t n) {
    if (at_ + n > p_.size()) {
      at_ = p_.size() + 1;
      return {};
    }
    Bytes out(p_.begin() + static_cast<std::ptrdiff_t>(at_), p_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  bool whole() const { return at_ <= p_.size(); }

 private:
  const Bytes& p_;
  std::size_t at_;
};

Bytes record_bytes(DWORD id, std::initializer_list<DWORD> words, std::size_t extra = 0) {
  Bytes out;
  append(out, static_cast<DWORD>(12 + 4 * words.size() + extra));
  append(out, DWORD{4});
  append(out, id);
  for (DWORD w : words) append(out, w);
  out.resize(out.size() + extra, 0);
  return out;
}

void drop_connection(Simulator& s, std::uintptr_t handle) {
  auto found = s.connections.find(handle);
  if (found == s.connections.end()) return;
  if (s.pmdg.writer == handle) s.pmdg.writer = 0;
  ::close(found->second.fd);
  s.connections.erase(found);
}

// The simulator refuses a call: an exception for the packet, then it hangs up on the client (the
// SDK fails its next call; the link must take it as a lost connection).
void refuse(Connection& c, DWORD sequence) {
  c.queue.push_back(record_bytes(kRecvException, {sc::SIMCONNECT_EXCEPTION_ERROR, sequence, 0}));
  c.closing = true;
}

// The simulator answers a request it cannot carry out with an exception and leaves it undone; the
// connection goes on. `argument` is the first refused one, counted from 1.
void except(Connection& c, DWORD exception, DWORD sequence, DWORD argument) {
  c.queue.push_back(record_bytes(kRecvException, {exception, sequence, argument}));
}

// Protocol versions a server of today takes from its clients: those of FSX, its service packs and
// the 2020 and 2024 simulators.
bool served_protocol(std::uint32_t protocol) { return protocol >= 2 && protocol <= 6; }

void handle_packet(Simulator& s, Connection& c, const Bytes& packet) {
  const DWORD type = read_u32(packet, 8) & 0x0FFFFFFFu;
  const DWORD sequence = read_u32(packet, 12);
  const std::uint32_t protocol = read_u32(packet, 4);
  Fields f(packet);
  // Every packet after Open speaks the protocol that Open chose.
  if (type != 0x01 && protocol != c.protocol) {
    s.calls.push_back("VersionMismatch " + std::to_string(protocol));
    return except(c, sc::SIMCONNECT_EXCEPTION_VERSION_MISMATCH, sequence, 0);
  }
  const auto str = [](DWORD v) { return std::to_string(v); };
  switch (type) {
    case 0x01: {  // Open
      const std::string name = f.text();
      if (record(s, "Open", "Open " + name) || !s.running || !f.whole() || !served_protocol(protocol)) {
        c.closing = true;
        c.refused_open = true;
        return;
      }
      c.name = name;
      c.protocol = protocol;
      c.opened = true;
      if (c.name == "Trelon ACARS Crew") {
        int k = 0;
        for (;;) {
          bool used = false;
          for (const auto& [other, oc] : s.connections) used = used || (other != c.handle && oc.cockpit == k);
          if (!used) break;
          ++k;
        }
        c.cockpit = k;
      }
      // SIMCONNECT_RECV_OPEN: the application's name and versions, then the server's.
      Bytes open = record_bytes(kRecvOpen, {});
      Bytes app(kName, 0);
      std::memcpy(app.data(), "Trelon Stand-in Simulator", 25);
      open.insert(open.end(), app.begin(), app.end());
      for (DWORD w : {DWORD{11}, DWORD{0}, DWORD{62651}, DWORD{3}, DWORD{11}, DWORD{0}, DWORD{62651}, DWORD{3},
                      DWORD{0}, DWORD{0}}) {
        append(open, w);
      }
      const DWORD total = static_cast<DWORD>(open.size());
      std::memcpy(open.data(), &total, 4);
      c.queue.push_back(std::move(open));
      return;
    }
    case 0x0C: {  // AddToDataDefinition
      const DWORD define = f.u32();
      const std::string name = f.text();
      const std::string units = f.text();
      const DWORD datum_type = f.u32();
      if (record(s, "AddToDataDefinition",
                 "AddToDataDefinition " + str(define) + " " + name + " / " + units + " " + str(datum_type)) ||
          !f.whole() || datum_size(datum_type) == 0) {
        return refuse(c, sequence);
      }
      // An unknown name or unit is refused and left out of the definition, so that every record of
      // it is that much shorter; a text takes no unit.
      const bool text = datum_type >= sc::SIMCONNECT_DATATYPE_STRING8;
      if (!known_variable(s, name)) return except(c, sc::SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED, sequence, 2);
      if (!units.empty() && (text || !known_unit(units))) {
        return except(c, sc::SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED, sequence, 3);
      }
      c.definitions[define].push_back(Datum{upper(name), datum_type});
      return;
    }
    case 0x0E: {  // RequestDataOnSimObject
      const DWORD request = f.u32(), define = f.u32(), object = f.u32(), period = f.u32(), flags = f.u32();
      if (record(s, "RequestDataOnSimObject",
                 "RequestDataOnSimObject " + str(request) + " " + str(define) + " " + str(object) + " " +
                     str(period) + " " + str(flags)) ||
          !f.whole() || !c.definitions.contains(define)) {
        return refuse(c, sequence);
      }
      if (period == sc::SIMCONNECT_PERIOD_NEVER) {
        c.requests.erase(request);
      } else {
        c.requests[request] = ObjectRequest{define, period, flags, s.now(), std::nullopt};
      }
      return;
    }
    case 0x17: {  // SubscribeToSystemEvent
      const DWORD event = f.u32();
      const std::string name = f.text();
      if (record(s, "SubscribeToSystemEvent", "SubscribeToSystemEvent " + str(event) + " " + name) || !f.whole()) {
        return refuse(c, sequence);
      }
      if (!known_event(name)) return except(c, sc::SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED, sequence, 2);
      c.events[upper(name)] = event;
      // A new subscriber to "Pause" learns the pause state at once, not only at its next change.
      if (upper(name) == "PAUSE") {
        sc::SIMCONNECT_RECV_EVENT e{};
        e.dwSize = sizeof(e);
        e.dwID = sc::SIMCONNECT_RECV_ID_EVENT;
        e.uGroupID = 0xFFFFFFFFu;
        e.uEventID = event;
        e.dwData = s.paused ? 1 : 0;
        Bytes out(sizeof(e));
        std::memcpy(out.data(), &e, sizeof(e));
        c.queue.push_back(std::move(out));
      }
      return;
    }
    case 0x37: {  // MapClientDataNameToID
      const std::string name = f.text();
      const DWORD id = f.u32();
      if (record(s, "MapClientDataNameToID", "MapClientDataNameToID " + name + " " + str(id)) || !f.whole()) {
        return refuse(c, sequence);
      }
      // Each crew connection stands for its own station's simulator: its crew areas are its own.
      const bool crew_area = name.starts_with("TrelonACARS.Crew") && !name.starts_with("TrelonACARS.CrewScan");
      c.area_names[id] = crew_area && c.cockpit >= 0 ? name + "@" + std::to_string(c.cockpit) : name;
      return;
    }
    case 0x38: {  // CreateClientData
      const DWORD id = f.u32(), size = f.u32(), flags = f.u32();
      if (record(s, "CreateClientData", "CreateClientData " + str(id) + " " + str(size) + " " + str(flags)) ||
          !f.whole() || !c.area_names.contains(id) || size == 0 || size > 8192) {
        return refuse(c, sequence);
      }
      area_named(s, c.area_names[id], size);
      return;
    }
    case 0x39: {  // AddToClientDataDefinition
      const DWORD define = f.u32(), offset = f.u32(), size = f.u32();
      if (record(s, "AddToClientDataDefinition",
                 "AddToClientDataDefinition " + str(define) + " " + str(offset) + " " + str(size)) ||
          !f.whole()) {
        return refuse(c, sequence);
      }
      c.client_definitions[define] = ClientDefinition{offset, size};
      return;
    }
    case 0x3B: {  // RequestClientData
      const DWORD id = f.u32(), request = f.u32(), define = f.u32(), period = f.u32(), flags = f.u32();
      if (record(s, "RequestClientData",
                 "RequestClientData " + str(id) + " " + str(request) + " " + str(define) + " " + str(period) + " " +
                     str(flags)) ||
          !f.whole() || !c.area_names.contains(id)) {
        return refuse(c, sequence);
      }
      if (period == sc::SIMCONNECT_CLIENT_DATA_PERIOD_NEVER) {
        c.client_requests.erase(request);
        return;
      }
      const std::string& name = c.area_names[id];
      // Content set before the request counts as new for it only when the period asks for one answer.
      std::uint64_t seen = 0;
      if (period != sc::SIMCONNECT_CLIENT_DATA_PERIOD_ONCE) {
        auto area = s.areas.find(name);
        if (area != s.areas.end()) seen = area->second.version;
      }
      c.client_requests[request] = ClientRequest{name, define, period, flags, seen, std::nullopt};
      return;
    }
    case 0x3C: {  // SetClientData
      const DWORD id = f.u32(), define = f.u32(), flags = f.u32();
      f.u32();  // the count of units, always one from our client
      const DWORD unit = f.u32();
      const Bytes data = f.rest(std::min<DWORD>(unit, kMaxPacket));
      if (record(s, "SetClientData",
                 "SetClientData " + str(id) + " " + str(define) + " " + str(unit) + " " + str(flags)) ||
          !f.whole() || !c.area_names.contains(id) || !c.client_definitions.contains(define)) {
        return refuse(c, sequence);
      }
      auto area = s.areas.find(c.area_names[id]);
      if (area == s.areas.end()) return refuse(c, sequence);
      const ClientDefinition def = c.client_definitions[define];
      Bytes& bytes = area->second.bytes;
      if (def.offset >= bytes.size() || unit > def.size) return refuse(c, sequence);
      std::memcpy(bytes.data() + def.offset, data.data(), std::min<std::size_t>(data.size(), bytes.size() - def.offset));
      ++area->second.version;
      if (area->first == "TrelonACARS.Request") module_answer(s);
      crew_module_input(s, c, area->first, area->second.bytes);
      pmdg_input(s, c, area->first, area->second.bytes);
      return;
    }
    default:
      // A call this stand-in does not know: SIMCONNECT_EXCEPTION_UNRECOGNIZED_ID (3), as the
      // simulator answers an unknown packet.
      except(c, sc::SIMCONNECT_EXCEPTION_UNRECOGNIZED_ID, sequence, 0);
      return;
  }
}

// Queued records go out with the connection's protocol version as their dwVersion, whoever made them.
void flush_queue(Connection& c) {
  while (!c.queue.empty()) {
    Bytes& record = c.queue.front();
    if (record.size() >= 8) std::memcpy(record.data() + 4, &c.protocol, 4);
    c.output.insert(c.output.end(), record.begin(), record.end());
    c.queue.pop_front();
  }
}

struct Server {
  int fd = -1;
  std::uint16_t port = 0;
};

Server& server() {
  static Server& s = *new Server;
  return s;
}

// Reads and handles what each client sent, pumps what fell due and writes it out; accepts new
// clients first. Caller holds the lock.
void service(Simulator& s) {
  Server& srv = server();
  if (srv.fd >= 0) {
    for (;;) {
      const int fd = ::accept4(srv.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::uintptr_t handle = s.next_handle++;
      Connection& c = s.connections[handle];
      c.handle = handle;
      c.fd = fd;
    }
  }
  std::vector<std::uintptr_t> gone;
  for (auto& [handle, c] : s.connections) {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.closing) c.input.insert(c.input.end(), buffer, buffer + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.hung_up = true;
      break;
    }
    while (!c.closing && c.input.size() >= kPacketHeader) {
      const DWORD size = read_u32(c.input, 0);
      if (size < kPacketHeader || size > kMaxPacket || (read_u32(c.input, 8) & 0xF0000000u) != 0xF0000000u) {
        c.closing = true;  // no packet of this protocol: the simulator hangs up
        break;
      }
      if (c.input.size() < size) break;
      const Bytes packet(c.input.begin(), c.input.begin() + size);
      c.input.erase(c.input.begin(), c.input.begin() + size);
      // The first packet must be Open; anything else is no SimConnect client.
      if (!c.opened && (read_u32(packet, 8) & 0x0FFFFFFFu) != 0x01) {
        c.closing = true;
        break;
      }
      handle_packet(s, c, packet);
    }
  }
  for (auto& [handle, c] : s.connections) {
    if (c.opened && !c.closing) pump(s, c);
    flush_queue(c);
    while (!c.output.empty()) {
      const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      c.output.erase(c.output.begin(), c.output.begin() + n);
    }
    if (c.closing && c.output.empty() && !c.shut) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut = true;
    }
    if (c.hung_up) {
      if (c.opened && !c.refused_open) s.calls.push_back("Close");
      gone.push_back(handle);
    }
  }
  for (auto handle : gone) drop_connection(s, handle);
}

// Starts listening on 127.0.0.1:`port` (0: any free port) and the thread that serves the clients.
std::optional<std::uint16_t> listen_on(std::uint16_t port) {
  Server& srv = server();
  if (srv.fd >= 0) return srv.port;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  srv.fd = fd;
  srv.port = ntohs(address.sin_port);
  // The thread lives as long as the process.
  std::thread([] {
    for (;;) {
      std::vector<pollfd> fds;
      {
        auto& s = sim();
        std::lock_guard guard(s.mutex);
        fds.push_back(pollfd{server().fd, POLLIN, 0});
        for (const auto& [handle, c] : s.connections) {
          fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.output.empty() ? 0 : POLLOUT)), 0});
        }
      }
      // Woken by traffic; otherwise a few times per millisecond-step of the clock, for what falls due.
      ::poll(fds.data(), fds.size(), 2);
      auto& s = sim();
      std::lock_guard guard(s.mutex);
      service(s);
    }
  }).detach();
  return srv.port;
}

// Starts the server on a free port and makes a client of this process find it: XDG_CONFIG_HOME
// names a folder of ours whose SimConnect.cfg gives that port.
void use_stand_in_server() {
  static bool done = false;
  if (done) return;
  const auto port = listen_on(0);
  if (!port) {
    std::fprintf(stderr, "stand-in SimConnect: cannot listen\n");
    std::abort();
  }
  const std::string home = "/tmp/trelon-stand-in-sc-" + std::to_string(::getpid());
  const std::string folder = home + "/" TRELON_APP_ID;
  ::mkdir(home.c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  const std::string text = "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + std::to_string(*port) + "\n";
  if (FILE* f = std::fopen((folder + "/SimConnect.cfg").c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  done = true;
  // Nothing of it stays behind the test process.
  std::atexit([] {
    const std::string home = "/tmp/trelon-stand-in-sc-" + std::to_string(::getpid());
    std::remove((home + "/" TRELON_APP_ID "/SimConnect.cfg").c_str());
    ::rmdir((home + "/" TRELON_APP_ID).c_str());
    ::rmdir(home.c_str());
  });
}

// A control function's hold on the simulator: what the clients sent is handled before it looks,
// and what it changed is on the wire before it returns.
class Serviced {
 public:
  explicit Serviced(Simulator& s) : s_(s), lock_(s.mutex) { service(s_); }
  ~Serviced() { service(s_); }
  Serviced(const Serviced&) = delete;
  Serviced& operator=(const Serviced&) = delete;

 private:
  Simulator& s_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace

namespace fake_sc {

void reset(std::uint64_t start_ms) {
  auto& s = sim();
  Serviced lock(s);
  s.manual_clock = true;
  s.manual_now = start_ms;
  s.frame_ms = 20;
  s.running = true;
  s.paused = false;
  s.stopped = false;
  s.answering = true;
  s.module = true;
  s.module_next = 0;
  s.module_beat = 0;
  default_aircraft(s);
  s.local_vars.clear();
  s.cockpits.clear();
  s.crew_module_version = 3.0;
  s.pmdg = PmdgAircraft{};
  s.areas.clear();
  for (auto& [handle, c] : s.connections) ::close(c.fd);
  s.connections.clear();
  s.failures.clear();
  s.forgotten.clear();
  s.calls.clear();
  use_stand_in_server();
}

std::uint64_t now_ms() {
  auto& s = sim();
  Serviced lock(s);
  return s.now();
}

void settle() {
  auto& s = sim();
  Serviced lock(s);
}

void advance_ms(std::uint64_t ms) {
  auto& s = sim();
  Serviced lock(s);
  s.manual_now += ms;
}

void set_clock_rate(double rate) {
  auto& s = sim();
  Serviced lock(s);
  if (!s.manual_clock && rate > 0) s.clock_rate = rate;
}

void set_frame_ms(std::uint32_t ms) {
  auto& s = sim();
  Serviced lock(s);
  s.frame_ms = std::max<std::uint32_t>(ms, 1);
}

void set_running(bool running) {
  auto& s = sim();
  Serviced lock(s);
  s.running = running;
}

void set_var(const std::string& name, double value) {
  auto& s = sim();
  Serviced lock(s);
  s.vars[upper(name)] = value;
}

void set_text(const std::string& name, const std::string& value) {
  auto& s = sim();
  Serviced lock(s);
  s.texts[upper(name)] = value;
}

void pause(bool paused) {
  auto& s = sim();
  Serviced lock(s);
  s.paused = paused;
  queue_event(s, "Pause", paused ? 1 : 0);
}

void sim_stop() {
  auto& s = sim();
  Serviced lock(s);
  s.stopped = true;
  queue_event(s, "SimStop", 0);
}

void sim_start() {
  auto& s = sim();
  Serviced lock(s);
  s.stopped = false;
  queue_event(s, "SimStart", 0);
}

void crash() {
  auto& s = sim();
  Serviced lock(s);
  queue_event(s, "Crashed", 0);
}

void load_aircraft(const std::string& title, const std::string& model, const std::string& id) {
  auto& s = sim();
  Serviced lock(s);
  s.texts["TITLE"] = title;
  s.texts["ATC MODEL"] = model;
  s.texts["ATC ID"] = id;
  queue_event(s, "AircraftLoaded", 0);
}

void close_connections() {
  auto& s = sim();
  Serviced lock(s);
  for (auto& [handle, c] : s.connections) {
    sc::SIMCONNECT_RECV quit{};
    quit.dwSize = sizeof(quit);
    quit.dwID = sc::SIMCONNECT_RECV_ID_QUIT;
    Bytes out(sizeof(quit));
    std::memcpy(out.data(), &quit, sizeof(quit));
    // The quit comes after what was already queued; nothing is produced after it.
    c.queue.push_back(std::move(out));
    c.requests.clear();
    c.client_requests.clear();
    c.events.clear();
    // The simulator closes its end once the quit is out.
    c.closing = true;
  }
}

void set_answering(bool answering) {
  auto& s = sim();
  Serviced lock(s);
  s.answering = answering;
}

void forget_var(const std::string& name) {
  auto& s = sim();
  Serviced lock(s);
  s.forgotten.push_back(upper(name));
}

void fail_call(const std::string& function, int times) {
  auto& s = sim();
  Serviced lock(s);
  s.failures[function] = times;
}

void set_module(bool present) {
  auto& s = sim();
  Serviced lock(s);
  s.module = present;
}

void set_local_var(const std::string& name, double value) {
  auto& s = sim();
  Serviced lock(s);
  auto& slot = s.local_vars[name];
  const bool changed = slot != value;
  slot = value;
  // The module writes its answer again whenever a value changes.
  if (changed) module_answer(s);
}

std::vector<std::uint8_t> client_area(const std::string& name) {
  auto& s = sim();
  Serviced lock(s);
  auto found = s.areas.find(name);
  return found == s.areas.end() ? Bytes{} : found->second.bytes;
}

int open_connections() {
  auto& s = sim();
  Serviced lock(s);
  int open = 0;
  for (const auto& [handle, c] : s.connections) open += c.opened && !c.closing ? 1 : 0;
  return open;
}

std::vector<std::string> connection_names() {
  auto& s = sim();
  Serviced lock(s);
  std::vector<std::string> out;
  for (const auto& [handle, c] : s.connections) {
    if (c.opened && !c.closing) out.push_back(c.name);
  }
  return out;
}

std::vector<std::string> calls() {
  auto& s = sim();
  Serviced lock(s);
  return s.calls;
}

}  // namespace fake_sc

namespace fake_sc {

void set_cockpit_var(int cockpit, const std::string& name, double value) {
  auto& s = sim();
  Serviced lock(s);
  cockpit_set(s.cockpits[cockpit], name, value);
  crew_values_answer(s, cockpit);
}

std::optional<double> cockpit_var(int cockpit, const std::string& name) {
  auto& s = sim();
  Serviced lock(s);
  auto& vars = s.cockpits[cockpit].vars;
  auto found = vars.find(name);
  if (found == vars.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> cockpit_watched(int cockpit) {
  auto& s = sim();
  Serviced lock(s);
  return s.cockpits[cockpit].watched;
}

std::vector<std::string> cockpit_codes(int cockpit) {
  auto& s = sim();
  Serviced lock(s);
  return s.cockpits[cockpit].codes;
}

bool cockpit_following(int cockpit) {
  auto& s = sim();
  Serviced lock(s);
  return s.cockpits[cockpit].following;
}

void set_crew_module_version(double version) {
  auto& s = sim();
  Serviced lock(s);
  s.crew_module_version = version;
}

}  // namespace fake_sc

namespace fake_sc {

void pmdg_load(bool loaded) {
  auto& s = sim();
  Serviced lock(s);
  s.pmdg.loaded = loaded;
  if (loaded) {
    area_named(s, kPmdgData, 684);
    area_named(s, kPmdgControl, 8);
  } else {
    s.areas.erase(kPmdgData);
    s.areas.erase(kPmdgControl);
    s.pmdg.writer = 0;
  }
}

void pmdg_publish(const std::vector<std::uint8_t>& block) {
  auto& s = sim();
  Serviced lock(s);
  Area& a = s.areas[kPmdgData];
  a.bytes = block;
  ++a.version;
}

void pmdg_taking(bool taking) {
  auto& s = sim();
  Serviced lock(s);
  s.pmdg.taking = taking;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pmdg_taken() {
  auto& s = sim();
  Serviced lock(s);
  return s.pmdg.taken;
}

int pmdg_overwrites() {
  auto& s = sim();
  Serviced lock(s);
  return s.pmdg.overwrites;
}

}  // namespace fake_sc

// ---- the control channel ----

namespace {

std::string number_text(double value) {
  char out[64];
  auto [end, ec] = std::to_chars(out, out + sizeof out, value);
  return ec == std::errc{} ? std::string(out, end) : "nan";
}

std::optional<double> read_number(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return value;
}

std::optional<int> read_cockpit(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || at != end || value < 0) return std::nullopt;
  return value;
}

// One command line to its answer line.
std::string control_answer(const std::string& line) {
  const std::size_t verb_end = line.find(' ');
  const std::string verb = line.substr(0, verb_end);
  const std::string rest = verb_end == std::string::npos ? "" : line.substr(verb_end + 1);
  const std::size_t cockpit_end = rest.find(' ');
  const auto cockpit = read_cockpit(rest.substr(0, cockpit_end));
  const std::string tail = cockpit_end == std::string::npos ? "" : rest.substr(cockpit_end + 1);
  if (verb == "connections" && rest.empty()) {
    std::string out = "connections";
    for (const auto& name : fake_sc::connection_names()) out += "\t" + name;
    return out;
  }
  if (verb != "set" && verb != "get" && verb != "watched") return "error Unknown command \"" + verb + "\".";
  if (!cockpit) return "error The cockpit must be a number from 0.";
  if (verb == "watched") {
    std::string out = "watched";
    for (const auto& name : fake_sc::cockpit_watched(*cockpit)) out += "\t" + name;
    return out;
  }
  if (verb == "get") {
    if (tail.empty()) return "error A variable name is needed.";
    const auto value = fake_sc::cockpit_var(*cockpit, tail);
    return value ? "value " + number_text(*value) : "none";
  }
  const std::size_t value_at = tail.rfind(' ');
  if (value_at == std::string::npos || value_at == 0) return "error Set needs a variable name and a value.";
  const auto value = read_number(tail.substr(value_at + 1));
  if (!value) return "error The value must be a number.";
  fake_sc::set_cockpit_var(*cockpit, tail.substr(0, value_at), *value);
  return "ok";
}

void serve_client(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string answer = control_answer(line) + "\n";
      // A client that went away must not end the program that loaded us.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

std::mutex& serving_mutex() {
  static std::mutex m;
  return m;
}


}  // namespace

namespace fake_sc {

std::uint16_t serve_simconnect(std::uint16_t port) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return listen_on(port).value_or(0);
}

void send_raw(const std::string& name, const std::vector<std::uint8_t>& bytes, bool hang_up) {
  auto& s = sim();
  Serviced lock(s);
  Connection* newest = nullptr;
  for (auto& [handle, c] : s.connections) {
    if (c.opened && !c.closing && c.name == name) newest = &c;
  }
  if (!newest) return;
  // Exactly as given: after what is queued, and without the dwVersion every queued record gets.
  flush_queue(*newest);
  newest->output.insert(newest->output.end(), bytes.begin(), bytes.end());
  if (hang_up) newest->closing = true;
}

bool serve_control(const std::string& path) {
  std::lock_guard lock(serving_mutex());
  static bool serving = false;
  if (serving) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  serving = true;
  // The threads live as long as the process: the library is never unloaded (linked with nodelete).
  std::thread([fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_client, client).detach();
    }
  }).detach();
  return true;
}

}  // namespace fake_sc
