// One command call from a web page: its name, its JSON arguments and a one-shot reply
// channel. The shell builds invocations; the program's dispatcher answers them.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace vl::shell {

// The reply channel of one invocation; answers at most once (later answers are dropped).
// Move-only. One that is destroyed unanswered rejects with a plain text, so no page promise
// ever waits forever. Any thread may answer; the reply reaches the page on the same ordered
// path as the events emitted before it.
class Responder {
 public:
  // Receives (true, JSON text) for a success or (false, error text) for a failure.
  using Sink = std::function<void(bool ok, std::string payload)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      abandon();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  ~Responder() { abandon(); }

  // Success: `json_text` is the serialised result ("null", a number, a string, an object).
  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void resolve_json(const Json& value) { answer(true, json_dump(value)); }
  // Failure: the plain user-facing text.
  void reject(std::string text) { answer(false, std::move(text)); }
  bool answered() const { return !sink_; }

 private:
  void answer(bool ok, std::string payload) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    (*sink)(ok, std::move(payload));
  }
  void abandon() {
    if (sink_) reject("the command ended without an answer");
  }
  std::unique_ptr<Sink> sink_;
};

struct Invocation {
  std::string cmd;
  // The arguments object; anything but an object stands for a payload that is not JSON
  // named arguments (the dispatcher reports it per key).
  Json args = Json::object();
  Responder responder;
  // The label of the window whose page sent the call.
  std::string window_label;
};

// The dispatcher the program installs: takes the invocation over (moves from it) and returns
// true when it knows the name; returns false without touching it otherwise, and the shell
// then answers "Command {name} not found". Called on the event-loop thread.
using InvokeHandler = std::function<bool(Invocation&& invocation)>;

// The most a page's message may hold, in bytes of its JSON text: no command takes more, and a
// larger one is never read.
inline constexpr std::size_t kMaxPageMessageBytes = 64u << 20;

// What a page's message calling each command may hold, in bytes of its JSON text, and what one
// calling any other name may. The page's bridge keeps a larger message to itself and sends
// only its size, for the program to refuse: the program never receives what it would refuse.
struct MessageBounds {
  std::map<std::string, std::size_t, std::less<>> by_command;
  std::size_t otherwise = kMaxPageMessageBytes;
};

// Looks at a command call before its message is read, knowing only the command's name and
// the size of the message: the refusal, in the user's words, when the command takes no message
// that large; nothing when the message may be read. Called on the event-loop thread.
using MessageScreen = std::function<std::optional<std::string>(std::string_view cmd, std::size_t bytes)>;

// The refusal of a message of `bytes` over the bound `max_bytes`, naming no one field.
inline std::string too_long_message_text(std::size_t bytes, std::size_t max_bytes) {
  return fmt::format("输入内容过长（{} 字节，上限 {} 字节），未被采用", bytes, max_bytes);
}

}  // namespace vl::shell
