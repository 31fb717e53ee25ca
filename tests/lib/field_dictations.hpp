// The program as the tests of real applications' fields run it (inside scripts/with-desktop):
// with mock recognition and language-model services, the model answering kFieldAnswer whatever
// it is asked, F2 tapped to start and to stop, and one recorded instruction spoken into the
// session's virtual microphone in between.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/platform_linux.hpp"
#include "support/mock_http_server.hpp"
#include "support/program_process.hpp"
#include "support/session_accessibility_status.hpp"
#include "system/injector/desktop_apps.hpp"

namespace vl::test {

inline constexpr const char* kFieldInstruction = "make it upper case";
inline constexpr const char* kFieldAnswer = "HELLO WORLD";

// A dictation into a field holding "hello world": with all of it selected, a rewrite; with the
// caret at its end, a dictation whose context is the text before the caret.
struct FieldDictation {
  const char* name;
  bool select_all;
  const char* log;       // what the program says it read at the trigger
  const char* request;   // what the language model is sent
  const char* expected;  // the field afterwards
};
inline constexpr FieldDictation kFieldRewrite{"rewrite", true, "dictation context: a selection of 11 characters",
                                              "<selected_text>hello world</selected_text>", "HELLO WORLD"};
inline constexpr FieldDictation kFieldContext{
    "context", false, "dictation context: no selection: the focused element has no selection",
    "<preceding_text>hello world</preceding_text>", "hello worldHELLO WORLD"};

// The title of the window in front.
inline std::string front_title() {
  std::string title = sh("xdotool getwindowfocus getwindowname 2>/dev/null");
  while (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

// Whether the editor runs with its window in front, within `limit`.
inline bool in_front(const TextEditor& editor, std::chrono::milliseconds limit) {
  return editor.running() && wait_until([&] { return front_title().starts_with(editor.name()); }, limit);
}

// A folder of its own for the program, and the session's accessibility status off, as a desktop
// has it by default, for the applications started before the program; the status is put back
// as it was, and the folder removed, at the end.
class FieldsSession {
 public:
  FieldsSession() : was_on_(session_accessibility_on()) {
    char pattern[] = "/tmp/vocalith-fields.XXXXXX";
    if (mkdtemp(pattern)) root_ = pattern;
    set_session_accessibility(false);
    status_off_ = wait_until([] { return !session_accessibility_on(); }, std::chrono::seconds(5));
  }
  ~FieldsSession() {
    set_session_accessibility(was_on_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  FieldsSession(const FieldsSession&) = delete;
  FieldsSession& operator=(const FieldsSession&) = delete;

  ::testing::AssertionResult ready() const {
    if (root_.empty()) return ::testing::AssertionFailure() << "no folder for the program";
    if (!status_off_) return ::testing::AssertionFailure() << "the session's status stays on";
    return ::testing::AssertionSuccess();
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  bool was_on_;
  bool status_off_ = false;
  std::filesystem::path root_;
};

class FieldDictations {
 public:
  // Starts the program with its folders under `root`, started --minimized.
  explicit FieldDictations(const std::filesystem::path& root) : speech_(root / "speech.wav") {
    using nlohmann::json;
    std::system(("espeak-ng -s 150 -w " + speech_.string() + " '" + kFieldInstruction + "'").c_str());
    const auto delta = "data: " + json{{"choices", {{{"delta", {{"content", kFieldAnswer}}}}}}}.dump() + "\n\n";
    services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", kFieldInstruction}}.dump())});
    services_.on("POST", "/v1/chat/completions",
                 {MockResponse::sse({{delta, std::chrono::milliseconds(10)},
                                     {"data: [DONE]\n\n", std::chrono::milliseconds(10)}})});
    const std::string base = services_.base_url() + "/v1";
    const json config = {
        {"asrProvider", "openAIWhisper"}, {"openAIASRBaseURL", base},   {"openAIASRModel", "whisper-1"},
        {"selectedProvider", "custom"},   {"baseURL", base},            {"customBaseURL", base},
        {"modelName", "fields-test"},     {"formattingStyle", "lightPolish"},
        {"enableFastBypassForShortPhrases", false},
        {"triggerKey", "f2"},             {"triggerBehavior", "tapToggle"}, {"onboardingCompleted", true},
    };
    std::filesystem::create_directories(root / "config" / "Vocalith");
    std::ofstream(root / "config" / "Vocalith" / "config.json") << config.dump(2);
    program_.emplace(VOCALITH_EXE, root, std::vector<std::string>{"--minimized"});
  }

  // Whether the program has started, its trigger listened for and the session's accessibility
  // status switched on.
  ::testing::AssertionResult started() const {
    using namespace std::chrono_literals;
    if (!std::filesystem::exists(speech_)) return ::testing::AssertionFailure() << "espeak-ng wrote no speech";
    for (const char* line : {"win_hook: listening for the trigger key", "web page loaded: pill"}) {
      if (!program_->logged(line, kProgramStartLimit)) return ::testing::AssertionFailure() << program_->log();
    }
    if (!program_->logged("accessibility status: switched on", 10s)) {
      return ::testing::AssertionFailure() << program_->log();
    }
    return ::testing::AssertionSuccess();
  }

  // One dictation into the window in front: F2, the program logging `context_log` as what it
  // read at the trigger, the instruction spoken, F2, the dictation completed.
  ::testing::AssertionResult dictate(const std::string& context_log) {
    using namespace std::chrono_literals;
    const auto contexts = program_->count(context_log);
    const auto completed = program_->count("dictation phase: completed");
    sh("xdotool key F2");
    if (!program_->logged(context_log, 5s, contexts + 1)) return ::testing::AssertionFailure() << program_->log();
    if (std::system(("paplay -d micfeed " + speech_.string()).c_str()) != 0) {
      return ::testing::AssertionFailure() << "paplay failed";
    }
    sh("xdotool key F2");
    if (!program_->logged("dictation phase: completed", 20s, completed + 1)) {
      return ::testing::AssertionFailure() << program_->log();
    }
    return ::testing::AssertionSuccess();
  }

  // The body of the last request to the language model.
  std::string last_chat() const {
    std::string body;
    for (const auto& r : services_.requests())
      if (r.target == "/v1/chat/completions") body = r.body;
    return body;
  }

  ProgramProcess& program() { return *program_; }

 private:
  std::filesystem::path speech_;
  MockHttpServer services_;
  std::optional<ProgramProcess> program_;  // ends before the services it uses
};

// Whether the focused field shows `selected` selected and `text` as its text within a few
// seconds: a loaded machine can leave keys typed into the application unread for a while.
inline ::testing::AssertionResult field_shows(const std::string& selected, const std::string& text) {
  static const auto focus = vl::platform::make_x11_focus_queries();
  vl::platform::FocusedSelection read;
  if (wait_until(
          [&] {
            focus->new_dictation();
            read = focus->read_focused_selection();
            return read.selected_text == selected && read.element_text == text;
          },
          std::chrono::seconds(10))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "selected \"" << read.selected_text << "\" in \"" << read.element_text
                                       << "\" (" << read.none_found << ")";
}

}  // namespace vl::test
