#pragma once
// One running instance per user. The first launch holds an exclusive lock on a file in a private
// runtime folder and listens on a Unix socket beside it; a later launch finds the lock taken, hands
// its arguments and working folder over through the socket and ends.
//
// The folder is closed to other users, and the running instance still checks each caller's user
// id, caps the message size and drops a caller that does not finish within the hand-over limit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"
#include "desktop/folders.hpp"

namespace tre::desktop {

// What a second launch hands over.
struct Handover {
  Handover() = default;
  Handover(std::vector<std::string> launch_args, std::string folder, std::string token = {})
      : args(std::move(launch_args)), cwd(std::move(folder)), activation_token(std::move(token)) {}

  std::vector<std::string> args;  // the program path first
  std::string cwd;
  // The desktop's token for handing the focus on (empty without one): see launch_activation_token.
  std::string activation_token;
  bool operator==(const Handover&) const = default;
};

inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;

// The token with which the desktop lets this launch hand the focus to another window:
// XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (X11 startup notification); empty
// without either, or when it holds a character the hand-over cannot carry.
std::string launch_activation_token(const EnvReader& env);

// The wire form: a fixed header, then the activation token, the working folder and each argument,
// each ended by a NUL (none of them can hold one). Anything else decodes to none.
std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(std::string_view bytes);

struct InstanceTiming {
  // How long a second launch keeps trying to reach the running instance, and how long the running
  // instance waits for one caller's whole message.
  std::chrono::milliseconds handover_limit{10'000};
  // Pause between attempts while the running instance is not listening yet.
  std::chrono::milliseconds retry_interval{50};
};

using MainThreadPoster = std::function<void(std::function<void()>)>;

// The running instance's side: the lock and the listening socket. Ending it stops listening
// (the lock goes with the process).
class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts accepting hand-overs on a listener thread of its own; each decoded hand-over is passed
  // to `on_handover` through `post` (the main thread). Malformed, oversized, late or foreign
  // messages are dropped. Call once.
  void listen(MainThreadPoster post, std::function<void(Handover)> on_handover);

  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceOptions {
  std::filesystem::path folder;  // the private runtime folder (see runtime_folder)
  InstanceTiming timing;
  uid_t peer_uid = static_cast<uid_t>(-1);  // the user allowed on the socket; -1: this process's
};

// Either the guard of the first instance, or none when this launch handed `mine` over to the
// running instance (`delivered` says whether the running instance took it in time).
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;
  bool delivered = false;
};

// Takes the lock or hands over. Fails only when the folder or the lock file cannot be used safely.
Result<InstanceClaim> claim_single_instance(const InstanceOptions& options, const Handover& mine);

}  // namespace tre::desktop
