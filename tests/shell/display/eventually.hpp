#pragma once
// Waiting, in the display tests, for something that happens outside the test program: the X
// server's view of a window, a name on the session bus. Polls every 50 ms and gives up after about
// 20 s; the caller asserts on the final state.

#include <chrono>
#include <thread>

namespace tre::test {

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace tre::test
