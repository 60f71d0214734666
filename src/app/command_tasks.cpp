#include "app/command_tasks.hpp"

#include <exception>
#include <memory>

namespace tre::app {

namespace {

// One call of a task command, from decoding to its answer. Everything arrives by value: the task
// outlives the handler that started it.
rt::Task<void> run_command(const CommandSpec* entry, json::Json args, Reply reply,
                           std::shared_ptr<const TaskOperation> op) {
  Answer answer = Error(std::string(kUnexpectedFailure));
  try {
    auto decoded = decode_args(*entry, args);
    if (!decoded) {
      answer = decoded.error();
    } else {
      rt::Task<Answer> pending = (*op)(std::move(*decoded));
      answer = co_await std::move(pending);
    }
  } catch (const std::exception&) {
    answer = Error(std::string(kUnexpectedFailure));
  }
  reply.answer(std::move(answer));
}

}  // namespace

void on_task(CommandBridge& bridge, rt::Runtime& runtime, std::string_view name, TaskOperation op) {
  auto shared = std::make_shared<const TaskOperation>(std::move(op));
  bridge.on_task_starter(name, [&runtime, shared](const CommandSpec& entry, json::Json args,
                                                  Reply reply) {
    rt::spawn(runtime, run_command(&entry, std::move(args), std::move(reply), shared),
              std::string(entry.name));
  });
}

void on_blocking(CommandBridge& bridge, rt::Runtime& runtime, std::string_view name,
                 BlockingOperation op) {
  auto shared = std::make_shared<const BlockingOperation>(std::move(op));
  on_task(bridge, runtime, name, [&runtime, shared](CommandArgs args) -> rt::Task<Answer> {
    return rt::run_blocking(runtime, [shared, args = std::move(args)] { return (*shared)(args); });
  });
}

}  // namespace tre::app
