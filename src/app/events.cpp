#include "app/events.hpp"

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
