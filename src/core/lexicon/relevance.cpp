/*
 * Scores every lexicon entry against one transcript and window title, then builds a bounded
 * selection in three passes. The transcript is reduced once to lower-case, phonetic and fuzzy
 * forms, each with a substring index, and the entries' derived keys are looked up in them. The
 * best scores go in first, then heavy entries, then, if the result is still short, the heaviest of
 * the rest. All passes share one set of ids, so an id appears once, and the result keeps the order
 * of the passes.
 */
#include "core/lexicon/relevance.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/lexicon/phonetic.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {

namespace {

constexpr std::size_t kScoredMax = 16;
// Less than 16 + 12 = 28, so after a full scored pass at most ten pinned entries still fit.
constexpr std::size_t kSelectionMax = 26;
constexpr std::size_t kPinnedWalk = 12;
constexpr std::size_t kFillTo = 10;
constexpr std::int32_t kPinnedWeight = 9;

// The fuzzy key two bytes shorter; when that cut would split the two-byte ü, the whole ü goes,
// so the shortened key is still text.
std::string_view shortened(std::string_view key) {
  // Needs a key of two bytes or more, or the subtraction wraps; the caller asks for six, which
  // leaves at least three. A key ending in "nüe" loses the e and half of the ü, then the other
  // half.
  std::string_view cut = key.substr(0, key.size() - 2);
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) == 0xC3) cut.remove_suffix(1);
  return cut;
}

// Entries of `pool` ordered by weight, heaviest first, store order among equal weights.
std::vector<const LexiconEntry*> by_weight(std::vector<const LexiconEntry*> pool) {
  std::stable_sort(pool.begin(), pool.end(), [](const LexiconEntry* a, const LexiconEntry* b) {
    return a->weight > b->weight;
  });
  return pool;
}

}  // namespace

TranscriptKeys transcript_keys(std::string_view transcript, std::string_view window_title) {
  TranscriptKeys k{unicode_lower(transcript), phonetic_key(transcript),
                   fuzzy_phonetic_key(transcript), unicode_lower(window_title)};
  // The indexes hold offsets into the finished strings beside them, so changing one of these
  // strings later means rebuilding its index.
  k.raw_lower_index = SubstringIndex(k.raw_lower);
  k.raw_key_index = SubstringIndex(k.raw_key);
  k.raw_fuzzy_index = SubstringIndex(k.raw_fuzzy);
  k.title_lower_index = SubstringIndex(k.title_lower);
  return k;
}

std::optional<long long> relevance_score(const LexiconEntry& e, const EntryKeys& d, const TranscriptKeys& k) {
  auto in_raw = [&](std::string_view needle) {
    return k.raw_lower_index.contains(k.raw_lower, needle);
  };
  auto in_key = [&](std::string_view needle) {
    return k.raw_key_index.contains(k.raw_key, needle);
  };
  auto in_fuzzy = [&](std::string_view needle) {
    return k.raw_fuzzy_index.contains(k.raw_fuzzy, needle);
  };
  // Text, alias, sound and title points add up. A term found as text (85) and by its phonetic key
  // (110) has 195; weight 9 adds 36 and gives 231. The weight bonus stops at 40 but has no lower
  // limit.
  long long total = 0;
  if (in_raw(d.term_lower)) total += 85;
  for (std::size_t i = 0; i < e.aliases.size(); ++i) {
    // An empty needle counts as found everywhere, so an empty alias would otherwise earn points in
    // any transcript.
    if (e.aliases[i].empty()) continue;
    if (in_raw(d.alias_lower[i])) {
      total += 140;
    } else if (d.alias_fuzzy[i].size() >= 3 && in_fuzzy(d.alias_fuzzy[i])) {
      total += 105;
    }
  }
  const std::string& term_fuzzy = d.term_fuzzy;
  // Only the strongest sound match counts, and the loosest test asks for the longest key, since
  // short keys easily turn up inside unrelated text. A term_fuzzy of "zansan" that is not found is
  // tried once more as "zans".
  if (e.phonetic_key.size() >= 4 && in_key(e.phonetic_key)) {
    total += 110;
  } else if (term_fuzzy.size() >= 4 && in_fuzzy(term_fuzzy)) {
    total += 98;
  } else if (term_fuzzy.size() >= 6 && in_fuzzy(shortened(term_fuzzy))) {
    total += 58;
  }
  if (!k.title_lower.empty() && k.title_lower_index.contains(k.title_lower, d.term_lower)) total += 70;
  // Nothing matched: no weight makes it a candidate. Something matched: it stays one even
  // when a negative weight brings the score to 0 or below.
  if (total < 1) return std::nullopt;
  // 64-bit: four times a 32-bit weight must not overflow.
  return total + std::min<long long>(4LL * e.weight, 40);
}

