// Client updates against the fake airline: the update pass's events for each answer, one pass at a
// time, the required-version check and its decisions, the install hand-over and the two loops on
// manual timers.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/updates.hpp"
#include "fakes/airline/airline_server.hpp"
#include "net/http.hpp"
#include "updates_support.hpp"

namespace tre::api {
namespace {

using fake::Json;
using fake::Reply;
using testing::SigningKey;
using testing::TempDir;

// Runs the client's update code against a fake airline server and checks the events each answer
// produces, the required-version check's decisions, the hand-over of verified bytes to the
// install, and the two background loops. Each test builds an Updater, which owns the fake server,
// the runtime, the manual timers, the HTTP client and an UpdateApp whose callbacks record events,
// installs and refused offers under one mutex. A test arranges the server's answer with offer,
// set_release or script. It then runs a pass or a required check to completion through
// rt::block_on and compares the recorded events and request counts. Loops started with start run
// on their own threads until the Updater's destructor stops and joins them. The path carries the
// platform, the arch and the current_version that the constructor sets.
constexpr const char* kUpdatePath = "/api/client/update/linux/x86_64/0.3.13";
constexpr const char* kStatusPath = "/api/client/status";

// Each Updater and each table row shares this one key, so a signature made anywhere verifies with
// the public key the constructor installs. The TempDir is declared first, so it is built before
// the key and outlives it.
SigningKey& signing_key() {
  static TempDir dir;
  static SigningKey key(dir.path() / "release");
  return key;
}

// A release archive of version 0.4.0: its program folder's manifest declares it.
const std::string kArchive = testing::release_tgz("0.4.0", "program bytes " + std::string(4000, 'a'));

// Gives each test its own server and update state, so passes in one case never see another case's
// pending update, status or refusals.
struct Updater {
  // With tls false the server speaks plain http and no CA file is handed to either the HTTP client
  // or the updater.
  explicit Updater(bool tls = true) : server(fake::ServerOptions{tls}) {
    net::HttpOptions options;
    if (tls) options.extra_ca_file = server.ca_file();
    http = std::make_shared<net::HttpClient>(options);
    app->runtime = &runtime;
    app->timers = &timers;
    // Each event is recorded as "name compact-json", the same form as kChecking and the other
    // expected strings, so comparisons are exact string matches.
    app->emit = [this](std::string_view name, const json::Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name) + " " + json::write_compact(payload));
    };
    app->updater.public_key = signing_key().public_key();
    app->updater.current_version = "0.3.13";
    app->updater.arch = "x86_64";
    app->updater.user_agent = "TrelonACARS-Updater/test";
    if (tls) app->updater.extra_ca_file = server.ca_file();
    // Records the bytes and the version it was given. When install_refuses is set, it also stores
    // the offer as refused with that cause, as an install that refuses for good would. It then
    // returns install_result, which fails unless a test clears it.
    app->install = [this](std::string_view archive, const Release& release) -> Status {
      std::lock_guard lock(mutex);
      installed.emplace_back(archive);
      installed_versions.emplace_back(release.version);
      if (install_refuses) refused_offers[release_record(release)] = *install_refuses;
      return install_result;
    };
    // The copy the passes would replace is this test's, not the test program's own folder.
    app->replaceable = [this]() -> Status {
      std::lock_guard lock(mutex);
      return replaceable;
    };
    // Refusals are keyed by release_record, so a lookup only succeeds for the same record; a
    // re-offer with another archive and signature is not found.
    app->refused = [this](const Release& release) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      auto found = refused_offers.find(release_record(release));
      if (found == refused_offers.end()) return std::nullopt;
      return found->second;
    };
    app->refuse = [this](const Release& release, const std::string& cause) {
      std::lock_guard lock(mutex);
      refused_offers[release_record(release)] = cause;
    };
    // Ignores the message it is passed and reports whatever InstallTrouble the test chose.
    app->trouble = [this](std::string_view) {
      std::lock_guard lock(mutex);
      return trouble;
    };
  }
  // The stop request must come before the joins; the loops keep sleeping on manual timers until
  // they are told to stop.
  ~Updater() {
    app->stop.request_stop();
    for (auto& t : loops) t.join();
  }

  // Offers `version` with an archive (of that version unless given) and a signature (of the
  // archive unless given).
  void offer(const std::string& version, std::optional<std::string> given = std::nullopt,
             std::optional<std::string> signature = std::nullopt) {
    // Uses the given archive first. Otherwise 0.4.0 gets the shared kArchive, so install checks
    // can compare against it, and any other version gets a small archive packed for that version.
    const std::string archive = given ? *given : version == "0.4.0" ? kArchive : testing::release_tgz(version, "p");
    // The name fixes the download path, e.g. 0.4.0 is fetched from
    // /api/client/files/trelon-acars-0.4.0.tar.gz, which tests count.
    const std::string url = server.serve_file("trelon-acars-" + version + ".tar.gz", archive);
    // The address sits under platform key linux-x86_64. The signature defaults to one of the exact
    // bytes served, so a test that passes its own signature is testing verification.
    server.set_release(Json{{"version", version},
                            {"notes", "Fixes."},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"platforms",
                             {{"linux-x86_64", {{"url", url}, {"signature", signature.value_or(signing_key().sign(archive))}}}}}});
  }

  // Runs one check-and-download pass on the runtime and blocks this thread until it returns its
  // status.
  UpdateStatus pass() { return rt::block_on(runtime, check_and_download_update(app, updates, server.base_url())); }
  std::optional<UpdateRequired> check_required() {
    return rt::block_on(runtime, check_required_update(app, http, updates, server.base_url()));
  }
  // Each loop gets a dedicated thread blocked on the task; the destructor joins it.
  void start(rt::Task<void> (*make)(Updater&)) {
    loops.emplace_back([this, make] { rt::block_on(runtime, make(*this)); });
  }

  // Returns a copy under the lock, because loop threads and background tasks may emit while a test
  // reads.
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> installs() {
    std::lock_guard lock(mutex);
    return installed;
  }
  // Counts only requests to the 0.3.13 update endpoint, not archive downloads or status checks.
  std::size_t update_requests() { return server.count("GET", kUpdatePath); }

  rt::Runtime runtime{2, 2};
  // Loops sleep on these timers. Tests move time with advance and wait_for_sleepers instead of
  // waiting real time.
  rt::ManualTimers timers;
  fake::AirlineServer server;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<UpdateApp> app = std::make_shared<UpdateApp>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> installed;
  std::vector<std::string> installed_versions;
  // Installs fail by default; tests that want success set this to {}.
  Status install_result = fail("stays");
  // The install refuses the release for good, with this cause, and records the offer.
  std::optional<std::string> install_refuses;
  std::map<std::string, std::string> refused_offers;  // offer record, cause
  // What this machine's failure of the install comes from.
  InstallTrouble trouble = InstallTrouble::Other;
  // Default-constructed, which the tests treat as success, so the folder is replaceable unless a
  // test sets a failure.
  Status replaceable;
  std::vector<std::thread> loops;
};

