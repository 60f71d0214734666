// The whole program while it tracks a flight, measured from outside: the pilot (signed in) starts
// the bid's flight from Home, the stand-in X-Plane flies it to cruise, then
//   - streams samples at 20 Hz (--hz) in real time with the Flight area open: CPU of the program
//     process and of WebKit's web and network processes over that stretch, the thread wake-ups of
//     the program per message, and what the page was sent (deliveries, events by name, bytes);
//   - flies on for a long flight (10 hours of simulator time by default) replayed fast, circling
//     at cruise level, then descends and lands as recorded: memory of each process at points of
//     the flight, to show whether it grows with the flight's length (--hours 0 leaves it out).
// Run through bench/resources/flying, which provides the X server, bus, keyring and a network of
// its own (the stand-in takes X-Plane's port).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "api/credential_store.hpp"
#include "core/version.hpp"
#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "processes.hpp"
#include "shell/display/webdriver.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using tre::test::json;

struct Options {
  std::string program, fixtures;
  int stream_s = 60;
  double hz = 20;
  double long_hours = 10;
  double long_rate = 150;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Circling at cruise: a circle of 50 NM radius entered on the sample's own heading, turning right,
// at the sample's ground speed. At whole laps the aircraft is back where it entered, on its heading.
struct Circle {
  tre::sim::SimState entry;
  static constexpr double kRadiusNm = 50;
  double lap_s() const { return 2 * std::numbers::pi * kRadiusNm / (entry.gs_kt / 3600.0); }
  tre::sim::SimState at(double seconds) const {
    const double theta = entry.gs_kt / 3600.0 * seconds / kRadiusNm;
    const double h = entry.heading_true * std::numbers::pi / 180;
    const double fx = std::sin(h), fy = std::cos(h), rx = std::cos(h), ry = -std::sin(h);
    const double x = kRadiusNm * (rx - std::cos(theta) * rx + std::sin(theta) * fx);
    const double y = kRadiusNm * (ry - std::cos(theta) * ry + std::sin(theta) * fy);
    tre::sim::SimState s = entry;
    s.lat = entry.lat + y / 60.0;
    s.lon = entry.lon + x / (60.0 * std::cos(entry.lat * std::numbers::pi / 180));
    s.heading_true = std::fmod(entry.heading_true + theta * 180 / std::numbers::pi, 360.0);
    return s;
  }
};

pid_t program_pid(const std::string& program) {
  const fs::path wanted = fs::canonical(program);
  pid_t newest = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == wanted) newest = std::max(newest, std::stoi(name));
  }
  if (newest < 0) throw std::runtime_error("the program is not running");
  return newest;
}

// Counts what the shell hands the page, through a listener of every event: each script run (one
// delivery, however many events it carries), each event by name and the payloads' characters.
const char* kCountDeliveries = R"JS(
  const c = window.__benchDeliveries = {scripts: 0, events: {}, chars: 0};
  let open = false;
  for (const name of ['sim', 'flight', 'crew', 'crew-session', 'auth-changed', 'update-required',
                      'update-status', 'confirm-quit']) {
    window.trelon.listen(name, (payload) => {
      if (!open) { open = true; c.scripts++; queueMicrotask(() => { open = false; }); }
      c.events[name] = (c.events[name] || 0) + 1;
      c.chars += payload.length;
    });
  }
  return true;)JS";

// Context switches (voluntary and not) of each thread of `pid`, by thread id: every one is a thread
// going to sleep or being put aside, so a count of wake-ups.
std::map<pid_t, long> thread_switches(pid_t pid) {
  std::map<pid_t, long> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    long n = 0;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
    out[std::stoi(entry.path().filename().string())] = n;
  }
  return out;
}

const char* kClick = R"JS(
  const [label, aria] = arguments;
  const b = aria ? document.querySelector(`button[aria-label="${label}"]`)
                 : [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  if (!b || b.disabled) return false;
  b.click();
  return true;)JS";

bool wait_for(const std::function<bool()>& pred, int seconds) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    if (pred()) return true;
    sleep_ms(100);
  }
  return false;
}