std::optional<long long> relevance_score(const LexiconEntry& e, const TranscriptKeys& k) {
  return relevance_score(e, entry_keys(e), k);
}

std::vector<LexiconEntry> select_relevant_entries(std::string_view transcript,
                                                  std::string_view window_title,
                                                  const std::vector<LexiconEntry>& entries,
                                                  const std::vector<EntryKeys>& entry_keys) {
  std::vector<LexiconEntry> selection;
  // An empty transcript selects nothing, not even pinned entries or title matches.
  if (transcript.empty() || entries.empty()) return selection;
  const TranscriptKeys keys = transcript_keys(transcript, window_title);

  struct Scored {
    const LexiconEntry* entry;
    long long score;
  };
  std::vector<Scored> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (auto score = relevance_score(entries[i], entry_keys[i], keys)) candidates.push_back({&entries[i], *score});
  // Stable, so entries with equal scores stay in store order and the cut at 16 is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });

  // The views point at ids in `entries`, not at the copies in `selection`, which move when that
  // vector grows.
  std::unordered_set<std::string_view> taken;
  auto take = [&](const LexiconEntry& e) {
    if (taken.insert(e.id).second) selection.push_back(e);
  };
  for (std::size_t i = 0; i < candidates.size() && i < kScoredMax; ++i) take(*candidates[i].entry);

  std::vector<const LexiconEntry*> pinned;
  for (const auto& e : entries)
    if (e.weight >= kPinnedWeight) pinned.push_back(&e);
  pinned = by_weight(std::move(pinned));
  // The limit counts entries looked at, not entries added: if the twelve heaviest were all taken
  // by score, this pass adds nothing.
  for (std::size_t i = 0; i < pinned.size() && i < kPinnedWalk; ++i) {
    if (selection.size() >= kSelectionMax) break;
    take(*pinned[i]);
  }

  // With three scored and two pinned entries, the five heaviest not yet taken are added. A smaller
  // lexicon simply runs out.
  if (selection.size() < kFillTo) {
    std::vector<const LexiconEntry*> all;
    all.reserve(entries.size());
    for (const auto& e : entries) all.push_back(&e);
    for (const LexiconEntry* e : by_weight(std::move(all))) {
      if (selection.size() >= kFillTo) break;
      take(*e);
    }
  }
  return selection;
}

std::vector<LexiconEntry> select_relevant_entries(std::string_view transcript,
                                                  std::string_view window_title,
                                                  const std::vector<LexiconEntry>& entries) {
  // Repeats the check of the overload below so that no keys are derived for an empty result.
  if (transcript.empty() || entries.empty()) return {};
  std::vector<EntryKeys> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(entry_keys(e));
  return select_relevant_entries(transcript, window_title, entries, keys);
}

std::vector<LexiconEntry> select_relevant_entries(const LexiconStore& store,
                                                  std::string_view transcript,
                                                  std::string_view window_title) {
  return store.with_read_keys([&](const std::vector<LexiconEntry>& entries, const std::vector<EntryKeys>& keys) {
    return select_relevant_entries(transcript, window_title, entries, keys);
  });
}

}  // namespace vl::lexicon
