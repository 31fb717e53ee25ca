/*
 * Turns a reply body into a JSON tree, then reads members out of it with exact types, handing
 * failures back as text. parse_strict builds the tree, and a MemberReader made by of() looks up
 * names in one object of it. The reader holds a pointer to that object, not a copy, so the tree
 * must stay alive and unchanged while the reader, or a pointer it returned, is in use. Getters
 * with a fallback use it only for an absent member; a present one of the wrong type is still an
 * error.
 */
#include "core/cloud/strict_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "common/settings_enums.hpp"

namespace vl::cloud {
namespace {

using Err = std::unexpected<std::string>;

std::string type_error(std::string_view name, const Json& value, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", name, json_type_text(value), expected);
}

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

// The caller must have checked that the value is a string, since get_ref throws on another type.
// The limit counts UTF-8 bytes, not characters, and is inclusive: two Chinese characters of three
// bytes each pass at 6 and fail at 5. With kAnyLength the test can't fail.
std::expected<std::string, std::string> bounded(std::string_view name, const Json& value, std::size_t max_bytes) {
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > max_bytes)
    return Err(fmt::format("{}: invalid length {}, expected a string of at most {} bytes", name, text.size(), max_bytes));
  return text;
}

// True for a JSON number written without fraction or exponent (the parser keeps those as
// integers; anything with a dot or exponent becomes a float).
bool is_whole(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view body) {
  // A parsed tree keeps one of two repeated members silently: watch keys while parsing.
  // Bodies here are a few hundred bytes, so the callback parse's cost does not matter.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;  // the empty key repeated counts too
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    // The stack holds one key set per open object, so a name may recur at another depth or in a
    // sibling: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false for a key already in the innermost set; only the first repeat is
        // kept for the message.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning true keeps every value in the tree; a repeat is only noted here and refused after
    // the parse, so a syntax error later in the body is reported instead of it.
    return true;
  };
  try {
    Json root = Json::parse(body, watch, true);
    // The key is the peer's text, as long as the peer chose to make it.
    if (duplicate) return Err(fmt::format("duplicate field `{}`", clip_outside_text(*duplicate, kMaxQuotedTextBytes)));
    return root;
  } catch (const Json::exception& e) {
    return Err(clip_outside_text(e.what()));
  }
}

std::expected<MemberReader, std::string> MemberReader::of(const Json& value, std::string_view record) {
  if (!value.is_object()) return Err(fmt::format("invalid type: {}, expected {}", json_type_text(value), record));
  return MemberReader(value, record);
}

const Json* MemberReader::find(std::string_view name) const {
  auto it = object_->find(name);
  return it == object_->end() ? nullptr : &*it;
}

std::expected<std::string, std::string> MemberReader::text(std::string_view name, std::size_t max_bytes) const {
  const Json* v = find(name);
  if (!v) return Err(missing(name));
  if (!v->is_string()) return Err(type_error(name, *v, "a string"));
  return bounded(name, *v, max_bytes);
}

std::expected<bool, std::string> MemberReader::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return Err(missing(name));
  if (!v->is_boolean()) return Err(type_error(name, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<double, std::string> MemberReader::number(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return Err(missing(name));
  if (!v->is_number()) return Err(type_error(name, *v, "f64"));
  return v->get<double>();
}

std::expected<const Json*, std::string> MemberReader::object(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return Err(missing(name));
  if (!v->is_object()) return Err(type_error(name, *v, "a map"));
  return v;
}

std::expected<std::string, std::string> MemberReader::text_or(std::string_view name, std::string fallback,
                                                              std::size_t max_bytes) const {
  // A present null gets past this test and is then refused by text(), so null never stands for the
  // fallback.
  if (!find(name)) return fallback;
  return text(name, max_bytes);
}

std::expected<bool, std::string> MemberReader::boolean_or(std::string_view name, bool fallback) const {
  if (!find(name)) return fallback;
  return boolean(name);
}

std::expected<double, std::string> MemberReader::number_or(std::string_view name, double fallback) const {
  if (!find(name)) return fallback;
  return number(name);
}

std::expected<std::int64_t, std::string> MemberReader::i64_or(std::string_view name, std::int64_t fallback) const {
  const Json* v = find(name);
  if (!v) return fallback;
  // The parser stores non-negative whole numbers as unsigned, and is_number_integer is true for
  // both kinds, so this branch takes the signed ones, such as -5.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // Comparing as unsigned before converting prevents a wrap to a negative: 9223372036854775807 is
  // accepted, 9223372036854775808 is an error.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return v->get<std::int64_t>();
  return Err(type_error(name, *v, "i64"));
}

std::expected<std::uint64_t, std::string> MemberReader::u64_or(std::string_view name, std::uint64_t fallback) const {
  const Json* v = find(name);
  if (!v) return fallback;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed value reaches this line: -1 is refused, while a non-negative one, possible in a tree
  // built by code, converts without loss.
  if (is_whole(*v) && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return Err(type_error(name, *v, "u64"));
}

std::expected<std::optional<std::string>, std::string> MemberReader::nullable_text(std::string_view name,
                                                                                   std::size_t max_bytes) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Err(type_error(name, *v, "a string"));
  auto text = bounded(name, *v, max_bytes);
  if (!text) return Err(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<const Json*, std::string> MemberReader::nullable_object(std::string_view name) const {
  const Json* v = find(name);
  // None is a success holding nullptr, so callers must test the pointer as well as the expected.
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Err(type_error(name, *v, "a map"));
  return v;
}

}  // namespace vl::cloud
