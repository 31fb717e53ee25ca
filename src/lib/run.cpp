#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "audio/sense_voice/model_check.hpp"
#include "commands/dispatcher.hpp"
#include "common/malloc_policy.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation.hpp"
#include "lib/app.hpp"
#include "lib/autostart.hpp"
#include "lib/local_recognition.hpp"
#include "lib/quit.hpp"
#include "lib/seams.hpp"
#include "platform/linux/platform_linux.hpp"
#include "platform/sound_settings.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace vl::lib {
namespace {

void install_logging() {
  try {
    const char* no_color = std::getenv("NO_COLOR");
    std::shared_ptr<spdlog::logger> logger;
    if (no_color && *no_color) {
      logger = spdlog::stdout_logger_mt("vocalith");
    } else {
      logger = spdlog::stdout_color_mt("vocalith");
    }
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
  } catch (const std::exception&) {
    // The program runs without a log.
  }
}

// The process's arguments, the program path first, as the kernel holds them.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

commands::CommandContext command_context(const AppContext& app) {
  auto blocking = app.runtime->blocking();
  commands::CommandHooks hooks;
  hooks.set_launch_at_login = [](bool enabled) { return set_launch_at_login(enabled); };
  hooks.reload_sense_voice = [](const std::shared_ptr<state::AppState>& state) {
    seams::reload_sense_voice(state, {});
  };
  hooks.start_offline_model_download = [](const std::shared_ptr<state::AppState>& state) {
    start_offline_model_download(state);
  };
  hooks.prewarm_volc_connection = [blocking](const std::shared_ptr<state::AppState>& state) {
    seams::prewarm_volc_connection(state, blocking);
  };
  hooks.prewarm_llm_connection = [blocking](const std::shared_ptr<state::AppState>& state,
                                            const std::string& base_url, const std::string& api_key) {
    seams::prewarm_llm_connection(state, base_url, api_key, blocking);
  };
  hooks.open_sound_settings = [] { return platform::open_sound_settings(); };
  hooks.finish_dictation = [tasks = app.runtime->tasks(), blocking](std::shared_ptr<state::AppState> state) {
    auto env = seams::finish_env(state, tasks, blocking);
    return seams::finish_dictation_task(std::move(state), std::move(env));
  };
  return {app.state, app.clipboard, app.runtime->tasks(), blocking, std::move(hooks)};
}

// The moment the process began, on the steady clock: its age from the kernel's start time
// (which also counts loading the program), or now when that cannot be read.
std::chrono::steady_clock::time_point process_start_time() {
  const auto now = std::chrono::steady_clock::now();
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22 (start time in clock ticks since boot) counts from the one after the command name.
  auto close = stat.rfind(')');
  timespec boot{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return now;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started_after_boot = std::chrono::duration<double>(static_cast<double>(start_ticks) / ticks);
  const auto age = std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_boot - started_after_boot);
  if (age < age.zero() || age > std::chrono::minutes(10)) return now;
  return now - age;
}

}  // namespace

bool has_minimized_flag(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == kMinimizedFlag) return true;
  }
  return false;
}

std::vector<shell::WindowConfig> window_configs(bool minimized) {
  shell::WindowConfig main{
      .label = std::string(kMainWindow),
      .page = "index.html",
      .title = "Vocalith — 说话，不要打字",
      .width = 1060,
      .height = 720,
      .min_width = 920,
      .min_height = 620,
      .centered = true,
      .visible = !minimized,
  };
  shell::WindowConfig pill{
      .label = std::string(kPillWindow),
      .page = "pill.html",
      .title = "Vocalith Pill",
      .width = 240,
      .height = 74,
      .resizable = false,
      .visible = false,
      .decorations = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
      .focus_on_create = false,
      .shadow = false,
      .never_focus = true,
      .related_to = std::string(kMainWindow),
      // The main page is what the user waits for at start; the pill is needed only at the
      // first dictation.
      .load_after = std::string(kMainWindow),
  };
  return {main, pill};
}

WebViewFolders web_view_folders(const platform::KnownFolders& folders) {
  WebViewFolders out;
  if (auto base = folders.local_data()) out.data = *base / kProductName / "webview";
  if (auto base = folders.cache()) out.cache = *base / kProductName / "webview";
  return out;
}

std::optional<std::string> wayland_session_note(const char* session_type, const char* wayland_display) {
  const bool wayland = (session_type != nullptr && std::string_view(session_type) == "wayland") ||
                       (wayland_display != nullptr && *wayland_display != '\0');
  if (!wayland) return std::nullopt;
  return "a Wayland session: the trigger key is heard, and the text typed, only while an X11 (Xwayland) window "
         "has the focus; over a Wayland application the trigger key does nothing";
}

