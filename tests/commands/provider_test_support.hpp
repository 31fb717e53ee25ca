// The provider commands' test bench: a state over fakes, the program's two runtimes in
// small (an io_context on two threads, a blocking pool), hooks that record their calls, and
// a call that dispatches one invocation and waits for its one answer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/provider_commands.hpp"
#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"

namespace vl::test {

struct Reply {
  bool ok = false;
  std::string payload;  // the JSON answer, or the error text
};

// What the hooks were asked to do, in order ("reload", "prewarm_volc", "prewarm_llm <base> <key>").
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// The text of a JSON-string answer, or a marker that makes the comparison fail visibly.
inline std::string text_of(const Reply& reply) {
  auto parsed = json_parse(reply.payload);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : "<not a JSON string: " + reply.payload + ">";
}

class ProviderBench : public ::testing::Test {
 protected:
  TempDir dir;
  FakePlatform fakes = make_fake_platform_parts(dir.path);
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<FakeAppHandle> handle = std::make_shared<FakeAppHandle>();
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  commands::ProviderCommandOptions options;

  void SetUp() override { make_state({}); }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  void make_state(state::ModelPresence presence) {
    state = state::AppState::create(fakes.platform(), {.model_presence = std::move(presence)});
    state->app_handle.replace(handle);
  }

  commands::CommandContext context() {
    commands::CommandContext ctx{state, nullptr, io_.get_executor(), pool_.get_executor(), {}};
    auto log = hooks;
    ctx.hooks.reload_sense_voice = [log](const auto&) { log->add("reload"); };
    ctx.hooks.prewarm_volc_connection = [log](const auto&) { log->add("prewarm_volc"); };
    ctx.hooks.prewarm_llm_connection = [log](const auto&, const std::string& base, const std::string& key) {
      log->add("prewarm_llm " + base + " " + key);
    };
    return ctx;
  }

  // Dispatches `cmd` against the provider table and waits for its answer.
  Reply call(std::string cmd, Json args) {
    // Kept for the fixture's life: a running task refers to its entry.
    if (table_.empty()) table_ = commands::provider_command_entries(options);
    auto answered = std::make_shared<std::promise<Reply>>();
    shell::Invocation inv;
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    inv.responder = shell::Responder(
        [answered](bool ok, std::string payload) { answered->set_value(Reply{ok, std::move(payload)}); });
    auto reply = answered->get_future();
    EXPECT_TRUE(commands::dispatch_command(table_, context(), std::move(inv)));
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return reply.get();
  }

  state::LLMConfig preferences() { return state->inner.lock()->preferences; }
  void set_preferences(const std::function<void(state::LLMConfig&)>& change) { change(state->inner.lock()->preferences); }
  std::string banner() { return state->inner.lock()->status_banner; }
  // The preferences as config.json holds them.
  state::LLMConfig saved_preferences() {
    auto text = read_file(state->config_path);
    if (!text) return {};
    auto parsed = json_parse(*text);
    return parsed ? state::read_preferences(*parsed).value_or(state::LLMConfig{}) : state::LLMConfig{};
  }
  bool config_saved() { return std::filesystem::exists(state->config_path); }
  std::string credential(std::string_view key) {
    auto item = fakes.credentials->item(state::credential_target(key));
    return item ? item->secret : std::string();
  }
  // Stored the way the program stores (through the state's credential cache), so the state
  // sees it; the state reads the fake store only at start-up.
  void store_credential(std::string_view key, std::string value) {
    EXPECT_TRUE(state->platform.credentials->write(state::credential_target(key), "VocalithUser", value));
  }
  size_t state_changes() { return handle->payloads("state-changed").size(); }

 private:
  std::vector<commands::CommandEntry> table_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::thread threads_[2] = {std::thread([this] { io_.run(); }), std::thread([this] { io_.run(); })};
};

}  // namespace vl::test
