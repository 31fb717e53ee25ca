// Dictations with the program's own window in front, in a loop: the program (path in
// argv[1]) started as a user starts it, its main panel in front, the local recogniser on a
// small test model. `runs` dictations (default 50) with the trigger (a lone right Alt)
// tapped over the panel, then `runs` started from the sandbox's own button (found through
// the accessibility bus) and finished with the trigger. While each one records, the pill
// follows the focused place: the dictations that used to end the process. Prints how many
// ran, whether the process lived through them, and the time per dictation. Run inside
// scripts/with-desktop:
//   own_window_bench build/vocalith [runs]
#include <atspi/atspi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/program_process.hpp"
#include "system/injector/desktop_apps.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMainTitle = "Vocalith — 说话，不要打字";
constexpr const char* kSandboxButton = "点击试音";

using vl::test::sh;
using vl::test::wait_until;
using Program = vl::test::ProgramProcess;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A lone right Alt, pressed by keycode (a keysym press through xdotool adds the left one).
class Trigger {
 public:
  Trigger() : display_(XOpenDisplay(nullptr)) {}
  ~Trigger() {
    if (display_) XCloseDisplay(display_);
  }
  void tap() {
    const KeyCode code = XKeysymToKeycode(display_, XK_Alt_R);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The centre of the first showing accessible of `pid` whose name starts with `name`.
std::optional<std::pair<int, int>> find_button(AtspiAccessible* node, const std::string& name, int depth = 0) {
  if (depth > 40) return std::nullopt;
  GError* error = nullptr;
  gchar* own = atspi_accessible_get_name(node, &error);
  g_clear_error(&error);
  const bool match = own && std::string(own).starts_with(name);
  g_free(own);
  if (match) {
    if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
      AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
      g_clear_error(&error);
      g_object_unref(component);
      if (r && r->width > 0) {
        std::pair<int, int> centre{r->x + r->width / 2, r->y + r->height / 2};
        g_free(r);
        return centre;
      }
      g_free(r);
    }
  }
  const gint n = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (gint i = 0; i < n && i < 500; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    auto found = find_button(child, name, depth + 1);
    g_object_unref(child);
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> sandbox_button(pid_t pid) {
  if (atspi_init() < 0) return std::nullopt;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  std::optional<std::pair<int, int>> found;
  for (gint a = 0; a < apps && !found; ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, &error);
    g_clear_error(&error);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, &error)) == pid) found = find_button(app, kSandboxButton);
    g_clear_error(&error);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// A short spoken sentence, played into the session's virtual microphone during each dictation.
const std::string& speech_file() {
  static const std::string path = [] {
    const std::string file = "/tmp/vocalith-own-window-" + std::to_string(getpid()) + ".wav";
    sh("espeak-ng -s 170 -w " + file + " 'hello world one two three'");
    return file;
  }();
  return path;
}

// Dictations that reached their end phase (done, kept on the clipboard, failed, or back to
// idle after a cancel).
std::size_t ended_count(const std::string& log) {
  const std::string marker = "dictation phase: ";
  return count_of(log, marker) - count_of(log, marker + "listening") - count_of(log, marker + "polishing");
}

struct Loop {
  int ran = 0;
  int retried = 0;
  double seconds = 0;
};

// `runs` dictations, each started by `start` with the panel in front and finished by the
// trigger after 1.5 s of speech (the pill samples the focused place about ten times).
template <class Start>
Loop dictate(Program& program, Trigger& trigger, int runs, Start start) {
  Loop loop;
  const auto began = Clock::now();
  for (int i = 0; i < runs && program.alive(); ++i) {
    sh("xdotool search --name '^" + std::string(kMainTitle) + "$' windowactivate --sync >/dev/null 2>&1");
    const auto listening = count_of(program.log(), "dictation phase: listening");
    auto started = [&] { return count_of(program.log(), "dictation phase: listening") > listening || !program.alive(); };
    start();
    if (!wait_until(started, 3s)) {
      // A start the program did not take: once more (counted, and printed).
      ++loop.retried;
      start();
    }
    if (!wait_until(started, 5s)) {
      const std::string log = program.log();
      std::fprintf(stderr, "dictation %d did not start:\n%s\n", i + 1, log.substr(log.size() > 1500 ? log.size() - 1500 : 0).c_str());
      continue;
    }
    std::jthread speak([] { sh("paplay -d micfeed " + speech_file() + " 2>/dev/null"); });
    std::this_thread::sleep_for(1500ms);
    trigger.tap();
    // Over when it reached its end phase and the pill has gone again.
    wait_until([&] { return !program.alive() || ended_count(program.log()) > listening; }, 20s);
    wait_until([&] { return !program.alive() || sh("xdotool search --onlyvisible --name '^Vocalith Pill$' 2>/dev/null").empty(); },
               10s);
    if (program.alive()) ++loop.ran;
  }
  loop.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return loop;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage (inside scripts/with-desktop): %s path/to/vocalith [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  char pattern[] = "/tmp/vocalith-own-window.XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const fs::path root = pattern;
  const fs::path config_dir = root / "config" / "Vocalith";
  fs::create_directories(config_dir);
  std::ofstream(config_dir / "config.json") << R"({"asrProvider": "localSenseVoice", "onboardingCompleted": true,
    "enableAutoLearn": false, "enableLiveInlineTyping": false, "triggerKey": "rightAlt", "triggerBehavior": "tapToggle"})";
  const fs::path model = config_dir / "Models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2025-09-09";
  if (std::system(("/usr/bin/python3 " VOCALITH_TEST_MODEL_SCRIPT " " + model.string()).c_str()) != 0) return 2;

  int status = 0;
  {
    Program program(argv[1], root);  // the main panel shown, as a user starts it
    Trigger trigger;
    auto logged = [&](const char* text) { return program.logged(text, 30s); };
    if (!logged("win_hook: listening for the trigger key") || !logged("web page loaded: main") ||
        !logged("local recogniser ready")) {
      std::fprintf(stderr, "the program did not come up:\n%s\n", program.log().c_str());
      return 1;
    }
    const Loop panel = dictate(program, trigger, runs, [&] { trigger.tap(); });
    std::printf("over the panel: %d of %d dictations (%d started at a second tap), %.2f s each%s\n", panel.ran, runs,
                panel.retried, panel.ran ? panel.seconds / panel.ran : 0.0, program.alive() ? "" : " — the program ended");
    Loop sandbox;
    if (program.alive()) {
      sh("xdotool search --name '^" + std::string(kMainTitle) + "$' windowactivate --sync >/dev/null 2>&1");
      std::this_thread::sleep_for(500ms);
      if (const auto button = sandbox_button(program.pid())) {
        sandbox = dictate(program, trigger, runs, [&] { trigger.click(button->first, button->second); });
        std::printf("from the sandbox: %d of %d dictations (%d started at a second click), %.2f s each%s\n", sandbox.ran,
                    runs, sandbox.retried, sandbox.ran ? sandbox.seconds / sandbox.ran : 0.0,
                    program.alive() ? "" : " — the program ended");
      } else {
        std::printf("from the sandbox: its button was not found on the accessibility bus\n");
        status = 1;
      }
    }
    if (!program.alive()) {
      std::printf("the program %s\n", program.how_it_ended().c_str());
      const std::string log = program.log();
      std::printf("%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      status = 1;
    } else if (panel.ran < runs || sandbox.ran < runs) {
      status = 1;
    }
  }
  fs::remove_all(root);
  fs::remove(speech_file());
  return status;
}
