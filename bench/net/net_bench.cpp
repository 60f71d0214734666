// Requests per second and connections opened, sequential and concurrent, against a loopback
// server that keeps connections alive: the shared client (one multi handle on the task runtime)
// against the former way, one curl_easy handle per request run on the blocking pool.
//
//   net_bench [sequential_requests=1000] [concurrent_requests=100] [rounds=3]
//
// Each figure is the median of the rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/runtime.hpp"
#include "fakes/airline/test_pki.hpp"
#include "loopback_server.hpp"
#include "net/http.hpp"
#include "net/http_task.hpp"

namespace {

using namespace tre;
using Clock = std::chrono::steady_clock;

// Returns the full chunk size, so curl counts every byte as consumed and keeps the transfer going,
// while the body itself is dropped.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The former client: a fresh easy handle, and so a fresh connection, for every request.
bool easy_get(const std::string& url, const std::string& ca_file = "") {
  // Each call has its own handle and so its own connection cache, which `curl_easy_cleanup` ends,
  // so every request opens a new connection.
  CURL* h = curl_easy_init();
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // No signals for timeouts, which curl needs when handles run on several threads, as they do on
  // the blocking pool.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keeps any proxy set in the environment out of the path to the loopback server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok;
}

// One round: the wall time of the measured body only, the connections the server accepted during
// it, and the failures the body counted.
struct Figure {
  double seconds = 0;
  std::size_t connections = 0;
  std::size_t failures = 0;
};

// Runs `body` (which makes `n` requests) against a fresh server and measures it.
// `warm_up`, when given, runs first, unmeasured: its connections are not counted either.
Figure measure(const std::function<std::size_t(const std::string& url)>& body,
               const std::function<std::size_t(const std::string& url)>& warm_up = nullptr, bool tls = false) {
  std::optional<net::testing::TlsFiles> files;
  if (tls) files = net::testing::TlsFiles{fake::test_pki().server_cert, fake::test_pki().server_key};
  net::testing::LoopbackServer server(
      [](const net::testing::ReceivedRequest&) { return net::testing::answer_keep_alive(200, "OK", "{\"ok\":true}"); },
      files);
  const std::string url = server.url("/api/acars/v1/bids");
  // The warm-up runs before `before` is read, so its connections are left out, yet the ones it
  // leaves open stay usable by the measured body.
  if (warm_up) (void)warm_up(url);
  const std::size_t before = server.connections();
  const auto start = Clock::now();
  const std::size_t failures = body(url);
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.connections = server.connections() - before;
  f.failures = failures;
  return f;
}

// Starts `n` requests at once as tasks and waits for all of them.
std::size_t concurrent(rt::Runtime& runtime, std::size_t n,
                       const std::function<rt::Task<bool>()>& one) {
  // The task that takes `left` to zero fulfils the promise; counters are atomic because the tasks
  // may finish on different runtime threads.
  std::atomic<std::size_t> left{n};
  std::atomic<std::size_t> failures{0};
  std::promise<void> all_done;
  for (std::size_t i = 0; i < n; ++i) {
    // State goes in as parameters rather than captures: a coroutine's parameters are copied into
    // its frame, while the captures of this temporary closure end once the call returns.
    rt::spawn(runtime, [](rt::Task<bool> t, std::atomic<std::size_t>* left, std::atomic<std::size_t>* failures,
                          std::promise<void>* done) -> rt::Task<void> {
      if (!co_await std::move(t)) ++*failures;
      if (--*left == 0) done->set_value();
    }(one(), &left, &failures, &all_done));
  }
  // Blocks the calling thread, not a task, until the last request has finished, so the locals are
  // still there when every task touches them.
  all_done.get_future().get();
  return failures.load();
}

// Sorts the rounds by time and prints the middle one, e.g. index 1 of 3 rounds; its connections
// and failures are that same round's, and 1000 requests in 0.5 s read as 2000 reqs/s.
void report(const char* what, const char* client, std::size_t n, int rounds, const std::function<Figure()>& run) {
  std::vector<Figure> figures;
  for (int i = 0; i < rounds; ++i) figures.push_back(run());
  std::sort(figures.begin(), figures.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  const Figure& m = figures[figures.size() / 2];
  std::printf("| %-28s | %-36s | %6zu | %9.0f | %11zu | %8zu |\n", what, client, n, n / m.seconds, m.connections,
              m.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sequential = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t at_once = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // Set up before any curl handle exists, including those the shared clients create.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Made before anything is printed: making them runs the openssl command.
  const std::string& ca = fake::test_pki().ca_cert;

  std::printf("| %-28s | %-36s | %6s | %9s | %11s | %8s |\n", "run", "client", "reqs", "reqs/s", "connections",
              "failures");
  std::printf("|---|---|---|---|---|---|\n");

  // Each round builds its client or runtime inside the lambda, and `measure` starts a new server,
  // so no round inherits another's connections.
  report("sequential", "old: curl_easy per request", sequential, rounds, [&] {
    return measure([&](const std::string& url) {
      std::size_t failures = 0;
      for (std::size_t i = 0; i < sequential; ++i) failures += easy_get(url) ? 0 : 1;
      return failures;
    });
  });
  report("sequential", "old: awaited via the blocking pool", sequential, rounds, [&] {
    rt::Runtime runtime(2, 4);
    return measure([&](const std::string& url) {
      return rt::block_on(runtime, [](rt::Runtime& rt, std::string u, std::size_t n) -> rt::Task<std::size_t> {
        std::size_t failures = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // `u` is the coroutine's own copy, so the reference the job holds stays valid while the
          // task waits for the pool thread.
          const bool ok = co_await rt::run_blocking(rt, [&u] { return easy_get(u); });
          failures += ok ? 0 : 1;
        }
        co_return failures;
      }(runtime, url, sequential));
    });
  });
  // Built without a runtime, so `perform` blocks the caller; the one client object serves every
  // request of the round.
  report("sequential", "new: perform (blocking caller)", sequential, rounds, [&] {
    net::HttpClient client;
    return measure([&](const std::string& url) {
      std::size_t failures = 0;
      for (std::size_t i = 0; i < sequential; ++i) failures += client.perform(net::HttpRequest("GET", url)).ok() ? 0 : 1;
      return failures;
    });
  });
  report("sequential", "new: awaited in one task", sequential, rounds, [&] {
    rt::Runtime runtime(2, 4);
    net::HttpClient client(runtime);
    return measure([&](const std::string& url) {
      return rt::block_on(runtime, [](rt::Runtime& rt, const net::HttpClient& c, std::string u,
                                      std::size_t n) -> rt::Task<std::size_t> {
        std::size_t failures = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // Awaits each response before sending the next, so the requests run one after another
          // inside a single task.
          auto r = co_await net::request(rt, c, net::HttpRequest("GET", u));
          failures += r.ok() ? 0 : 1;
        }
        co_return failures;
      }(runtime, client, url, sequential));
    });
  });

  // The certificate authority lets the per-request handle verify the test server's certificate;
  // the new client gets the same file through `extra_ca_file`.
  report("sequential, https", "old: curl_easy per request", sequential, rounds, [&] {
    return measure(
        [&](const std::string& url) {
          std::size_t failures = 0;
          for (std::size_t i = 0; i < sequential; ++i) failures += easy_get(url, ca) ? 0 : 1;
          return failures;
        },
        nullptr, true);
  });
  report("sequential, https", "new: perform (blocking caller)", sequential, rounds, [&] {
    net::HttpOptions options;
    options.extra_ca_file = ca;
    net::HttpClient client(options);
    return measure(
        [&](const std::string& url) {
          std::size_t failures = 0;
          for (std::size_t i = 0; i < sequential; ++i) failures += client.perform(net::HttpRequest("GET", url)).ok() ? 0 : 1;
          return failures;
        },
        nullptr, true);
  });

  report("concurrent", "old: curl_easy on the 4-thread pool", at_once, rounds, [&] {
    rt::Runtime runtime(2, 4);
    return measure([&](const std::string& url) {
      // The blocking job holds its own copy of `url`, and each request takes one pool thread while
      // it runs.
      return concurrent(runtime, at_once, [&]() { return rt::run_blocking(runtime, [url] { return easy_get(url); }); });
    });
  });
  for (const bool warm : {false, true}) {
    report(warm ? "concurrent, connections warm" : "concurrent, first batch",
           "new: tasks on the shared client", at_once, rounds, [&] {
      rt::Runtime runtime(2, 4);
      net::HttpClient client(runtime);
      auto batch = [&](const std::string& url) {
        return concurrent(runtime, at_once, [&]() -> rt::Task<bool> {
          // An immediately called coroutine lambda, for the same reason as in `concurrent`:
          // runtime, client and url are parameters held in its frame.
          return [](rt::Runtime& rt, const net::HttpClient& c, std::string u) -> rt::Task<bool> {
            auto r = co_await net::request(rt, c, net::HttpRequest("GET", std::move(u)));
            co_return r.ok();
          }(runtime, client, url);
        });
      };
      // A long-lived client has its connections open already: one batch first, then the measured one.
      if (!warm) return measure(batch);
      // The same batch warms up first, so the counted connections are only those the measured
      // batch had to open beyond the ones already held.
      return measure(batch, batch);
    });
  }
  return 0;
}
