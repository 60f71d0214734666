// The whole program while it tracks a flight, measured from outside: the pilot (signed in) starts
// the bid's flight from Home, the stand-in X-Plane flies it to cruise, then
//   - streams samples at 20 Hz (--hz) in real time with the Flight area open: CPU of the program
//     process and of WebKit's web and network processes over that stretch, the thread wake-ups of
//     the program per message, and what the page was sent (deliveries, events by name, bytes);
//     meanwhile the page's traffic is recorded (the answer to `bootstrap`, every delivery with its
//     events and time);
//   - flies on for a long flight (10 hours of simulator time by default) replayed fast, circling
//     at cruise level, then descends and lands as recorded: memory of each process at points of
//     the flight, to show whether it grows with the flight's length (--hours 0 leaves it out);
//   - with --floor, once the program has ended: the floor of the stack (webkit_floor: one window,
//     one WebKit view, the program's settings) showing the same built page fed the recorded
//     traffic through the shell's own bridge script (its commands answered from the recording) at
//     the recorded times, measured like the program over a stretch of the same length.
// Run through bench/resources/flying, which provides the X server, bus, keyring and a network of
// its own (the stand-in takes X-Plane's port).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "api/credential_store.hpp"
#include "core/version.hpp"
#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"
#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"
#include "floor_deliveries_file.hpp"
#include "processes.hpp"
#include "served_page.hpp"
#include "shell/display/webdriver.hpp"
#include "shell/page_scripts.hpp"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using tre::test::json;

struct Options {
  std::string program, fixtures, floor, page_dir;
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

// Counts what the shell hands the page, through a listener of every event: each script run (one
// delivery, however many events it carries), each event by name and the payloads' characters.
const char* kCountDeliveries = R"JS(
  const c = window.__benchDeliveries = {scripts: 0, events: {}, chars: 0};
  let open = false;
  for (const name of ['sim', 'flight', 'crew', 'crew-session', 'auth-changed', 'update-required',
                      'update-status', 'confirm-quit', 'filed']) {
    window.trelon.listen(name, (payload) => {
      if (!open) { open = true; c.scripts++; queueMicrotask(() => { open = false; }); }
      c.events[name] = (c.events[name] || 0) + 1;
      c.chars += payload.length;
    });
  }
  return true;)JS";

// Context switches of each thread of `pid`, by thread id.
std::map<pid_t, long> thread_switches(pid_t pid) {
  std::map<pid_t, long> out;
  for (const auto& [tid, sample] : thread_samples({pid})) out[tid] = sample.switches;
  return out;
}

bool wait_for(const std::function<bool()>& pred, int seconds) {
  const auto t0 = Clock::now();
  while (seconds_since(t0) < seconds) {
    if (pred()) return true;
    sleep_ms(100);
  }
  return false;
}

// The switches of the threads in `after` that `which` picks, since `before` (a thread that ended
// in between is left out, one that started counts from nothing).
long switches_since(const std::map<pid_t, long>& before, const std::map<pid_t, long>& after,
                    const std::function<bool(pid_t)>& which) {
  long n = 0;
  for (const auto& [tid, count] : after) {
    if (which(tid)) n += count - (before.count(tid) ? before.at(tid) : 0);
  }
  return n;
}

// The first process below `root` (or `root` itself) whose command name begins with `name`; -1 if none.
pid_t process_named(pid_t root, const std::string& name) {
  for (pid_t p : tree(root)) {
    if (process_name(p).rfind(name, 0) == 0) return p;
  }
  return -1;
}

const std::string kWebProcess = "WebKitWebProces";

// What one stretch is measured by, read at its start and again at its end: the CPU of every process
// of the tree, the switches of each thread of the UI process and of the web process, the load.
struct Reading {
  std::map<pid_t, long> ticks;
  std::map<pid_t, long> ui_threads, web_threads;
  std::string load;
  Clock::time_point at;
};

Reading read_stretch(pid_t ui, pid_t web) {
  Reading r;
  for (pid_t p : tree(ui)) r.ticks[p] = cpu_ticks(p);
  r.ui_threads = thread_switches(ui);
  if (web > 0) r.web_threads = thread_switches(web);
  r.load = load();
  r.at = Clock::now();
  return r;
}

double stretch_seconds(const Reading& start, const Reading& end) {
  return std::chrono::duration<double>(end.at - start.at).count();
}

