#include "system/injector/typing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clipboard.hpp"
#include "support/fake_desktop.hpp"

namespace {

using vl::platform::KeyInput;
using namespace vl::platform;

KeyInput press(std::uint16_t vk) { return {.vk = vk}; }
KeyInput release(std::uint16_t vk) { return {.vk = vk, .flags = kKeyUp}; }
KeyInput unit_down(std::uint16_t u) { return {.unit = u, .flags = kKeyUnicode}; }
KeyInput unit_up(std::uint16_t u) { return {.unit = u, .flags = kKeyUnicode | kKeyUp}; }
const std::vector<KeyInput> kShiftEnter{press(kVkShift), press(kVkEnter), release(kVkEnter), release(kVkShift)};

TEST(TypingSequences, TextBecomesOneBatchPerCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<KeyInput>> batches;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"CR skipped, LF is Shift+Enter", "a\r\nb", {{unit_down('a'), unit_up('a')}, kShiftEnter, {unit_down('b'), unit_up('b')}}},
      {"BMP Chinese", "你", {{unit_down(0x4F60), unit_up(0x4F60)}}},
      {"emoji as one batch of four units", "😀",
       {{unit_down(0xD83D), unit_up(0xD83D), unit_down(0xDE00), unit_up(0xDE00)}}},
      {"invalid byte typed as U+FFFD", "\xff", {{unit_down(0xFFFD), unit_up(0xFFFD)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::injector::unicode_text_batches(c.text), c.batches) << c.name;
}

// A typing the backend stopped short tells how much of the text went out, from its start.
TEST(TypingSequences, ATypingStoppedShortTellsTheBytesThatWentOut) {
  struct Case {
    const char* text;
    std::size_t batches_sent;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"你😀好", 2, 7}, {"a\r\nb", 1, 2}, {"a\r\nb", 2, 3}, {"你好", 0, 0}, {"abc", 3, 3},
  };
  for (const auto& c : cases) {
    auto input = std::make_shared<vl::test::FakeInput>();
    input->stop_runs_after(c.batches_sent);
    vl::injector::Desktop desktop{.input = input};
    EXPECT_EQ(vl::injector::type_unicode_text(desktop, c.text), c.bytes) << c.text << " / " << c.batches_sent;
  }
}

TEST(TypingSequences, EraseSendsPressReleasePairsInOneCall) {
  auto input = std::make_shared<vl::test::FakeInput>();
  vl::injector::Desktop desktop{.input = input};
  vl::injector::erase_chars(desktop, 0);
  EXPECT_TRUE(input->batches().empty());
  vl::injector::erase_chars(desktop, 3);
  ASSERT_EQ(input->batches().size(), 1u);
  const auto batch = input->batches()[0];
  ASSERT_EQ(batch.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(batch[i], i % 2 == 0 ? press(kVkBackspace) : release(kVkBackspace));
    EXPECT_EQ(batch[i].extra_info, INJECTED_INPUT_MARKER);
  }
}

struct PasteFixture : ::testing::Test {
  std::shared_ptr<vl::test::FakeInput> input = std::make_shared<vl::test::FakeInput>();
  std::shared_ptr<vl::test::FakeClipboard> clipboard = std::make_shared<vl::test::FakeClipboard>();
  std::vector<std::function<void()>> spawned;
  vl::injector::Desktop desktop{
      .input = input,
      .clipboard = clipboard,
      .pause = [this](std::chrono::milliseconds d) { input->record_pause(d); },
      .spawn = [this](std::function<void()> job) { spawned.push_back(std::move(job)); },
      .restore_grace = std::chrono::milliseconds(0),
  };
  void SetUp() override { input->on_paste([this] { return clipboard->fetch_as_target(); }); }
};

// The screen locks while the paste waits before its keys (for the target to read the new
// clipboard): no paste keys go into the locker, and the text waits on the clipboard.
TEST_F(PasteFixture, ALockBeforeThePasteKeysSendsNoneAndKeepsTheText) {
  auto lock = std::make_shared<vl::test::FakeSessionLock>();
  desktop.session_lock = lock;
  desktop.pause = [lock](std::chrono::milliseconds) { lock->set_locked(true); };
  clipboard->set_text_as_user("user's own");
  EXPECT_FALSE(vl::injector::paste_text(desktop, "dictation", false));
  EXPECT_EQ(input->paste_chords(), 0);
  EXPECT_EQ(clipboard->text(), "dictation");
}

TEST_F(PasteFixture, PasteUsesTheTerminalChordAndGivesTheClipboardBack) {
  struct Case {
    bool terminal;
    std::vector<KeyInput> chord;
  };
  const Case cases[] = {{false, {press(kVkControl), press(kVkV), release(kVkV), release(kVkControl)}},
                        {true, {press(kVkShift), press(kVkInsert), release(kVkInsert), release(kVkShift)}}};
  for (const auto& c : cases) {
    input->clear();
    input->set_field(U"");
    spawned.clear();
    clipboard->set_text_as_user("user's text");
    vl::injector::paste_text(desktop, "你好", c.terminal);
    auto events = input->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<std::chrono::milliseconds>(events[0]), vl::injector::kPasteKeyDelay);
    EXPECT_EQ(std::get<std::vector<KeyInput>>(events[1]), c.chord);
    EXPECT_EQ(clipboard->pastes().back().also_primary, c.terminal);
    EXPECT_EQ(input->field(), "你好");
    EXPECT_TRUE(clipboard->fetched()) << "the lease expects the target's fetch before the keys go out";
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(clipboard->text(), "你好") << "restored only afterwards, on its own thread";
    spawned[0]();
    EXPECT_EQ(clipboard->text(), "user's text");
  }
}

