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

// Texts that come from outside (a server's error message, release notes) and end up in the
// banner and every snapshot are cut here, so a hostile or broken peer cannot flood the pages.
inline constexpr std::size_t kMaxOutsideMessageBytes = 1024;

// `text` sanitised, and when longer than `max_bytes` cut at a character boundary to at most
// `max_bytes` bytes including a closing "…". Never fails.
std::string clip_outside_text(std::string_view text, std::size_t max_bytes = kMaxOutsideMessageBytes);

}  // namespace vl
