// The whole program dictating into applications of other toolkits than GTK 3, in the desktop
// session (run inside scripts/with-desktop), each keeping an X11 convention its own way:
// LibreOffice Writer (its GTK 3 plug-in, as a GNOME or Xfce session picks it) learns of new
// clipboard contents only from a new owner of the clipboard, and pastes its own copy from
// memory while the clipboard offers its marker; featherpad (Qt 5) answers the window
// manager's ping with a mask that GTK does not use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mock_http_server.hpp"
#include "support/program_process.hpp"
#include "system/injector/desktop_apps.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vl::test::MockHttpServer;
using vl::test::MockResponse;
using vl::test::sh;
using vl::test::wait_until;

constexpr const char* kSpoken = "make it upper case";

std::string sse_delta(const std::string& content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string focused_title() { return trimmed(sh("xdotool getwindowfocus getwindowname 2>/dev/null")); }

std::string clipboard(const char* target = "UTF8_STRING") {
  return sh(std::string("timeout 3 xclip -o -selection clipboard -t ") + target + " 2>/dev/null");
}

// Leaves the clipboard without an owner, as a session starts: a window of the test takes it
// and goes.
void empty_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

bool clipboard_owned() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
  XCloseDisplay(d);
  return owned;
}

// The program with mock services: the upload service hears `heard` whatever is said, the
// language model answers with `pieces`, streamed.
class ToolkitRoad : public ::testing::Test {
 protected:
  void start(bool live_typing, const std::vector<std::string>& pieces, const std::string& heard = kSpoken) {
    char pattern[] = "/tmp/vocalith-toolkits.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    speech_ = root_ / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + speech_.string() + " '" + kSpoken + "'").c_str()), 0);
    std::vector<vl::test::MockChunk> events;
    for (const auto& p : pieces) events.push_back({sse_delta(p), 60ms});
    events.push_back({"data: [DONE]\n\n", 10ms});
    services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", heard}}.dump())});
    services_.on("POST", "/v1/chat/completions", {MockResponse::sse(events)});
    const std::string base = services_.base_url() + "/v1";
    const json config = {
        {"asrProvider", "openAIWhisper"}, {"openAIASRBaseURL", base},   {"openAIASRModel", "whisper-1"},
        {"selectedProvider", "custom"},   {"baseURL", base},            {"customBaseURL", base},
        {"modelName", "toolkit-test"},    {"formattingStyle", "lightPolish"},
        {"enableFastBypassForShortPhrases", false}, {"enableLiveInlineTyping", live_typing},
        {"triggerKey", "f2"},             {"triggerBehavior", "tapToggle"}, {"onboardingCompleted", true},
    };
    fs::create_directories(root_ / "config" / "Vocalith");
    std::ofstream(root_ / "config" / "Vocalith" / "config.json") << config.dump(2);
    program_.emplace(VOCALITH_EXE, root_, std::vector<std::string>{"--minimized"});
    ASSERT_TRUE(program_->logged("win_hook: listening for the trigger key", vl::test::kProgramStartLimit))
        << program_->log();
    ASSERT_TRUE(program_->logged("web page loaded: pill", vl::test::kProgramStartLimit)) << program_->log();
  }

