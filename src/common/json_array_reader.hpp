// A linear-time reader of a file that is one JSON array of records (lexicon.json,
// history.json). Each element is handed over as soon as it is complete, so memory holds one
// element at a time, and repeated object keys — which a parsed tree would silently merge —
// are reported to the caller to decide on.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl {

// What a key that occurs twice in one object means to the caller.
enum class RepeatedKey {
  ignore,        // the later value stands (as a plain parse would do)
  drop_element,  // the enclosing array element is dropped; reading goes on
  fail,          // the whole read fails
};

struct JsonArrayReader {
  // Keys kept in an element that is an object; other members are still checked for syntax and
  // repeats but never built. Empty: keep every member.
  std::span<const std::string_view> element_keys;
  // Asked for every repeated key: `depth` 1 is an element object, 2 an object inside it, ...
  std::function<RepeatedKey(std::size_t depth, std::string_view key)> on_repeated_key;
  // The file's own array is depth 1, an element object 2. A file that nests deeper fails
  // before anything deeper is built.
  std::size_t max_depth = kMaxStoredJsonDepth;
  // Each complete element in file order (not the dropped ones). Return false to stop: the read
  // then fails with that element's `error`.
  std::function<bool(Json&& element, std::string& error)> on_element;
};

struct JsonArrayReadResult {
  std::size_t elements = 0;  // elements seen, dropped ones included
  std::size_t dropped = 0;   // elements dropped for a repeated key
};

// Reads `text` as exactly one JSON array (white space around it allowed, nothing else).
// Fails with a message on malformed JSON, a top-level value that is no array ("invalid type:
// ..., expected a sequence"), a repeated key the caller called fatal ("duplicate field `k`"),
// an element the caller rejected, or nesting past `max_depth` ("nested deeper than 64
// levels"). Does not check for a byte-order mark; the caller does.
std::expected<JsonArrayReadResult, std::string> read_json_array(std::string_view text,
                                                                const JsonArrayReader& reader);

}  // namespace vl
