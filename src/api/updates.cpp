/*
 * Checks whether this client must update and fetches, screens, verifies and installs newer
 * releases. A required-version check asks the service about the running version and, when an
 * update is required and none is downloaded, runs an update pass. A pass asks the update client
 * for a newer release, rules out offers the install would refuse, then downloads and verifies the
 * release and parks it in `Updates::pending_update`. `apply_pending_update` verifies the bytes
 * again before installing them. All state lives in the shared `Updates` record, and status changes
 * go through `set_update_status`, so the stored value and the "update-status" event stay in step.
 */
#include "api/updates.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "api/minisign.hpp"
#include "core/form.hpp"
#include "net/http.hpp"
#include "net/http_task.hpp"

namespace tre::api {

namespace {

// Any exception from the page bridge is swallowed so that a failed event never aborts a pass
// half-way; a missing `emit` callback means no events are sent.
void emit(const UpdateApp& app, std::string_view name, const json::Json& payload) {
  if (!app.emit) return;
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
    // The stored values are already updated; the page reads them again at its next bootstrap.
  }
}

// These are the exact strings the page compares against; the return after the switch is reached
// only for a value outside the enum.
const char* state_name(UpdateStatus::State s) {
  switch (s) {
    case UpdateStatus::State::Idle: return "idle";
    case UpdateStatus::State::Checking: return "checking";
    case UpdateStatus::State::UpToDate: return "upToDate";
    case UpdateStatus::State::Downloading: return "downloading";
    case UpdateStatus::State::Ready: return "ready";
    case UpdateStatus::State::Failed: return "failed";
    case UpdateStatus::State::Unavailable: return "unavailable";
  }
  return "idle";
}

// `None` and any value outside the enum map to "folder"; `update_status_json` asks for a reason
// only in the Unavailable state.
const char* reason_name(UpdateStatus::Reason r) {
  switch (r) {
    case UpdateStatus::Reason::PackageManager: return "packageManager";
    case UpdateStatus::Reason::NoKey: return "noKey";
    case UpdateStatus::Reason::Folder: return "folder";
    case UpdateStatus::Reason::Refused: return "refused";
    case UpdateStatus::Reason::None: break;
  }
  return "folder";
}

// How a copy that does not look for updates is updated. Only a copy with the release key built in
// can be one that the package manager installed; without the key the build itself is the cause.
UpdateStatus not_looking(const UpdateApp& app) {
  // An empty public key means the build has no release key (NoKey); otherwise the copy is taken to
  // be the package manager's.
  if (app.updater.public_key.empty()) {
    return UpdateStatus::unavailable(UpdateStatus::Reason::NoKey, std::string(kBuildWithoutUpdates));
  }
  return UpdateStatus::unavailable(UpdateStatus::Reason::PackageManager, std::string(kUpdatedFromPackageFile));
}

// One update pass; `ran` tells whether this call held the check lock (and so did the pass itself).
rt::Task<UpdateStatus> update_pass(std::shared_ptr<const UpdateApp> app, std::shared_ptr<Updates> updates,
                                   std::string base_url, bool* ran) {
  // A copy that does not look for updates never touches the network; its status is stored and
  // emitted only when it differs from the stored one, so repeated passes send no duplicate events.
  if (!app->enabled) {
    UpdateStatus status = not_looking(*app);
    if (read_update_status(*updates) != status) set_update_status(*updates, *app, status);
    co_return status;
  }
  // The lock is only tried: a second pass while one runs returns the stored status at once and
  // leaves `ran` false. The guard lives until the coroutine ends, so the lock is held across every
  // await below.
  std::optional<rt::AsyncLock::Guard> guard = updates->check_lock.try_lock();
  if (!guard) co_return read_update_status(*updates);
  if (ran) *ran = true;
  // A release already downloaded is kept as is; no new check runs until it is installed or
  // dropped.
  if (update_ready(*updates)) co_return read_update_status(*updates);

  set_update_status(*updates, *app, UpdateStatus::checking());
  auto client = UpdateClient::configure(app->updater, base_url);
  if (!client) {
    spdlog::warn("update check: {}", client.error().message);
    co_return fail_update_check(*updates, *app);
  }
  std::shared_ptr<const UpdateClient> updater = *client;
  auto checking = updater->check(*app->runtime);
  // The client's check yields an error (a failed status), an empty optional (up to date) or the
  // newer release on offer.
  Result<std::optional<Release>> offered = co_await std::move(checking);
  if (!offered) {
    spdlog::warn("update check: {}", offered.error().message);
    co_return fail_update_check(*updates, *app);
  }
  if (!*offered) {
    UpdateStatus done = UpdateStatus::up_to_date();
    set_update_status(*updates, *app, done);
    co_return done;
  }
  Release release = std::move(**offered);
  // Nothing is downloaded that the install would refuse: a folder it cannot replace (the pilot can
  // mend that, and the page says how), or an offer it already refused on this machine. Both read
  // the disk (the folder, dpkg's lists, the record), so they run on the blocking pool.
  auto asking = rt::run_blocking(*app->runtime, [app, release]() -> std::pair<Status, std::optional<std::string>> {
    Status replaceable = app->replaceable ? app->replaceable() : Status{};
    return {std::move(replaceable), app->refused ? app->refused(release) : std::nullopt};
  });
  auto [replaceable, refused] = co_await std::move(asking);
  // The folder check wins over a recorded refusal. The message is `kCannotUpdatePrefix`, then the
  // error text, then a full stop.
  if (!replaceable) {
    UpdateStatus blocked = UpdateStatus::unavailable(
        UpdateStatus::Reason::Folder, std::string(kCannotUpdatePrefix) + replaceable.error().message + ".");
    set_update_status(*updates, *app, blocked);
    co_return blocked;
  }
  if (refused) {
    spdlog::warn("update check: version {} was refused on this machine before: {}", release.version, *refused);
    UpdateStatus cannot = refused_status(release.version, *refused);
    set_update_status(*updates, *app, cannot);
    co_return cannot;
  }
  // The version is stored and emitted before the download starts, so the page can show what is
  // being fetched.
  set_update_status(*updates, *app, UpdateStatus::downloading(release.version));

  auto downloading = updater->download(*app->runtime, release);
  Result<std::string> bytes = co_await std::move(downloading);
  if (!bytes) {
    spdlog::warn("update download: {}", bytes.error().message);
    co_return fail_update_check(*updates, *app);
  }
  // A bad signature is handled like a network failure: the status turns failed, nothing is
  // recorded as refused, and a later pass downloads again.
  auto signed_for = updater->verify_signature(*bytes, release);
  if (!signed_for) {
    spdlog::warn("update download: {}", signed_for.error().message);
    co_return fail_update_check(*updates, *app);
  }
  // Past the signature, whatever is wrong is wrong with the airline's signed release and fails the
  // same way at every download: the offer is refused for good, as the install refuses what it
  // finds, and not fetched again until the airline's document changes.
  if (auto fault = release_fault(*bytes, release, *signed_for)) {
    spdlog::warn("update download: version {} is refused: {}", release.version, *fault);
    // The refusal is written on the blocking pool and awaited before the status is set, so the
    // next pass's `refused` call already finds it and skips the download.
    auto recording = rt::run_blocking(*app->runtime, [app, release, cause = *fault] {
      if (app->refuse) app->refuse(release, cause);
    });
    co_await std::move(recording);
    UpdateStatus cannot = refused_status(release.version, *fault);
    set_update_status(*updates, *app, cannot);
    co_return cannot;
  }
  UpdateStatus ready = UpdateStatus::ready(release.version);
  // The bytes are stored before the Ready status, so any reader that sees Ready also finds a
  // pending update.
  updates->pending_update.set(PendingUpdate{std::move(release), std::move(*bytes)});
  set_update_status(*updates, *app, ready);
  co_return ready;
}

}  // namespace

