// Phase changes as the program's two real pages receive them, with a history of 1000 records:
// the processor time of the whole process (this program and its WebKit processes) and the
// time until the main panel has the new state, per phase change. Side by side in one run:
//   whole    — the snapshot whole to both pages, as the shell once sent it (the pill parses it
//              too: a handler that ignores it stands for the bridge that parsed every event);
//   changes  — the shell as it is: the main panel gets only the changed members, the pill none.
// A timing binary, run inside scripts/with-desktop: build/bench/pages_bench [phase changes].
//
// build/bench/pages_bench lexicon [entries] [edits per kind]: a lexicon of that many entries
// (100,000 unless given) in the main panel's dictionary tab, edited through the program's own
// commands: per edit, the time until the page has the command's answer, until the panel shows
// the change, and the longest stall of the program's event loop meanwhile; then a search typed
// and cleared in the tab; side by side
//   whole    — every change of the lexicon sends the page the whole lexicon (as it once did);
//   changes  — the shell as it is: the page is sent only the entries that changed.
// Then the memory of the process tree (this program and its WebKit processes).
//
// build/bench/pages_bench capacity: a lexicon at its capacity in the dictionary tab: the page
// asks for the whole snapshot; the page is loaded again (it is sent the state whole and asks
// for the snapshot); 300,000 pasted lines are imported that reinforce every entry (each one
// changes) and bring 100,000 new terms the full lexicon leaves out. Per step the time until
// the page has it and the longest stall of the program's event loop meanwhile.
//
// build/bench/pages_bench oversize [MB]: two imports of that many megabytes (66 unless given)
// invoked at once from the main panel, over the import's bound, then a small command: the
// longest stall of the program's event loop, the time until the small command and until both
// imports are answered, and the program's own memory (this process: the shell and the
// commands) before and at its peak meanwhile.
//
// build/bench/pages_bench paste [lines]: that many lines (100,000 unless given) pasted with
// Ctrl+V from the clipboard into the dictionary's import box, and into a bare text area of the
// same page: the time from the key press until the box has the text and until the page has
// drawn it.
#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>


#include "commands/dispatcher.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/lexicon/phonetic.hpp"
#include "core/state/dictation_phase.hpp"
#include "core/state/snapshot.hpp"
#include "lib/runtime.hpp"
#include "proc_tree.hpp"
#include "shell/desktop_util.hpp"
#include "support/program_pages.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vl::state;
using Clock = std::chrono::steady_clock;

// The shell's handle, but every state event goes out whole to every page that listens.
class WholeHandle : public vl::shell::AppHandle {
 public:
  explicit WholeHandle(std::shared_ptr<vl::shell::AppHandle> inner) : inner_(std::move(inner)) {}
  void emit_all(std::string_view event, std::string json_payload) override {
    inner_->emit_all(event, std::move(json_payload));
  }
  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  void show_window(std::string_view label) override { inner_->show_window(label); }
  void hide_window(std::string_view label) override { inner_->hide_window(label); }
  void move_window(std::string_view label, int x, int y) override { inner_->move_window(label, x, y); }
  void set_ignore_cursor_events(std::string_view label, bool ignore) override {
    inner_->set_ignore_cursor_events(label, ignore);
  }
  void dispatch(std::function<void()> task) override { inner_->dispatch(std::move(task)); }

 protected:
  const std::shared_ptr<vl::shell::AppHandle>& inner() const { return inner_; }

 private:
  std::shared_ptr<vl::shell::AppHandle> inner_;
};

struct Figures {
  double cpu_ms = 0;   // the whole process tree, per phase change
  double wall_ms = 0;  // set_dictation_phase until the main panel's listener has the state
};

// The shell's handle, but the lexicon goes to the page whole whenever it changed.
class WholeLexiconHandle : public WholeHandle {
 public:
  using WholeHandle::WholeHandle;
  void emit_state(std::string_view event, vl::shell::StateMembers members) override {
    for (auto& m : members) {
      if (!m.elements) continue;
      std::string text = "[";
      for (const auto& element : *m.elements) text += (text.size() > 1 ? "," : "") + *element;
      m.value = std::make_shared<const std::string>(text + "]");
      m.elements = nullptr;
    }
    inner()->emit_state(event, std::move(members));
  }
};

