#pragma once
// The access-token refresh task: sleeps until 60 s before the access token expires (at least 5 s,
// and 5 s while there is none), then refreshes when a refresh token is stored. Refusals and
// failures are dropped here: a refused refresh token has already signed the pilot out, and an
// unreachable service is tried again 5 s later.
//
// Heavy header (pulls in the runtime); include it only where the task is started.

#include <memory>

#include "api/auth_client.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"

namespace tre::api {

// Runs until `stop` is requested. The refresh awaits the token endpoint without holding a thread.
rt::Task<void> run_token_refresh(std::shared_ptr<AuthClient> auth, rt::Runtime& rt,
                                 rt::Timers& timers, rt::StopSignal stop);

}  // namespace tre::api