// The flight predicate always answers false, so the loop is free to install at start-up.
rt::Task<void> update_loop_no_flight(Updater& u) {
  return run_update_download(u.app, u.server.base_url(), u.updates, [] { return false; });
}

// Field order inside the JSON matters, because these are compared as whole strings.
const std::string kChecking = R"(update-status {"state":"checking"})";
const std::string kUpToDate = R"(update-status {"state":"upToDate"})";
const std::string kFailed = R"(update-status {"state":"failed","message":"Could not check for updates. Try again later."})";
std::string downloading(const std::string& v) { return R"(update-status {"state":"downloading","version":")" + v + "\"}"; }
std::string ready(const std::string& v) { return R"(update-status {"state":"ready","version":")" + v + "\"}"; }

using Events = std::vector<std::string>;

// A 204 answer means up to date. Before any pass the status reads idle. The request asks for JSON,
// carries the configured user agent and never an Authorization header.
TEST(UpdatePass, NoUpdateAnswered204) {
  Updater u;
  EXPECT_EQ(read_update_status(*u.updates), UpdateStatus::idle());
  EXPECT_EQ(u.pass(), UpdateStatus::up_to_date());
  EXPECT_EQ(u.emitted(), (Events{kChecking, kUpToDate}));

  auto reqs = u.server.requests_to("GET", kUpdatePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "TrelonACARS-Updater/test");
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

// A newer release moves checking → downloading → ready. The archive is fetched once, asking for
// octet-stream.
TEST(UpdatePass, NewerReleaseIsDownloadedVerifiedAndKept) {
  Updater u;
  u.offer("0.4.0");
  EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), ready("0.4.0")}));
  EXPECT_TRUE(update_ready(*u.updates));
  auto files = u.server.requests_to("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].header("Accept"), "application/octet-stream");

  // While it waits, a pass asks nobody and says nothing.
  EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  // The second pass is answered from the pending update: still one update request and still three
  // events.
  EXPECT_EQ(u.update_requests(), 1u);
  EXPECT_EQ(u.emitted().size(), 3u);
}

TEST(UpdatePass, OnlyGreaterVersionsAreOffered) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"0.3.13", false}, {"0.3.2", false}, {"0.3.13-rc.1", false}, {"0.3.13+build.9", false},
      {"0.2.99", false}, {"0.3.14-beta.1", true}, {"0.3.14", true}, {"1.0.0", true},
  };
  for (const auto& [version, newer] : table) {
    Updater u;
    u.offer(version);
    UpdateStatus got = u.pass();
    if (newer) {
      EXPECT_EQ(got, UpdateStatus::ready(version)) << version;
    } else {
      EXPECT_EQ(got, UpdateStatus::up_to_date()) << version;
      // A version that is not newer is rejected before any download, so only checking and upToDate
      // are emitted.
      EXPECT_EQ(u.emitted(), (Events{kChecking, kUpToDate})) << version;
    }
  }
}

TEST(UpdatePass, BadSignatureFailsAndDropsTheBytes) {
  Updater u;
  // The signature covers different bytes, so verification fails after the download started.
  u.offer("0.4.0", kArchive, signing_key().sign(kArchive + "x"));
  EXPECT_EQ(u.pass(), UpdateStatus::failed());
  EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), kFailed}));
  // The downloaded bytes are not kept, and the stored status becomes failed.
  EXPECT_FALSE(update_ready(*u.updates));
  EXPECT_EQ(read_update_status(*u.updates), UpdateStatus::failed());
}

