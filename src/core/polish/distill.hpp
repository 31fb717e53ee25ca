// Picking the user's personal vocabulary out of pasted text with the active language
// model: the request, and the parsing of its one-term-per-line answer into candidates for
// the lexicon merge. Wiring in the command layer:
//   request = distill_request(raw, prefs provider/base/model, trimmed read_credential(...));
//   on error fail with it; else on the blocking pool stream_llm_completion(*request, clients);
//   on failure fail with its text; else n = merge_lexicon_candidates(store,
//   parse_distilled_terms(answer.text)); banner distill_banner(n, store entry count); answer n.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/polish/llm_stream.hpp"

namespace vl::polish {

inline constexpr std::size_t kDistillMaxChars = 12000;
inline constexpr std::uint64_t kDistillMaxTokens = 1200;
extern const std::string_view kDistillSystemPrompt;

// The chat request for this pasted text (its first 12,000 characters, unchanged), or
// "请先在设置页填入大模型 API Key" when the key is empty and the base is not on this machine.
std::expected<CompletionRequest, std::string> distill_request(std::string_view raw_corpus,
                                                              LLMProvider provider,
                                                              std::string_view base_url,
                                                              std::string_view model,
                                                              std::string_view api_key,
                                                              bool pangu_spacing);

// One candidate per answer line whose term has at least two characters, in order; no other
// filtering (the merge has its own rules).
std::vector<lexicon::LexiconCandidate> parse_distilled_terms(std::string_view answer);

// The category a tag names ("person", "finance", "project", else memo), tested in that order.
lexicon::LexiconCategory distilled_category(std::string_view tag);

// "✨ 智能蒸馏完成：新增 {} 个专属词条（总词库 {} 词）".
std::string distill_banner(std::size_t added, std::size_t total);

}  // namespace vl::polish
