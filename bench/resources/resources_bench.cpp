// Start-up time and memory of the whole program, measured from outside as a pilot's desktop sees it:
//   - launch to the first painted frame of the sign-in page (the X server's view of the window);
//   - PSS and RSS of every process of the program (the program, WebKit's web and network
//     processes) signed in and idle on Home against the fake airline, and their CPU over an idle
//     stretch;
//   - the same memory for a minimal GTK + WebKit program showing the same page (the floor of the
//     stack), default and with the client's settings, side by side in the same run;
//   - the web process after commands with a 1 MB argument.
// Run through bench/resources/run, which provides the X server, the session bus and the keyring.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/credential_store.hpp"
#include "core/version.hpp"
#include "fakes/airline/airline_server.hpp"
#include "shell/display/webdriver.hpp"
#include "processes.hpp"
#include "served_page.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
using tre::test::json;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- the window as the X server shows it ----------------------------------------------------

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Frame {
  bool ok = false;
  std::size_t colours = 0;  // distinct colours seen, up to 64
  unsigned long first = 0;  // the top-left pixel
};

// A painted page shows text (many shades); an empty window or a bare background shows one colour.
Frame look(Display* d, Window w) {
  Frame f;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return f;
  XImage* image = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) return f;
  f.ok = true;
  f.first = XGetPixel(image, 0, 0);
  std::set<unsigned long> seen;
  for (int y = 0; y < attrs.height && seen.size() < 64; y += 3) {
    for (int x = 0; x < attrs.width && seen.size() < 64; x += 3) seen.insert(XGetPixel(image, x, y));
  }
  f.colours = seen.size();
  XDestroyImage(image);
  return f;
}

struct Launch {
  double mapped_ms = -1, painted_ms = -1;
  double answered_ms = -1;  // when `answered` first held
  Frame first_frame;
  pid_t pid = -1;
};

bool same_pixels(XImage* a, XImage* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->width != b->width || a->height != b->height) return false;
  for (int y = 0; y < a->height; y += 2) {
    for (int x = 0; x < a->width; x += 2) {
      if (XGetPixel(a, x, y) != XGetPixel(b, x, y)) return false;
    }
  }
  return true;
}

XImage* grab(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return nullptr;
  return XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
}

// Starts the program and watches the X server until its window shows a painted page. With
// `answered`, the page counts only once `answered()` holds (the request its content waits for was
// taken) and the window shows a frame that differs from the one it showed at that moment.
Launch launch_and_watch(const std::vector<std::string>& args, int timeout_ms = 30000,
                        const std::function<bool()>& answered = {}) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) throw std::runtime_error("no display");
  XSetErrorHandler(ignore_x_errors);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  Launch out;
  auto t0 = Clock::now();
  out.pid = spawn(args);
  Window window = 0;
  bool waiting = static_cast<bool>(answered);
  XImage* at_answer = nullptr;
  while (ms_since(t0) < timeout_ms) {
    if (waiting && answered()) {
      waiting = false;
      out.answered_ms = ms_since(t0);
      if (window != 0) at_answer = grab(d, window);
    }
    while (window == 0 && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && e.xmap.event == root && !e.xmap.override_redirect) {
        window = e.xmap.window;
        out.mapped_ms = ms_since(t0);
        out.first_frame = look(d, window);
      }
    }
    if (window != 0 && !waiting) {
      Frame f = look(d, window);
      bool changed = true;
      if (at_answer != nullptr && f.ok) {
        XImage* now = grab(d, window);
        changed = !same_pixels(now, at_answer);
        if (now != nullptr) XDestroyImage(now);
      }
      if (f.ok && f.colours >= 8 && changed) {
        out.painted_ms = ms_since(t0);
        break;
      }
    }
    sleep_ms(window == 0 ? 2 : 5);
  }
  if (at_answer != nullptr) XDestroyImage(at_answer);
  XCloseDisplay(d);
  return out;
}

std::string hex(unsigned long pixel) {
  char s[8];
  std::snprintf(s, sizeof s, "#%06lx", pixel & 0xffffff);
  return s;
}

// ---- the runs -----------------------------------------------------------------------------

struct Options {
  std::string program, baseline, floor, page_dir;
  int launches = 5;
  int idle_s = 60;
  bool floor_runs = true, big_argument = true;
};

