/*
 * Tests how the shared recognizer slot is replaced when the speech language changes. Most tests
 * call run_reload directly with chosen generation numbers, so they control the order in which
 * loads finish; the last starts real threads through reload_sense_voice. Both work on the same
 * targets, a locked slot and two flags, and use a locator that points at a small test model.
 */
#include "audio/sense_voice/reload.hpp"

#include <gtest/gtest.h>

#include "audio/sense_voice/test_model.hpp"

namespace vl::sense_voice {
namespace {

using test::make_test_model;
using test::model_files;
using test::ScratchDir;
using test::test_runtime_path;

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_test_model(dir.path));
    // Copies the path and the shared flag, so the function does not depend on the fixture. The
    // flag is read at each call, which lets a test change it after SetUp.
    locator.find_model = [path = dir.path, fp32 = fp32_flag] { return std::optional(model_files(path, *fp32)); };
    locator.find_runtime = [] { return std::optional(test_runtime_path()); };
    locator.options.num_threads = 1;
  }
  // Reads under the slot's lock and gives an empty string when no recognizer is loaded.
  std::string loaded_language() {
    auto slot = targets.slot->lock();
    return *slot ? (*slot)->language() : "";
  }
  // Runs the reload on the calling thread. True means that this call put a recognizer into the
  // slot.
  bool reload(const std::string& language, uint64_t generation) {
    return run_reload(targets, language, generation, locator, [this] { ++ready_calls; });
  }

  ScratchDir dir;
  // Shared, so a load thread that outlives the test touches nothing freed.
  std::shared_ptr<bool> fp32_flag = std::make_shared<bool>(false);
  // Refers into fp32_flag, so it must be declared after it.
  bool& fp32 = *fp32_flag;
  ReloadTargets targets{std::make_shared<RecognizerSlot>(), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(false)};
  RuntimeLocator locator;
  int ready_calls = 0;
};

TEST_F(Reload, LoadsOnceAndKeepsTheSameLanguage) {
  fp32 = true;
  EXPECT_TRUE(reload("en", next_reload_generation()));
  EXPECT_TRUE(targets.loaded->load());
  EXPECT_TRUE(targets.full_fp32->load());
  EXPECT_EQ(ready_calls, 1);
  EXPECT_EQ(decode_in_slot(*targets.slot, test::tone(1.0), 16000), "hello world 123");

  // The lock lasts only for this statement, so it is not held during the reload below. An
  // unchanged address shows that the recognizer was kept, not rebuilt.
  const SherpaRuntime* before = targets.slot->lock()->get();
  EXPECT_FALSE(reload("en", next_reload_generation()));  // nothing loaded, no callback
  EXPECT_EQ(targets.slot->lock()->get(), before);
  EXPECT_EQ(ready_calls, 1);

  EXPECT_TRUE(reload("zh", next_reload_generation()));
  EXPECT_EQ(loaded_language(), "zh");
}

TEST_F(Reload, NothingInstalledLeavesTheSlotEmpty) {
  struct Case {
    const char* name;
    std::function<void(RuntimeLocator&)> change;
  } cases[] = {
      {"no model", [](auto& l) { l.find_model = [] { return std::optional<SenseVoiceModelFiles>(); }; }},
      {"no runtime", [](auto& l) { l.find_runtime = [] { return std::optional<std::filesystem::path>(); }; }},
      {"model refused by the check", [](auto& l) { l.model_usable = [](const auto&, const auto&) { return false; }; }},
  };
  for (const auto& c : cases) {
    // Each case replaces one function of the locator; restoring the copy keeps the cases
    // independent.
    RuntimeLocator saved = locator;
    c.change(locator);
    EXPECT_FALSE(reload("auto", next_reload_generation())) << c.name;
    EXPECT_FALSE(targets.loaded->load()) << c.name;
    EXPECT_EQ(loaded_language(), "") << c.name;
    locator = saved;
  }
  EXPECT_EQ(decode_in_slot(*targets.slot, test::tone(1.0), 16000), "");
}

// Overlapping reloads finish in any order; the slot ends with the newest request's language.
TEST_F(Reload, NewestRequestWinsWhateverOrderLoadsFinishIn) {
  // Both numbers are drawn before either load runs, which separates the order of requests from the
  // order of finishing.
  const uint64_t older = next_reload_generation();
  const uint64_t newer = next_reload_generation();
  EXPECT_TRUE(reload("en", newer));
  EXPECT_FALSE(reload("zh", older));  // finished last, but requested first
  EXPECT_EQ(loaded_language(), "en");

  // A newer request for the loaded language claims it, so an older load for another
  // language that finishes afterwards does not replace it.
  const uint64_t stale = next_reload_generation();
  const uint64_t same = next_reload_generation();
  EXPECT_FALSE(reload("en", same));
  EXPECT_FALSE(reload("ja", stale));
  EXPECT_EQ(loaded_language(), "en");
}

TEST_F(Reload, ThreadedReloadsSettleOnTheLastRequest) {
  // Shared with the callbacks, since a load thread may still hold it when the test returns.
  auto ready = std::make_shared<std::atomic<int>>(0);
  for (const char* language : {"zh", "en", "ja", "ko", "yue"}) {
    reload_sense_voice(targets, language, locator, [ready] { ++*ready; });
  }
  // Polls for at most 500 · 20 ms = 10 s, and leaves early once the last language is in.
  for (int i = 0; i < 500 && loaded_language() != "yue"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let every thread finish
  // Checked again after the pause, to catch an older load that finishes late and overwrites the
  // newest.
  EXPECT_EQ(loaded_language(), "yue");
  // How many loads are overtaken depends on timing, so only the lower bound is fixed.
  EXPECT_GE(ready->load(), 1);
}

}  // namespace
}  // namespace vl::sense_voice