TEST(UpdatePass, DownloadOverTheCapFails) {
  Updater u;
  // One byte under the archive's size is over the cap.
  u.app->updater.max_download_bytes = kArchive.size() - 1;
  u.offer("0.4.0");
  EXPECT_EQ(u.pass(), UpdateStatus::failed());
  EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), kFailed}));
  EXPECT_FALSE(update_ready(*u.updates));

  // A cap equal to the size passes, so the limit is inclusive, and a failed pass does not stop the
  // next one.
  u.app->updater.max_download_bytes = kArchive.size();
  EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
}

TEST(UpdatePass, CheckAndDownloadFailures) {
  struct Case {
    const char* name;
    std::function<void(Updater&)> arrange;
    // Selects whether the expected events include downloading 0.4.0 before failed.
    bool downloads;  // the failure comes after "downloading"
  };
  const std::vector<Case> cases = {
      {"endpoint answers 500", [](Updater& u) { u.server.script("GET", kUpdatePath, Reply::empty(500)); }, false},
      {"endpoint answers 404", [](Updater& u) { u.server.script("GET", kUpdatePath, Reply::empty(404)); }, false},
      {"connection closed", [](Updater& u) { u.server.script("GET", kUpdatePath, Reply::closed()); }, false},
      {"unreadable document", [](Updater& u) { u.server.script("GET", kUpdatePath, Reply::raw(200, "{\"version\":")); }, false},
      {"version twice", [](Updater& u) { u.server.script("GET", kUpdatePath, Reply::raw(200, R"({"version":"0.4.0","version":"0.5.0","url":"x","signature":"y"})")); }, false},
      {"version not semantic", [](Updater& u) { u.server.set_release(Json{{"version", "four"}, {"url", "https://x/y"}, {"signature", "s"}}); }, false},
      {"no archive for this client",
       [](Updater& u) {
         u.server.set_release(Json{{"version", "0.4.0"},
                                   {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}}}});
       },
       false},
      {"download answers 404",
       [](Updater& u) {
         // A top-level url that answers 404 gets as far as downloading, so this case expects the
         // longer event list.
         u.server.set_release(Json{{"version", "0.4.0"}, {"url", u.server.base_url() + "/nothing"}, {"signature", "s"}});
       },
       true},
  };
  for (const auto& c : cases) {
    Updater u;
    c.arrange(u);
    EXPECT_EQ(u.pass(), UpdateStatus::failed()) << c.name;
    Events expected = c.downloads ? Events{kChecking, downloading("0.4.0"), kFailed} : Events{kChecking, kFailed};
    EXPECT_EQ(u.emitted(), expected) << c.name;
  }
}

TEST(UpdatePass, PlatformKeysAndTopLevelAddress) {
  {  // the key with the bundle type wins over the plain one
    Updater u;
    const std::string good = u.server.serve_file("good.tar.gz", kArchive);
    // When both platform keys are present, the address under linux-x86_64-tgz is used and the bad
    // plain one is never needed.
    u.server.set_release(Json{{"version", "0.4.0"},
                              {"platforms",
                               {{"linux-x86_64", {{"url", u.server.base_url() + "/bad"}, {"signature", "s"}}},
                                {"linux-x86_64-tgz", {{"url", good}, {"signature", signing_key().sign(kArchive)}}}}}});
    EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  }
  {  // top-level address when the platforms lack this client
    Updater u;
    const std::string url = u.server.serve_file("top.tar.gz", kArchive);
    // An empty platforms object falls back to the top-level url and signature.
    u.server.set_release(Json{{"version", "0.4.0"},
                              {"platforms", Json::object()},
                              {"url", url},
                              {"signature", signing_key().sign(kArchive, false)}});
    EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  }
}

TEST(UpdatePass, HttpBaseUrlFailsButRequiredCheckWorks) {
  // The server speaks plain http, so its base URL is not usable for updates.
  Updater u(false);
  u.server.set_client_status(Json{{"required", false}});
  EXPECT_EQ(u.pass(), UpdateStatus::failed());
  EXPECT_EQ(u.emitted(), (Events{kChecking, kFailed}));
  // The pass fails before any update request.
  EXPECT_EQ(u.update_requests(), 0u);

  u.server.set_client_status(Json{{"required", true}, {"minimum", "0.4.0"}});
  // The status endpoint is still read over the same http base, and it confirms a requirement.
  auto decided = u.check_required();
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->minimum, "0.4.0");
  // The confirmed requirement starts a pass, which fails again on http.
  EXPECT_EQ(u.emitted(), (Events{kChecking, kFailed,
                                 R"(update-required {"minimum":"0.4.0","message":"A required update is available."})",
                                 kChecking, kFailed}));
}

TEST(UpdatePass, UnusableKeyFails) {
  Updater u;
  u.app->updater.public_key = "not a minisign key";
  u.offer("0.4.0");
  EXPECT_EQ(u.pass(), UpdateStatus::failed());
  EXPECT_EQ(u.update_requests(), 0u);
}

