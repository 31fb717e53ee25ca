// Whether a dictated text may skip the language model: only short phrases without signs of
// needing it (stutter, fillers, self-correction, enumeration, percentages, a lexicon term
// that sounds present but is not written). Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "common/settings_enums.hpp"
#include "core/lexicon/lexicon_store.hpp"

namespace vl::polish {

// `text` is the transcript after the local rules; `entries` the lexicon selection of the
// prompt; `network_route` whether the recording ended on a network recognition route.
bool short_phrase_bypass_allowed(std::string_view text,
                                 const std::vector<lexicon::LexiconEntry>& entries,
                                 FormattingStyle style, bool local_recogniser_loaded,
                                 bool network_route);

}  // namespace vl::polish
