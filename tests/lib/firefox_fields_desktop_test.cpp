// The focused field of Firefox, read as the program reads it, in the desktop session (run
// inside scripts/with-desktop). Firefox puts its accessibility tree on the bus only while the
// session's accessibility status is on; the test switches it off, starts Firefox (which then
// shows no tree), and starts the program, whose start switches it on: Firefox follows without
// a restart. Then, in a textarea, a one-line input and a contenteditable block (as web mail
// editors have), a selection is rewritten and the text before the caret is the model's
// context; the caret and the whole field are read where the pill and the reads after the
// delivery need them. The program's quit puts the status back off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "support/mock_http_server.hpp"
#include "support/program_process.hpp"
#include "support/session_accessibility_status.hpp"
#include "system/injector/desktop_apps.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vl::test::MockHttpServer;
using vl::test::MockResponse;
using vl::test::session_accessibility_on;
using vl::test::set_session_accessibility;
using vl::test::sh;
using vl::test::wait_until;

constexpr const char* kInstruction = "make it upper case";
constexpr const char* kAnswer = "HELLO WORLD";  // the model's answer, whatever it is asked

// Three fields above a long thread of paragraphs (more blocks than the reader's walk enters
// in one object, as a reply box over a long mail thread has); F9 moves the focus to the next
// field and gives it "hello world" with the caret at its end. The title names the focused
// field and its text, for the test to read.
constexpr const char* kPage = R"(<!doctype html><meta charset=utf-8><title>none|</title>
<style>body{font:16px sans-serif} .f{display:block;margin:12px;width:500px}</style>
<p>Some text before the fields.</p>
<textarea id=area class=f rows=4></textarea>
<input id=line class=f>
<div id=block class=f contenteditable=true style="border:1px solid #888;min-height:3em"></div>
<script>
for (let i = 0; i < 600; ++i) document.body.appendChild(document.createElement('p')).textContent = 'message ' + i;
const fields = [...document.querySelectorAll('.f')];
let at = -1;
const text = f => f.isContentEditable ? f.textContent : f.value;
const show = () => {
  const f = document.activeElement;
  document.title = (f && f.id ? f.id + '|' + text(f) : 'none|');
};
document.addEventListener('input', show);
document.addEventListener('keydown', e => {
  if (e.key !== 'F9') return;
  e.preventDefault();
  at = (at + 1) % fields.length;
  const f = fields[at];
  f.focus();
  if (f.isContentEditable) {
    f.textContent = 'hello world';
    const r = document.createRange();
    r.selectNodeContents(f);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  } else {
    f.value = 'hello world';
    f.setSelectionRange(11, 11);
  }
  show();
}, true);
</script>)";

std::string sse_delta(const std::string& content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

// The focused field and its text, from Firefox's title ("area|hello world — Mozilla Firefox").
std::string focused_field() {
  std::string title = sh("xdotool getwindowfocus getwindowname 2>/dev/null");
  if (const auto dash = title.rfind(" — "); dash != std::string::npos) title.resize(dash);
  while (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

class FirefoxFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vocalith-firefox.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new fs::path(pattern);
    was_on_ = session_accessibility_on();
    set_session_accessibility(false);
    ASSERT_TRUE(wait_until([] { return !session_accessibility_on(); }, 5s)) << "the session's status stays on";

    std::ofstream(*root_ / "page.html") << kPage;
    const auto profile = *root_ / "firefox";
    fs::create_directories(profile);
    std::ofstream(profile / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                          "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                          "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
    firefox_ = new vl::test::Child(
        {"firefox-esr", "--no-remote", "--profile", profile.string(), "file://" + (*root_ / "page.html").string()});
    ASSERT_TRUE(wait_until([] { return focused_field() == "none|"; }, 60s)) << focused_field();

    speech_ = new fs::path(*root_ / "speech.wav");
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + speech_->string() + " '" + kInstruction + "'").c_str()), 0);
    services_ = new MockHttpServer;
    services_->on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", kInstruction}}.dump())});
    services_->on("POST", "/v1/chat/completions",
                  {MockResponse::sse({{sse_delta(kAnswer), 10ms}, {"data: [DONE]\n\n", 10ms}})});
    const std::string base = services_->base_url() + "/v1";
    const json config = {
        {"asrProvider", "openAIWhisper"}, {"openAIASRBaseURL", base},   {"openAIASRModel", "whisper-1"},
        {"selectedProvider", "custom"},   {"baseURL", base},            {"customBaseURL", base},
        {"modelName", "firefox-test"},    {"formattingStyle", "lightPolish"},
        {"enableFastBypassForShortPhrases", false},
        {"triggerKey", "f2"},             {"triggerBehavior", "tapToggle"}, {"onboardingCompleted", true},
    };
    fs::create_directories(*root_ / "config" / "Vocalith");
    std::ofstream(*root_ / "config" / "Vocalith" / "config.json") << config.dump(2);
    program_ = new vl::test::ProgramProcess(VOCALITH_EXE, *root_, {"--minimized"});
    ASSERT_TRUE(program_->logged("win_hook: listening for the trigger key", vl::test::kProgramStartLimit))
        << program_->log();
    ASSERT_TRUE(program_->logged("web page loaded: pill", vl::test::kProgramStartLimit)) << program_->log();
    ASSERT_TRUE(program_->logged("accessibility status: switched on", 10s)) << program_->log();
  }

  static void TearDownTestSuite() {
    delete program_;
    delete firefox_;
    delete services_;
    delete speech_;
    set_session_accessibility(was_on_);
    if (root_) fs::remove_all(*root_);
    delete root_;
  }

  // Focuses `field` (F9 until it has the focus), holding "hello world", the caret at its end.
  static bool focus(const std::string& field) {
    for (int i = 0; i < 4; ++i) {
      sh("xdotool key F9");
      if (wait_until([&] { return focused_field() == field + "|hello world"; }, 2s)) return true;
    }
    return false;
  }

  static void speak() { ASSERT_EQ(std::system(("paplay -d micfeed " + speech_->string()).c_str()), 0); }

  static std::string last_chat() {
    std::string body;
    for (const auto& r : services_->requests())
      if (r.target == "/v1/chat/completions") body = r.body;
    return body;
  }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* speech_ = nullptr;
  static inline bool was_on_ = true;
  static inline vl::test::Child* firefox_ = nullptr;
  static inline MockHttpServer* services_ = nullptr;
  static inline vl::test::ProgramProcess* program_ = nullptr;
};

