// A state over fakes, a recording shell handle, recording command hooks and a way to
// dispatch one command and see its answer together with what had been emitted by then.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_platform.hpp"

namespace vl::test {

struct CommandReply {
  int count = 0;
  bool ok = false;
  std::string payload;
  // "state-changed" events emitted before the answer.
  std::size_t emitted_before = 0;
};

struct CommandFixture : ::testing::Test {
  TempDir dir;
  FakePlatform fakes = make_fake_platform_parts(dir.path);
  std::shared_ptr<state::AppState> state = state::AppState::create(fakes.platform());
  std::shared_ptr<FakeAppHandle> handle = std::make_shared<FakeAppHandle>();
  boost::asio::io_context io;
  // What the hooks were asked to do, in order: "launch:1", "reload", "volc", "llm:<base>|<key>".
  std::shared_ptr<std::vector<std::string>> hook_calls = std::make_shared<std::vector<std::string>>();
  commands::CommandContext ctx;

  CommandFixture() {
    state->app_handle.replace(handle);
    ctx.state = state;
    ctx.clipboard = std::make_shared<FakeClipboard>();
    ctx.runtime = io.get_executor();
    ctx.blocking = io.get_executor();
    auto calls = hook_calls;
    ctx.hooks.set_launch_at_login = [calls](bool on) -> std::expected<void, std::string> {
      calls->push_back(on ? "launch:1" : "launch:0");
      return {};
    };
    ctx.hooks.reload_sense_voice = [calls](const std::shared_ptr<state::AppState>&) { calls->push_back("reload"); };
    ctx.hooks.prewarm_volc_connection = [calls](const std::shared_ptr<state::AppState>&) { calls->push_back("volc"); };
    ctx.hooks.prewarm_llm_connection = [calls](const std::shared_ptr<state::AppState>&, const std::string& base,
                                               const std::string& key) { calls->push_back("llm:" + base + "|" + key); };
  }

  CommandReply run(std::string cmd, Json args) {
    auto reply = std::make_shared<CommandReply>();
    shell::Invocation inv;
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    inv.responder = shell::Responder([reply, h = handle](bool ok, std::string payload) {
      ++reply->count;
      reply->ok = ok;
      reply->payload = std::move(payload);
      reply->emitted_before = h->payloads("state-changed").size();
    });
    EXPECT_TRUE(commands::dispatch_command(commands::command_table(), ctx, std::move(inv)));
    io.run();
    io.restart();
    EXPECT_EQ(reply->count, 1);
    return *reply;
  }

  // The reply is the error `error`, or starts with it and goes on (the JSON reader's reason)
  // when `prefix_only`.
  static void expect_error(const CommandReply& reply, const std::string& error, bool prefix_only, const char* name) {
    EXPECT_FALSE(reply.ok) << name;
    if (prefix_only) {
      EXPECT_TRUE(reply.payload.starts_with(error)) << name << ": " << reply.payload;
      EXPECT_GT(reply.payload.size(), error.size()) << name;
    } else {
      EXPECT_EQ(reply.payload, error) << name;
    }
  }

  // Runs `cmd`, which must fail as expect_error says. A refusal in the user's words is said in
  // the status banner too (the pages show no error of their own); a malformed call, which no
  // page makes, leaves the banner alone. Answers whether the refusal was said.
  bool expect_refused(std::string cmd, Json args, const std::string& error, bool prefix_only, const char* name) {
    state->inner.lock()->status_banner.clear();
    expect_error(run(std::move(cmd), std::move(args)), error, prefix_only, name);
    const bool said = !error.starts_with("invalid args `");
    EXPECT_EQ(banner(), said ? error : "") << name;
    return said;
  }

  std::size_t emitted() const { return handle->payloads("state-changed").size(); }
  std::string banner() { return state->inner.lock()->status_banner; }
  state::LLMConfig preferences() { return state->inner.lock()->preferences; }
  std::string file_text(const std::filesystem::path& path) { return read_file(path).value_or(""); }
};

}  // namespace vl::test
