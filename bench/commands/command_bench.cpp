// A page command's round trip through the whole program, signed in against the fake airline: the
// page sends a command through window.trelon.invoke, waits for its answer, and sends the next, a
// batch at a time; the page's clock times each batch (its resolution is coarser than one round
// trip, so a batch's mean is the figure). Two commands: "get_bids", a task command (decoded on the
// main thread, run as a task on the runtime, which asks the fake airline on loopback, answered
// through the main thread), and "get_sim", answered on the main thread alone, which shows what the
// bridge and WebKit cost without the runtime.
//
// With --baseline, another build takes turns with the program, a whole session each (two
// instances cannot run at once), so the machine's changing load falls on both alike.
// Run through bench/commands/run, which provides the X server, bus and keyring.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/credential_store.hpp"
#include "core/version.hpp"
#include "fakes/airline/airline_server.hpp"
#include "shell/display/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using tre::test::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string program, baseline;
  int rounds = 5;
  int batches = 10;
  int per_batch = 50;
};

// The page's own script: `count` commands one after another, the batch's mean in milliseconds.
const char* kBatch = R"JS(
  const [name, args, count] = arguments;
  const done = arguments[arguments.length - 1];
  (async () => {
    const t0 = performance.now();
    let failed = 0;
    for (let i = 0; i < count; i++) {
      try { await window.trelon.invoke(name, args); } catch (e) { failed++; }
    }
    done({mean: (performance.now() - t0) / count, failed});
  })();)JS";

const char* kPageReady = R"JS(
  const done = arguments[arguments.length - 1];
  const check = () => (document.readyState === 'complete' && window.trelon) ? done(true)
                                                                            : setTimeout(check, 20);
  check();)JS";

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::vector<std::string> kCommands = {"get_bids", "get_sim"};

// One session of `program`: the batch means of each command, appended to `means`.
void session(const Options& o, const std::string& program, tre::fake::AirlineServer& airline,
             tre::api::CredentialStore& keyring, std::map<std::string, std::vector<double>>& means) {
  if (!keyring.write(tre::application_id(), "refresh-token@127.0.0.1", airline.issue_refresh_token())) {
    throw std::runtime_error("keyring not reachable");
  }
  airline.clear_requests();
  tre::test::WebDriver driver;
  if (auto e = driver.start_session(program, {"--automation"}); !e.empty()) throw std::runtime_error(e);
  driver.execute_async(kPageReady);
  // Signed in and Home loaded: its own requests are over before the first batch.
  const auto t0 = Clock::now();
  while (airline.count("GET", "/api/acars/v1/bids") == 0 && Clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int b = 0; b < o.batches; ++b) {
    for (const auto& name : kCommands) {
      const json r = driver.execute_async(kBatch, json::array({name, "{}", o.per_batch}));
      if (r["failed"].get<int>() > 0) throw std::runtime_error(name + " failed in " + program);
      means[name].push_back(r["mean"].get<double>());
    }
  }
  driver.end_session();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--program") o.program = value();
    else if (a == "--baseline") o.baseline = value();
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--batches") o.batches = std::stoi(value());
    else if (a == "--per-batch") o.per_batch = std::stoi(value());
    else o.program.clear();
  }
  if (o.program.empty() || o.rounds < 1 || o.batches < 1 || o.per_batch < 1) {
    std::fprintf(stderr, "usage: command_bench --program P [--baseline P] [--rounds N] [--batches N] [--per-batch N]\n");
    return 2;
  }
  try {
    tre::fake::AirlineServer airline;
    const fs::path folder = fs::path(std::getenv("XDG_CONFIG_HOME")) / tre::application_id();
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json") << "{\"baseUrlOverride\": \"" << airline.base_url() << "\"}\n";
    auto keyring = tre::api::make_secret_service_store();

    std::vector<std::pair<std::string, std::string>> subjects = {{"program", o.program}};
    if (!o.baseline.empty()) subjects.emplace_back("baseline", o.baseline);
    std::map<std::string, std::map<std::string, std::vector<double>>> means;  // subject, command
    std::printf("Command round trips, signed in, %d rounds taking turns; each round one session of %d batches "
                "of %d commands:\n", o.rounds, o.batches, o.per_batch);
    for (int r = 1; r <= o.rounds; ++r) {
      for (const auto& [label, path] : subjects) {
        std::map<std::string, std::vector<double>> round;
        session(o, path, airline, *keyring, round);
        std::printf("  round %d, %-8s", r, label.c_str());
        for (const auto& name : kCommands) {
          std::printf("  %s %.3f ms", name.c_str(), median(round[name]));
          auto& all = means[label][name];
          all.insert(all.end(), round[name].begin(), round[name].end());
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    for (const auto& [label, path] : subjects) {
      std::printf("  %-8s median of the batch means:", label.c_str());
      for (const auto& name : kCommands) {
        const auto& v = means[label][name];
        std::printf("  %s %.3f ms (%.3f to %.3f)", name.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      }
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