// The longest time the event loop of this process went without running a 2 ms timer.
class LoopStalls {
 public:
  LoopStalls() { source_ = g_timeout_add(2, &LoopStalls::tick, this); }
  ~LoopStalls() { g_source_remove(source_); }
  void reset() {
    last_ = Clock::now();
    longest_ = 0;
  }
  double longest_ms() const { return longest_; }

 private:
  static gboolean tick(gpointer self_ptr) {
    auto* self = static_cast<LoopStalls*>(self_ptr);
    const auto now = Clock::now();
    self->longest_ = std::max(self->longest_, std::chrono::duration<double, std::milli>(now - self->last_).count());
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  Clock::time_point last_ = Clock::now();
  double longest_ = 0;
};

std::vector<vl::lexicon::LexiconEntry> bench_lexicon(std::size_t size) {
  using namespace vl::lexicon;
  std::vector<LexiconEntry> out;
  out.reserve(size);
  const LexiconCategory categories[] = {LexiconCategory::Person, LexiconCategory::ProjectTech, LexiconCategory::Memo};
  for (std::size_t i = 0; i < size; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(new_lexicon_entry("词条" + n, {"词调" + n, "次条" + n}, "citiao" + n, categories[i % 3], 5));
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The page's result as numbers, or nothing (and a line on stderr).
std::vector<double> numbers(const std::expected<std::string, std::string>& r) {
  if (!r) {
    std::fprintf(stderr, "page: %s\n", r.error().c_str());
    return {};
  }
  auto j = vl::json_parse(*r);
  std::vector<double> out;
  if (j && j->is_array())
    for (const auto& v : *j) out.push_back(v.is_number() ? v.get<double>() : 0);
  return out;
}

// Waits until the panel's dictionary tab shows `count` entries.
constexpr const char* kOpenDictionary = R"JS(
  const findTab = () => [...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes('个人词库'));
  for (let i = 0; i < 6000 && !findTab(); i++) await new Promise((r) => setTimeout(r, 10));
  findTab().click();
  const badge = () => [...document.querySelectorAll('.editorial-badge')].find((b) => b.textContent.includes('TERMS'));
  for (let i = 0; i < 6000; i++) {
    if (badge()?.textContent.includes(' @COUNT@ TERMS')) return 1;
    await new Promise((r) => setTimeout(r, 10));
  }
  return badge()?.textContent ?? 'no dictionary';
)JS";

// One command, then until the panel's badge reads the count: [answered ms, shown ms].
constexpr const char* kEdit = R"JS(
  const ipc = window.__VOCALITH_IPC__;
  const badge = () => [...document.querySelectorAll('.editorial-badge')].find((b) => b.textContent.includes('TERMS'))
      ?.textContent ?? '';
  const t0 = performance.now();
  await ipc.invoke('@CMD@', @ARGS@);
  const t1 = performance.now();
  while (!badge().includes(' @COUNT@ TERMS')) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(r));
  return [t1 - t0, performance.now() - t0];
)JS";

// A search typed into the dictionary's search box, then cleared: [ms until the page drew the
// box with the text, until the list shows only the entry searched for, until the whole list
// is back after the clearing].
constexpr const char* kSearch = R"JS(
  const input = document.querySelector('.lex-search input');
  const rows = () => [...document.querySelectorAll('.lex-list .windowed-row')];
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const type = (text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  input.focus();
  const t0 = performance.now();
  type('@QUERY@');
  await frame();
  await frame();
  const drawn = performance.now() - t0;
  while (!(rows().length === 1 && rows()[0].textContent.includes('@QUERY@'))) await frame();
  const filtered = performance.now() - t0;
  const t1 = performance.now();
  type('');
  while (rows().length < 2) await frame();
  return [drawn, filtered, performance.now() - t1];
)JS";

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// The program's pages answered by its own commands, with a saved lexicon of `entries`.
struct LexiconPages {
  vl::test::ProgramPages program;
  vl::lib::Runtime runtime;

