#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/state/preferences.hpp"

static_assert(vl::commands::kMaxTextArgBytes == vl::state::kMaxPreferenceTextBytes,
              "a text the preferences refuse on load must be refused by the command too");

namespace vl::commands {
namespace {

// The JSON type of a value as the reasons name it.
std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "floating-point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

std::string type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(value), expected);
}

std::expected<std::string, std::string> bounded_text(const Json& value, std::size_t max_bytes) {
  auto text = json_to_text(value);
  if (text && text->size() > max_bytes)
    return std::unexpected(
        fmt::format("invalid value: a string of {} bytes, expected at most {} bytes", text->size(), max_bytes));
  return text;
}

}  // namespace

std::string argument_error(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::expected<const Json*, std::string> find_arg(std::string_view cmd, const Json& args, std::string_view key) {
  if (!args.is_object()) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd, key));
  }
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(fmt::format("command {} missing required key {}", cmd, key));
  return &*it;
}

std::expected<std::string, std::string> json_to_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(type_reason(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  // A key or term stored with broken bytes would be saved, shown and sent in a form nobody typed.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid value: a string that is not valid UTF-8"));
  return text;
}

std::expected<bool, std::string> json_to_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(type_reason(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::int32_t, std::string> json_to_i32(const Json& value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < lo || v > hi) return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v));
    return static_cast<std::int32_t>(v);
  }
  return std::unexpected(type_reason(value, "i32"));
}

std::expected<std::vector<std::string>, std::string> json_to_text_list(const Json& value,
                                                                       const TextListBounds& bounds) {
  if (!value.is_array()) return std::unexpected(type_reason(value, "a sequence of strings"));
  if (value.size() > bounds.items) {
    return std::unexpected(
        fmt::format("invalid value: a sequence of {} strings, expected at most {}", value.size(), bounds.items));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  std::size_t total = 0;
  for (const auto& item : value) {
    auto text = bounded_text(item, bounds.item_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    total += text->size();
    out.push_back(std::move(*text));
  }
  if (total > bounds.total_bytes) {
    return std::unexpected(
        fmt::format("invalid value: strings of {} bytes in all, expected at most {} bytes", total, bounds.total_bytes));
  }
  return out;
}

std::expected<std::string, std::string> read_text(std::string_view cmd, const Json& args, std::string_view key) {
  return read_long_text(cmd, args, key, kMaxTextArgBytes);
}
std::expected<std::string, std::string> read_long_text(std::string_view cmd, const Json& args, std::string_view key,
                                                       std::size_t max_bytes) {
  return read_arg_with<std::string>(cmd, args, key,
                                    [max_bytes](const Json& value) { return bounded_text(value, max_bytes); });
}
std::expected<bool, std::string> read_bool(std::string_view cmd, const Json& args, std::string_view key) {
  return read_arg_with<bool>(cmd, args, key, json_to_bool);
}
std::expected<std::int32_t, std::string> read_i32(std::string_view cmd, const Json& args, std::string_view key) {
  return read_arg_with<std::int32_t>(cmd, args, key, json_to_i32);
}
std::expected<std::vector<std::string>, std::string> read_text_list(std::string_view cmd, const Json& args,
                                                                    std::string_view key) {
  return read_text_list(cmd, args, key, TextListBounds{});
}
std::expected<std::vector<std::string>, std::string> read_text_list(std::string_view cmd, const Json& args,
                                                                    std::string_view key,
                                                                    const TextListBounds& bounds) {
  return read_arg_with<std::vector<std::string>>(
      cmd, args, key, [&bounds](const Json& value) { return json_to_text_list(value, bounds); });
}

}  // namespace vl::commands
