// GetNextDispatch through our libSimConnect.so over loopback TCP: a server thread answers Open and
// then writes the flight link's 720-byte object-data records (or 24-byte events) without pause; the
// benchmark takes them one call at a time, as the links do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "simconnect/simconnect_abi.hpp"

namespace sc = tre::sc;

extern "C" {
// Declared with C linkage so the calls bind to the exported functions of the linked client
// library; the signatures must match what the library exports.
sc::HRESULT SimConnect_Open(sc::HANDLE*, const char*, void*, sc::DWORD, sc::HANDLE, sc::DWORD);
sc::HRESULT SimConnect_Close(sc::HANDLE);
sc::HRESULT SimConnect_GetNextDispatch(sc::HANDLE, sc::SIMCONNECT_RECV**, sc::DWORD*);
}

namespace {

// Builds a zero-filled record of `size` bytes whose first three 32-bit words, in host order, are
// size, 4 and id. For example, record(8, 720) is 720 bytes starting 720, 4, 8. Every size used
// here is at least the 12 header bytes.
std::vector<std::uint8_t> record(std::uint32_t id, std::uint32_t size) {
  std::vector<std::uint8_t> out(size, 0);
  const std::uint32_t head[3] = {size, 4, id};
  std::memcpy(out.data(), head, sizeof head);
  return out;
}

// Serves one client: reads its Open, answers, then sends `message` over and over until stopped.
class Blaster {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname.
  // The thread starts last, once listen_ and port_ are set.
  explicit Blaster(std::vector<std::uint8_t> message) : message_(std::move(message)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The loop checks stop_ only between sends, so join waits for the send in progress to return or
  // fail.
  ~Blaster() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads up to the 296-byte Open and stops early if the peer closes or errors. It then answers
  // with one 308-byte record of id 2 before streaming.
  void run() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    std::vector<std::uint8_t> open(296);
    std::size_t got = 0;
    while (got < open.size()) {
      const ssize_t n = ::recv(fd, open.data() + got, open.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const auto answer = record(2, 308);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // A batch of records per write, so the server is never the slow side.
    std::vector<std::uint8_t> batch;
    while (batch.size() < 65536) batch.insert(batch.end(), message_.begin(), message_.end());
    // The batch holds whole copies until it reaches 65536 bytes: 92 copies (66240 bytes) of a
    // 720-byte record, or 2731 copies (65544 bytes) of a 24-byte one.
    while (!stop_) {
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::close(fd);
  }

  std::vector<std::uint8_t> message_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes the port into a per-process folder and points XDG_CONFIG_HOME at it. This must run before
// SimConnect_Open for the client to use this server.
void point_client_at(std::uint16_t port) {
  const auto home = std::filesystem::temp_directory_path() / ("trelon-sc-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / TRELON_APP_ID);
  std::ofstream(home / TRELON_APP_ID / "SimConnect.cfg") << "[SimConnect]\nPort=" << port << "\n";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
}

void dispatch(benchmark::State& state, std::uint32_t id, std::uint32_t size) {
  Blaster server(record(id, size));
  point_client_at(server.port());
  sc::HANDLE h = nullptr;
  if (!sc::succeeded(SimConnect_Open(&h, "Trelon ACARS", nullptr, 0, nullptr, 0))) {
    state.SkipWithError("no connection");
    return;
  }
  sc::SIMCONNECT_RECV* msg = nullptr;
  sc::DWORD bytes = 0;
  // The Open answer arrives first and is taken here, outside the timed loop.
  SimConnect_GetNextDispatch(h, &msg, &bytes);  // the open message
  for (auto _ : state) {
    // Calls that do not succeed are retried, so each iteration counts exactly one record taken.
    while (!sc::succeeded(SimConnect_GetNextDispatch(h, &msg, &bytes))) {
    }
    benchmark::DoNotOptimize(msg->dwID);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  SimConnect_Close(h);
}

void BM_DispatchSampleBlocks(benchmark::State& state) { dispatch(state, 8, 720); }
void BM_DispatchEvents(benchmark::State& state) { dispatch(state, 4, 24); }
// Real time is used because much of each call is spent waiting on the socket rather than on the
// CPU.
BENCHMARK(BM_DispatchSampleBlocks)->UseRealTime();
BENCHMARK(BM_DispatchEvents)->UseRealTime();

}  // namespace
