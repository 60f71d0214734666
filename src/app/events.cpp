#include "app/events.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace tre::app::events {

void emit(AppHandle& shell, std::string_view name, const json::Json& payload) {
  std::string text;
  try {
    text = json::write_compact(payload);
  } catch (const std::exception&) {
    return;
  }
  shell.emit(name, std::move(text));
}

}  // namespace tre::app::events

namespace tre::app {

void PageEvents::emit(std::string_view name, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (!page_listens_ && (name == events::kAuthChanged || name == events::kConfirmQuit ||
                            name == events::kFiled)) {
      auto same = [&](const auto& held) { return held.first == name; };
      if (auto it = std::find_if(held_.begin(), held_.end(), same); it != held_.end()) {
        it->second = payload_json;
      } else {
        held_.emplace_back(std::string(name), payload_json);
      }
    }
  }
  shell_.emit(name, std::move(payload_json));
}

void PageEvents::page_bootstrapped() {
  // Sent under the lock (the shell only queues them), so that nothing emitted after this call can
  // reach the page before the older news kept here.
  std::lock_guard lock(mutex_);
  if (page_listens_) return;
  page_listens_ = true;
  for (auto& [name, payload] : held_) shell_.emit(name, std::move(payload));
  held_.clear();
}

}  // namespace tre::app
