/*
 * Turns JSON values into enumeration indices and hot-key records, and hot-key records back into
 * JSON. Failures travel as message strings in std::expected, and json_type_text words the
 * offending value for them. The enumeration reader is not a template: read_enum in the header
 * passes the name table in and casts the returned index to its own type. The hot-key readers check
 * every part before they fill a record, so a caller gets a complete one or an error.
 */
#include "common/settings_enums.hpp"

#include <fmt/format.h>

#include <limits>

namespace vl {

// Scalars are shown with their value, but arrays and objects only by kind, which keeps messages
// short. The default covers the library's binary and discarded values.
std::string json_type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", json_dump(value));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", json_dump(value));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json_dump(value));
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

namespace detail {

namespace {
std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The position found becomes the enumerator's value, so the name table must follow the enumerator
// order. The comparison is exact: "capsLock" gives 8 for TriggerKey, "capslock" an error.
std::expected<std::size_t, std::string> index_of(std::string_view name, const std::string_view* names,
                                                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (names[i] == name) return i;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of {}", name, expected_names(names, count)));
}
}  // namespace

std::expected<std::size_t, std::string> read_enum_index(const Json& value, const std::string_view* names,
                                                        std::size_t count) {
  if (value.is_string()) return index_of(value.get_ref<const std::string&>(), names, count);
  if (value.is_object()) {
    // Also turns away an empty object, so begin() below points at a real member.
    if (value.size() != 1)
      return std::unexpected(std::string("invalid type: map, expected a map with a single key"));
    auto it = value.begin();
    // The key is judged before its value, so an unknown name with a non-null value is reported as
    // an unknown variant.
    auto index = index_of(it.key(), names, count);
    if (!index) return index;
    if (!it.value().is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit variant", json_type_text(it.value())));
    return index;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected one of {}", json_type_text(value),
                                     expected_names(names, count)));
}

}  // namespace detail

namespace {

// Accepts 0 to 4294967295 whether the library holds the number as signed or unsigned. 4294967296
// fails both tests, and an unsigned value too large for int64 turns negative in the second and
// fails there. Floating-point numbers are refused, even 3.0.
std::expected<std::uint32_t, std::string> read_u32(const Json& value, std::string_view member) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= max)
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  return std::unexpected(fmt::format("{}: invalid value: {}, expected u32", member, json_type_text(value)));
}

std::expected<std::string, std::string> read_label(const Json& value) {
  if (!value.is_string())
    return std::unexpected(fmt::format("label: invalid type: {}, expected a string", json_type_text(value)));
  return value.get<std::string>();
}

// Shared by the object and array forms. Parts are checked in the order vkCode, modifiers, label,
// and the first bad one supplies the error.
std::expected<CustomHotkeySpec, std::string> read_parts(const Json& vk, const Json& mods, const Json& label) {
  CustomHotkeySpec spec;
  auto v = read_u32(vk, "vkCode");
  if (!v) return std::unexpected(v.error());
  auto m = read_u32(mods, "modifiers");
  if (!m) return std::unexpected(m.error());
  auto l = read_label(label);
  if (!l) return std::unexpected(l.error());
  spec.vk_code = *v;
  spec.modifiers = *m;
  spec.label = std::move(*l);
  return spec;
}

}  // namespace

// The array form is positional: [32, 5, "Ctrl + Shift + Space"] gives the default combination, 5
// being Ctrl 1 plus Shift 4. Extra members of an object are ignored, but an array must have
// exactly three elements.
std::expected<CustomHotkeySpec, std::string> read_custom_hotkey_spec(const Json& value) {
  if (value.is_object()) {
    // Presence is checked for all three before any type, so a missing label is reported even when
    // vkCode is malformed.
    for (const char* name : {"vkCode", "modifiers", "label"})
      if (!value.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
    return read_parts(value.at("vkCode"), value.at("modifiers"), value.at("label"));
  }
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected(fmt::format("invalid length {}, expected struct CustomHotkeySpec with 3 elements",
                                         value.size()));
    return read_parts(value[0], value[1], value[2]);
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct CustomHotkeySpec", json_type_text(value)));
}

// The member names must match those read_custom_hotkey_spec requires, or a saved combination could
// not be read back.
Json custom_hotkey_to_json(const CustomHotkeySpec& spec) {
  Json out = Json::object();
  out["vkCode"] = spec.vk_code;
  out["modifiers"] = spec.modifiers;
  out["label"] = spec.label;
  return out;
}

}  // namespace vl
