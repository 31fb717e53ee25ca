// Chromium's pages read as the program reads them (the accessibility reader), inside
// scripts/with-desktop: with renderer accessibility on, a rich-text editor's text is made of
// its paragraphs, each an object of its own that the editor's text holds one U+FFFC for. The
// selection, the context and the field's text are the paragraphs' text, the caret is found
// inside the paragraph, and a selection of images alone is no selected text. One browser
// serves every case, one tab each (it takes seconds to start): the field of a tab left behind,
// which keeps its focused state, is not the one read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/linux/platform_linux.hpp"
#include "system/injector/desktop_apps.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* title;
  std::string field;  // the page's focused element, id "f"
  const char* selected_text;
  const char* none_found;
  const char* element_text;
};

const std::string kImage = R"(<img alt="pic" width="20" height="20" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">)";

const Case kCases[] = {
    {"a textarea", "Textarea Page", "<textarea id=f>hello world</textarea>", "hello world", "", "hello world"},
    {"an editable block of one paragraph", "Paragraph Page", "<div id=f contenteditable><p>hello world</p></div>",
     "hello world", "", "hello world"},
    {"an editable block of two paragraphs", "Paragraphs Page",
     "<div id=f contenteditable><p>hello</p><p>world</p></div>", "hello\nworld", "", "hello\nworld"},
    {"an editable block of images only", "Images Page", "<div id=f contenteditable>" + kImage + " " + kImage + "</div>",
     "", "the focused element's selection holds only embedded objects without text", " "},
};

std::string page_of(const Case& c) {
  return std::string("<!doctype html><title>") + c.title + "</title><body>" + c.field +
         "<script>onload = () => document.getElementById('f').focus()</script>";
}

class ChromiumSelection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(vl::test::sh("command -v chromium").empty()) << "chromium is not installed";
    char dir[] = "/tmp/vocalith-chromium-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    folder_ = dir;
    // Chromium puts itself on the accessibility bus only when the session says at its start
    // that assistive technology is in use.
    vl::test::sh(
        "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
        "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' 2>&1");
    std::string command = "exec chromium --user-data-dir=" + folder_.string() + "/profile" +
                          " --no-first-run --no-default-browser-check --disable-background-networking"
                          " --disable-component-update --disable-sync --disable-gpu --password-store=basic"
                          " --force-renderer-accessibility";
    if (geteuid() == 0) command += " --no-sandbox";
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      const auto page = folder_ / ("page" + std::to_string(i) + ".html");
      std::ofstream(page) << page_of(kCases[i]);
      command += " file://" + page.string();
    }
    browser_ = new vl::test::Child({"/bin/sh", "-c", command + " >/dev/null 2>&1"});
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  static inline std::filesystem::path folder_;
  static inline vl::test::Child* browser_ = nullptr;
};

TEST_F(ChromiumSelection, TheSelectionAndTextAreTheFieldsNotItsObjectCharacters) {
  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string title = std::string(c.title) + " - Chromium";
    vl::test::sh("xdotool key ctrl+" + std::to_string(i + 1));
    ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == title; }, 30s))
        << focus->foreground_app_info().window_title;
    // The page's tree may still be on its way, its field not yet focused: each look a
    // dictation of its own.
    FocusedSelection read;
    const auto look = [&] {
      focus->new_dictation();
      return read = focus->read_focused_selection();
    };
    ASSERT_TRUE(vl::test::wait_until([&] { return look().element_text == c.element_text; }, 10s))
        << "the field's text: \"" << read.element_text << "\", none found: " << read.none_found;
    // Again at each look: a key that came while the tab was still taking the keyboard focus
    // is lost, and selecting all twice selects the same.
    EXPECT_TRUE(vl::test::wait_until(
        [&] {
          vl::test::sh("xdotool key ctrl+a");
          return look().selected_text == c.selected_text && read.none_found == c.none_found;
        },
        5s))
        << "selected \"" << read.selected_text << "\", none found: " << read.none_found;
    EXPECT_TRUE(read.takes_text);
    EXPECT_EQ(read.element_text, c.element_text);
    EXPECT_EQ(focus->read_focused_element_text(), std::optional<std::string>(c.element_text));
    if (!*c.selected_text) continue;

    // The caret two characters into the text is right of the caret at its start: found in
    // the paragraph's text, not at the edge of the object character standing for it.
    // Left takes the caret from the selection's end to the text's start; the caret read before
    // Chromium has moved it is the one at the end, further right.
    const auto at_end = focus->caret_rect();
    vl::test::sh("xdotool key Left");
    std::optional<Rect> start;
    ASSERT_TRUE(vl::test::wait_until([&] { return (start = focus->caret_rect()).has_value() && start != at_end; }, 5s));
    vl::test::sh("xdotool key Right Right");
    std::optional<Rect> moved;
    EXPECT_TRUE(vl::test::wait_until([&] { return (moved = focus->caret_rect()) && moved->left > start->left; }, 5s))
        << "the caret stayed at x " << start->left;
    const auto field = focus->focused_element_rect();
    ASSERT_TRUE(field && moved);
    EXPECT_TRUE(moved->left > field->left && moved->right < field->right && moved->top >= field->top &&
                moved->bottom <= field->bottom);
  }
}

}  // namespace
}  // namespace vl::platform
