/*
 * Reduces text to tokens of sound and joins them into keys. One walk over the UTF-8 bytes yields
 * lower-cased ASCII runs and table readings in text order; the public functions differ only in
 * collecting, appending or folding each token. Keys carry no separators, so a later substring
 * match may begin or end inside a token.
 */
#include "core/lexicon/phonetic.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "core/lexicon/pinyin_table.hpp"

namespace vl::lexicon {

std::string_view pinyin_reading(char32_t c) {
  using namespace pinyin_data;
  // A direct lookup: a character in this range without a reading has syllable 0 and so returns the
  // empty text. Code points outside it take the binary search below.
  if (c >= 0x3400 && c <= 0x9FFF) return kSyllables[kDirect[c - 0x3400]];
  const SparseReading* end = kSparse + kSparseCount;
  const SparseReading* it = std::lower_bound(
      kSparse, end, c, [](const SparseReading& r, char32_t cp) { return r.code_point < cp; });
  if (it == end || it->code_point != c) return {};
  return kSyllables[it->syllable];
}

namespace {

// Walks `text` and hands every token to `emit(std::string_view)`; the shared core of the
// three public functions, so keys are built without a token list.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::string run;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  auto flush = [&] {
    if (!run.empty()) {
      emit(std::string_view(run));
      run.clear();
    }
  };
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances i past the character. Ill-formed bytes give a negative c, which falls through to
    // the last branch and ends the run.
    U8_NEXT(s, i, n, c);
    if (c >= 'A' && c <= 'Z') {
      run.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run.push_back(static_cast<char>(c));
    } else if (c >= 0x80) {
      std::string_view reading = pinyin_reading(static_cast<char32_t>(c));
      // The pending run goes out first to keep text order: "R1张" emits "r1" before "zhang". A
      // character without a reading still ends the run.
      flush();
      if (!reading.empty()) emit(reading);  // table readings are already lower case
    } else {
      flush();
    }
  }
  flush();
}

// Appends one token to `out`, folding the initial first and the final second: "zhong" becomes
// "zong", then "zun". ASCII runs pass through here too, so "llm" becomes "nlm".
void append_folded(std::string& out, std::string_view token) {
  const size_t start = out.size();
  if (token.size() >= 2 && token[1] == 'h' &&
      (token[0] == 'z' || token[0] == 'c' || token[0] == 's')) {
    out.push_back(token[0]);
    out.append(token.substr(2));
  } else if (!token.empty() && token[0] == 'l') {
    out.push_back('n');
    out.append(token.substr(1));
  } else {
    out.append(token);
  }
  // Views this token's part only, so the ending test cannot reach into tokens appended earlier.
  std::string_view folded(out.data() + start, out.size() - start);
  if (folded.size() >= 3) {
    std::string_view tail = folded.substr(folded.size() - 3);
    if (tail == "ing" || tail == "eng" || tail == "ang") {
      out.erase(out.size() - 1);  // drop the g
    } else if (tail == "ong") {
      out.resize(out.size() - 3);
      out.append("un");
    }
  }
}

}  // namespace

std::vector<std::string> to_pinyin_syllables(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view t) { tokens.emplace_back(t); });
  return tokens;
}

std::string phonetic_key(std::string_view text) {
  std::string key;
  for_each_token(text, [&](std::string_view t) { key.append(t); });
  return key;
}

std::string fuzzy_phonetic_key(std::string_view text) {
  std::string key;
  for_each_token(text, [&](std::string_view t) { append_folded(key, t); });
  return key;
}

}  // namespace vl::lexicon