  LexiconPages(const char* name, std::size_t entries) : program(name) {
    auto& state = program.state;
    program.shell->on_message_screen(
        vl::commands::make_message_screen({state, nullptr, runtime.tasks(), runtime.blocking(), {}}));
    program.shell->on_invoke(
        vl::commands::make_invoke_handler({state, nullptr, runtime.tasks(), runtime.blocking(), {}}));
    state->lexicon->replace_entries(bench_lexicon(entries));
    (void)vl::lexicon::save_lexicon(*state->lexicon);
    // As the program does once it is set up: the page is then sent the state whole as it loads.
    vl::state::emit_state_changed(*state);
  }

  // Runs the shell, and `body` once the main page has loaded; its result is the exit code.
  int run(const std::function<int()>& body) {
    int code = 1;
    program.shell->run(
        [&]() -> std::expected<void, std::string> {
          if (vl::test::wait_for_page(*program.shell, "main")) {
            code = body();
          } else {
            std::fprintf(stderr, "the page did not load\n");
          }
          program.handle->request_exit(code);
          return {};
        },
        {});
    return code;
  }
};

int lexicon_bench(std::size_t entries, int edits) {
  LexiconPages pages("pages.lexicon.bench", entries);
  auto& program = pages.program;
  auto& shell = program.shell;
  auto& state = program.state;
  LoopStalls stalls;
  int code = 0;
  return pages.run([&] {
    std::size_t count = state->lexicon->with_read([](const auto& e) { return e.size(); });
    auto opened = vl::test::eval_in(*shell, "main", replaced(kOpenDictionary, {{"@COUNT@", std::to_string(count)}}),
                                    std::chrono::seconds(120));
    if (!opened || *opened != "1") {
      std::fprintf(stderr, "the dictionary tab did not show the lexicon: %s\n",
                   opened ? opened->c_str() : opened.error().c_str());
      return 1;
    }
    std::printf("a lexicon of %zu entries in the dictionary tab, %d edits of each kind:\n", count, edits);
    std::printf("%-8s %-8s %12s %12s %12s %12s %12s\n", "", "edit", "answered ms", "max", "shown ms", "max",
                "loop stall");
    int serial = 0;
    // The changes first: the page then still holds the lexicon as the shell sent it.
    for (bool whole : {false, true}) {
      *state->app_handle.lock() =
          whole ? std::make_shared<WholeLexiconHandle>(program.handle) : program.handle;
      for (const char* kind : {"remove", "add", "update"}) {
        std::vector<double> answered, shown, stalled;
        for (int i = 0; i < edits; ++i) {
          const auto ids = state->lexicon->with_read([](const auto& e) {
            return std::pair{e[e.size() / 2].id, e[e.size() / 3].id};
          });
          std::string cmd, args;
          if (std::strcmp(kind, "remove") == 0) {
            cmd = "remove_lexicon_entry";
            args = vl::json_dump(vl::Json{{"id", ids.first}});
            --count;
          } else if (std::strcmp(kind, "add") == 0) {
            cmd = "upsert_lexicon_entry";
            args = vl::json_dump(vl::Json{{"term", "新词" + std::to_string(++serial)}, {"aliases", vl::Json::array()},
                                          {"category", "人名/称呼"}, {"weight", 8}});
            ++count;
          } else {
            cmd = "update_lexicon_entry";
            args = vl::json_dump(vl::Json{{"id", ids.second}, {"newTerm", "改过的词" + std::to_string(++serial)},
                                          {"newAliases", vl::Json::array({"别名"})}, {"newCategory", "项目/技术"},
                                          {"newWeight", 7}});
          }
          stalls.reset();
          const auto r = numbers(vl::test::eval_in(
              *shell, "main",
              replaced(kEdit, {{"@CMD@", cmd}, {"@ARGS@", args}, {"@COUNT@", std::to_string(count)}}),
              std::chrono::seconds(120)));
          if (r.size() != 2) {
            code = 1;
            continue;
          }
          stalled.push_back(stalls.longest_ms());
          answered.push_back(r[0]);
          shown.push_back(r[1]);
        }
        std::printf("%-8s %-8s %12.0f %12.0f %12.0f %12.0f %12.0f\n", whole ? "whole" : "changes", kind,
                    median(answered), most(answered), median(shown), most(shown), most(stalled));
        std::fflush(stdout);
      }
      if (!whole) {
        std::vector<double> drawn, filtered, cleared, stalled;
        // A term of the generated ones that the edits left alone; no other holds it.
        const std::string query =
            state->lexicon->with_read([](const auto& e) { return e[e.size() / 4].term; });
        for (int i = 0; i < edits; ++i) {
          stalls.reset();
          const auto r = numbers(vl::test::eval_in(*shell, "main", replaced(kSearch, {{"@QUERY@", query}}),
                                                   std::chrono::seconds(120)));
          if (r.size() != 3) {
            code = 1;
            continue;
          }
          stalled.push_back(stalls.longest_ms());
          drawn.push_back(r[0]);
          filtered.push_back(r[1]);
          cleared.push_back(r[2]);
        }
        std::printf("%-8s search: typed and drawn %.0f ms (max %.0f), list filtered %.0f ms (max %.0f), "
                    "cleared %.0f ms (max %.0f), loop stall %.0f ms\n",
                    "changes", median(drawn), most(drawn), median(filtered), most(filtered), median(cleared),
                    most(cleared), most(stalled));
        std::fflush(stdout);
      }
      vl::test::spin_for(500ms);
      const auto memory = vl::bench::measure_memory(::getpid());
      std::printf("%-8s process tree after the edits: %.0f MB PSS in %d processes\n", whole ? "whole" : "changes",
                  memory.pss_kb / 1024.0, memory.processes);
    }
    return code;
  });
}