// A build without a release key, or a copy the package manager installed, never looks: no request
// and no update loop. What it says instead is how this copy is updated, from start-up on (bootstrap
// reads it before any pass), so that a required update does not wait for a download for ever.
TEST(UpdatePass, ACopyThatDoesNotLookForUpdatesSaysHowItIsUpdated) {
  // Builds a fake package list that names the program's folder. For the first case,
  // looks_for_updates then sees the copy as installed by the package manager.
  TempDir dir;
  const std::filesystem::path program = dir.path() / "usr/lib/trelon-acars/trelon-acars";
  const std::filesystem::path lists = dir.path() / "dpkg";
  testing::write_file(lists / "trelon-acars.list", "/usr\n" + program.parent_path().string() + "\n");
  struct Case {
    const char* name;
    std::string key;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a copy of the package manager", signing_key().public_key(),
       R"(update-status {"state":"unavailable","reason":"packageManager","message":"This copy was installed from )"
       R"(a .deb file: install the new version's .deb file the same way, with sudo apt install )"
       R"(./trelon-acars_<version>_<architecture>.deb"})"},
      {"a build without the release key", "",
       R"(update-status {"state":"unavailable","reason":"noKey","message":"This build of Trelon ACARS cannot )"
       R"(update itself: install the new version yourself."})"},
  };
  // With no minimum in the answer, the event carries an empty minimum and the default message.
  const std::string required = R"(update-required {"minimum":"","message":"A required update is available."})";
  for (const auto& c : cases) {
    Updater u;
    u.app->updater.public_key = c.key;
    u.app->enabled = looks_for_updates(c.key, program, lists);
    ASSERT_FALSE(u.app->enabled) << c.name;
    u.offer("0.4.0");
    u.server.set_client_status(Json{{"required", true}});
    // The status is read right after start-up, before any pass, to show it is set from the start.
    start_update_tasks(u.app, u.updates, u.http, u.server.base_url(), [] { return false; });
    EXPECT_EQ("update-status " + json::write_compact(update_status_json(read_update_status(*u.updates))), c.status)
        << c.name;
    // Only the required-version loop runs; its confirmed requirement changes nothing of the status.
    u.timers.wait_for_sleepers(1);
    // Only one sleeper exists, so no update loop was started beside the required-version loop.
    EXPECT_EQ(u.timers.sleepers(), 1u) << c.name;
    EXPECT_EQ(u.emitted(), (Events{required})) << c.name;
    // The pass returns Unavailable without emitting, since the status has not changed.
    EXPECT_EQ(u.pass().state, UpdateStatus::State::Unavailable) << c.name;
    EXPECT_EQ(u.emitted(), (Events{required})) << c.name;
    // A pass that finds another status tells the page once.
    u.updates->current_status.set(UpdateStatus::failed());
    u.pass();
    u.pass();
    EXPECT_EQ(u.emitted(), (Events{required, c.status})) << c.name;
    EXPECT_EQ(u.update_requests(), 0u) << c.name;
    EXPECT_TRUE(u.installs().empty()) << c.name;
  }
}

// A folder the install would refuse is found out when a newer release is offered, before its
// download; once the pilot has mended it, the next pass downloads.
TEST(UpdatePass, AFolderTheInstallWouldRefuseIsFoundBeforeTheDownload) {
  Updater u;
  u.offer("0.4.0");
  // The message becomes "This copy cannot update itself: " + this cause + ".", under reason
  // folder.
  u.replaceable = fail("the program folder holds \".directory\", which is not the program's");
  const UpdateStatus blocked = UpdateStatus::unavailable(
      UpdateStatus::Reason::Folder,
      "This copy cannot update itself: the program folder holds \".directory\", which is not the program's.");
  EXPECT_EQ(u.pass(), blocked);
  EXPECT_EQ(u.emitted(), (Events{kChecking, "update-status " + json::write_compact(update_status_json(blocked))}));
  EXPECT_EQ(u.emitted().back(),
            R"(update-status {"state":"unavailable","reason":"folder","message":"This copy cannot update itself: )"
            R"(the program folder holds \".directory\", which is not the program's."})");
  // The folder is checked after a newer release is offered but before the archive is fetched, so
  // nothing is downloaded.
  EXPECT_EQ(u.server.count("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz"), 0u);
  EXPECT_FALSE(update_ready(*u.updates));
  // Nothing newer offered: nothing to say about the folder.
  {
    Updater none;
    // With nothing newer offered, the same failing folder is never reported and the pass is simply
    // up to date.
    none.replaceable = u.replaceable;
    EXPECT_EQ(none.pass(), UpdateStatus::up_to_date());
  }
  // Clearing the failure lets the next pass download the same offer.
  u.replaceable = {};
  EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  EXPECT_EQ(u.server.count("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz"), 1u);
}

