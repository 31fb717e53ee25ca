// The program's two pages (main panel and pill) in the real GTK shell over a state on fakes,
// with a full history of 1000 records: what the pages do with the state the program sends
// them, for desktop tests and benchmarks (run inside scripts/with-desktop). The shell answers
// get_app_snapshot and nothing else.
#pragma once

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/state/app_state.hpp"
#include "core/state/snapshot.hpp"
#include "core/state/test_util.hpp"
#include "lib/app.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/fake_platform.hpp"

namespace vl::test {

struct ProgramPages {
  TempDir dir;
  FakePlatform fakes = make_fake_platform_parts(dir.path);
  state::AppStatePtr state = state::AppState::create(fakes.platform());
  std::unique_ptr<shell::Shell> shell;
  std::shared_ptr<shell::AppHandle> handle;

  // GTK must be initialised. The state's handle is the shell's once this returns.
  explicit ProgramPages(const std::string& app_id) {
    {
      auto inner = state->inner.lock();
      inner->preferences.onboarding_completed = true;
      for (int i = 0; i < 1000; ++i) {
        inner->history.push_back(state::DictationRecord{
            .id = "r" + std::to_string(i),
            .raw_transcript = "嗯那个我们明天下午三点开会讨论一下 Vocalith 的发布计划",
            .polished_text = "我们明天下午三点开会，讨论 Vocalith 的发布计划。",
            .duration_seconds = 4.2,
            .polish_latency_ms = 300,
            .target_app_name = "Slack",
            .matched_terms = {"Vocalith"}});
      }
    }
    shell = shell::gtk::make_gtk_shell({.app_id = app_id,
                                        .product_name = "t",
                                        .windows = lib::window_configs(),
                                        .message_bounds = commands::message_bounds()},
                                       {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache"});
    handle = shell->handle();
    shell->on_invoke([s = state](shell::Invocation&& inv) {
      if (inv.cmd != "get_app_snapshot") return false;
      std::string json;
      (void)state::serialize_snapshot(state::build_snapshot(*s), json);
      inv.responder.resolve(std::move(json));
      return true;
    });
    *state->app_handle.lock() = handle;
  }
  ~ProgramPages() { *state->app_handle.lock() = nullptr; }
};

}  // namespace vl::test