// The whole snapshot asked for: [ms until answered, entries in it].
constexpr const char* kFirstSnapshot = R"JS(
  const t0 = performance.now();
  const s = await window.__VOCALITH_IPC__.invoke('get_app_snapshot', {});
  return [performance.now() - t0, s.lexicon.length];
)JS";

// Lines that name every entry of the bench lexicon (each gains a weight point) and 100,000
// new terms: [ms until answered, until the page has been sent the new state].
constexpr const char* kCapacityImport = R"JS(
  const ipc = window.__VOCALITH_IPC__;
  let sent = false;
  await ipc.listen('state-changed', () => { sent = true; });
  const lines = [];
  for (let i = 0; i < @ENTRIES@; i++) lines.push(`词条${i}`);
  for (let i = 0; i < 100000; i++) lines.push(`新来的词${i}`);
  const text = lines.join('\n');
  const t0 = performance.now();
  await ipc.invoke('bulk_import_lexicon_lines', { rawText: text, category: '人名/称呼' });
  const t1 = performance.now();
  while (!sent) await new Promise((r) => setTimeout(r, 5));
  return [t1 - t0, performance.now() - t0];
)JS";

int capacity_bench() {
  const std::size_t entries = vl::lexicon::kMaxLexiconEntries;
  LexiconPages pages("pages.capacity.bench", entries);
  auto& program = pages.program;
  auto& shell = program.shell;
  LoopStalls stalls;
  int code = 0;
  shell->run(
      [&]() -> std::expected<void, std::string> {
        const std::string open = replaced(kOpenDictionary, {{"@COUNT@", std::to_string(entries)}});
        if (!vl::test::wait_for_page(*shell, "main") || vl::test::eval_in(*shell, "main", open, 300s).value_or("") != "1") {
          std::fprintf(stderr, "the dictionary tab did not show the lexicon\n");
          program.handle->request_exit(1);
          return {};
        }
        std::printf("a lexicon of %zu entries (its capacity) in the dictionary tab:\n", entries);
        std::printf("%-34s %12s %12s %12s\n", "", "answered ms", "shown ms", "loop stall");
        auto step = [&](const char* name, const std::string& script) {
          vl::test::spin_for(500ms);
          stalls.reset();
          const auto r = numbers(vl::test::eval_in(*shell, "main", script, 300s));
          vl::test::spin_for(300ms);
          if (r.size() != 2) {
            code = 1;
            return;
          }
          std::printf("%-34s %12.0f %12.0f %12.0f\n", name, r[0], r[1], stalls.longest_ms());
          std::fflush(stdout);
        };
        step("whole snapshot asked for", kFirstSnapshot);
        // Reloaded, the page begins to listen (sent the state whole) and asks for the snapshot.
        vl::test::spin_for(500ms);
        stalls.reset();
        const auto reload_start = Clock::now();
        (void)vl::test::eval_in(*shell, "main", "setTimeout(() => location.reload(), 0); return 1;");
        vl::test::spin_for(300ms);
        const bool back = vl::test::wait_for_page(*shell, "main", 300s) &&
                          vl::test::eval_in(*shell, "main", open, 300s).value_or("") == "1";
        const double reload_ms = std::chrono::duration<double, std::milli>(Clock::now() - reload_start).count();
        if (!back) code = 1;
        std::printf("%-34s %12s %12.0f %12.0f\n", "page loaded again", "", reload_ms, stalls.longest_ms());
        step("import changing every entry", replaced(kCapacityImport, {{"@ENTRIES@", std::to_string(entries)}}));
        program.handle->request_exit(code);
        return {};
      },
      {});
  return code;
}

