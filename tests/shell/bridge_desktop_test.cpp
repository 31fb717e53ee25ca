// The page bridge end to end in a real WebKit view (run inside scripts/with-desktop).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <map>

#include "core/state/test_util.hpp"
#include "desktop_util.hpp"

namespace {

using namespace std::chrono_literals;
using vl::shell::Invocation;

struct BridgeFixture : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr)); }

  vl::test::TempDir dir;
  std::unique_ptr<vl::shell::Shell> shell;
  std::shared_ptr<vl::shell::AppHandle> handle;
  std::vector<vl::shell::Responder> held;
  int echoed = 0;  // calls of "echo_args" the program received
  std::deque<std::string> keys;  // the state members' keys, alive as long as the shell
  vl::shell::MessageBounds bounds;  // what the page's bridge sends whole

  // Creates the shell with the window "main" (and any `others`) and runs `body` once the main
  // page is ready.
  // Without `dispatcher` the body installs it (install_dispatcher()).
  void with_page(const std::function<void()>& body, std::vector<vl::shell::WindowConfig> others = {},
                 bool dispatcher = true) {
    vl::shell::WindowConfig main{.label = "main", .page = "index.html", .title = "bridge test main"};
    others.insert(others.begin(), main);
    shell = vl::shell::gtk::make_gtk_shell(
        {.app_id = "bridge.test", .product_name = "t", .windows = others, .message_bounds = bounds},
                                           {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache"});
    handle = shell->handle();
    if (dispatcher) install_dispatcher();
    shell->run(
        [&]() -> std::expected<void, std::string> {
          EXPECT_TRUE(vl::test::wait_for_page(*shell, "main"));
          body();
          handle->request_exit(0);
          return {};
        },
        {});
  }

  void install_dispatcher() {
    shell->on_invoke([this](Invocation&& inv) { return handle_command(std::move(inv)); });
  }

  bool handle_command(Invocation&& inv) {
    if (inv.cmd == "emit_then_reply") {
      handle->emit_all("test-event", R"({"n":1})");
      inv.responder.resolve(R"("done")");
      return true;
    }
    if (inv.cmd == "emit_then_reply_from_thread") {
      std::thread([h = handle, r = std::move(inv.responder)]() mutable {
        h->emit_all("test-event", R"({"n":2})");
        r.resolve(R"("done")");
      }).detach();
      return true;
    }
    if (inv.cmd == "echo_event") {
      handle->emit_all("test-event", vl::json_dump(inv.args));
      inv.responder.resolve("null");
      return true;
    }
    if (inv.cmd == "emit_large") {
      // An event of 1 MB, as a snapshot with a long history.
      handle->emit_all("large-event", R"({"s":")" + std::string(1 << 20, 'x') + R"("})");
      inv.responder.resolve("null");
      return true;
    }
    if (inv.cmd == "emit_sliced") {
      // An event of several slices, with characters across the cuts, then the reply.
      std::string text;
      for (int i = 0; i < 1'500'000; ++i) text += "词";
      handle->emit_all("large-event", R"({"s":")" + text + R"("})");
      inv.responder.resolve(R"("done")");
      return true;
    }
    if (inv.cmd == "emit_state") {
      // {event, members: {"key": value, ...}}: the members in order.
      vl::shell::StateMembers members;
      const vl::Json& object = inv.args["members"];
      for (auto it = object.begin(); it != object.end(); ++it) {
        members.push_back({keys.emplace_back(it.key()), std::make_shared<const std::string>(vl::json_dump(it.value()))});
      }
      handle->emit_state(inv.args["event"].get<std::string>(), std::move(members));
      inv.responder.resolve("null");
      return true;
    }
    if (inv.cmd == "echo_args") {
      ++echoed;
      inv.responder.resolve(vl::json_dump(inv.args));
      return true;
    }
    if (inv.cmd == "fail") {
      inv.responder.reject("bad things");
      return true;
    }
    if (inv.cmd == "hold") {
      held.push_back(std::move(inv.responder));
      return true;
    }
    return false;
  }
};

TEST_F(BridgeFixture, RepliesEventsAndErrorsReachThePageInOrder) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"event before reply",
       "let seen = 0; const off = await window.__VOCALITH_IPC__.listen('test-event', (p) => { seen = p.n; });"
       "const r = await window.__VOCALITH_IPC__.invoke('emit_then_reply', {}); off(); return [seen, r];",
       "[1,\"done\"]"},
      {"event before reply from another thread",
       "let seen = 0; const off = await window.__VOCALITH_IPC__.listen('test-event', (p) => { seen = p.n; });"
       "const r = await window.__VOCALITH_IPC__.invoke('emit_then_reply_from_thread', {}); off(); return [seen, r];",
       "[2,\"done\"]"},
      {"an event in slices arrives whole, before the reply",
       "let got = null; const off = await window.__VOCALITH_IPC__.listen('large-event', (p) => { got = p.s; });"
       "const r = await window.__VOCALITH_IPC__.invoke('emit_sliced', {}); off();"
       "return [got === '词'.repeat(1500000), r];",
       "[true,\"done\"]"},
      {"unknown command",
       "try { await window.__VOCALITH_IPC__.invoke('Get_App_Snapshot', {}); return 'resolved'; } catch (e) { return e; }",
       "\"Command Get_App_Snapshot not found\""},
      {"plain error text",
       "try { await window.__VOCALITH_IPC__.invoke('fail', {}); return 'resolved'; } catch (e) { return [typeof e, e]; }",
       "[\"string\",\"bad things\"]"},
      {"data, never code",
       "let got = null; const off = await window.__VOCALITH_IPC__.listen('test-event', (p) => { got = p; });"
       "const sent = {s: \"</script><script>window.pwned=1</script>'\\\"\\u2028`${x}`\"};"
       "await window.__VOCALITH_IPC__.invoke('echo_event', sent); off();"
       "return got.s === sent.s && !window.pwned;",
       "true"},
      {"a throwing listener does not stop the others",
       "let n = 0; const a = await window.__VOCALITH_IPC__.listen('test-event', () => { throw 1; });"
       "const b = await window.__VOCALITH_IPC__.listen('test-event', () => { n++; });"
       "await window.__VOCALITH_IPC__.invoke('emit_then_reply', {}); a(); b(); b(); return n;",
       "1"},
      {"the bridge cannot be replaced",
       "try { window.__VOCALITH_IPC__ = null; } catch (e) {} return typeof window.__VOCALITH_IPC__.invoke;",
       "\"function\""},
  };
  with_page([&] {
    for (const auto& c : cases) {
      auto got = vl::test::eval_in(*shell, "main", c.script);
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  });
}

