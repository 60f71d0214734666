// The stand-in SimConnect library: the eleven entry points over one simulated simulator, and the
// control functions of fake_simconnect_control.hpp. Everything sits behind one lock; a message
// handed out by GetNextDispatch stays valid until that connection's next dispatch or close.
//
// The control channel, for a stand-in loaded inside a program that no test links: when the
// environment variable TRELON_STAND_IN_CONTROL names a path as the library loads, it listens there
// on a UNIX stream socket (a stale file at the path is replaced). Each client sends commands, one a
// line, and gets one answer line per command, in order; a command has taken effect when its answer
// arrives. K is a cockpit (station) number, NAME a cockpit variable as the crew link names it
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

#include <sys/socket.h>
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
#include "sim/msfs/simconnect_abi.hpp"

namespace sc = tre::sim::sc;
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
  std::string name;
  int cockpit = -1;  // crew connections: the cockpit whose crew areas they see
  std::map<DWORD, std::vector<Datum>> definitions;
  std::map<DWORD, ObjectRequest> requests;
  std::map<std::string, DWORD> events;  // system event name -> client event id
  std::map<DWORD, std::string> area_names;
  std::map<DWORD, ClientDefinition> client_definitions;
  std::map<DWORD, ClientRequest> client_requests;
  std::deque<Bytes> queue;
  Bytes current;  // the message last handed out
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
  std::uint64_t module_next = 0;  // when the module writes its answer again
  double module_beat = 0;         // element 1 of the answer: changes with every write
  std::vector<std::string> calls;
  std::map<int, Cockpit> cockpits;
  double crew_module_version = 3.0;
  PmdgAircraft pmdg;

  std::uint64_t now() const {
    if (manual_clock) return manual_now;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  }
};

