// The engine's live-text callback and the streamed polish's sink: partial transcripts and
// polish fragments typed into the dictation's target (or shown in the sandbox for a
// dictation into the program's own window), through the injector record of the dictation.
// Nothing is typed in rewrite-selection mode or with live inline typing off.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/state/app_state.hpp"
#include "system/injector/injector_state.hpp"

namespace vl::state {

// What the finish pipeline hands to the streamed polish for one dictation.
struct LiveTypingSink {
  std::string sandbox_base;  // the sandbox text when the dictation started
  std::shared_ptr<AppState> state;
  std::shared_ptr<std::atomic<bool>> live_typed = std::make_shared<std::atomic<bool>>(false);
  injector::InjectorPtr injector;
  bool own_window = false;
  bool live_inline = false;
  bool has_target = false;
};

// The engine's live-text callback: counts the partial's visible characters for the pill and,
// with live inline typing on, types the difference into the target (or shows it in the
// sandbox). A partial arriving after the recording ended is dropped. `definite` is not used.
// Runs on the recogniser's thread or task; blocking while it types.
void apply_live_transcript(const std::shared_ptr<AppState>& state, std::string_view partial, bool definite);

// One fragment of the streamed polish (`first` for the answer's first one). Blocking while it
// types; call with no lock held.
void inject_stream_delta(const LiveTypingSink& sink, std::string_view delta, bool first);

}  // namespace vl::state
