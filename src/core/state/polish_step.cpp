/*
 * Turns a final transcript into the text to deliver, in three stages: local rules, the decision
 * whether to ask the model, and the request with its fall-back. The locally corrected text is made
 * first, because it is both what the model is sent and what stands in when the model is skipped or
 * fails. The message builders cut and escape the surrounding text before wrapping it in tags. The
 * only state kept between calls is a compiled pattern.
 */
#include "core/state/polish_step.hpp"

#include <chrono>

#include "core/polish/bypass.hpp"
#include "core/polish/local_rules.hpp"
#include "core/polish/prompts.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "core/state/credentials.hpp"

namespace vl::state {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAliasesShown = 4;
constexpr std::size_t kPrecedingChars = 120;
constexpr std::size_t kRecentChars = 110;
constexpr std::size_t kRecentTexts = 2;
// The floor of the answer's budget; from 91 spoken characters on, twice the length is larger.
constexpr std::uint64_t kMinMaxTokens = 180;
constexpr std::string_view kNone = "无";

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  // Cast to unsigned, a negative span would become an enormous latency.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string tagged(std::string_view tag, std::string_view content) {
  std::string out;
  // The 5 are the brackets and the slash: "<scene>x</scene>" is 1 + 2 × 5 + 5 = 16 bytes.
  out.reserve(content.size() + 2 * tag.size() + 5);
  out.append("<").append(tag).append(">").append(content).append("</").append(tag).append(">");
  return out;
}

std::string preceding_part(const polish::SessionContext& context) {
  const std::string trimmed = polish::trim(context.element_text);
  // A blank field is sent as the placeholder, so the tag never stands empty.
  if (trimmed.empty()) return std::string(kNone);
  return polish::tail_chars(trimmed, kPrecedingChars);
}

std::string recent_part(const std::vector<std::string>& recent_texts) {
  const auto usable = polish::recent_context_text(recent_texts, kRecentTexts);
  std::string joined;
  for (const auto& text : usable) {
    if (!joined.empty()) joined += " ｜ ";
    joined += text;
  }
  if (joined.empty()) return std::string(kNone);
  // The limit covers the joined line, separators included, not each text by itself.
  return polish::tail_chars(joined, kRecentChars);
}

// A rewrite takes its own prompt whatever the style. For dictation, verbatimLocal has already
// returned in polish_dictation, before a prompt is needed.
std::string_view system_prompt(const PolishInputs& inputs) {
  if (inputs.rewrite) return polish::kRewritePrompt;
  return inputs.config.formatting_style == FormattingStyle::structured ? polish::kFormatterPrompt
                                                                       : polish::kLightCorrectorPrompt;
}

}  // namespace

std::string escape_prompt_tags(std::string_view text) {
  // Only the tags of this message are neutralised, so code and maths with "<" pass as they are.
  static const polish::Regex tag_open = polish::Regex::fixed(
      R"((?i)<(?=\s*/?\s*(?:scene|recent_context|preceding_text|lexicon|raw_speech|selected_text|voice_instruction)\b))");
  // The lookahead matches the "<" alone, so the rest of the tag stays readable: "</Scene>" becomes
  // "&lt;/Scene>", while "<scenery>" is left as it is, since the name must end at a word boundary.
  return tag_open.replace_all(text, "&lt;");
}

std::string polish_lexicon_part(const std::vector<lexicon::LexiconEntry>& selection) {
  if (selection.empty()) return std::string(kNone);
  std::string out;
  for (const auto& entry : selection) {
    if (!out.empty()) out += "；";
    out += entry.term;
    // A term without aliases gets no brackets: A with none and B with x and y give "A；B(误听:x/y)".
    if (entry.aliases.empty()) continue;
    out += "(误听:";
    for (std::size_t i = 0; i < entry.aliases.size() && i < kAliasesShown; ++i) {
      if (i > 0) out += "/";
      out += entry.aliases[i];
    }
    out += ")";
  }
  return out;
}

std::uint64_t polish_max_tokens(std::string_view spoken_text) {
  // 50 characters give 180, since 100 is below the floor; 200 characters give 400.
  return std::max<std::uint64_t>(kMinMaxTokens, 2 * polish::char_count(spoken_text));
}

