/*
 * Updates the lexicon from finished text in two ways: it raises the hit counts of mentioned terms,
 * and it turns a rewritten selection into a stored correction. The second path trims both texts,
 * picks a candidate pair and lets only a pair that sounds alike reach the store. That test strips
 * the shared start and end, then compares phonetic keys by edit distance.
 */
#include "core/state/rewrite_learning.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/phonetic.hpp"
#include "core/polish/scenes.hpp"
#include "common/text.hpp"

namespace vl::state {

namespace {

constexpr std::int32_t kRewriteWeight = 9;

// Levenshtein distance over bytes, kept in one row: before a cell is overwritten its old value is
// saved as the diagonal for the next column. "an" against "ang" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::size_t count_term_hits(lexicon::LexiconStore& store, const std::vector<lexicon::LexiconEntry>& selection,
                            std::string_view final_text) {
  const auto mentioned = polish::first_mentioned_terms(selection, polish::lower(final_text));
  if (mentioned.empty()) return 0;
  // The selection holds copies, so the store's own entries are found by id; an entry deleted
  // meanwhile is simply not counted.
  std::unordered_set<std::string> ids;
  for (const auto& entry : mentioned) ids.insert(entry.id);
  const std::size_t changed = store.with_write([&](std::vector<lexicon::LexiconEntry>& entries) {
    std::size_t n = 0;
    for (auto& entry : entries) {
      if (!ids.contains(entry.id)) continue;
      ++entry.hit_count;
      ++n;
    }
    return n;
  });
  // Saved after the write lock is released. The outcome is dropped, so the returned count says
  // nothing about the file.
  if (changed > 0) (void)lexicon::save_lexicon(store);
  return changed;
}

bool sounds_alike(std::string_view a, std::string_view b) {
  // Only the part that changed is compared: a sentence that keeps most of its words must
  // not pass for a correction when the changed word sounds nothing like the old one.
  std::u32string ca = polish::to_code_points(a), cb = polish::to_code_points(b);
  std::size_t head = 0;
  while (head < ca.size() && head < cb.size() && ca[head] == cb[head]) ++head;
  // The tail stops where the head ended, so no character is counted twice: "aa" against "a" has
  // head 1 and tail 0, leaving "a" against nothing.
  std::size_t tail = 0;
  while (tail < ca.size() - head && tail < cb.size() - head && ca[ca.size() - 1 - tail] == cb[cb.size() - 1 - tail])
    ++tail;
  const std::string ka = lexicon::fuzzy_phonetic_key(polish::to_utf8(std::u32string_view(ca).substr(head, ca.size() - head - tail)));
  const std::string kb = lexicon::fuzzy_phonetic_key(polish::to_utf8(std::u32string_view(cb).substr(head, cb.size() - head - tail)));
  // Without this, two empty keys would pass as alike, since 0 * 3 <= 0.
  if (ka.empty() || kb.empty()) return false;
  const std::size_t longest = std::max(ka.size(), kb.size());
  // With a longest key of 6 bytes two edits pass (6 <= 6); with 5 only one does (6 > 5); below 3
  // the keys must be equal.
  return edit_distance(ka, kb) * 3 <= longest;
}

std::optional<lexicon::LearnedCorrection> learn_from_rewrite(lexicon::LexiconStore& store,
                                                             std::string_view selected_text,
                                                             std::string_view final_text) {
  const std::string sel = polish::trim(selected_text);
  const std::string fin = polish::trim(final_text);
  if (sel.empty() || fin.empty() || sel == fin) return std::nullopt;
  // Limits count characters, not bytes, so Chinese text gets the same room as Latin.
  const std::size_t sel_chars = polish::char_count(sel), fin_chars = polish::char_count(fin);
  std::optional<lexicon::LearnedCorrection> pair;
  if (sel_chars >= 1 && sel_chars <= 12 && fin_chars >= 2 && fin_chars <= 16 && !polish::is_sentence_punct(sel) &&
      !polish::is_sentence_punct(fin)) {
    pair = lexicon::LearnedCorrection{sel, fin};
  } else {
    // Reached by longer texts, by a one-character result and by bare punctuation; the pair then
    // comes from inside the two texts, if one is found.
    pair = lexicon::find_correction(sel, fin);
  }
  // Only a misheard wording becomes an alias; "translate this" or "rename it" must not
  // make every later mention of the old words turn into the new ones.
  if (!pair || !sounds_alike(pair->wrong, pair->right)) return std::nullopt;
  // The pair is returned even when the store refuses it or the save fails; the caller tells these
  // apart by `stored` and `saved`.
  pair->stored = lexicon::upsert_lexicon_term(store, pair->right, {pair->wrong},
                                             lexicon::LexiconCategory::LearnedCorrection, kRewriteWeight, &pair->saved);
  return pair;
}

}  // namespace vl::state