// Two imports of @BYTES@ bytes of pasted lines at once, then a small command: [ms until the
// small command is answered from its own call, until both imports are from theirs, 1 when both
// were refused].
constexpr const char* kOversize = R"JS(
  const ipc = window.__VOCALITH_IPC__;
  const line = '会议纪要中的人名与术语 42\n';
  const text = line.repeat(Math.ceil(@BYTES@ / new TextEncoder().encode(line).length));
  const t0 = performance.now();
  const big = () => ipc.invoke('bulk_import_lexicon_lines', { rawText: text, category: '人名/称呼' })
      .then(() => 0, () => 1);
  const imports = Promise.all([big(), big()]);
  const t1 = performance.now();
  await ipc.invoke('clear_status_banner', {});
  const small = performance.now() - t1;
  const refused = await imports;
  return [small, performance.now() - t0, refused[0] && refused[1] ? 1 : 0];
)JS";

// This process's resident memory in kB: now, or its peak since reset_peak_memory().
long own_memory_kb(bool peak) {
  std::ifstream status("/proc/self/status");
  const std::string field = peak ? "VmHWM:" : "VmRSS:";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

int oversize_bench(long megabytes) {
  LexiconPages pages("pages.oversize.bench", 2);
  auto& program = pages.program;
  auto& shell = program.shell;
  LoopStalls stalls;
  int code = 0;
  return pages.run([&] {
    std::printf("two imports of %ld MB invoked at once, then a small command:\n", megabytes);
    std::printf("%6s %14s %14s %14s %14s %14s\n", "round", "loop stall ms", "small ms", "imports ms",
                "memory MiB", "peak MiB");
    for (int round = 1; round <= 2 && code == 0; ++round) {
      vl::test::spin_for(1s);
      const long before = own_memory_kb(false);
      reset_peak_memory();
      stalls.reset();
      const auto r = numbers(vl::test::eval_in(
          *shell, "main", replaced(kOversize, {{"@BYTES@", std::to_string(megabytes * 1'000'000)}}), 600s));
      vl::test::spin_for(300ms);
      if (r.size() != 3 || r[2] != 1) {
        std::fprintf(stderr, "the imports were not both refused\n");
        code = 1;
        break;
      }
      std::printf("%6d %14.0f %14.0f %14.0f %14.0f %14.0f\n", round, stalls.longest_ms(), r[0], r[1],
                  before / 1024.0, own_memory_kb(true) / 1024.0);
      std::fflush(stdout);
    }
    return code;
  });
}

// A process started for the length of the benchmark (stdout and stderr to /dev/null); -1
// when it could not be.
pid_t start_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string paste_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += (i > 0 ? "\n" : "") + std::string("会议纪要中的人名与术语 ") + std::to_string(i);
  return text;
}

// Empties the page's element matching `selector` (made first by `make`, which may name it
// `frameBox` instead when it lies in a document of its own), focuses it and
// waits for the paste: window.__paste becomes [epoch ms at its input event, epoch ms once the
// page has drawn the frame after it, 1 when the box then holds the whole text].
constexpr const char* kPastePrepare = R"JS(
  @MAKE@
  const box = typeof frameBox !== 'undefined' ? frameBox : document.querySelector('@SELECTOR@');
  box.value = '';
  box.dispatchEvent(new Event('input', { bubbles: true }));
  box.focus();
  window.__paste = null;
  const now = () => performance.timeOrigin + performance.now();
  const lines = @LINES@;
  box.addEventListener('input', () => {
    const input = now();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const expected = Array.from({ length: lines }, (_, i) => `会议纪要中的人名与术语 ${i}`).join('\n');
      window.__paste = [input, now(), box.value === expected ? 1 : 0];
    }));
  }, { once: true });
  return box.ownerDocument.activeElement === box ? 1 : 0;
)JS";

