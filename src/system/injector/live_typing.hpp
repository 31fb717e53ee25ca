// Live inline typing: the partial transcripts while the user speaks, then the streamed
// polish, typed into the target and recorded in the injector record so the final delivery
// can reconcile. The plan_* functions decide under the injector lock (pure over the
// record); the type_* functions run them and type after releasing the lock. Nothing is
// typed into a window other than the one the first character went into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "system/injector/delivery.hpp"

namespace vl::injector {

// `text` without trailing characters of "。，、！？；：.,!?;:… " (repeatedly).
std::string trim_trailing_punctuation(std::string_view text);

// What one partial transcript (after the local text rules) changes in the target; nullopt
// when nothing is typed. Updates `record` as if the step had run. A correction of fewer
// than 7 characters that erases no line feed is backspaced and retyped; a larger one only
// appends what follows the text already typed.
std::optional<TypingStep> plan_live_partial(InjectorRecord& record, std::string_view local, bool streaming);

// Plans under the injector lock, then erases (pause 4 ms) and types. Any thread.
void type_live_partial(Desktop& desktop, InjectorState& injector, std::string_view local, bool streaming);

// What one streamed polish delta changes: nullopt while the answer repeats the typed
// preview (nothing to type). Updates `record`.
std::optional<TypingStep> plan_polish_delta(InjectorRecord& record, std::string_view delta);

// True when a character may still be the start of a list marker held at a line start
// (digits, space, "*", "-", ".", "•").
bool is_list_marker_char(char32_t c);

// Types one delta of the streamed polish: the erase (pause 4 ms), then the characters,
// holding back the start of every new line while it may be a list marker. An empty delta
// types nothing. Any thread.
void type_polish_delta(Desktop& desktop, InjectorState& injector, std::string_view delta);

}  // namespace vl::injector
