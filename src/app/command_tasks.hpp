#pragma once
// Registering task commands: each call of such a command runs as one task of its own on the task
// runtime, which decodes the arguments, awaits the operation and answers exactly once (also when
// the operation fails or throws). Nothing waits for the task and nothing cancels it.
//
// Heavy header (Asio): include it only where task commands are registered.

#include <functional>
#include <string_view>

#include "app/commands.hpp"
#include "core/runtime.hpp"

namespace tre::app {

// A task command's operation: a coroutine on the runtime.
using TaskOperation = std::function<rt::Task<Answer>(CommandArgs)>;
// An operation that blocks (web requests, the credential store): run on the blocking pool.
using BlockingOperation = std::function<Answer(const CommandArgs&)>;

void on_task(CommandBridge& bridge, rt::Runtime& runtime, std::string_view name, TaskOperation op);
void on_blocking(CommandBridge& bridge, rt::Runtime& runtime, std::string_view name,
                 BlockingOperation op);

}  // namespace tre::app
