#include "sim/msfs/msfs_link.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "crewcore/builtin_profiles.hpp"
#include "desktop/desktop_entries.hpp"
#include "sim/msfs/msfs_sample.hpp"
#include "simconnect/endpoint.hpp"

namespace tre::sim {

namespace {

using namespace sc;

// Identifiers on the one connection.
constexpr DWORD kSampleDefinition = 1;
constexpr DWORD kSecondRequest = 1;
constexpr DWORD kFrameRequest = 2;
constexpr DWORD kPauseEvent = 1;
constexpr DWORD kCrashedEvent = 2;
constexpr DWORD kSimStartEvent = 3;
constexpr DWORD kSimStopEvent = 4;
constexpr DWORD kRequestArea = 1;
constexpr DWORD kValuesArea = 2;
constexpr DWORD kRequestAreaDefinition = 1;
constexpr DWORD kValuesAreaDefinition = 2;
constexpr DWORD kValuesRequest = 3;

constexpr double kRetrySeconds = 5.0;
constexpr double kIdleSleepSeconds = 0.015;
constexpr double kSilenceSeconds = 30.0;
constexpr double kFastMinGapSeconds = 0.05;
constexpr double kLookSeconds = 60.0;

// The entries of the sample definition in the order they are added: the numbers, then the texts.
constexpr std::size_t kNumericEntries = msfs::kSampleVars.size();
constexpr std::size_t kEntries = kNumericEntries + msfs::kTextVars.size();
// Without these no flight can be followed: position, altitude, on the ground.
constexpr std::array<std::size_t, 4> kRequiredEntries = {0, 1, 2, 8};
// Calls remembered per connection for naming an exception's request; the oldest go first.
constexpr std::size_t kRememberedCalls = 256;

}  // namespace

namespace {

std::atomic<std::uint64_t>& look_requests() {
  static std::atomic<std::uint64_t> requests{0};
  return requests;
}

}  // namespace

void request_simulator_look() { look_requests().fetch_add(1); }

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

SimulatorLook default_simulator_look() {
  std::optional<std::filesystem::path> resources;
  if (auto exe = desktop::current_executable()) {
    if (auto found = resource_folder_for(*exe)) resources = std::move(*found);
  }
  return look_for_simulator(process_env, resources);
}

bool endpoint_on_this_computer(const simconnect::Endpoint& endpoint) {
  const std::string& address = endpoint.address;
  if (address.empty() || crewcore::ascii_lowercase(address) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    return (host >> 24) == 127 || host == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // A host name other than localhost is taken for another computer: which one it names is known
  // only when connecting.
  return false;
}

std::string msfs_elsewhere_text(const simconnect::Endpoint& endpoint) {
  return fmt::format(
      "Microsoft Flight Simulator is not answering at {}, port {}, the address set in Trelon ACARS's "
      "SimConnect.cfg. Start it on that computer and check that its SimConnect.xml has a network entry for that "
      "port. Checking again every 5 seconds.",
      endpoint.address, endpoint.port);
}

std::string msfs_waiting_text(const SimulatorLook& look) {
  switch (look.state) {
    case SimulatorFolders::NotFound:
      return "Microsoft Flight Simulator was not found on this computer yet. Start it once and leave it running: "
             "Trelon ACARS then adds its network entry. Checking again every 5 seconds.";
    case SimulatorFolders::EntryAdded:
      return "Trelon ACARS added its network entry to Microsoft Flight Simulator's SimConnect.xml. Restart the "
             "simulator once so that it reads it. Checking again every 5 seconds.";
    case SimulatorFolders::EntryDisabled:
      return fmt::format(
          "Microsoft Flight Simulator's SimConnect.xml has a network entry on port {} that is switched off; "
          "Trelon ACARS did not add it and leaves it as it is. Set its Disabled to False in {}, then restart "
          "the simulator. Checking again every 5 seconds.",
          simconnect::kDefaultPort, look.file.string());
    case SimulatorFolders::EntryNotXml:
      return fmt::format(
          "Trelon ACARS could not read {} as XML, so it did not add its network entry to it. Correct the file, "
          "then restart the simulator. Checking again every 5 seconds.",
          look.file.string());
    case SimulatorFolders::EntryNotFile:
      return fmt::format(
          "{} is not a regular file, so Trelon ACARS did not add its network entry to it. Move it out of the "
          "way and Trelon ACARS writes a new one. Checking again every 5 seconds.",
          look.file.string());
    case SimulatorFolders::EntryFailed:
      return fmt::format(
          "Trelon ACARS could not add its network entry to {}. Check that the file can be written. Checking "
          "again every 5 seconds.",
          look.file.string());
    case SimulatorFolders::EntryPresent:
      break;
  }
  return std::string(kMsfsNotAnswering);
}

std::string msfs_refused_text(std::string_view variable, std::string_view unit) {
  return fmt::format(
      "Microsoft Flight Simulator refused the variable {} ({}), without which Trelon ACARS can't follow a "
      "flight. Check the crew site for an update of Trelon ACARS.",
      variable, unit);
}

std::string msfs_bad_record_text(std::size_t got, std::size_t expected) {
  return fmt::format(
      "Microsoft Flight Simulator sends flight data that Trelon ACARS did not ask for ({} bytes where {} were "
      "expected), so none of it is used. Restart the simulator; if this stays, check the crew site for an "
      "update of Trelon ACARS.",
      got, expected);
}

void LinkClock::sleep_unless_stopped(double seconds, const rt::StopSignal& stop) {
  if (!stop.stop_requested()) sleep(seconds);
}

namespace {

class RealLinkClock final : public LinkClock {
 public:
  double monotonic() override { return monotonic_seconds(); }
  std::int64_t unix_ms() override { return unix_millis(); }
  void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
  void sleep_unless_stopped(double seconds, const rt::StopSignal& stop) override {
    (void)stop.wait_blocking_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  }
};

// A request sent on the connection, as an exception that names its packet id is logged.
struct SentCall {
  std::string call;
  int entry = -1;  // the entry of the sample definition it added, if any
};

// One connection's state, fresh for each open.
struct Connection {
  std::map<DWORD, SentCall> sent;
  std::array<bool, kEntries> refused{};
  bool blocked = false;     // a required variable was refused
  bool bad_record = false;  // the last data record matched no accepted definition (and was reported)
  msfs::SimFlags flags;
  bool fast = false;
  double last_fast_at = -std::numeric_limits<double>::infinity();
  AircraftIdentity last_identity;
  std::optional<std::string> brake_var;
  std::optional<bool> brake_value;
  std::optional<double> brake_value_at;
  double last_data_at = 0;
  std::optional<SimState> last_sample;  // the last sample sent on this connection
  // The newest block's sample, sent once SimConnect's queue is drained: after a stall of our own
  // program the blocks of the stall wait in the queue and are read in a burst, and only the newest
  // state may reach the tracker (the oldest, stamped with the time of reading, would be a jump).
  std::optional<SimState> pending;
};

class Link {
 public:
  Link(const SimConnectLibrary& lib, const SimSender& send, const rt::StopSignal& stop, LinkClock& clock,
       std::function<void(const std::string&)> log, std::function<SimulatorLook()> look,
       std::function<simconnect::Endpoint()> endpoint)
      : lib_(lib),
        send_(send),
        stop_(stop),
        clock_(clock),
        log_(std::move(log)),
        look_(std::move(look)),
        endpoint_(std::move(endpoint)) {}

  void run() {
    // The waiting sentence last sent: sent again only when what is true changed.
    std::string sent;
    seen_requests_ = look_requests().load();
    while (!stop_.stop_requested()) {
      const simconnect::Endpoint endpoint = endpoint_();
      const bool elsewhere = !endpoint_on_this_computer(endpoint);
      HANDLE h = nullptr;
      const HRESULT opened = lib_.Open(&h, "Trelon ACARS", nullptr, 0, nullptr, 0);
      if (!succeeded(opened) || !h) {
        if (!elsewhere) refresh_look();
        const std::string text = elsewhere ? msfs_elsewhere_text(endpoint) : waiting_text_;
        if (sent != text) status(LinkState::Waiting, text);
        sent = text;
        wait_retry();
        continue;
      }
      status(LinkState::Connected, kMsfsConnected);
      // A simulator answered, so it has read our entry: nothing is left to restart for, and when this
      // connection ends the simulator has simply stopped answering.
      forget_simconnect_entries_added();
      answered_ = true;
      waiting_text_ = kMsfsNotAnswering;
      if (setup(h)) dispatch(h);
      lib_.Close(h);
      sent = elsewhere ? msfs_elsewhere_text(endpoint) : waiting_text_;
      status(LinkState::Waiting, sent);
      wait_retry();
    }
  }

 private:
  void status(LinkState state, std::string_view text) { send_(status_message(state, text)); }

  // Looks for the simulator's folders again: the first time, once a minute, and when the page asked.
  void refresh_look() {
    if (!look_) return;
    const std::uint64_t requested = look_requests().load();
    const double now = clock_.monotonic();
    if (looked_ && now - last_look_ < kLookSeconds && requested == seen_requests_) return;
    looked_ = true;
    last_look_ = now;
    seen_requests_ = requested;
    const SimulatorLook look = look_();
    // A simulator that has answered runs where its folders were not found (another prefix or
    // computer): "start it once" would be untrue, and there is no entry of ours for it to read.
    waiting_text_ = answered_ && look.state == SimulatorFolders::NotFound ? std::string(kMsfsNotAnswering)
                                                                          : msfs_waiting_text(look);
  }

  // Five seconds on the monotonic clock, ending early on the stop signal. One wait, woken by the
  // stop itself: while the simulator is absent this is all the link does, and a poll of the stop
  // signal would wake the program several times a second for nothing.
  void wait_retry() {
    const double start = clock_.monotonic();
    for (;;) {
      if (stop_.stop_requested()) return;
      const double left = kRetrySeconds - (clock_.monotonic() - start);
      // Less than a millisecond left is the rounding of the clock's sum, not time to wait.
      if (left < 0.001) return;
      clock_.sleep_unless_stopped(left, stop_);
    }
  }

  // Notes the request just sent, so that an exception naming its packet id can be told apart.
  void remember(HANDLE h, std::string call, int entry = -1) {
    DWORD id = 0;
    if (!lib_.GetLastSentPacketID || !succeeded(lib_.GetLastSentPacketID(h, &id))) return;
    if (conn_.sent.size() >= kRememberedCalls) conn_.sent.erase(conn_.sent.begin());
    conn_.sent[id] = SentCall{std::move(call), entry};
  }

  bool setup(HANDLE h) {
    conn_ = Connection{};
    for (std::size_t i = 0; i < kNumericEntries; ++i) {
      const auto& var = msfs::kSampleVars[i];
      if (!succeeded(lib_.AddToDataDefinition(h, kSampleDefinition, var.name, var.unit, SIMCONNECT_DATATYPE_FLOAT64,
                                              0.0f, SIMCONNECT_UNUSED))) {
        return false;
      }
      remember(h, fmt::format("AddToDataDefinition of {} ({})", var.name, var.unit), static_cast<int>(i));
    }
    const DWORD text_types[] = {SIMCONNECT_DATATYPE_STRING64, SIMCONNECT_DATATYPE_STRING64,
                                SIMCONNECT_DATATYPE_STRING256};
    for (std::size_t i = 0; i < msfs::kTextVars.size(); ++i) {
      if (!succeeded(lib_.AddToDataDefinition(h, kSampleDefinition, msfs::kTextVars[i].name, nullptr, text_types[i],
                                              0.0f, SIMCONNECT_UNUSED))) {
        return false;
      }
      remember(h, fmt::format("AddToDataDefinition of {}", msfs::kTextVars[i].name),
               static_cast<int>(kNumericEntries + i));
    }
    const std::pair<DWORD, const char*> events[] = {
        {kPauseEvent, "Pause"}, {kCrashedEvent, "Crashed"}, {kSimStartEvent, "SimStart"}, {kSimStopEvent, "SimStop"}};
    for (const auto& [id, name] : events) {
      lib_.SubscribeToSystemEvent(h, id, name);
      remember(h, fmt::format("SubscribeToSystemEvent {}", name));
    }
    if (!succeeded(request_samples(h, kSecondRequest, SIMCONNECT_PERIOD_SECOND))) return false;
    const std::tuple<DWORD, const char*, DWORD> areas[] = {
        {kRequestArea, "TrelonACARS.Request", static_cast<DWORD>(msfs::kRequestAreaBytes)},
        {kValuesArea, "TrelonACARS.Values", static_cast<DWORD>(msfs::kValuesAreaBytes)}};
    for (const auto& [id, name, size] : areas) {
      lib_.MapClientDataNameToID(h, name, id);
      remember(h, fmt::format("MapClientDataNameToID {}", name));
      lib_.CreateClientData(h, id, size, SIMCONNECT_CREATE_CLIENT_DATA_FLAG_DEFAULT);
      remember(h, fmt::format("CreateClientData {}", name));
    }
    lib_.AddToClientDataDefinition(h, kRequestAreaDefinition, 0, msfs::kRequestAreaBytes, 0.0f, SIMCONNECT_UNUSED);
    remember(h, "AddToClientDataDefinition of TrelonACARS.Request");
    lib_.AddToClientDataDefinition(h, kValuesAreaDefinition, 0, msfs::kValuesAreaBytes, 0.0f, SIMCONNECT_UNUSED);
    remember(h, "AddToClientDataDefinition of TrelonACARS.Values");
    lib_.RequestClientData(h, kValuesArea, kValuesRequest, kValuesAreaDefinition, SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                           SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED, 0, 0, 0);
    remember(h, "RequestClientData of TrelonACARS.Values");
    conn_.last_data_at = clock_.monotonic();
    return true;
  }

  HRESULT request_samples(HANDLE h, DWORD request, DWORD period) {
    const HRESULT hr =
        lib_.RequestDataOnSimObject(h, request, kSampleDefinition, SIMCONNECT_OBJECT_ID_USER, period, 0, 0, 0, 0);
    if (succeeded(hr)) remember(h, fmt::format("RequestDataOnSimObject (request {}, period {})", request, period));
    return hr;
  }

  void on_exception(const SIMCONNECT_RECV_EXCEPTION& e) {
    const auto found = conn_.sent.find(e.dwSendID);
    const std::string call =
        found == conn_.sent.end() ? fmt::format("the request with packet id {}", e.dwSendID) : found->second.call;
    log_(fmt::format("Microsoft Flight Simulator refused {}: {} (exception {}, argument {}).", call,
                     exception_name(e.dwException), e.dwException, e.dwIndex));
    if (found == conn_.sent.end() || found->second.entry < 0) return;
    const auto entry = static_cast<std::size_t>(found->second.entry);
    // The server leaves a refused variable out of the definition: its records are that much shorter.
    conn_.refused[entry] = true;
    const bool required =
        std::find(kRequiredEntries.begin(), kRequiredEntries.end(), entry) != kRequiredEntries.end();
    if (required && !conn_.blocked) {
      conn_.blocked = true;
      const auto& var = msfs::kSampleVars[entry];
      status(LinkState::Blocked, msfs_refused_text(var.name, var.unit));
    }
  }

  // The size of the block the server sends for what it accepted of the sample definition.
  std::size_t accepted_block_bytes() const {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (!conn_.refused[i]) bytes += i < kNumericEntries ? 8 : msfs::kTextVars[i - kNumericEntries].size;
    }
    return bytes;
  }

  // The server's block laid out as the full sample block: a refused number reads as not a number,
  // a refused text as empty. False when the block is not the size of what the server accepted.
  bool expand(std::span<const std::byte> payload) {
    if (payload.size() != accepted_block_bytes()) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
      const bool number = i < kNumericEntries;
      const std::size_t offset = number ? 8 * i : msfs::kTextVars[i - kNumericEntries].offset;
      const std::size_t size = number ? 8 : msfs::kTextVars[i - kNumericEntries].size;
      if (conn_.refused[i]) {
        if (number) {
          const double missing = std::numeric_limits<double>::quiet_NaN();
          std::memcpy(block_.data() + offset, &missing, 8);
        } else {
          std::memset(block_.data() + offset, 0, size);
        }
        continue;
      }
      std::memcpy(block_.data() + offset, payload.data() + at, size);
      at += size;
    }
    return true;
  }

  void on_data(HANDLE h, const SIMCONNECT_RECV_SIMOBJECT_DATA& head, std::span<const std::byte> payload) {
    if (!expand(payload)) {
      // Not a sample, and not a sign of life either: the silence clock runs on, and the pilot sees why.
      if (!conn_.bad_record) {
        conn_.bad_record = true;
        const std::string text = msfs_bad_record_text(payload.size(), accepted_block_bytes());
        log_(text);
        if (!conn_.blocked) status(LinkState::Blocked, text);
      }
      return;
    }
    conn_.last_data_at = clock_.monotonic();
    if (conn_.bad_record) {
      conn_.bad_record = false;
      if (!conn_.blocked) status(LinkState::Connected, kMsfsConnected);
    }
    if (conn_.blocked) return;
    on_block(h, head.dwRequestID, block_);
  }

  // Drains SimConnect's queue, sleeping only when it is empty; returns when the connection ends.
  void dispatch(HANDLE h) {
    while (!stop_.stop_requested()) {
      SIMCONNECT_RECV* msg = nullptr;
      DWORD size = 0;
      const HRESULT got = lib_.GetNextDispatch(h, &msg, &size);
      if (!succeeded(got) || !msg || size < sizeof(SIMCONNECT_RECV)) {
        send_pending();
        if (clock_.monotonic() - conn_.last_data_at > kSilenceSeconds && !paused()) return;
        clock_.sleep(kIdleSleepSeconds);
        continue;
      }
      const auto* bytes = reinterpret_cast<const std::byte*>(msg);
      switch (msg->dwID) {
        case SIMCONNECT_RECV_ID_QUIT:
          send_pending();
          return;
        case SIMCONNECT_RECV_ID_EVENT:
          if (size >= sizeof(SIMCONNECT_RECV_EVENT)) on_event(*reinterpret_cast<const SIMCONNECT_RECV_EVENT*>(msg));
          break;
        case SIMCONNECT_RECV_ID_EXCEPTION:
          if (size >= sizeof(SIMCONNECT_RECV_EXCEPTION)) {
            on_exception(*reinterpret_cast<const SIMCONNECT_RECV_EXCEPTION*>(msg));
          }
          break;
        case SIMCONNECT_RECV_ID_SIMOBJECT_DATA: {
          if (size < kObjectDataHeaderBytes) break;
          const auto* head = reinterpret_cast<const SIMCONNECT_RECV_SIMOBJECT_DATA*>(msg);
          on_data(h, *head, std::span(bytes + kObjectDataHeaderBytes, size - kObjectDataHeaderBytes));
          break;
        }
        case SIMCONNECT_RECV_ID_CLIENT_DATA: {
          const auto* head = reinterpret_cast<const SIMCONNECT_RECV_CLIENT_DATA*>(msg);
          if (size >= kObjectDataHeaderBytes + msfs::kValuesAreaBytes && head->dwRequestID == kValuesRequest) {
            on_answer(std::span(bytes + kObjectDataHeaderBytes, msfs::kValuesAreaBytes));
          }
          break;
        }
        default:
          break;
      }
    }
  }

  bool paused() const { return conn_.flags.pause_event || !conn_.flags.running; }

  void on_event(const SIMCONNECT_RECV_EVENT& e) {
    const bool was_paused = paused();
    handle_event(e);
    // Silence is counted only while the simulation runs: a long pause must not end the connection
    // the moment it is over, before the simulator had a chance to send again.
    if (was_paused && !paused()) conn_.last_data_at = clock_.monotonic();
    // The simulator sends no data while paused: one sample says so, or the flight would take the
    // pause for a silence of the link (and a landing right after it for one nobody saw). The state
    // before the pause goes first, or the pause would seem to start where a stall began.
    if (!was_paused && paused()) send_pending();
    if (!was_paused && paused() && conn_.last_sample) {
      SimState s = *conn_.last_sample;
      s.t = clock_.monotonic();
      s.at_ms = clock_.unix_ms();
      s.paused = true;
      send_(SampleMessage{SimKind::Msfs, std::move(s)});
    }
  }

  void handle_event(const SIMCONNECT_RECV_EVENT& e) {
    switch (e.uEventID) {
      case kPauseEvent: conn_.flags.pause_event = e.dwData != 0; break;
      case kCrashedEvent: conn_.flags.crashed = true; break;
      case kSimStartEvent:
        conn_.flags.running = true;
        conn_.flags.crashed = false;
        break;
      case kSimStopEvent: conn_.flags.running = false; break;
      default: break;
    }
  }

  void on_answer(std::span<const std::byte> values) {
    if (!msfs::module_answer_counts(values)) return;
    conn_.brake_value_at = clock_.monotonic();
    if (conn_.brake_var) conn_.brake_value = msfs::module_answer_brake(values);
  }

  void on_block(HANDLE h, DWORD request, std::span<const std::byte> block) {
    const double now = clock_.monotonic();
    const std::int64_t at_ms = clock_.unix_ms();
    AircraftIdentity identity = msfs::read_identity(block);
    // Per-frame blocks are thinned; in a burst each one replaces the sample waiting to go out, so
    // that the newest of the burst is the one sent.
    if (request == kFrameRequest) {
      if (now - conn_.last_fast_at < kFastMinGapSeconds && !conn_.pending) return;
      conn_.last_fast_at = now;
    }
    SimState s = msfs::convert_sample(block, conn_.flags, now, at_ms);

    if (identity != conn_.last_identity) {
      conn_.last_identity = identity;
      conn_.brake_var = msfs::brake_variable(identity.title);
      std::vector<std::string> names;
      if (conn_.brake_var) names.push_back(*conn_.brake_var);
      auto area = msfs::request_area(names);
      lib_.SetClientData(h, kRequestArea, kRequestAreaDefinition, 0, 0, static_cast<DWORD>(area.size()), area.data());
      remember(h, "SetClientData of TrelonACARS.Request");
      send_(AircraftMessage{SimKind::Msfs, std::move(identity)});
      conn_.brake_value.reset();
      conn_.brake_value_at.reset();
    } else if (conn_.brake_value && conn_.brake_value_at && std::floor(now - *conn_.brake_value_at) <= 2) {
      s.parking_brake = s.parking_brake || *conn_.brake_value;
    }

    // Fast sampling near the ground: from a descent below 300 ft until a climb through 600 ft or a
    // slow roll-out below 60 kt.
    const double agl = s.agl_ft;
    if (!conn_.fast && !s.on_ground && agl < 300 && s.vs_fpm < 0) {
      request_samples(h, kFrameRequest, SIMCONNECT_PERIOD_VISUAL_FRAME);
      conn_.fast = true;
    } else if (conn_.fast && !(agl < 600)) {
      request_samples(h, kFrameRequest, SIMCONNECT_PERIOD_NEVER);
      conn_.fast = false;
    } else if (conn_.fast && s.on_ground && s.gs_kt < 60) {
      request_samples(h, kFrameRequest, SIMCONNECT_PERIOD_NEVER);
      conn_.fast = false;
    }
    conn_.pending = std::move(s);
  }

  void send_pending() {
    if (!conn_.pending) return;
    SimState s = std::move(*conn_.pending);
    conn_.pending.reset();
    conn_.last_sample = s;
    send_(SampleMessage{SimKind::Msfs, std::move(s)});
  }

  const SimConnectLibrary& lib_;
  const SimSender& send_;
  const rt::StopSignal& stop_;
  LinkClock& clock_;
  std::function<void(const std::string&)> log_;
  std::function<SimulatorLook()> look_;
  std::function<simconnect::Endpoint()> endpoint_;
  std::string waiting_text_{kMsfsWaiting};
  bool looked_ = false;
  bool answered_ = false;  // a simulator has answered since the link started
  double last_look_ = 0;
  std::uint64_t seen_requests_ = 0;
  Connection conn_;
  std::array<std::byte, msfs::kSampleBlockBytes> block_{};
};

}  // namespace

