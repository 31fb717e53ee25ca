// Rich-text fields whose text is not in the object named focused, read as the program reads
// them, in the desktop session (run inside scripts/with-desktop). Evolution's mail composer (a
// WebKitGTK view made editable as a whole) names its page's document focused, which has no
// text: the text and the selection are in the document's blocks, one for each paragraph, none
// of them focused. A LibreOffice Writer comment being edited (its GTK 3 plug-in) leaves the body
// paragraph that holds the comment's anchor focused too, its text one object character, with
// the comment's own paragraph focused far below it. Writer starts before the program, with the
// session's accessibility status off as a desktop has it by default; Evolution after it. A
// selection is rewritten, in the composer also one across two paragraphs, and the text before
// the caret is the model's context. The fields' text is checked through the applications' own
// copies, not through the accessibility tree the program reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "field_dictations.hpp"
#include "platform/linux/platform_linux.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::field_shows;
using vl::test::front_title;
using vl::test::sh;
using vl::test::wait_until;

constexpr const char* kWriterTitle = "Untitled 1 - LibreOffice Writer";
constexpr const char* kComposerTitle = "Compose Message";
constexpr const char* kSubject = "Plan for Ann";  // the composer's title once typed as the subject

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Types `text` into the window in front, a line break as Enter (xdotool types none).
void type_lines(std::string_view text) {
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    sh("xdotool type '" + std::string(text.substr(at, end - at)) + "'");
    if (end == std::string_view::npos) break;
    sh("xdotool key Return");
    at = end + 1;
  }
}

// What `keys` (a copy) put on the clipboard, once it is `expected`. The keys are sent again
// until then: a loaded machine can leave keys typed into the application unread for a while,
// and a WebKitGTK editor copies its selection in the window's process, ahead of the keys typed
// before that are still on their way to its page.
std::string copied(const std::string& keys, const std::string& expected) {
  std::string text;
  wait_until(
      [&] {
        sh("xdotool key " + keys);
        text = trimmed(sh("timeout 3 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null"));
        return text == expected;
      },
      5s);
  return text;
}

class RichTextFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new vl::test::FieldsSession;
    ASSERT_TRUE(session_->ready());
    const auto root = session_->root();
    // GTK 3's plug-in, as a GNOME or Xfce session has LibreOffice pick it. Its log is left out:
    // it warns at every question about the comment's anchor.
    writer_ = new vl::test::Child({"sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "env", "SAL_USE_VCLPLUGIN=gtk3",
                                   "soffice", "--writer", "--norestore", "--nologo",
                                   "-env:UserInstallation=file://" + (root / "libreoffice").string()});
    ASSERT_TRUE(wait_until([] { return front_title() == kWriterTitle; }, 90s))
        << "Writer did not start: " << front_title();
    // The document takes keys some time after its window is up.
    ASSERT_TRUE(wait_until(
        [] {
          sh("xdotool type x");
          return copied("ctrl+a ctrl+c", "x").ends_with("x");
        },
        60s));
    sh("xdotool key ctrl+a Delete");
    dictations_ = new vl::test::FieldDictations(root);
    ASSERT_TRUE(dictations_->started());
    // A mail address opens the composer alone: no account, no first-run assistant. A home of
    // its own, since Evolution keeps an unsent message there, which a later start would offer to
    // recover; its settings in memory. A process group of its own, to be ended with the alarm
    // notifier it leaves running (holding the test's output open) when it ends; its log left
    // out: it warns that WebKit's sandbox refuses folders under /tmp.
    const auto home = (root / "evolution").string();
    evolution_ = new vl::test::Child({"setsid", "sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "env", "HOME=" + home,
                                      "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                      "XDG_CACHE_HOME=" + home + "/cache", "GSETTINGS_BACKEND=memory", "evolution",
                                      "mailto:ann@example.com"});
    ASSERT_TRUE(wait_until([] { return front_title() == kComposerTitle; }, 90s))
        << "Evolution did not start: " << front_title();
    // The subject has the focus, and becomes the window's title once the composer takes keys;
    // the body comes next.
    ASSERT_TRUE(wait_until(
        [] {
          sh(std::string("xdotool key ctrl+a && xdotool type '") + kSubject + "'");
          return wait_until([] { return front_title() == kSubject; }, 2s);
        },
        60s))
        << front_title();
    sh("xdotool key Tab");
  }

  static void TearDownTestSuite() {
    delete dictations_;
    // Evolution holds a TERM signal for its unsent message and does not end: its group is ended
    // outright.
    if (evolution_ && evolution_->running()) {
      const pid_t group = getpgid(evolution_->pid());
      if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
    }
    delete evolution_;
    delete writer_;
    delete session_;
  }

  // Raises the window whose title matches `pattern` and gives it the keyboard focus.
  static void activate(const std::string& pattern) {
    sh("xdotool search --name '" + pattern + "' windowactivate --sync >/dev/null 2>&1");
  }

  static inline vl::test::FieldsSession* session_ = nullptr;
  static inline vl::test::Child* writer_ = nullptr;
  static inline vl::test::Child* evolution_ = nullptr;
  static inline vl::test::FieldDictations* dictations_ = nullptr;
};

