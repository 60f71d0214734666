#include "sim/msfs/msfs_link.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "sim/msfs/msfs_sample.hpp"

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

}  // namespace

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

// One connection's state, fresh for each open.
struct Connection {
  msfs::SimFlags flags;
  bool fast = false;
  double last_fast_at = -std::numeric_limits<double>::infinity();
  AircraftIdentity last_identity;
  std::optional<std::string> brake_var;
  std::optional<bool> brake_value;
  std::optional<double> brake_value_at;
  double last_data_at = 0;
  std::optional<SimState> last_sample;  // the last sample sent on this connection
};

class Link {
 public:
  Link(const SimConnectLibrary& lib, const SimSender& send, const rt::StopSignal& stop, LinkClock& clock)
      : lib_(lib), send_(send), stop_(stop), clock_(clock) {}

  void run() {
    bool waiting_sent = false;
    while (!stop_.stop_requested()) {
      HANDLE h = nullptr;
      const HRESULT opened = lib_.Open(&h, "Trelon ACARS", nullptr, 0, nullptr, 0);
      if (!succeeded(opened) || !h) {
        if (!waiting_sent) status(LinkState::Waiting, kMsfsWaiting);
        waiting_sent = true;
        wait_retry();
        continue;
      }
      status(LinkState::Connected, kMsfsConnected);
      if (setup(h)) dispatch(h);
      lib_.Close(h);
      status(LinkState::Waiting, kMsfsWaiting);
      waiting_sent = true;
      wait_retry();
    }
  }

 private:
  void status(LinkState state, std::string_view text) { send_(status_message(state, text)); }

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

  bool setup(HANDLE h) {
    for (const auto& var : msfs::kSampleVars) {
      if (!succeeded(lib_.AddToDataDefinition(h, kSampleDefinition, var.name, var.unit, SIMCONNECT_DATATYPE_FLOAT64,
                                              0.0f, SIMCONNECT_UNUSED))) {
        return false;
      }
    }
    const DWORD text_types[] = {SIMCONNECT_DATATYPE_STRING64, SIMCONNECT_DATATYPE_STRING64,
                                SIMCONNECT_DATATYPE_STRING256};
    for (std::size_t i = 0; i < msfs::kTextVars.size(); ++i) {
      if (!succeeded(lib_.AddToDataDefinition(h, kSampleDefinition, msfs::kTextVars[i].name, nullptr, text_types[i],
                                              0.0f, SIMCONNECT_UNUSED))) {
        return false;
      }
    }
    lib_.SubscribeToSystemEvent(h, kPauseEvent, "Pause");
    lib_.SubscribeToSystemEvent(h, kCrashedEvent, "Crashed");
    lib_.SubscribeToSystemEvent(h, kSimStartEvent, "SimStart");
    lib_.SubscribeToSystemEvent(h, kSimStopEvent, "SimStop");
    if (!succeeded(request_samples(h, kSecondRequest, SIMCONNECT_PERIOD_SECOND))) return false;
    lib_.MapClientDataNameToID(h, "TrelonACARS.Request", kRequestArea);
    lib_.CreateClientData(h, kRequestArea, msfs::kRequestAreaBytes, SIMCONNECT_CREATE_CLIENT_DATA_FLAG_DEFAULT);
    lib_.MapClientDataNameToID(h, "TrelonACARS.Values", kValuesArea);
    lib_.CreateClientData(h, kValuesArea, msfs::kValuesAreaBytes, SIMCONNECT_CREATE_CLIENT_DATA_FLAG_DEFAULT);
    lib_.AddToClientDataDefinition(h, kRequestAreaDefinition, 0, msfs::kRequestAreaBytes, 0.0f, SIMCONNECT_UNUSED);
    lib_.AddToClientDataDefinition(h, kValuesAreaDefinition, 0, msfs::kValuesAreaBytes, 0.0f, SIMCONNECT_UNUSED);
    lib_.RequestClientData(h, kValuesArea, kValuesRequest, kValuesAreaDefinition, SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                           SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED, 0, 0, 0);
    conn_ = Connection{};
    conn_.last_data_at = clock_.monotonic();
    return true;
  }

  HRESULT request_samples(HANDLE h, DWORD request, DWORD period) {
    return lib_.RequestDataOnSimObject(h, request, kSampleDefinition, SIMCONNECT_OBJECT_ID_USER, period, 0, 0, 0, 0);
  }

  // Drains SimConnect's queue, sleeping only when it is empty; returns when the connection ends.
  void dispatch(HANDLE h) {
    while (!stop_.stop_requested()) {
      SIMCONNECT_RECV* msg = nullptr;
      DWORD size = 0;
      const HRESULT got = lib_.GetNextDispatch(h, &msg, &size);
      if (!succeeded(got) || !msg || size < sizeof(SIMCONNECT_RECV)) {
        if (clock_.monotonic() - conn_.last_data_at > kSilenceSeconds && !paused()) return;
        clock_.sleep(kIdleSleepSeconds);
        continue;
      }
      const auto* bytes = reinterpret_cast<const std::byte*>(msg);
      switch (msg->dwID) {
        case SIMCONNECT_RECV_ID_QUIT:
          return;
        case SIMCONNECT_RECV_ID_EVENT:
          if (size >= sizeof(SIMCONNECT_RECV_EVENT)) on_event(*reinterpret_cast<const SIMCONNECT_RECV_EVENT*>(msg));
          break;
        case SIMCONNECT_RECV_ID_SIMOBJECT_DATA: {
          conn_.last_data_at = clock_.monotonic();
          if (size < msfs::kSampleMessageBytes) break;
          const auto* head = reinterpret_cast<const SIMCONNECT_RECV_SIMOBJECT_DATA*>(msg);
          on_block(h, head->dwRequestID,
                   std::span(bytes + kObjectDataHeaderBytes, size - kObjectDataHeaderBytes));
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
    // pause for a silence of the link (and a landing right after it for one nobody saw).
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
    const double marker = read_f64_at(values, 0);
    if (!(marker >= 1) && !std::isnan(marker)) return;
    conn_.brake_value_at = clock_.monotonic();
    if (conn_.brake_var) conn_.brake_value = read_f64_at(values, 2) >= 0.5;
  }

  void on_block(HANDLE h, DWORD request, std::span<const std::byte> block) {
    const double now = clock_.monotonic();
    const std::int64_t at_ms = clock_.unix_ms();
    AircraftIdentity identity = msfs::read_identity(block);
    if (request == kFrameRequest) {
      if (now - conn_.last_fast_at < kFastMinGapSeconds) return;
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
    conn_.last_sample = s;
    send_(SampleMessage{SimKind::Msfs, std::move(s)});
  }

  const SimConnectLibrary& lib_;
  const SimSender& send_;
  const rt::StopSignal& stop_;
  LinkClock& clock_;
  Connection conn_;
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
  Link(*lib, send, stop, *options.clock).run();
}

LinkStarter msfs_link_starter(MsfsLinkOptions options) {
  return [options = std::move(options)](SimSender send, rt::StopSignal stop) {
    std::thread([options, send = std::move(send), stop = std::move(stop)] {
      run_msfs_link(send, stop, options);
    }).detach();
  };
}

}  // namespace tre::sim