// The program installs its dispatcher once its state has loaded, after the pages have begun:
// what a page asked before waits for it instead of failing as an unknown command.
TEST_F(BridgeFixture, CommandsSentBeforeTheDispatcherAreAnsweredByItInOrder) {
  with_page(
      [&] {
        ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                      "window.__early = []; window.__order = [];"
                                      "for (const n of [1, 2, 3]) window.__early.push(window.__VOCALITH_IPC__"
                                      "  .invoke('echo_event', {n}).then(() => window.__order.push(n), (e) => "
                                      "window.__order.push(e)));"
                                      "return 1;"));
        // A round trip after the calls: they have reached the program and wait there.
        ASSERT_TRUE(vl::test::eval_in(*shell, "main", "return 1;"));
        install_dispatcher();
        auto got = vl::test::eval_in(*shell, "main",
                                     "await Promise.all(window.__early); return window.__order;");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "[1,2,3]");
      },
      {}, false);
}

// Anonymous memory of this process once freed memory has gone back to the system, in MB.
long anonymous_mb() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8)) / 1024;
  return -1;
}

TEST_F(BridgeFixture, EventsDeliveredToAPageAreNotKeptByTheProgram) {
  with_page([&] {
    const long before = anonymous_mb();
    auto got = vl::test::eval_in(*shell, "main",
                                 "let n = 0; const off = await window.__VOCALITH_IPC__.listen('large-event', (p) => {"
                                 " if (p.s.length === 1048576) n++; });"
                                 "for (let k = 1; k <= 100; k++) {"
                                 "  await window.__VOCALITH_IPC__.invoke('emit_large', {});"
                                 "  for (let i = 0; i < 200 && n < k; i++) await new Promise((r) => setTimeout(r, 10));"
                                 "}"
                                 "off(); return n;",
                                 // 100 MB through the page takes a few seconds on a loaded machine;
                                 // what is checked here is memory, not speed.
                                 std::chrono::seconds(60));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "100");
    // One event after the other: kept, the 100 MB sent would stay; delivered and dropped, about
    // one event's working memory remains.
    EXPECT_LT(anonymous_mb() - before, 30) << "MB still held after delivering 100 MB of events";
  });
}

