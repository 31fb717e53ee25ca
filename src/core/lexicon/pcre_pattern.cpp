/*
 * Compiles a pattern once and tests whole texts against it. A failed compile is logged and leaves
 * code_ null, which matches_whole answers with false.
 */
#include "core/lexicon/pcre_pattern.hpp"

#include <spdlog/spdlog.h>

namespace vl::lexicon {

PcrePattern::PcrePattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  if (!code_) spdlog::error("PcrePattern: pattern does not compile at offset {}", offset);
}

bool PcrePattern::matches_whole(std::string_view text) const {
  if (!code_) return false;
  MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!data) return false;
  // Both anchors are needed: with them the pattern `ab` rejects "abc", which a plain search would
  // accept.
  int rc =
      pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                  PCRE2_NO_UTF_CHECK | PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), nullptr);
  return rc >= 0;
}

}  // namespace vl::lexicon