// A paste as the user makes it: the text on the clipboard (served by xclip) and Ctrl+V
// pressed through the X server (xdotool), into the window that has the focus. Beside the
// import box, a bare text area in the panel's page and one in a document of its own (no
// styles, no scripts of the panel): what WebKit itself takes for the paste.
int paste_bench(int lines, int rounds) {
  vl::test::ProgramPages program("pages.paste.bench");
  auto& shell = program.shell;
  const auto text_file = program.dir.path / "paste.txt";
  if (!vl::write_file_atomic(text_file, paste_text(lines))) {
    std::fprintf(stderr, "could not write the text to paste\n");
    return 1;
  }
  int code = 0;
  shell->run(
      [&]() -> std::expected<void, std::string> {
        if (!vl::test::wait_for_page(*shell, "main") ||
            vl::test::eval_in(*shell, "main", replaced(kOpenDictionary, {{"@COUNT@", "2"}}), 60s).value_or("") != "1") {
          std::fprintf(stderr, "the page did not load\n");
          program.handle->request_exit(1);
          return {};
        }
        const pid_t clipboard = start_process({"xclip", "-quiet", "-selection", "clipboard", "-i", text_file.string()});
        if (clipboard < 0) {
          std::fprintf(stderr, "xclip could not be started\n");
          program.handle->request_exit(1);
          return {};
        }
        vl::test::spin_for(500ms);
        program.handle->focus_window("main");
        vl::test::spin_for(500ms);
        std::printf("%d lines pasted with Ctrl+V from the clipboard, per paste:\n", lines);
        std::printf("%-24s %14s %14s\n", "", "to input ms", "to drawn ms");
        struct Target {
          const char* name;
          const char* selector;
          const char* make;
        };
        const Target targets[] = {
            {"bare text area", "#bench-bare", R"JS(if (!document.querySelector('#bench-bare')) {
               const t = document.createElement('textarea'); t.id = 'bench-bare'; t.rows = 3;
               t.style = 'position:fixed;left:300px;top:10px;width:500px;z-index:99';
               document.body.appendChild(t); })JS"},
            {"dictionary import box", ".lex-import-card textarea", ""},
            {"text area, own document", "#bench-frame", R"JS(if (!document.querySelector('#bench-frame')) {
               const f = document.createElement('iframe'); f.id = 'bench-frame';
               f.style = 'position:fixed;left:300px;top:100px;width:500px;height:100px;z-index:99';
               document.body.appendChild(f);
               f.contentDocument.body.innerHTML = '<textarea rows=3></textarea>'; }
               const frameBox = document.querySelector('#bench-frame').contentDocument.querySelector('textarea');
               frameBox.id = 'bench-frame';)JS"},
        };
        for (int round = 0; round < rounds && code == 0; ++round) {
          for (const auto& target : targets) {
            const auto ready = vl::test::eval_in(
                *shell, "main",
                replaced(kPastePrepare, {{"@SELECTOR@", target.selector}, {"@MAKE@", target.make},
                                         {"@LINES@", std::to_string(lines)}}));
            if (!ready || *ready != "1") {
              std::fprintf(stderr, "%s: could not be focused\n", target.name);
              code = 1;
              break;
            }
            vl::test::spin_for(200ms);
            const double pressed = epoch_ms();
            const pid_t keys = start_process({"xdotool", "key", "--clearmodifiers", "ctrl+v"});
            std::vector<double> r;
            vl::test::spin_until(
                [&] {
                  r = numbers(vl::test::eval_in(*shell, "main", "return window.__paste;", 300s));
                  return r.size() == 3;
                },
                300s);
            end_process(keys);
            if (r.size() != 3 || r[2] != 1) {
              std::fprintf(stderr, "%s: the text did not arrive whole\n", target.name);
              code = 1;
              continue;
            }
            std::printf("%-24s %14.0f %14.0f\n", target.name, r[0] - pressed, r[1] - pressed);
            std::fflush(stdout);
          }
        }
        end_process(clipboard);
        program.handle->request_exit(code);
        return {};
      },
      {});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lexicon" || mode == "paste" || mode == "capacity" || mode == "oversize") {
    if (!vl::shell::gtk::init_gtk(nullptr, nullptr)) {
      std::fprintf(stderr, "needs the desktop session of scripts/with-desktop\n");
      return 1;
    }
    if (mode == "paste") return paste_bench(argc > 2 ? std::atoi(argv[2]) : 100'000, 2);
    if (mode == "capacity") return capacity_bench();
    if (mode == "oversize") return oversize_bench(argc > 2 ? std::atol(argv[2]) : 66);
    return lexicon_bench(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000, argc > 3 ? std::atoi(argv[3]) : 5);
  }
  const int changes = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!vl::shell::gtk::init_gtk(nullptr, nullptr)) {
    std::fprintf(stderr, "needs the desktop session of scripts/with-desktop\n");
    return 1;
  }
  vl::test::ProgramPages program("pages.bench");
  auto& shell = program.shell;
  auto& state = program.state;
  auto& handle = program.handle;

  const DictationPhase phases[] = {PhaseListening{}, PhasePolishing{"嗯那个我们明天下午三点开会"},
                                   PhaseCompleted{"我们明天下午三点开会。", 420}, PhaseIdle{}};
  std::uint64_t added = 0;
  auto measure = [&](bool whole) -> Figures {
    *state->app_handle.lock() = whole ? std::make_shared<WholeHandle>(handle) : handle;
    const std::string pill_listens = whole ? "true" : "false";
    (void)vl::test::eval_in(*shell, "pill",
                            "if (window.__offBench) window.__offBench(); window.__offBench = null; if (" + pill_listens +
                                ") window.__offBench = await window.__VOCALITH_IPC__.listen('state-changed', () => {});"
                                " return 1;");
    (void)vl::test::eval_in(*shell, "main",
                            "window.__n = 0; if (!window.__counting) { window.__counting = 1; await "
                            "window.__VOCALITH_IPC__.listen('state-changed', () => { window.__n++; }); } return 1;");
    vl::test::spin_for(300ms);
    const long long ticks_before = vl::bench::cpu_ticks(::getpid());
    double wall = 0;
    for (int i = 0; i < changes; ++i) {
      const auto& phase = phases[i % 4];
      if (std::holds_alternative<PhaseCompleted>(phase)) {
        auto inner = state->inner.lock();
        insert_history_record(inner->history, DictationRecord{.id = "added-" + std::to_string(++added),
                                                              .polished_text = "我们明天下午三点开会。"});
      }
      const auto start = Clock::now();
      set_dictation_phase(*state, phase);
      const std::string seen = std::to_string(i + 1);
      vl::test::spin_until([&] { return vl::test::eval_in(*shell, "main", "return window.__n;").value_or("") == seen; },
                           10s);
      wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    vl::test::spin_for(300ms);  // the pill's parsing has its own process
    const long long ticks = vl::bench::cpu_ticks(::getpid()) - ticks_before;
    return {ticks * 1000.0 / vl::bench::ticks_per_second() / changes, wall / changes};
  };

  shell->run(
      [&]() -> std::expected<void, std::string> {
        if (!vl::test::wait_for_page(*shell, "main") || !vl::test::wait_for_page(*shell, "pill")) {
          std::fprintf(stderr, "the pages did not load\n");
          handle->request_exit(1);
          return {};
        }
        std::printf("%d phase changes, history of 1000 records, per phase change:\n", changes);
        std::printf("%-8s %14s %14s\n", "", "process ms", "to page ms");
        for (int round = 0; round < 2; ++round) {
          for (bool whole : {true, false}) {
            const Figures f = measure(whole);
            std::printf("%-8s %14.2f %14.2f\n", whole ? "whole" : "changes", f.cpu_ms, f.wall_ms);
            std::fflush(stdout);
          }
        }
        handle->request_exit(0);
        return {};
      },
      {});
  return 0;
}
