/*
 * Runs the preference, shortcut-capture and small settings commands by name through the command
 * fixture and checks what each run leaves behind. A command's effect is read from several places:
 * the reply, the preferences in memory, the same preferences parsed again from the config file,
 * the count of emitted events, the banner and the recorded hook calls. Many tests are tables whose
 * rows run in order against one state, so a row can depend on what the row before it left. The
 * capture tests also touch the keyboard hook's process-wide record, which has to be idle again
 * when they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "audio/downloader/small_disk.hpp"
#include "commands/command_fixture.hpp"
#include "commands/preference_change.hpp"
#include "commands/shortcut_capture.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/preferences.hpp"
#include "core/state/recognition_settings.hpp"
#include "support/counting_grabs_bell.hpp"
#include "system/hotkey/hook_state.hpp"

namespace {

using vl::Json;
using vl::state::LLMConfig;

struct PreferenceCommands : vl::test::CommandFixture {
  // The guard is a temporary that lives to the end of the return expression, so the counter is
  // copied under the lock and the lock is free again when the caller goes on.
  std::uint64_t press_generation() { return vl::hotkey::hotkey_hook_state().lock()->press_generation; }
  // Reads the file anew on every call, so comparing it with preferences() checks what really
  // reached the disk. Text that does not parse is reported here; a record that parses but cannot
  // be read falls back to a default LLMConfig without a message of its own, and shows up only as a
  // mismatch in the caller's comparison.
  LLMConfig saved_preferences() {
    auto parsed = vl::json_parse(file_text(state->config_path));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? vl::state::read_preferences(*parsed).value_or(LLMConfig{}) : LLMConfig{};
  }
};

// The rows share one state, and the repeated rows count on it: the second "set_trigger_key" finds
// capsLock already chosen, yet must still save, emit once and move the hook's generation on.
TEST_F(PreferenceCommands, OneFieldCommandsStoreSaveRehookAndEmitOnce) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::function<bool(const LLMConfig&)> changed;
  };
  const Case cases[] = {
      {"trigger key", "set_trigger_key", {{"key", "capsLock"}},
       [](const LLMConfig& p) { return p.trigger_key == vl::TriggerKey::capsLock; }},
      {"same trigger key again", "set_trigger_key", {{"key", "capsLock"}},
       [](const LLMConfig& p) { return p.trigger_key == vl::TriggerKey::capsLock; }},
      {"behaviour", "set_trigger_behavior", {{"behavior", "holdToTalk"}},
       [](const LLMConfig& p) { return p.trigger_behavior == vl::TriggerBehavior::holdToTalk; }},
      {"style", "set_formatting_style", {{"style", "verbatimLocal"}},
       [](const LLMConfig& p) { return p.formatting_style == vl::FormattingStyle::verbatimLocal; }},
      {"onboarding", "complete_onboarding", Json::object(), [](const LLMConfig& p) { return p.onboarding_completed; }},
      {"onboarding twice", "complete_onboarding", Json::object(),
       [](const LLMConfig& p) { return p.onboarding_completed; }},
      {"extra keys ignored", "set_trigger_behavior", {{"behavior", "tapToggle"}, {"extra", 1}},
       [](const LLMConfig& p) { return p.trigger_behavior == vl::TriggerBehavior::tapToggle; }},
  };
  for (const auto& c : cases) {
    // With the file gone, a saved record found after the run can only come from this row's
    // command. Without this, a repeated row would pass on the file left by the row before.
    std::filesystem::remove(state->config_path);
    const auto before_emits = emitted();
    const auto before_generation = press_generation();
    auto reply = run(c.cmd, c.args);
    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.payload;
    EXPECT_EQ(reply.payload, "null") << c.name;
    EXPECT_TRUE(c.changed(preferences())) << c.name;
    EXPECT_EQ(saved_preferences(), preferences()) << c.name;
    // The count that comes with the reply and the count read afterwards must both be exactly one
    // higher, which rules out a missing emit as well as a second one.
    EXPECT_EQ(reply.emitted_before, before_emits + 1) << c.name;
    EXPECT_EQ(emitted(), before_emits + 1) << c.name;
    // Only growth is checked, not a step size, and it is measured from a value taken in this row
    // because the hook state outlives a single test.
    EXPECT_GT(press_generation(), before_generation) << c.name;
  }
  // None of these fields reaches launch at login, the recogniser or a pre-warm.
  EXPECT_TRUE(hook_calls->empty());
}

TEST_F(PreferenceCommands, ArgumentErrorsChangeNothing) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::string error;  // whole text, or its prefix when `prefix_only`
    // Set where the text after the fixed prefix is left unchecked; rows that omit it must match
    // the whole message.
    bool prefix_only = false;
  };
  // The two oversized rows build a string of 1 << 20 = 1048576 bytes, the number that their
  // messages repeat beside the limit of 4096 bytes.
  const Case cases[] = {
      {"key under another case", "set_trigger_key", {{"Key", "rightAlt"}},
       "invalid args `key` for command `set_trigger_key`: command set_trigger_key missing required key key"},
      {"unknown key name", "set_trigger_key", {{"key", "RightAlt"}},
       "invalid args `key` for command `set_trigger_key`: ", true},
      {"behaviour as number", "set_trigger_behavior", {{"behavior", 1}},
       "invalid args `behavior` for command `set_trigger_behavior`: ", true},
      {"missing style", "set_formatting_style", Json::object(),
       "invalid args `style` for command `set_formatting_style`: command set_formatting_style missing required key "
       "style"},
      {"config not a record", "update_preferences", {{"config", "x"}},
       "invalid args `config` for command `update_preferences`: ", true},
      {"config with a bad member", "update_preferences", {{"config", {{"triggerKey", "nope"}}}},
       "invalid args `config` for command `update_preferences`: ", true},
      {"config with a base URL of megabytes", "update_preferences",
       {{"config", {{"baseURL", std::string(1 << 20, 'u')}}}},
       "invalid args `config` for command `update_preferences`: baseURL: invalid value: a string of 1048576 bytes, "
       "expected at most 4096 bytes"},
      {"recognition endpoint of megabytes", "save_openai_asr_config",
       {{"baseUrl", std::string(1 << 20, 'u')}, {"model", "m"}, {"apiKey", ""}},
       "「接口地址」过长（1048576 字节，上限 4096 字节），未被采用"},
      {"sandbox text null", "set_sandbox_text", {{"text", nullptr}},
       "invalid args `text` for command `set_sandbox_text`: invalid type: null, expected a string"},
  };
  const LLMConfig before = preferences();
  std::size_t said = 0;
  // The returned counts are added up over the nine rows. The sum must be 1 and must equal
  // emitted(), so one refusal announces itself and the others stay silent.
  for (const auto& c : cases) said += expect_refused(c.cmd, c.args, c.error, c.prefix_only, c.name);
  EXPECT_EQ(preferences(), before);
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(emitted(), said);
  // No row may create the file, not even the one whose refusal emits. This holds only as long as
  // the fixture starts without a config file.
  EXPECT_FALSE(std::filesystem::exists(state->config_path));
}

TEST_F(PreferenceCommands, UpdatePreferencesReappliesOnlyWhatChanged) {
  // Stored before the table runs, so the openai row can expect "sk-openai" in its pre-warm call,
  // while the gemini row, with no key written here, expects nothing after the bar.
  ASSERT_TRUE(state->platform.credentials->write("Vocalith/openai_api_key", "VocalithUser", "sk-openai"));
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> hooks;
  };
  // Each row edits the preferences the previous row left, so reordering rows changes the expected
  // hooks. Launch at login, for example, gives "launch:1" the first time and nothing the second,
  // because the value is already true.
  const Case cases[] = {
      {"same record", [](Json&) {}, {}},
      {"launch at login on", [](Json& c) { c["launchAtLogin"] = true; }, {"launch:1"}},
      {"launch at login on again", [](Json& c) { c["launchAtLogin"] = true; }, {}},
      {"locale with a trailing space", [](Json& c) { c["speechLocale"] = "auto "; }, {"reload"}},
      {"provider and locale", [](Json& c) {
         // Two members change here, yet a single "reload" is expected, followed by "volc".
         c["asrProvider"] = "openAIWhisper";
         c["speechLocale"] = "zh";
       }, {"reload", "volc"}},
      {"polishing provider with a key", [](Json& c) {
         c["selectedProvider"] = "openai";
         c["baseURL"] = "https://api.openai.com/v1";
       }, {"llm:https://api.openai.com/v1|sk-openai"}},
      {"polishing provider without a key", [](Json& c) {
         c["selectedProvider"] = "gemini";
         c["baseURL"] = "https://g.example/v1";
       }, {"llm:https://g.example/v1|"}},
      {"launch at login off", [](Json& c) { c["launchAtLogin"] = false; }, {"launch:0"}},
  };
  for (const auto& c : cases) {
    // Starts from the complete current record so that only the edited members differ. A record
    // with members left out would set those back to their defaults, as the next test shows.
    Json config = vl::state::preferences_to_json(preferences());
    c.edit(config);
    // Drops the calls of earlier rows; the comparison below is on the whole list, so order and
    // repeats count too.
    hook_calls->clear();
    const auto before_emits = emitted();
    auto reply = run("update_preferences", {{"config", config}});
    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.payload;
    EXPECT_EQ(*hook_calls, c.hooks) << c.name;
    // The record must come back exactly as sent, so "auto " keeps its trailing space rather than
    // being trimmed.
    EXPECT_EQ(vl::state::preferences_to_json(preferences()), config) << c.name;
    EXPECT_EQ(saved_preferences(), preferences()) << c.name;
    EXPECT_EQ(reply.emitted_before, before_emits + 1) << c.name;
  }
}

// The style set first must not survive: the partial record replaces the preferences instead of
// being merged into them, so everything but enable_auto_learn equals a default LLMConfig.
TEST_F(PreferenceCommands, UpdatePreferencesTakesReaderDefaultsForMissingMembers) {
  run("set_formatting_style", {{"style", "verbatimLocal"}});
  auto reply = run("update_preferences", {{"config", {{"enableAutoLearn", false}}}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  LLMConfig expected;
  expected.enable_auto_learn = false;
  EXPECT_EQ(preferences(), expected);
  EXPECT_EQ(saved_preferences(), expected);
}

TEST_F(PreferenceCommands, FailedLaunchAtLoginKeepsTheChoice) {
  // Replaces the fixture's hook with one that fails. The command still answers ok and keeps the
  // choice in memory and on disk; the error text "no" appears only in the banner.
  ctx.hooks.set_launch_at_login = [](bool) -> std::expected<void, std::string> { return std::unexpected("no"); };
  Json config = vl::state::preferences_to_json(preferences());
  config["launchAtLogin"] = true;
  auto reply = run("update_preferences", {{"config", config}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "null");
  EXPECT_TRUE(preferences().launch_at_login);
  EXPECT_TRUE(saved_preferences().launch_at_login);
  EXPECT_EQ(banner(), "⚠️ no") << "the switch that has no effect says why";
}

// On a full disk a change lives only in memory: whatever would announce it leaves the failed
// save's banner standing instead of a success, and the pages still see the change.
TEST_F(PreferenceCommands, AChangeWhoseSaveFailedIsNotAnnouncedAsDone) {
  // Set up over the directory that holds the config file, so once the disk is full the saves made
  // by the changes below have no room.
  vl::test::SmallDisk disk(state->config_path.parent_path());
  if (!disk.is_tmpfs()) GTEST_SKIP() << "no small disk can be mounted here";
  disk.fill();
  // Asks the lexicon in memory, not its file, since the file is what could not be written.
  const auto has_term = [this](std::string_view term) {
    const auto entries = state->lexicon->entries();
    return std::ranges::any_of(entries, [&](const auto& e) { return e.term == term; });
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view unsaved;
    std::function<bool()> in_memory;
  };
  const Case cases[] = {
      {"an import",
       [&] { run("bulk_import_lexicon_lines", {{"rawText", "星河计划\n北斗导航"}, {"category", "纪要/备忘"}}); },
       vl::state::kLexiconUnsavedBanner, [&] { return has_term("星河计划"); }},
      {"a recorded trigger",
       [&] {
         // Called directly instead of through a started capture, because only the save and its
         // banner matter here.
         vl::commands::apply_captured_hotkey(state, ctx.hooks, {.preset = vl::TriggerKey::f2},
                                             std::chrono::milliseconds(0));
       },
       vl::state::kConfigUnsavedBanner, [&] { return preferences().trigger_key == vl::TriggerKey::f2; }},
      {"a provider's key and model",
       [&] {
         run("save_llm_provider_draft", {{"provider", "openai"}, {"baseUrl", ""}, {"modelName", "m9"}, {"apiKey", "sk-9"}});
       },
       vl::state::kConfigUnsavedBanner, [&] { return preferences().provider_models["openai"] == "m9"; }},
      {"the transcription endpoint",
       [&] { run("save_openai_asr_config", {{"baseUrl", ""}, {"model", "whisper-9"}, {"apiKey", ""}}); },
       vl::state::kConfigUnsavedBanner, [&] { return preferences().openai_asr_model == "whisper-9"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A success banner is planted first, so a change that leaves the banner alone fails the check
    // as surely as one that announces success.
    vl::state::set_status_banner_text(*state, "✅ 上一条横幅");
    const auto before = emitted();
    c.change();
    // Compared as a prefix, which leaves room for details after the fixed text.
    EXPECT_TRUE(banner().starts_with(c.unsaved)) << banner();
    EXPECT_GT(emitted(), before);
    EXPECT_TRUE(c.in_memory());
  }
}

// The hook's capture record is process-wide: every test leaves it idle.
struct ShortcutCapture : PreferenceCommands {
  // Runs after the test body and before the base fixture's members are destroyed, so state is
  // still usable. It also covers tests that stop early on a failed assertion.
  ~ShortcutCapture() override { vl::commands::cancel_shortcut_capture(state); }

  bool recording_flag() { return state->inner.lock()->is_recording_shortcut; }
  // Runs what the hook would run with a capture result: takes the callback out of its slot.
  void deliver(const vl::hotkey::ShortcutCaptureResult& result) {
    // Declared outside the locked block so that the callback is called after the lock is released;
    // a callback that takes the hook lock itself would otherwise block.
    std::shared_ptr<std::function<void(const vl::hotkey::ShortcutCaptureResult&)>> callback;
    {
      auto hook = vl::hotkey::hotkey_hook_state().lock();
      hook->capture_mode = false;
      // Moving the shared_ptr out leaves the slot empty, so one armed capture delivers at most one
      // result.
      callback = std::move(hook->capture_callback);
    }
    // Leaves only this helper, not the calling test, but keeps an empty pointer from being
    // dereferenced when no capture was started.
    ASSERT_TRUE(callback);
    (*callback)(result);
  }
};

TEST_F(ShortcutCapture, StartArmsTheHookAndResultsBecomeTheTrigger) {
  struct Case {
    const char* name;
    // Holds a preset or a combination; with neither, as in the last row, the capture was
    // cancelled.
    vl::hotkey::ShortcutCaptureResult result;
    vl::TriggerKey key;
    std::string banner;
  };
  vl::CustomHotkeySpec combo{0x4B, vl::kModCtrl, "Ctrl + K"};
  const Case cases[] = {
      {"preset", {vl::TriggerKey::rightCtrl, std::nullopt}, vl::TriggerKey::rightCtrl, "✅ 全局快捷键已切换为「右侧 Ctrl」"},
      {"F2 preset", {vl::TriggerKey::f2, std::nullopt}, vl::TriggerKey::f2, "✅ 全局快捷键已切换为「F2 功能键」"},
      {"combination", {std::nullopt, combo}, vl::TriggerKey::custom, "✅ 自定义全局快捷键已生效：「Ctrl + K」"},
      {"cancelled", {}, vl::TriggerKey::custom, "✅ 自定义全局快捷键已生效：「Ctrl + K」"},
  };
  // Every row arms the hook again, since deliver() empties the callback slot. The cancelled row
  // expects the key and banner of the combination row before it, so it has to stay last.
  for (const auto& c : cases) {
    const auto before_emits = emitted();
    auto reply = run("start_shortcut_capture", Json::object());
    EXPECT_EQ(reply.payload, "null") << c.name;
    EXPECT_TRUE(recording_flag()) << c.name;
    EXPECT_EQ(reply.emitted_before, before_emits + 1) << c.name;
    EXPECT_TRUE(vl::hotkey::hotkey_hook_state().lock()->capture_mode) << c.name;
    deliver(c.result);
    EXPECT_FALSE(recording_flag()) << c.name;
    EXPECT_EQ(preferences().trigger_key, c.key) << c.name;
    EXPECT_EQ(saved_preferences(), preferences()) << c.name;
    EXPECT_EQ(banner(), c.banner) << c.name;
  }
  // Checked after the cancelled row, so it also shows that cancelling leaves the stored
  // combination alone.
  EXPECT_EQ(preferences().custom_hotkey, combo);
}

// The keyboard hook tells whether the chosen combination is the program's alone; when
// another program holds it (a window manager's Alt+Space), the user reads it where the
// result of the capture shows, instead of the confirmation.
TEST_F(ShortcutCapture, ACombinationAnotherProgramHoldsIsSaidInTheBanner) {
  using vl::platform::CombinationGrab;
  vl::test::CountingGrabsBell bell;  // a running hook
  const vl::CustomHotkeySpec alt_k{0x4B, vl::kModAlt, "Alt + K"};
  const std::string warning =
      "⚠️ 快捷键「Alt + K」已被其他程序占用（例如窗口管理器）：按下时仍会开始听写，但那个程序也会响应，建议换一个快捷键";
  // The hook answered before the confirmation would have been shown.
  vl::hotkey::hotkey_hook_state().lock()->combination_grab = {
      {vl::platform::KeyGrabs::Combination{0x4B, vl::kModAlt}, CombinationGrab::held_elsewhere}};
  run("start_shortcut_capture", Json::object());
  // The hook's answer for this very combination is already recorded, so the callback must show the
  // warning straight away and not the usual confirmation.
  deliver({std::nullopt, alt_k});
  EXPECT_EQ(banner(), warning);
  EXPECT_EQ(preferences().trigger_key, vl::TriggerKey::custom) << "it is still the trigger";
  // Its report on its own thread says the same.
  vl::commands::report_trigger_grab(state, {vl::TriggerKey::custom, alt_k, {}}, CombinationGrab::held_elsewhere);
  EXPECT_EQ(banner(), warning);
  // A trigger that is the program's alone takes the warning away.
  vl::commands::report_trigger_grab(state, {vl::TriggerKey::rightAlt, {}, {}}, CombinationGrab::none);
  EXPECT_EQ(banner(), "");
  vl::commands::report_trigger_grab(state, {vl::TriggerKey::custom, {0xE8, vl::kModCtrl, "Ctrl + Key(0xE8)"}, {}},
                                    CombinationGrab::no_key);
  EXPECT_EQ(banner(), "⚠️ 当前键盘上找不到快捷键「Ctrl + Key(0xE8)」的按键，它无法开始听写，请重新录制快捷键");
  // The hook state is process-wide, so an answer left here would be seen by later tests.
  vl::hotkey::hotkey_hook_state().lock()->combination_grab.reset();
}

TEST_F(ShortcutCapture, AKeyWithoutACodeIsRefusedInTheBanner) {
  run("start_shortcut_capture", Json::object());
  // Taken after the capture has started, so the comparison at the end covers only the refused key.
  const auto before = preferences();
  vl::commands::apply_captured_hotkey(state, {}, {.unusable_key = true});
  EXPECT_EQ(banner(), vl::commands::kUnusableKeyBanner);
  EXPECT_TRUE(recording_flag()) << "the capture goes on";
  EXPECT_EQ(preferences(), before);
}

TEST_F(ShortcutCapture, CancelDisarmsTheHookAndDropsTheCallback) {
  vl::test::CountingGrabsBell bell;
  run("start_shortcut_capture", Json::object());
  EXPECT_EQ(bell.rings(), 1) << "the sleeping hook is told to take the keyboard";
  // Counts as the second ring, which makes the cancel below the third: start 1, restart 2, cancel
  // 3.
  run("start_shortcut_capture", Json::object());  // a restart replaces the callback
  const auto before_emits = emitted();
  auto reply = run("cancel_shortcut_capture", Json::object());
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(reply.emitted_before, before_emits + 1);
  EXPECT_FALSE(recording_flag());
  EXPECT_EQ(bell.rings(), 3) << "and to let it go";
  // Holds the hook lock to the end of the test body; it is released before the fixture's
  // destructor cancels the capture again.
  auto hook = vl::hotkey::hotkey_hook_state().lock();
  EXPECT_FALSE(hook->capture_mode);
  EXPECT_FALSE(hook->capture_callback);
}

TEST_F(PreferenceCommands, SmallCommands) {
  auto reply = run("set_sandbox_text", {{"text", "  第一行\n"}});
  EXPECT_EQ(reply.emitted_before, 1u);
  // The text is stored as it was sent, with leading spaces and the line break kept.
  EXPECT_EQ(state->inner.lock()->sandbox_text, "  第一行\n");
  run("set_sandbox_text", {{"text", ""}});
  EXPECT_EQ(state->inner.lock()->sandbox_text, "");

  // Nothing offered: the skipped version stays, the snapshot still goes out.
  state->inner.lock()->skipped_update_version = "1.0.0";
  reply = run("dismiss_update_banner", Json::object());
  // An absolute count: two sandbox runs and this one make 3, so every command added above shifts
  // it.
  EXPECT_EQ(reply.emitted_before, 3u);
  EXPECT_EQ(state->inner.lock()->skipped_update_version, "1.0.0");
  vl::state::AppVersionManifest offered;
  offered.version = "2.1.0";
  state->inner.lock()->available_update = offered;
  run("dismiss_update_banner", Json::object());
  EXPECT_EQ(state->inner.lock()->skipped_update_version, "2.1.0");
  // Dismissing records 2.1.0 as skipped but leaves the offer itself in the state.
  EXPECT_TRUE(state->inner.lock()->available_update.has_value());

  // The answer is null either way; a settings program that cannot be started is passed
  // over: nothing emitted, the banner untouched.
  for (bool started : {true, false}) {
    int opened = 0;
    ctx.hooks.open_sound_settings = [&] { ++opened; return started; };
    state->inner.lock()->status_banner = "旧提示";
    const auto before_emits = emitted();
    reply = run("open_windows_mic_settings", Json::object());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.payload, "null");
    // Exactly one attempt in both rounds: a failed start is not tried again.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(emitted(), before_emits) << started;
    EXPECT_EQ(state->inner.lock()->status_banner, "旧提示") << started;
  }
}

}  // namespace
