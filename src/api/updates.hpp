#pragma once
// Client updates: the required-version check and the update pass, sharing one record.
//
// The required-version check asks GET <base>/api/client/status?version=<running> (no token) and
// keeps the service's decision; "update-required" goes to the page only when the decision changed,
// and while an update is required and nothing is downloaded it runs an update pass. An update pass
// asks the update client for a newer release, downloads and verifies it and keeps it in memory
// until it is installed; every step is stored as an UpdateStatus and sent as "update-status".
// Two long-lived tasks drive both from start-up (every 900 s and every 21600 s); the page can start
// a pass (check_updates) or install (apply_update); a 426 from the pilot profile starts one check.
//
// Heavy header (pulls in the runtime): include it only where update tasks run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/updates_client.hpp"
#include "api/updates_install.hpp"
#include "core/interval.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tre::net {
class HttpClient;
}

namespace tre::api {

inline constexpr std::string_view kUpdateCheckFailed = "Could not check for updates. Try again later.";
inline constexpr std::string_view kNoUpdateReady = "No update is ready.";
inline constexpr std::string_view kUpdateInstallFailed =
    "The update could not be installed. It will be retried on the next launch.";
// An install this machine kept from finishing: the update stays downloaded, and installing it
// again is worth it once the cause is mended.
inline constexpr std::string_view kInstallNoRoom =
    "The update could not be installed: the disk is full. Make room on it and try again.";
inline constexpr std::string_view kInstallReadOnly =
    "The update could not be installed: the program's folder is on a read-only file system. Make it "
    "writable and try again.";
inline constexpr std::string_view kInstallFailedPrefix = "The update could not be installed: ";
inline constexpr std::string_view kUpdateAfterFlight = "The update will install after your flight is filed.";
inline constexpr std::string_view kDefaultRequiredMessage = "A required update is available.";
// How a copy that does not update itself is updated, and why a copy cannot update itself now. A
// copy dpkg lists came from a .deb file (no package repository carries it): the next one comes
// the same way.
inline constexpr std::string_view kUpdatedFromPackageFile =
    "This copy was installed from a .deb file: install the new version's .deb file the same way, "
    "with sudo apt install ./trelon-acars_<version>_<architecture>.deb";
inline constexpr std::string_view kBuildWithoutUpdates =
    "This build of Trelon ACARS cannot update itself: install the new version yourself.";
inline constexpr std::string_view kCannotUpdatePrefix = "This copy cannot update itself: ";

inline constexpr std::string_view kUpdateStatusEvent = "update-status";
inline constexpr std::string_view kUpdateRequiredEvent = "update-required";

inline constexpr std::chrono::seconds kRequiredCheckPause{900};
inline constexpr std::chrono::seconds kUpdatePassPeriod{21600};

struct UpdateStatus {
  // Unavailable: this copy does not update itself (a copy of the package manager, a build without
  // the release key), cannot now (its folder is one an install would refuse), or cannot install
  // the release on offer (an install refused it for good: only another release can mend that).
  enum class State { Idle, Checking, UpToDate, Downloading, Ready, Failed, Unavailable };
  // Why a copy is Unavailable: the page offers a retry only where the pilot can mend the cause.
  enum class Reason { None, PackageManager, NoKey, Folder, Refused };
  State state = State::Idle;
  std::string version;  // Downloading and Ready
  std::string message;  // Failed and Unavailable
  Reason reason = Reason::None;  // Unavailable

