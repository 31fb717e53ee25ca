// Keys typed with the X server's own key events into the real program's main panel through
// fcitx5 (run inside scripts/with-desktop): an address field and a masked key field of the
// OpenAI-compatible recognition card, each clicked into, its text selected with Ctrl+A and typed
// over, then the card's 保存 clicked, all without a pause while every core is kept busy. Every
// key must be in its field, in order, and the save must store exactly what was typed. A click
// after a dead key, which no page ever sees, must not wait. Then Chinese through pinyin on the
// dictionary screen, with clicks and a lone Shift between the keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state/test_util.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kKeyTarget = "Vocalith/openai_asr_api_key";

// `count` copies of a command, ended with the test.
class Processes {
 public:
  Processes(std::vector<std::string> argv, unsigned count) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (unsigned i = 0; i < count; ++i) {
      pid_t pid = -1;
      if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pids_.push_back(pid);
    }
  }
  ~Processes() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// What the command printed, without its last line break.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()); }

// The main window: the program's visible window by its title, the widest (the tray's icon
// carries the same title).
std::string main_window() {
  for (int i = 0; i < 100; ++i) {
    std::string best;
    int widest = 64;
    const std::string ids = output_of("xdotool search --onlyvisible --name '^Vocalith — 说话，不要打字$' 2>/dev/null");
    std::size_t start = 0;
    while (start < ids.size()) {
      std::size_t end = ids.find('\n', start);
      if (end == std::string::npos) end = ids.size();
      const std::string id = ids.substr(start, end - start);
      start = end + 1;
      const std::string width = output_of("xdotool getwindowgeometry " + id +
                                          " 2>/dev/null | awk '/Geometry:/{split($2, g, \"x\"); print g[1]}'");
      if (!width.empty() && std::stoi(width) > widest) {
        widest = std::stoi(width);
        best = id;
      }
    }
    if (!best.empty()) return best;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

constexpr const char* kHelpers = R"JS(
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  const until = async (test, what) => {
    for (let i = 0; i < 1200; i++) { const v = test(); if (v) return v; await frame(); }
    throw new Error('never: ' + what);
  };
  const oaiCard = () => byText('.engine-title', 'OpenAI / Groq 云端语音大模型')?.closest('.engine-card');
)JS";

std::string script(const std::string& body) { return std::string("(async () => {") + kHelpers + body + "})()"; }

bool bus_name_owned(const std::string& name) {
  return output_of("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                   "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

// fcitx5 with `profile` and `config`, running (or "" and why not).
std::string start_fcitx(std::optional<Processes>& fcitx, const std::string& profile, const std::string& config) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (!config_home) return "XDG_CONFIG_HOME is not set";
  const std::string folder = std::string(config_home) + "/fcitx5";
  if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) return "no folder " + folder;
  for (const auto& [name, text] : {std::pair{"/profile", profile}, std::pair{"/config", config}}) {
    FILE* file = std::fopen((folder + name).c_str(), "w");
    if (!file) return "cannot write " + folder + name;
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  fcitx.emplace(std::vector<std::string>{"fcitx5"}, 1);
  if (fcitx->size() != 1) return "fcitx5 is not installed";
  for (int i = 0; i < 300 && !bus_name_owned("org.fcitx.Fcitx5"); ++i) std::this_thread::sleep_for(100ms);
  return bus_name_owned("org.fcitx.Fcitx5") ? "" : "fcitx5 never took its bus name";
}

// The program started with the session's input method, its main page reached through the
// inspector.
struct Panel {
  // "" once the page is reached, else why not.
  std::string open() {
    if (!program.logged("web page loaded: main", vl::test::kProgramStartLimit)) return program.log();
    page.emplace(port, "vocalith://app/index.html", 20s);
    return page->error().empty() ? "" : page->error() + "\n" + program.log();
  }

  vl::test::TempDir root;
  uint16_t port = vl::test::PageInspector::free_port();
  vl::test::ProgramProcess program{VOCALITH_EXE,
                                   root.path,
                                   {},
                                   {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)},
                                    {"GTK_IM_MODULE", "fcitx"},
                                    {"XMODIFIERS", "@im=fcitx"}}};
  std::optional<vl::test::PageInspector> page;
};