Simulator& sim() {
  static Simulator s;
  return s;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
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

void serve_control_from_environment();

struct Defaults {
  Defaults() {
    default_aircraft(sim());
    serve_control_from_environment();
  }
} defaults;

// Records the call and tells whether it is one the test asked to fail.
bool record(Simulator& s, const char* function, std::string line) {
  s.calls.push_back(std::move(line));
  auto found = s.failures.find(std::string("SimConnect_") + function);
  if (found == s.failures.end() || found->second <= 0) return false;
  --found->second;
  return true;
}

Connection* find(Simulator& s, sc::HANDLE handle) {
  auto found = s.connections.find(reinterpret_cast<std::uintptr_t>(handle));
  return found == s.connections.end() ? nullptr : &found->second;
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
  head.dwVersion = 6;
  head.dwID = id;
  head.dwRequestID = request;
  head.dwObjectID = sc::SIMCONNECT_OBJECT_ID_USER;
  head.dwDefineID = definition;
  head.dwentrynumber = 1;
  head.dwoutof = 1;
  head.dwDefineCount = count;
  Bytes out(sc::kObjectDataHeaderBytes);
  std::memcpy(out.data(), &head, sc::kObjectDataHeaderBytes);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

void queue_event(Simulator& s, const char* name, DWORD data) {
  if (!s.answering) return;
  for (auto& [handle, c] : s.connections) {
    auto found = c.events.find(name);
    if (found == c.events.end()) continue;
    sc::SIMCONNECT_RECV_EVENT e{};
    e.dwSize = sizeof(e);
    e.dwVersion = 6;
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

#define FAKE_SC_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_SC_EXPORT HRESULT SimConnect_Open(sc::HANDLE* phSimConnect, const char* szName, void*, DWORD,
                                       sc::HANDLE, DWORD) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (phSimConnect) *phSimConnect = nullptr;
  if (record(s, "Open", std::string("Open ") + (szName ? szName : "")) || !s.running || !phSimConnect) {
    return sc::E_FAIL;
  }
  const std::uintptr_t handle = s.next_handle++;
  Connection& opened = s.connections[handle];
  opened.handle = handle;
  opened.name = szName ? szName : "";
  if (opened.name == "Trelon ACARS Crew") {
    int k = 0;
    for (;;) {
      bool used = false;
      for (const auto& [other, oc] : s.connections) used = used || (other != handle && oc.cockpit == k);
      if (!used) break;
      ++k;
    }
    opened.cockpit = k;
  }
  *phSimConnect = reinterpret_cast<sc::HANDLE>(handle);
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_Close(sc::HANDLE h) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  record(s, "Close", "Close");
  if (s.pmdg.writer == reinterpret_cast<std::uintptr_t>(h)) s.pmdg.writer = 0;
  return s.connections.erase(reinterpret_cast<std::uintptr_t>(h)) ? sc::S_OK : sc::E_FAIL;
}

FAKE_SC_EXPORT HRESULT SimConnect_AddToDataDefinition(sc::HANDLE h, DWORD DefineID, const char* DatumName,
                                                      const char* UnitsName, DWORD DatumType, float, DWORD) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  const std::string name = DatumName ? DatumName : "";
  if (record(s, "AddToDataDefinition",
             "AddToDataDefinition " + std::to_string(DefineID) + " " + name + " / " + (UnitsName ? UnitsName : "") +
                 " " + std::to_string(DatumType))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c || datum_size(DatumType) == 0) return sc::E_FAIL;
  c->definitions[DefineID].push_back(Datum{upper(name), DatumType});
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_RequestDataOnSimObject(sc::HANDLE h, DWORD RequestID, DWORD DefineID,
                                                         DWORD ObjectID, DWORD Period, DWORD Flags, DWORD,
                                                         DWORD, DWORD) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (record(s, "RequestDataOnSimObject",
             "RequestDataOnSimObject " + std::to_string(RequestID) + " " + std::to_string(DefineID) + " " +
                 std::to_string(ObjectID) + " " + std::to_string(Period) + " " + std::to_string(Flags))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c || !c->definitions.contains(DefineID)) return sc::E_FAIL;
  if (Period == sc::SIMCONNECT_PERIOD_NEVER) {
    c->requests.erase(RequestID);
  } else {
    c->requests[RequestID] = ObjectRequest{DefineID, Period, Flags, s.now(), std::nullopt};
  }
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_SubscribeToSystemEvent(sc::HANDLE h, DWORD EventID, const char* SystemEventName) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  const std::string name = SystemEventName ? SystemEventName : "";
  if (record(s, "SubscribeToSystemEvent", "SubscribeToSystemEvent " + std::to_string(EventID) + " " + name)) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c) return sc::E_FAIL;
  c->events[name] = EventID;
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_GetNextDispatch(sc::HANDLE h, sc::SIMCONNECT_RECV** ppData, DWORD* pcbData) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  Connection* c = find(s, h);
  if (!c || !ppData || !pcbData) return sc::E_FAIL;
  pump(s, *c);
  if (c->queue.empty()) return sc::E_FAIL;
  c->current = std::move(c->queue.front());
  c->queue.pop_front();
  *ppData = reinterpret_cast<sc::SIMCONNECT_RECV*>(c->current.data());
  *pcbData = static_cast<DWORD>(c->current.size());
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_MapClientDataNameToID(sc::HANDLE h, const char* szClientDataName,
                                                        DWORD ClientDataID) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  const std::string name = szClientDataName ? szClientDataName : "";
  if (record(s, "MapClientDataNameToID", "MapClientDataNameToID " + name + " " + std::to_string(ClientDataID))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c) return sc::E_FAIL;
  // Each crew connection stands for its own station's simulator: its crew areas are its own.
  const bool crew_area = name.starts_with("TrelonACARS.Crew") && !name.starts_with("TrelonACARS.CrewScan");
  c->area_names[ClientDataID] = crew_area && c->cockpit >= 0 ? name + "@" + std::to_string(c->cockpit) : name;
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_CreateClientData(sc::HANDLE h, DWORD ClientDataID, DWORD dwSize, DWORD Flags) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (record(s, "CreateClientData",
             "CreateClientData " + std::to_string(ClientDataID) + " " + std::to_string(dwSize) + " " +
                 std::to_string(Flags))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c || !c->area_names.contains(ClientDataID) || dwSize == 0 || dwSize > 8192) return sc::E_FAIL;
  area_named(s, c->area_names[ClientDataID], dwSize);
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_AddToClientDataDefinition(sc::HANDLE h, DWORD DefineID, DWORD dwOffset,
                                                            DWORD dwSizeOrType, float, DWORD) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (record(s, "AddToClientDataDefinition",
             "AddToClientDataDefinition " + std::to_string(DefineID) + " " + std::to_string(dwOffset) + " " +
                 std::to_string(dwSizeOrType))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c) return sc::E_FAIL;
  c->client_definitions[DefineID] = ClientDefinition{dwOffset, dwSizeOrType};
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_RequestClientData(sc::HANDLE h, DWORD ClientDataID, DWORD RequestID,
                                                    DWORD DefineID, DWORD Period, DWORD Flags, DWORD, DWORD,
                                                    DWORD) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (record(s, "RequestClientData",
             "RequestClientData " + std::to_string(ClientDataID) + " " + std::to_string(RequestID) + " " +
                 std::to_string(DefineID) + " " + std::to_string(Period) + " " + std::to_string(Flags))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c || !c->area_names.contains(ClientDataID)) return sc::E_FAIL;
  if (Period == sc::SIMCONNECT_CLIENT_DATA_PERIOD_NEVER) {
    c->client_requests.erase(RequestID);
    return sc::S_OK;
  }
  const std::string& name = c->area_names[ClientDataID];
  // Content set before the request counts as new for it only when the period asks for one answer.
  std::uint64_t seen = 0;
  if (Period != sc::SIMCONNECT_CLIENT_DATA_PERIOD_ONCE) {
    auto area = s.areas.find(name);
    if (area != s.areas.end()) seen = area->second.version;
  }
  c->client_requests[RequestID] = ClientRequest{name, DefineID, Period, Flags, seen, std::nullopt};
  return sc::S_OK;
}

