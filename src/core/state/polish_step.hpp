// The polishing step of a finished dictation: whether the language model is asked at all
// (style, key, short-phrase bypass), the system prompt and the tagged user message, the
// streamed request, the fall-back to the locally corrected text and the latency the user
// sees. Blocks while the request streams: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/polish/llm_stream.hpp"
#include "core/polish/scenes.hpp"
#include "core/state/preferences.hpp"

namespace vl::state {

struct PolishInputs {
  std::string transcript;                       // final transcript, untrimmed
  std::vector<lexicon::LexiconEntry> selection;  // relevant entries, ranked
  polish::SessionContext context;
  bool rewrite = false;                         // rewriteSelection mode
  LLMConfig config;                             // provider, base URL and model as they apply
  std::string api_key;
  std::vector<std::string> recent_texts;  // polished texts of the newest records, oldest first
  bool local_loaded = false;              // the local recogniser is loaded
  bool remote_route = false;              // the recording used a network recognition route
};

struct PolishOutcome {
  std::string final_text;
  std::uint64_t latency_ms = 0;
  // The model was asked and its request failed: final_text is the local fall-back. A
  // rewrite must then leave the selection alone.
  bool request_failed = false;
};

// The streamed request: stream_polish on the shared clients in the program, a fake in tests.
// Fragments go to the observer as they arrive; a stop ends the request within ~100 ms.
using PolishRequestFn = std::function<std::expected<polish::Completion, std::string>(
    const polish::CompletionRequest& request, const polish::FragmentObserver& sink, std::stop_token stop)>;

// Runs the step to its end on the calling thread. Never fails: a failed or empty answer
// falls back to the local text.
PolishOutcome polish_dictation(const PolishInputs& inputs, const PolishRequestFn& request,
                               const polish::FragmentObserver& sink, std::stop_token stop = {});

// The user message for the model: the dictate form (scene, recent context, preceding
// text, lexicon, speech) or the rewrite form (recent context, lexicon, selection,
// instruction). Text taken from the target or the history cannot open or close one of the
// message's tags (see escape_prompt_tags). Pure.
std::string build_polish_user_message(const PolishInputs& inputs, std::string_view spoken_text);

// The lexicon part: "term(误听:a/b/c/d)" pieces joined by "；", "无" when empty. Pure.
std::string polish_lexicon_part(const std::vector<lexicon::LexiconEntry>& selection);

// `text` with the "<" of every opening or closing tag of the prompt's own tag names
// (scene, recent_context, preceding_text, lexicon, raw_speech, selected_text,
// voice_instruction; any case, spaces allowed) written as "&lt;"; other text unchanged.
std::string escape_prompt_tags(std::string_view text);

// max(180, 2 × characters of the spoken text).
std::uint64_t polish_max_tokens(std::string_view spoken_text);

}  // namespace vl::state