// One line per process of the tree: its CPU over the stretch.
void print_cpu(pid_t ui, const Reading& start, double wall) {
  const double per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t p : tree(ui)) {
    const long ticks = cpu_ticks(p) - (start.ticks.count(p) ? start.ticks.at(p) : 0);
    if (ticks == 0 && !start.ticks.count(p)) continue;
    std::printf("  %-22s %6.2f s of CPU, %5.2f %% of one core\n", process_name(p).c_str(), ticks * per_tick,
                100.0 * ticks * per_tick / wall);
  }
}

// Wake-ups a second over the stretch: the UI process's main thread, its other threads, the web process.
void print_wakeups_and_load(const char* ui_label, pid_t ui, const Reading& start, const Reading& end) {
  const double wall = stretch_seconds(start, end);
  const long main_thread = switches_since(start.ui_threads, end.ui_threads, [ui](pid_t t) { return t == ui; });
  const long others = switches_since(start.ui_threads, end.ui_threads, [ui](pid_t t) { return t != ui; });
  const long web = switches_since(start.web_threads, end.web_threads, [](pid_t) { return true; });
  std::printf("  wake-ups a second: %s main thread %.2f, other threads %.2f; web process %.2f\n", ui_label,
              main_thread / wall, others / wall, web / wall);
  std::printf("  load %s at the start, %s at the end\n", start.load.c_str(), end.load.c_str());
}

// The page's deliveries as the counting listener saw them over `wall` seconds.
void print_deliveries(const json& counted, double wall) {
  std::printf("  page deliveries: %.2f a second; events a second:", counted.at("scripts").get<double>() / wall);
  for (const auto& [name, n] : counted.at("events").items()) std::printf(" \"%s\" %.2f", name.c_str(), n.get<double>() / wall);
  std::printf("; %.1f KB a second\n", counted.at("chars").get<double>() / wall / 1000.0);
}

// ---- the floor fed the program's page traffic ------------------------------------------------

// Records what the page is handed from here on, for the floor to replay: each script run (one
// delivery) with its time since the start and its events in order, as the listeners got them.
const char* kRecordDeliveries = R"JS(
  const r = window.__benchRecording = {t0: performance.now(), deliveries: [], listeners: []};
  let open = null;
  for (const name of ['sim', 'flight', 'crew', 'crew-session', 'auth-changed', 'update-required',
                      'update-status', 'confirm-quit', 'filed']) {
    const record = (payload) => {
      if (!open) {
        open = {at: performance.now() - r.t0, events: []};
        r.deliveries.push(open);
        queueMicrotask(() => { open = null; });
      }
      open.events.push([name, payload]);
    };
    window.trelon.listen(name, record);
    r.listeners.push([name, record]);
  }
  return true;)JS";

// Ends the recording and hands it over; the page keeps nothing of it for the rest of the run.
const char* kRecording = R"JS(
  const r = window.__benchRecording;
  for (const [name, record] of r.listeners) window.trelon.unlisten(name, record);
  delete window.__benchRecording;
  return {duration: performance.now() - r.t0, deliveries: r.deliveries};)JS";

// The answer's JSON text, or null when the command failed.
const char* kAnswerOf = R"JS(
  const done = arguments[arguments.length - 1];
  window.trelon.invoke(arguments[0], '{}').then(done, () => done(null));)JS";

// The commands the page makes with the Flight area open: the Flight area's views ask nothing, the
// page asks `bootstrap` once at its start. Any other is answered with a failure in the floor and
// named in its output.
const char* const kRecordedCommands[] = {"bootstrap"};

struct Recording {
  json answers = json::object();  // command name: the answer's JSON text
  json deliveries;                // {duration, deliveries: [{at, events: [[name, payload], ...]}]}
};