// A trigger tap landing on the paste: the trigger's grab takes the paste keys instead of the
// window. They go only once the keyboard is free, and again when a grab took them all the
// same; a grab that keeps taking them leaves the text on the clipboard.
TEST_F(PasteFixture, PasteKeysAGrabTookGoAgainOnceTheKeyboardIsFree) {
  struct Case {
    const char* name;
    int taken;  // how many sends of the keys a grab takes
    bool delivered;
    int chords;
  };
  const Case cases[] = {{"keyboard free", 0, true, 1},
                        {"the first keys taken", 1, true, 2},
                        {"every send taken", 99, false, vl::injector::kPasteKeyAttempts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input->clear();
    input->set_field(U"");
    clipboard->set_text_as_user("user's text");
    std::uint64_t grabbed = 0;
    int waits = 0, sends = 0;
    desktop.wait_keyboard_free = [&](std::chrono::milliseconds) {
      ++waits;
      return true;
    };
    desktop.own_keys_grabbed = [&] { return grabbed; };
    input->on_paste([&]() -> std::optional<std::string> {
      if (++sends <= c.taken) {
        ++grabbed;
        return std::nullopt;
      }
      return clipboard->fetch_as_target();
    });
    EXPECT_EQ(vl::injector::paste_text(desktop, "你好", false), c.delivered);
    EXPECT_EQ(input->paste_chords(), c.chords);
    EXPECT_EQ(waits, c.chords) << "each send waits for a free keyboard first";
    EXPECT_EQ(input->field(), c.delivered ? "你好" : "");
  }
}

TEST_F(PasteFixture, RestoreLeavesWhatTheUserCopiedMeanwhile) {
  clipboard->set_text_as_user("old");
  vl::injector::paste_text(desktop, "dictation", false);
  clipboard->set_text_as_user("copied meanwhile");
  spawned.at(0)();
  EXPECT_EQ(clipboard->text(), "copied meanwhile");
}

TEST_F(PasteFixture, AClipboardThatCannotBeTakenTypesTheTextAndKeepsTheClipboard) {
  clipboard->set_text_as_user("keep me");
  clipboard->set_fail(true);
  vl::injector::paste_text(desktop, "a😀", false);
  EXPECT_EQ(input->field(), "a😀");
  EXPECT_EQ(input->paste_chords(), 0);
  EXPECT_TRUE(spawned.empty());
  clipboard->set_fail(false);
  EXPECT_EQ(clipboard->text(), "keep me");
  int pauses = 0;
  for (const auto& e : input->events()) pauses += std::holds_alternative<std::chrono::milliseconds>(e);
  EXPECT_EQ(pauses, vl::injector::kClipboardAttempts);
}

// The clipboard taken while the text is still being made: the paste only puts its text
// there, unless the user copied something since (that copy is what comes back afterwards) or
// the preparation was for the other kind of target. A preparation no paste used gives the
// clipboard back when its desktop goes; one after the paste does nothing.
TEST_F(PasteFixture, APreparedPasteOnlyPutsItsTextOnTheClipboard) {
  struct Case {
    const char* name;
    bool prepared_for_terminal, paste_into_terminal;
    const char* copied_in_between;  // null: nothing
    std::size_t fresh_takes;
    const char* clipboard_after;
  };
  const Case cases[] = {
      {"prepared, used", false, false, nullptr, 0, "user's text"},
      {"prepared for a terminal, used there", true, true, nullptr, 0, "user's text"},
      {"the user copied since: taken afresh", false, false, "copied since", 1, "copied since"},
      {"prepared for another target: taken afresh", true, false, nullptr, 1, "user's text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input->clear();
    input->set_field(U"");
    spawned.clear();
    desktop.prepared = std::make_shared<vl::injector::PreparedPaste>();
    clipboard->set_text_as_user("user's text");
    const auto takes = clipboard->pastes().size();
    vl::injector::prepare_paste(desktop, c.prepared_for_terminal);
    EXPECT_EQ(clipboard->preparations().back(), c.prepared_for_terminal);
    EXPECT_EQ(clipboard->text(), "user's text") << "nothing changes for whoever pastes meanwhile";
    if (c.copied_in_between) clipboard->set_text_as_user(c.copied_in_between);
    EXPECT_TRUE(vl::injector::paste_text(desktop, "你好", c.paste_into_terminal));
    EXPECT_EQ(input->field(), "你好");
    EXPECT_EQ(clipboard->pastes().size() - takes, c.fresh_takes);
    EXPECT_EQ(std::get<std::chrono::milliseconds>(input->events().at(0)), vl::injector::kPasteKeyDelay);
    EXPECT_TRUE(clipboard->fetched());
    ASSERT_EQ(spawned.size(), 1u);
    spawned[0]();
    desktop.prepared.reset();  // a preparation left unused goes with it
    EXPECT_EQ(clipboard->text(), c.clipboard_after);
  }
}

TEST_F(PasteFixture, APreparationGoesBackWhenNoPasteCameAndIsNotMadeAfterOne) {
  clipboard->set_text_as_user("user's text");
  vl::injector::prepare_paste(desktop, false);
  const int restores = clipboard->restores();
  desktop.prepared = std::make_shared<vl::injector::PreparedPaste>();  // the finish ended without a paste
  EXPECT_EQ(clipboard->restores(), restores + 1);
  EXPECT_EQ(clipboard->text(), "user's text");

  vl::injector::paste_text(desktop, "你好", false);
  vl::injector::prepare_paste(desktop, false);
  EXPECT_EQ(clipboard->preparations().size(), 1u) << "a paste came already";
}

// The keys went nowhere (nothing focused, the window closed) or the window ignored them:
// nobody fetches, so the dictation stays on the clipboard instead of the old text.
TEST_F(PasteFixture, APasteNobodyFetchedLeavesTheTextOnTheClipboard) {
  input->on_paste([] { return std::optional<std::string>(); });
  clipboard->set_text_as_user("old");
  EXPECT_FALSE(vl::injector::paste_text(desktop, "dictation", false));
  EXPECT_EQ(clipboard->text(), "dictation");
  EXPECT_EQ(clipboard->keeps(), 1);
  EXPECT_EQ(clipboard->restores(), 0);
  EXPECT_TRUE(spawned.empty());
}

// A clipboard whose owner never answers: taking it for a paste fails after a while (each
// attempt counted); a plain write needs no owner's answer and works.
struct SilentOwner : vl::platform::Clipboard {
  int attempts = 0;
  std::string text = "owner's text";
  std::expected<void, std::string> write_text(std::string_view t) override {
    text = std::string(t);
    return {};
  }
  std::expected<std::string, std::string> read_text() override { return text; }
  std::expected<std::unique_ptr<vl::platform::PasteLease>, std::string> begin_paste(std::string_view, bool) override {
    ++attempts;
    std::this_thread::sleep_for(vl::injector::kPasteTakeBudget + std::chrono::milliseconds(20));
    return std::unexpected("the clipboard's owner does not answer");
  }
};

// One attempt of a fraction of a second, then the text is typed; no retries that would wait
// as long again. Typed, a line break would run a terminal's line: that text goes onto the
// clipboard instead.
TEST(PasteTake, AnOwnerThatDoesNotAnswerIsNotAskedAgain) {
  struct Case {
    const char* name;
    std::string text;
    bool terminal;
    bool delivered;
    std::string field, clipboard;
  };
  const Case cases[] = {
      {"typed instead", "你好", false, true, "你好", "owner's text"},
      {"one line into a terminal: typed", "ls -l", true, true, "ls -l", "owner's text"},
      {"a line break into a terminal: clipboard", "ls\nrm -r x", true, false, "", "ls\nrm -r x"},
      {"a line break elsewhere: typed", "第一行\n第二行", false, true, "第一行\n第二行", "owner's text"},
  };
  for (const auto& c : cases) {
    auto owner = std::make_shared<SilentOwner>();
    auto input = std::make_shared<vl::test::FakeInput>();
    vl::injector::Desktop desktop{.input = input, .clipboard = owner};
    EXPECT_EQ(vl::injector::paste_text(desktop, c.text, c.terminal), c.delivered) << c.name;
    EXPECT_EQ(owner->attempts, 1) << c.name;
    EXPECT_EQ(input->field(), c.field) << c.name;
    EXPECT_EQ(owner->text, c.clipboard) << c.name;
  }
}

}  // namespace