// A state event travels whole once and then as its changes, yet every listener sees the
// whole object: also a document that replaced the one the changes were meant for, and a page
// that stopped listening while the state moved on. A page that begins to listen is sent the
// state as it last went out at once, without waiting for a change.
TEST_F(BridgeFixture, StateEventsReachListenersWhole) {
  auto listen = [&](const std::string& event) {
    return vl::test::eval_in(*shell, "main",
                             "window.__seen = []; window.__off = await window.__VOCALITH_IPC__.listen('" + event +
                                 "', (p) => { window.__seen.push(p); }); return 1;");
  };
  // What the listener saw, as the page's own JSON text (the page's key order).
  auto emit = [&](const std::string& event, const std::string& members) -> std::expected<std::string, std::string> {
    auto seen = vl::test::eval_in(*shell, "main",
                                  "await window.__VOCALITH_IPC__.invoke('emit_state', {event: '" + event +
                                      "', members: " + members + "}); return JSON.stringify(window.__seen);");
    if (!seen) return seen;
    return vl::json_parse(*seen).value_or(vl::Json("?")).get<std::string>();
  };
  with_page([&] {
    ASSERT_TRUE(listen("test-state"));
    ASSERT_TRUE(emit("test-state", R"({a: 1, b: [1, 2], c: "x"})"));
    auto seen = emit("test-state", R"({a: 2, b: [1, 2], c: "x"})");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, R"([{"a":1,"b":[1,2],"c":"x"},{"a":2,"b":[1,2],"c":"x"}])");

    // Not listening while the state changes, then listening again.
    ASSERT_TRUE(vl::test::eval_in(*shell, "main", "window.__off(); return 1;"));
    ASSERT_TRUE(emit("test-state", R"({a: 2, b: [3], c: "x"})"));
    ASSERT_TRUE(listen("test-state"));
    seen = emit("test-state", R"({a: 4, b: [3], c: "x"})");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, R"([{"a":2,"b":[3],"c":"x"},{"a":4,"b":[3],"c":"x"}])");

    // A reloaded page, whose own listeners are the same as the page's before: the page's
    // panel listens to "state-changed" in both.
    ASSERT_TRUE(listen("state-changed"));
    ASSERT_TRUE(emit("state-changed", R"({a: 1, b: 1})"));
    ASSERT_TRUE(emit("state-changed", R"({a: 2, b: 1})"));
    ASSERT_TRUE(vl::test::eval_in(*shell, "main", "window.__old = 1; location.reload(); return 1;"));
    ASSERT_TRUE(vl::test::spin_until(
        [&] {
          auto r = vl::test::eval_in(*shell, "main",
                                     "return !window.__old && !!window.__VOCALITH_IPC__ && document.readyState === 'complete';",
                                     std::chrono::seconds(2));
          return r && *r == "true";
        },
        20s));
    ASSERT_TRUE(listen("state-changed"));
    seen = emit("state-changed", R"({a: 3, b: 1})");
    ASSERT_TRUE(seen) << seen.error();
    // The panel's own listener may have made the page listen (and take the state as it was)
    // before this one was added.
    EXPECT_THAT(*seen, testing::AnyOf(R"([{"a":3,"b":1}])", R"([{"a":2,"b":1},{"a":3,"b":1}])"));
  });
}

TEST_F(BridgeFixture, AnEventForOneWindowReachesThatPageAloneInOrderWithTheOthers) {
  const vl::shell::WindowConfig pill{.label = "pill", .page = "index.html", .title = "bridge test pill"};
  with_page(
      [&] {
        ASSERT_TRUE(vl::test::wait_for_page(*shell, "pill"));
        for (const char* label : {"main", "pill"}) {
          ASSERT_TRUE(vl::test::eval_in(*shell, label,
                                        "window.seen = []; await window.__VOCALITH_IPC__.listen('test-event', "
                                        "(p) => window.seen.push(p.n)); return 1;"));
        }
        handle->emit_to("pill", "test-event", R"({"n":1})");
        handle->emit_all("test-event", R"({"n":2})");
        handle->emit_to("pill", "test-event", R"({"n":3})");
        auto seen = [&](const char* label) {
          auto got = vl::test::eval_in(*shell, label, "return window.seen;");
          return got ? *got : got.error();
        };
        EXPECT_TRUE(vl::test::spin_until([&] { return seen("pill") == "[1,2,3]"; }, 5s)) << seen("pill");
        EXPECT_EQ(seen("main"), "[2]");
      },
      {pill});
}

