// JSON conventions of the program: ordered keys where order is part of a format, and
// serialisation that never throws on invalid UTF-8 (it is replaced with U+FFFD).
#pragma once

#include <initializer_list>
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

// The program's own files nest three levels deep at most. Past this depth a stored file is
// refused before it is parsed: the JSON library copies, compares and prints values by
// recursion, so a file nested a hundred thousand deep would overflow the stack.
inline constexpr std::size_t kMaxStoredJsonDepth = 64;

// True when `text` opens more than `max_depth` arrays and objects inside one another (brackets
// inside strings do not count). A linear scan without recursion; says nothing about whether
// `text` is valid JSON.
bool json_nested_deeper_than(std::string_view text, std::size_t max_depth);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Texts that come from outside (a server's error message, release notes) and end up in the
// banner and every snapshot are cut here, so a hostile or broken peer cannot flood the pages.
inline constexpr std::size_t kMaxOutsideMessageBytes = 1024;
// Release notes, the one long text a server sends on purpose.
inline constexpr std::size_t kMaxOutsideNotesBytes = 64 * 1024;

// Values a server hands over to be kept (and sent to the pages with every state update). A
// value longer than any real one of its kind makes the whole record unreadable instead of
// being cut: a cut address, id or token would be a wrong value, not a shorter one.
// A version, tag, release name, date, file name, hash, account id, e-mail address, session
// id or status.
inline constexpr std::size_t kMaxOutsideNameBytes = 256;
// A download or sign-in page address (signed download links run to a few hundred bytes).
inline constexpr std::size_t kMaxOutsideUrlBytes = 4096;
// A login token.
inline constexpr std::size_t kMaxOutsideTokenBytes = 16 * 1024;
// A peer's address or an archive's entry name quoted inside a message.
inline constexpr std::size_t kMaxQuotedTextBytes = 256;

// `text` sanitised, and when longer than `max_bytes` cut at a character boundary to at most
// `max_bytes` bytes including a closing "…". Never fails.
std::string clip_outside_text(std::string_view text, std::size_t max_bytes = kMaxOutsideMessageBytes);

// A text a peer sent back (an error body, a refusal's message), made fit to log and show:
// each of `secrets` (the keys or token sent to that peer; trimmed) is replaced wherever it
// occurs by "***", since services repeat the Authorization header in their refusals; then
// cut as clip_outside_text does. Never fails. Secrets shorter than kMinHiddenSecretBytes are
// left alone: no issued key is that short, and hiding one would garble ordinary words.
inline constexpr std::size_t kMinHiddenSecretBytes = 8;
std::string peer_text(std::string_view text, std::initializer_list<std::string_view> secrets,
                      std::size_t max_bytes = kMaxOutsideMessageBytes);

}  // namespace vl
