// Live typing into a Chromium text area: many short runs of Chinese one after another, as the
// live partials and the streamed pieces of a dictation type them, each with characters the
// spare keycodes do not hold yet, so every run points spares at new characters. The page puts
// its text into its title, which is read back after each run; every run must arrive exactly.
// Chromium starts once for the whole binary (it takes seconds). Run inside scripts/with-desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "desktop_apps.hpp"
#include "platform/linux/platform_linux.hpp"
#include "system/injector/typing.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::wait_until;

constexpr std::string_view kMark = vl::test::ChromiumTextArea::kMark;

// Processes that keep every core busy while they live.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      const pid_t p = fork();
      if (p == 0) {
        volatile unsigned long spins = 0;
        while (true) spins = spins + 1;
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

struct Backends {
  std::shared_ptr<vl::platform::SyntheticInput> input = vl::platform::make_xtest_input();
  std::shared_ptr<vl::platform::FocusQueries> focus = vl::platform::make_x11_focus_queries();
};

struct Machine {
  const char* name;
  bool busy = false;
};

class TypedIntoChromium : public ::testing::TestWithParam<Machine> {
 protected:
  static void SetUpTestSuite() {
    backends_ = new Backends;
    chromium_ = new vl::test::ChromiumTextArea;
  }
  static void TearDownTestSuite() {
    delete chromium_;
    delete backends_;
    chromium_ = nullptr;
    backends_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(backends_->input && backends_->focus) << "no X server";
    ASSERT_TRUE(chromium_->running()) << "chromium is not installed";
    // The first start of a profile takes long on a busy machine.
    ASSERT_TRUE(wait_until([&] { return title().starts_with(kMark); }, 60s)) << "title: " << title();
    ASSERT_NO_FATAL_FAILURE(clear());
  }

  std::string title() { return backends_->focus->foreground_app_info().window_title; }

  // Empties the text area, once it shows it takes keys: a new window gets the keyboard focus
  // only some time after its page has its title.
  void clear() {
    const auto probe = vl::injector::unicode_text_batches("x");
    ASSERT_TRUE(wait_until(
        [&] {
          backends_->input->send_batches(probe, {});
          return wait_until([&] { return title().starts_with(kMark) && title().ends_with("x"); }, 1s);
        },
        30s))
        << "title: " << title();
    backends_->input->send_input(vl::injector::chord_inputs(vl::platform::kVkControl, vl::platform::kVkA));
    backends_->input->send_input(vl::injector::erase_inputs(1));
    ASSERT_TRUE(wait_until([&] { return title() == kMark; }, 10s)) << "title: " << title();
  }

  // Types one run as the live typing does (one batch per character) and gives what the text
  // area holds once it is what it should be, or after a while.
  std::string type_run(const std::string& piece, const std::string& before) {
    const auto batches = vl::injector::unicode_text_batches(piece);
    EXPECT_EQ(backends_->input->send_batches(batches, {}), batches.size());
    const std::string expected = std::string(kMark) + before + piece;
    std::string got;
    wait_until(
        [&] {
          got = title();
          return got == expected;
        },
        3s);
    return vl::test::ChromiumTextArea::text_from_title(got).value_or("[" + got + "]");
  }

  static inline Backends* backends_ = nullptr;
  static inline vl::test::ChromiumTextArea* chromium_ = nullptr;
};

// Characters far apart in the table, so a run seldom finds one on a spare already.
std::string fresh_chinese(std::size_t run, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += vl::polish::to_utf8(static_cast<char32_t>(0x4E00 + (run * 7 + i) * 37 % 0x5000));
  }
  return out;
}

// Chromium hears of a keymap change apart from its keys: typed without waiting for it to take
// the change in, the first character of about every other run comes out as the character its
// spare held before (or not at all).
TEST_P(TypedIntoChromium, ShortRunsOfNewCharactersArriveExactly) {
  std::optional<BusyCores> busy;
  if (GetParam().busy) busy.emplace();
  constexpr std::size_t kRuns = 60;
  std::size_t wrong = 0;
  std::string text, report;
  for (std::size_t run = 0; run < kRuns; ++run) {
    if (run % 10 == 0 && run > 0) {
      ASSERT_NO_FATAL_FAILURE(clear());
      text.clear();
    }
    const auto piece = fresh_chinese(run, 2 + run % 4);
    const auto got = type_run(piece, text);
    if (got != text + piece) {
      ++wrong;
      report += "run " + std::to_string(run) + " typed " + piece + ", the text area got " +
                (got.starts_with(text) ? got.substr(text.size()) : "[" + got + "]") + "\n";
    }
    text = got;
  }
  EXPECT_EQ(wrong, 0u) << wrong << " of " << kRuns << " runs wrong\n" << report;
}

// One run far longer than the spares: 300 different characters, so it points every spare at
// a new character again and again, the way a dictation's whole text is typed at its finish.
TEST_P(TypedIntoChromium, ALongRunWithMoreCharactersThanSparesArrivesExactly) {
  std::optional<BusyCores> busy;
  if (GetParam().busy) busy.emplace();
  std::string text;
  for (std::size_t i = 0; i < 300; ++i) text += vl::polish::to_utf8(static_cast<char32_t>(0x4E00 + i * 53));
  const auto batches = vl::injector::unicode_text_batches(text);
  EXPECT_EQ(backends_->input->send_batches(batches, {}), batches.size());
  std::string got;
  EXPECT_TRUE(wait_until(
      [&] {
        got = title();
        return got == std::string(kMark) + text;
      },
      10s))
      << "typed: " << got;
}

INSTANTIATE_TEST_SUITE_P(Typing, TypedIntoChromium,
                         ::testing::Values(Machine{"Idle"}, Machine{"BusyMachine", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