// Events go to the page through its web process's channel once that is up, and by script
// before: a switch between two events, either way, keeps them in the order sent.
TEST_F(BridgeFixture, EventsKeepTheirOrderWhetherTheChannelCarriesThemOrAScript) {
  with_page([&] {
    ASSERT_TRUE(vl::test::spin_until([&] { return vl::shell::gtk::page_channel_up(*shell, "main"); }, 10s))
        << "the web process did not announce its page channel";
    ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                  "window.seen = []; await window.__VOCALITH_IPC__.listen('test-event', "
                                  "(p) => window.seen.push(p.n)); return 1;"));
    int n = 0;
    for (const bool up : {true, false, false, true, true, false, true}) {
      vl::shell::gtk::set_page_channel_up(*shell, "main", up);
      ++n;
      handle->emit_all("test-event", R"({"n":)" + std::to_string(n) + "}");
      vl::test::spin_for(20ms);  // the shell hands queued events over on its next turn
    }
    auto seen = [&] {
      auto got = vl::test::eval_in(*shell, "main", "return window.seen;");
      return got ? *got : got.error();
    };
    EXPECT_TRUE(vl::test::spin_until([&] { return seen() == "[1,2,3,4,5,6,7]"; }, 5s)) << seen();
  });
}

TEST_F(BridgeFixture, NavigationAwayFromTheAppIsBlocked) {
  with_page([&] {
    for (const char* target : {"http://127.0.0.1:8765/", "data:text/html,<p>x</p>", "file:///etc/hostname", "about:blank"}) {
      auto started = vl::test::eval_in(*shell, "main", std::string("location.href = '") + target + "'; return 1;");
      ASSERT_TRUE(started);
      vl::test::spin_for(300ms);
      auto where = vl::test::eval_in(*shell, "main", "return location.origin + location.pathname;");
      ASSERT_TRUE(where) << where.error();
      EXPECT_EQ(*where, "\"vocalith://app/index.html\"") << target;
    }
    auto opened = vl::test::eval_in(*shell, "main", "return window.open('http://127.0.0.1:9/') === null;");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "true");

    // Frames with another origin never get to post on the bridge.
    const std::string post =
        "<script>window.webkit.messageHandlers.vocalith.postMessage("
        "JSON.stringify({id: 99, cmd: \"hold\", args: {}}))</scr' + 'ipt>";
    for (const std::string attribute : {"src", "srcdoc"}) {
      const std::string prefix = attribute == "src" ? "data:text/html," : "";
      auto added = vl::test::eval_in(*shell, "main",
                                     "const f = document.createElement('iframe'); f." + attribute + " = '" + prefix +
                                         post + "'; document.body.appendChild(f); return 1;");
      ASSERT_TRUE(added) << added.error();
      vl::test::spin_for(500ms);
      EXPECT_TRUE(held.empty()) << "a frame reached the bridge through " << attribute;
    }
    // A message posted on the handler directly, without the bridge, is not taken either.
    ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                  "window.webkit.messageHandlers.vocalith.postMessage("
                                  "JSON.stringify({id: 5, cmd: 'hold', args: {}})); return 1;"));
    vl::test::spin_for(300ms);
    EXPECT_TRUE(held.empty()) << "a message without the page's token was taken";
  });
}