TEST(PanelTyping, KeysThroughAnInputMethodOnABusyMachineAreKeptInOrderAndAClickAfterADeadKeyDoesNotWait) {
  (void)std::system((std::string("secret-tool clear target ") + kKeyTarget).c_str());
  // fcitx5 in its English mode: every key goes to it and comes back to the program later.
  std::optional<Processes> fcitx;
  ASSERT_EQ(start_fcitx(fcitx,
                        "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n"
                        "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n",
                        ""),
            "");

  Panel panel;
  ASSERT_EQ(panel.open(), "");
  vl::test::ProgramProcess& program = panel.program;
  vl::test::PageInspector& page = *panel.page;

  // The app's own listeners would see a key the shell sends for its own ends here.
  auto opened = page.evaluate(script(R"JS(
    await window.__VOCALITH_IPC__.invoke('complete_onboarding', {});
    await until(() => !document.querySelector('.modal-backdrop'), 'the onboarding dialog to close');
    (await until(() => [...document.querySelectorAll('nav button')].find((b) => b.textContent.includes('引擎与快捷键')),
        'the settings tab')).click();
    (await until(() => oaiCard()?.querySelector('.engine-head'), 'the recognition card')).click();
    await until(() => oaiCard().querySelector('input[type=password]'), 'its drawer');
    window.__keysSeen = [];
    for (const type of ['keydown', 'keyup']) document.addEventListener(type, (e) => window.__keysSeen.push(e.key), true);
    window.__focused = [];
    document.addEventListener('focusin', (e) => window.__focused.push([e.target.type, Date.now()]), true);
    return true;)JS"),
                              60s);
  ASSERT_TRUE(opened) << opened.error() << program.log();

  const std::string window_id = main_window();
  ASSERT_NE(window_id, "");
  ASSERT_EQ(xdotool("windowactivate --sync " + window_id), 0);

  // The card in view; the middles of its address field, its key field and its 保存, in the
  // window's coordinates (the page fills the window). Found again after the save, which may
  // move them.
  std::expected<json, std::string> places;
  const auto locate = [&] {
    places = page.evaluate(script(R"JS(
      const card = oaiCard();
      card.scrollIntoView({ block: 'center' });
      for (let i = 0; i < 5; i++) await frame();
      const save = [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === '保存');
      return [card.querySelector('input[aria-label="接口地址"]'), card.querySelector('input[type=password]'), save]
        .map((e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; });)JS"),
                           30s);
    return places && places->is_array() && places->size() == 3;
  };
  ASSERT_TRUE(locate()) << (places ? places->dump() : places.error());
  const auto click_at = [&](const json& at) {
    return "mousemove --window " + window_id + " " + std::to_string(at[0].get<int>()) + " " +
           std::to_string(at[1].get<int>()) + " click 1";
  };

  const std::string address = "https://speech.example.com:8443/openai/v1";
  const std::string key = "sk-Typed7Key9On4Busy2Machine8Xq";
  {
    // Clicked, selected and typed over as fast as xdotool goes, then saved at once: each click
    // and each key must reach the page in this order however far behind it and fcitx5 are.
    Processes busy({"sh", "-c", "while :; do :; done"}, std::max(2u, std::thread::hardware_concurrency()));
    ASSERT_GT(busy.size(), 0u);
    std::string keys_and_clicks;
    for (const auto& [at, text] : {std::pair{(*places)[0], address}, std::pair{(*places)[1], key}}) {
      keys_and_clicks += "xdotool " + click_at(at) + " && xdotool key --clearmodifiers --delay 0 ctrl+a && " +
                         "xdotool type --clearmodifiers --delay 0 '" + text + "' && ";
    }
    ASSERT_EQ(std::system((keys_and_clicks + "xdotool " + click_at((*places)[2])).c_str()), 0);
  }

  // Once the program has the new address, the save empties the key field if the key it was
  // sent is still all the field holds.
  auto fields = page.evaluate(script(R"JS(
    const ipc = window.__VOCALITH_IPC__;
    for (let i = 0; (await ipc.invoke('get_app_snapshot', {})).config.openAIASRBaseURL === 'https://api.openai.com/v1'; i++) {
      if (i === 600) throw new Error('never saved');
      await new Promise((r) => setTimeout(r, 100));
    }
    const card = oaiCard();
    const key = card.querySelector('input[type=password]');
    await until(() => key.value === '', 'the key field emptied by the save');
    return card.querySelector('input[aria-label="接口地址"]').value;)JS"),
                              120s);
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(*fields, address);
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 20s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["config"]["openAIASRBaseURL"], address);
  EXPECT_EQ(output_of(std::string("secret-tool lookup target ") + kKeyTarget), key);
  (void)std::system((std::string("secret-tool clear target ") + kKeyTarget).c_str());

  // A dead key, then a click: the page never hears of the dead key, and the click must still
  // take effect at once, not after the wait for a lost page.
  ASSERT_TRUE(locate()) << (places ? places->dump() : places.error());
  ASSERT_EQ(std::system("setxkbmap -layout us -variant intl"), 0);
  struct Layout {
    ~Layout() { (void)std::system("setxkbmap -layout us"); }
  } restore;
  ASSERT_EQ(xdotool(click_at((*places)[0])), 0);
  ASSERT_EQ(xdotool("key --clearmodifiers ctrl+a BackSpace dead_acute"), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(page.evaluate("window.__focused = []; true", 10s));
  const auto clicked = std::chrono::system_clock::now();
  ASSERT_EQ(xdotool(click_at((*places)[1])), 0);
  auto focused = page.evaluate(script(R"JS(
    await until(() => window.__focused.find((f) => f[0] === 'password'), 'the key field focused');
    return window.__focused.find((f) => f[0] === 'password')[1];)JS"),
                               30s);
  ASSERT_TRUE(focused) << focused.error() << program.log();
  const auto answered = std::chrono::milliseconds(focused->get<long long>()) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(clicked.time_since_epoch());
  EXPECT_LT(answered, 2s) << "the click waited for a dead key";
  EXPECT_FALSE(program.logged("never reached the page", 0s)) << program.log();

  // The shell's own key never reached the app.
  auto seen = page.evaluate("JSON.stringify(window.__keysSeen.filter((k) => k === 'Hyper'))", 10s);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, "[]");
}


