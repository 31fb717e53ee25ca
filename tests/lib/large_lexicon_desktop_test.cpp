// A pasted list of 100,000 lines imported through the main page of the real program, then
// the dictionary tab with that lexicon: filtered, 65 entries picked and deleted, one more
// removed, lines pasted and imported through the panel (more pasted meanwhile stay), and a
// search that a visit to another tab discards (run inside scripts/with-desktop). The
// import must leave the event loop free: the page's other calls are answered while it runs,
// which an import on the event loop would hold back until it ended. An edit of that lexicon
// reaches the page as the entries that changed: the page's copy keeps every other entry as
// the very object it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state/test_util.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Starts the import and keeps asking for the snapshot (without the lexicon the page holds)
// until the import answers: [import's answer, calls answered before it, each call's time].
constexpr const char* kImportWhileCalling = R"JS((async () => {
  const ipc = window.__VOCALITH_IPC__;
  const lines = Array.from({ length: 100000 }, (_, i) => `词条${i}`).join('\n');
  let revision = (await ipc.invoke('get_app_snapshot', {})).lexiconRevision;
  let done = false;
  const importing = ipc.invoke('bulk_import_lexicon_lines', { rawText: lines, category: '人名/称呼' })
    .finally(() => { done = true; });
  let answered = 0;
  const times = [];
  while (!done) {
    const asked = performance.now();
    const reply = await ipc.invoke('get_app_snapshot', { lexiconRevision: revision });
    revision = reply.lexiconRevision;
    times.push([Math.round(performance.now() - asked), done, 'lexicon' in reply]);
    if (!done) answered++;
  }
  return [await importing, answered, times];
})())JS";

// Sets an input's text the way typing does, so the page's own handlers see it.
constexpr const char* kHelpers = R"JS(
  const typeInto = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  const typeIntoBox = (box, text) => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, text);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const until = async (test, what) => {
    for (let i = 0; i < 600; i++) { const v = test(); if (v) return v; await frame(); }
    throw new Error('never: ' + what);
  };
)JS";

TEST(LargeLexicon, ImportOffTheEventLoopThenFilterAndDeleteInThePanel) {
  vl::test::TempDir root;
  const uint16_t port = vl::test::PageInspector::free_port();
  vl::test::ProgramProcess program(VOCALITH_EXE, root.path, {},
                                   {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(program.logged("web page loaded: main", 30s)) << program.log();
  vl::test::PageInspector page(port, "vocalith://app/index.html", 20s);
  ASSERT_EQ(page.error(), "") << program.log();

  auto imported = page.evaluate(kImportWhileCalling, 120s);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(imported->is_array()) << imported->dump();
  EXPECT_EQ((*imported)[0], 100000);
  EXPECT_GE((*imported)[1].get<int>(), 1) << "no call was answered while the import ran";

  auto panel = page.evaluate(std::string("(async () => {") + kHelpers + R"JS(
    byText('button, a, [role=tab], .sidebar *', '个人词库').click();
    await until(() => byText('.editorial-badge', 'FUZZY PHONETIC INDEX · 100002 TERMS'), 'the badge');
    await frame();
    const drawn = document.querySelectorAll('.lex-row').length;
    typeInto(document.querySelector('.lex-search input'), 'citiao99999');
    await until(() => document.querySelectorAll('.lex-row').length === 1, 'the filtered row');
    const found = document.querySelector('.lex-term').textContent;
    typeInto(document.querySelector('.lex-search input'), '');
    byText('button', '批量选择删除').click();
    const column = document.querySelector('.main-column');
    const picked = new Set();
    while (picked.size < 65) {
      await frame();
      for (const box of document.querySelectorAll('.lex-row input[type=checkbox]')) {
        if (picked.size === 65 || box.checked) continue;
        box.click();
        picked.add(box.getAttribute('aria-label'));
      }
      column.scrollTop += 400;
    }
    const ipc = window.__VOCALITH_IPC__;
    let held = null;
    await ipc.listen('state-changed', (p) => { held = p.lexicon; });
    (await until(() => byText('button', '删除已选 (65)'), 'the delete button')).click();
    await until(() => byText('.editorial-badge', 'FUZZY PHONETIC INDEX · 99937 TERMS'), 'the badge after deleting');
    const alert = document.querySelector('[role=alert]')?.textContent ?? '';

    // One removal: the entries before and after it are the objects the page already held.
    await until(() => held && held.length === 99937, 'the lexicon after deleting');
    const before = held;
    await ipc.invoke('remove_lexicon_entry', { id: before[5].id });
    await until(() => held !== before, 'the removal');
    const kept = held.length === 99936 && held[4] === before[4] && held[5] === before[6] &&
        held[99935] === before[99936] && !held.some((e) => e.id === before[5].id);
    await until(() => byText('.editorial-badge', 'FUZZY PHONETIC INDEX · 99936 TERMS'), 'the badge after the removal');

    // Lines pasted into the panel's box and imported; more pasted while the import runs stay
    // in the box, and the buttons go by what the box holds.
    const box = document.querySelector('.lex-import-card textarea');
    const pasted = Array.from({ length: 2000 }, (_, i) => `新词${i}`).join('\n');
    typeIntoBox(box, pasted);
    await frame();
    byText('button', '按行直接导入').click();
    typeIntoBox(box, pasted + '\n后来的词');
    await until(() => byText('.editorial-badge', 'FUZZY PHONETIC INDEX · 101936 TERMS'), 'the badge after the import');
    await until(() => box.value === '\n后来的词', 'the import taken out of the box');
    await frame();
    const stayed = [box.value, byText('button', '按行直接导入').disabled, byText('button', 'AI 自动提纯专有词').disabled];

    // A search is discarded by a visit to another tab.
    typeInto(document.querySelector('.lex-search input'), 'xinci1999');
    await until(() => document.querySelectorAll('.lex-row').length === 1, 'the searched row');
    const searched = document.querySelector('.lex-term').textContent;
    byText('button, a, [role=tab], .sidebar *', '口述历史').click();
    await frame();
    byText('button, a, [role=tab], .sidebar *', '个人词库').click();
    await until(() => document.querySelectorAll('.lex-row').length > 1, 'the whole list again');
    const search = document.querySelector('.lex-search input').value;
    return [drawn, found, alert, kept, stayed, search, searched];
  })())JS", 120s);
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_TRUE(panel->is_array()) << panel->dump();
  EXPECT_GT((*panel)[0].get<int>(), 3);
  EXPECT_LT((*panel)[0].get<int>(), 200) << "the list draws far more rows than fit in view";
  EXPECT_EQ((*panel)[1], "词条99999");
  EXPECT_EQ((*panel)[2], "");
  EXPECT_EQ((*panel)[3], true) << "the page's other entries were sent again";
  EXPECT_EQ((*panel)[4], json::parse(R"(["\n后来的词", false, false])")) << "the box or its buttons";
  EXPECT_EQ((*panel)[5], "");
  EXPECT_EQ((*panel)[6], "新词1999");
  // The program's own count, not the page's.
  auto count = page.evaluate("window.__VOCALITH_IPC__.invoke('get_app_snapshot', {}).then((s) => s.lexicon.length)", 60s);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 101936);
}

}  // namespace
