// The opening request of a streaming session: the audio description, the recognition
// switches and the dictation's context (ranked hot words and a little dialog context),
// as compact JSON with sorted keys, gzip-compressed in a full-request frame.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::volc {

inline constexpr size_t kMaxHotWords = 65;
inline constexpr size_t kMaxDialogItems = 2;
inline constexpr size_t kDialogItemChars = 120;

// The JSON text of the request (before compression); hot words are sent exactly as given.
std::string build_volc_request_json(std::span<const std::string> hot_words,
                                    std::span<const std::string> dialog_texts);
// The complete full-client-request frame (begins 11 10 11 00).
std::string build_volc_full_request(std::span<const std::string> hot_words,
                                    std::span<const std::string> dialog_texts);
// One dialog context item from a text: trimmed, cut to its last 120 characters; nullopt
// when nothing is left.
std::optional<std::string> next_dialog_context_item(std::string_view text);

// The key probe's smaller request JSON (no context, its own uid).
std::string build_volc_probe_request_json();

}  // namespace vl::volc