  static UpdateStatus idle() { return {}; }
  static UpdateStatus checking() { return {State::Checking, {}, {}, Reason::None}; }
  static UpdateStatus up_to_date() { return {State::UpToDate, {}, {}, Reason::None}; }
  static UpdateStatus downloading(std::string v) { return {State::Downloading, std::move(v), {}, Reason::None}; }
  static UpdateStatus ready(std::string v) { return {State::Ready, std::move(v), {}, Reason::None}; }
  static UpdateStatus failed() { return {State::Failed, {}, std::string(kUpdateCheckFailed), Reason::None}; }
  static UpdateStatus unavailable(Reason why, std::string m) { return {State::Unavailable, {}, std::move(m), why}; }
  bool operator==(const UpdateStatus&) const = default;
};

// {"state": ...} and, for downloading and ready, "version"; for failed, "message"; for unavailable,
// "reason" ("packageManager", "noKey", "folder" or "refused") and "message".
json::Json update_status_json(const UpdateStatus& status);

struct UpdateRequired {
  std::string minimum;  // the service's minimum, or empty
  std::string message;  // the service's message, or the default sentence
  bool operator==(const UpdateRequired&) const = default;
};

// {"minimum", "message"}.
json::Json update_required_json(const UpdateRequired& required);
// The record, or null for none.
json::Json update_required_json(const std::optional<UpdateRequired>& required);

// The answer of the required-version endpoint.
struct ClientStatus {
  bool required = false;
  std::optional<std::string> minimum;
  std::optional<std::string> message;
};
Result<ClientStatus> read_client_status(std::string_view body);

// A downloaded and verified release waiting to be installed.
struct PendingUpdate {
  Release release;
  std::string bytes;
};

// A value behind its own mutex, held only to read, replace or take it.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto read(F f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The shared update state, shared by reference count between the application state, the two
// update tasks and any running one-off check.
struct Updates {
  Guarded<std::optional<UpdateStatus>> current_status;   // read as idle while empty
  Guarded<std::optional<UpdateRequired>> required_update;
  Guarded<std::optional<PendingUpdate>> pending_update;  // filled only together with "ready"
  rt::AsyncLock check_lock;                              // one pass at a time; only tried, never awaited
};

// The offer as the install records a refused one: version, address and signature, a line each.
std::string release_record(const Release& release);
// The running program's copy: whether an install could replace it now (replaceable), and why an
// install refused this offer for good (release_refused), or none.
Status running_copy_replaceable();
std::optional<std::string> running_copy_refused(const Release& release);
// Records the offer as refused for good beside the running program's folder, with the cause.
void refuse_for_running_copy(const Release& release, const std::string& cause);
// What kept an install of `archive` into the running program's folder from finishing.
InstallTrouble running_copy_trouble(std::string_view archive);
// The status of a copy that cannot install the release on offer, from the install's cause.
UpdateStatus refused_status(std::string_view version, std::string_view cause);

// What the update functions need of the program around them.
struct UpdateApp {
  rt::Runtime* runtime = nullptr;
  rt::Timers* timers = nullptr;
  // Sends an event to the page; never blocks. Its failures are not ours to handle.
  std::function<void(std::string_view name, const json::Json& payload)> emit;
  // The update client's settings (the build-time configuration).
  UpdaterConfig updater;
  // Installs the verified archive of the release and restarts into it; returns only when that
  // failed.
  std::function<Status(std::string_view archive, const Release& release)> install;
  // Asked when a newer release is offered, before its download: whether an install could replace
  // this copy now. A folder the install would refuse (a file it does not name, the old layout,
  // another user's) is found out here rather than after every download.
  std::function<Status()> replaceable = running_copy_replaceable;
  // Why an install refused this offer for good (its program cannot run on this machine, its archive
  // fails the install's checks), or none: the passes do not download it again until the airline's
  // document changes, and say why it cannot be installed.
  std::function<std::optional<std::string>(const Release&)> refused = running_copy_refused;
  // Records an offer whose signed release fails the checks made after its download (its binding to
  // the offer, its program folder) as refused for good, as the install does with the checks it makes.
  std::function<void(const Release&, const std::string& cause)> refuse = refuse_for_running_copy;
  // Asked after an install failed for this machine rather than the release: why, for the pilot.
  std::function<InstallTrouble(std::string_view archive)> trouble = running_copy_trouble;
  // Whether this copy looks for updates at all: a build without a release key never does, nor a
  // copy the system's package manager installed (the package manager updates it). Without it a
  // pass asks nobody and answers "unavailable" with how this copy is updated (a copy with the key
  // is the package manager's), and the update loop never runs.
  bool enabled = true;
  // The loops end once the main window is gone.
  std::function<bool()> main_window_exists;
  // Ends the loops (the program's shutdown, tests).
  rt::StopSignal stop;
};

UpdateStatus read_update_status(const Updates& updates);
std::optional<UpdateRequired> read_required_update(const Updates& updates);
bool update_ready(const Updates& updates);
// Stores the status, then emits it (on every call).
void set_update_status(Updates& updates, const UpdateApp& app, UpdateStatus status);
UpdateStatus fail_update_check(Updates& updates, const UpdateApp& app);

// One required-version check; the decision now in force.
rt::Task<std::optional<UpdateRequired>> check_required_update(
    std::shared_ptr<const UpdateApp> app, std::shared_ptr<const net::HttpClient> http,
    std::shared_ptr<Updates> updates, std::string base_url);

// One update pass; its resulting status.
rt::Task<UpdateStatus> check_and_download_update(std::shared_ptr<const UpdateApp> app,
                                                 std::shared_ptr<Updates> updates, std::string base_url);

// Installs the pending update (checking its signature again). Returns only on failure, with the
// pilot's sentence. When the install refused the offer for good, the update is dropped and the status
// turns "unavailable" with that cause. When this machine kept the install from finishing (no room,
// a read-only file system, another failure), the sentence names the cause and the update stays
// pending and "ready", to be installed again once that is mended. Bytes whose signature no longer
// verifies are dropped and the status turns "failed", so that the next pass fetches them anew.
Status apply_pending_update(Updates& updates, const UpdateApp& app);

// Task bodies.
rt::Task<void> required_update_task(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                    std::shared_ptr<const net::HttpClient> http,
                                    std::shared_ptr<Updates> updates);
rt::Task<void> run_required_update_checks(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                          std::shared_ptr<Updates> updates,
                                          std::shared_ptr<const net::HttpClient> http);
rt::Task<void> run_update_download(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                   std::shared_ptr<Updates> updates, std::function<bool()> flight_active);

// Spawns the required-version loop, then the update loop; neither is awaited or kept.
void start_update_tasks(std::shared_ptr<const UpdateApp> app, std::shared_ptr<Updates> updates,
                        std::shared_ptr<const net::HttpClient> http, std::string base_url,
                        std::function<bool()> flight_active);

// Spawns one required_update_task (after a 426 from the pilot profile); nothing waits for it.
void start_required_update_task(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                std::shared_ptr<const net::HttpClient> http,
                                std::shared_ptr<Updates> updates);

// The install of the program: install_update on the running copy with the process arguments,
// running `before_restart` (the shell's clean-up) just before the new program starts.
std::function<Status(std::string_view archive, const Release& release)> program_installer(
    std::vector<std::string> args, std::function<void()> before_restart);

// Whether the copy at `executable` looks for updates: a release key is built in and no package
// manager installed it.
bool looks_for_updates(std::string_view public_key, const std::filesystem::path& executable,
                       const std::filesystem::path& package_lists = kPackageLists);

// What start-up does for updates before anything else reads the program folder: finishes or undoes
// a swap a kill interrupted, then removes the leftovers of earlier updates on a thread of its own.
void tidy_after_updates(const std::filesystem::path& executable);

}  // namespace tre::api
