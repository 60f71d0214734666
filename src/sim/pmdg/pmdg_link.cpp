/*
 * Runs the aircraft connection on a thread of its own. The thread maps two client data areas,
 * publishes each full state block into PmdgShared for the link object's snapshots, and writes
 * control events into the control area one at a time. Events and the stop reach the thread through
 * PmdgChannel, a mutex-and-condition queue, and status_text reads the atomics the thread sets. The
 * destructor sends the stop and joins, since the thread otherwise keeps reconnecting.
 */
#include "sim/pmdg/pmdg_link.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "sim/pmdg/pmdg_fields.hpp"

namespace tre::sim::pmdg {

namespace {

constexpr sc::DWORD kDataArea = 11, kControlArea = 12;
constexpr std::uint64_t kReconnectWaitMs = 5000;
// An event the aircraft has not echoed and cleared within this time is dropped, not resent, so the
// next queued one can go.
constexpr std::uint64_t kGiveUpMs = 250;
constexpr std::uint64_t kNoDataMs = 5000;
// Each loop pass waits at most this long for messages, which paces the loop in place of a sleep.
constexpr std::uint32_t kPassWaitMs = 5;

struct AreaSpec {
  sc::DWORD id;
  const char* name;
  sc::DWORD size;
  sc::DWORD flags;
};
// Each area's id serves as its client data id, definition id and request id, so dispatch tells
// answers apart by request id alone. The data area is sent on every set, the control area only
// when its contents change.
constexpr AreaSpec kAreas[] = {
    {kDataArea, "PMDG_777X_Data", kDataBytes, sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_DEFAULT},
    {kControlArea, "PMDG_777X_Control", kControlBytes, sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED},
};

// The thread's own state; only it touches SimConnect.
class PmdgThread {
 public:
  PmdgThread(std::shared_ptr<PmdgChannel> channel, std::shared_ptr<PmdgShared> shared, crew::NowMs now,
             SimConnectLibrary lib)
      : channel_(std::move(channel)), shared_(std::move(shared)), now_(std::move(now)), lib_(std::move(lib)) {}

  // Connect, serve until a quit or stop, close, and wait 5 s before the next attempt; a stop seen
  // anywhere ends the cycle.
  void run() {
    while (!ended_) {
      if (connect()) {
        loop();
        disconnect();
      }
      if (ended_) break;
      reconnect_wait();
    }
    disconnect();
  }

 private:
  bool connect() {
    sc::HANDLE h = nullptr;
    if (!sc::succeeded(lib_.Open(&h, "Trelon ACARS PMDG", nullptr, 0, nullptr, 0)) || !h) return false;
    handle_ = h;
    for (const auto& area : kAreas) {
      const bool ok =
          sc::succeeded(lib_.MapClientDataNameToID(h, area.name, area.id)) &&
          sc::succeeded(lib_.AddToClientDataDefinition(h, area.id, 0, area.size, 0.0f, sc::SIMCONNECT_UNUSED)) &&
          sc::succeeded(lib_.RequestClientData(h, area.id, area.id, area.id, sc::SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                                               area.flags, 0, 0, 0));
      if (!ok) {
        disconnect();
        return false;
      }
    }
    // The shared fields are reset before connected turns true, so a status check that sees the new
    // connection reads this connection's times and no block from the previous one.
    shared_->connected_at_ms = now_();
    shared_->last_data_ms = 0;
    {
      std::lock_guard lock(shared_->block_mutex);
      shared_->block.reset();
    }
    shared_->connected = true;
    queue_.clear();
    in_flight_.reset();
    return true;
  }

  void disconnect() {
    queue_.clear();
    in_flight_.reset();
    shared_->connected = false;
    if (handle_) lib_.Close(handle_);
    handle_ = nullptr;
  }