namespace {

// The program draws through X11 only (the pill needs what only X gives it), so a session
// without an X display, a Wayland one without Xwayland included, cannot run it.
std::string no_display_text(const char* display) {
  constexpr std::string_view lead = "error while building Vocalith Linux application: cannot open the X display";
  if (display == nullptr || *display == '\0')
    return fmt::format("{}: DISPLAY is not set (Vocalith needs an X11 session or Xwayland)", lead);
  return fmt::format("{} \"{}\" named by DISPLAY: no X server can be reached there, or it refused this user", lead,
                     display);
}

}  // namespace

void run() {
  const auto process_started = process_start_time();
  apply_malloc_policy();
  const auto args = process_args();
  // The program started as the checker of a local model: nothing else of it runs.
  if (args.size() > 1 && args[1] == sense_voice::kModelCheckFlag) {
    std::_Exit(sense_voice::run_model_check(std::span(args).subspan(2)));
  }
  install_logging();
  if (const auto note = wayland_session_note(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"))) {
    spdlog::warn("{}", *note);
  }
  const bool minimized = has_minimized_flag(args);

  // One instance per session, settled before the state is built so that a second start never
  // touches the first one's files.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto claim = shell::gtk::claim_single_instance(shell::gtk::default_runtime_dir(), kAppId,
                                                 {args, cwd.string()}, std::chrono::seconds(5));
  if (!claim) {
    spdlog::error("single instance: {}", claim.error());
    end_process(1);
  }
  if (!*claim) {
    spdlog::info("handed over to the running instance");
    end_process(0);
  }

  int argc = 1;
  char arg0[] = "vocalith";
  char* argv_storage[] = {arg0, nullptr};
  char** argv = argv_storage;
  if (!shell::gtk::init_gtk(&argc, &argv)) {
    std::fprintf(stderr, "%s\n", no_display_text(std::getenv("DISPLAY")).c_str());
    end_process(1);
  }

  // The state loads (files, keyring, the audio server, its own X connections) from the event
  // loop, once the windows exist and the loop has given WebKit's freshly launched processes
  // what they first ask of it: they then start up and load the main page while the state
  // loads, instead of waiting for it. On this thread, not beside it: WebKit's own set-up and
  // the state's D-Bus and network clients both initialise GIO's shared types, and done on two
  // threads at once that can deadlock. The pages' commands wait until the state and the set-up
  // are done.
  auto load_state = [] {
    const auto loading = std::chrono::steady_clock::now();
    state::StateOptions state_options;
    state_options.mic_stream_hooks = state::capture_mic_stream_hooks(platform::make_pulse_audio_capture());
    auto state = state::AppState::create(platform::make_linux_platform(), std::move(state_options));
    state->model_presence = make_model_presence(state->data_dir);
    spdlog::info("state loaded in {:.0f} ms",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loading).count());
    return state;
  };

  Runtime runtime;
  shell::ShellConfig config{.app_id = std::string(kAppId), .product_name = std::string(kProductName),
                            .windows = window_configs(minimized), .message_bounds = commands::message_bounds()};
  const WebViewFolders web_folders = web_view_folders(*platform::make_xdg_known_folders());
  shell::gtk::GtkShellOptions options{
      .web_data_dir = web_folders.data,
      .web_cache_dir = web_folders.cache,
      .instance = std::move(**claim),
      .process_started = process_started,
  };
  auto shell = shell::gtk::make_gtk_shell(std::move(config), std::move(options));
  shell->open_windows();

  AppContext app{nullptr, shell->handle(), shell::gtk::make_gtk_clipboard(), &runtime};
  shell->on_second_instance([handle = app.handle](std::vector<std::string>, std::string) {
    on_second_instance(*handle);
  });
  auto setup = [&]() -> std::expected<void, std::string> {
    app.state = load_state();
    app.accessibility = std::make_shared<AccessibilitySwitch>(app.state->platform.accessibility_status,
                                                           app.state->accessibility_note);
    app.quit_begun = [state = app.state] { arm_quit_deadline(state_save_mutexes(*state), state->auto_mute); };
    shell->on_window_event([state = app.state, handle = app.handle](shell::WindowEvent& event) {
      handle_main_window_event(*state, *handle, event);
    });
    watch_termination_signals([app](int number) { quit_program(app, fmt::format("signal {}", number)); });
    if (auto done = setup_app(app, *shell); !done) return done;
    shell->on_message_screen(commands::make_message_screen(command_context(app)));
    shell->on_invoke(commands::make_invoke_handler(command_context(app)));
    return {};
  };
  const int code = shell->run(setup, [&app](shell::RunEvent event) {
    if (app.state) run_event_handler(*app.state, event);
  });
  if (const auto since = since_quit_began()) spdlog::info("quit: event loop ended after {} ms", since->count());
  // A save still running on another thread (the last dictation's record) reaches its file first.
  if (app.state) hold_saves(state_save_mutexes(*app.state), std::chrono::steady_clock::now() + kSaveWait);
  // An end that did not come through the quit (which has put it back already).
  if (app.accessibility) app.accessibility->put_back();
  if (const auto since = since_quit_began()) spdlog::info("quit: ending the process after {} ms", since->count());
  end_process(code);
}

}  // namespace vl::lib
