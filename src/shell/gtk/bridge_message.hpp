// What a page posts on the bridge, read from its JSON text. Pages write their messages with
// JSON.stringify, which spells a lone UTF-16 surrogate (a text cut inside an emoji) as
// "\ud800"; a strict reader refuses the whole message, and its caller would never be answered.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::shell::gtk {

// `json_text` with every escaped UTF-16 surrogate that is not half of a pair ("\ud800",
// "\udc00", a high one not followed by a low one) turned into "\ufffd". Everything else,
// escaped backslashes and real pairs included, is kept byte for byte.
std::string mend_lone_surrogates(std::string_view json_text);

struct BridgeMessage {
  enum class Kind {
    listen,       // the page now listens to `events`
    call,         // the command `cmd` with `args`, answered under `id`
    faulty_call,  // carries `id` but no command name: answered under `id` with `error`
    unreadable,   // nothing to answer: not JSON, or no id
  };
  Kind kind = Kind::unreadable;
  Json id;
  std::string cmd;
  Json args = Json::object();
  std::set<std::string, std::less<>> events;
  std::string error;
  // A call the page did not send because its message would have held this many bytes (more
  // than kMaxPageMessageBytes): it stands for the call only to be refused. 0 for any other.
  std::size_t over = 0;
};

// Reads one message; never throws.
BridgeMessage read_bridge_message(std::string_view json_text);

// The start of a call as the page's bridge writes it, {"id":…,"cmd":"…", then its arguments:
// enough to answer or refuse the call without reading the rest of a message of any length.
struct BridgeHead {
  Json id;
  std::string cmd;
};
// The head of `json_text`, or nothing when it does not begin so (the whole message is then
// read as any other). Looks at no more than its first few hundred bytes.
std::optional<BridgeHead> read_bridge_head(std::string_view json_text);

}  // namespace vl::shell::gtk