  void TearDown() override {
    program_.reset();
    app_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // One dictation: the trigger, the speech, the trigger again; the phase it ended in
  // ("completed", "savedToClipboard"), or "" when it did not end.
  std::string dictate() {
    const auto ended = ends();
    if (!record()) return "";
    if (!wait_until([&] { return ends() > ended; }, 30s)) return "";
    const std::string log = program_->log();
    const auto at = log.rfind("dictation phase: ") + std::string("dictation phase: ").size();
    return log.substr(at, log.find_first_of("\n ", at) - at);
  }

  // The trigger, the speech, the trigger again; true once the recording has gone to the
  // recognition service. Now and then the test desktop's microphone delivers no sound to a
  // recording (the program then ends it with nothing heard, and sends nothing): that one is
  // recorded again, once.
  bool record() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto sent = uploads();
      const auto listening = program_->count("dictation phase: listening");
      sh("xdotool key F2");
      if (!program_->logged("dictation phase: listening", 5s, listening + 1)) return false;
      std::this_thread::sleep_for(300ms);
      if (std::system(("paplay -d micfeed " + speech_.string()).c_str()) != 0) return false;
      sh("xdotool key F2");
      if (wait_until([&] { return uploads() > sent; }, 5s)) return true;
      const std::string log = program_->log();
      const auto idle = log.rfind("dictation phase: idle");
      if (idle == std::string::npos || idle < log.rfind("dictation phase: listening")) return false;
    }
    return false;
  }

  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& r : services_.requests()) n += r.target == "/v1/audio/transcriptions";
    return n;
  }

  std::size_t ends() const {
    return program_->count("dictation phase: completed") + program_->count("dictation phase: savedToClipboard");
  }

  std::string last_chat() const {
    std::string body;
    for (const auto& r : services_.requests())
      if (r.target == "/v1/chat/completions") body = r.body;
    return body;
  }

  // The focused window's whole text, as its own copy puts it on the clipboard; waits up to
  // 3 s for it to be `expected`.
  static std::string copied_text(const std::string& expected) {
    sh("xdotool key ctrl+a ctrl+c");
    std::string text;
    wait_until([&] { return (text = trimmed(clipboard())) == expected; }, 3s);
    return text;
  }

  fs::path root_;
  fs::path speech_;
  MockHttpServer services_;
  std::optional<vl::test::ProgramProcess> program_;
  std::optional<vl::test::Child> app_;
};

constexpr const char* kWriterTitle = "Untitled 1 - LibreOffice Writer";

class WriterRoad : public ToolkitRoad {
 protected:
  void start_writer() {
    const auto profile = root_ / "libreoffice";
    // GTK 3's plug-in, as a GNOME or Xfce session has LibreOffice pick it.
    setenv("SAL_USE_VCLPLUGIN", "gtk3", 1);
    app_.emplace(std::vector<std::string>{"soffice", "--writer", "--norestore", "--nologo",
                                          "-env:UserInstallation=file://" + profile.string()});
    unsetenv("SAL_USE_VCLPLUGIN");
    ASSERT_TRUE(wait_until([] { return focused_title() == kWriterTitle; }, 90s)) << focused_title();
    // The document takes keys some time after its window is up.
    ASSERT_TRUE(wait_until(
        [] {
          sh("xdotool type x");
          return copied_text("x").ends_with("x");
        },
        60s));
    clear_document();
  }
  static void clear_document() {
    sh("xdotool key ctrl+a Delete");
    std::this_thread::sleep_for(200ms);
  }
};

