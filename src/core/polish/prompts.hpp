// The system prompts of the polishing requests: the formatter of the structured style (also
// what the provider benchmark sends), the light corrector, and the rewrite of a selection;
// plus the benchmark's fixed sample dictation.
#pragma once

#include <string_view>

namespace vl::polish {

extern const std::string_view kFormatterPrompt;       // dictate, style structured
extern const std::string_view kLightCorrectorPrompt;  // dictate, style lightPolish
extern const std::string_view kRewritePrompt;         // rewriteSelection, every style

// The tagged sample dictation the benchmark polishes.
extern const std::string_view kBenchmarkUserMessage;

}  // namespace vl::polish
