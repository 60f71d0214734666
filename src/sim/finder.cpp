#include "sim/finder.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tre::sim {

namespace {

constexpr sc::DWORD kScanRequestArea = 5, kScanArea = 6, kScanRequest = 3;
constexpr std::uint64_t kSilentAfterMs = 5000;
constexpr std::uint64_t kReplySilenceMs = 30000;
constexpr std::uint64_t kReconnectWaitMs = 5000;

}  // namespace

std::optional<std::string> finder_health_text(const FinderShared& shared, std::uint64_t now) {
  if (!shared.connected.load()) return crew::kWaitingForSim;
  if (shared.replied.load()) {
    const std::uint64_t last = shared.last_reply_ms.load();
    if (now <= last || now - last <= kSilentAfterMs) return std::nullopt;
    return crew::kWaitingForSim;
  }
  const std::uint64_t since = shared.connected_at_ms.load();
  if (now <= since || now - since <= kSilentAfterMs) return std::nullopt;
  return kFinderNeedsModule;
}

void queue_finder_batch(FinderShared& shared, crew::FinderBatch batch) {
  std::lock_guard lock(shared.mutex);
  if (shared.batches.size() >= kFinderQueueLimit) shared.batches.pop_front();
  shared.batches.push_back(std::move(batch));
}

namespace {

class Finder {
 public:
  Finder(std::shared_ptr<crew::CrewCommandQueue> stop, std::shared_ptr<FinderShared> shared,
         const crew::CrewLinkOptions& options, SimConnectLibrary lib)
      : stop_(std::move(stop)), shared_(std::move(shared)), now_(options.now), lib_(std::move(lib)) {}

  void run() {
    while (!ended_) {
      if (connect()) loop();
      if (ended_) break;
      disconnect();
      wait(kReconnectWaitMs);
    }
    if (handle_) {
      write_word(0);
      disconnect();
    }
    stop_->end_receiving();
  }

 private:
  bool connect() {
    sc::HANDLE h = nullptr;
    if (!sc::succeeded(lib_.Open(&h, "Trelon ACARS Finder", nullptr, 0, nullptr, 0)) || !h) return false;
    handle_ = h;
    const bool ok = crew::setup_client_area(lib_, h, kScanRequestArea, "TrelonACARS.CrewScanRequest", 8) &&
                    crew::setup_client_area(lib_, h, kScanArea, "TrelonACARS.CrewScan", crew::kAreaBytes) &&
                    sc::succeeded(lib_.RequestClientData(h, kScanArea, kScanRequest, kScanArea,
                                                         sc::SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                                                         sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED, 0, 0, 0));
    if (!ok) return false;
    const std::uint64_t now = now_();
    shared_->replied = false;
    shared_->connected_at_ms = now;
    shared_->connected = true;
    run_ = static_cast<std::uint32_t>(now & 0xFFFFFFFFu) | 1u;
    counter_ = 0;
    last_request_ = now >= 1000 ? now - 1000 : 0;
    force_first_ = true;
    last_reply_.reset();
    return true;
  }

  void disconnect() {
    shared_->connected = false;
    shared_->replied = false;
    if (handle_) lib_.Close(handle_);
    handle_ = nullptr;
  }

  void write_word(std::uint32_t counter) {
    std::uint64_t word = (static_cast<std::uint64_t>(run_) << 32) | counter;
    lib_.SetClientData(handle_, kScanRequestArea, kScanRequestArea, 0, 0, 8, &word);
  }

  void loop() {
    while (!ended_) {
      const std::uint64_t now = now_();
      const std::uint64_t seconds = (now - last_request_) / 1000;
      if (force_first_ || seconds >= (last_reply_ ? 3u : 1u)) {
        force_first_ = false;
        counter_ = counter_ + 1 == 0 ? 1 : counter_ + 1;
        write_word(counter_);
        last_request_ = now;
      }
      if (!dispatch()) return;
      if (last_reply_ && now_() - *last_reply_ > kReplySilenceMs) return;
      if (stop_->receive(5) || stop_->closed()) ended_ = true;
    }
  }

  bool dispatch() {
    for (;;) {
      sc::SIMCONNECT_RECV* msg = nullptr;
      sc::DWORD size = 0;
      if (!sc::succeeded(lib_.GetNextDispatch(handle_, &msg, &size)) || !msg) return true;
      if (msg->dwID == sc::SIMCONNECT_RECV_ID_QUIT) return false;
      if (msg->dwID != sc::SIMCONNECT_RECV_ID_CLIENT_DATA || size < sc::kObjectDataHeaderBytes + crew::kAreaBytes) {
        continue;
      }
      const auto* data = reinterpret_cast<const sc::SIMCONNECT_RECV_CLIENT_DATA*>(msg);
      if (data->dwRequestID != kScanRequest) continue;
      auto batch = crew::parse_scan_reply(reinterpret_cast<const std::uint8_t*>(msg) + sc::kObjectDataHeaderBytes,
                                          size - sc::kObjectDataHeaderBytes);
      if (!batch || batch->run != run_) continue;
      const std::uint64_t now = now_();
      shared_->last_reply_ms = now;
      shared_->replied = true;
      last_reply_ = now;
      queue_finder_batch(*shared_, std::move(*batch));
    }
  }