// The composer's body read across its blocks: the selection of each one, the text of all.
TEST_F(RichTextFields, AMailBeingComposedIsRewrittenAcrossItsParagraphsAndGivesItsContext) {
  struct Case {
    const char* name;
    const char* body;  // typed into the body, all of it selected for a rewrite
    bool rewrite;
    const char* log;
    const char* request;
    const char* expected;
  };
  const Case cases[] = {
      {"a line rewritten", "hello world", true, vl::test::kFieldRewrite.log, vl::test::kFieldRewrite.request,
       vl::test::kFieldAnswer},
      // Evolution's own paste over paragraphs keeps the first one, emptied, as a user's does.
      {"two paragraphs rewritten", "hello\nworld", true, vl::test::kFieldRewrite.log,
       R"(<selected_text>hello\nworld</selected_text>)", "\nHELLO WORLD"},
      {"the text before the caret", "Dear Ann, about the plan:", false, vl::test::kFieldContext.log,
       "<preceding_text>Dear Ann, about the plan:</preceding_text>", "Dear Ann, about the plan:HELLO WORLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    activate(std::string("^") + kSubject + "$");
    ASSERT_EQ(front_title(), kSubject);
    sh("xdotool key ctrl+a");
    type_lines(c.body);
    ASSERT_EQ(copied("ctrl+a ctrl+c", c.body), c.body);
    ASSERT_EQ(front_title(), kSubject) << "the body's text went into the subject";
    if (!c.rewrite) sh("xdotool key ctrl+End");
    ASSERT_TRUE(field_shows(c.rewrite ? c.body : "", c.body));
    ASSERT_TRUE(dictations_->dictate(c.log));
    EXPECT_NE(dictations_->last_chat().find(c.request), std::string::npos) << dictations_->last_chat();
    EXPECT_EQ(copied("ctrl+a ctrl+c", c.expected), c.expected);
  }
}

// The comment's own paragraph is the field, not the body paragraph focused with it.
TEST_F(RichTextFields, AWriterCommentBeingEditedIsRewrittenAlone) {
  constexpr const char* kAnchor = "Anchor here";
  activate(std::string("^") + kWriterTitle);
  ASSERT_EQ(front_title(), kWriterTitle);
  // Writer opens the comment some time after Ctrl+Alt+C, maybe after keys typed behind it: the
  // document is set up again until the comment holds the typed text (an empty document takes
  // the comment with its anchor).
  ASSERT_TRUE(wait_until(
      [&] {
        sh(std::string("xdotool key Escape ctrl+a Delete && xdotool type '") + kAnchor + "'");
        sh("xdotool key ctrl+alt+c && xdotool type 'hello world'");
        return copied("ctrl+a ctrl+c", "hello world") == "hello world";
      },
      60s));
  ASSERT_TRUE(field_shows("hello world", "hello world"));
  ASSERT_TRUE(dictations_->dictate(vl::test::kFieldRewrite.log));
  EXPECT_NE(dictations_->last_chat().find(vl::test::kFieldRewrite.request), std::string::npos)
      << dictations_->last_chat();
  EXPECT_EQ(copied("ctrl+a ctrl+c", vl::test::kFieldAnswer), vl::test::kFieldAnswer);
  EXPECT_EQ(copied("Escape ctrl+a ctrl+c", kAnchor), kAnchor);
}

}  // namespace