// JavaScript spells a text cut inside an emoji with a lone surrogate ("\ud800"): the program
// reads it as U+FFFD, and every call is answered, once.
TEST_F(BridgeFixture, EveryCallIsAnsweredOnceWhateverItsText) {
  struct Case {
    const char* name;
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {"a lone high surrogate in a text", "invoke('echo_args', {text: 'ab\\ud800'})",
       "[\"ok\",\"{\\\"text\\\":\\\"ab\xEF\xBF\xBD\\\"}\"]"},
      {"a lone low surrogate in a key", "invoke('echo_args', {['\\udc00']: 1})",
       "[\"ok\",\"{\\\"\xEF\xBF\xBD\\\":1}\"]"},
      {"a whole emoji kept", "invoke('echo_args', {text: '\\ud83d\\ude00'})",
       "[\"ok\",\"{\\\"text\\\":\\\"\xF0\x9F\x98\x80\\\"}\"]"},
      {"in the command name", "invoke('echo_args\\ud800', {})",
       "[\"error\",\"Command echo_args\xEF\xBF\xBD not found\"]"},
  };
  with_page([&] {
    for (const auto& c : cases) {
      const std::string script = std::string("let n = 0; let last; const p = window.__VOCALITH_IPC__.") + c.call +
                                 ".then((v) => { n++; last = ['ok', JSON.stringify(v)]; },"
                                 " (e) => { n++; last = ['error', e]; });"
                                 "await p; await new Promise((r) => setTimeout(r, 100)); return n === 1 ? last : n;";
      auto got = vl::test::eval_in(*shell, "main", script, 5s);
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
    EXPECT_EQ(echoed, 3) << "each call reaches the program once";
  });
}

// A call over its bound never reaches the dispatcher: the page keeps a message over the bound
// it was given, the shell refuses from its first bytes one over the program's bound that the
// page sent; each is answered with the program's refusal, and the calls within go on.
TEST_F(BridgeFixture, ACallOverItsBoundIsRefusedUnread) {
  bounds.by_command = {{"echo_args", 4000}};
  struct Case {
    const char* name;
    const char* call;
    const char* outcome;  // the start of the answer
  };
  const Case cases[] = {
      {"kept by the page", "invoke('echo_args', {text: 'x'.repeat(5000)})", "error: too big: echo_args 50"},
      {"kept by the page, counted in bytes", "invoke('echo_args', {text: '词'.repeat(1400)})",
       "error: too big: echo_args 42"},
      {"within its bound", "invoke('echo_args', {text: 'x'.repeat(3000)})", "ok"},
      {"refused by the program from its first bytes", "invoke('echo_event', {text: 'x'.repeat(3000)})",
       "error: too big: echo_event 30"},
      {"a small call after them", "invoke('echo_args', {text: '词'})", "ok"},
  };
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  spdlog::default_logger()->sinks().push_back(log);
  with_page([&] {
    shell->on_message_screen([](std::string_view cmd, std::size_t bytes) -> std::optional<std::string> {
      if (bytes <= (cmd == "echo_args" ? 4000u : 2000u)) return std::nullopt;
      return "too big: " + std::string(cmd) + " " + std::to_string(bytes);
    });
    for (const auto& c : cases) {
      const std::string script = std::string("return await window.__VOCALITH_IPC__.") + c.call +
                                 ".then(() => 'ok', (e) => 'error: ' + e);";
      auto got = vl::test::eval_in(*shell, "main", script, 10s);
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_THAT(*got, ::testing::StartsWith(std::string("\"") + c.outcome)) << c.name;
    }
    EXPECT_EQ(echoed, 2) << "only the calls within their bounds reach the program";
  });
  spdlog::default_logger()->sinks().pop_back();
  std::map<std::string, int> seen;
  for (const auto& line : log->last_formatted())
    for (const char* what : {"kept by the page", "refused unread"})
      if (line.find(what) != std::string::npos) ++seen[what];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"kept by the page", 2}, {"refused unread", 1}}));
}

// An address of the app that does not exist: WebKit's error document for it is not the app's,
// yet it would stand in the window with the bridge. The window keeps the app's page instead.
TEST_F(BridgeFixture, AFailedAddressLeavesTheAppPageInPlace) {
  with_page([&] {
    ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                  "window.__kept = 1; window.__seen = []; await window.__VOCALITH_IPC__.listen("
                                  "'test-event', (p) => window.__seen.push(p.n)); return 1;"));
    for (const char* target : {"vocalith://app/does-not-exist.html", "vocalith://app/assets/none/"}) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(vl::test::eval_in(*shell, "main", std::string("location.href = '") + target + "'; return 1;"));
      vl::test::spin_for(500ms);
      auto where = vl::test::eval_in(*shell, "main",
                                     "return [self.origin, location.href, window.__kept, typeof window.__VOCALITH_IPC__];");
      ASSERT_TRUE(where) << where.error();
      EXPECT_EQ(*where, R"(["vocalith://app","vocalith://app/index.html",1,"object"])");
    }
    handle->emit_all("test-event", R"({"n":7})");
    auto seen = [&] { return vl::test::eval_in(*shell, "main", "return window.__seen;").value_or("?"); };
    EXPECT_TRUE(vl::test::spin_until([&] { return seen() == "[7]"; }, 5s)) << seen();
    EXPECT_TRUE(held.empty());
  });
}