LinkClock& real_link_clock() {
  static RealLinkClock clock;
  return clock;
}

void run_msfs_link(const SimSender& send, const rt::StopSignal& stop, const MsfsLinkOptions& options) {
  std::optional<SimConnectLibrary> lib = options.load ? options.load() : std::nullopt;
  if (!lib) {
    send(status_message(LinkState::Unavailable, kMsfsUnavailable));
    return;
  }
  auto log = options.log ? options.log : [](const std::string& line) { spdlog::warn("{}", line); };
  auto endpoint = options.endpoint;
  if (!endpoint) {
    // The folder our client takes its configuration from is the one it was loaded from.
    std::error_code ec;
    std::filesystem::path library = std::filesystem::canonical(lib->path(), ec);
    if (ec) library = lib->path();
    endpoint = [folder = library.parent_path()] {
      return simconnect::find_endpoint(simconnect::config_files(folder, process_env), 0);
    };
  }
  Link(*lib, send, stop, *options.clock, std::move(log), options.look, std::move(endpoint)).run();
}

LinkStarter msfs_link_starter(MsfsLinkOptions options) {
  return [options = std::move(options)](SimSender send, rt::StopSignal stop) {
    std::thread([options, send = std::move(send), stop = std::move(stop)] {
      run_msfs_link(send, stop, options);
    }).detach();
  };
}

}  // namespace tre::sim
