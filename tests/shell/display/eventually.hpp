#pragma once
// Waiting, in the display tests, for something that happens outside the test program: the X
// server's view of a window, a name on the session bus. Polls every 50 ms and gives up after
// 120 s; the caller asserts on the final state. The bound only gives up on what never comes: a
// sanitized program starting beside a loaded machine took more than 20 s to show its window and
// its tray item.

#include <chrono>
#include <thread>

namespace tre::test {

template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace tre::test
