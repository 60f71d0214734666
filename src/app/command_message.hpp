#pragma once
// One command from the page as the shell delivers it: the name, the arguments, and the reply that
// carries its one answer back.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::app {

// A command's answer: the JSON text of its result ("null" for nothing), or one failure text.
using Answer = Result<std::string>;

// The answer of an operation that failed without a sentence of its own (it threw).
inline constexpr std::string_view kUnexpectedFailure = "Something went wrong. Try again.";

// The one-shot way back to the page. Movable, not copyable; may be answered from any thread. The
// first answer goes to the page, later ones are ignored, and a reply dropped without an answer
// answers with a failure, so the page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  void answer(Answer a) {
    if (!sink_) return;
    Sink sink = std::exchange(sink_, nullptr);
    sink(std::move(a));
  }
  void ok(std::string json) { answer(Answer(std::move(json))); }
  void fail(std::string text) { answer(Answer(Error(std::move(text)))); }
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void drop() {
    if (sink_) fail("The command ended without an answer.");
  }
  Sink sink_;
};

struct CommandMessage {
  std::string name;
  json::Json args;  // the argument object (an empty object when the page sent none)
  Reply reply;
};

}  // namespace tre::app
