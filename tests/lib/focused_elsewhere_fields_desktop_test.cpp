// Fields whose application names another object focused first, read as the program reads them,
// in the desktop session (run inside scripts/with-desktop). LibreOffice Calc (its GTK 3
// plug-in) keeps its sheet focused while a cell is edited in a line of its own beside it;
// GNOME Web (WebKitGTK) shows its page from a web process, plugged into the window, where the
// window's own application names nothing focused. Calc starts before the program, with the
// session's accessibility status off as a desktop has it by default; GNOME Web after it. In
// each, a selection is rewritten and the text before the caret is the model's context. The
// fields' text is checked through a copy of the cell and through the page's title, not through
// the accessibility tree the program reads; that tree only tells the test when the application
// has taken the keys that set the field up, before the trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "field_dictations.hpp"
#include "platform/linux/platform_linux.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::field_shows;
using vl::test::front_title;
using vl::test::sh;
using vl::test::wait_until;

constexpr const char* kCalcTitle = "Untitled 1 - LibreOffice Calc";
constexpr const char* kPageTitle = "Field [";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A page of the tests' own: a text area and an editable block, the focused one's text in the
// page's title (and so in the window's).
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Field []</title></head>
<body><textarea id="area" rows="4" cols="40" autofocus></textarea>
<div id="block" contenteditable="true" style="border:1px solid gray;min-height:3em"></div>
<script>
const show = () => {
  const field = document.activeElement;
  document.title = "Field [" + (field.id === "area" ? field.value : field.innerText.trim()) + "]";
};
document.addEventListener("input", show);
document.addEventListener("focusin", show);
</script></body></html>)";

class FocusedElsewhere : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new vl::test::FieldsSession;
    ASSERT_TRUE(session_->ready());
    const auto root = session_->root();
    // GTK 3's plug-in, as a GNOME or Xfce session has LibreOffice pick it.
    calc_ = new vl::test::Child({"env", "SAL_USE_VCLPLUGIN=gtk3", "soffice", "--calc", "--norestore", "--nologo",
                                 "-env:UserInstallation=file://" + (root / "libreoffice").string()});
    ASSERT_TRUE(wait_until([] { return front_title() == kCalcTitle; }, 90s)) << "Calc did not start: " << front_title();
    dictations_ = new vl::test::FieldDictations(root);
    ASSERT_TRUE(dictations_->started());
    std::ofstream(root / "page.html") << kPage;
    web_ = new vl::test::Child({"epiphany-browser", "--profile=" + (root / "web").string(),
                                "file://" + (root / "page.html").string()});
    ASSERT_TRUE(wait_until([] { return front_title().starts_with(kPageTitle); }, 60s))
        << "GNOME Web did not start: " << front_title();
  }

  static void TearDownTestSuite() {
    delete dictations_;
    delete web_;
    delete calc_;
    delete session_;
  }

  // Raises the window whose title matches `pattern` and gives it the keyboard focus.
  static void activate(const std::string& pattern) {
    sh("xdotool search --name '" + pattern + "' windowactivate --sync >/dev/null 2>&1");
  }

  // Cell A1's text, copied once its editing has ended, once it is `expected`.
  static std::string cell_text(const std::string& expected) {
    sh("xdotool key Return ctrl+Home");
    std::string text;
    wait_until(
        [&] {
          sh("xdotool key ctrl+c");
          text = trimmed(sh("timeout 3 xclip -o -selection clipboard 2>/dev/null"));
          return text == expected;
        },
        5s);
    return text;
  }

  // The focused field's text, as the page puts it in its title ("Field [text]"), once it is
  // `expected`.
  static std::string page_text(const std::string& expected) {
    std::string text;
    wait_until(
        [&] {
          const auto title = front_title();
          const auto open = std::string(kPageTitle).size();
          const auto close = title.rfind(']');
          text = title.starts_with(kPageTitle) && close != std::string::npos ? title.substr(open, close - open)
                                                                             : "not the page: " + title;
          return text == expected;
        },
        5s);
    return text;
  }

  static inline vl::test::FieldsSession* session_ = nullptr;
  static inline vl::test::Child* calc_ = nullptr;
  static inline vl::test::Child* web_ = nullptr;
  static inline vl::test::FieldDictations* dictations_ = nullptr;
};

TEST_F(FocusedElsewhere, TheEditedCellAndThePagesFieldsAreRewrittenAndGiveTheirContext) {
  enum class Field { calc_cell, page_area, page_block };
  struct Case {
    const char* name;
    Field field;
    const vl::test::FieldDictation& dictation;
    bool next_field = false;  // Tab first: from the text area, which has the focus as the page loads
  };
  const Case cases[] = {
      {"a Calc cell being edited", Field::calc_cell, vl::test::kFieldRewrite},
      {"a Calc cell being edited", Field::calc_cell, vl::test::kFieldContext},
      {"a text area of a GNOME Web page", Field::page_area, vl::test::kFieldRewrite},
      {"a text area of a GNOME Web page", Field::page_area, vl::test::kFieldContext},
      {"an editable block of a GNOME Web page", Field::page_block, vl::test::kFieldRewrite, true},
      {"an editable block of a GNOME Web page", Field::page_block, vl::test::kFieldContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.dictation.name);
    if (c.field == Field::calc_cell) {
      activate(std::string("^") + kCalcTitle);
      ASSERT_EQ(front_title(), kCalcTitle);
      // Typing into the cell begins its editing, the caret at the end of its text.
      sh("xdotool key ctrl+Home && xdotool type 'hello world'");
    } else {
      activate("^Field \\[");
      ASSERT_TRUE(front_title().starts_with(kPageTitle)) << front_title();
      if (c.next_field) sh("xdotool key Tab");
      sh("xdotool key ctrl+a && xdotool type 'hello world'");
      ASSERT_EQ(page_text("hello world"), "hello world");
    }
    if (c.dictation.select_all) sh("xdotool key ctrl+a");
    ASSERT_TRUE(field_shows(c.dictation.select_all ? "hello world" : "", "hello world"));
    ASSERT_TRUE(dictations_->dictate(c.dictation.log));
    EXPECT_NE(dictations_->last_chat().find(c.dictation.request), std::string::npos) << dictations_->last_chat();
    EXPECT_EQ(c.field == Field::calc_cell ? cell_text(c.dictation.expected) : page_text(c.dictation.expected),
              c.dictation.expected);
  }
}

}  // namespace
