// Calls from the main page of the real program, through its own bridge and dispatcher (run
// inside scripts/with-desktop): a text cut inside an emoji, a broken command name, a value over
// its bound and a failed app address, as the page's code or a user could cause them; stored
// files and a browser history built to crash or freeze it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "core/state/test_util.hpp"
#include "support/deep_json.hpp"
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
    ASSERT_TRUE(running->logged("web page loaded: main", vl::test::kProgramStartLimit)) << running->log();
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
// arrives: the program refuses it and says why in its status banner (the box has no error line
// of its own), and the box keeps the paste after the next snapshot and after the user leaves it.
TEST_F(PageCalls, ARefusedSandboxPasteStaysInTheBoxAndTheBannerSaysWhy) {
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
      " const banner = document.querySelector('.status-banner-text');"
      " return [box.value.length, document.querySelectorAll('[role=alert]').length,"
      " banner ? banner.textContent : null]; })()";
  const json expected = json::array({70000, 0, "「文本」过长（70000 字节，上限 65536 字节），未被采用"});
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
  EXPECT_EQ(page.evaluate(seen, 5s).value_or(json()), json::array({70000, 0, nullptr}));
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 10s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->value("sandboxText", "?"), "") << "the program keeps nothing over its bound";
}

// Two imports over their bound invoked at once, a copy of a text within its bound made only of
// control characters, then a small call. The import far over its bound never reaches the
// program (the page keeps it to itself and sends its size) and is refused without a size;
// the one just over it is read and refused naming its text's own size; both are in the user's
// words, in the banner too. The copy, six times its text as a message, is taken, and the
// small call is answered.
TEST_F(PageCalls, ImportsOverTheirBoundAreRefusedUnreadAndHoldNothingUp) {
  auto& program = *running;
  auto& page = *inspector;
  // A line of 37 bytes: 1,800,000 of them are about 68 MB as a message, 500,000 about 19 MB
  // (an import's message may hold six times its 8 MiB and one more).
  const char* calls =
      "(async () => { const ipc = window.__VOCALITH_IPC__;"
      " const outcome = (p) => p.then((v) => ['ok', v], (e) => ['error', String(e)]);"
      " const line = '会议纪要中的人名与术语 42\\n';"
      " const big = (n) => outcome(ipc.invoke('bulk_import_lexicon_lines', {rawText: line.repeat(n), category: '人名/称呼'}));"
      " const far = big(1800000), near = big(500000);"
      " const copy = outcome(ipc.invoke('copy_text_to_clipboard', {text: '\\u0001'.repeat(4 << 20)}));"
      " const small = await outcome(ipc.invoke('set_sandbox_text', {text: 'still answered'}));"
      " return [await far, await near, await copy, small]; })()";
  auto got = page.evaluate(calls, 60s);
  ASSERT_TRUE(got) << got.error() << "\n" << program.log();
  ASSERT_TRUE(got->is_array() && got->size() == 4) << got->dump();
  EXPECT_EQ((*got)[0], json::array({"error", "「导入文本」过长（上限 8388608 字节），未被采用"}));
  EXPECT_EQ((*got)[1], json::array({"error", "「导入文本」过长（18500000 字节，上限 8388608 字节），未被采用"}));
  EXPECT_EQ((*got)[2], json::array({"ok", nullptr})) << "a text within its bound is taken whatever its characters";
  EXPECT_EQ((*got)[3], json::array({"ok", nullptr}));
  EXPECT_EQ(program.count("kept by the page"), 1u) << program.log();
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 10s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["statusBanner"], (*got)[1][1]);
  EXPECT_EQ(snapshot->value("sandboxText", ""), "still answered");
}

// Stored files nested 200,000 deep start the program on defaults with the files set aside,
// and a browser history whose query never ends answers 0 at its time limit while the page's
// other calls go on being answered.
TEST(HostileStoredFiles, NeitherCrashNorFreezeTheProgram) {
  vl::test::TempDir root;
  const auto data = root.path / "config" / "Vocalith";
  std::filesystem::create_directories(data);
  const std::string deep = vl::test::deep_objects(200000);
  for (const char* name : {"config.json", "history.json", "lexicon.json"}) std::ofstream(data / name) << deep;
  const auto history = root.path / "config" / "microsoft-edge" / "Default" / "History";
  std::filesystem::create_directories(history.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIEW urls AS WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r) "
                         "SELECT 'Endless Title ' || n AS title, 2 AS visit_count, n AS last_visit_time FROM r;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const uint16_t port = vl::test::PageInspector::free_port();
  vl::test::ProgramProcess program(VOCALITH_EXE, root.path, {"--minimized"},
                                   {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(program.logged("web page loaded: main", vl::test::kProgramStartLimit)) << program.log().substr(0, 4000);
  vl::test::PageInspector page(port, "vocalith://app/index.html", 20s);
  ASSERT_EQ(page.error(), "") << program.log();
  for (const char* name : {"config.corrupt.bak.json", "history.corrupt.bak.json", "lexicon.corrupt.bak.json"}) {
    auto kept = vl::read_file(data / name);
    EXPECT_TRUE(kept && *kept == deep) << name << " was not set aside";
  }

  ASSERT_TRUE(page.evaluate("window.__imported = undefined; window.__VOCALITH_IPC__.invoke("
                            "'import_lexicon_from_browsers', {}).then((n) => { window.__imported = n; }), 1",
                            5s));
  // The query runs for seconds; the page is answered meanwhile.
  auto snapshot = page.invoke("get_app_snapshot", json::object(), 3s);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(page.evaluate("window.__imported === undefined", 5s).value_or(false), true)
      << "the import should still be running";
  json imported;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    imported = page.evaluate("window.__imported === undefined ? null : window.__imported", 5s).value_or(nullptr);
    if (!imported.is_null()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(imported, 0);
  auto after = page.invoke("get_app_snapshot", json::object(), 5s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["statusBanner"], "已从本机 Edge / Chrome 浏览历史只读提取 0 个高频专有词");
}

}  // namespace