// A release the install refuses for good (its program is for another machine, its signed archive
// fails the install's checks) is named for what it is, with no promise that trying again helps: the
// install's answer, the status and every later pass say so, and the passes do not fetch that offer
// again (the required-version check's pass included) until the document changes.
TEST(ApplyUpdate, AReleaseTheInstallRefusesIsNamedAndNotFetchedAgainUntilTheOfferChanges) {
  struct Case {
    const char* cause;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"it was not made for this computer",
       "The update to version 0.4.0 cannot be installed: it was not made for this computer. The airline must "
       "publish one that can."},
      {"its archive is faulty (the release's program folder lies behind a link)",
       "The update to version 0.4.0 cannot be installed: its archive is faulty (the release's program folder lies "
       "behind a link). The airline must publish one that can."},
  };
  for (const auto& c : cases) {
    Updater u;
    // The download itself succeeds; the refusal only comes from the install callback, which
    // records the offer.
    u.install_refuses = c.cause;
    u.offer("0.4.0");
    ASSERT_EQ(u.pass(), UpdateStatus::ready("0.4.0")) << c.cause;
    const UpdateStatus cannot = UpdateStatus::unavailable(UpdateStatus::Reason::Refused, c.message);
    const std::string refused = "update-status " + json::write_compact(update_status_json(cannot));
    EXPECT_EQ(refused, R"(update-status {"state":"unavailable","reason":"refused","message":")" + c.message + "\"}")
        << c.cause;
    // The apply error carries the message built from the cause, and the stored status becomes the
    // refused one.
    EXPECT_EQ(apply_pending_update(*u.updates, *u.app).error().message, c.message) << c.cause;
    EXPECT_EQ(read_update_status(*u.updates), cannot) << c.cause;
    // Later passes find the recorded refusal before any download and report it again.
    EXPECT_EQ(u.pass(), cannot) << c.cause;
    u.server.set_client_status(Json{{"required", true}});
    // The required check's own pass also stops at the refusal: the events end with checking and
    // refused, and the archive was fetched only once.
    EXPECT_TRUE(u.check_required()) << c.cause;
    EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), ready("0.4.0"), refused, kChecking, refused,
                                   R"(update-required {"minimum":"","message":"A required update is available."})",
                                   kChecking, refused}))
        << c.cause;
    EXPECT_EQ(u.server.count("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz"), 1u) << c.cause;
    // The airline mends the release: another archive, another signature.
    u.offer("0.4.0", testing::release_tgz("0.4.0", "program for this machine"));
    EXPECT_EQ(u.pass(), UpdateStatus::ready("0.4.0")) << c.cause;
    EXPECT_EQ(u.server.count("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz"), 2u) << c.cause;
  }
}

// The version the document offers is the version signed and packed: a genuinely signed older
// archive offered under a higher version is refused, for good: the signed bytes are wrong the same
// way at every download, so the offer is recorded and not fetched again.
TEST(UpdatePass, TheOfferedVersionIsBoundToTheSignatureAndTheArchive) {
  // offer serves every case under this name, so signatures bound to another file name must fail.
  const std::string file = "trelon-acars-0.4.0.tar.gz";  // the name offer() serves it under
  const std::string old_archive = testing::release_tgz("0.3.12", "old program");
  const std::string older = "it is not the release offered (the archive holds version 0.3.12, not 0.4.0)";
  struct Case {
    const char* name;
    std::string archive;
    std::string signature;
    std::string cause;  // none: ready
  };
  // sign_release binds the archive to a file name and a version in the trusted comment, while
  // plain sign leaves the version out. A version named in the signature is checked first.
  // Otherwise the archive's own manifest version must equal the offered 0.4.0.
  const std::vector<Case> cases = {
      {"the airline's signature of this release", kArchive, signing_key().sign_release(kArchive, file, "0.4.0"), ""},
      {"a comment without a version, the archive's own version matches", kArchive, signing_key().sign(kArchive), ""},
      {"an old archive signed for its own version", old_archive, signing_key().sign_release(old_archive, file, "0.3.12"),
       "it is not the release offered (the signature is for version 0.3.12)"},
      {"an old archive under a comment without a version", old_archive, signing_key().sign(old_archive), older},
      {"an old archive whose comment claims the new version", old_archive,
       signing_key().sign_release(old_archive, file, "0.4.0"), older},
      {"signed for another file", kArchive, signing_key().sign_release(kArchive, "other.tar.gz", "0.4.0"),
       "it is not the release offered (the signature is for another file)"},
      {"a comment naming the version twice", kArchive,
       signing_key().sign(kArchive, true, "file:" + file + "\tversion:0.4.0\tversion:0.3.12"),
       "it is not the release offered (the trusted comment names \"version\" twice)"},
  };
  for (const auto& c : cases) {
    Updater u;
    u.offer("0.4.0", c.archive, c.signature);
    // An empty cause means the case must end ready; any other cause is a refusal for good.
    const UpdateStatus expected = c.cause.empty() ? UpdateStatus::ready("0.4.0") : refused_status("0.4.0", c.cause);
    EXPECT_EQ(u.pass(), expected) << c.name;
    EXPECT_EQ(update_ready(*u.updates), c.cause.empty()) << c.name;
    if (c.cause.empty()) continue;
    // A refused case gives the same status on the next pass with only one download, because the
    // offer was recorded.
    EXPECT_EQ(u.pass(), expected) << c.name;
    EXPECT_EQ(u.server.count("GET", "/api/client/files/" + file), 1u) << c.name;
  }
}

