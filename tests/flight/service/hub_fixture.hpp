#pragma once
// The simulator hub in flight-service tests: a stand-in link that sends only what the test gives
// it, and a sink that hands everything to the flight service and counts it, so that a test can wait
// for the hub to have handled what it sent.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "flight/service/flight_service.hpp"
#include "sim/hub.hpp"

namespace tre::flight {

// A link that sends only what the test gives it.
struct StandInLink {
  std::mutex mutex;
  sim::SimSender send;
  sim::LinkStarter starter() {
    return [this](sim::SimSender s, rt::StopSignal) {
      std::lock_guard lock(mutex);
      send = std::move(s);
    };
  }
  void operator()(sim::SimMessage m) {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(send(std::move(m)));
  }
};

// The sink the hub calls: the flight service, counted so that the test can wait for the hub.
// It keeps the service alive for as long as the hub may still call it.
struct CountingSink : sim::SampleSink {
  explicit CountingSink(std::shared_ptr<FlightService> s) : service(std::move(s)) {}
  void on_link_connection(sim::SimKind sim, bool connected) override {
    service->on_link_connection(sim, connected);
    bump();
  }
  void on_sample(sim::SimKind sim, const sim::SimState& sample) override {
    service->on_sample(sim, sample);
    bump();
  }
  void on_sample_push() override { service->on_sample_push(); }
  void bump() {
    std::lock_guard lock(mutex);
    ++handled;
    changed.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return handled >= n; });
  }
  std::shared_ptr<FlightService> service;
  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
};

}  // namespace tre::flight
