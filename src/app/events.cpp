#include "app/events.hpp"

#include <algorithm>
#include <cstdint>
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

thread_local const PageEvents* PageEvents::batch_owner_ = nullptr;
thread_local std::vector<PageEvents::Pending>* PageEvents::batch_ = nullptr;

void PageEvents::emit(std::string_view name, std::string payload_json) {
  // Handed to the shell under the lock (it only queues): the comparison with the last view sent and
  // the order the page sees must agree when two threads publish at once.
  std::lock_guard lock(mutex_);
  if (std::vector<Pending>* batch = open_batch()) {
    emit_locked(name, std::move(payload_json), *batch);
    return;
  }
  std::vector<Pending> out;
  emit_locked(name, std::move(payload_json), out);
  forward_locked(std::move(out));
}

void PageEvents::emit_batch(std::vector<std::pair<std::string, std::string>> events) {
  std::lock_guard lock(mutex_);
  std::vector<Pending> local;
  std::vector<Pending>& out = open_batch() != nullptr ? *open_batch() : local;
  for (auto& [name, payload] : events) emit_locked(name, std::move(payload), out);
  forward_locked(std::move(local));
}

void PageEvents::emit_locked(std::string_view name, std::string payload_json, std::vector<Pending>& out) {
  std::string* last = name == events::kSim ? &last_sim_ : name == events::kFlight ? &last_flight_ : nullptr;
  if (last != nullptr) {
    if (*last == payload_json) return;
    *last = payload_json;
  }
  if (!page_listens_ && (name == events::kAuthChanged || name == events::kConfirmQuit ||
                        name == events::kFiled)) {
    auto same = [&](const auto& held) { return held.first == name; };
    if (auto it = std::find_if(held_.begin(), held_.end(), same); it != held_.end()) {
      it->second = payload_json;
    } else {
      held_.emplace_back(std::string(name), payload_json);
    }
  }
  const std::uint64_t number = ++emitted_;
  auto newest = std::find_if(newest_.begin(), newest_.end(), [&](const auto& n) { return n.first == name; });
  if (newest != newest_.end()) {
    newest->second = number;
  } else {
    newest_.emplace_back(std::string(name), number);
  }
  out.push_back(Pending{std::string(name), std::move(payload_json), number});
}

void PageEvents::forward_locked(std::vector<Pending> pending) {
  std::vector<std::pair<std::string, std::string>> events;
  events.reserve(pending.size());
  for (auto& p : pending) {
    auto newest = std::find_if(newest_.begin(), newest_.end(), [&](const auto& n) { return n.first == p.name; });
    if (newest != newest_.end() && newest->second != p.number) continue;  // a newer one went out already
    events.emplace_back(std::move(p.name), std::move(p.payload));
  }
  if (events.size() == 1) {
    shell_.emit(events[0].first, std::move(events[0].second));
  } else if (!events.empty()) {
    shell_.emit_batch(std::move(events));
  }
}

void PageEvents::deliver_together(const std::function<void()>& publish) {
  if (batch_owner_ != nullptr) {  // already inside one: the outer call delivers
    publish();
    return;
  }
  std::vector<Pending> batch;
  batch_owner_ = this;
  batch_ = &batch;
  struct Close {
    ~Close() {
      batch_owner_ = nullptr;
      batch_ = nullptr;
    }
  } close;
  publish();
  std::lock_guard lock(mutex_);
  forward_locked(std::move(batch));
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
