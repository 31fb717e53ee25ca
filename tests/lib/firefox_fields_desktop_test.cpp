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
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "field_dictations.hpp"
#include "platform/linux/platform_linux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::session_accessibility_on;
using vl::test::set_session_accessibility;
using vl::test::sh;
using vl::test::wait_until;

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

    dictations_ = new vl::test::FieldDictations(*root_);
    ASSERT_TRUE(dictations_->started());
    // Firefox puts its tree on the bus once the program's start has switched the status on,
    // which takes it seconds on a busy machine; a dictation before that reads no field.
    // Its first focused field takes it longest. (The last field: the next F9 goes to the first.)
    auto queries = vl::platform::make_x11_focus_queries();
    ASSERT_TRUE(queries && focus("block")) << focused_field();
    ASSERT_TRUE(wait_until(
        [&] {
          queries->new_dictation();
          return queries->caret_rect().has_value();
        },
        60s))
        << "Firefox never showed its focused field";
  }

  static void TearDownTestSuite() {
    delete dictations_;
    delete firefox_;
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

  static inline fs::path* root_ = nullptr;
  static inline bool was_on_ = true;
  static inline vl::test::Child* firefox_ = nullptr;
  static inline vl::test::FieldDictations* dictations_ = nullptr;
};

// A dictation over a selection rewrites it, and one at the caret has the text before the
// caret as its context: the program read both from Firefox's focused field.
TEST_F(FirefoxFields, TheSelectionIsRewrittenAndTheTextBeforeTheCaretIsTheContext) {
  struct Case {
    const char* field;
    const vl::test::FieldDictation& dictation;
  };
  const Case cases[] = {
      {"area", vl::test::kFieldRewrite}, {"line", vl::test::kFieldRewrite}, {"block", vl::test::kFieldRewrite},
      {"area", vl::test::kFieldContext}, {"line", vl::test::kFieldContext}, {"block", vl::test::kFieldContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.dictation.name);
    ASSERT_TRUE(focus(c.field)) << focused_field();
    if (c.dictation.select_all) sh("xdotool key ctrl+a");
    ASSERT_TRUE(dictations_->dictate(c.dictation.log));
    EXPECT_NE(dictations_->last_chat().find(c.dictation.request), std::string::npos) << dictations_->last_chat();
    EXPECT_TRUE(wait_until([&] { return focused_field() == std::string(c.field) + "|" + c.dictation.expected; }, 5s))
        << focused_field();
  }
}

// Where the pill goes and what is read after the delivery: the caret inside the field, and
// the field's whole text.
TEST_F(FirefoxFields, TheCaretAndTheWholeFieldAreRead) {
  auto focus_queries = vl::platform::make_x11_focus_queries();
  ASSERT_TRUE(focus_queries);
  // The field focused before the first: the set-up's, or the one the test before left.
  auto left = focus_queries->focused_element_rect();
  ASSERT_TRUE(left);
  for (const char* field : {"area", "line", "block"}) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(focus(field)) << focused_field();
    // Firefox shows the page's title and its accessible tree by separate ways, so the title
    // may name the field while the tree still has the field left focused: the caret and the
    // field's rectangle are compared once the tree has followed, or they may each come from
    // another field.
    std::optional<vl::platform::Rect> element;
    ASSERT_TRUE(wait_until(
        [&] {
          focus_queries->new_dictation();
          element = focus_queries->focused_element_rect();
          return element && element != left;
        },
        5s))
        << "the reads stayed with the field left";
    left = element;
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
  auto& program = dictations_->program();
  ASSERT_TRUE(session_accessibility_on());
  const auto ended = program.terminate(5s);
  ASSERT_TRUE(ended) << program.log();
  EXPECT_FALSE(session_accessibility_on());
  EXPECT_NE(program.log().find("accessibility status: switched back off"), std::string::npos) << program.log();
}

}  // namespace
