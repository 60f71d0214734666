// The stand-in SimConnect library: the eleven entry points over one simulated simulator, and the
// control functions of fake_simconnect_control.hpp. Everything sits behind one lock; a message
// handed out by GetNextDispatch stays valid until that connection's next dispatch or close.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
  std::string name;
  std::map<DWORD, std::vector<Datum>> definitions;
  std::map<DWORD, ObjectRequest> requests;
  std::map<std::string, DWORD> events;  // system event name -> client event id
  std::map<DWORD, std::string> area_names;
  std::map<DWORD, ClientDefinition> client_definitions;
  std::map<DWORD, ClientRequest> client_requests;
  std::deque<Bytes> queue;
  Bytes current;  // the message last handed out
};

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

// Queues what fell due for one connection since its last look.
void pump(Simulator& s, Connection& c) {
  const std::uint64_t now = s.now();
  // The module answers once a second besides every change, as long as someone asks.
  if (s.module && s.answering && now >= s.module_next) module_answer(s);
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
  s.connections[handle].name = szName ? szName : "";
  *phSimConnect = reinterpret_cast<sc::HANDLE>(handle);
  return sc::S_OK;
}

FAKE_SC_EXPORT HRESULT SimConnect_Close(sc::HANDLE h) {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  record(s, "Close", "Close");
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
  c->area_names[ClientDataID] = name;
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

std::vector<std::string> calls() {
  auto& s = sim();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

}  // namespace fake_sc
