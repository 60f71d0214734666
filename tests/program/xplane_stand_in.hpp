#pragma once
// The stand-in X-Plane beside a program under test, on X-Plane's fixed port: the aircraft held at
// its first sample until told to fly, then the recorded flight replayed at `rate`, then its last
// sample held until the test ends. It sends only the values that changed, as X-Plane does, so an
// aircraft held still sends nothing after its first values.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"

namespace tre::test {

class XplaneStandIn {
 public:
  XplaneStandIn(const testing::FlightScript& script, double rate) : script_(script), rate_(rate), server_(8086) {
    server_.set_sample(script_.samples.front());
    thread_ = std::thread([this] { run(); });
  }
  XplaneStandIn(const XplaneStandIn&) = delete;
  XplaneStandIn& operator=(const XplaneStandIn&) = delete;
  ~XplaneStandIn() {
    stop_ = true;
    thread_.join();
  }
  void fly() { fly_ = true; }
  // The program's link asks for samples.
  bool linked() const {
    for (const auto& m : server_.received()) {
      if (m.find("dataref_subscribe_values") != std::string::npos) return true;
    }
    return false;
  }

 private:
  void idle() {
    server_.send_update();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void run() {
    while (!stop_ && !fly_) idle();
    fake::ReplayOptions options;
    options.rate = rate_;
    options.stop = &stop_;
    fake::replay_samples(server_, script_.samples, script_.sample_ms, options);
    while (!stop_) idle();
  }
  const testing::FlightScript& script_;
  double rate_;
  fake::XplaneServer server_;
  std::atomic<bool> stop_{false}, fly_{false};
  std::thread thread_;
};

}  // namespace tre::test
