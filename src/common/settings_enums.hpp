// The enumerations and the custom hot-key record that the user's preferences, the history,
// the keyboard hook, the engine and the polishing code share, with their JSON names and the
// one reading rule every reader applies (a name as a string, or {"name": null}). In the
// ground library because the keyboard hook and the recognisers below the core read them too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl {

enum class AsrProvider : std::uint8_t { volcSeedASR, openAIWhisper, localSenseVoice };
enum class LLMProvider : std::uint8_t { deepseek, volcengine, dashscope, openai, gemini, anthropic, custom };
enum class FormattingStyle : std::uint8_t { structured, lightPolish, verbatimLocal };
enum class TriggerKey : std::uint8_t {
  rightAlt, rightCtrl, leftAlt, leftCtrl, rightShift, altSpace, ctrlSpace, leftShift, capsLock, f2, custom
};
enum class TriggerBehavior : std::uint8_t { tapToggle, holdToTalk };
enum class DictationMode : std::uint8_t { dictate, rewriteSelection };

// Modifier bits of a combination: Ctrl 1, Alt 2, Shift 4, Win 8.
inline constexpr std::uint32_t kModCtrl = 1, kModAlt = 2, kModShift = 4, kModWin = 8;

// A user-defined trigger combination. The label is stored as captured, never recomputed.
struct CustomHotkeySpec {
  std::uint32_t vk_code = 32;  // Space
  std::uint32_t modifiers = kModCtrl | kModShift;
  std::string label = "Ctrl + Shift + Space";
  bool operator==(const CustomHotkeySpec&) const = default;
};

// The names of each enumeration in variant order, exactly as written in JSON.
template <class E> struct EnumNames;
template <> struct EnumNames<AsrProvider> {
  static constexpr std::array<std::string_view, 3> names{"volcSeedASR", "openAIWhisper", "localSenseVoice"};
};
template <> struct EnumNames<LLMProvider> {
  static constexpr std::array<std::string_view, 7> names{
      "deepseek", "volcengine", "dashscope", "openai", "gemini", "anthropic", "custom"};
};
template <> struct EnumNames<FormattingStyle> {
  static constexpr std::array<std::string_view, 3> names{"structured", "lightPolish", "verbatimLocal"};
};
template <> struct EnumNames<TriggerKey> {
  static constexpr std::array<std::string_view, 11> names{
      "rightAlt", "rightCtrl", "leftAlt", "leftCtrl", "rightShift", "altSpace",
      "ctrlSpace", "leftShift", "capsLock", "f2", "custom"};
};
template <> struct EnumNames<TriggerBehavior> {
  static constexpr std::array<std::string_view, 2> names{"tapToggle", "holdToTalk"};
};
template <> struct EnumNames<DictationMode> {
  static constexpr std::array<std::string_view, 2> names{"dictate", "rewriteSelection"};
};

// The JSON name of a variant.
template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The variant of an exact (case-sensitive) name; nullopt for any other text.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

namespace detail {
// Reads a name from a string or a single-member object whose value is null; the error
// names the offending value and lists the expected names.
std::expected<std::size_t, std::string> read_enum_index(const Json& value,
                                                        const std::string_view* names,
                                                        std::size_t count);
}  // namespace detail

// Reads an enumeration value: a JSON string holding one of the names, or an object with
// exactly one member named so whose value is null. Anything else fails with a message.
template <class E>
std::expected<E, std::string> read_enum(const Json& value) {
  const auto& names = EnumNames<E>::names;
  auto index = detail::read_enum_index(value, names.data(), names.size());
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// Reads a CustomHotkeySpec from an object (vkCode, modifiers, label all required) or a
// three-element array; fails with a message naming the missing member or the expected form.
std::expected<CustomHotkeySpec, std::string> read_custom_hotkey_spec(const Json& value);
// {"vkCode": .., "modifiers": .., "label": ..} in that order.
Json custom_hotkey_to_json(const CustomHotkeySpec& spec);

// A short description of a JSON value's type for reader messages ("null", "a string", ...).
std::string json_type_text(const Json& value);

}  // namespace vl