#ifndef FAKE_SC_WITHOUT_SET_CLIENT_DATA
FAKE_SC_EXPORT HRESULT SimConnect_SetClientData(sc::HANDLE h, DWORD ClientDataID, DWORD DefineID, DWORD Flags,
                                                DWORD, DWORD cbUnitSize, void* pDataSet) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  if (record(s, "SetClientData",
             "SetClientData " + std::to_string(ClientDataID) + " " + std::to_string(DefineID) + " " +
                 std::to_string(cbUnitSize) + " " + std::to_string(Flags))) {
    return sc::E_FAIL;
  }
  Connection* c = find(s, h);
  if (!c || !pDataSet || !c->area_names.contains(ClientDataID) || !c->client_definitions.contains(DefineID)) {
    return sc::E_FAIL;
  }
  auto area = s.areas.find(c->area_names[ClientDataID]);
  if (area == s.areas.end()) return sc::E_FAIL;
  const ClientDefinition def = c->client_definitions[DefineID];
  Bytes& bytes = area->second.bytes;
  if (def.offset >= bytes.size() || cbUnitSize > def.size) return sc::E_FAIL;
  const std::size_t n = std::min<std::size_t>(cbUnitSize, bytes.size() - def.offset);
  std::memcpy(bytes.data() + def.offset, pDataSet, n);
  ++area->second.version;
  if (area->first == "TrelonACARS.Request") module_answer(s);
  crew_module_input(s, *c, area->first, area->second.bytes);
  pmdg_input(s, *c, area->first, area->second.bytes);
  return sc::S_OK;
}
#endif

namespace fake_sc {

void reset(std::uint64_t start_ms) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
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
  s.connections.clear();
  s.failures.clear();
  s.calls.clear();
}

std::uint64_t now_ms() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.now();
}

