// The focused field of GTK 4's text editor (gnome-text-editor, libadwaita), read as the program
// reads it, in the desktop session (run inside scripts/with-desktop). GTK 4 offers no
// collection interface and marks nothing inside its windows SHOWING; it puts its tree on the
// bus whatever the session's accessibility status. One editor starts before the program, with
// the status off as a desktop has it by default; another after the program's start has
// switched it on. In each a selection is rewritten, and the text before the caret is the
// model's context. The field's text is checked by saving it, not through the accessibility
// tree the program reads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "field_dictations.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::sh;
using vl::test::TextEditor;

using vl::test::front_title;

bool in_front(const TextEditor& editor) { return vl::test::in_front(editor, 30s); }

class Gtk4Fields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new vl::test::FieldsSession;
    ASSERT_TRUE(session_->ready());
    before_ = new TextEditor("vocalith-before.txt", "hello world");
    ASSERT_TRUE(in_front(*before_)) << "gnome-text-editor did not start: " << front_title();
    dictations_ = new vl::test::FieldDictations(session_->root());
    ASSERT_TRUE(dictations_->started());
    after_ = new TextEditor("vocalith-after.txt", "hello world");
    ASSERT_TRUE(in_front(*after_)) << front_title();
  }

  static void TearDownTestSuite() {
    delete dictations_;
    delete before_;
    delete after_;
    delete session_;
  }

  static inline vl::test::FieldsSession* session_ = nullptr;
  static inline TextEditor* before_ = nullptr;
  static inline TextEditor* after_ = nullptr;
  static inline vl::test::FieldDictations* dictations_ = nullptr;
};

// A dictation over a selection rewrites it, and one at the caret has the text before the
// caret as its context: the program read both from the editor's text view.
TEST_F(Gtk4Fields, TheSelectionIsRewrittenAndTheTextBeforeTheCaretIsTheContext) {
  struct Case {
    TextEditor* const* editor;
    const char* started;
    const vl::test::FieldDictation& dictation;
  };
  const Case cases[] = {
      {&before_, "started before the program", vl::test::kFieldRewrite},
      {&before_, "started before the program", vl::test::kFieldContext},
      {&after_, "started after the program", vl::test::kFieldRewrite},
      {&after_, "started after the program", vl::test::kFieldContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.started) + ", " + c.dictation.name);
    const TextEditor& editor = **c.editor;
    editor.activate();
    ASSERT_TRUE(in_front(editor)) << front_title();
    // The field holds "hello world" again, all of it selected or the caret at its end.
    sh("xdotool key ctrl+a && xdotool type 'hello world'");
    ASSERT_EQ(editor.saved_text("hello world"), "hello world");
    sh(c.dictation.select_all ? "xdotool key ctrl+a" : "xdotool key ctrl+End");
    ASSERT_TRUE(dictations_->dictate(c.dictation.log));
    EXPECT_NE(dictations_->last_chat().find(c.dictation.request), std::string::npos) << dictations_->last_chat();
    EXPECT_EQ(editor.saved_text(c.dictation.expected), c.dictation.expected);
  }
}

}  // namespace
