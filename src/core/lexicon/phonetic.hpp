// Phonetic keys: texts reduced to toneless pinyin and ASCII letter/digit runs, so that a term
// matches a transcript written with other characters of the same sound. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl::lexicon {

// Tokens in text order: one toneless syllable per Han character the pinyin table knows, one
// lower-cased token per run of ASCII letters and digits; everything else separates runs.
std::vector<std::string> to_pinyin_syllables(std::string_view text);

// All tokens concatenated ("张三" -> "zhangsan", "DeepSeek R1" -> "deepseekr1"); may be empty.
std::string phonetic_key(std::string_view text);

// As phonetic_key, each token folded first: zh/ch/sh -> z/c/s (else l -> n), then a final
// ing/eng/ang/ong -> in/en/an/un ("张三" -> "zansan", "龙" -> "nun").
std::string fuzzy_phonetic_key(std::string_view text);

}  // namespace vl::lexicon
