#include "shell/gtk/bridge_message.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::shell::gtk {
namespace {

// The code unit of the "\uXXXX" escape at `pos` (which points at the backslash), if it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string mend_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      // Any other escape is two characters; an escaped backslash must not start a "\u".
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      if (const auto next = escaped_unit(text, i + 6); next && is_low(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high(*unit) || is_low(*unit)) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

BridgeMessage read_bridge_message(std::string_view json_text) {
  BridgeMessage message;
  auto json = json_parse(mend_lone_surrogates(json_text));
  if (!json || !json->is_object()) return message;
  if (auto names = json->find("listen"); names != json->end()) {
    message.kind = BridgeMessage::Kind::listen;
    if (names->is_array()) {
      for (const Json& name : *names)
        if (name.is_string()) message.events.insert(name.get<std::string>());
    }
    return message;
  }
  auto id = json->find("id");
  if (id == json->end()) return message;
  message.id = std::move(*id);
  auto cmd = json->find("cmd");
  if (cmd == json->end() || !cmd->is_string()) {
    message.kind = BridgeMessage::Kind::faulty_call;
    // The page's own value, quoted in the error only as far as a reader needs it.
    message.error = fmt::format("Command {} not found", cmd == json->end() ? "(none)" : clip_outside_text(json_dump(*cmd), 200));
    return message;
  }
  message.kind = BridgeMessage::Kind::call;
  message.cmd = cmd->get<std::string>();
  if (auto args = json->find("args"); args != json->end()) message.args = std::move(*args);
  if (auto over = json->find("over"); over != json->end() && over->is_number_unsigned())
    message.over = std::max<std::size_t>(over->get<std::size_t>(), 1);
  return message;
}

std::optional<BridgeHead> read_bridge_head(std::string_view json_text) {
  // An id is a count the bridge keeps, a command name a few dozen characters: a head much
  // longer than this is not one the bridge wrote.
  constexpr std::size_t kLongestHead = 512;
  constexpr std::string_view kIdKey = R"({"id":)";
  constexpr std::string_view kCmdKey = R"(,"cmd":")";
  const std::string_view start = json_text.substr(0, kLongestHead);
  if (!start.starts_with(kIdKey)) return std::nullopt;
  // The id is a number, and the name follows it at once.
  const auto cmd_key = start.find_first_not_of("0123456789", kIdKey.size());
  if (cmd_key == kIdKey.size() || cmd_key == std::string_view::npos || !start.substr(cmd_key).starts_with(kCmdKey))
    return std::nullopt;
  // The name ends at the first quote that no backslash escapes.
  std::size_t end = cmd_key + kCmdKey.size();
  while (end < start.size() && start[end] != '"') end += start[end] == '\\' ? 2 : 1;
  if (end >= start.size()) return std::nullopt;
  auto head = json_parse(mend_lone_surrogates(std::string(start.substr(0, end + 1)) + "}"));
  if (!head || !head->is_object() || !(*head)["cmd"].is_string()) return std::nullopt;
  return BridgeHead{std::move((*head)["id"]), (*head)["cmd"].get<std::string>()};
}

}  // namespace vl::shell::gtk