std::string build_polish_user_message(const PolishInputs& inputs, std::string_view spoken_text) {
  // Each part is escaped before it is wrapped; escaping the finished message would break its own
  // tags as well.
  const std::string recent = escape_prompt_tags(recent_part(inputs.recent_texts));
  const std::string lexicon = escape_prompt_tags(polish_lexicon_part(inputs.selection));
  const std::string spoken = escape_prompt_tags(spoken_text);
  if (inputs.rewrite) {
    // The selection goes in whole, unlike the preceding text of the dictate form, which is cut to
    // kPrecedingChars.
    return tagged("recent_context", recent) + "\n" + tagged("lexicon", lexicon) + "\n" +
           tagged("selected_text", escape_prompt_tags(inputs.context.selected_text)) + "\n" +
           tagged("voice_instruction", spoken);
  }
  return tagged("scene", polish::scene_name(inputs.context)) + "\n" + tagged("recent_context", recent) + "\n" +
         tagged("preceding_text", escape_prompt_tags(preceding_part(inputs.context))) + "\n" +
         tagged("lexicon", lexicon) + "\n" + tagged("raw_speech", spoken);
}

PolishOutcome polish_dictation(const PolishInputs& inputs, const PolishRequestFn& request,
                               const polish::FragmentObserver& sink, std::stop_token stop) {
  const auto start = Clock::now();
  const std::string transcript = polish::trim(inputs.transcript);
  // A blank transcript ends here with an empty text, latency 0 and request_failed false; the model
  // is not asked.
  if (transcript.empty()) return {};
  const LLMConfig& config = inputs.config;
  const polish::TextRuleSwitches switches{.strip_trailing_period = config.strip_trailing_period_in_chat_apps,
                                          .pangu_spacing = config.enable_pangu_spacing};
  const std::string spoken =
      polish::apply_local_text_rules(transcript, inputs.selection, inputs.context, switches, false);
  const std::string key = polish::trim(inputs.api_key);
  // Runs only on the paths that return the local text; the model is sent `spoken` without this
  // punctuation step.
  auto local_result = [&] { return polish::normalize_punctuation_for_target(spoken, inputs.context, switches); };

  // A rewrite skips all these shortcuts: its local text would be the spoken instruction, which is
  // no replacement for the selection.
  if (!inputs.rewrite) {
    if (config.formatting_style == FormattingStyle::verbatimLocal) return {local_result(), 0};
    // A missing key rules out the request only for a remote address; a local endpoint is asked
    // without one.
    if (key.empty() && !is_local_endpoint(config.base_url)) return {local_result(), 0};
    if (config.enable_fast_bypass_for_short_phrases &&
        polish::short_phrase_bypass_allowed(spoken, inputs.selection, config.formatting_style, inputs.local_loaded,
                                            inputs.remote_route)) {
      // The text is made before the clock is read, so the latency includes that work.
      std::string text = local_result();
      return {std::move(text), elapsed_ms(start)};
    }
  }

  polish::CompletionRequest call{.base_url = config.base_url,
                                 .model = config.model_name,
                                 .api_key = key,
                                 .system_prompt = std::string(system_prompt(inputs)),
                                 .user_message = build_polish_user_message(inputs, spoken),
                                 .max_tokens = polish_max_tokens(spoken),
                                 .provider = config.selected_provider,
                                 .pangu_spacing = config.enable_pangu_spacing};
  // Starts as a failure, so an empty `request` takes the same fall-back as a request that failed.
  std::expected<polish::Completion, std::string> answer = std::unexpected(std::string("no polishing client"));
  if (request) answer = request(call, sink, stop);
  if (!answer) {
    std::string text = local_result();
    return {std::move(text), elapsed_ms(start), true};
  }
  // The guard compares the answer with the spoken words. In a rewrite those are an instruction,
  // not the text being polished, so the answer is taken as it is.
  const std::string candidate =
      inputs.rewrite ? answer->text : polish::guard_against_translation(spoken, answer->text);
  // The latency is the time to the first token when one was recorded: a first token at 300 ms in
  // an answer lasting 1200 ms reports 300. A 0 means none was recorded, and the whole elapsed time
  // is used.
  PolishOutcome out{polish::normalize_punctuation_for_target(candidate, inputs.context, switches),
                    answer->first_token_ms != 0 ? answer->first_token_ms : elapsed_ms(start)};
  if (out.final_text.empty()) out.final_text = spoken;
  return out;
}

}  // namespace vl::state