TEST(UpdatePass, ArchiveAddressesAndPlatformKeys) {
  UpdaterConfig c;
  c.arch = "x86_64";
  const auto doc = [](const std::string& url) {
    return R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":"s"}}})";
  };
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"https://cdn.example/a.tar.gz", true},    {"http://127.0.0.1:8080/a.tar.gz", true},
      {"http://localhost/a.tar.gz", true},       {"http://[::1]:9/a.tar.gz", true},
      {"http://cdn.example/a.tar.gz", false},    {"http://127.0.0.1.example/a.tar.gz", false},
      {"ftp://cdn.example/a.tar.gz", false},     {"file:///tmp/a.tar.gz", false},
  };
  for (const auto& [url, ok] : addresses) EXPECT_EQ(static_cast<bool>(read_release(doc(url), c)), ok) << url;
  // A platform key given twice: which address was meant cannot be told.
  auto twice = read_release(R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://a/x","signature":"s"},)"
                            R"("linux-x86_64":{"url":"https://b/x","signature":"s"}}})",
                            c);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `linux-x86_64`");
  // Even a key this client does not read.
  EXPECT_FALSE(read_release(R"({"version":"0.4.0","url":"https://a/x","signature":"s","platforms":)"
                            R"({"windows-x86_64":{"url":"https://a","signature":"s"},"windows-x86_64":{"url":"https://b","signature":"s"}}})",
                            c));
}

TEST(UpdatePass, TwoPassesAtOnceMakeOneRequest) {
  Updater u;
  auto gate = std::make_shared<fake::Gate>();
  // The gate holds the 204 answer, so the first pass stays in flight while the second one is made.
  Reply held = Reply::empty(204);
  held.gate = gate;
  u.server.script("GET", kUpdatePath, held);

  std::thread first([&] { EXPECT_EQ(u.pass(), UpdateStatus::up_to_date()); });
  // This returns only after the first request has reached the server.
  gate->wait_for_arrivals(1);
  // The second caller gets the running pass's status at once, without an event or a request.
  EXPECT_EQ(u.pass(), UpdateStatus::checking());
  gate->open();
  first.join();
  EXPECT_EQ(u.update_requests(), 1u);
  EXPECT_EQ(u.emitted(), (Events{kChecking, kUpToDate}));
}

TEST(UpdateEndpoint, PlaceholdersAreFilled) {
  UpdaterConfig c;
  c.current_version = "0.3.13-rc.1+b2";
  c.arch = "aarch64";
  // {{target}} becomes linux and the arch is filled. The '+' of the build metadata is
  // percent-encoded as %2B, so the version stays one path segment.
  EXPECT_EQ(fill_endpoint(std::string("https://h") + std::string(kUpdatePathTemplate), c),
            "https://h/api/client/update/linux/aarch64/0.3.13-rc.1%2Bb2");
  // Percent-encoded braces are filled the same way, and {{bundle_type}} becomes tgz.
  EXPECT_EQ(fill_endpoint("https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/{{bundle_type}}?v=%7B%7Bcurrent_version%7D%7D", c),
            "https://h/u/linux/aarch64/tgz?v=0.3.13-rc.1%2Bb2");
}

TEST(UpdateEndpoint, ConfiguredEndpointsOnlyWithoutAUsableBaseUrl) {
  UpdaterConfig c;
  c.public_key = signing_key().public_key();
  c.current_version = "0.3.13";
  c.endpoints = {"https://a.example/{{target}}", "https://b.example/{{target}}"};
  // A usable base URL wins: the only endpoint is the base plus the update path template, and the
  // configured list is ignored.
  auto from_base = UpdateClient::configure(c, "https://base.example");
  ASSERT_TRUE(from_base);
  EXPECT_EQ((*from_base)->endpoints(), (std::vector<std::string>{"https://base.example" + std::string(kUpdatePathTemplate)}));
  // Without a usable base, the configured endpoints are used as given.
  auto configured = UpdateClient::configure(c, "not a url");
  ASSERT_TRUE(configured);
  EXPECT_EQ((*configured)->endpoints(), c.endpoints);
  // A plain-http entry in the list makes configure fail, both with no usable base and with an http
  // loopback base.
  c.endpoints.push_back("http://c.example/{{target}}");
  EXPECT_FALSE(UpdateClient::configure(c, "not a url"));
  EXPECT_FALSE(UpdateClient::configure(c, "http://127.0.0.1:8080"));
}

// ---- the required-version check ----

TEST(RequiredCheck, RequestCarriesTheVersionAndNoToken) {
  Updater u;
  // The fake server has no requirement by default, so the check answers none.
  EXPECT_FALSE(u.check_required());
  auto reqs = u.server.requests_to("GET", kStatusPath);
  ASSERT_EQ(reqs.size(), 1u);
  // The version goes in the query string, and no Authorization header is sent.
  EXPECT_EQ(reqs[0].target, "/api/client/status?version=0.3.13");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_TRUE(u.emitted().empty());  // none before, none now: no change
}

