#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "common/json.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/gtk_core.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/web_view.hpp"

namespace vl::shell::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// Starts loading the window's page unless it has begun already.
void load_page(WindowEntry& entry) {
  if (entry.page_requested || !entry.view) return;
  entry.page_requested = true;
  const std::string uri = fmt::format("{}/{}", kAppOrigin, entry.config.page);
  webkit_web_view_load_uri(entry.view, uri.c_str());
}

class GtkAppHandle : public AppHandle {
 public:
  explicit GtkAppHandle(std::weak_ptr<GtkCore> core) : core_(std::move(core)) {}

  void emit_all(std::string_view event, std::string json_payload) override {
    emit_to({}, event, std::move(json_payload));
  }
  // An empty label sends to every view whose page listens to the event.
  void emit_to(std::string_view label, std::string_view event, std::string json_payload) override {
    auto core = core_.lock();
    if (!core) return;
    std::string message = fmt::format(R"({{"t":"e","e":{},"p":{}}})", json_dump(Json(std::string(event))),
                                      json_payload.empty() ? "null" : json_payload);
    core->send_event(std::string(label), std::string(event), std::move(message));
  }
  void emit_state(std::string_view event, StateMembers members) override {
    if (auto core = core_.lock()) core->send_state(std::string(event), std::move(members));
  }
  bool has_window(std::string_view label) override {
    auto core = core_.lock();
    return core && core->window_alive(label);
  }
  void recreate_window(std::string_view label) override {
    on_gtk_thread([label = std::string(label)](GtkCore& core) {
      if (core.recreate_window) core.recreate_window(label);
    });
  }
  void show_window(std::string_view label) override {
    with_window(label, [](WindowEntry& w) {
      load_page(w);
      gtk_widget_show(w.window);
    });
  }
  void hide_window(std::string_view label) override {
    with_window(label, [](WindowEntry& w) { gtk_widget_hide(w.window); });
  }
  void unminimize_window(std::string_view label) override {
    with_window(label, [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void focus_window(std::string_view label) override {
    with_window(label, [](WindowEntry& w) {
      if (w.config.never_focus) return;
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w.window), time);
    });
  }
  void move_window(std::string_view label, int x, int y) override {
    with_window(label, [x, y](WindowEntry& w) { gtk_window_move(GTK_WINDOW(w.window), x, y); });
  }
  void set_ignore_cursor_events(std::string_view label, bool ignore) override {
    with_window(label, [ignore](WindowEntry& w) {
      w.click_through = ignore;
      apply_click_through(w.window, ignore);
    });
  }
  void request_exit(int code) override {
    dispatch([weak = core_, code] {
      auto core = weak.lock();
      if (!core || !core->loop) return;
      core->exit_code = code;
      g_main_loop_quit(core->loop);
    });
  }
  void dispatch(std::function<void()> task) override {
    if (auto core = core_.lock()) core->post(std::move(task));
  }

 private:
  // On the event-loop thread the operation runs at once; from other threads it is queued.
  template <typename F>
  void on_gtk_thread(F&& op) {
    auto run = [weak = core_, op = std::forward<F>(op)]() mutable {
      if (auto core = weak.lock()) op(*core);
    };
    if (is_gtk_thread()) {
      run();
    } else {
      dispatch(std::move(run));
    }
  }
  template <typename F>
  void with_window(std::string_view label, F&& op) {
    on_gtk_thread([label = std::string(label), op = std::forward<F>(op)](GtkCore& core) mutable {
      if (WindowEntry* entry = core.find(label)) op(*entry);
    });
  }
  std::weak_ptr<GtkCore> core_;
};

std::string reply_message(const Json& id, bool ok, std::string payload) {
  if (ok) return fmt::format(R"({{"t":"r","id":{},"ok":true,"v":{}}})", json_dump(id), payload);
  return json_dump(Json{{"t", "r"}, {"id", id}, {"ok", false}, {"v", std::move(payload)}});
}

GdkPixbuf* app_icon() {
  const EmbeddedAsset* png = find_asset("icons/128x128.png");
  if (!png) return nullptr;
  GInputStream* stream = g_memory_input_stream_new_from_data(png->data, static_cast<gssize>(png->size), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

class GtkShell : public Shell {
 public:
  GtkShell(ShellConfig config, GtkShellOptions options)
      : config_(std::move(config)),
        options_(std::move(options)),
        core_(std::make_shared<GtkCore>()),
        handle_(std::make_shared<GtkAppHandle>(core_)),
        started_(options_.process_started.value_or(Clock::now())) {
    core_->recreate_window = [this](std::string_view label) { recreate_window(label); };
    core_->message_bounds = config_.message_bounds;
  }

  ~GtkShell() override {
    core_->recreate_window = nullptr;
    if (instance_watch_) g_source_remove(instance_watch_);
    // The windows' handlers point at this shell and its core: take the handlers off before the
    // windows go, so that no late signal of a window reaches a shell that no longer exists.
    for (auto& [label, entry] : core_->windows) {
      if (!entry.window) continue;
      GtkWidget* window = entry.window;
      if (entry.view) g_signal_handlers_disconnect_by_data(entry.view, this);
      g_signal_handlers_disconnect_by_data(window, core_.get());
      entry.window = nullptr;
      entry.view = nullptr;
      gtk_widget_destroy(window);
    }
    core_->windows.clear();
    if (context_) g_object_unref(context_);
  }

  std::shared_ptr<AppHandle> handle() override { return handle_; }
  void on_invoke(InvokeHandler handler) override {
    core_->invoke_handler = std::move(handler);
    // What the pages asked before there was anyone to answer, answered now, in order.
    auto held = std::exchange(core_->held_invocations, {});
    for (auto& inv : held) dispatch_invocation(*core_, std::move(inv));
  }
  void on_message_screen(MessageScreen screen) override { core_->message_screen = std::move(screen); }
  void on_window_event(std::function<void(WindowEvent&)> handler) override {
    core_->window_handler = std::move(handler);
  }
  void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override {
    core_->second_instance_handler = std::move(handler);
  }
  std::expected<void, std::string> build_tray(TrayConfig config) override {
    auto built = tray_.build(std::move(config));
    if (built) {
      const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      spdlog::info("tray ready after {:.0f} ms", ms);
    }
    return built;
  }

  void open_windows() override {
    if (context_) return;
    // Before the first window: a window shown without it gets a small scaled copy.
    if (GdkPixbuf* icon = app_icon()) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    context_ = make_web_context(options_.web_data_dir, options_.web_cache_dir, options_.program_dir);
    // A window whose page waits for another's is made from the loop (finish_windows): the
    // first page's web process starts without waiting for it.
    for (const auto& window : config_.windows) {
      if (window.load_after.empty()) create_window(window);
    }
  }

  int run(std::function<std::expected<void, std::string>()> setup,
          std::function<void(RunEvent)> on_run) override {
    core_->loop = g_main_loop_new(nullptr, FALSE);
    open_windows();
    watch_instances();
    if (on_run) on_run(RunEvent::ready);
    // The set-up runs from the loop, behind everything already due on it: the web processes
    // launched with the windows get their first answers, which only this loop gives, and start
    // up while the program does its own set-up instead of after it.
    bool setup_failed = false;
    struct Pending {
      GtkShell* self;
      std::function<std::expected<void, std::string>()> setup;
      bool* failed;
    };
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          pending->self->finish_windows();
          if (!pending->setup) return G_SOURCE_REMOVE;
          if (auto done = pending->setup(); !done) {
            // The program cannot run half set up.
            fmt::print(stderr, "Failed to setup app: {}\n", done.error());
            std::fflush(stderr);
            *pending->failed = true;
            g_main_loop_quit(pending->self->core_->loop);
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{this, std::move(setup), &setup_failed}, [](gpointer data) { delete static_cast<Pending*>(data); });
    g_main_loop_run(core_->loop);
    if (setup_failed) return 1;
    if (on_run) {
      on_run(RunEvent::exit_requested);
      on_run(RunEvent::exit);
    }
    return core_->exit_code;
  }

  GtkCore& core() { return *core_; }

 private:
  // The windows open_windows() left to the loop.
  void finish_windows() {
    for (const auto& window : config_.windows) {
      if (!core_->windows.contains(window.label)) create_window(window);
    }
  }

  void create_window(const WindowConfig& config) {
    WindowEntry entry;
    entry.config = config;
    // An overlay is no window of the window manager's: its map, unmap and moves go straight
    // to the X server. A managed window is shown only once the manager gets to it, and the
    // manager may be seconds behind (each keymap change of the typing has it reload the
    // keymap and grab its keys again), which kept the pill off the screen after the trigger
    // and on it after a cancel. Unmanaged, it takes no focus, has no frame and no taskbar
    // entry, and stays above the managed windows.
    GtkWidget* widget = gtk_window_new(config.never_focus ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    if (config.min_width || config.min_height) {
      GdkGeometry hints{};
      hints.min_width = config.min_width.value_or(0);
      hints.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!config.resizable) {
      // GTK gives a window it may not resize its content's natural size, and a web view
      // asks for 200 px of height whatever its page: the pill came out 240 × 200, a band of
      // the desktop it covers. Fixed bounds keep the configured size; the user still
      // cannot resize the window.
      GdkGeometry fixed{};
      fixed.min_width = fixed.max_width = config.width;
      fixed.min_height = fixed.max_height = config.height;
      gtk_window_set_geometry_hints(win, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    } else {
      gtk_window_set_resizable(win, TRUE);
    }
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
    gtk_window_set_focus_on_map(win, config.focus_on_create && !config.never_focus);
    if (config.never_focus) {
      gtk_window_set_accept_focus(win, FALSE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(widget);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, rgba);
      gtk_widget_set_app_paintable(widget, TRUE);
    }

    WebKitWebView* related = nullptr;
    if (!config.related_to.empty()) {
      if (WindowEntry* other = core_->find(config.related_to)) related = other->view;
    }
    std::weak_ptr<GtkCore> weak = core_;
    WebKitWebView* view = make_web_view(context_, related, config.transparent, config_.message_bounds,
                                        [weak, label = config.label](WebKitWebView*, std::string text) {
                                          if (auto core = weak.lock()) on_bridge_message(*core, label, std::move(text));
                                        });
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    entry.window = widget;
    entry.view = view;

    auto* label_box = new std::string(config.label);
    g_object_set_data_full(G_OBJECT(widget), "vl-label", label_box,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), core_.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), core_.get());
    g_signal_connect(widget, "map-event", G_CALLBACK(on_map), core_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

    // A page that waits for another one's leaves that one the start-up to itself.
    if (config.load_after.empty() || !core_->find(config.load_after) || loaded_.contains(config.load_after)) {
      load_page(entry);
    }
    gtk_widget_show(GTK_WIDGET(view));
    // A hidden window exists on the display from the start, so it can be found and shaped.
    gtk_widget_realize(widget);
    core_->windows.insert_or_assign(config.label, std::move(entry));
    core_->set_alive(config.label, true);
    if (config.visible) {
      load_page(core_->windows.at(config.label));
      gtk_widget_show(widget);
    }
  }

  void recreate_window(std::string_view label) {
    auto it = core_->windows.find(label);
    if (it == core_->windows.end() || it->second.window || !context_) return;
    const WindowConfig config = it->second.config;
    create_window(config);
    spdlog::info("window {} made again", config.label);
  }

  static const std::string& label_of(GtkWidget* widget) {
    return *static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "vl-label"));
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* core = static_cast<GtkCore*>(data);
    WindowEvent event{label_of(widget), WindowEventKind::close_requested};
    if (core->window_handler) core->window_handler(event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* core = static_cast<GtkCore*>(data);
    const std::string label = label_of(widget);
    if (auto it = core->windows.find(label); it != core->windows.end()) {
      it->second.window = nullptr;
      it->second.view = nullptr;
    }
    core->set_alive(label, false);
    WindowEvent event{label, WindowEventKind::destroyed};
    if (core->window_handler) core->window_handler(event);
  }

  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* core = static_cast<GtkCore*>(data);
    if (WindowEntry* entry = core->find(label_of(widget)); entry && entry->click_through) {
      apply_click_through(widget, true);
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkShell*>(data);
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - self->started_).count();
    std::string loaded;
    for (auto& [label, entry] : self->core_->windows) {
      if (entry.view == view) loaded = label, spdlog::info("web page loaded: {} after {:.0f} ms", label, ms);
    }
    if (loaded.empty()) return;
    self->loaded_.insert(loaded);
    for (auto& [label, entry] : self->core_->windows) {
      if (entry.config.load_after == loaded) load_page(entry);
    }
  }

  // A page's messages are taken in the order it sent them. A long one (a pasted list of
  // lines) is read on a thread of its own, so the loop goes on meanwhile; the messages after
  // it wait for it.
  static void on_bridge_message(GtkCore& core, const std::string& label, std::string text) {
    if (refused_unread(core, label, text)) return;
    if (core.reading_aside || text.size() > kReadAsideBytes) {
      core.waiting_messages.emplace_back(label, std::move(text));
      if (!core.reading_aside) take_waiting_messages(core);
      return;
    }
    take_bridge_message(core, label, read_bridge_message(text));
  }

  static void take_waiting_messages(GtkCore& core) {
    while (!core.waiting_messages.empty()) {
      auto [label, text] = std::move(core.waiting_messages.front());
      core.waiting_messages.pop_front();
      if (text.size() <= kReadAsideBytes) {
        take_bridge_message(core, label, read_bridge_message(text));
        continue;
      }
      core.reading_aside = true;
      std::thread([weak = core.weak_from_this(), label = std::move(label), text = std::move(text)] {
        GtkCore::post([weak, label, message = read_bridge_message(text)]() mutable {
          auto core = weak.lock();
          if (!core) return;
          core->reading_aside = false;
          take_bridge_message(*core, label, std::move(message));
          take_waiting_messages(*core);
        });
      }).detach();
      return;
    }
  }

  // The refusal of a call of `cmd` whose message holds `bytes`, if it is refused unread. Until
  // the program's screen is there, the bounds the pages were given stand for it.
  static std::optional<std::string> screen_call(GtkCore& core, std::string_view cmd, std::size_t bytes) {
    if (core.message_screen) {
      if (auto refusal = core.message_screen(cmd, bytes)) return refusal;
    } else {
      const auto& bounds = core.message_bounds;
      const auto own = bounds.by_command.find(cmd);
      const std::size_t bound = own == bounds.by_command.end() ? bounds.otherwise : own->second;
      if (bytes > bound) return too_long_message_text(bytes, bound);
    }
    if (bytes > kMaxPageMessageBytes) return too_long_message_text(bytes, kMaxPageMessageBytes);
    return std::nullopt;
  }

  // A call whose message is more than its command takes is answered with the refusal at
  // once, from the message's first bytes: reading megabytes of JSON only to refuse them would
  // hold the page's other calls (and with them the user) behind it for as long as that takes.
  static bool refused_unread(GtkCore& core, const std::string& label, std::string_view text) {
    auto head = read_bridge_head(text);
    if (!head) {
      if (text.size() <= kMaxPageMessageBytes) return false;
      spdlog::warn("bridge: a message of {} bytes from {} dropped unread", text.size(), label);
      return true;
    }
    auto refusal = screen_call(core, head->cmd, text.size());
    if (!refusal) return false;
    spdlog::warn("bridge: {} from {} refused unread ({} bytes)", head->cmd, label, text.size());
    responder_for(core, label, std::move(head->id)).reject(std::move(*refusal));
    return true;
  }

  static Responder responder_for(GtkCore& core, const std::string& label, Json id) {
    return Responder([weak = core.weak_from_this(), label, id = std::move(id)](bool ok, std::string payload) {
      if (auto core = weak.lock()) core->send(label, reply_message(id, ok, std::move(payload)));
    });
  }

  static void take_bridge_message(GtkCore& core, const std::string& label, BridgeMessage message) {
    if (message.kind == BridgeMessage::Kind::listen) {
      core.set_listening(label, std::move(message.events));
      return;
    }
    if (message.kind == BridgeMessage::Kind::unreadable) {
      spdlog::warn("bridge: malformed message from {}", label);
      return;
    }
    Invocation inv;
    inv.cmd = std::move(message.cmd);
    inv.window_label = label;
    inv.args = std::move(message.args);
    inv.responder = responder_for(core, label, std::move(message.id));
    if (message.kind == BridgeMessage::Kind::faulty_call) {
      inv.responder.reject(std::move(message.error));
      return;
    }
    if (message.over > 0) {
      // The page kept a message over its command's bound to itself: refused as if it came.
      spdlog::warn("bridge: {} from {} refused, its message of {} bytes kept by the page", inv.cmd, label, message.over);
      auto refusal = screen_call(core, inv.cmd, message.over);
      inv.responder.reject(refusal ? std::move(*refusal) : too_long_message_text(message.over, kMaxPageMessageBytes));
      return;
    }
    try {
      GtkWindow* parent = nullptr;
      if (WindowEntry* entry = core.find(label)) parent = GTK_WINDOW(entry->window);
      if (handle_dialog_command(parent, inv)) return;
    } catch (const std::exception& e) {
      spdlog::error("bridge: command {} failed: {}", inv.cmd, e.what());
      inv.responder.reject(e.what());
      return;
    }
    // The program's commands wait for its dispatcher, which comes with its state.
    if (!core.invoke_handler) {
      core.held_invocations.push_back(std::move(inv));
      return;
    }
    dispatch_invocation(core, std::move(inv));
  }

  static void dispatch_invocation(GtkCore& core, Invocation inv) {
    try {
      if (core.invoke_handler(std::move(inv))) return;
      inv.responder.reject(fmt::format("Command {} not found", inv.cmd));
    } catch (const std::exception& e) {
      spdlog::error("bridge: command {} failed: {}", inv.cmd, e.what());
      inv.responder.reject(e.what());
    }
  }

  void watch_instances() {
    if (!options_.instance) return;
    instance_watch_ = g_unix_fd_add(
        options_.instance->listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          auto message = self->options_.instance->accept_message(std::chrono::milliseconds(500));
          if (message && self->core_->second_instance_handler) {
            self->core_->second_instance_handler(std::move(message->args), std::move(message->cwd));
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  ShellConfig config_;
  GtkShellOptions options_;
  std::shared_ptr<GtkCore> core_;
  std::shared_ptr<GtkAppHandle> handle_;
  Clock::time_point started_;
  WebKitWebContext* context_ = nullptr;
  guint instance_watch_ = 0;
  std::set<std::string, std::less<>> loaded_;  // windows whose page has loaded once
  Tray tray_;
};

}  // namespace

bool init_gtk(int* argc, char*** argv) {
  gdk_set_allowed_backends("x11");
  // The web process (started later, with this environment) paints the pages' layers with
  // Skia on the CPU: the pill is 240 × 74 and redraws its wave on every display frame, and
  // painting that through GL (a software one on many desktops) costs several times more
  // than the pixels themselves. Set here, before any other thread reads the environment;
  // a value the user set is kept.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // What is still composited through GL is the pill's few layers, 240 × 74 pixels; Mesa's
  // software rasteriser would wake a thread per core for every one of its frames, a thousand
  // thread switches a second while the user speaks. Drawn on the compositor's own thread
  // instead; a GPU driver ignores the setting.
  setenv("LP_NUM_THREADS", "0", 0);
  mark_gtk_thread();
  return gtk_init_check(argc, argv);
}

std::unique_ptr<Shell> make_gtk_shell(ShellConfig config, GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(config), std::move(options));
}

bool page_channel_up(Shell& shell, const std::string& label) {
  WindowEntry* entry = static_cast<GtkShell&>(shell).core().find(label);
  return entry && page_channel_up(entry->view);
}

void set_page_channel_up(Shell& shell, const std::string& label, bool up) {
  if (WindowEntry* entry = static_cast<GtkShell&>(shell).core().find(label)) set_page_channel_up(entry->view, up);
}

void run_script_in_window(Shell& shell, const std::string& label, const std::string& script,
                          std::function<void(std::expected<std::string, std::string>)> done) {
  auto& gtk = static_cast<GtkShell&>(shell);
  WindowEntry* entry = gtk.core().find(label);
  if (!entry) {
    done(std::unexpected("no such window"));
    return;
  }
  auto* box = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(text));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(out);
      },
      box);
}

}  // namespace vl::shell::gtk