void write_settings(const tre::fake::AirlineServer& airline) {
  const fs::path folder = fs::path(env("XDG_CONFIG_HOME")) / tre::application_id();
  fs::create_directories(folder);
  std::ofstream(folder / "settings.json") << "{\"baseUrlOverride\": \"" << airline.base_url() << "\"}\n";
}

const std::string kAccount = "refresh-token@127.0.0.1";

void sign_out(tre::api::CredentialStore& keyring) {
  if (!keyring.remove(tre::application_id(), kAccount)) throw std::runtime_error("keyring not reachable");
}

struct Subject {
  std::string label;
  std::vector<std::string> args;
  std::vector<double> painted;
};

// The subjects take turns, so that the machine's changing load falls on all of them alike.
void launch_times(std::vector<Subject> subjects, int launches) {
  std::printf("\nLaunch to the painted first page (%d launches each, taking turns; signed out):\n", launches);
  for (int i = 0; i < launches; ++i) {
    for (Subject& s : subjects) {
      Launch l = launch_and_watch(s.args);
      std::string first = !l.first_frame.ok              ? "not readable"
                          : l.first_frame.colours >= 8   ? "painted"
                                                         : "blank " + hex(l.first_frame.first);
      std::printf("  %-28s launch %d: window mapped %6.0f ms, page painted %6.0f ms; at map: %s\n",
                  s.label.c_str(), i + 1, l.mapped_ms, l.painted_ms, first.c_str());
      std::fflush(stdout);
      if (l.painted_ms >= 0) s.painted.push_back(l.painted_ms);
      end_group(l.pid);
    }
  }
  for (Subject& s : subjects) {
    std::sort(s.painted.begin(), s.painted.end());
    if (s.painted.empty()) continue;
    std::printf("  %-28s painted: median %5.0f ms, min %5.0f ms, max %5.0f ms\n", s.label.c_str(),
                s.painted[s.painted.size() / 2], s.painted.front(), s.painted.back());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Signed in, the program's launch to Home painted with its bids, taking turns with the floor's
// launch to its first paint (the floor with the program's settings: acceleration "never", the
// document-viewer cache).
void signed_in_launches(const Options& o, const std::string& page_url, tre::fake::AirlineServer& airline,
                        tre::api::CredentialStore& keyring) {
  std::printf("\nSigned in: launch to Home painted with its bids, beside the floor's first paint "
              "(%d launches each, taking turns; load %s):\n", o.launches, load().c_str());
  if (!keyring.write(tre::application_id(), kAccount, airline.issue_refresh_token())) {
    throw std::runtime_error("keyring not reachable");
  }
  std::vector<std::pair<std::string, std::string>> programs = {{"program", o.program}};
  if (!o.baseline.empty()) programs.emplace_back("baseline", o.baseline);
  std::map<std::string, std::vector<double>> ours;
  std::vector<double> floor;
  for (int i = 0; i < o.launches; ++i) {
    for (const auto& [label, path] : programs) {
      airline.clear_requests();
      Launch l = launch_and_watch({path}, 30000, [&] { return airline.count("GET", "/api/acars/v1/bids") > 0; });
      std::printf("  %-8s launch %d: window mapped %6.0f ms, bids asked %6.0f ms, Home with bids painted %6.0f ms\n",
                  label.c_str(), i + 1, l.mapped_ms, l.answered_ms, l.painted_ms);
      if (l.painted_ms >= 0) ours[label].push_back(l.painted_ms);
      end_group(l.pid);
    }
    Launch f = launch_and_watch({o.floor, page_url, "1", "0"});
    std::printf("  %-8s launch %d: window mapped %6.0f ms, page painted %6.0f ms\n", "floor", i + 1, f.mapped_ms,
                f.painted_ms);
    if (f.painted_ms >= 0) floor.push_back(f.painted_ms);
    end_group(f.pid);
    std::fflush(stdout);
  }
  const double b = median(floor);
  for (const auto& [label, path] : programs) {
    const double a = median(ours[label]);
    std::printf("  median: %s %.0f ms, floor %.0f ms, ratio %.2f\n", label.c_str(), a, b, b > 0 ? a / b : 0.0);
  }
  std::printf("  (load %s)\n", load().c_str());
  sign_out(keyring);
}

// CPU of every process of `root` over `seconds`, in % of one core: from the clock ticks of each
// process (which keep the threads that ended meanwhile) and from the run time of each thread,
// which is exact; then the threads that ran most, with their wake-ups, to show where it goes.
double idle_cpu(pid_t root, int seconds) {
  std::map<pid_t, long> before;
  for (pid_t p : tree(root)) before[p] = cpu_ticks(p);
  const auto threads_before = thread_samples(tree(root));
  auto t0 = Clock::now();
  sleep_ms(seconds * 1000);
  const double elapsed = ms_since(t0) / 1000.0;
  long ticks = 0;
  for (pid_t p : tree(root)) ticks += cpu_ticks(p) - (before.count(p) ? before[p] : 0);
  const auto threads_after = thread_samples(tree(root));
  const double per_tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("  idle CPU over %.0f s: %.2f s of CPU, %.3f %% of one core\n", elapsed, ticks * per_tick,
              100.0 * ticks * per_tick / elapsed);
  struct Used {
    std::string name;
    double ms_per_s, wakeups_per_s;
  };
  std::vector<Used> used;
  double run_ms = 0, wakeups = 0;
  for (const auto& [tid, t] : threads_after) {
    auto was = threads_before.find(tid);
    const ThreadSample zero;
    const ThreadSample& b = was == threads_before.end() ? zero : was->second;
    const double ms = static_cast<double>(t.run_ns - b.run_ns) / 1e6 / elapsed;
    const double w = static_cast<double>(t.switches - b.switches) / elapsed;
    run_ms += ms;
    wakeups += w;
    if (ms > 0 || w > 0) used.push_back({t.process + ": " + t.thread, ms, w});
  }
  std::sort(used.begin(), used.end(), [](const Used& a, const Used& b) { return a.ms_per_s > b.ms_per_s; });
  std::printf("  run time of its threads: %.3f ms a second (%.3f %% of one core), %.2f wake-ups a second;"
              " most:\n", run_ms, run_ms / 10.0, wakeups);
  for (std::size_t i = 0; i < used.size() && i < 8; ++i) {
    std::printf("    %-36s %6.3f ms/s %6.2f wake-ups/s\n", used[i].name.c_str(), used[i].ms_per_s,
                used[i].wakeups_per_s);
  }
  return run_ms / 10.0;
}

// The floor with the program's settings, idle on its page like the program on Home.
void floor_idle(const Options& o, const std::string& url) {
  std::printf("\nThe floor (acceleration never, document-viewer cache), idle (load %s):\n", load().c_str());
  pid_t pid = spawn({o.floor, url, "1", "0"});
  sleep_ms(15000);
  report_memory("15 s after start", pid);
  idle_cpu(pid, o.idle_s);
  report_memory("after the idle stretch", pid);
  end_group(pid);
  std::printf("  (load %s)\n", load().c_str());
}

void signed_in_idle(const Options& o, const std::string& program, tre::fake::AirlineServer& airline,
                    tre::api::CredentialStore& keyring) {
  std::printf("\nSigned in, idle on Home (%s; load %s):\n", program.c_str(), load().c_str());
  if (!keyring.write(tre::application_id(), kAccount, airline.issue_refresh_token())) {
    throw std::runtime_error("keyring not reachable");
  }
  airline.clear_requests();
  Launch l = launch_and_watch({program});
  for (int i = 0; i < 200 && airline.count("GET", "/api/acars/v1/bids") == 0; ++i) sleep_ms(50);
  std::printf("  window mapped %.0f ms, painted %.0f ms; signed in: %s\n", l.mapped_ms, l.painted_ms,
              airline.count("GET", "/api/acars/v1/me") > 0 ? "yes (profile and bids fetched)" : "NO");
  sleep_ms(15000);
  report_memory("15 s after Home", l.pid);

  idle_cpu(l.pid, o.idle_s);
  report_memory("after the idle stretch", l.pid);
  end_group(l.pid);
  sign_out(keyring);
  std::printf("  (load %s)\n", load().c_str());
}

void floor_runs(const Options& o, const std::string& url) {
  std::printf("\nThe floor: a minimal GTK + WebKit program showing the built page (%s), 8 s after start:\n",
              url.c_str());
  struct Variant {
    const char* label;
    const char* cache;
    const char* accel;
  };
  for (const Variant& v : {Variant{"WebKit defaults", "0", "-1"},
                           Variant{"acceleration never", "0", "0"},
                           Variant{"acceleration never, document-viewer cache", "1", "0"}}) {
    pid_t pid = spawn({o.floor, url, v.cache, v.accel});
    sleep_ms(8000);
    report_memory(v.label, pid);
    end_group(pid);
  }
}

const char* kPageReady = R"JS(
  const done = arguments[arguments.length - 1];
  const check = () => (document.readyState === 'complete' && window.trelon) ? done(true)
                                                                            : setTimeout(check, 20);
  check();)JS";

// The page sends a command whose argument holds a 1 MB text, and gets the answer back.
const char* kBigArgument = R"JS(
  const done = arguments[arguments.length - 1];
  const args = JSON.stringify({ all: 'x'.repeat(1 << 20) });
  window.trelon.invoke('get_live_map', args).then((a) => done(a.length), (e) => done(e.length));)JS";

