// Phase changes as the program's two real pages receive them, with a history of 1000 records:
// the processor time of the whole process (this program and its WebKit processes) and the
// time until the main panel has the new state, per phase change. Side by side in one run:
//   whole    — the snapshot whole to both pages, as the shell once sent it (the pill parses it
//              too: a handler that ignores it stands for the bridge that parsed every event);
//   changes  — the shell as it is: the main panel gets only the changed members, the pill none.
// A timing binary, run inside scripts/with-desktop: build/bench/pages_bench [phase changes].
#include <cstdio>
#include <cstdlib>

#include "core/state/dictation_phase.hpp"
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

 private:
  std::shared_ptr<vl::shell::AppHandle> inner_;
};

struct Figures {
  double cpu_ms = 0;   // the whole process tree, per phase change
  double wall_ms = 0;  // set_dictation_phase until the main panel's listener has the state
};

}  // namespace

int main(int argc, char** argv) {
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
