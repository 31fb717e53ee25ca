// The local route wired to the shared records, with the real runtime and the test model: a
// streaming dictation whose service fails moves to live local decoding of the whole take.
#include "core/state/local_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "audio/sense_voice/reload.hpp"
#include "audio/sense_voice/test_model.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_platform.hpp"

namespace vl::state {
namespace {

using namespace std::chrono_literals;

TEST(LocalRoute, FailedStreamingDictationContinuesOnTheLocalRecogniser) {
  test::ScratchDir model{"route"};
  ASSERT_TRUE(test::make_test_model(model.path));
  test::TempDir dir;
  auto fakes = test::make_fake_platform_parts(dir.path);
  auto state = AppState::create(fakes.platform());
  auto engine = state->engine;

  sense_voice::RuntimeLocator locator;
  locator.find_model = [&] { return std::optional(test::model_files(model.path)); };
  locator.find_runtime = [] { return std::optional(test::test_runtime_path()); };
  locator.options.num_threads = 1;
  ASSERT_TRUE(sense_voice::run_reload({engine->sense_voice, engine->sense_voice_loaded, engine->sense_voice_full_fp32},
                                      "en", sense_voice::next_reload_generation(), locator, {}));

  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> live;
  std::vector<std::string> notices;
  engine->live_text_callback->replace(std::make_shared<std::function<void(const std::string&, bool)>>(
      [&](const std::string& text, bool definite) {
        std::lock_guard lock(mutex);
        live.emplace_back(text, definite);
      }));
  engine->notice_callback->replace(std::make_shared<std::function<void(const std::string&)>>([&](const std::string& text) {
    std::lock_guard lock(mutex);
    notices.push_back(text);
  }));
  {
    std::lock_guard lock(engine->recording->mutex);
    auto& s = engine->recording->state;
    s.recording = true;
    s.streaming = true;
    s.sample_rate = 16000;
    s.fallback_samples = test::tone(2.0);
    s.voice_seen = true;
    s.fallback_voice_seen = true;
    s.voiced_samples = 32000;
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  boost::asio::thread_pool pool(1);
  EngineExecutors executors{io.get_executor(), pool.get_executor()};

  switch_to_local_recognition(engine, executors, "连接中断：连接已断开");
  switch_to_local_recognition(engine, executors, "second");  // no longer streaming: nothing

  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!live.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(engine->recording->mutex);
    engine->recording->state.recording = false;
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.front().first, "hello world 123");
    EXPECT_EQ(notices, std::vector<std::string>{"连接中断：连接已断开"});
  }
  EXPECT_FALSE(engine->recording->state.streaming);
  EXPECT_NE(engine->task_stop_flag->copy(), nullptr);
  engine->task_stop_flag->copy()->store(true);
  work.reset();
  runner.join();
  pool.join();
}

}  // namespace
}  // namespace vl::state
