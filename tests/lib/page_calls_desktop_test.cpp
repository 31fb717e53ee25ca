// Calls from the main page of the real program, through its own bridge and dispatcher (run
// inside scripts/with-desktop): a text cut inside an emoji, a broken command name and a failed
// app address, as the page's code or a user could cause them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

TEST(PageCalls, EveryCallIsAnsweredOnceAndAFailedAddressKeepsThePage) {
  vl::test::TempDir root;
  const uint16_t port = vl::test::PageInspector::free_port();
  vl::test::ProgramProcess program(VOCALITH_EXE, root.path, {"--minimized"},
                                   {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(program.logged("web page loaded: main", vl::test::kProgramStartLimit)) << program.log();
  vl::test::PageInspector page(port, "vocalith://app/index.html", 20s);
  ASSERT_EQ(page.error(), "") << program.log();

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
  };
  for (const auto& c : cases) {
    auto got = page.evaluate(call_outcome(c.call), 10s);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_TRUE(got->is_array() && got->size() == 2 && (*got)[0] != "settled") << c.name << ": " << got->dump();
    if (!c.expected.is_null()) EXPECT_EQ(*got, c.expected) << c.name;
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

}  // namespace