json::Json update_status_json(const UpdateStatus& status) {
  json::Json out = json::Json::object();
  out["state"] = state_name(status.state);
  // Only the fields that belong to the state are written; for example Failed yields
  // {"state":"failed","message":...} with no version.
  if (status.state == UpdateStatus::State::Downloading || status.state == UpdateStatus::State::Ready) {
    out["version"] = status.version;
  } else if (status.state == UpdateStatus::State::Failed) {
    out["message"] = status.message;
  } else if (status.state == UpdateStatus::State::Unavailable) {
    out["reason"] = reason_name(status.reason);
    out["message"] = status.message;
  }
  return out;
}

json::Json update_required_json(const UpdateRequired& required) {
  json::Json out = json::Json::object();
  out["minimum"] = required.minimum;
  out["message"] = required.message;
  return out;
}

json::Json update_required_json(const std::optional<UpdateRequired>& required) {
  return required ? update_required_json(*required) : json::Json(nullptr);
}

// The body must parse strictly as a JSON object; "required" is read as a required field and
// "minimum" and "message" as optional ones, and `finish` turns any field error into the result's
// error.
Result<ClientStatus> read_client_status(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return fail("invalid type: " + json::describe(*doc) + ", expected struct ClientStatus");
  auto rec = json::Record::open(*doc, "struct ClientStatus", {"required", "minimum", "message"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  ClientStatus s;
  f.required("required", s.required, json::read_bool);
  f.optional("minimum", s.minimum, json::read_string);
  f.optional("message", s.message, json::read_string);
  return f.finish(std::move(s));
}

UpdateStatus read_update_status(const Updates& updates) {
  // An empty slot, before any status is stored, reads as idle.
  return updates.current_status.get().value_or(UpdateStatus::idle());
}

std::optional<UpdateRequired> read_required_update(const Updates& updates) {
  return updates.required_update.get();
}

bool update_ready(const Updates& updates) {
  // Reading through the lock checks presence without copying the downloaded archive, which `get`
  // would copy.
  return updates.pending_update.read([](const std::optional<PendingUpdate>& p) { return p.has_value(); });
}

void set_update_status(Updates& updates, const UpdateApp& app, UpdateStatus status) {
  // The payload is built before the status is moved into the store.
  json::Json payload = update_status_json(status);
  updates.current_status.set(std::move(status));
  emit(app, kUpdateStatusEvent, payload);
}

UpdateStatus fail_update_check(Updates& updates, const UpdateApp& app) {
  UpdateStatus failed = UpdateStatus::failed();
  set_update_status(updates, app, failed);
  return failed;
}

rt::Task<std::optional<UpdateRequired>> check_required_update(std::shared_ptr<const UpdateApp> app,
                                                              std::shared_ptr<const net::HttpClient> http,
                                                              std::shared_ptr<Updates> updates,
                                                              std::string base_url) {
  // The running version is form-encoded into the query; the request carries no token.
  const std::string url = base_url + "/api/client/status?version=" + form::encode(app->updater.current_version);
  net::HttpRequest req("GET", url);
  auto asking = net::request(*app->runtime, http, std::move(req));
  Result<net::HttpResponse> response = co_await std::move(asking);
  // A transport failure, a status outside 200–299 or an unreadable body leaves the stored decision
  // in force: it is returned unchanged and nothing is emitted.
  if (!response || response->status < 200 || response->status > 299) co_return read_required_update(*updates);
  auto status = read_client_status(response->body);
  if (!status) co_return read_required_update(*updates);

  std::optional<UpdateRequired> decision;
  if (status->required) {
    // A missing minimum becomes the empty string and a missing message becomes
    // `kDefaultRequiredMessage`.
    decision = UpdateRequired{status->minimum.value_or(""),
                              status->message.value_or(std::string(kDefaultRequiredMessage))};
  }
  // The comparison is made before the store is replaced; the event also fires when a requirement
  // is lifted, with null as payload.
  const bool changed = updates->required_update.get() != decision;
  updates->required_update.set(decision);
  if (changed) emit(*app, kUpdateRequiredEvent, update_required_json(decision));
  if (decision && !update_ready(*updates)) {
    // This pass returns at once when another pass holds the check lock.
    auto pass = update_pass(app, updates, base_url, nullptr);
    co_await std::move(pass);
  }
  co_return decision;
}

rt::Task<UpdateStatus> check_and_download_update(std::shared_ptr<const UpdateApp> app,
                                                 std::shared_ptr<Updates> updates, std::string base_url) {
  return update_pass(std::move(app), std::move(updates), std::move(base_url), nullptr);
}

Status apply_pending_update(Updates& updates, const UpdateApp& app) {
  // `take` empties the slot before installing, so a concurrent pass does not see the update as
  // ready; each failure path below decides whether to put it back.
  std::optional<PendingUpdate> pending = updates.pending_update.take();
  if (!pending) return fail(std::string(kNoUpdateReady));
  auto key = minisign::read_public_key(app.updater.public_key);
  // A public key that does not parse fails the same way as a signature that no longer verifies.
  Status checked = key ? verify_release(pending->bytes, pending->release, *key) : Status(key.error());
  if (!checked) {
    spdlog::warn("update install: {}", checked.error().message);
    // Nothing is ready any more: the next pass, or Try again, fetches the release anew.
    fail_update_check(updates, app);
    return fail(std::string(kUpdateInstallFailed));
  }
  Status installed = app.install ? app.install(pending->bytes, pending->release) : Status(fail("no installer"));
  if (!installed) {
    spdlog::warn("update install: {}", installed.error().message);
    // An offer that can never be installed here is not ready any more; the passes skip it from now
    // on, and every launch says why.
    if (auto cause = app.refused ? app.refused(pending->release) : std::nullopt) {
      UpdateStatus cannot = refused_status(pending->release.version, *cause);
      set_update_status(updates, app, cannot);
      return fail(cannot.message);
    }
    // This machine's: the release is as good as it was, so it stays ready for the pilot to install
    // again once the cause is mended (unless a pass has meanwhile fetched it anew).
    const InstallTrouble trouble = app.trouble ? app.trouble(pending->bytes) : InstallTrouble::Other;
    const std::string detail = installed.error().message;
    // The update goes back only if no pass has filled the slot in the meantime, so a fresher
    // download is never overwritten; the stored status is left as it was.
    if (!update_ready(updates)) updates.pending_update.set(std::move(pending));
    switch (trouble) {
      case InstallTrouble::NoRoom: return fail(std::string(kInstallNoRoom));
      case InstallTrouble::ReadOnly: return fail(std::string(kInstallReadOnly));
      case InstallTrouble::Other: break;
    }
    // For example, a detail of "copy failed" gives "The update could not be installed: copy
    // failed. Try again."
    return fail(std::string(kInstallFailedPrefix) + detail + ". Try again.");
  }
  return {};
}

rt::Task<void> required_update_task(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                    std::shared_ptr<const net::HttpClient> http,
                                    std::shared_ptr<Updates> updates) {
  auto check = check_required_update(std::move(app), std::move(http), std::move(updates), std::move(base_url));
  co_await std::move(check);
}

rt::Task<void> run_required_update_checks(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                          std::shared_ptr<Updates> updates,
                                          std::shared_ptr<const net::HttpClient> http) {
  for (;;) {
    // The first check runs at once; the 900 s pause comes only after each check.
    auto check = check_required_update(app, http, updates, base_url);
    co_await std::move(check);
    // The pause counts from the end of the previous check.
    auto pause = app->timers->sleep_for(kRequiredCheckPause, &app->stop);
    if (!co_await std::move(pause)) co_return;
    // An unset `main_window_exists` never ends the loop; when set, it is asked after each pause
    // and before the next check.
    if (app->main_window_exists && !app->main_window_exists()) co_return;
  }
}

rt::Task<void> run_update_download(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                   std::shared_ptr<Updates> updates, std::function<bool()> flight_active) {
  bool ran = false;
  // `ran` tells whether this pass did the work or found another pass holding the lock; only in the
  // first case may it install.
  auto first = update_pass(app, updates, base_url, &ran);
  UpdateStatus status = co_await std::move(first);
  // Only the first pass of a launch installs by itself, and never during a flight.
  if (ran && status.state == UpdateStatus::State::Ready && !(flight_active && flight_active())) {
    auto install = rt::run_blocking(*app->runtime, [app, updates] { return apply_pending_update(*updates, *app); });
    Status installed = co_await std::move(install);
    (void)installed;
  }
  // Later passes only check and download; this loop installs nothing after the first pass.
  for (;;) {
    auto pause = app->timers->sleep_for(kUpdatePassPeriod, &app->stop);
    if (!co_await std::move(pause)) co_return;
    auto pass = update_pass(app, updates, base_url, nullptr);
    co_await std::move(pass);
    if (app->main_window_exists && !app->main_window_exists()) co_return;
  }
}

void start_update_tasks(std::shared_ptr<const UpdateApp> app, std::shared_ptr<Updates> updates,
                        std::shared_ptr<const net::HttpClient> http, std::string base_url,
                        std::function<bool()> flight_active) {
  rt::Runtime& runtime = *app->runtime;
  // Bootstrap reads how a copy that does not look is updated before any pass has run.
  if (!app->enabled) updates->current_status.set(not_looking(*app));
  rt::spawn(runtime, run_required_update_checks(app, base_url, updates, http), "required-version checks");
  // A copy that does not look for updates runs only the required-version loop, whose passes answer
  // with the not-looking status.
  if (app->enabled) {
    rt::spawn(runtime, run_update_download(app, base_url, updates, std::move(flight_active)), "update loop");
  }
}

void start_required_update_task(std::shared_ptr<const UpdateApp> app, std::string base_url,
                                std::shared_ptr<const net::HttpClient> http, std::shared_ptr<Updates> updates) {
  rt::Runtime& runtime = *app->runtime;
  rt::spawn(runtime, required_update_task(std::move(app), std::move(base_url), std::move(http), std::move(updates)),
            "required-version check");
}

std::function<Status(std::string_view archive, const Release& release)> program_installer(
    std::vector<std::string> args, std::function<void()> before_restart) {
  // The arguments and the callback are moved into the returned installer; the running executable
  // is looked up again on each install.
  return [args = std::move(args), before_restart = std::move(before_restart)](std::string_view archive,
                                                                              const Release& release) -> Status {
    auto exe = running_executable();
    if (!exe) return exe.error();
    InstallTarget target;
    target.executable = *exe;
    target.version = release.version;
    target.release = release_record(release);
    target.args = args;
    target.before_restart = before_restart;
    return install_update(archive, target);
  };
}

std::string release_record(const Release& release) {
  // For example, version "2.1.0" yields "2.1.0\n" followed by the URL and the signature, each
  // ending in a newline.
  return release.version + "\n" + release.url + "\n" + release.signature + "\n";
}

Status running_copy_replaceable() {
  auto exe = running_executable();
  if (!exe) return exe.error();
  return replaceable(*exe);
}

std::optional<std::string> running_copy_refused(const Release& release) {
  auto exe = running_executable();
  // When the running executable cannot be found, the offer counts as not refused, whereas
  // `running_copy_replaceable` fails in that case.
  if (!exe) return std::nullopt;
  return release_refused(*exe, release_record(release));
}

void refuse_for_running_copy(const Release& release, const std::string& cause) {
  // Nothing is recorded when the running executable cannot be found.
  if (auto exe = running_executable()) record_refused(*exe, release_record(release), cause);
}

InstallTrouble running_copy_trouble(std::string_view archive) {
  auto exe = running_executable();
  // Without a known executable the cause cannot be told apart, so it is Other.
  return exe ? install_trouble(*exe, archive) : InstallTrouble::Other;
}

UpdateStatus refused_status(std::string_view version, std::string_view cause) {
  return UpdateStatus::unavailable(UpdateStatus::Reason::Refused,
                                   fmt::format("The update to version {} cannot be installed: {}. The airline must "
                                               "publish one that can.",
                                               version, cause));
}

bool looks_for_updates(std::string_view public_key, const std::filesystem::path& executable,
                       const std::filesystem::path& package_lists) {
  // The package-manager test looks at the folder that holds the executable, against the given
  // package lists.
  return !public_key.empty() && !installed_by_package_manager(executable.parent_path(), package_lists);
}

void tidy_after_updates(const std::filesystem::path& executable) {
  // Recovery of an interrupted swap finishes before this returns; only the removal of leftovers
  // runs on a detached thread, which holds its own copy of the path.
  recover_interrupted_update(executable);
  std::thread([executable] { remove_update_leftovers(executable); }).detach();
}

}  // namespace tre::api