// The web process's PSS and its anonymous part (what the page and WebKit allocated; PSS also
// moves with the other programs that happen to map the same libraries).
std::string web_process_memory(pid_t root) {
  for (pid_t p : tree(root)) {
    Memory m = memory_of(p);
    if (m.name.find("WebKitWebProces") != std::string::npos) {
      char text[80];
      std::snprintf(text, sizeof text, "PSS %.1f MB (anon %.1f)", m.pss_kb / 1024.0, m.pss_anon_kb / 1024.0);
      return text;
    }
  }
  return "no web process";
}

void big_argument(const std::string& program) {
  tre::test::WebDriver driver;
  std::string error = driver.start_session(program, {"--automation"});
  if (!error.empty()) throw std::runtime_error(error);
  driver.execute_async(kPageReady);
  // The WebDriver started the program: its copy is the one below the driver.
  const pid_t pid = started_program(driver.driver_pid(), program);
  std::printf("\nThe web process around commands with a 1 MB argument (%s, driven by WebDriver, pid %d):\n",
              program.c_str(), pid);
  sleep_ms(10000);
  std::printf("  before: web process %s\n", web_process_memory(pid).c_str());
  for (int i = 1; i <= 5; ++i) {
    json answer = driver.execute_async(kBigArgument);
    sleep_ms(1000);
    std::printf("  after command %d (answer %s characters): web process %s\n", i, answer.dump().c_str(),
                web_process_memory(pid).c_str());
    std::fflush(stdout);
  }
  for (int s : {10, 30}) {
    sleep_ms(s == 10 ? 9000 : 20000);
    std::printf("  %d s after the last: web process %s\n", s, web_process_memory(pid).c_str());
    std::fflush(stdout);
  }
  driver.end_session();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--program") o.program = value();
    else if (a == "--floor") o.floor = value();
    else if (a == "--page-dir") o.page_dir = value();
    else if (a == "--baseline") o.baseline = value();
    else if (a == "--launches") o.launches = std::stoi(value());
    else if (a == "--idle") o.idle_s = std::stoi(value());
    else if (a == "--no-floor") o.floor_runs = false;
    else if (a == "--no-big-argument") o.big_argument = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.program.empty() || (o.floor_runs && (o.floor.empty() || o.page_dir.empty()))) {
    std::fprintf(stderr, "usage: resources_bench --program P [--baseline P] [--floor F --page-dir DIR] "
                         "[--launches N] [--idle S] [--no-floor] [--no-big-argument]\n");
    return 2;
  }
  try {
    tre::fake::AirlineServer airline;
    write_settings(airline);
    auto keyring = tre::api::make_secret_service_store();
    sign_out(*keyring);
    const std::string page_url = airline.base_url() + "/";
    // The floor has no bridge here, so the page shows its start-up error: text in its own fonts on
    // its own background.
    if (o.floor_runs) serve_page(airline, o.page_dir);
    std::vector<Subject> subjects = {{"program", {o.program}, {}}};
    if (!o.baseline.empty()) subjects.push_back({"baseline", {o.baseline}, {}});
    if (o.floor_runs) {
      subjects.push_back({"floor, WebKit defaults", {o.floor, page_url, "0", "-1"}, {}});
      subjects.push_back({"floor, acceleration never", {o.floor, page_url, "0", "0"}, {}});
    }
    launch_times(subjects, o.launches);
    if (o.floor_runs) signed_in_launches(o, page_url, airline, *keyring);
    signed_in_idle(o, o.program, airline, *keyring);
    if (!o.baseline.empty()) signed_in_idle(o, o.baseline, airline, *keyring);
    if (o.floor_runs) floor_idle(o, page_url);
    if (o.floor_runs) floor_runs(o, page_url);
    if (o.big_argument) {
      if (!keyring->write(tre::application_id(), kAccount, airline.issue_refresh_token())) {
        throw std::runtime_error("keyring not reachable");
      }
      big_argument(o.program);
      if (!o.baseline.empty()) big_argument(o.baseline);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resources_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
