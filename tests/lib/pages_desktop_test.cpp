// The program's own pages in their real web views follow the state through a whole dictation
// while the history holds its thousand records (run inside scripts/with-desktop).
#include <gtest/gtest.h>

#include "core/state/dictation_phase.hpp"
#include "shell/desktop_util.hpp"
#include "support/program_pages.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vl::state;

TEST(Pages, MainPanelFollowsEveryPhaseWithAFullHistory) {
  ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr));
  vl::test::ProgramPages program("pages.test");
  auto& shell = program.shell;
  auto& state = program.state;
  auto& handle = program.handle;

  struct Step {
    const char* name;
    DictationPhase phase;
    bool adds_record;
    const char* button;  // the sandbox's button as the panel then draws it
  };
  const Step steps[] = {
      {"listening", PhaseListening{}, false, "停止并触发排版"},
      {"polishing", PhasePolishing{"我们明天下午三点开会"}, false, "智能排版中…"},
      {"completed", PhaseCompleted{"我们明天下午三点开会。", 300}, true, "点击试音（或直接按快捷键）"},
      {"listening again", PhaseListening{}, false, "停止并触发排版"},
      {"idle", PhaseIdle{}, false, "点击试音（或直接按快捷键）"},
  };
  // Starts as an error, so if the callback below never runs, the first assertion after the loop
  // fails with "not run".
  std::expected<std::string, std::string> seen = std::unexpected("not run");
  shell->run(
      [&]() -> std::expected<void, std::string> {
        EXPECT_TRUE(vl::test::wait_for_page(*shell, "main"));
        EXPECT_TRUE(vl::test::wait_for_page(*shell, "pill"));
        // What a listener of the panel's page sees of each snapshot.
        EXPECT_TRUE(vl::test::eval_in(*shell, "main",
                                      "window.__seen = []; await window.__VOCALITH_IPC__.listen('state-changed', (p) => "
                                      "{ window.__seen.push([p.phase.kind, Object.keys(p).length, p.history.length, "
                                      "p.history[0].id]); }); return 1;"));
        // Each button text differs from that of the step before it, so from the second step on the
        // wait below cannot pass on what the panel drew for the previous phase.
        for (const auto& step : steps) {
          if (step.adds_record) {
            // Inserted before the phase is set, so the snapshot sent for "completed" already
            // carries the record; the lock is released when this block ends, ahead of that call.
            auto inner = state->inner.lock();
            insert_history_record(inner->history, DictationRecord{.id = "new", .polished_text = "明天见。"});
          }
          set_dictation_phase(*state, step.phase);
          const std::string button =
              "return document.querySelector('.sandbox-card .btn-primary')?.textContent ?? '';";
          // The evaluated value comes back as JSON text, hence the quotes put around the expected
          // button.
          EXPECT_TRUE(vl::test::spin_until(
              [&] { return vl::test::eval_in(*shell, "main", button).value_or("") == "\"" + std::string(step.button) + "\""; },
              5s))
              << step.name << ": " << vl::test::eval_in(*shell, "main", button).value_or("?");
        }
        seen = vl::test::eval_in(*shell, "main", "return JSON.stringify(window.__seen);");
        handle->request_exit(0);
        return {};
      },
      {});
  ASSERT_TRUE(seen) << seen.error();
  // Parsed twice: the page's JSON.stringify makes a string, which the evaluation encodes as JSON
  // once more.
  const auto rows = vl::json_parse(vl::json_parse(*seen).value().get<std::string>()).value();
  // One snapshot for each phase set: a missing or an extra event fails here, before rows are
  // matched to steps by index.
  ASSERT_EQ(rows.size(), std::size(steps)) << *seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], phase_to_json(steps[i].phase)["kind"]) << steps[i].name;
    // The number of top-level fields in a snapshot; adding or removing one means changing this
    // number.
    EXPECT_EQ(rows[i][1], 35) << steps[i].name;
    // Still 1000 after the insert at "completed", so a full history must drop a record to take the
    // new one.
    EXPECT_EQ(rows[i][2], 1000) << steps[i].name;
    // Rows 0 and 1 precede the insert and show r0 first; from row 2 on the new record leads.
    EXPECT_EQ(rows[i][3], i < 2 ? "r0" : "new") << steps[i].name;
  }
}

}  // namespace
