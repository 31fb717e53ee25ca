/*
 * Builds the JSON that opens a session and the smaller one for the key probe. Both share one audio
 * description, which must match the PCM that volc_queue.cpp cuts. Only the session's request
 * carries hot words and dialog context.
 */
#include "audio/volc_asr/volc_request.hpp"

#include <nlohmann/json.hpp>

#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_text.hpp"
#include "common/json.hpp"

namespace vl::volc {
namespace {

// The service expects keys in ascending byte order: nlohmann::json's std::map gives it.
using SortedJson = nlohmann::json;

SortedJson audio_description() {
  return {{"bits", 16}, {"channel", 1}, {"codec", "raw"}, {"format", "pcm"}, {"rate", 16000}};
}

}  // namespace

std::optional<std::string> next_dialog_context_item(std::string_view text) {
  std::string_view trimmed = trim_white(text);
  if (trimmed.empty()) return std::nullopt;
  // Trimming comes first, so outer white space uses none of the 120 places; a trimmed text of 200
  // characters keeps its last 120.
  return std::string(last_scalars(trimmed, kDialogItemChars));
}

std::string build_volc_request_json(std::span<const std::string> hot_words,
                                    std::span<const std::string> dialog_texts) {
  SortedJson context = SortedJson::object();
  if (!hot_words.empty()) {
    SortedJson words = SortedJson::array();
    // Keeps the front of the list, so the caller's ranking decides which words survive. The min is
    // needed because first() must not ask for more than the span holds.
    for (const auto& word : hot_words.first(std::min(hot_words.size(), kMaxHotWords))) {
      words.push_back({{"word", word}});
    }
    context["hotwords"] = std::move(words);
  }
  SortedJson items = SortedJson::array();
  for (const auto& text : dialog_texts) {
    // Counts items kept, not texts read: a blank text followed by two others still yields two
    // items.
    if (items.size() == kMaxDialogItems) break;
    if (auto item = next_dialog_context_item(text)) items.push_back({{"text", *item}});
  }
  if (!items.empty()) {
    context["context_type"] = "dialog_ctx";
    context["context_data"] = std::move(items);
  }
  SortedJson request = {{"model_name", "bigmodel"},   {"enable_itn", true},
                        {"enable_punc", true},        {"enable_ddc", true},
                        {"enable_nonstream", true},   {"show_utterances", true},
                        {"result_type", "full"}};
  // The context travels as a string holding JSON text, not as a nested object, hence the inner
  // dump. With neither hot words nor dialog items, "corpus" is left out altogether.
  if (!context.empty()) request["corpus"] = {{"context", vl::json_dump(context)}};
  SortedJson root = {{"user", {{"uid", "vocalith_windows_client"}}},
                     {"audio", audio_description()},
                     {"request", std::move(request)}};
  return vl::json_dump(root);
}

std::string build_volc_full_request(std::span<const std::string> hot_words,
                                    std::span<const std::string> dialog_texts) {
  return build_volc_frame(1, 0, 1, gzip_compress(build_volc_request_json(hot_words, dialog_texts)));
}

// Carries no "corpus" and fewer switches than a session's request.
std::string build_volc_probe_request_json() {
  SortedJson root = {
      {"audio", audio_description()},
      {"request",
       {{"enable_itn", true}, {"enable_punc", true}, {"model_name", "bigmodel"}, {"result_type", "full"}}},
      {"user", {{"uid", "vocalith_windows_probe"}}}};
  return vl::json_dump(root);
}

}  // namespace vl::volc
