// The real program and the session's real Secret Service (run inside scripts/with-desktop): a
// key stored, replaced or removed with secret-tool while the program runs reaches the page
// as it is in the keyring, without a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/state/test_util.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A polishing provider no other desktop test selects, so its key changes nothing for them.
constexpr const char* kTarget = "Vocalith/gemini_api_key";

int secret_tool(const std::string& arguments) { return std::system(("secret-tool " + arguments).c_str()); }

// What the page last got in a "state-changed" for its Gemini key; null before any.
constexpr const char* kPageKeyFlag = "window.__keyringTest.flag";

TEST(Keyring, AKeyChangedWithAnotherToolReachesThePageWhileTheProgramRuns) {
  (void)secret_tool(std::string("clear target ") + kTarget);  // fails when there is nothing to clear
  vl::test::TempDir root;
  const uint16_t port = vl::test::PageInspector::free_port();
  vl::test::ProgramProcess program(VOCALITH_EXE, root.path, {"--minimized"},
                                   {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(program.logged("web page loaded: main", 30s)) << program.log();
  vl::test::PageInspector page(port, "vocalith://app/index.html", 20s);
  ASSERT_EQ(page.error(), "") << program.log();
  auto listening = page.evaluate(
      "(async () => { window.__keyringTest = {flag: null};"
      " await window.__VOCALITH_IPC__.listen('state-changed',"
      " (s) => { window.__keyringTest.flag = s.savedProviderKeys.gemini; }); return true; })()",
      10s);
  ASSERT_TRUE(listening) << listening.error();
  auto first = page.invoke("get_app_snapshot", json::object(), 10s);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE((*first)["savedProviderKeys"]["gemini"].get<bool>());

  struct Step {
    const char* name;
    std::string command;
    bool key_saved;
  };
  const Step steps[] = {
      {"stored", std::string("printf sk-outside | secret-tool store --label=x target ") + kTarget + " user VocalithUser",
       true},
      {"removed", std::string("secret-tool clear target ") + kTarget, false},
      {"stored again", std::string("printf sk-again | secret-tool store --label=x target ") + kTarget + " user VocalithUser",
       true},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(page.evaluate(std::string(kPageKeyFlag) + " = null", 5s).value_or(json("?")), json(nullptr));
    ASSERT_EQ(std::system(step.command.c_str()), 0) << step.name;
    // The page is told, without asking: a "state-changed" carries the keyring's new state.
    json told;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      told = page.evaluate(kPageKeyFlag, 5s).value_or(json());
      if (told == json(step.key_saved)) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(told, json(step.key_saved)) << step.name << "\n" << program.log();
    auto snapshot = page.invoke("get_app_snapshot", json::object(), 10s);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["savedProviderKeys"]["gemini"], json(step.key_saved)) << step.name;
  }
  EXPECT_EQ(secret_tool(std::string("clear target ") + kTarget), 0);
}

}  // namespace