void advance_ms(std::uint64_t ms) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.manual_now += ms;
}

void set_frame_ms(std::uint32_t ms) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.frame_ms = std::max<std::uint32_t>(ms, 1);
}

void set_running(bool running) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.running = running;
}

void set_var(const std::string& name, double value) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.vars[upper(name)] = value;
}

void set_text(const std::string& name, const std::string& value) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.texts[upper(name)] = value;
}

void pause(bool paused) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.paused = paused;
  queue_event(s, "Pause", paused ? 1 : 0);
}

void sim_stop() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.stopped = true;
  queue_event(s, "SimStop", 0);
}

void sim_start() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.stopped = false;
  queue_event(s, "SimStart", 0);
}

void crash() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  queue_event(s, "Crashed", 0);
}

void load_aircraft(const std::string& title, const std::string& model, const std::string& id) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.texts["TITLE"] = title;
  s.texts["ATC MODEL"] = model;
  s.texts["ATC ID"] = id;
  queue_event(s, "AircraftLoaded", 0);
}

void close_connections() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  for (auto& [handle, c] : s.connections) {
    sc::SIMCONNECT_RECV quit{};
    quit.dwSize = sizeof(quit);
    quit.dwVersion = 6;
    quit.dwID = sc::SIMCONNECT_RECV_ID_QUIT;
    Bytes out(sizeof(quit));
    std::memcpy(out.data(), &quit, sizeof(quit));
    // The quit comes after what was already queued; nothing is produced after it.
    c.queue.push_back(std::move(out));
    c.requests.clear();
    c.client_requests.clear();
    c.events.clear();
  }
}

void set_answering(bool answering) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.answering = answering;
}

void fail_call(const std::string& function, int times) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.failures[function] = times;
}

void set_module(bool present) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.module = present;
}

void set_local_var(const std::string& name, double value) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  auto& slot = s.local_vars[name];
  const bool changed = slot != value;
  slot = value;
  // The module writes its answer again whenever a value changes.
  if (changed) module_answer(s);
}

std::vector<std::uint8_t> client_area(const std::string& name) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  auto found = s.areas.find(name);
  return found == s.areas.end() ? Bytes{} : found->second.bytes;
}

int open_connections() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.connections.size());
}

std::vector<std::string> connection_names() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const auto& [handle, c] : s.connections) out.push_back(c.name);
  return out;
}

std::vector<std::string> calls() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

}  // namespace fake_sc

namespace fake_sc {

void set_cockpit_var(int cockpit, const std::string& name, double value) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  cockpit_set(s.cockpits[cockpit], name, value);
  crew_values_answer(s, cockpit);
}

std::optional<double> cockpit_var(int cockpit, const std::string& name) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  auto& vars = s.cockpits[cockpit].vars;
  auto found = vars.find(name);
  if (found == vars.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> cockpit_watched(int cockpit) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.cockpits[cockpit].watched;
}

std::vector<std::string> cockpit_codes(int cockpit) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.cockpits[cockpit].codes;
}

bool cockpit_following(int cockpit) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.cockpits[cockpit].following;
}

void set_crew_module_version(double version) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.crew_module_version = version;
}

}  // namespace fake_sc

namespace fake_sc {

void pmdg_load(bool loaded) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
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
  std::lock_guard lock(s.mutex);
  Area& a = s.areas[kPmdgData];
  a.bytes = block;
  ++a.version;
}

void pmdg_taking(bool taking) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  s.pmdg.taking = taking;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pmdg_taken() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.pmdg.taken;
}

int pmdg_overwrites() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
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

void serve_control_from_environment() {
#ifndef FAKE_SC_WITHOUT_SET_CLIENT_DATA
  const char* path = std::getenv("TRELON_STAND_IN_CONTROL");
  if (path && *path && !fake_sc::serve_control(path)) {
    std::fprintf(stderr, "stand-in SimConnect: cannot listen on %s\n", path);
  }
#endif
}

}  // namespace

namespace fake_sc {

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