// Whatever the clipboard held when the dictation began, the dictation lands in the document,
// the pill says so, and the user's clipboard (Writer's own copy with every format of it) comes
// back afterwards.
TEST_F(WriterRoad, ThePasteLandsWhateverTheClipboardHeld) {
  constexpr const char* kDictation = "Dictated into Writer.";
  ASSERT_NO_FATAL_FAILURE(start(false, {"Dictated ", "into Writer."}));
  ASSERT_NO_FATAL_FAILURE(start_writer());
  enum class Held { nothing, writers_copy, another_programs_copy };
  struct Case {
    const char* name;
    Held held;
    const char* comes_back;  // the clipboard's text after the paste ("" where nothing was there)
  };
  const Case cases[] = {
      {"an empty clipboard", Held::nothing, kDictation},
      {"Writer's own copy", Held::writers_copy, "Copied in Writer"},
      {"another program's copy", Held::another_programs_copy, "copied elsewhere"},
      {"Writer's own copy again", Held::writers_copy, "Copied in Writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_document();
    switch (c.held) {
      case Held::nothing:
        empty_clipboard();
        ASSERT_TRUE(wait_until([] { return !clipboard_owned(); }, 2s));
        break;
      case Held::writers_copy:
        sh("xdotool type --delay 20 'Copied in Writer'");
        EXPECT_EQ(copied_text("Copied in Writer"), "Copied in Writer");
        clear_document();
        break;
      case Held::another_programs_copy:
        sh("printf 'copied elsewhere' | xclip -i -selection clipboard >/dev/null 2>&1");
        ASSERT_TRUE(wait_until([] { return clipboard() == "copied elsewhere"; }, 3s));
        break;
    }
    EXPECT_EQ(dictate(), "completed") << program_->log();
    // The user's clipboard comes back once Writer has fetched the paste.
    EXPECT_TRUE(wait_until([&] { return clipboard() == c.comes_back; }, 5s)) << clipboard();
    if (c.held == Held::writers_copy) {
      // Every format of it, Writer's own marker among them: Writer pastes it from memory again.
      const std::string targets = clipboard("TARGETS");
      for (const char* format : {"text/html", "text/rtf", "application/x-libreoffice-internal-id-"})
        EXPECT_NE(targets.find(format), std::string::npos) << format << " in " << targets;
    }
    EXPECT_EQ(copied_text(kDictation), kDictation) << program_->log();
  }
}

// A rewrite of text selected in Writer, right after a copy made there: the program reads the
// selection from Writer's paragraph and the answer replaces it.
TEST_F(WriterRoad, ASelectionCopiedInWriterIsRewritten) {
  ASSERT_NO_FATAL_FAILURE(start(false, {"HELLO ", "WORLD"}));
  ASSERT_NO_FATAL_FAILURE(start_writer());
  clear_document();
  sh("xdotool type --delay 20 'Hello world'");
  EXPECT_EQ(copied_text("Hello world"), "Hello world");  // selected and copied
  ASSERT_EQ(dictate(), "completed") << program_->log();
  EXPECT_NE(program_->log().find("dictation context: a selection of 11 characters"), std::string::npos)
      << program_->log();
  EXPECT_NE(last_chat().find("<selected_text>Hello world</selected_text>"), std::string::npos) << last_chat();
  EXPECT_EQ(copied_text("HELLO WORLD"), "HELLO WORLD");
}

// Live typing into featherpad (Qt 5): each piece of the streamed answer goes in as it comes,
// the characters off the keyboard's map through re-pointed keys, and the typing waits only for
// Qt's answers to its pings, so the finish comes as soon as the text is in.
TEST_F(ToolkitRoad, LiveTypingIntoAQtApplicationWaitsOnlyForItsPingAnswers) {
  const std::vector<std::string> pieces = {"明天上午十点，", "在三号会议室", "开项目评审会。"};
  const std::string kTyped = "明天上午十点，在三号会议室开项目评审会。";
  ASSERT_NO_FATAL_FAILURE(start(true, pieces, "明天上午十点在三号会议室开项目评审会"));
  const auto file = root_ / "notes.txt";
  std::ofstream(file) << "";
  app_.emplace(std::vector<std::string>{"featherpad", "--standalone", file.string()});
  ASSERT_TRUE(wait_until([] { return focused_title().find("notes.txt") != std::string::npos; }, 30s))
      << focused_title();
  std::this_thread::sleep_for(500ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sh("xdotool key ctrl+a Delete");
    const auto completed = program_->count("dictation phase: completed");
    ASSERT_TRUE(record()) << program_->log();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(program_->logged("dictation phase: completed", 30s, completed + 1)) << program_->log();
    // A bound for a typing that waits out its pings (about 10 s), not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << program_->log();
    EXPECT_EQ(copied_text(kTyped), kTyped) << program_->log();
  }
  EXPECT_EQ(program_->count("did not answer a ping"), 0u) << program_->log();
}

}  // namespace
