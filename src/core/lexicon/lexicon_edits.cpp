/*
 * Applies each edit of the entry list as one lambda run by store.with_write, and calls
 * save_lexicon after that lambda has returned. Positions, iterators and references into the list
 * are therefore used only inside the lambda that found them. Terms are looked up before the size
 * cap is tested, so a known term is reinforced even when the lexicon is full and only a new one is
 * refused. Only the merge sorts the list: an upsert puts a new term in front, and an edit does not
 * reorder by weight.
 */
#include "core/lexicon/lexicon_edits.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/lexicon/phonetic.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {

namespace {

// Trimmed, non-empty aliases that are not the term itself, in their order.
std::vector<std::string> clean_aliases(const std::vector<std::string>& aliases,
                                       std::string_view term) {
  // Repeats among the aliases pass through; only empty ones and the term itself are dropped here.
  std::vector<std::string> out;
  for (const auto& alias : aliases) {
    std::string_view trimmed = trim_white_space(alias);
    if (!trimmed.empty() && !same_term(trimmed, term)) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<LexiconEntry>::iterator find_term(std::vector<LexiconEntry>& entries,
                                              std::string_view term) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const LexiconEntry& e) { return same_term(e.term, term); });
}

// Weights only ever grow by one here; a lexicon imported often enough must not wrap around
// to the most negative weight and drop to the bottom of every ranking.
std::int32_t plus_one(std::int32_t weight) {
  return weight == std::numeric_limits<std::int32_t>::max() ? weight : weight + 1;
}

void sort_by_weight(std::vector<LexiconEntry>& entries) {
  // Stable, so entries of equal weight keep their order: terms a merge appends with weight 2 land
  // behind the older entries of weight 2.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const LexiconEntry& a, const LexiconEntry& b) { return a.weight > b.weight; });
}

}  // namespace