  void reconnect_wait() {
    const std::uint64_t begin = now_();
    // Events asked for while nothing listens would fire long after the pilot moved on; the last
    // look after the wait drops what came in while it ended.
    bool waiting = true;
    // While the wait lasts, each receive waits up to 5 ms and the clock is checked again after
    // every message; once it has run out, the last look drains the queue without waiting. Events
    // are discarded either way; only a stop is acted on.
    while (!ended_ && waiting) {
      waiting = now_() - begin < kReconnectWaitMs;
      while (auto m = channel_->receive(waiting ? kPassWaitMs : 0)) {
        if (std::holds_alternative<PmdgStop>(*m)) ended_ = true;
        if (waiting) break;
      }
    }
  }

  void loop() {
    while (!ended_) {
      if (!dispatch()) return;
      // An event stays in flight until it is acknowledged or 250 ms pass; only then is the next
      // queued one written, so at most one is unanswered at a time.
      if (in_flight_ && !acked_ && now_() - in_flight_->sent_at < kGiveUpMs) {
        // The aircraft has not taken it yet.
      } else {
        in_flight_.reset();
      }
      if (!in_flight_ && !queue_.empty()) {
        write(queue_.front());
        queue_.pop_front();
      }
      take_messages();
    }
  }

  // False on a quit message.
  bool dispatch() {
    for (;;) {
      sc::SIMCONNECT_RECV* msg = nullptr;
      sc::DWORD size = 0;
      // A failed or empty GetNextDispatch means nothing is pending, and the pass goes on without
      // ending the connection.
      if (!sc::succeeded(lib_.GetNextDispatch(handle_, &msg, &size)) || !msg) return true;
      if (msg->dwID == sc::SIMCONNECT_RECV_ID_QUIT) return false;
      if (msg->dwID != sc::SIMCONNECT_RECV_ID_CLIENT_DATA || size < sc::kObjectDataHeaderBytes) continue;
      const auto* data = reinterpret_cast<const sc::SIMCONNECT_RECV_CLIENT_DATA*>(msg);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(msg) + sc::kObjectDataHeaderBytes;
      const std::size_t n = size - sc::kObjectDataHeaderBytes;
      if (data->dwRequestID == kDataArea) {
        on_block(bytes, n);
      } else if (data->dwRequestID == kControlArea && n >= 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes, 4);
        on_control(v);
      }
    }
  }

  void on_block(const std::uint8_t* bytes, std::size_t n) {
    const std::uint64_t arrived = now_();
    // A block of the wrong size sets the mismatch flag and leaves the last good block in place.
    if (n != kDataBytes) {
      shared_->layout_mismatch = true;
      return;
    }
    shared_->layout_mismatch = false;
    // A new immutable vector is swapped in under the mutex, so a snapshot taken earlier stays
    // valid while its holder uses it.
    auto block = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + n);
    {
      std::lock_guard lock(shared_->block_mutex);
      shared_->block = std::move(block);
    }
    shared_->last_data_ms = arrived;
  }

  // The aircraft echoes the record it sees and clears the event id once it has taken it.
  void on_control(std::uint32_t v) {
    // Acknowledgement takes two steps after a write: the echo of the event id sets seen_, and a
    // later zero then sets acked_; a zero before the echo is ignored.
    if (!in_flight_) {
      seen_ = false;
    } else if (v == in_flight_->event.event_id) {
      seen_ = true;
    } else if (v == 0 && seen_) {
      acked_ = true;
      seen_ = false;
    }
  }

  void write(const PmdgEvent& event) {
    const std::uint64_t sent_at = now_();
    std::uint8_t record[kControlBytes];
    std::memcpy(record, &event.event_id, 4);
    std::memcpy(record + 4, &event.parameter, 4);
    lib_.SetClientData(handle_, kControlArea, kControlArea, sc::SIMCONNECT_CLIENT_DATA_SET_FLAG_DEFAULT, 0,
                       kControlBytes, record);
    in_flight_ = InFlight{event, sent_at};
    acked_ = false;
    seen_ = false;
  }