TEST(RequiredCheck, DecisionsAndEvents) {
  Updater u;
  // {"required": true} alone: defaults, an event, and a pass (nothing offered).
  u.server.set_client_status(Json{{"required", true}});
  auto first = u.check_required();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (UpdateRequired{"", "A required update is available."}));
  const std::string required_event = R"(update-required {"minimum":"","message":"A required update is available."})";
  EXPECT_EQ(u.emitted(), (Events{required_event, kChecking, kUpToDate}));

  // The same answer again: no event, but another pass while nothing is downloaded.
  u.check_required();
  EXPECT_EQ(u.emitted(), (Events{required_event, kChecking, kUpToDate, kChecking, kUpToDate}));
  EXPECT_EQ(u.update_requests(), 2u);

  // A changed message is a changed decision.
  u.server.set_client_status(Json{{"required", true}, {"minimum", nullptr}, {"message", "Update now."}, {"extra", 1}});
  u.check_required();
  EXPECT_EQ(read_required_update(*u.updates), (UpdateRequired{"", "Update now."}));
  EXPECT_EQ(u.emitted()[5], R"(update-required {"minimum":"","message":"Update now."})");

  // Not required any more: null.
  u.server.set_client_status(Json{{"required", false}});
  EXPECT_FALSE(u.check_required());
  EXPECT_EQ(u.emitted().back(), "update-required null");
  EXPECT_FALSE(read_required_update(*u.updates));
}

TEST(RequiredCheck, UnusableAnswersChangeNothing) {
  // Missing or mistyped fields, duplicate keys, trailing text, a non-object body, a 503 and a
  // closed connection all count as no answer.
  const std::vector<std::pair<const char*, Reply>> answers = {
      {"no required", Reply::raw(200, R"({"minimum":"0.4.0"})")},
      {"required as text", Reply::raw(200, R"({"required":"true"})")},
      {"required twice", Reply::raw(200, R"({"required":false,"required":false})")},
      {"minimum twice", Reply::raw(200, R"({"required":false,"minimum":"1","minimum":"1"})")},
      {"minimum a number", Reply::raw(200, R"({"required":false,"minimum":4})")},
      {"trailing text", Reply::raw(200, R"({"required":false} x)")},
      {"an array", Reply::raw(200, R"([false])")},
      {"503", Reply::json(503, Json{{"required", false}})},
      {"closed", Reply::closed()},
  };
  for (const auto& [name, reply] : answers) {
    Updater u;
    // Seeds a prior decision, so the test can show it survives the bad answer with no event and no
    // pass.
    u.updates->required_update.set(UpdateRequired{"0.4.0", "Please update."});
    u.server.script("GET", kStatusPath, reply);
    auto kept = u.check_required();
    EXPECT_EQ(kept, (UpdateRequired{"0.4.0", "Please update."})) << name;
    EXPECT_TRUE(u.emitted().empty()) << name;
    EXPECT_EQ(u.update_requests(), 0u) << name;
  }
}

// With an update already downloaded, a confirmed requirement emits its event but starts no pass,
// so the update endpoint is still asked only once.
TEST(RequiredCheck, NoPassWhileAnUpdateIsDownloaded) {
  Updater u;
  u.offer("0.4.0");
  ASSERT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  u.server.set_client_status(Json{{"required", true}});
  u.check_required();
  EXPECT_EQ(u.update_requests(), 1u);
  EXPECT_EQ(u.emitted().back(), R"(update-required {"minimum":"","message":"A required update is available."})");
}

TEST(RequiredCheck, OneOffTaskRunsInTheBackground) {
  Updater u;
  auto gate = std::make_shared<fake::Gate>();
  Reply held = Reply::json(200, Json{{"required", true}, {"minimum", "0.4.0"}});
  held.gate = gate;
  u.server.script("GET", kStatusPath, held);
  // Returns without waiting; the task runs on the runtime in the background.
  start_required_update_task(u.app, u.server.base_url(), u.http, u.updates);
  // The request reaching the gate shows the task started without anyone waiting on it.
  gate->wait_for_arrivals(1);  // started without anyone waiting for it
  gate->open();
  // Its pass answers 204; "upToDate" is the task's last event.
  while (u.emitted().size() < 3) std::this_thread::yield();
  EXPECT_EQ(u.emitted().back(), kUpToDate);
  EXPECT_EQ(read_required_update(*u.updates), (UpdateRequired{"0.4.0", "A required update is available."}));
}

// ---- installing ----

