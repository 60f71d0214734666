#include "api/refresh_task.hpp"

#include <chrono>

#include "api/api_task.hpp"

namespace tre::api {

rt::Task<void> run_token_refresh(std::shared_ptr<AuthClient> auth, rt::Runtime& rt,
                                 rt::Timers& timers, rt::StopSignal stop) {
  for (;;) {
    const double wait_s = refresh_task_wait(auth->token_time_left());
    const auto wait = std::chrono::duration_cast<rt::SteadyDuration>(
        std::chrono::duration<double>(wait_s));
    if (!co_await timers.sleep_for(wait, &stop)) co_return;
    // The frame's shared_ptr keeps the client alive; a stop ends a refresh under way.
    co_await refresh_task_wake_async(*auth, rt, &stop);
  }
}

}  // namespace tre::api