std::size_t merge_lexicon_candidates(LexiconStore& store,
                                     const std::vector<LexiconCandidate>& candidates,
                                     MergeReport* report) {
  // Everything that does not depend on the list is done before the lock: trimming, the
  // length test, the folded form and, once per distinct term, the phonetic key.
  struct Prepared {
    const LexiconCandidate* candidate;
    std::string_view term;
    std::string folded;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(candidates.size());
  std::unordered_map<std::string, std::string> keys;  // folded term -> phonetic key of its first form
  for (const auto& candidate : candidates) {
    const std::string_view term = trim_white_space(candidate.term);
    const std::size_t length = char_count(term);
    if (length < 2 || length > 36) continue;
    std::string folded = ascii_lower(term);
    // "React" and "react" fold to the same text, so the phonetic key is made once, from whichever
    // form comes first.
    if (auto [it, fresh] = keys.try_emplace(folded); fresh) it->second = phonetic_key(term);
    prepared.push_back({&candidate, term, std::move(folded)});
  }

  std::size_t created = 0;
  std::size_t left_out = 0;
  store.with_write([&](std::vector<LexiconEntry>& entries) {
    // The first entry of each folded term, as find_term would see it; entries only grow at
    // the end during the batch, so positions stay valid until the sort.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(entries.size() + prepared.size());
    // Owns the strings that `index` views, as `prepared` does for new terms. Neither vector may
    // reallocate once its strings are indexed: a short string keeps its characters inside the
    // object, so moving it would leave a dangling key.
    std::vector<std::string> folded_terms;
    folded_terms.reserve(entries.size());
    for (const auto& e : entries) folded_terms.push_back(ascii_lower(e.term));
    for (std::size_t i = 0; i < entries.size(); ++i) index.try_emplace(folded_terms[i], i);
    // A large batch reserves no more than the cap; the inner max keeps the request from falling
    // below the current size when the list is already past it.
    entries.reserve(std::min(entries.size() + prepared.size(), std::max(entries.size(), kMaxLexiconEntries)));
    for (const auto& p : prepared) {
      // New terms are indexed as soon as they are added. With room left, unknown "React" and
      // "react" in one batch thus give one entry, created with weight 2 and raised to 3, and count
      // once in `created`.
      if (auto it = index.find(p.folded); it != index.end()) {
        LexiconEntry& e = entries[it->second];
        e.aliases = bounded_aliases(alias_union(std::move(e.aliases), clean_aliases(p.candidate->aliases, p.term)));
        e.weight = plus_one(e.weight);
      } else if (entries.size() >= kMaxLexiconEntries) {
        ++left_out;
      } else {
        entries.push_back(new_lexicon_entry(p.term, p.candidate->aliases, keys.at(p.folded), p.candidate->category, 2));
        index.emplace(p.folded, entries.size() - 1);
        ++created;
      }
    }
    if (entries.size() >= 2) sort_by_weight(entries);
  });
  const bool saved = save_lexicon(store).has_value();
  if (report) *report = {left_out, saved};
  return created;
}

bool upsert_lexicon_term(LexiconStore& store, std::string_view term,
                         const std::vector<std::string>& aliases, LexiconCategory category,
                         std::int32_t weight, bool* saved) {
  const std::string_view trimmed = trim_white_space(term);
  // Too short a term counts as taken although nothing changes. `*saved` is not written then, nor
  // on a refusal, so the caller must set it beforehand.
  if (char_count(trimmed) < 2) return true;
  std::vector<std::string> kept = clean_aliases(aliases, trimmed);
  const bool taken = store.with_write([&](std::vector<LexiconEntry>& entries) {
    if (auto it = find_term(entries, trimmed); it != entries.end()) {
      it->aliases = bounded_aliases(alias_union(std::move(it->aliases), kept));
      // The entry keeps its stored spelling. With `weight` 8, a stored 3 becomes 8 and a stored 12
      // stays.
      it->weight = std::max(it->weight, weight);
      it->phonetic_key = phonetic_key(trimmed);
    } else if (entries.size() >= kMaxLexiconEntries) {
      return false;
    } else {
      entries.insert(entries.begin(),
                     new_lexicon_entry(trimmed, kept, phonetic_key(trimmed), category, weight));
    }
    return true;
  });
  if (taken) {
    const bool written = save_lexicon(store).has_value();
    if (saved) *saved = written;
  }
  return taken;
}

bool update_lexicon_entry(LexiconStore& store, std::string_view id, std::string_view new_term,
                          const std::vector<std::string>& new_aliases, LexiconCategory new_category,
                          std::int32_t new_weight) {
  const std::string_view term = trim_white_space(new_term);
  if (term.empty()) return false;
  const bool changed = store.with_write([&](std::vector<LexiconEntry>& entries) {
    auto edited = std::find_if(entries.begin(), entries.end(),
                               [&](const LexiconEntry& e) { return e.id == id; });
    if (edited == entries.end()) return false;
    const std::string old_term = edited->term;
    std::vector<std::string> aliases = clean_aliases(new_aliases, term);
    const bool old_is_alias = std::any_of(aliases.begin(), aliases.end(),
                                          [&](const auto& a) { return same_term(a, old_term); });
    // The old term goes first among the aliases, unless it still matches the new one, is a single
    // character or is already listed.
    if (!same_term(old_term, term) && char_count(old_term) >= 2 && !old_is_alias)
      aliases.insert(aliases.begin(), old_term);

    auto other = std::find_if(entries.begin(), entries.end(), [&](const LexiconEntry& e) {
      return e.id != id && same_term(e.term, term);
    });
    if (other == entries.end()) {
      edited->term = std::string(term);
      edited->aliases = bounded_aliases(alias_union(std::move(aliases), {}));
      edited->category = new_category;
      edited->weight = new_weight;
      edited->phonetic_key = phonetic_key(term);
    } else {
      // The other entry survives with its own id and spelling, so `id` no longer exists
      // afterwards. It gains the submitted aliases and the old term, not the aliases the edited
      // entry held before: "Reakt" edited to "react" beside an entry "React" leaves "React" with
      // the alias "Reakt".
      other->aliases = bounded_aliases(alias_union(std::move(other->aliases), aliases));
      other->category = new_category;
      other->weight = std::max(other->weight, new_weight);
      other->phonetic_key = phonetic_key(term);
      entries.erase(edited);
    }
    return true;
  });
  // A failed save is not reported: the result says only that the list in memory changed.
  if (changed) (void)save_lexicon(store);
  return changed;
}

std::size_t remove_lexicon_entries(LexiconStore& store, const std::vector<std::string>& ids) {
  // A set, so each entry costs one lookup however many ids are given; repeated or unknown ids have
  // no effect. The save below runs even when nothing was removed.
  const std::unordered_set<std::string> doomed(ids.begin(), ids.end());
  const std::size_t removed = store.with_write([&](std::vector<LexiconEntry>& entries) {
    return std::erase_if(entries, [&](const LexiconEntry& e) { return doomed.contains(e.id); });
  });
  (void)save_lexicon(store);
  return removed;
}

}  // namespace vl::lexicon
