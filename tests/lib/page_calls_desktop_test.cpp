// Calls from the main page of the real program, through its own bridge and dispatcher (run
// inside scripts/with-desktop): a text cut inside an emoji, a broken command name, a value over
// its bound and a failed app address, as the page's code or a user could cause them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/state/test_util.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What the call gave the page: ["ok", value] or ["error", text]; how often it settled is
// counted for a while after the first answer.
std::string call_outcome(const std::string& call) {
  return "(async () => { let n = 0; let last;"
         " await window.__VOCALITH_IPC__." + call +
         ".then((v) => { n++; last = ['ok', v === undefined ? null : v]; }, (e) => { n++; last = ['error', String(e)]; });"
         " await new Promise((r) => setTimeout(r, 200)); return n === 1 ? last : ['settled', n]; })()";
}

// The program started minimised, its main page open to the test's inspector.
struct PageCalls : ::testing::Test {
  vl::test::TempDir root;
  std::unique_ptr<vl::test::ProgramProcess> running;
  std::unique_ptr<vl::test::PageInspector> inspector;

  void SetUp() override {
    const uint16_t port = vl::test::PageInspector::free_port();
    running = std::make_unique<vl::test::ProgramProcess>(
        VOCALITH_EXE, root.path, std::vector<std::string>{"--minimized"},
        std::map<std::string, std::string>{{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(running->logged("web page loaded: main", 30s)) << running->log();
    inspector = std::make_unique<vl::test::PageInspector>(port, "vocalith://app/index.html", 20s);
    ASSERT_EQ(inspector->error(), "") << running->log();
  }
};

TEST_F(PageCalls, EveryCallIsAnsweredOnceAndAFailedAddressKeepsThePage) {
  auto& program = *running;
  auto& page = *inspector;

  const std::string cut = "\xEF\xBF\xBD";  // U+FFFD, where the page's text was cut
  struct Case {
    const char* name;
    const char* call;
    json expected;  // null: any answer
  };
  const Case cases[] = {
      {"sandbox text", "invoke('set_sandbox_text', {text: '说话\\ud83d'})", json::array({"ok", nullptr})},
      {"lexicon term", "invoke('upsert_lexicon_entry', {term: 'Voca\\udc00', aliases: ['a\\ud800'], category: '\\ud800', weight: 1})",
       nullptr},
      {"command name", "invoke('get_app_snapshot\\ud800', {})",
       json::array({"error", "Command get_app_snapshot" + cut + " not found"})},
      {"pasted key of 5,000 characters", "invoke('save_volc_speech_key', {apiKey: 'k'.repeat(5000)})",
       json::array({"error", "「API Key」过长（5000 字节，上限 4096 字节），未被采用"})},
  };
  for (const auto& c : cases) {
    auto got = page.evaluate(call_outcome(c.call), 10s);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_TRUE(got->is_array() && got->size() == 2 && (*got)[0] != "settled") << c.name << ": " << got->dump();
    if (!c.expected.is_null()) {
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
  EXPECT_EQ(program.count("bridge: malformed message"), 0u) << program.log();
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 10s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->value("sandboxText", ""), "说话" + cut);

  // An app address that does not exist: the window keeps the app's page, bridge and all.
  ASSERT_TRUE(page.evaluate("location.href = 'vocalith://app/does-not-exist.html', 1", 5s));
  ASSERT_TRUE(program.logged("does-not-exist.html did not load", 10s)) << program.log();
  auto where = page.evaluate("(async () => [self.origin, location.pathname, typeof window.__VOCALITH_IPC__])()", 5s);
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, json::array({"vocalith://app", "/index.html", "object"}));
  auto again = page.invoke("set_sandbox_text", {{"text", "still here"}}, 10s);
  EXPECT_TRUE(again) << again.error();
}

// A paste of 70 KB into the home screen's sandbox, typed into the real page as a user's paste
// arrives: the program refuses it, and the box keeps it, with the refusal, after the next
// snapshot and after the user leaves the box.
TEST_F(PageCalls, ARefusedSandboxPasteStaysInTheBoxWithItsRefusal) {
  auto& page = *inspector;
  const char* paste =
      "(async () => { let box; for (let i = 0; i < 200 && !(box = document.querySelector('textarea.sandbox-text')); i++)"
      " await new Promise((r) => setTimeout(r, 50));"
      " box.focus();"
      " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'x'.repeat(70000));"
      " box.dispatchEvent(new Event('input', {bubbles: true})); return box.value.length; })()";
  auto typed = page.evaluate(paste, 10s);
  ASSERT_TRUE(typed) << typed.error() << "\n" << running->log();
  ASSERT_EQ(*typed, json(70000));
  const char* seen =
      "(async () => { const box = document.querySelector('textarea.sandbox-text');"
      " const alert = box.parentElement.querySelector('[role=alert]');"
      " return [box.value.length, alert ? alert.textContent : null]; })()";
  const json expected = json::array({70000, "❌ 「文本」过长（70000 字节，上限 65536 字节），未被采用"});
  std::expected<json, std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    got = page.evaluate(seen, 5s);
    if (got && *got == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(*got, expected);
  // The next snapshot carries the program's own (empty) text; then the user leaves the box.
  ASSERT_TRUE(page.invoke("clear_status_banner", json::object(), 10s));
  ASSERT_TRUE(page.evaluate("(async () => { await new Promise((r) => setTimeout(r, 300));"
                            " document.querySelector('textarea.sandbox-text').blur(); return true; })()",
                            10s));
  EXPECT_EQ(page.evaluate(seen, 5s).value_or(json()), expected);
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 10s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->value("sandboxText", "?"), "") << "the program keeps nothing over its bound";
}

}  // namespace