  void wait(std::uint64_t ms) {
    const std::uint64_t begin = now_();
    while (!ended_ && now_() - begin < ms) {
      if (stop_->receive(5) || stop_->closed()) ended_ = true;
    }
  }

  std::shared_ptr<crew::CrewCommandQueue> stop_;
  std::shared_ptr<FinderShared> shared_;
  crew::NowMs now_;
  SimConnectLibrary lib_;
  sc::HANDLE handle_ = nullptr;
  bool ended_ = false;
  std::uint32_t run_ = 1;
  std::uint32_t counter_ = 0;
  std::uint64_t last_request_ = 0;
  bool force_first_ = true;
  std::optional<std::uint64_t> last_reply_;
};

}  // namespace

void run_finder(std::shared_ptr<crew::CrewCommandQueue> stop, std::shared_ptr<FinderShared> shared,
                const crew::CrewLinkOptions& options) {
  pthread_setname_np(pthread_self(), "crew-finder");
  auto lib = options.load();
  if (!lib) {
    stop->end_receiving();
    return;
  }
  Finder(std::move(stop), std::move(shared), options, std::move(*lib)).run();
}

FinderHandle::~FinderHandle() {
  if (!stop) return;
  stop->send(crew::cmd::Stop{});
  stop->close();
}

void FinderSlot::start() {
  std::lock_guard lock(mutex_);
  if (handle_) return;
  auto handle = std::make_unique<FinderHandle>();
  handle->stop = std::make_shared<crew::CrewCommandQueue>();
  handle->shared = std::make_shared<FinderShared>();
  handle->start_ms = options_.now();
  try {
    std::thread([stop = handle->stop, shared = handle->shared, options = options_] {
      run_finder(stop, shared, options);
    }).detach();
  } catch (const std::system_error&) {
    // Without its thread the finder keeps saying it waits for the simulator.
  }
  handle_ = std::move(handle);
}

void FinderSlot::stop() {
  std::lock_guard lock(mutex_);
  handle_.reset();
}

json::Json FinderSlot::poll() {
  std::lock_guard lock(mutex_);
  json::Json view = json::Json::object();
  if (!handle_) {
    view["running"] = false;
    view["health"] = nullptr;
    view["total"] = 0;
    view["nowMs"] = 0;
    view["overflow"] = false;
    view["capped"] = false;
    view["rows"] = json::Json::array();
    return view;
  }
  FinderHandle& h = *handle_;
  const std::uint64_t now = options_.now();
  const std::uint64_t now_ms = now > h.start_ms ? now - h.start_ms : 0;
  std::deque<crew::FinderBatch> taken;
  {
    std::lock_guard q(h.shared->mutex);
    taken.swap(h.shared->batches);
  }
  bool overflow = false;
  for (const auto& batch : taken) {
    for (const auto& row : batch.rows) {
      auto [it, fresh] = h.rows.try_emplace(row.name);
      FinderRowState& r = it->second;
      if (!fresh) r.previous = r.value;
      r.value = row.value;
      ++r.changes;
      r.last_changed_ms = now_ms;
    }
    h.total = batch.total;
    overflow = overflow || batch.overflow;
  }
  std::vector<const std::pair<const std::string, FinderRowState>*> order;
  order.reserve(h.rows.size());
  for (const auto& entry : h.rows) order.push_back(&entry);
  // The map is in byte order of names already, so a stable sort keeps names ascending on ties.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->second.last_changed_ms != b->second.last_changed_ms) {
      return a->second.last_changed_ms > b->second.last_changed_ms;
    }
    return a->second.changes > b->second.changes;
  });
  if (order.size() > kFinderRowLimit) order.resize(kFinderRowLimit);
  json::Json rows = json::Json::array();
  for (const auto* entry : order) {
    json::Json row = json::Json::object();
    row["name"] = entry->first;
    row["value"] = entry->second.value;
    row["previous"] = entry->second.previous ? json::Json(*entry->second.previous) : json::Json(nullptr);
    row["changes"] = entry->second.changes;
    row["lastChangedMs"] = entry->second.last_changed_ms;
    rows.push_back(std::move(row));
  }
  const auto health = finder_health_text(*h.shared, now);
  view["running"] = true;
  view["health"] = health ? json::Json(*health) : json::Json(nullptr);
  view["total"] = h.total;
  view["nowMs"] = now_ms;
  view["overflow"] = overflow;
  view["capped"] = h.total >= kFinderWatchLimit;
  view["rows"] = std::move(rows);
  return view;
}

}  // namespace tre::sim
