// JSON conventions of the program: ordered keys where order is part of a format, and
// serialisation that never throws on invalid UTF-8 (it is replaced with U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

using Json = nlohmann::ordered_json;

// Serialises compactly (indent < 0) or pretty-printed; never throws.
std::string json_dump(const Json& value, int indent = -1);
std::string json_dump(const nlohmann::json& value, int indent = -1);

// Parses one JSON document; nullopt on any syntax error (never throws).
std::optional<Json> json_parse(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace vl
