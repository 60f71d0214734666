#include "sim/crew/crew_link.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace tre::sim::crew {

namespace {

constexpr sc::DWORD kRequestArea = 1, kValuesArea = 2, kCodeArea = 3, kPoseArea = 4;
constexpr sc::DWORD kValuesRequest = 1, kTitleRequest = 2, kTitleDefinition = 1;
constexpr std::uint64_t kReconnectWaitMs = 5000;
constexpr std::uint64_t kResendPagesMs = 1000;
constexpr std::uint64_t kValuesSilenceMs = 30000;
constexpr std::uint32_t kPassWaitMs = 5;

bool is_nan(double v) { return std::isnan(v); }

}  // namespace

std::uint64_t now_ms() {
  const double ms = monotonic_seconds() * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

void CrewLinkShared::prepare(const std::vector<SimVarSpec>& vars) {
  std::lock_guard lock(value_mutex);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  values.assign(vars.size(), nan);
  latched.assign(vars.size(), nan);
  changed.assign(vars.size(), 0);
  is_local.resize(vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i) is_local[i] = vars[i].name.starts_with("L:") ? 1 : 0;
}

void store_crew_values(CrewLinkShared& shared, const std::vector<double>& delivered) {
  std::lock_guard lock(shared.value_mutex);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (delivered.size() != shared.values.size()) {
    shared.values.assign(delivered.size(), nan);
    shared.latched.assign(delivered.size(), nan);
    shared.changed.assign(delivered.size(), 0);
    shared.is_local.resize(delivered.size(), 0);
  }
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    const double old = shared.values[i];
    const double now = delivered[i];
    if (old == now || (is_nan(old) && is_nan(now))) continue;
    if (shared.is_local[i] && !is_nan(old) && shared.changed[i] == 1 && is_nan(shared.latched[i])) {
      shared.latched[i] = old;
    }
    shared.values[i] = now;
    shared.changed[i] = 1;
  }
}

std::optional<std::string> crew_sim_status_text(const CrewLinkShared& shared, std::uint64_t now) {
  if (!shared.connected.load()) return kWaitingForSim;
  const std::uint64_t last = shared.last_values_ms.load();
  if (last == 0) {
    const std::uint64_t since = shared.connected_at_ms.load();
    if (now >= since && now - since >= 3001) return kModuleOutOfDate;
    return kWaitingForSim;
  }
  if (now > last && now - last > 3000) return kWaitingForSim;
  if (shared.module_version.load() < 2.0) return kModuleOutOfDate;
  if (!shared.synced.load()) return kSyncing;
  return std::nullopt;
}

void CrewCommandQueue::send(CrewSimCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || closed_) return;
    items_.push_back(std::move(command));
  }
  ready_.notify_one();
}

void CrewCommandQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<CrewSimCommand> CrewCommandQueue::receive(std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  CrewSimCommand out = std::move(items_.front());
  items_.pop_front();
  return out;
}

bool CrewCommandQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

void CrewCommandQueue::end_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

bool setup_client_area(const SimConnectLibrary& lib, sc::HANDLE handle, sc::DWORD id, const char* name,
                       sc::DWORD size) {
  if (!sc::succeeded(lib.MapClientDataNameToID(handle, name, id))) return false;
  (void)lib.CreateClientData(handle, id, size, sc::SIMCONNECT_CREATE_CLIENT_DATA_FLAG_DEFAULT);
  return sc::succeeded(lib.AddToClientDataDefinition(handle, id, 0, size, 0.0f, sc::SIMCONNECT_UNUSED));
}

namespace {

// The thread's own state; only it touches SimConnect.
class CrewLink {
 public:
  CrewLink(std::shared_ptr<CrewCommandQueue> commands, std::shared_ptr<CrewLinkShared> shared,
           const CrewLinkOptions& options, SimConnectLibrary lib)
      : commands_(std::move(commands)), shared_(std::move(shared)), now_(options.now), lib_(std::move(lib)) {
    request_seq_ = static_cast<std::uint32_t>(now_() & 0xFFFFFFFFu) | 1u;
  }

  void run() {
    while (!ended_) {
      std::optional<std::uint64_t> dropped_at;
      if (connect()) {
        loop();
        // The wait counts from the drop, so its moment is taken before the drop shows in the
        // status: whoever sees the status and then moves the clock moves it past that moment.
        dropped_at = now_();
        disconnect();
      }
      if (ended_) break;
      reconnect_wait(dropped_at ? *dropped_at : now_());
    }
    shared_->connected = false;
    shared_->synced = false;
    if (handle_) {
      lib_.Close(handle_);
      handle_ = nullptr;
    }
    commands_->end_receiving();
  }

