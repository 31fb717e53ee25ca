#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

#include "audio/openai_asr/prewarm.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation.hpp"
#include "core/state/credentials.hpp"
#include "core/state/local_route.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"
#include "lib/app.hpp"
#include "lib/seams.hpp"
#include "lib/update_task.hpp"
#include "platform/thread_name.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::lib {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kFallbackNotice = "✈️ 离线满血热备已接管：";
constexpr std::string_view kCaptureLostBanner =
    "⚠️ 麦克风已断开（系统声音服务中断），本次听写到此结束，断开前说的话照常识别";

void log_task_end(std::string_view name, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", name, e.what());
  }
}

// The finish of the recording dictation as a task on the runtime (it returns at once when
// nothing records or a finish runs already).
void spawn_finish(const std::shared_ptr<state::AppState>& state, asio::any_io_executor tasks,
                  asio::any_io_executor blocking) {
  auto env = seams::finish_env(state, tasks, blocking);
  asio::co_spawn(tasks, seams::finish_dictation_task(state, std::move(env)),
                 [](std::exception_ptr e) { log_task_end("finish_dictation_task", e); });
}

void register_engine_callbacks(const std::shared_ptr<state::AppState>& state, asio::any_io_executor tasks,
                               asio::any_io_executor blocking) {
  std::weak_ptr<state::AppState> weak = state;
  state->engine->live_text_callback->replace(std::make_shared<std::function<void(const std::string&, bool)>>(
      [weak](const std::string& text, bool definite) {
        if (auto s = weak.lock()) seams::apply_live_transcript(s, text, definite);
      }));
  state->engine->notice_callback->replace(
      std::make_shared<std::function<void(const std::string&)>>([weak](const std::string& message) {
        if (auto s = weak.lock()) state::set_status_banner(*s, std::string(kFallbackNotice) + message);
      }));
  state->engine->failure_callback->replace(
      std::make_shared<std::function<void(const std::string&)>>([weak, tasks](const std::string& message) {
        if (auto s = weak.lock()) seams::fail_dictation(s, message, tasks);
      }));
  // Nothing more can be heard: the dictation ends with what was captured, and says why.
  state->engine->capture_lost_callback->replace(
      std::make_shared<std::function<void(const std::string&)>>([weak, tasks, blocking](const std::string&) {
        auto s = weak.lock();
        if (!s) return;
        state::set_status_banner(*s, std::string(kCaptureLostBanner));
        spawn_finish(s, tasks, blocking);
      }));
  // Nothing can recognise the rest: the dictation ends now, and its finish tells what was lost.
  state->engine->recognition_lost_callback->replace(
      std::make_shared<std::function<void(const std::string&)>>([weak, tasks, blocking](const std::string&) {
        if (auto s = weak.lock()) spawn_finish(s, tasks, blocking);
      }));
}

void register_hook_callbacks(const AppContext& app, asio::any_io_executor tasks, asio::any_io_executor blocking) {
  const auto& state = app.state;
  std::weak_ptr<state::AppState> weak = state;
  hotkey::HotkeyCallbacks callbacks{
      .wake = std::make_shared<std::function<void()>>([weak] {
        auto s = weak.lock();
        if (!s) return;
        if (auto sender = s->engine->mic_wake_tx->copy()) sender->send();
      }),
      .start = std::make_shared<std::function<void()>>([weak] {
        if (auto s = weak.lock()) seams::start_dictation(s, false);
      }),
      .finish = std::make_shared<std::function<void()>>([weak, tasks, blocking] {
        if (auto s = weak.lock()) spawn_finish(s, tasks, blocking);
      }),
      .cancel = std::make_shared<std::function<void()>>([weak] {
        if (auto s = weak.lock()) seams::cancel_active_dictation(s);
      }),
  };
  auto hook = hotkey::hotkey_hook_state().lock();
  hook->callbacks = std::move(callbacks);
}