void run(const Options& o) {
  auto script = tre::testing::load_flight_script(fs::path(o.fixtures) / "flights" / "gate_to_gate.flight");
  if (!script) throw std::runtime_error(script.error().message);
  tre::fake::AirlineServer airline;
  if (auto e = tre::fake::seed_from_file(airline, fs::path(o.fixtures) / "airline" / "gate_to_gate.json"); !e.empty()) {
    throw std::runtime_error(e);
  }
  const fs::path folder = fs::path(std::getenv("XDG_CONFIG_HOME")) / tre::application_id();
  fs::create_directories(folder);
  std::ofstream(folder / "settings.json") << "{\"baseUrlOverride\": \"" << airline.base_url()
                                          << "\", \"sim\": \"xplane\"}\n";
  auto keyring = tre::api::make_secret_service_store();
  if (!keyring->write(tre::application_id(), "refresh-token@127.0.0.1", airline.issue_refresh_token())) {
    throw std::runtime_error("keyring not reachable");
  }

  tre::fake::XplaneServer xp(8086);
  xp.set_sample(script->samples.front());
  // The simulator's side: whatever `next` gives, sent every 50 ms (20 Hz), until told otherwise.
  std::mutex m;
  std::function<tre::sim::SimState()> next = [&] { return script->samples.front(); };
  std::atomic<bool> stop{false}, replaying{false};
  std::atomic<int> period_ms{50};
  std::thread sim([&] {
    while (!stop) {
      if (!replaying) {
        std::function<tre::sim::SimState()> f;
        {
          std::lock_guard lock(m);
          f = next;
        }
        xp.set_sample(f());
        xp.send_update();
      }
      sleep_ms(period_ms);
    }
  });
  auto set_next = [&](std::function<tre::sim::SimState()> f) {
    std::lock_guard lock(m);
    next = std::move(f);
  };
  auto replay = [&](std::size_t from, std::size_t to, double rate) {
    replaying = true;
    tre::fake::ReplayOptions ro;
    ro.rate = rate;
    ro.stop = &stop;
    std::span<const tre::sim::SimState> samples(script->samples);
    std::span<const std::int64_t> ms(script->sample_ms);
    tre::fake::replay_samples(xp, samples.subspan(from, to - from), ms.subspan(from, to - from), ro);
    const auto last = tre::fake::sped_up(script->samples[to - 1], rate);
    set_next([last] { return last; });
    replaying = false;
  };

  tre::test::WebDriver driver;
  if (auto e = driver.start_session(o.program, {"--automation"}); !e.empty()) throw std::runtime_error(e);
  const pid_t pid = program_pid(o.program);
  auto click = [&](const char* label, bool aria) {
    return wait_for([&] { return driver.execute(kClick, json::array({label, aria})).get<bool>(); }, 120);
  };
  if (!click("Fly TVR442 from EGLL to EHAM", true) || !click("Start flight", false)) {
    throw std::runtime_error("could not start the flight: " + driver.execute("return document.body.innerText").dump());
  }
  wait_for([&] { return airline.count("POST", "/api/acars/v1/flights") > 0; }, 60);
  std::printf("Flight started (program pid %d); the Flight area is open.\n", pid);
  report_memory("at the gate, flight started", pid);

  // To cruise, fast.
  std::size_t cruise = 0;
  while (cruise < script->sample_ms.size() && script->sample_ms[cruise] < 1300000) ++cruise;
  replay(0, cruise, 40);
  const Circle circle{script->samples[cruise]};

  // Streaming in real time.
  const auto t_stream = Clock::now();
  period_ms = static_cast<int>(std::lround(1000.0 / o.hz));
  set_next([&circle, t_stream] { return circle.at(seconds_since(t_stream)); });
  sleep_ms(5000);
  driver.execute(kCountDeliveries);
  std::map<pid_t, long> before;
  for (pid_t p : tree(pid)) before[p] = cpu_ticks(p);
  const std::map<pid_t, long> switches_before = thread_switches(pid);
  const auto t0 = Clock::now();
  sleep_ms(o.stream_s * 1000);
  const double wall = seconds_since(t0);
  const std::map<pid_t, long> switches_after = thread_switches(pid);
  const json delivered = driver.execute("return window.__benchDeliveries");
  const double per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("\nStreaming %g samples a second in cruise for %.0f s, the Flight area open:\n", o.hz, wall);
  for (pid_t p : tree(pid)) {
    const long ticks = cpu_ticks(p) - (before.count(p) ? before[p] : 0);
    if (ticks == 0 && !before.count(p)) continue;
    std::printf("  %-22s %6.2f s of CPU, %5.2f %% of one core\n", memory_of(p).name.c_str(), ticks * per_tick,
                100.0 * ticks * per_tick / wall);
  }
  // The main thread (the page's deliveries, the tray) apart from the rest (the task and blocking
  // threads, GLib's and WebKit's helpers), per message sent by the stand-in.
  long main_switches = 0, other_switches = 0;
  for (const auto& [tid, n] : switches_after) {
    const long d = n - (switches_before.count(tid) ? switches_before.at(tid) : 0);
    (tid == pid ? main_switches : other_switches) += d;
  }
  const double messages = wall * o.hz;
  std::printf("  program wake-ups per message: main thread %.2f, other threads %.2f\n", main_switches / messages,
              other_switches / messages);
  std::printf("  page deliveries: %.2f a second; events a second:", delivered["scripts"].get<double>() / wall);
  for (const auto& [name, n] : delivered["events"].items()) std::printf(" \"%s\" %.2f", name.c_str(), n.get<double>() / wall);
  std::printf("; %.1f KB a second\n", delivered["chars"].get<double>() / wall / 1000.0);
  std::fflush(stdout);
  if (o.long_hours <= 0) {
    stop = true;
    sim.join();
    return;
  }
  report_memory("after streaming", pid);

  // The long flight: whole laps of the circle, `long_rate` times faster than real time.
  const double flown_s = seconds_since(t_stream);
  const double laps = std::max(1.0, std::ceil(o.long_hours * 3600.0 / circle.lap_s()));
  const double until_s = laps * circle.lap_s();
  const double rate = o.long_rate;
  const auto t_long = Clock::now();
  set_next([&circle, t_long, flown_s, until_s, rate] {
    const double at = std::min(until_s, flown_s + seconds_since(t_long) * rate);
    return tre::fake::sped_up(circle.at(at), rate);
  });
  std::printf("\nCircling at FL240 for %.1f hours of simulator time at %gx:\n", until_s / 3600.0, rate);
  const double long_real_s = (until_s - flown_s) / rate;
  for (int quarter = 1; quarter <= 4; ++quarter) {
    while (seconds_since(t_long) < long_real_s * quarter / 4) sleep_ms(200);
    report_memory(std::to_string(quarter * 25) + " % of the circling (" +
                      std::to_string(static_cast<int>((flown_s + long_real_s * quarter / 4 * rate) / 3600)) + " h flown)",
                  pid);
  }
  // Out of the circle where it was entered: descent, landing and taxi as recorded.
  replay(cruise, script->samples.size(), 40);
  wait_for([&] { return driver.execute("return document.body.innerText").get<std::string>().find("Review and file") != std::string::npos; }, 120);
  report_memory("on block at EHAM", pid);
  stop = true;
  sim.join();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--program") o.program = value();
    else if (a == "--fixtures") o.fixtures = value();
    else if (a == "--stream") o.stream_s = std::stoi(value());
    else if (a == "--hz") o.hz = std::stod(value());
    else if (a == "--hours") o.long_hours = std::stod(value());
    else if (a == "--rate") o.long_rate = std::stod(value());
    else o.program.clear();
  }
  if (o.program.empty() || o.fixtures.empty()) {
    std::fprintf(stderr, "usage: flying_bench --program P --fixtures DIR [--stream S] [--hz N] [--hours H] [--rate R]\n");
    return 2;
  }
  try {
    run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flying_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
