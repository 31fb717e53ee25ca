/*
 * Trims a candidate, counts its characters and checks its lower-case form against a stop list and
 * the caller's set. Both containers belong to the caller, so duplicates are caught across calls
 * that pass the same set.
 */
#include "audio/engine/context_hot_words.hpp"

#include <array>

#include "common/text_util.hpp"

namespace vl::engine {

namespace {

constexpr std::size_t kMinChars = 2;
constexpr std::size_t kMaxChars = 24;

// English words too common to help a recogniser, compared with the lower-case form.
constexpr std::array<std::string_view, 20> kStopWords{
    "the",   "this",  "that",  "when",  "what",  "with",  "from",  "into",  "over",  "these",
    "those", "where", "which", "while", "after", "under", "about", "there", "their", "before"};

// The listed words are 3 to 6 bytes long, so other lengths skip the loop; adding a shorter or
// longer word means widening this range.
bool is_stop_word(std::string_view lowered) {
  if (lowered.size() < 3 || lowered.size() > 6) return false;
  for (std::string_view word : kStopWords)
    if (word.size() == lowered.size() && word == lowered) return true;
  return false;
}

}  // namespace

void push_context_hot_word(std::vector<std::string>& words, std::unordered_set<std::string>& seen,
                           std::string_view candidate) {
  const std::string_view trimmed = lexicon::trim_white_space(candidate);
  const std::size_t chars = lexicon::char_count(trimmed);
  if (chars < kMinChars || chars > kMaxChars) return;
  std::string lowered = lexicon::unicode_lower(trimmed);
  if (seen.contains(lowered) || is_stop_word(lowered)) return;
  seen.insert(std::move(lowered));
  // "Kafka" is stored as typed, while `seen` holds "kafka" and blocks "KAFKA" later.
  words.emplace_back(trimmed);
}

}  // namespace vl::engine
