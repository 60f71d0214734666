// Crash safety. A child process (this test binary, running CrashChild only) flies a scripted flight:
// samples straight into the flight service, the rows through the store and the uploader to the fake
// airline, which lives in this process so it outlives every child. The child is killed with SIGKILL
// after a random number of samples (or, once it has flown them all, a few milliseconds into its
// filing) and started again, resuming the way start-up does (the stored flight restored, the
// uploader started first). The kills follow the child's progress, not the clock, so a fast build
// and a slow one are killed alike. Over the run no committed position is lost, none arrives out of
// order, the stored document always reads, and the flight is filed.
//
// TRELON_KILLS sets the number of kills (20 by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/credential_store.hpp"
#include "core/fs.hpp"
#include "uploader_fixture.hpp"

namespace tre::flight {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPirep = "CRASH-1";
constexpr std::int64_t kSampleStepMs = 30000;  // every sample queues a position on the ground

const char* env(const char* name) { return std::getenv(name); }

// ---- the child ----

// Disabled, so that the suite's own run leaves it out rather than skipping it: CrashSafety runs it.
TEST(CrashChild, DISABLED_FliesUntilKilledOrFiled) {
  if (!env("TRELON_CRASH_DIR")) GTEST_SKIP() << "run by CrashSafety only";
  const std::filesystem::path dir = env("TRELON_CRASH_DIR");
  const std::int64_t samples = std::atoll(env("TRELON_CRASH_SAMPLES"));
  if (std::filesystem::exists(dir / "filed")) return;

  auto opened = open_store(dir / "acars.db");
  ASSERT_TRUE(opened) << opened.error().message;
  auto schema = (*opened)->apply_store_schema();
  ASSERT_TRUE(schema) << schema.error().message;
  std::shared_ptr<Store> store = *opened;
  auto credentials = std::make_shared<api::MemoryCredentialStore>();
  auto http = std::make_shared<net::HttpClient>(net::HttpOptions{});
  auto auth = std::make_shared<api::AuthClient>(
      api::AuthOptions{env("TRELON_CRASH_URL"), http, credentials, api::testing::kService, nullptr});
  ASSERT_TRUE(credentials->write(api::testing::kService, auth->credential_account(), env("TRELON_CRASH_TOKEN")));

  // What start-up does: the stored flight, the service around it, the uploader first.
  FlightServiceOptions o;
  o.api = api::ApiClient::for_auth(auth);
  o.store = store;
  o.restored = load_active_flight(*store);
  auto service = std::make_shared<FlightService>(std::move(o));
  rt::Runtime runtime(2, 2);
  rt::StopSignal stop;
  UploaderOptions uploader;
  uploader.stop = stop;
  spawn_report_uploader(service, runtime, std::move(uploader));
  // Only the first child starts the flight. A later one without a stored flight finds it ended:
  // the airline took the report, and the child that filed it was killed before it could say so.
  // Starting it again would only be refused.
  if (!service->flight_active()) {
    if (std::filesystem::exists(dir / "begun")) {
      std::ofstream(dir / "gone", std::ios::app) << "no stored flight at the start: it ended while no child ran\n";
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_TRUE(service->begin_flight(testing::test_flight(kPirep)));
    std::ofstream(dir / "begun") << "yes\n";
  }

  const int committed = ::open((dir / "committed").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(committed, 0);
  const std::int64_t end = testing::kEpochMs + samples * kSampleStepMs;
  for (;;) {
    const auto last = service->with_flight([](const std::optional<ActiveFlight>& f) -> std::optional<std::int64_t> {
      if (!f) return std::nullopt;
      return f->last_sample ? f->last_sample->at_ms : testing::kEpochMs;
    });
    // The flight was cleared under the child (the airline answered that it is closed): nothing is
    // left to fly, and the parent is told why.
    if (!last) {
      std::ofstream(dir / "gone", std::ios::app) << "the flight was cleared while the child flew it\n";
      ADD_FAILURE() << "the flight was cleared while the child flew it";
      std::fflush(nullptr);
      ::_exit(1);
    }
    const std::int64_t at = *last + kSampleStepMs;
    if (at > end) break;
    service->flight_step(testing::parked_at_egll(at));
    if ((at / kSampleStepMs) % 10 == 0) service->connection_event(sim::SimKind::Msfs, (at / kSampleStepMs) % 20 == 0);
    // Committed: the step returned. A kill before this line leaves a committed row unlisted, never
    // the other way round.
    const std::string line = fmt::format("{}\n", format_rfc3339_ms(at));
    ASSERT_EQ(::write(committed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    wake(*service);
    std::this_thread::sleep_for(2ms);  // the kills should land in mid-flight
  }
  ::close(committed);

  // On block, then filed.
  service->with_flight([&](std::optional<ActiveFlight>& f) {
    const ActiveFlight done = testing::on_block(kPirep);
    f->tracker.oooi = done.tracker.oooi;
    f->tracker.landing = done.tracker.landing;
    save_active_flight(*store, *f);
  });
  auto filed = rt::block_on(runtime, file_flight(*service, runtime, std::nullopt, std::nullopt));
  ASSERT_TRUE(filed) << filed.error().message;
  std::ofstream(dir / "filed") << "yes\n";
  // Ends as the program does: the uploader is told to stop and the process leaves at once, without
  // tearing down what its threads may still hold.
  stop.request_stop();
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// ---- the parent ----

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Waits until the child has committed `target` samples, or until it ends by itself; gives whether
// it still runs. A child that commits nothing for a minute is stuck, and says so.
bool wait_for_progress(pid_t child, const std::filesystem::path& dir, std::size_t target, int& status) {
  std::size_t seen = lines_in(dir / "committed");
  auto progress_at = std::chrono::steady_clock::now();
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    const std::size_t now = lines_in(dir / "committed");
    if (now >= target) return true;
    if (now != seen) {
      seen = now;
      progress_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress_at > std::chrono::minutes(1)) {
      ADD_FAILURE() << "the child committed nothing for a minute at " << now << " samples:\n"
                    << tre::fs::read_file(dir / "child-output").value_or("");
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
}

pid_t start_child(const std::filesystem::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Kept for the last child's failure message (the killed ones' outputs are overwritten).
    const int out = ::open((dir / "child-output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/proc/self/exe", "flight_tests", "--gtest_filter=CrashChild.*", "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(CrashSafety, KilledAtRandomAndResumed) {
  const int kills = env("TRELON_KILLS") ? std::atoi(env("TRELON_KILLS")) : 20;
  // A folder of its own for the child's acars.db, with no connection of this process open in it:
  // a connection left on a removed file keeps its -wal and -shm files, which the child's new
  // database would then read as its own.
  char tmpl[] = "/tmp/trelon-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  struct RemoveFolder {
    std::filesystem::path dir;
    ~RemoveFolder() { std::filesystem::remove_all(dir); }
  } remove_folder{dir};
  api::testing::Client airline;
  airline.server.set_token_options({900, false});  // every child starts from the same refresh token
  const std::string token = airline.server.issue_refresh_token();
  // About as many samples as the kills take on average, so that in some runs the flight is over,
  // and its filing under way, before the last kill.
  const std::int64_t samples = 60 + 30 * static_cast<std::int64_t>(kills);
  ::setenv("TRELON_CRASH_DIR", dir.c_str(), 1);
  ::setenv("TRELON_CRASH_URL", airline.server.base_url().c_str(), 1);
  ::setenv("TRELON_CRASH_TOKEN", token.c_str(), 1);
  ::setenv("TRELON_CRASH_SAMPLES", std::to_string(samples).c_str(), 1);

  std::mt19937 random(std::random_device{}());
  int documents_checked = 0;
  for (int k = 0; k < kills; ++k) {
    const std::size_t target =
        std::min<std::size_t>(lines_in(dir / "committed") + std::uniform_int_distribution(0, 59)(random),
                              static_cast<std::size_t>(samples));
    const pid_t child = start_child(dir);
    ASSERT_GT(child, 0);
    int status = 0;
    if (wait_for_progress(child, dir, target, status)) {
      // Flown to the end: the kill lands in the filing, or just after it.
      if (target == static_cast<std::size_t>(samples)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 30)(random)));
      }
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child " << k << " ended by itself with status " << status << ": "
                    << tre::fs::read_file(dir / "gone").value_or("") << "\n"
                    << tre::fs::read_file(dir / "child-output").value_or("");
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The stored document reads after every kill.
    auto store = open_store(dir / "acars.db");
    ASSERT_TRUE(store);
    if (auto text = (*store)->load_active_flight_text(); text && *text) {
      auto doc = deserialize_active_flight(**text);
      ASSERT_TRUE(doc) << "after kill " << k << ": " << doc.error().message;
      ++documents_checked;
    }
  }
  const pid_t last = start_child(dir);
  int status = 0;
  ::waitpid(last, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << "\n" << tre::fs::read_file(dir / "gone").value_or("") << "\n"
      << tre::fs::read_file(dir / "child-output").value_or("");
  ::unsetenv("TRELON_CRASH_DIR");

  auto log = airline.server.flight_log(kPirep);
  const std::string gone = tre::fs::read_file(dir / "gone").value_or("");
  if (!gone.empty()) std::printf("crash safety: %s", gone.c_str());
  ASSERT_TRUE(log.completed) << (gone.empty() ? "the last child said it filed" : gone);
  // In order: a position seen before may come again (an answer lost to a kill), a new one is always
  // later than every one before it.
  std::map<std::string, fake::Json> seen;
  std::string newest;
  std::size_t resent = 0;
  for (const auto& p : log.positions) {
    const std::string at = p["at"].get<std::string>();
    if (auto it = seen.find(at); it != seen.end()) {
      EXPECT_EQ(it->second, p) << at;
      ++resent;
      continue;
    }
    EXPECT_GT(at, newest) << "out of order";
    newest = at;
    seen.emplace(at, p);
  }
  // Events too: each one new or an exact resend, new ones never older than the newest before.
  std::set<std::string> events_seen;
  std::string newest_event;
  for (const auto& e : log.events) {
    if (!events_seen.insert(e.dump()).second) continue;
    const std::string at = e["at"].get<std::string>();
    EXPECT_GE(at, newest_event) << "event out of order";
    newest_event = at;
  }
  std::ifstream committed(dir / "committed");
  std::size_t listed = 0;
  for (std::string line; std::getline(committed, line); ++listed) {
    EXPECT_TRUE(seen.count(line)) << "lost " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(samples));
  std::printf("crash safety: %d kills, %d documents read, %zu positions (%zu listed committed), %zu resent, %zu events (%zu distinct)\n",
              kills, documents_checked, seen.size(), listed, resent, log.events.size(), events_seen.size());
}

}  // namespace
}  // namespace tre::flight
