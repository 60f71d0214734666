// What one X-Plane update message costs the runtime's threads, from the socket to the hub's sink:
// the X-Plane link against the stand-in X-Plane on loopback, a hub with a counting sink, messages
// sent at a steady rate. Counts are taken from /proc for the runtime's own threads only (the
// stand-in's threads are left out): time on a CPU, and context switches, each of which is a thread
// going to sleep and being woken again. A small program rather than Google Benchmark: the figures
// are one steady run.
//
// Built with -DTRELON_COUNT_ASIO_HANDLERS=ON it also prints the Asio handlers the runtime created
// and ran per message (asio_handler_counts.hpp): the posts that hand work from one step to the next.
//
//   xplane_link_bench [MESSAGES] [RATE] [TASK_THREADS]   (defaults: 400 messages, 20 a second, 2)

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#ifdef TRELON_COUNT_ASIO_HANDLERS
#include "asio_handler_counts.hpp"
#endif
#include "fakes/xplane/xplane_server.hpp"
#include "sim/hub.hpp"
#include "sim/sim_choice.hpp"
#include "sim/xplane/xplane_link.hpp"

namespace {

using namespace tre;
using namespace std::chrono_literals;

std::set<int> thread_ids() {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

struct ThreadFigures {
  std::uint64_t cpu_ns = 0;  // time on a CPU, from the scheduler's own account
  long switches = 0;         // voluntary + involuntary context switches
};

ThreadFigures read_thread(int tid) {
  ThreadFigures f;
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  // schedstat's first field is the thread's time on a CPU in nanoseconds; stat's utime and stime
  // come in clock ticks of 10 ms, coarser than a run's whole figure.
  std::ifstream schedstat(base + "/schedstat");
  schedstat >> f.cpu_ns;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      f.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return f;
}

ThreadFigures sum(const std::set<int>& tids) {
  ThreadFigures total;
  for (int tid : tids) {
    const ThreadFigures f = read_thread(tid);
    total.cpu_ns += f.cpu_ns;
    total.switches += f.switches;
  }
  return total;
}

struct CountingSink : sim::SampleSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t samples = 0;
  void on_sample(sim::SimKind, const sim::SimState&) override {
    std::lock_guard lock(mutex);
    ++samples;
    changed.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return samples;
  }
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return samples >= n; });
  }
};

sim::SimState cruise(int i) {
  sim::SimState s;
  s.lat = 52.0 + i * 0.0001;
  s.lon = 4.0 + i * 0.0001;
  s.alt_ft = 24000;
  s.agl_ft = 23900;
  s.ias_kt = 280;
  s.gs_kt = 450;
  s.heading_true = std::fmod(i * 0.5, 360.0);
  s.on_ground = false;
  s.engine_count = 2;
  s.fuel_kg = 6000 - i * 0.1;
  s.weight_kg = 61000;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 400;
  const double rate = argc > 2 ? std::atof(argv[2]) : 20.0;
  const std::size_t task_threads = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 2;

  const std::set<int> before_runtime = thread_ids();
  rt::Runtime runtime(task_threads, 4);  // the program's: two task threads, four blocking threads
#ifdef TRELON_COUNT_ASIO_HANDLERS
  asio_counts::watch(runtime.io());
  asio_counts::watch(runtime.blocking());
#endif
  std::set<int> runtime_threads;
  for (int tid : thread_ids()) {
    if (!before_runtime.count(tid)) runtime_threads.insert(tid);
  }

  fake::XplaneServer xp;
  xp.set_sample(cruise(0));
  auto sink = std::make_shared<CountingSink>();
  sim::xplane::XplaneLinkOptions options;
  options.address = xp.address();
  {
    auto hub = std::make_shared<sim::Hub>(sim::HubLinks{{}, sim::xplane::xplane_link_starter(runtime, options)}, sink);
    sim::apply_sim_setting(*hub, SimChoice::Xplane);
    xp.wait_for_subscriptions(1);
    xp.send_update();
    sink->wait_for(1);
    std::this_thread::sleep_for(1s);  // the first tick's publication and the start-up's work settle

    const std::uint64_t samples_before = sink->count();
    const ThreadFigures start = sum(runtime_threads);
#ifdef TRELON_COUNT_ASIO_HANDLERS
    const asio_counts::Counts handlers_start = asio_counts::counts();
#endif
    const auto t0 = std::chrono::steady_clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (int i = 1; i <= messages; ++i) {
      xp.set_sample(cruise(i));
      xp.send_update();
      std::this_thread::sleep_until(t0 + gap * i);
    }
    std::this_thread::sleep_for(200ms);  // the last message handled
    const ThreadFigures end = sum(runtime_threads);
#ifdef TRELON_COUNT_ASIO_HANDLERS
    const asio_counts::Counts handlers = asio_counts::counts() - handlers_start;
#endif
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t samples = sink->count() - samples_before;

    const double cpu_s = static_cast<double>(end.cpu_ns - start.cpu_ns) / 1e9;
    const long switches = end.switches - start.switches;
    std::printf("X-Plane link: %d update messages at %.0f a second, %" PRIu64 " samples to the hub, %.1f s\n",
                messages, rate, samples, wall);
    std::printf("  runtime threads (%zu task, 4 blocking): %.3f s of CPU, %.2f %% of one core\n", task_threads, cpu_s,
                100.0 * cpu_s / wall);
    std::printf("  per message: %.1f us of CPU, %.2f thread wake-ups (context switches)\n",
                1e6 * cpu_s / messages, static_cast<double>(switches) / messages);
#ifdef TRELON_COUNT_ASIO_HANDLERS
    const auto per = [messages](std::uint64_t n) { return static_cast<double>(n) / messages; };
    std::printf("  Asio handlers per message: %.2f created, %.2f run; of those created, %.2f posts to the task "
                "threads, %.2f through a strand, %.2f timer waits, %.2f socket operations, %.2f blocking-pool "
                "jobs, %.2f other\n",
                per(handlers.created()), per(handlers.run), per(handlers.queued), per(handlers.strand),
                per(handlers.timers), per(handlers.sockets), per(handlers.pool), per(handlers.other));
#else
    std::printf("  Asio handlers: not counted (configure with -DTRELON_COUNT_ASIO_HANDLERS=ON)\n");
#endif
    sim::stop_sim_links(*hub);
  }
  runtime.stop();
  return 0;
}