// Run in the floor's page before the page's own scripts: the shell's own freeze and bridge scripts,
// the bridge posting to a stand-in for the shell's message handler that answers from the recording;
// the counting listener of the program's page; and `__floorProbe()`, which tells the bench what the
// page shows and was sent.
std::string stand_in_script(const json& answers) {
  std::string s = tre::shell::freeze_script();
  s += R"JS(
(() => {
  'use strict';
  const answers = new Map(Object.entries()JS";
  s += answers.dump(-1, ' ', false, json::error_handler_t::replace);
  s += R"JS());
  const unanswered = [];
  // The shell's reply: "1" and the answer's JSON, or "0" and the failure's text.
  const postMessage = (message) => {
    if (answers.has(message.cmd)) return Promise.resolve('1' + answers.get(message.cmd));
    unanswered.push(message.cmd);
    return Promise.resolve('0Not recorded.');
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'webkit', fixed(Object.freeze({
    messageHandlers: Object.freeze({ [)JS";
  s += json(std::string(tre::shell::kMessageHandler)).dump();
  s += R"JS(]: Object.freeze({ postMessage }) }) })));
  Object.defineProperty(window, '__floorProbe', fixed(() => JSON.stringify({
    counted: window.__benchDeliveries, unanswered, text: document.body ? document.body.innerText : '' })));
})();
)JS";
  s += tre::shell::bridge_script();
  s += "\n(() => {";
  s += kCountDeliveries;
  s += "\n})();\n";
  return s;
}

// A folder of the run's own, removed at the end.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "flying-floor-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// The floor fed the recording, ended with this object. A line on its standard input has it print
// what its page's `__floorProbe()` returns as one line on its standard output.
class Floor {
 public:
  Floor(const std::vector<std::string>& args, fs::path output) : output_(std::move(output)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the floor");
    try {
      pid_ = spawn(args, output_.string(), ends[0]);
    } catch (...) {
      close(ends[0]);
      close(ends[1]);
      throw;
    }
    close(ends[0]);
    ask_ = ends[1];
  }
  ~Floor() {
    close(ask_);
    end_group(pid_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  pid_t pid() const { return pid_; }

  // What the page shows and was sent; an empty object when the floor does not answer in 10 s.
  json probe() {
    const std::size_t before = answers().size();
    if (write(ask_, "\n", 1) != 1) return json::object();
    for (int i = 0; i < 200; ++i) {
      const std::vector<std::string> now = answers();
      if (now.size() > before) {
        json answer = json::parse(now.back(), nullptr, false);
        return answer.is_object() ? answer : json::object();
      }
      sleep_ms(50);
    }
    return json::object();
  }

 private:
  // Whole lines only: a long answer reaches the file in more than one write.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    const std::string text = read_text(output_);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }

  fs::path output_;
  pid_t pid_ = -1;
  int ask_ = -1;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The page's text as drawn (the live figures' labels are set in capitals by the style sheet).
bool shows_live_view(const json& probe, const std::string& callsign) {
  const std::string text = lower(probe.value("text", ""));
  return text.find(lower(callsign)) != std::string::npos && text.find("distance flown") != std::string::npos;
}

// The first line of the page's text that differs between two probes, as "before" -> "after".
std::string first_change(const json& a, const json& b) {
  std::istringstream x(a.value("text", "")), y(b.value("text", ""));
  std::string lx, ly;
  while (true) {
    const bool more_x = static_cast<bool>(std::getline(x, lx)), more_y = static_cast<bool>(std::getline(y, ly));
    if (!more_x && !more_y) return "";
    if (!more_x) lx.clear();
    if (!more_y) ly.clear();
    if (lx != ly) return "\"" + lx + "\" -> \"" + ly + "\"";
  }
}

// What the counting listener saw between two probes.
json counted_between(const json& a, const json& b) {
  if (!a.contains("counted") || !b.contains("counted")) throw std::runtime_error("the floor's page did not answer");
  const json& x = a.at("counted");
  const json& y = b.at("counted");
  json out = {{"scripts", y.at("scripts").get<double>() - x.at("scripts").get<double>()},
              {"chars", y.at("chars").get<double>() - x.at("chars").get<double>()},
              {"events", json::object()}};
  for (const auto& [name, n] : y.at("events").items()) {
    out["events"][name] = n.get<double>() - x.at("events").value(name, 0.0);
  }
  return out;
}

void run_floor(const Options& o, tre::fake::AirlineServer& airline, const Recording& recording) {
  const json boot = json::parse(recording.answers.value("bootstrap", std::string("null")), nullptr, false);
  const json flight = boot.is_object() ? boot.value("flight", json()) : json();
  const std::string callsign = flight.is_object() ? flight.value("ctx", json::object()).value("callsign", "") : "";
  if (callsign.empty()) throw std::runtime_error("bootstrap showed no active flight");
  serve_page(airline, o.page_dir);
  TempFolder folder;
  const fs::path script = folder.path / "stand-in.js", deliveries = folder.path / "deliveries",
                 output = folder.path / "probes";
  std::ofstream(script, std::ios::binary) << stand_in_script(recording.answers);
  std::ofstream(deliveries, std::ios::binary) << tre::bench::deliveries_file(recording.deliveries);

  Floor floor({o.floor, airline.base_url() + "/", "1", "0", script.string(), deliveries.string()}, output);
  json first = json::object();
  const bool ready = wait_for([&] {
    first = floor.probe();
    return shows_live_view(first, callsign);
  }, 90);
  if (!ready) {
    throw std::runtime_error("the floor does not show the live view of " + callsign + ": " +
                             first.value("text", "(no answer)").substr(0, 300));
  }
  sleep_ms(5000);
  const pid_t web = process_named(floor.pid(), kWebProcess);
  const json at_start = floor.probe();
  const Reading start = read_stretch(floor.pid(), web);
  sleep_ms(o.stream_s * 1000);
  const Reading end = read_stretch(floor.pid(), web);
  const json at_end = floor.probe();
  const double wall = stretch_seconds(start, end);

  std::printf("\nThe floor fed the same page traffic for %.0f s (webkit_floor with the program's settings, "
              "the built page served on loopback, the shell's bridge answered from the recording, "
              "the program's %zu deliveries of %.0f s at their times):\n",
              wall, recording.deliveries.at("deliveries").size(), recording.deliveries.at("duration").get<double>() / 1000);
  print_cpu(floor.pid(), start, wall);
  print_deliveries(counted_between(at_start, at_end), wall);
  print_wakeups_and_load("UI process", floor.pid(), start, end);
  const std::string change = first_change(at_start, at_end);
  std::printf("  the page: the live view of %s%s, %s\n", callsign.c_str(), shows_live_view(at_end, callsign) ? "" : " LOST",
              change.empty() ? "NOT UPDATING (the same text at the start and the end)" : ("updating: " + change).c_str());
  if (const json unanswered = at_end.value("unanswered", json::array()); !unanswered.empty()) {
    std::printf("  commands not recorded, answered with a failure: %s\n", unanswered.dump().c_str());
  }
  std::fflush(stdout);
}

const char* kClick = R"JS(
  const [label, aria] = arguments;
  const b = aria ? document.querySelector(`button[aria-label="${label}"]`)
                 : [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  if (!b || b.disabled) return false;
  b.click();
  return true;)JS";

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
  // The WebDriver started the program: its copy is the one below the driver.
  const pid_t pid = started_program(driver.driver_pid(), o.program);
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
  Recording recording;
  if (!o.floor.empty()) {
    // The answers first: every delivery recorded after them is newer news for the floor's page too.
    for (const char* command : kRecordedCommands) {
      const json answer = driver.execute_async(kAnswerOf, json::array({command}));
      if (answer.is_string()) recording.answers[command] = answer;
    }
    driver.execute(kRecordDeliveries);
  }
  sleep_ms(5000);
  driver.execute(kCountDeliveries);
  const pid_t web = process_named(pid, kWebProcess);
  const Reading start = read_stretch(pid, web);
  sleep_ms(o.stream_s * 1000);
  const Reading end = read_stretch(pid, web);
  const double wall = stretch_seconds(start, end);
  const json delivered = driver.execute("return window.__benchDeliveries");
  std::printf("\nStreaming %g samples a second in cruise for %.0f s, the Flight area open:\n", o.hz, wall);
  print_cpu(pid, start, wall);
  // The main thread (the page's deliveries, the tray) apart from the rest (the task and blocking
  // threads, GLib's and WebKit's helpers), per message sent by the stand-in.
  const long main_switches = switches_since(start.ui_threads, end.ui_threads, [pid](pid_t t) { return t == pid; });
  const long other_switches = switches_since(start.ui_threads, end.ui_threads, [pid](pid_t t) { return t != pid; });
  const double messages = wall * o.hz;
  std::printf("  program wake-ups per message: main thread %.2f, other threads %.2f\n", main_switches / messages,
              other_switches / messages);
  print_deliveries(delivered, wall);
  print_wakeups_and_load("program", pid, start, end);
  std::fflush(stdout);
  if (!o.floor.empty()) recording.deliveries = driver.execute(kRecording);
  if (o.long_hours > 0) {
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
  }
  stop = true;
  sim.join();
  if (o.floor.empty()) return;
  // The floor runs alone: the program and its WebKit processes end first.
  const std::vector<pid_t> program = tree(pid);
  driver.end_session();
  wait_for([&] { return std::none_of(program.begin(), program.end(), [](pid_t p) { return kill(p, 0) == 0; }); }, 30);
  run_floor(o, airline, recording);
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
    else if (a == "--floor") o.floor = value();
    else if (a == "--page-dir") o.page_dir = value();
    else o.program.clear();
  }
  if (o.program.empty() || o.fixtures.empty() || o.floor.empty() != o.page_dir.empty()) {
    std::fprintf(stderr, "usage: flying_bench --program P --fixtures DIR [--stream S] [--hz N] [--hours H] [--rate R] "
                         "[--floor F --page-dir DIR]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a floor that ended is seen in its answers, not by the bench ending
  try {
    run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flying_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
