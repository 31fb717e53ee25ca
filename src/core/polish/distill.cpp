/*
 * Builds the model request that extracts vocabulary from pasted text and turns the answer back
 * into lexicon candidates. The prompt sets the line format of term, aliases and category, and the
 * parser splits on those same separators, so the two must change together. Parsing is lenient:
 * missing fields get defaults, and lines without a usable term are dropped without an error.
 */
#include "core/polish/distill.hpp"

#include <fmt/format.h>

#include "common/providers.hpp"
#include "common/text.hpp"

namespace vl::polish {

// The limit of 40 lines is only asked of the model; parse_distilled_terms does not enforce it.
const std::string_view kDistillSystemPrompt =
    "从文本提取高价值个人词库（人名、称呼、项目名、技术名词、标的代码）。\n"
    "每行格式：标准词|常见同音误听1,常见同音误听2|分类(person/project/finance/memo)\n"
    "最多 40 行，禁输出解释。";

namespace {

// Keeps empty pieces, so "a||b" gives "a", "" and "b", and returns the whole text as one piece
// when the separator is absent. The result therefore has at least one element. The separator must
// not be empty, or the search would stay in place forever.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    out.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> split_aliases(std::string_view field) {
  std::vector<std::string> aliases;
  // The model may write the ASCII or the full-width comma, so both split; "a,，b" gives just "a"
  // and "b".
  for (const auto& part : split(field, ","))
    for (const auto& piece : split(part, "，"))
      if (std::string alias = trim(piece); !alias.empty()) aliases.push_back(std::move(alias));
  return aliases;
}

}  // namespace

std::expected<CompletionRequest, std::string> distill_request(std::string_view raw_corpus,
                                                              LLMProvider provider,
                                                              std::string_view base_url,
                                                              std::string_view model,
                                                              std::string_view api_key,
                                                              bool pangu_spacing) {
  std::string key = trim(api_key);
  // Tested after trimming, so a key made only of blanks counts as missing.
  if (key.empty() && !is_local_endpoint(base_url))
    return std::unexpected("请先在设置页填入大模型 API Key");
  return CompletionRequest{.base_url = std::string(base_url),
                           .model = std::string(model),
                           .api_key = std::move(key),
                           .system_prompt = std::string(kDistillSystemPrompt),
                           .user_message = head_chars(raw_corpus, kDistillMaxChars),
                           .max_tokens = kDistillMaxTokens,
                           .provider = provider,
                           .pangu_spacing = pangu_spacing};
}

lexicon::LexiconCategory distilled_category(std::string_view tag) {
  // A substring match, so a tag with extra words around the category still counts;
  // "person/finance" becomes Person because that test comes first.
  const std::string t = lower(tag);
  if (t.find("person") != std::string::npos) return lexicon::LexiconCategory::Person;
  if (t.find("finance") != std::string::npos) return lexicon::LexiconCategory::Business;
  if (t.find("project") != std::string::npos) return lexicon::LexiconCategory::ProjectTech;
  return lexicon::LexiconCategory::Memo;
}

std::vector<lexicon::LexiconCandidate> parse_distilled_terms(std::string_view answer) {
  std::vector<lexicon::LexiconCandidate> out;
  for (std::string line : split(answer, "\n")) {
    if (line.ends_with('\r')) line.pop_back();
    std::vector<std::string> fields = split(line, "|");
    for (auto& field : fields) field = trim(field);
    // fields[0] exists even for a blank line, because split returns at least one piece; that empty
    // term is dropped here.
    if (char_count(fields[0]) < 2) continue;
    lexicon::LexiconCandidate candidate{.term = fields[0]};
    if (fields.size() > 1) candidate.aliases = split_aliases(fields[1]);
    // "词库|词裤,瓷库|project" gives two aliases and ProjectTech, while a bare "词库" gives no aliases and
    // Memo.
    candidate.category =
        fields.size() > 2 ? distilled_category(fields[2]) : lexicon::LexiconCategory::Memo;
    out.push_back(std::move(candidate));
  }
  return out;
}

std::string distill_banner(std::size_t added, std::size_t total) {
  return fmt::format("✨ 智能蒸馏完成：新增 {} 个专属词条（总词库 {} 词）", added, total);
}

}  // namespace vl::polish
