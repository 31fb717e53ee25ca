// The barrier that keeps a page's keys and clicks in order, around a real window and web view,
// fed events through GDK's queue as the X server hands them over. The barrier's code is built
// into this test with AddressSanitizer: a record read or written after its window's
// destruction freed it fails here, where a plain build goes on silently.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "shell/desktop_util.hpp"
#include "shell/gtk/input_order.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page logs each key down and each mouse button down in the order it saw them; the key
// `a` keeps it busy for a while.
constexpr const char* kPage = R"HTML(<!doctype html><body style="margin:0"><input autofocus style="width:100%;height:100vh">
<script>
  window.seen = [];
  addEventListener('keydown', (e) => {
    seen.push(e.key);
    if (e.key === 'a' && window.slowA) { const end = Date.now() + 4500; while (Date.now() < end) {} }
  });
  addEventListener('mousedown', () => seen.push('click'));
</script></body>)HTML";

class Page {
 public:
  Page() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    vl::shell::gtk::keep_input_order(view_, content);
    g_object_unref(content);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer gone) { *static_cast<bool*>(gone) = true; }),
                     &destroyed_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                     }),
                     &loaded_);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    webkit_web_view_load_html(view_, kPage, "http://localhost/");
  }
  ~Page() {
    if (!destroyed_) gtk_widget_destroy(window_);
  }

  bool loaded(std::chrono::milliseconds timeout = 60s) {
    return vl::test::spin_until([this] { return loaded_ && gtk_widget_get_mapped(window_); }, timeout);
  }
  bool destroyed() const { return destroyed_; }
  WebKitWebView* view() const { return view_; }

  // What the page's script gives back, as JSON; "" when it did not answer in time.
  std::string eval(const std::string& script) {
    struct Answer {
      bool done = false;
      std::string json;
    };
    auto* answer = new Answer;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
            char* json = jsc_value_to_json(value, 0);
            answer->json = json ? json : "";
            g_free(json);
            g_object_unref(value);
          }
          answer->done = true;
        },
        answer);
    vl::test::spin_until([answer] { return answer->done; }, 20s);
    // An answer that never came keeps its slot: the callback may still write to it.
    std::string json = answer->json;
    if (answer->done) delete answer;
    return json;
  }

  // Key `keyval` pressed and released, into the window as the X server delivers it.
  void type(guint keyval) {
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count);
    ASSERT_GT(count, 0);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
      event->key.time = ++time_;
      event->key.keyval = keyval;
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      put(event, gdk_seat_get_keyboard(seat()));
    }
    g_free(keys);
  }

  // A left click in the middle of the view.
  void click() {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.time = ++time_;
      event->button.x = gdk_window_get_width(target) / 2.0;
      event->button.y = gdk_window_get_height(target) / 2.0;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      put(event, gdk_seat_get_pointer(seat()));
    }
  }

  // The window manager's close.
  void close() {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    gdk_event_put(event);
    gdk_event_free(event);
  }

 private:
  static GdkSeat* seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }
  static void put(GdkEvent* event, GdkDevice* device) {
    gdk_event_set_device(event, device);
    gdk_event_set_source_device(event, device);
    gdk_event_put(event);
    gdk_event_free(event);
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  bool destroyed_ = false;
  guint32 time_ = 1000;
};

class InputOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

// Keys, a click and the window's close, while the page is gone: the click and the close wait
// for a mark that never comes, then the patience hands them on and the close destroys the
// window, and with it the view the barrier belongs to, in the middle of its handing on.
TEST_F(InputOrderTest, AHeldCloseThatDestroysItsWindowIsHandedOnSafely) {
  Page page;
  ASSERT_TRUE(page.loaded());
  bool terminated = false;
  g_signal_connect(page.view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer done) {
                     *static_cast<bool*>(done) = true;
                   }),
                   &terminated);
  webkit_web_view_terminate_web_process(page.view());
  ASSERT_TRUE(vl::test::spin_until([&] { return terminated; }, 10s));

  for (guint keyval : {GDK_KEY_a, GDK_KEY_b, GDK_KEY_c}) page.type(keyval);
  page.click();
  page.close();
  const auto closed = Clock::now();
  ASSERT_TRUE(vl::test::spin_until([&] { return page.destroyed(); }, 15s));
  EXPECT_GE(Clock::now() - closed, 2500ms) << "the close overtook the click held before it";
  // Whatever the handing on still had to do has run.
  vl::test::spin_for(500ms);
}

// The page is so slow that the patience gives up on the first click's mark; keys and a second
// click follow. The first mark, coming late, answers for its own click only: the second click
// still waits for the keys typed before it.
TEST_F(InputOrderTest, ALateMarkDoesNotReleaseALaterClick) {
  Page page;
  ASSERT_TRUE(page.loaded());
  ASSERT_EQ(page.eval("window.slowA = true"), "true");

  page.type(GDK_KEY_a);
  page.click();
  vl::test::spin_for(3500ms);
  for (guint keyval : {GDK_KEY_x, GDK_KEY_y, GDK_KEY_z}) page.type(keyval);
  page.click();

  std::string seen;
  const auto both_clicks_seen = [&] {
    seen = page.eval("seen.join(' ')");
    return seen.find("click") != seen.rfind("click");
  };
  vl::test::spin_until(both_clicks_seen, 20s);
  EXPECT_EQ(seen, R"("a click x y z click")");
}

}  // namespace