TEST(ApplyUpdate, NothingPending) {
  Updater u;
  // With no pending update, the install callback is never called.
  auto r = apply_pending_update(*u.updates, *u.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No update is ready.");
  EXPECT_TRUE(u.installs().empty());
}

TEST(ApplyUpdate, HandsTheVerifiedBytesToTheInstaller) {
  Updater u;
  // Lets the install succeed.
  u.install_result = {};
  u.offer("0.4.0");
  ASSERT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
  EXPECT_TRUE(apply_pending_update(*u.updates, *u.app));
  // The installer gets exactly the verified bytes that were served and the offered version.
  EXPECT_EQ(u.installs(), (std::vector<std::string>{kArchive}));
  EXPECT_EQ(u.installed_versions, (std::vector<std::string>{"0.4.0"}));
}

// An install this machine kept from finishing says why, and what reads "ready" is ready: the update
// stays downloaded, and installing again (once the disk has room) installs it without a download.
TEST(ApplyUpdate, AnInstallThisMachineKeptFromFinishingSaysWhyAndStaysReady) {
  // Each InstallTrouble value picks its own message, and every one of them invites a retry.
  const std::vector<std::pair<InstallTrouble, std::string>> cases = {
      {InstallTrouble::NoRoom, "The update could not be installed: the disk is full. Make room on it and try again."},
      {InstallTrouble::ReadOnly,
       "The update could not be installed: the program's folder is on a read-only file system. Make it writable and "
       "try again."},
      {InstallTrouble::Other, "The update could not be installed: the folders could not be swapped. Try again."},
  };
  for (const auto& [trouble, message] : cases) {
    Updater u;
    u.trouble = trouble;
    // The install fails, and the trouble callback decides which message the failure gets.
    u.install_result = fail("the folders could not be swapped");
    u.offer("0.4.0");
    ASSERT_EQ(u.pass(), UpdateStatus::ready("0.4.0"));
    auto r = apply_pending_update(*u.updates, *u.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    // A failed install keeps the download, so the status still reads ready.
    EXPECT_TRUE(update_ready(*u.updates)) << message;
    EXPECT_EQ(read_update_status(*u.updates), UpdateStatus::ready("0.4.0")) << message;
    // Mended: the second try installs the same bytes, and no pass fetched them again.
    u.install_result = {};
    EXPECT_TRUE(apply_pending_update(*u.updates, *u.app)) << message;
    EXPECT_EQ(u.installs(), (std::vector<std::string>{kArchive, kArchive})) << message;
    EXPECT_EQ(u.server.count("GET", "/api/client/files/trelon-acars-0.4.0.tar.gz"), 1u) << message;
    EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), ready("0.4.0")})) << message;
  }
}

TEST(ApplyUpdate, SecondVerificationGuardsTheInstaller) {
  Updater u;
  u.install_result = {};
  // The pending bytes differ from the signed archive by one byte.
  u.updates->pending_update.set(PendingUpdate{Release{"0.4.0", "https://x/y", signing_key().sign(kArchive)}, kArchive + "!"});
  // apply_pending_update verifies again before calling the installer, drops the bytes when the
  // check fails, and sets the status to failed.
  EXPECT_EQ(apply_pending_update(*u.updates, *u.app).error().message,
            "The update could not be installed. It will be retried on the next launch.");
  EXPECT_TRUE(u.installs().empty());
  EXPECT_FALSE(update_ready(*u.updates));
  // Nothing is ready any more, and the page offers to fetch it again.
  EXPECT_EQ(read_update_status(*u.updates), UpdateStatus::failed());
}

// ---- the two loops ----
rt::Task<void> update_loop_in_flight(Updater& u) {
  // The flight predicate always answers true, so the start-up pass may download but must not
  // install.
  return run_update_download(u.app, u.server.base_url(), u.updates, [] { return true; });
}
rt::Task<void> required_loop(Updater& u) {
  // Runs the repeating required-version check with the test's HTTP client.
  return run_required_update_checks(u.app, u.server.base_url(), u.updates, u.http);
}

TEST(UpdateLoops, StartUpInstallsWhenNoFlightIsActive) {
  Updater u;
  u.offer("0.4.0");
  u.start(update_loop_no_flight);
  // The loop sleeps only after its start-up pass, so one sleeper means the download and the
  // install are done.
  u.timers.wait_for_sleepers(1);
  EXPECT_EQ(u.emitted(), (Events{kChecking, downloading("0.4.0"), ready("0.4.0")}));
  EXPECT_EQ(u.installs(), (std::vector<std::string>{kArchive}));
}

TEST(UpdateLoops, StartUpWaitsDuringAFlightThenPassesEverySixHours) {
  Updater u;
  u.offer("0.4.0");
  u.start(update_loop_in_flight);
  u.timers.wait_for_sleepers(1);
  EXPECT_TRUE(u.installs().empty());
  EXPECT_EQ(read_update_status(*u.updates), UpdateStatus::ready("0.4.0"));
  // While a flight is active, the loop downloads, leaves the update pending and sleeps one full
  // kUpdatePassPeriod.
  EXPECT_EQ(u.timers.next_deadline(), u.timers.now() + kUpdatePassPeriod);

  // A later pass finds the pending update: no request, no event, and never an install by itself.
  u.timers.advance(kUpdatePassPeriod);
  u.timers.wait_for_sleepers(1);
  EXPECT_EQ(u.update_requests(), 1u);
  EXPECT_EQ(u.emitted().size(), 3u);
  EXPECT_TRUE(u.installs().empty());
}

TEST(UpdateLoops, RequiredChecksPause900SecondsAfterEachCheck) {
  Updater u;
  u.start(required_loop);
  u.timers.wait_for_sleepers(1);
  EXPECT_EQ(u.server.count("GET", kStatusPath), 1u);
  // One second short of the pause, the loop is still asleep and no second check has been made.
  u.timers.advance(kRequiredCheckPause - std::chrono::seconds(1));
  EXPECT_EQ(u.timers.sleepers(), 1u);
  EXPECT_EQ(u.server.count("GET", kStatusPath), 1u);
  // The last second wakes it, and the loop makes the next check before sleeping again.
  u.timers.advance(std::chrono::seconds(1));
  u.timers.wait_for_sleepers(1);
  EXPECT_EQ(u.server.count("GET", kStatusPath), 2u);
}

}  // namespace
}  // namespace tre::api
