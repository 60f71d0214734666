#pragma once
// The command bridge: the table of the page's 33 commands (kind and arguments), argument decoding,
// and `CommandBridge::dispatch`, the one handler the shell hands every permitted command to.
//
// Each command's operation is registered by its owner at start-up:
//   bridge.on_immediate("get_sim", [hub](const CommandArgs&) -> Answer { ... });  // main thread
//   on_task(bridge, runtime, "get_bids", op);     // see command_tasks.hpp: a task on the runtime
// Immediate commands run on the main thread inside dispatch and answer before it returns; task
// commands are started on the task runtime and answer exactly once from there, also when their
// operation fails. A task command whose task is not registered answers at once from an immediate
// operation of the same name when there is one (the answer of a part that holds no state yet), and
// a command with neither answers kNotAvailable. Every command decodes its arguments first.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_message.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::app {

enum class CommandKind { Immediate, Task };

enum class ArgType {
  Text,              // a string, required
  OptionalText,      // a string or null; may be left out
  Flag,              // a boolean, required
  OptionalIntegers,  // an array of integers (u32) or null; may be left out
  Record,            // a record, required; read by the entry's `read` before anything runs
};

// Reads a Record argument the way its owner will; only whether it reads matters here.
using RecordCheck = Status (*)(const json::Json& value);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  RecordCheck read = nullptr;  // Record arguments only
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;  // in the order they are decoded
};

// The 33 commands, in the order of the bridge's table.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}": the answer of a command whose argument
// is missing or does not decode. Owners reading a Record argument use it with their reader's text.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// What the pilot reads instead of an "invalid args" text: the page sent something the core could
// not read, which is no fault of the pilot's and which the parser's words would not explain.
inline constexpr std::string_view kUnreadableRequest =
    "Trelon ACARS could not read what this screen sent. Try again, or restart Trelon ACARS if it "
    "keeps happening.";

// A command's failure text as the page shows it: an "invalid args" text goes to the log and
// becomes kUnreadableRequest; every other text is a sentence already and passes unchanged.
std::string page_failure_text(std::string text);

// The answer of a command whose owner is not part of this build yet and that cannot be answered
// from the program's state.
inline constexpr std::string_view kNotAvailable = "This part of Trelon ACARS is not available yet.";

// The decoded arguments of one command. Accessors take the key of an argument of the command's
// table entry with the matching type.
class CommandArgs {
 public:
  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::optional<std::vector<std::uint32_t>>& optional_integers(std::string_view key) const;
  const json::Json& record(std::string_view key) const;

 private:
  friend Result<CommandArgs> decode_args(const CommandSpec& entry, const json::Json& args);
  using Value = std::variant<std::string, std::optional<std::string>, bool,
                             std::optional<std::vector<std::uint32_t>>, json::Json>;
  const Value& at(std::string_view key) const;
  std::vector<std::pair<std::string, Value>> values_;
};

// Decodes `args` (the page's argument object; a key is looked up by name, unknown keys are
// skipped) in the order of the table; the first failure is the answer.
Result<CommandArgs> decode_args(const CommandSpec& entry, const json::Json& args);

using ImmediateOperation = std::function<Answer(const CommandArgs&)>;
// Starts a task command: receives the arguments undecoded and the reply, and must hand both to a
// task at once (on_task in command_tasks.hpp builds these).
using TaskStarter = std::function<void(const CommandSpec&, json::Json args, Reply reply)>;

class CommandBridge {
 public:
  // Registers the operation of an immediate command, or the stand-in answer of a task command
  // (replacing an earlier one).
  void on_immediate(std::string_view name, ImmediateOperation op);
  // Registers the starter of a task command (replacing an earlier one).
  void on_task_starter(std::string_view name, TaskStarter start);

  // The shell's command handler (dispatch_command). Recognised names are answered (or handed to
  // their task) and true is returned; any other name leaves the message unanswered and returns
  // false. Runs on the main thread.
  bool dispatch(CommandMessage& msg);

  // The names of the table that have no operation yet.
  std::vector<std::string_view> unavailable() const;

 private:
  std::map<std::string, ImmediateOperation, std::less<>> immediate_;
  std::map<std::string, TaskStarter, std::less<>> tasks_;
};

}  // namespace tre::app