 private:
  bool connect() {
    sc::HANDLE h = nullptr;
    if (!sc::succeeded(lib_.Open(&h, "Trelon ACARS Crew", nullptr, 0, nullptr, 0)) || !h) return false;
    handle_ = h;
    const bool ok =
        setup_client_area(lib_, h, kRequestArea, "TrelonACARS.CrewRequest", kAreaBytes) &&
        setup_client_area(lib_, h, kValuesArea, "TrelonACARS.CrewValues", kAreaBytes) &&
        setup_client_area(lib_, h, kCodeArea, "TrelonACARS.CrewCommand", kAreaBytes) &&
        setup_client_area(lib_, h, kPoseArea, "TrelonACARS.CrewPose", kPoseBytes) &&
        sc::succeeded(lib_.RequestClientData(h, kValuesArea, kValuesRequest, kValuesArea,
                                             sc::SIMCONNECT_CLIENT_DATA_PERIOD_ON_SET,
                                             sc::SIMCONNECT_CLIENT_DATA_REQUEST_FLAG_CHANGED, 0, 0, 0)) &&
        sc::succeeded(lib_.AddToDataDefinition(h, kTitleDefinition, "TITLE", nullptr,
                                               sc::SIMCONNECT_DATATYPE_STRING256, 0.0f, sc::SIMCONNECT_UNUSED)) &&
        sc::succeeded(lib_.RequestDataOnSimObject(h, kTitleRequest, kTitleDefinition, sc::SIMCONNECT_OBJECT_ID_USER,
                                                  sc::SIMCONNECT_PERIOD_SECOND, 0, 0, 0, 0));
    if (!ok) {
      lib_.Close(h);
      handle_ = nullptr;
      return false;
    }
    shared_->last_values_ms = 0;
    shared_->synced = false;
    shared_->connected_at_ms = now_();
    shared_->connected = true;
    last_values_at_.reset();
    while (auto c = commands_->receive(0)) apply(std::move(*c), false);
    if (ended_) return true;
    if (peer_mode_) queue_peer_mode(*peer_mode_);
    send_pages();
    return true;
  }

  void disconnect() {
    shared_->connected = false;
    shared_->synced = false;
    if (handle_) lib_.Close(handle_);
    handle_ = nullptr;
  }

  void reconnect_wait(std::uint64_t begin) {
    while (!ended_ && now_() - begin < kReconnectWaitMs) {
      if (auto c = commands_->receive(kPassWaitMs)) {
        apply(std::move(*c), false);
      } else if (commands_->closed()) {
        ended_ = true;
      }
    }
  }

  void loop() {
    while (!ended_) {
      while (auto c = commands_->receive(0)) apply(std::move(*c), true);
      if (ended_) return;
      if (vars_changed_) {
        shared_->synced = false;
        send_pages();
      }
      send_codes();
      if (pending_stamp_) {
        write_pose(*pending_stamp_, {});
        pending_stamp_.reset();
      }
      if (pending_pose_) {
        write_pose(static_cast<double>(now_()), *pending_pose_);
        pending_pose_.reset();
      }
      if (!shared_->synced && now_() - pages_sent_at_ > kResendPagesMs) send_pages();
      if (!dispatch()) return;
      if (last_values_at_ && now_() - *last_values_at_ > kValuesSilenceMs) return;
      if (auto c = commands_->receive(kPassWaitMs)) {
        apply(std::move(*c), true);
      } else if (commands_->closed()) {
        ended_ = true;
      }
    }
  }