  // One pass's window for the source's messages: waits up to 5 ms for the first, then takes what
  // else is already there.
  void take_messages() {
    auto m = channel_->receive(kPassWaitMs);
    while (m && !ended_) {
      if (std::holds_alternative<PmdgStop>(*m)) {
        ended_ = true;
        return;
      }
      const auto& event = std::get<PmdgEvent>(*m);
      // A click repeated while the first is still on its way would fire twice in the cockpit.
      const bool duplicate = (in_flight_ && in_flight_->event == event) ||
                             std::find(queue_.begin(), queue_.end(), event) != queue_.end();
      if (!duplicate) queue_.push_back(event);
      m = channel_->receive(0);
    }
  }

  struct InFlight {
    PmdgEvent event;
    std::uint64_t sent_at = 0;
  };

  std::shared_ptr<PmdgChannel> channel_;
  std::shared_ptr<PmdgShared> shared_;
  crew::NowMs now_;
  SimConnectLibrary lib_;
  sc::HANDLE handle_ = nullptr;
  bool ended_ = false;
  std::deque<PmdgEvent> queue_;
  std::optional<InFlight> in_flight_;
  bool seen_ = false;
  bool acked_ = false;
};

void run_pmdg_link(std::shared_ptr<PmdgChannel> channel, std::shared_ptr<PmdgShared> shared,
                   crew::CrewLinkOptions options) {
  pthread_setname_np(pthread_self(), "crew-pmdg");
  // Without a library no thread state is made. Either way the channel is closed afterwards, so
  // later sends are dropped and do not pile up.
  if (auto lib = options.load()) PmdgThread(channel, shared, options.now, std::move(*lib)).run();
  shared->connected = false;
  channel->end_receiving();
}

}  // namespace

std::optional<std::string> pmdg_status_text(const PmdgShared& shared, std::uint64_t now) {
  // Checks run in this order: not connected, wrong block size, data seen, then silence. For
  // example, connected at 1000 ms with no data gives the not-sending text from 6001 ms on; the now
  // > since test keeps the unsigned subtraction from wrapping.
  if (!shared.connected.load()) return kWaitingForSimulator;
  if (shared.layout_mismatch.load()) return kLayoutMismatch;
  if (shared.last_data_ms.load() != 0) return std::nullopt;
  const std::uint64_t since = shared.connected_at_ms.load();
  if (now > since && now - since > kNoDataMs) return kNotSendingData;
  return std::nullopt;
}

void PmdgChannel::send(PmdgMessage message) {
  {
    std::lock_guard lock(mutex_);
    // Once the thread has ended, messages are discarded.
    if (receiver_gone_) return;
    items_.push_back(std::move(message));
  }
  ready_.notify_one();
}

std::optional<PmdgMessage> PmdgChannel::receive(std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  // With ms at 0 it only looks; otherwise it waits until an item arrives or the time runs out.
  if (ms > 0) ready_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  PmdgMessage out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void PmdgChannel::end_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

Pmdg777Link::Pmdg777Link(const crew::CrewLinkOptions& options) : now_(options.now) {
  try {
    thread_ = std::thread(run_pmdg_link, channel_, shared_, options);
  } catch (const std::system_error&) {
    // Without its thread the link reports that it waits for the simulator.
  }
}

Pmdg777Link::~Pmdg777Link() {
  // The stop travels through the same queue as events; if the thread has already ended it is
  // discarded, and a thread that never started is not joined.
  channel_->send(PmdgStop{});
  if (thread_.joinable()) thread_.join();
}

Block Pmdg777Link::snapshot() const {
  std::lock_guard lock(shared_->block_mutex);
  return shared_->block;
}

void Pmdg777Link::send_event(std::uint32_t event_id, std::uint32_t parameter) {
  channel_->send(PmdgEvent{event_id, parameter});
}

std::optional<std::string> Pmdg777Link::status_text() const { return pmdg_status_text(*shared_, now_()); }

}  // namespace tre::sim::pmdg