// The dictation engine's reach into the desktop and the runtime.
void register_dictation_services(const AppContext& app) {
  auto services = std::make_shared<state::DictationServices>();
  services->tasks = app.runtime->tasks();
  auto blocking = app.runtime->blocking();
  std::weak_ptr<state::AppState> weak = app.state;
  services->prewarm_llm_connection = [weak, blocking](const std::string& base_url, const std::string& key) {
    if (auto s = weak.lock()) seams::prewarm_llm_connection(s, base_url, key, blocking);
  };
  services->prewarm_openai_asr = [client = app.state->engine->transcription_client, blocking](
                                     const std::string& base_url, const std::string& key) {
    openai_asr::prewarm_openai_asr(blocking, client, base_url, key);
  };
  state::bind_local_recognition(*services, weak, {services->tasks, blocking});
  services->finish_dictation = [weak, tasks = services->tasks, blocking] {
    if (auto s = weak.lock()) spawn_finish(s, tasks, blocking);
  };
  app.state->dictation_services.replace(std::move(services));
}

void start_hook_thread_once(const std::shared_ptr<state::AppState>& state) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    std::thread([state] {
      platform::set_current_thread_name("vocalith-win32-hotkey");
      seams::hotkey_hook_thread(state);
    }).detach();
  } catch (const std::system_error& e) {
    // Without the hook the tray, the window and the sandbox still work.
    spdlog::warn("keyboard hook thread: {}", e.what());
  }
}

}  // namespace

std::expected<void, std::string> setup_app(const AppContext& app, shell::Shell& shell) {
  const auto& state = app.state;
  auto tasks = app.runtime->tasks();
  auto blocking = app.runtime->blocking();

  state->app_handle.replace(app.handle);
  if (app.handle->has_window(kPillWindow)) app.handle->set_ignore_cursor_events(kPillWindow, true);
  state->pill_overlay->app_handle.replace(app.handle);

  register_engine_callbacks(state, tasks, blocking);
  state::follow_microphone(state, tasks);
  register_dictation_services(app);
  register_hook_callbacks(app, tasks, blocking);
  start_hook_thread_once(state);
  // Before the first dictation if it can be: an application is read only once it has put its
  // tree on the bus. Off this thread, since a launcher may keep the caller waiting.
  if (app.accessibility) asio::post(blocking, [accessibility = app.accessibility] { accessibility->switch_on(); });

  std::weak_ptr<state::AppState> weak = state;
  seams::reload_sense_voice(state, [weak] {
    if (auto s = weak.lock()) state::emit_state_changed(*s);
  });
  seams::prewarm_volc_connection(state, blocking);
  // A mute that an earlier run left on (it was killed or crashed mid-dictation) is undone.
  asio::post(blocking, [auto_mute = state->auto_mute] { auto_mute->settle_left_debt(); });
  {
    auto prefs = state->inner.lock()->preferences;
    const std::string key =
        state->platform.credentials
            ? state::read_credential(*state->platform.credentials, state::provider_credential_key(prefs.selected_provider))
            : std::string();
    seams::prewarm_llm_connection(state, prefs.base_url, key, blocking);
  }
  asio::co_spawn(tasks, seams::pill_telemetry_task(state),
                 [](std::exception_ptr e) { log_task_end("pill_telemetry_task", e); });

  shell::TrayConfig tray{
      .id = "vocalith-tray",
      .tooltip = "Vocalith — 说话，不要打字",
      .items = {{"show", "打开 Vocalith 主面板"}, {"copy_last", "复制最近一条成稿"}, {"quit", "退出 Vocalith"}},
      .on_menu = [app](const std::string& id) { handle_tray_menu_event(app, id); },
      .on_icon = [handle = app.handle](const shell::TrayIconEvent& event) { handle_tray_icon_event(*handle, event); },
  };
  if (auto built = shell.build_tray(std::move(tray)); !built) return std::unexpected(built.error());

  asio::co_spawn(
      tasks,
      update_check_loop([weak, blocking]() -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await seams::run_update_check(s, blocking);
      }),
      [](std::exception_ptr e) { log_task_end("update_check_task", e); });
  // The state as it stands goes out once now: a page is then sent it whole as it begins to
  // listen, during its load, and the user's first change (a lexicon edit, say) carries only
  // what changed.
  asio::post(tasks, [weak] {
    if (auto s = weak.lock()) state::emit_state_changed(*s);
  });
  return {};
}

}  // namespace vl::lib
