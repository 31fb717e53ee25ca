// Reading one named argument of an IPC command from its JSON arguments object. Every
// argument is required; the failure is the text the page receives:
// "invalid args `{key}` for command `{cmd}`: {reason}". A value over its bound is the one
// failure a user causes by typing or pasting (a key of thousands of characters, a text of
// megabytes): it is refused in the user's own words, naming the field, so a page can show
// the refusal as it comes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vl::commands {

// The argument error text for `key` of `cmd` with `reason`.
std::string argument_error(std::string_view cmd, std::string_view key, std::string_view reason);
// True for a text argument_error made: a malformed call, which no page makes, as opposed to a
// refusal of what the user typed.
bool is_argument_error(std::string_view error);

// Turns the JSON value of an argument into its type; the error is the reason only.
template <class T>
using ArgConverter = std::function<std::expected<T, std::string>(const Json& value)>;

// Looks `key` up (an arguments payload that is not an object, or a missing key, fails with
// the fixed reasons) and converts it; the error is the whole argument error text.
template <class T>
std::expected<T, std::string> read_arg_with(std::string_view cmd, const Json& args, std::string_view key,
                                            const ArgConverter<T>& convert);

// The bound of a text argument that names or holds one thing (a term, an alias, a key, an id,
// a base URL, a model name, a path); longer ones are refused. Long texts say their own bound.
inline constexpr std::size_t kMaxTextArgBytes = 4096;
// The try-out field's text and the texts of the bulk commands (an import's lines, a corpus).
inline constexpr std::size_t kMaxSandboxTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxBulkTextBytes = 8 * 1024 * 1024;
// A list of texts (a lexicon entry's aliases): every one travels in each snapshot, so a list
// is bounded in count and in bytes all told, far beyond what anyone types for one term.
inline constexpr std::size_t kMaxTextListItems = 64;
inline constexpr std::size_t kMaxTextListBytes = 4096;

// The refusals of a value over its bound, in the user's words: the field the argument `key`
// comes from, its size and its bound.
std::string too_long_text(std::string_view key, std::size_t bytes, std::size_t max_bytes);
// The same refusal for a value refused before it was read, from the size of the message that
// carried it: its own size is not known, so none is named.
std::string too_long_unread_text(std::string_view key, std::size_t max_bytes);
std::string too_many_text(std::string_view key, std::size_t count, std::size_t max_count);

// The bounds of one list argument: its length, each text, all texts together.
struct TextListBounds {
  std::size_t items = kMaxTextListItems;
  std::size_t item_bytes = kMaxTextListBytes;
  std::size_t total_bytes = kMaxTextListBytes;
};

// The converters of the plain argument types: a JSON string of well-formed UTF-8, true/false,
// an integer from -2147483648 to 2147483647 written without fraction or exponent, an array of
// strings (each well-formed UTF-8). None of them bounds a size.
std::expected<std::string, std::string> json_to_text(const Json& value);
std::expected<bool, std::string> json_to_bool(const Json& value);
std::expected<std::int32_t, std::string> json_to_i32(const Json& value);
std::expected<std::vector<std::string>, std::string> json_to_text_list(const Json& value);

// A text of at most kMaxTextArgBytes bytes; a longer one is refused (too_long_text), so
// nothing oversized reaches the preferences, the lexicon, the keyring or the snapshot.
std::expected<std::string, std::string> read_text(std::string_view cmd, const Json& args, std::string_view key);
// The same with its own bound, for the long texts.
std::expected<std::string, std::string> read_long_text(std::string_view cmd, const Json& args, std::string_view key,
                                                       std::size_t max_bytes);
std::expected<bool, std::string> read_bool(std::string_view cmd, const Json& args, std::string_view key);
// A flag that a page may leave out: false when the key is missing; any other value than
// true/false is the argument error.
std::expected<bool, std::string> read_optional_flag(std::string_view cmd, const Json& args, std::string_view key);
std::expected<std::int32_t, std::string> read_i32(std::string_view cmd, const Json& args, std::string_view key);
// A list of at most kMaxTextListItems texts of kMaxTextListBytes in all; longer ones are
// refused (too_many_text, too_long_text).
std::expected<std::vector<std::string>, std::string> read_text_list(std::string_view cmd, const Json& args,
                                                                    std::string_view key);
// The same within other bounds (a list of ids, which may name every entry of the lexicon).
std::expected<std::vector<std::string>, std::string> read_text_list(std::string_view cmd, const Json& args,
                                                                    std::string_view key,
                                                                    const TextListBounds& bounds);

// ---- implementation of the template ----

std::expected<const Json*, std::string> find_arg(std::string_view cmd, const Json& args, std::string_view key);

template <class T>
std::expected<T, std::string> read_arg_with(std::string_view cmd, const Json& args, std::string_view key,
                                            const ArgConverter<T>& convert) {
  auto value = find_arg(cmd, args, key);
  if (!value) return std::unexpected(argument_error(cmd, key, value.error()));
  auto converted = convert(**value);
  if (!converted) return std::unexpected(argument_error(cmd, key, converted.error()));
  return converted;
}

}  // namespace vl::commands