TEST_F(BridgeFixture, DialogsAnswerWhenDismissed) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"confirm cancelled", "return await window.confirm('继续？');", "false"},
      {"folder dialog cancelled",
       "return await window.__VOCALITH_IPC__.invoke('plugin:dialog|open', "
       "{directory: true, multiple: false, title: '选择包含会议纪要或 Markdown 笔记的文件夹'});",
       "null"},
  };
  with_page([&] {
    for (const auto& c : cases) {
      // Escape goes to the dialog once it is up.
      std::thread escape([] {
        std::this_thread::sleep_for(1500ms);
        (void)std::system("xdotool key Escape");
      });
      auto got = vl::test::eval_in(*shell, "main", c.script, 20s);
      escape.join();
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  });
}

// A question names its buttons after what they do, Enter answers the safe one, and only the
// first answers true; the folder picker opens in the home folder, where a folder can be
// chosen at once.
TEST_F(BridgeFixture, DialogsOpenReadyToAnswer) {
  with_page([&] {
    ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                  "window.__answer = 'pending'; window.__VOCALITH_IPC__.invoke('plugin:dialog|message', "
                                  "{message: '要清除已保存的密钥吗？', title: '清除密钥？', buttons: 'OkCancel', "
                                  "okLabel: '清除密钥', cancelLabel: '保留密钥'}).then((v) => { window.__answer = v; }); "
                                  "return 1;"));
    GtkWidget* question = nullptr;
    ASSERT_TRUE(vl::test::spin_until([&] { return (question = vl::test::find_toplevel("清除密钥？")) != nullptr; }, 5s));
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_OK);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(ok && cancel);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "清除密钥");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "保留密钥");
    EXPECT_TRUE(gtk_widget_has_default(cancel)) << "Enter keeps";
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_OK);
    auto answer = [&] { return vl::test::eval_in(*shell, "main", "return window.__answer;").value_or("?"); };
    EXPECT_TRUE(vl::test::spin_until([&] { return answer() == "true"; }, 5s)) << answer();

    ASSERT_TRUE(vl::test::eval_in(*shell, "main",
                                  "window.__answer = 'pending'; window.__VOCALITH_IPC__.invoke('plugin:dialog|open', "
                                  "{directory: true, multiple: false, title: '选择文件夹'}).then((v) => { window.__answer = v; }); "
                                  "return 1;"));
    GtkWidget* picker = nullptr;
    ASSERT_TRUE(vl::test::spin_until([&] { return (picker = vl::test::find_toplevel("选择文件夹")) != nullptr; }, 5s));
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(picker));
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
    EXPECT_STREQ(folder, g_get_home_dir());
    g_free(folder);
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(vl::test::spin_until([&] { return answer() == "null"; }, 5s)) << answer();
  });
}

TEST_F(BridgeFixture, AReplyToADestroyedWindowIsDropped) {
  with_page([&] {
    ASSERT_TRUE(vl::test::eval_in(*shell, "main", "window.__VOCALITH_IPC__.invoke('hold', {}); return 1;"));
    ASSERT_TRUE(vl::test::spin_until([&] { return !held.empty(); }, 5s));
    GtkWidget* window = vl::test::find_toplevel("bridge test main");
    ASSERT_NE(window, nullptr);
    gtk_widget_destroy(window);
    EXPECT_FALSE(handle->has_window("main"));
    std::thread([r = std::move(held.front())]() mutable { r.resolve("1"); }).join();
    held.clear();
    handle->emit_all("test-event", "{}");
    handle->show_window("main");
    vl::test::spin_for(200ms);  // the queued reply, event and show find no window
  });
}

}  // namespace
