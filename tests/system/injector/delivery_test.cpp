#include "system/injector/delivery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/text.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_desktop.hpp"
#include "system/injector/live_typing.hpp"

namespace {

using vl::injector::Delivery;
using vl::injector::TypingStep;

struct InjectorFixture : ::testing::Test {
  std::shared_ptr<vl::test::FakeInput> input = std::make_shared<vl::test::FakeInput>();
  std::shared_ptr<vl::test::FakeClipboard> clipboard = std::make_shared<vl::test::FakeClipboard>();
  std::shared_ptr<vl::test::FakeFocus> focus = std::make_shared<vl::test::FakeFocus>();
  std::vector<std::function<void()>> spawned;
  vl::injector::Desktop desktop{
      .input = input,
      .clipboard = clipboard,
      .focus = focus,
      .pause = [this](std::chrono::milliseconds d) { input->record_pause(d); },
      .spawn = [this](std::function<void()> job) { spawned.push_back(std::move(job)); },
      .restore_grace = std::chrono::milliseconds(0),
  };
  vl::injector::InjectorState injector{vl::polish::SessionContext{.exe_name = "gedit"}};
  void SetUp() override {
    input->on_paste([this] { return clipboard->fetch_as_target(); });
    focus->set({.window = 7, .selection = {.takes_text = true}});
  }
  // The live preview as if typed into window 7.
  void preview(std::string text) {
    input->set_field(vl::polish::to_code_points(text));
    auto r = injector.record.lock();
    r->typed_text = std::move(text);
    r->target_window = 7;
  }
};

TEST(RetypePlan, ErasesAfterTheCommonPrefixAndTypesTheRest) {
  struct Case {
    const char* old_text;
    const char* new_text;
    TypingStep step;
  };
  const Case cases[] = {
      {"", "你好", {0, "你好"}},
      {"你好", "你好世界", {0, "世界"}},        // a prefix: no backspace
      {"今天天气", "明天天气好", {4, "明天天气好"}},  // first character differs
      {"abc😀", "abc", {1, ""}},                // an emoji is one character
      {"same", "same", {0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::injector::retype_plan(c.old_text, c.new_text), c.step) << c.old_text;
}

TEST_F(InjectorFixture, DeliveryPastesRetypesOrFallsBackToTheClipboard) {
  struct Case {
    const char* name;
    std::string preview;
    bool has_target;
    bool takes_text;
    std::optional<std::uint64_t> window;
    bool delivered;
    std::string field;
    int paste_chords;
  };
  const Case cases[] = {
      {"nothing typed: paste", "", true, true, 7, true, "最终文本", 1},
      {"preview is a prefix: type the rest", "最终", true, true, 7, true, "最终文本", 0},
      {"preview differs: retype", "最后文", true, true, 7, true, "最终文本", 0},
      {"no target anywhere: clipboard", "", false, false, std::nullopt, false, "", 0},
      {"focus moved to another window: clipboard, no backspace", "最后文", true, true, 9, false, "最后文", 0},
      {"the window typed into closed, nothing in front: clipboard", "最后文", true, false, std::nullopt, false,
       "最后文", 0},
  };
  for (const auto& c : cases) {
    input->clear();
    input->set_field(U"");
    injector.record.replace({.context = {.exe_name = "gedit", .has_target = c.has_target}});
    if (!c.preview.empty()) preview(c.preview);
    focus->set({.window = c.window, .selection = {.takes_text = c.takes_text}});
    EXPECT_EQ(vl::injector::deliver_final_text(desktop, injector, "最终文本") == Delivery::delivered, c.delivered)
        << c.name;
    EXPECT_EQ(input->field(), c.field) << c.name;
    EXPECT_EQ(input->paste_chords(), c.paste_chords) << c.name;
    if (!c.delivered) { EXPECT_EQ(clipboard->text(), "最终文本") << c.name; }
    if (!c.delivered) {
      for (const auto& b : input->batches())
        for (const auto& k : b) EXPECT_NE(k.vk, vl::platform::kVkBackspace) << c.name;
    }
  }
}

TEST_F(InjectorFixture, FourCharacterPreviewWithADifferentStartIsErasedThenRetyped) {
  preview("abcd");
  vl::injector::deliver_final_text(desktop, injector, "xbcd!");
  auto events = input->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::get<std::vector<vl::platform::KeyInput>>(events[0]).size(), 8u);
  EXPECT_EQ(std::get<std::chrono::milliseconds>(events[1]), std::chrono::milliseconds(6));
  EXPECT_EQ(input->field(), "xbcd!");
}

TEST(ListMarkers, DoubledMarkersCollapseAtLineStarts) {
  EXPECT_EQ(vl::injector::collapse_doubled_list_markers("1. 1. 买菜\n2. 2. 做饭"), "1. 买菜\n2. 做饭");
  EXPECT_EQ(vl::injector::collapse_doubled_list_markers("- - a\n• • b\nx 1. 1. y"), "- a\n• b\nx 1. 1. y");
}

TEST_F(InjectorFixture, ReplaceRepairsAFieldWhoseEditorDoubledTheNumbers) {
  const std::string final_text = "1. 买菜\n2. 做饭";
  {
    auto r = injector.record.lock();
    r->polish_base = "";
    r->polish_diverged = true;
    r->typed_text = final_text;
    r->target_window = 7;
  }
  input->set_field(U"1. 1. 买菜\n2. 2. 做饭");
  focus->set_element_source([this] { return std::optional<std::string>(input->field()); });
  EXPECT_EQ(vl::injector::replace_injected_text(desktop, injector, final_text), Delivery::delivered);
  EXPECT_EQ(input->paste_chords(), 1);
  EXPECT_EQ(input->field(), final_text);

  // A field with other text besides: no select-all.
  input->clear();
  input->set_field(U"旧内容\n1. 1. 买菜\n2. 2. 做饭");
  EXPECT_EQ(vl::injector::replace_injected_text(desktop, injector, final_text), Delivery::delivered);
  EXPECT_EQ(input->paste_chords(), 0) << "no select-all and paste";
}

TEST(LivePartial, StreamingAndLocalDecisions) {
  struct Step {
    const char* partial;
    std::optional<TypingStep> step;
  };
  struct Case {
    const char* name;
    bool streaming;
    std::vector<Step> steps;
    const char* typed_after;
  };
  const Case cases[] = {
      {"growing partials type only the new characters", true,
       {{"今天", TypingStep{0, "今天"}}, {"今天天气", TypingStep{0, "天气"}}}, "今天天气"},
      {"a rewritten ending: two backspaces and the new ending", true,
       {{"今天天气", TypingStep{0, "今天天气"}}, {"今天天晴好", TypingStep{1, "晴好"}}}, "今天天晴好"},
      {"trailing full stop is never typed", true,
       {{"你好。", TypingStep{0, "你好"}}, {"你好，世界", TypingStep{0, "，世界"}}}, "你好，世界"},
      {"seven or more to take back: append after the alphanumerics typed", true,
       {{"abcdefgh", TypingStep{0, "abcdefgh"}}, {"zzzzzzzzz", TypingStep{0, "z"}}}, "abcdefghz"},
      {"local decoding keeps only what two results agree on", false,
       {{"一二三四五六", TypingStep{0, "一二三四五六"}}, {"一二三四五七八", TypingStep{1, ""}}}, "一二三四五"},
      {"an empty partial types nothing", false,
       {{"", std::nullopt}, {"一二三四五六", TypingStep{0, "一二三四五六"}}}, "一二三四五六"},
  };
  for (const auto& c : cases) {
    vl::injector::InjectorRecord record{.context = {.exe_name = "gedit"}};
    for (const auto& s : c.steps) EXPECT_EQ(vl::injector::plan_live_partial(record, s.partial, c.streaming), s.step) << c.name << " / " << s.partial;
    EXPECT_EQ(record.typed_text, c.typed_after) << c.name;
  }
  vl::injector::InjectorRecord own{.context = {.exe_name = "Vocalith"}};
  EXPECT_EQ(vl::injector::plan_live_partial(own, "你好", true), std::nullopt) << "never into the program itself";
  // A partial or a polish fragment that comes after the cancel types nothing.
  vl::injector::InjectorRecord cancelled{.context = {.exe_name = "gedit"}, .typed_text = "你好", .closed = true};
  EXPECT_EQ(vl::injector::plan_live_partial(cancelled, "你好世界", true), std::nullopt);
  EXPECT_EQ(vl::injector::plan_polish_delta(cancelled, "你好世界"), std::nullopt);
  EXPECT_EQ(cancelled.typed_text, "你好");
}

TEST_F(InjectorFixture, PolishDeltasFollowThePreviewThenTakeOverWithListHoldBack) {
  preview("今天开会");
  {
    auto r = injector.record.lock();
    r->polish_base = r->typed_text;
  }
  vl::injector::type_polish_delta(desktop, injector, "今天");
  EXPECT_TRUE(input->batches().empty()) << "the answer repeats the preview";
  vl::injector::type_polish_delta(desktop, injector, "下午开会：\n1. 准备");
  EXPECT_EQ(input->field(), "今天下午开会：\n1. 准备");
  // A line start that is only a marker so far is held back until the item begins.
  vl::injector::type_polish_delta(desktop, injector, "\n2. ");
  EXPECT_EQ(input->field(), "今天下午开会：\n1. 准备\n");
  EXPECT_EQ(injector.record.lock()->pending_line_start, "2. ");
  vl::injector::type_polish_delta(desktop, injector, "汇报");
  EXPECT_EQ(input->field(), "今天下午开会：\n1. 准备\n2. 汇报");
  EXPECT_EQ(vl::injector::replace_injected_text(desktop, injector, "今天下午开会：\n1. 准备\n2. 汇报"), Delivery::delivered);
  EXPECT_EQ(input->field(), "今天下午开会：\n1. 准备\n2. 汇报");
}

bool sent_key(const vl::test::FakeInput& input, std::uint16_t vk) {
  for (const auto& b : input.batches())
    for (const auto& k : b)
      if (k.vk == vk) return true;
  return false;
}

// A typed line break runs a terminal's line (xterm takes Shift+Enter as Return): into a
// terminal, what holds one is pasted (bracketed paste keeps it from running), in an editor
// it is typed.
TEST_F(InjectorFixture, LineBreaksGoIntoATerminalOnlyByPaste) {
  struct Case {
    const char* name;
    const char* exe;
    std::string preview;
    int paste_chords;
    bool enter_typed;
  };
  const Case cases[] = {
      {"terminal, preview is the first line", "xterm", "第一行", 1, false},
      {"terminal, preview differs at its end", "kitty", "第一航", 1, false},
      {"terminal, nothing typed", "urxvt", "", 1, false},
      {"editor, preview is the first line", "gedit", "第一行", 0, true},
  };
  const std::string final_text = "第一行\n第二行";
  for (const auto& c : cases) {
    input->clear();
    input->set_field(U"");
    injector.record.replace({.context = {.exe_name = c.exe}});
    if (!c.preview.empty()) preview(c.preview);
    EXPECT_EQ(vl::injector::deliver_final_text(desktop, injector, final_text), Delivery::delivered) << c.name;
    EXPECT_EQ(input->field(), final_text) << c.name;
    EXPECT_EQ(input->paste_chords(), c.paste_chords) << c.name;
    EXPECT_EQ(sent_key(*input, vl::platform::kVkEnter), c.enter_typed) << c.name;
  }
}

TEST(LivePartial, TypingIntoATerminalStopsBeforeALineBreak) {
  vl::injector::InjectorRecord record{.context = {.window_class = "xterm XTerm"}};
  EXPECT_EQ(vl::injector::plan_live_partial(record, "第一行\n第二", true), (TypingStep{0, "第一行"}));
  EXPECT_EQ(vl::injector::plan_live_partial(record, "第一行\n第二行", true), (TypingStep{0, ""}));
  EXPECT_EQ(record.typed_text, "第一行");
}

TEST_F(InjectorFixture, StreamedPolishIntoATerminalIsHeldAtTheLineBreakAndPastedAtTheEnd) {
  injector.record.replace({.context = {.exe_name = "xterm"}});
  preview("今天");
  injector.record.lock()->polish_base = "今天";
  vl::injector::type_polish_delta(desktop, injector, "今天下午：\n1. ");
  vl::injector::type_polish_delta(desktop, injector, "开会");
  EXPECT_EQ(input->field(), "今天下午：");
  EXPECT_EQ(injector.record.lock()->typed_text, "今天下午：");
  EXPECT_EQ(vl::injector::replace_injected_text(desktop, injector, "今天下午：\n1. 开会"), Delivery::delivered);
  EXPECT_EQ(input->field(), "今天下午：\n1. 开会");
  EXPECT_EQ(input->paste_chords(), 1);
  EXPECT_FALSE(sent_key(*input, vl::platform::kVkEnter));
}

// A target that has not read keys it must read first (stopped, hung) stops the typing where
// it got: the record holds only what went out, nothing more is typed live, and the finish
// pastes the rest after it rather than type other characters.
TEST_F(InjectorFixture, ATypingThatStoppedShortLeavesTheRestToTheFinishsPaste) {
  injector.record.lock()->context.has_target = true;
  input->stop_runs_after(2);
  vl::injector::type_live_partial(desktop, injector, "你好世界", true);
  EXPECT_EQ(injector.record.lock()->typed_text, "你好");
  vl::injector::type_live_partial(desktop, injector, "你好世界，今天", true);
  EXPECT_EQ(input->field(), "你好") << "nothing more is typed live";
  input->stop_runs_after(0);  // still not reading
  EXPECT_EQ(vl::injector::deliver_final_text(desktop, injector, "你好世界，今天。"), Delivery::delivered);
  EXPECT_EQ(input->field(), "你好世界，今天。");
  EXPECT_EQ(input->paste_chords(), 1);

  // The streamed polish: a piece goes out as one run (one keymap change for its characters,
  // not one a character), which stops where the target stopped reading.
  input->clear();
  input->stop_runs_after(std::nullopt);
  injector.record.replace({.context = {.exe_name = "gedit", .has_target = true}});
  preview("今天");
  injector.record.lock()->polish_base = "今天";
  input->stop_runs_after(2);
  vl::injector::type_polish_delta(desktop, injector, "今天下午开会");
  vl::injector::type_polish_delta(desktop, injector, "，五点");
  EXPECT_EQ(input->field(), "今天下午");
  EXPECT_EQ(injector.record.lock()->typed_text, "今天下午");
  input->stop_runs_after(0);
  EXPECT_EQ(vl::injector::replace_injected_text(desktop, injector, "今天下午开会，五点。"), Delivery::delivered);
  EXPECT_EQ(input->field(), "今天下午开会，五点。");
}

// A target that stops reading through the whole finish (a stalled application): the typing
// stops short, the paste of the rest is not fetched in time, and the target reads its keys
// only after the finish. Whatever it fetches then, it ends with the text once: the clipboard
// keeps what the sent paste keys meant, nothing is written over it, and the delivery says
// whether that is the rest or all of the text.
TEST_F(InjectorFixture, ATargetStalledThroughTheFinishEndsWithTheTextOnce) {
  struct Case {
    const char* name;
    std::string preview;
    bool streamed;                       // the preview came from the streamed polish
    std::size_t typed_before_the_stall;  // characters the finish still gets out
    Delivery delivery;
    std::string on_clipboard;
  };
  const std::string final_text = "你好世界，今天。";
  const Case cases[] = {
      {"preview, a character typed, the rest pasted", "你好", false, 1, Delivery::rest_on_clipboard, "界，今天。"},
      {"streamed polish, nothing more typed", "你好", true, 0, Delivery::rest_on_clipboard, "世界，今天。"},
      {"preview erased, nothing of the text typed", "早上", false, 0, Delivery::on_clipboard, final_text},
      {"nothing typed live: the whole text pasted", "", false, 0, Delivery::on_clipboard, final_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input->clear();
    input->set_field(U"");
    input->stop_runs_after(c.typed_before_the_stall);
    input->on_paste([] { return std::optional<std::string>(); });  // read only later
    clipboard->set_text_as_user("用户的剪贴板");
    const auto writes = clipboard->writes().size();
    injector.record.replace({.context = {.exe_name = "gedit", .has_target = true}});
    if (!c.preview.empty()) preview(c.preview);
    const auto delivery = c.streamed ? vl::injector::replace_injected_text(desktop, injector, final_text)
                                     : vl::injector::deliver_final_text(desktop, injector, final_text);
    EXPECT_EQ(delivery, c.delivery);
    EXPECT_EQ(input->paste_chords(), 1);
    EXPECT_EQ(clipboard->text(), c.on_clipboard);
    EXPECT_EQ(clipboard->writes().size(), writes) << "nothing is written over the pasted text";
    // The target reads its keys at last: the paste fetches what the clipboard holds.
    input->set_field(vl::polish::to_code_points(input->field() + *clipboard->fetch_as_target()));
    EXPECT_EQ(input->field(), final_text);
  }
  input->stop_runs_after(std::nullopt);
}

// A cancel while a typing waits for its target (a window that takes pings and does not
// answer them) does not wait behind it: the typing gives way at once, and what it had not
// typed never comes.
TEST_F(InjectorFixture, ACancelEndsATypingsWaitAtOnce) {
  input->stop_runs_after(1, true);
  std::thread typing([&] { vl::injector::type_live_partial(desktop, injector, "你好世界", true); });
  for (int i = 0; i < 3000 && !input->waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(input->waiting());
  vl::injector::close_typing(injector);
  { std::lock_guard lock(injector.typing); }  // as the cancel takes it before its erase
  EXPECT_EQ(input->runs_stopped(), 1) << "the wait gave way to the cancel";
  typing.join();
  EXPECT_EQ(injector.record.lock()->typed_text, "你");
  input->stop_runs_after(std::nullopt);
  vl::injector::type_live_partial(desktop, injector, "你好世界！", true);
  EXPECT_EQ(input->field(), "你");
}

// The paste keys went nowhere (the target closed while the user spoke): nobody fetches the
// text, so the delivery reports the clipboard.
TEST_F(InjectorFixture, APasteNobodyFetchedIsDeliveredToTheClipboard) {
  input->on_paste([] { return std::optional<std::string>(); });
  clipboard->set_text_as_user("用户的剪贴板");
  EXPECT_EQ(vl::injector::deliver_final_text(desktop, injector, "最终文本"), Delivery::on_clipboard);
  EXPECT_EQ(clipboard->text(), "最终文本");
  EXPECT_FALSE(vl::injector::paste_final_text_blocking(desktop, "再来一次", {.exe_name = "gedit"}));
  EXPECT_EQ(clipboard->text(), "再来一次");
}

}  // namespace
