#include "app/commands.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "api/records.hpp"
#include "app/crew_action.hpp"
#include "app/settings.hpp"

namespace tre::app {

namespace {

using K = CommandKind;
using A = ArgType;

template <auto Read>
Status check(const json::Json& value) {
  auto r = Read(value);
  if (!r) return r.error();
  return {};
}

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
      {"bootstrap", K::Immediate, {}},
      {"sign_in", K::Immediate, {}},
      {"sign_out", K::Immediate, {}},
      {"get_pilot", K::Task, {}},
      {"get_bids", K::Task, {}},
      {"get_fleet", K::Task, {{"icaoType", A::OptionalText}}},
      {"get_latest_ofp", K::Task, {}},
      {"get_live_map", K::Task, {{"all", A::Flag}}},
      {"deadhead", K::Task, {{"toIcao", A::Text}, {"icaoType", A::OptionalText}}},
      {"get_finance", K::Task, {}},
      {"check_updates", K::Task, {}},
      {"apply_update", K::Task, {}},
      {"get_sim", K::Immediate, {}},
      {"look_for_simulator", K::Immediate, {}},
      {"finder_start", K::Immediate, {}},
      {"finder_stop", K::Immediate, {}},
      {"finder_poll", K::Immediate, {}},
      {"crew_pmdg_status", K::Task, {{"title", A::Text}}},
      {"crew_pmdg_enable", K::Task, {{"title", A::Text}}},
      {"start_flight", K::Task, {{"req", A::Record, check<api::read_start_request>}}},
      {"get_flight", K::Immediate, {}},
      {"check_departure", K::Immediate, {{"depIcao", A::Text}}},
      {"file_flight", K::Task, {{"notes", A::OptionalText}, {"delayCode", A::OptionalText}}},
      {"cancel_flight", K::Task, {}},
      {"crew_profile_info", K::Immediate, {{"title", A::Text}}},
      {"crew_create", K::Task,
       {{"pirepId", A::OptionalText}, {"invitePilotNumbers", A::OptionalIntegers}}},
      {"crew_join", K::Task, {{"code", A::Text}}},
      {"crew_leave", K::Task, {}},
      {"crew_action", K::Immediate, {{"action", A::Record, check<read_crew_action>}}},
      {"crew_invites", K::Task, {}},
      {"crew_status", K::Immediate, {}},
      {"save_settings", K::Immediate, {{"settings", A::Record, check<read_settings>}}},
      {"open_link", K::Immediate, {{"url", A::Text}}},
      {"quit_app", K::Immediate, {}},
  };
  return commands;
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string page_failure_text(std::string text) {
  if (!text.starts_with("invalid args")) return text;
  spdlog::warn("{}", text);
  return std::string(kUnreadableRequest);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

// ---- arguments ----------------------------------------------------------------------------

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // A key outside the command's table is a programming error of the operation.
  std::terminate();
}

const std::string& CommandArgs::text(std::string_view key) const {
  return std::get<std::string>(at(key));
}
const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}
bool CommandArgs::flag(std::string_view key) const { return std::get<bool>(at(key)); }
const std::optional<std::vector<std::uint32_t>>& CommandArgs::optional_integers(
    std::string_view key) const {
  return std::get<std::optional<std::vector<std::uint32_t>>>(at(key));
}
const json::Json& CommandArgs::record(std::string_view key) const {
  return std::get<json::Json>(at(key));
}

Result<CommandArgs> decode_args(const CommandSpec& entry, const json::Json& args) {
  CommandArgs out;
  for (const ArgSpec& arg : entry.args) {
    const json::Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) value = &*it;
    }
    auto invalid = [&](std::string_view reason) {
      return fail(invalid_args(arg.key, entry.name, reason));
    };
    auto missing = [&] {
      return invalid("command " + std::string(entry.name) + " missing required key " +
                     std::string(arg.key));
    };
    bool absent = value == nullptr || value->is_null();
    CommandArgs::Value decoded;
    switch (arg.type) {
      case ArgType::Text: {
        if (value == nullptr) return missing();
        auto r = json::read_string(*value);
        if (!r) return invalid(r.error().message);
        decoded = std::move(*r);
        break;
      }
      case ArgType::OptionalText: {
        std::optional<std::string> text;
        if (!absent) {
          auto r = json::read_string(*value);
          if (!r) return invalid(r.error().message);
          text = std::move(*r);
        }
        decoded = std::move(text);
        break;
      }
      case ArgType::Flag: {
        if (value == nullptr) return missing();
        auto r = json::read_bool(*value);
        if (!r) return invalid(r.error().message);
        decoded = *r;
        break;
      }
      case ArgType::OptionalIntegers: {
        std::optional<std::vector<std::uint32_t>> list;
        if (!absent) {
          auto r = json::read_list<std::uint32_t>(*value, json::read_u32);
          if (!r) return invalid(r.error().message);
          list = std::move(*r);
        }
        decoded = std::move(list);
        break;
      }
      case ArgType::Record:
        if (value == nullptr) return missing();
        if (arg.read != nullptr) {
          if (auto r = arg.read(*value); !r) return invalid(r.error().message);
        }
        decoded = *value;
        break;
    }
    out.values_.emplace_back(std::string(arg.key), std::move(decoded));
  }
  return out;
}

// ---- dispatch -----------------------------------------------------------------------------

void CommandBridge::on_immediate(std::string_view name, ImmediateOperation op) {
  immediate_.insert_or_assign(std::string(name), std::move(op));
}

void CommandBridge::on_task_starter(std::string_view name, TaskStarter start) {
  tasks_.insert_or_assign(std::string(name), std::move(start));
}

bool CommandBridge::dispatch(CommandMessage& msg) {
  const CommandSpec* entry = find_command(msg.name);
  if (entry == nullptr) return false;

  if (entry->kind == CommandKind::Task) {
    if (auto it = tasks_.find(entry->name); it != tasks_.end()) {
      // The task owns the message from here: it decodes, runs and answers.
      it->second(*entry, std::move(msg.args), std::move(msg.reply));
      return true;
    }
  }

  auto args = decode_args(*entry, msg.args);
  if (!args) {
    msg.reply.fail(args.error().message);
    return true;
  }
  auto it = immediate_.find(entry->name);
  if (it == immediate_.end()) {
    msg.reply.fail(std::string(kNotAvailable));
    return true;
  }
  try {
    msg.reply.answer(it->second(*args));
  } catch (const std::exception&) {
    msg.reply.fail(std::string(kUnexpectedFailure));
  }
  return true;
}

std::vector<std::string_view> CommandBridge::unavailable() const {
  std::vector<std::string_view> out;
  for (const auto& c : table()) {
    bool has = tasks_.count(c.name) != 0 || immediate_.count(c.name) != 0;
    if (!has) out.push_back(c.name);
  }
  return out;
}

}  // namespace tre::app
