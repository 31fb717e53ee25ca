// Qt's fields behind focus proxies, read as the program reads them, in the desktop session (run
// inside scripts/with-desktop). Qt says a widget is focused when its focus proxy, a part of it,
// has the keyboard focus: KDE's text editor (KWrite, as in Kate and KDevelop) is focused with
// the view that holds its text area, an editable combo box with its line edit, and the
// program must read the innermost. One KWrite starts before the program, with the session's
// accessibility status off as a desktop has it by default; another KWrite and a combo box of
// the tests' own after the program's start has switched it on. In each, a selection is
// rewritten, the text before the caret is the model's context, and the learning's later look
// at the field reads its text. The fields' text is checked by saving the file or through the
// window's title, not through the accessibility tree the program reads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "field_dictations.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::sh;
using vl::test::TextEditor;

using vl::test::front_title;

constexpr const char* kComboTitle = "Qt Combo: ";

// A window of the tests' own: an editable combo box, holding `text`, above a text area.
class ComboBox {
 public:
  explicit ComboBox(const std::string& text) : window_({"/usr/bin/python3", VOCALITH_QT_COMBO_BOX, text}) {}
  bool in_front() const {
    return window_.running() && vl::test::wait_until([] { return front_title().starts_with(kComboTitle); }, 30s);
  }
  void activate() const { sh("xdotool search --name '^Qt Combo: ' windowactivate --sync >/dev/null 2>&1"); }
  // The combo box's text once it is `expected`, its last text otherwise.
  static std::string text(const std::string& expected) {
    std::string text;
    vl::test::wait_until(
        [&] {
          const auto title = front_title();
          text = title.starts_with(kComboTitle) ? title.substr(std::string(kComboTitle).size()) : "";
          return text == expected;
        },
        5s);
    return text;
  }

 private:
  vl::test::Child window_;
};

bool in_front(const TextEditor& editor) { return vl::test::in_front(editor, 60s); }

class QtFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new vl::test::FieldsSession;
    ASSERT_TRUE(session_->ready());
    before_ = new TextEditor("vocalith-kwrite-before.txt", "hello world", TextEditor::Program::kwrite);
    ASSERT_TRUE(in_front(*before_)) << "kwrite did not start: " << front_title();
    dictations_ = new vl::test::FieldDictations(session_->root());
    ASSERT_TRUE(dictations_->started());
    after_ = new TextEditor("vocalith-kwrite-after.txt", "hello world", TextEditor::Program::kwrite);
    ASSERT_TRUE(in_front(*after_)) << front_title();
    combo_ = new ComboBox("hello world");
    ASSERT_TRUE(combo_->in_front()) << front_title();
  }

  static void TearDownTestSuite() {
    delete dictations_;
    delete before_;
    delete after_;
    delete combo_;
    delete session_;
  }

  static inline vl::test::FieldsSession* session_ = nullptr;
  static inline TextEditor* before_ = nullptr;
  static inline TextEditor* after_ = nullptr;
  static inline ComboBox* combo_ = nullptr;
  static inline vl::test::FieldDictations* dictations_ = nullptr;
};

TEST_F(QtFields, TheFieldBehindAFocusedContainerIsRewrittenGivesItsContextAndIsReadForLearning) {
  enum class Field { kwrite_before, kwrite_after, combo_box };
  struct Case {
    const char* name;
    Field field;
    const vl::test::FieldDictation& dictation;
    bool learning_look;  // waits for the learning's first look at the field afterwards
  };
  const Case cases[] = {
      {"KWrite started before the program", Field::kwrite_before, vl::test::kFieldRewrite, false},
      {"KWrite started after the program", Field::kwrite_after, vl::test::kFieldRewrite, true},
      {"KWrite started after the program", Field::kwrite_after, vl::test::kFieldContext, false},
      {"an editable combo box", Field::combo_box, vl::test::kFieldRewrite, true},
      {"an editable combo box", Field::combo_box, vl::test::kFieldContext, false},
  };
  auto& program = dictations_->program();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.dictation.name);
    const TextEditor* editor = c.field == Field::kwrite_before ? before_ : c.field == Field::kwrite_after ? after_ : nullptr;
    if (editor) {
      editor->activate();
      ASSERT_TRUE(in_front(*editor)) << front_title();
    } else {
      combo_->activate();
      ASSERT_TRUE(combo_->in_front()) << front_title();
    }
    // The field holds "hello world" again, all of it selected or the caret at its end.
    sh("xdotool key ctrl+a && xdotool type 'hello world'");
    ASSERT_EQ(editor ? editor->saved_text("hello world") : ComboBox::text("hello world"), "hello world");
    // The caret at the end of the first line: KWrite ends its text with a line break once saved.
    sh(c.dictation.select_all ? "xdotool key ctrl+a" : "xdotool key ctrl+Home End");
    const auto looks = program.count("auto-learn: look 1 of 2: no correction in the text");
    ASSERT_TRUE(dictations_->dictate(c.dictation.log));
    EXPECT_NE(dictations_->last_chat().find(c.dictation.request), std::string::npos) << dictations_->last_chat();
    EXPECT_EQ(editor ? editor->saved_text(c.dictation.expected) : ComboBox::text(c.dictation.expected),
              c.dictation.expected);
    if (c.learning_look) {
      // The field's text, the answer as it was delivered, holds no correction to learn.
      EXPECT_TRUE(program.logged("auto-learn: look 1 of 2: no correction in the text", 15s, looks + 1))
          << program.log();
    }
  }
  EXPECT_EQ(program.count("the field gave no text"), 0u) << program.log();
}

}  // namespace