// A dictation over a selection rewrites it, and one at the caret has the text before the
// caret as its context: the program read both from Firefox's focused field.
TEST_F(FirefoxFields, TheSelectionIsRewrittenAndTheTextBeforeTheCaretIsTheContext) {
  struct Case {
    const char* field;
    bool select_all;
    const char* log;       // what the program says it read at the trigger
    const char* request;   // what the language model is sent
    const char* expected;  // the field afterwards
  };
  constexpr const char* kSelection = "dictation context: a selection of 11 characters";
  constexpr const char* kNoSelection = "dictation context: no selection: the focused element has no selection";
  constexpr const char* kSelected = "<selected_text>hello world</selected_text>";
  constexpr const char* kBefore = "<preceding_text>hello world</preceding_text>";
  const Case cases[] = {
      {"area", true, kSelection, kSelected, "HELLO WORLD"},
      {"line", true, kSelection, kSelected, "HELLO WORLD"},
      {"block", true, kSelection, kSelected, "HELLO WORLD"},
      {"area", false, kNoSelection, kBefore, "hello worldHELLO WORLD"},
      {"line", false, kNoSelection, kBefore, "hello worldHELLO WORLD"},
      {"block", false, kNoSelection, kBefore, "hello worldHELLO WORLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + (c.select_all ? " rewrite" : " context"));
    ASSERT_TRUE(focus(c.field)) << focused_field();
    if (c.select_all) sh("xdotool key ctrl+a");
    const auto contexts = program_->count(c.log);
    const auto completed = program_->count("dictation phase: completed");
    sh("xdotool key F2");
    ASSERT_TRUE(program_->logged(c.log, 5s, contexts + 1)) << program_->log();
    speak();
    sh("xdotool key F2");
    ASSERT_TRUE(program_->logged("dictation phase: completed", 20s, completed + 1)) << program_->log();
    EXPECT_NE(last_chat().find(c.request), std::string::npos) << last_chat();
    EXPECT_TRUE(wait_until([&] { return focused_field() == std::string(c.field) + "|" + c.expected; }, 5s))
        << focused_field();
  }
}

// Where the pill goes and what is read after the delivery: the caret inside the field, and
// the field's whole text.
TEST_F(FirefoxFields, TheCaretAndTheWholeFieldAreRead) {
  auto focus_queries = vl::platform::make_x11_focus_queries();
  ASSERT_TRUE(focus_queries);
  for (const char* field : {"area", "line", "block"}) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(focus(field)) << focused_field();
    focus_queries->new_dictation();
    const auto element = focus_queries->focused_element_rect();
    ASSERT_TRUE(element);
    const auto caret = focus_queries->caret_rect();
    ASSERT_TRUE(caret) << "no caret";
    EXPECT_GT(caret->bottom, caret->top);
    // At the end of "hello world", inside the field and past its left edge.
    EXPECT_GT(caret->left, element->left + 20);
    EXPECT_LE(caret->right, element->right);
    EXPECT_GE(caret->top, element->top);
    EXPECT_LE(caret->bottom, element->bottom);
    EXPECT_EQ(focus_queries->read_focused_element_text(), std::optional<std::string>("hello world"));
  }
}

// Declared last: the quit of the program that switched the status on switches it back off.
TEST_F(FirefoxFields, TheQuitPutsTheStatusBackOff) {
  ASSERT_TRUE(session_accessibility_on());
  const auto ended = program_->terminate(5s);
  ASSERT_TRUE(ended) << program_->log();
  EXPECT_FALSE(session_accessibility_on());
  EXPECT_NE(program_->log().find("accessibility status: switched back off"), std::string::npos) << program_->log();
}

}  // namespace
