// Starting, cancelling and failing a dictation, and the context thread a start leaves behind.
// Each runs on the caller's thread and blocks it only for bounded desktop and sound-server
// calls; none returns a failure: a start that cannot go on ends in fail_dictation with the
// user's message. The caller must hold no lock of the state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/engine/mic_capture.hpp"
#include "core/state/app_state.hpp"

namespace vl::state {

// Points at the desktop's sound settings (the page the program itself opens), where a Linux
// user picks and enables the input device; there is no per-application microphone switch.
inline constexpr std::string_view kNoMicrophoneMessage =
    "未检测到可用麦克风，请在系统「声音设置 → 输入」中选择并启用麦克风";
inline constexpr std::string_view kNoRouteMessage =
    "尚未配置云端语音 API Key 且未安装本机离线模型，请先在「引擎与快捷键」页完成配置";

// The recognition route of a dictation, first applicable in this order.
enum class DictationRoute { cloud_channel, volc_streaming, openai_upload, local, none };
DictationRoute choose_dictation_route(const RecognitionSettings& settings, bool local_loaded);

// The working values of a start built from what was read at its beginning.
struct StartInputs {
  std::string clipboard_snippet;  // trimmed; 2 to 42 characters without a line feed, else ""
  std::string context_text;       // process, title, snippet, sandbox tail, recent texts
  std::vector<std::string> dialog_context;  // at most two non-blank texts
};
StartInputs build_start_inputs(const ForegroundApp& target, std::string_view clipboard_text,
                               std::string_view sandbox_tail, const std::vector<std::string>& recent_texts);

// The last 140 characters of `text` (all of it when shorter).
std::string sandbox_tail_of(std::string_view text);

// Starts a dictation (sandbox: into the program's own sandbox). Does nothing while one
// records or finishes, beyond bringing the hook's mirror in line.
void start_dictation(const std::shared_ptr<AppState>& state, bool sandbox);

// A sandbox start for another thread to run (the page's, which must not run it on the event
// loop): it takes its ticket in this call, so a stop or cancel that comes before that thread
// gets to it ends it, as it would end a start that has begun. Call the result once (later
// calls do nothing); dropped uncalled, it leaves nothing behind.
std::function<void()> hand_out_sandbox_start(const std::shared_ptr<AppState>& state);

// Stops the recording dictation without a record: unmutes what the program muted, ends the
// streaming feed and the engine task, empties the capture record, erases live-typed text (or
// restores the sandbox text) and shows idle. Every start on its way is stopped before it
// begins (an Esc pressed right after the trigger); a finish that runs is left to complete.
void cancel_active_dictation(const std::shared_ptr<AppState>& state);

// A stop or cancel: every start asked for until now (handed out by the hook or to the
// sandbox's thread and not run yet, or begun and not yet recording) does not begin. Call
// under the dictation-number lock, where a start checks its ticket before it records;
// takes the hook lock.
void stop_starts_on_their_way(AppState& state);

// Takes back what live typing put into the target: once the keyboard is free (the Esc that
// cancelled released), and only while the window typed into is still in front; else the
// text stays. Forgets the typed text either way. Blocks for at most 10 s.
void erase_live_preview(AppState& state, const DictationServices& services, injector::InjectorState& live);

// Ends the current dictation with the error phase and `message`; the pill hides 2.6 s later
// when a runtime is there to time it. The status banner is left as it is.
void fail_dictation(const std::shared_ptr<AppState>& state, const std::string& message);

// The keyboard hook forgets the dictation: active, held and started-by-hold cleared, the
// press generation bumped (a pending delayed start is void). Takes the hook lock.
void release_hook_dictation();

// The context thread's body for dictation number `generation`: reads the foreground and the
// selection, and stores them (switching to rewrite mode on a selection) only while that
// dictation is still the current one and records.
void capture_session_context(const std::shared_ptr<AppState>& state, uint64_t generation);

// Moves the dictation number on, so a start still on its way cannot act on the dictation
// that has just ended (cancel, failure and the finish's entry call it). The new number.
uint64_t end_dictation_generation(AppState& state);

// Through the services' phase setter when one is given (tests), else the program's.
void show_dictation_phase(AppState& state, const DictationPhase& phase);

// The desktop reads and actions of the engine: the services' functions when given (tests),
// else the platform's (focus queries, the injector's clipboard read with retries and its
// backspaces). Empty values and no action without the facility.
ForegroundApp desktop_foreground(AppState& state, const DictationServices& services);
FocusedSelectionRead desktop_selection(AppState& state, const DictationServices& services);
std::string desktop_clipboard_text(AppState& state, const DictationServices& services);
void desktop_erase(AppState& state, const DictationServices& services, std::size_t count);

// Live inline typing's record of a dictation: a new one and a new context (each under the
// record's own lock).
std::shared_ptr<injector::InjectorState> new_live_typing(const SessionContext& context);
void set_live_typing_context(injector::InjectorState& live, const SessionContext& context);

// A cancelled dictation's typing ends: no step types after this, and a step on its way has
// been sent when it returns. Whether anything was typed.
bool stop_live_typing(injector::InjectorState& live);

// What of the typing is in the window typed into: the characters typed less those the
// keyboard hook's grabs took on the way (complete once the keyboard is free, as every key
// a grab took came before the release that ended it), and that window. Forgets the typed
// text.
struct TypedInWindow {
  std::size_t count = 0;
  std::optional<std::uint64_t> window;
};
TypedInWindow take_typed_in_window(injector::InjectorState& live);

// Raises and releases the engine task's stop flag, if one is in the slot.
void stop_engine_task(EngineShared& engine);

}  // namespace vl::state

namespace vl::state {

// The microphone thread's stream hooks for the program: capture from `capture`, buffers into
// the engine's capture record, the whisper-gain switch read from the recognition settings,
// streamed audio into the streaming context. `now` as in engine::make_mic_stream_hooks.
std::function<engine::MicStreamHooks(const std::shared_ptr<EngineShared>&)> capture_mic_stream_hooks(
    std::shared_ptr<platform::AudioCapture> capture, engine::MicClock now = {});

}  // namespace vl::state