  // False on a quit message.
  bool dispatch() {
    for (;;) {
      sc::SIMCONNECT_RECV* msg = nullptr;
      sc::DWORD size = 0;
      if (!sc::succeeded(lib_.GetNextDispatch(handle_, &msg, &size)) || !msg) return true;
      if (msg->dwID == sc::SIMCONNECT_RECV_ID_QUIT) return false;
      if (size < sc::kObjectDataHeaderBytes) continue;
      const auto* data = reinterpret_cast<const sc::SIMCONNECT_RECV_SIMOBJECT_DATA*>(msg);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(msg) + sc::kObjectDataHeaderBytes;
      const std::size_t n = size - sc::kObjectDataHeaderBytes;
      if (msg->dwID == sc::SIMCONNECT_RECV_ID_CLIENT_DATA && data->dwRequestID == kValuesRequest) {
        on_values(bytes, n);
      } else if (msg->dwID == sc::SIMCONNECT_RECV_ID_SIMOBJECT_DATA && data->dwRequestID == kTitleRequest &&
                 n >= 256) {
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, 256));
        const std::size_t len = zero ? static_cast<std::size_t>(zero - bytes) : 256;
        std::string title(utf8::trim(utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes), len))));
        std::lock_guard lock(shared_->title_mutex);
        shared_->title = std::move(title);
      }
    }
  }

  void on_values(const std::uint8_t* bytes, std::size_t n) {
    auto block = decode_crew_values(bytes, n, vars_.size());
    if (!block) return;
    const std::uint64_t now = now_();
    shared_->module_version = block->module_version;
    shared_->last_values_ms = now;
    last_values_at_ = now;
    if (block->echo == request_seq_) {
      store_crew_values(*shared_, block->values);
      shared_->synced = true;
    }
  }

  void apply(CrewSimCommand command, bool connected) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, cmd::SetVars>) {
            vars_ = std::move(c.vars);
            vars_changed_ = true;
          } else if constexpr (std::is_same_v<T, cmd::Code>) {
            if (connected) codes_.push_back(std::move(c.text));
          } else if constexpr (std::is_same_v<T, cmd::Pose>) {
            if (connected) pending_pose_ = c.values;
          } else if constexpr (std::is_same_v<T, cmd::PeerMode>) {
            peer_mode_ = c.following;
            if (connected) queue_peer_mode(c.following);
          } else {
            ended_ = true;
          }
        },
        command);
  }

  void queue_peer_mode(bool following) {
    for (auto& code : freeze_codes(following)) codes_.push_back(std::move(code));
    pending_stamp_ = following ? kStampFollowing : kStampFlying;
  }

  void send_pages() {
    request_seq_ = next_request_sequence(request_seq_);
    auto pages = encode_crew_request(vars_, request_seq_);
    if (!pages.ok()) return;
    for (auto& page : *pages) {
      lib_.SetClientData(handle_, kRequestArea, kRequestArea, 0, 0, static_cast<sc::DWORD>(page.size()), page.data());
    }
    vars_changed_ = false;
    pages_sent_at_ = now_();
  }

  void send_codes() {
    if (codes_.empty()) return;
    std::vector<std::string> texts(std::make_move_iterator(codes_.begin()), std::make_move_iterator(codes_.end()));
    codes_.clear();
    for (auto& batch : pack_code_batches(std::move(texts), batch_seq_)) {
      lib_.SetClientData(handle_, kCodeArea, kCodeArea, 0, 0, static_cast<sc::DWORD>(batch.size()), batch.data());
    }
  }

  void write_pose(double stamp, const std::array<double, 12>& pose) {
    auto block = encode_pose_block(stamp, pose);
    lib_.SetClientData(handle_, kPoseArea, kPoseArea, 0, 0, static_cast<sc::DWORD>(block.size()), block.data());
  }

  std::shared_ptr<CrewCommandQueue> commands_;
  std::shared_ptr<CrewLinkShared> shared_;
  NowMs now_;
  SimConnectLibrary lib_;
  sc::HANDLE handle_ = nullptr;
  bool ended_ = false;

  std::vector<SimVarSpec> vars_;
  bool vars_changed_ = true;
  std::uint32_t request_seq_ = 1;
  std::uint64_t pages_sent_at_ = 0;
  std::deque<std::string> codes_;
  std::uint32_t batch_seq_ = 0;
  std::optional<std::array<double, 12>> pending_pose_;
  std::optional<double> pending_stamp_;
  std::optional<bool> peer_mode_;
  std::optional<std::uint64_t> last_values_at_;
};

}  // namespace

void run_crew_link(std::shared_ptr<CrewCommandQueue> commands, std::shared_ptr<CrewLinkShared> shared,
                   const CrewLinkOptions& options) {
  pthread_setname_np(pthread_self(), "crew-simconnect");
  auto lib = options.load();
  if (!lib) {
    shared->connected = false;
    commands->end_receiving();
    return;
  }
  CrewLink(std::move(commands), std::move(shared), options, std::move(*lib)).run();
}

}  // namespace tre::sim::crew