// Chinese typed through fcitx5's pinyin into the dictionary screen while every core is kept
// busy, as fast as xdotool goes: a search and a click on the first row's 编辑 at once; a search,
// a click into the add field, a lone Shift (pinyin's switch to English) and letters. Each key
// lands in its field, and each click reaches the page after the keys typed before it.
TEST(PanelTyping, PinyinOnTheDictionaryScreenOfABusyMachine) {
  std::optional<Processes> fcitx;
  ASSERT_EQ(start_fcitx(fcitx,
                        "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                        "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                        "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Default\n",
                        "[Behavior]\nActiveByDefault=True\n"),
            "");
  Panel panel;
  ASSERT_EQ(panel.open(), "");
  vl::test::PageInspector& page = *panel.page;
  vl::test::ProgramProcess& program = panel.program;

  // A hundred entries 词条0…词条99; the dictionary tab; the search field, the first row's 编辑
  // and the add field located. What the page saw is logged for a case that fails.
  auto places = page.evaluate(script(R"JS(
    const ipc = window.__VOCALITH_IPC__;
    await ipc.invoke('complete_onboarding', {});
    await ipc.invoke('bulk_import_lexicon_lines', { rawText: Array.from({ length: 100 }, (_, i) => `词条${i}`).join('\n'), category: '人名/称呼' });
    await until(() => !document.querySelector('.modal-backdrop'), 'the onboarding dialog to close');
    (await until(() => [...document.querySelectorAll('nav button')].find((b) => b.textContent.includes('个人词库')),
        'the dictionary tab')).click();
    await until(() => document.querySelectorAll('.lex-row').length > 0, 'the rows');
    window.__seen = [];
    const note = (e) => window.__seen.push([e.type, e.key || e.data ||
        (e.target.closest('.lex-row')?.querySelector('.lex-term')?.textContent ?? e.target.placeholder ?? '').slice(0, 12)]);
    for (const type of ['keydown', 'input', 'compositionend', 'mousedown']) document.addEventListener(type, note, true);
    const middle = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
    return [middle(document.querySelector('.lex-search input')),
            middle(document.querySelector('.lex-row button[aria-label="编辑"]')),
            middle(document.querySelector('.lex-add-row input'))];)JS"),
                               60s);
  ASSERT_TRUE(places && places->is_array() && places->size() == 3) << (places ? places->dump() : places.error());
  const std::string window_id = main_window();
  ASSERT_NE(window_id, "");
  ASSERT_EQ(xdotool("windowactivate --sync " + window_id), 0);
  const auto click_at = [&](const json& at) {
    return "xdotool mousemove --window " + window_id + " " + std::to_string(at[0].get<int>()) + " " +
           std::to_string(at[1].get<int>()) + " click 1";
  };
  const json& search = (*places)[0];
  const json& first_edit = (*places)[1];
  const json& add = (*places)[2];

  struct Case {
    const char* name;
    std::string actions;
    // A page script that answers once the case has come out right.
    const char* settled;
  };
  const Case cases[] = {
      {"a search, then the first row's 编辑 at once",
       click_at(search) + " && xdotool type --delay 0 'citiao 47' && " + click_at(first_edit),
       // The list follows the search a little later than the field (a large lexicon is
       // filtered between keys): a click made at once hits the row it then shows. What the
       // order owes is the click after every key.
       R"JS(const seen = window.__seen, lastKey = seen.findLastIndex((e) => e[0] === 'keydown');
            return document.querySelector('.lex-search input').value === '词条47' && lastKey >= 0 &&
                   seen.findIndex((e, i) => i > lastKey && e[0] === 'mousedown') > lastKey;)JS"},
      {"a search, the add field, a lone Shift, letters",
       click_at(search) + " && xdotool type --delay 0 'nihao ' && " + click_at(add) +
           " && xdotool key --delay 0 Shift_L && xdotool type --delay 0 abc",
       R"JS(return document.querySelector('.lex-search input').value === '你好' &&
                  document.querySelector('.lex-add-row input').value === 'abc';)JS"},
  };
  const unsigned load = 3 * std::max(2u, std::thread::hardware_concurrency());
  for (const Case& c : cases) {
    // Each case from the same start: pinyin on, nothing searched, no editor, the add field empty.
    ASSERT_TRUE(page.evaluate(script(R"JS(
      byText('.lex-editor button', '取消')?.click();
      const clear = document.querySelector('.lex-search button[aria-label="清空搜索"]');
      if (clear) clear.click();
      const addField = document.querySelector('.lex-add-row input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(addField, '');
      addField.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => !document.querySelector('.lex-editor') && document.querySelector('.lex-search input').value === '', 'a clean start');
      window.__seen = [];
      return true;)JS"),
                              30s));
    // In the search field with pinyin on (fcitx5-remote answers 2 once it is).
    ASSERT_EQ(std::system(click_at(search).c_str()), 0);
    for (int i = 0; i < 100 && output_of("fcitx5-remote -o; fcitx5-remote") != "2"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(output_of("fcitx5-remote"), "2") << c.name;
    {
      Processes busy({"sh", "-c", "while :; do :; done"}, load);
      ASSERT_EQ(std::system(c.actions.c_str()), 0) << c.name;
    }
    auto settled = page.evaluate(script(std::string("await until(() => { ") + c.settled + " }, 'the case settled'); return true;"), 30s);
    auto seen = page.evaluate("JSON.stringify([window.__seen, document.querySelector('.lex-search input').value, "
                              "document.querySelector('.lex-add-row input').value, "
                              "document.querySelector('.lex-editor input.input')?.value])",
                              10s);
    EXPECT_TRUE(settled) << c.name << ": " << settled.error() << "\n" << (seen ? seen->dump() : seen.error());
  }
  // Every mark passed pinyin, whatever modifiers its name gave it.
  EXPECT_FALSE(program.logged("never reached the page", 0s)) << program.log();
}

}  // namespace
