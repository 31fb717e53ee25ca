/*
 * Takes single arguments out of a command's JSON object and turns them into checked C++ values or
 * an error text. A reader such as read_bool hands its converter to read_arg_with, which calls
 * find_arg, runs the converter on the value found and wraps a failure of either with
 * argument_error. Size bounds are checked by the readers rather than the converters, and their
 * refusals stay unwrapped, so two kinds of error come out: malformed calls, which
 * is_argument_error recognises by their lead, and texts meant for the user. The functions share no
 * mutable state.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/state/preferences.hpp"

static_assert(vl::commands::kMaxTextArgBytes == vl::state::kMaxPreferenceTextBytes,
              "a text the preferences refuse on load must be refused by the command too");

namespace vl::commands {
namespace {

// The JSON type of a value as the reasons name it.
std::string_view type_name(const Json& value) {
  // The library stores whole numbers as signed or unsigned, and both read "integer" here; the
  // default takes what is left, such as binary values.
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

// How the pages name the field each argument comes from.
std::string_view field_label(std::string_view key) {
  // Several keys share a label because different commands name the same field differently.
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"apiKey", "API Key"},     {"baseUrl", "接口地址"},       {"openaiUrl", "接口地址"},
      {"model", "模型"},         {"modelName", "模型"},         {"openaiModel", "模型"},
      {"text", "文本"},          {"term", "标准词"},            {"newTerm", "标准词"},
      {"aliases", "误听词"},     {"newAliases", "误听词"},      {"id", "词条编号"},
      {"ids", "词条编号"},       {"rawText", "导入文本"},       {"rawCorpus", "待提纯文本"},
      {"folderPath", "文件夹路径"}, {"email", "邮箱地址"},      {"code", "验证码"},
      {"sessionId", "登录会话编号"}};
  for (const auto& [name, label] : kLabels)
    if (name == key) return label;
  // A key without a label stands for itself. The view then points at the caller's characters, so
  // it must be used while they live, as the format calls above and below do.
  return key;
}

}  // namespace

std::string too_long_text(std::string_view key, std::size_t bytes, std::size_t max_bytes) {
  return fmt::format("「{}」过长（{} 字节，上限 {} 字节），未被采用", field_label(key), bytes, max_bytes);
}

std::string too_long_unread_text(std::string_view key, std::size_t max_bytes) {
  return fmt::format("「{}」过长（上限 {} 字节），未被采用", field_label(key), max_bytes);
}

std::string too_many_text(std::string_view key, std::size_t count, std::size_t max_count) {
  return fmt::format("「{}」过多（{} 个，上限 {} 个），未被采用", field_label(key), count, max_count);
}

namespace {
// Shared by the builder and the test below, so that a change of wording cannot make them disagree.
constexpr std::string_view kArgumentErrorLead = "invalid args `";
}

std::string argument_error(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("{}{}` for command `{}`: {}", kArgumentErrorLead, key, cmd, reason);
}

// Only the lead is compared. The size refusals start with 「 and therefore give false.
bool is_argument_error(std::string_view error) { return error.starts_with(kArgumentErrorLead); }

// The pointer leads into `args`, which must outlive its use. A key present with the value null
// counts as found; it is the converter that then refuses it.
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
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // 18446744073709551615 as int64 would give -1, which passes the range check below.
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
  // Floating-point values end here even when whole: 1.0 is refused as "floating-point number", not
  // rounded.
  return std::unexpected(type_reason(value, "i32"));
}

std::expected<std::vector<std::string>, std::string> json_to_text_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(type_reason(value, "a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // The first bad item fails the whole list, and its reason does not say which item it was. An
  // empty array gives an empty list.
  for (const auto& item : value) {
    auto text = json_to_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::string, std::string> read_text(std::string_view cmd, const Json& args, std::string_view key) {
  return read_long_text(cmd, args, key, kMaxTextArgBytes);
}
std::expected<std::string, std::string> read_long_text(std::string_view cmd, const Json& args, std::string_view key,
                                                       std::size_t max_bytes) {
  auto text = read_arg_with<std::string>(cmd, args, key, json_to_text);
  // The bound counts UTF-8 bytes, not characters, and is inclusive: with 4096, a text of 4096
  // bytes passes and one of 4097 is refused.
  if (text && text->size() > max_bytes) return std::unexpected(too_long_text(key, text->size(), max_bytes));
  return text;
}
std::expected<bool, std::string> read_bool(std::string_view cmd, const Json& args, std::string_view key) {
  return read_arg_with<bool>(cmd, args, key, json_to_bool);
}
std::expected<bool, std::string> read_optional_flag(std::string_view cmd, const Json& args, std::string_view key) {
  // Only a key missing from a real object means false. A payload that is no object goes on to
  // read_bool and fails there, as does an explicit null.
  if (args.is_object() && !args.contains(key)) return false;
  return read_bool(cmd, args, key);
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
  // The count first, before a single text of a list of thousands is copied.
  if (auto value = find_arg(cmd, args, key); value && (*value)->is_array() && (*value)->size() > bounds.items)
    return std::unexpected(too_many_text(key, (*value)->size(), bounds.items));
  auto list = read_arg_with<std::vector<std::string>>(cmd, args, key, json_to_text_list);
  if (!list) return list;
  // Texts that fit one by one can still be too much together: three of 1500 bytes make 4500, over
  // the default 4096.
  std::size_t total = 0;
  for (const auto& text : *list) total += text.size();
  if (total > bounds.total_bytes) return std::unexpected(too_long_text(key, total, bounds.total_bytes));
  // Under the default bounds one text may be as long as the whole list, so the total has already
  // caught any oversized one; this loop matters when the caller sets item_bytes below total_bytes.
  for (const auto& text : *list)
    if (text.size() > bounds.item_bytes) return std::unexpected(too_long_text(key, text.size(), bounds.item_bytes));
  return list;
}

}  // namespace vl::commands
