// The whole dictation road as a user lives it, in the desktop session: the program started as
// a user starts it (its recognition and language-model services pointed at local mocks), a
// GTK text window in front, speech played into the virtual microphone and the trigger key
// (right Alt) tapped twice. Run inside scripts/with-desktop.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owner_only.hpp"
#include "support/mock_http_server.hpp"
#include "support/other_account.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"
#include "system/injector/desktop_apps.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vl::test::MockChunk;
using vl::test::MockHttpServer;
using vl::test::MockResponse;
using vl::test::sh;
using vl::test::TextPad;
using vl::test::wait_until;

constexpr const char* kTranscript = "明天上午十点在三号会议室开项目评审会";
constexpr const char* kPolished = "明天上午十点，在三号会议室开项目评审会。";
constexpr const char* kUserClipboard = "用户自己复制的内容";
constexpr const char* kPadTitle = "Vocalith Test Pad";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sse_delta(const std::string& content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

// Key taps through XTest on a connection of the test's own: to the program they are keys the
// user pressed.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void tap(KeySym key) {
    press(key);
    std::this_thread::sleep_for(60ms);
    release(key);
  }
  void press(KeySym key) { send(key, true); }
  void release(KeySym key) { send(key, false); }

 private:
  void send(KeySym key, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
};

bool pill_visible() { return !sh("xdotool search --onlyvisible --name '^Vocalith Pill$' 2>/dev/null").empty(); }
std::string focused_title() { return sh("xdotool getwindowfocus getwindowname 2>/dev/null"); }
std::string clipboard() { return sh("timeout 5 xclip -o -selection clipboard 2>/dev/null"); }

// With VOCALITH_ROAD_SHOTS set to a folder, screenshots of the desktop at the named moments,
// to look at what the user saw.
void shot(const std::string& name) {
  if (const char* dir = std::getenv("VOCALITH_ROAD_SHOTS")) {
    sh("timeout 5 import -window root " + std::string(dir) + "/" + name + ".png");
    sh("timeout 5 import -window $(xdotool search --name '^Vocalith Pill$' | head -n1) " + std::string(dir) + "/pill-" + name + ".png");
  }
}

// The phases a run went through, in order, from the program's log.
std::vector<std::string> phases(const std::string& log) {
  std::vector<std::string> out;
  const std::string marker = "dictation phase: ";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto start = at + marker.size();
    out.push_back(log.substr(start, log.find('\n', start) - start));
  }
  return out;
}

class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vocalith-road.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    speech_ = root_ / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + speech_.string() +
                           " 'Tomorrow at ten we meet in room three for the project review'")
                              .c_str()),
              0);
    services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", kTranscript}}.dump())});
  }
  void TearDown() override { fs::remove_all(root_); }

public:
  struct Setup {
    bool live_typing = false;
    bool local = false;  // the local recogniser on this machine instead of the upload service
    bool hold_ctrl_space = false;  // hold-to-talk on Ctrl+Space instead of tapping right Alt
    const char* trigger_key = nullptr;  // another trigger, with `behavior`
    const char* behavior = "tapToggle";
    bool auto_learn = false;
    bool inspect = false;  // the main page open to the test's inspector (`page_`)
    std::string https_proxy;  // the program's HTTPS traffic through this proxy
  };

protected:
  void write_config(Setup setup) {
    const std::string base = services_.base_url() + "/v1";
    json config = {
        {"asrProvider", setup.local ? "localSenseVoice" : "openAIWhisper"},
        {"openAIASRBaseURL", base},
        {"openAIASRModel", "whisper-1"},
        {"selectedProvider", "custom"},
        {"baseURL", base},
        {"customBaseURL", base},
        {"modelName", "road-test-model"},
        {"formattingStyle", "lightPolish"},
        {"enableFastBypassForShortPhrases", false},
        {"enableLiveInlineTyping", setup.live_typing},
        {"enableAutoLearn", setup.auto_learn},
        {"triggerKey", setup.trigger_key ? setup.trigger_key : setup.hold_ctrl_space ? "ctrlSpace" : "rightAlt"},
        {"triggerBehavior", setup.trigger_key ? setup.behavior : setup.hold_ctrl_space ? "holdToTalk" : "tapToggle"},
        {"onboardingCompleted", true},
    };
    fs::create_directories(root_ / "config" / "Vocalith");
    std::ofstream(root_ / "config" / "Vocalith" / "config.json") << config.dump(2);
  }

  // The program started and listening for its trigger, the user's clipboard holding text of
  // their own, and the text pad in front.
  void start(Setup setup) {
    ASSERT_NO_FATAL_FAILURE(start_program(setup));
    pad_ = std::make_unique<TextPad>();
    ASSERT_TRUE(pad_->ready());
    ASSERT_TRUE(wait_until([] { return focused_title().starts_with(kPadTitle); }, 5s)) << focused_title();
  }

  // The same without a window of the test's own.
  void start_program(Setup setup) {
    program_.reset();
    write_config(setup);
    if (setup.local) {
      // The small test model in the place a download puts the full model.
      const auto folder = root_ / "config" / "Vocalith" / "Models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2025-09-09";
      // Debian's python3, which has the onnx module.
      ASSERT_EQ(std::system(("/usr/bin/python3 " VOCALITH_TEST_MODEL_SCRIPT " " + folder.string()).c_str()), 0);
    }
    std::map<std::string, std::string> env;
    const uint16_t inspector_port = setup.inspect ? vl::test::PageInspector::free_port() : 0;
    if (setup.inspect) env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
    if (!setup.https_proxy.empty()) env["https_proxy"] = env["HTTPS_PROXY"] = setup.https_proxy;
    program_ = std::make_unique<vl::test::ProgramProcess>(VOCALITH_EXE, root_, std::vector<std::string>{"--minimized"}, env);
    ASSERT_TRUE(program_->logged("win_hook: listening for the trigger key", vl::test::kProgramStartLimit)) << program_->log();
    ASSERT_TRUE(program_->logged("web page loaded: pill", vl::test::kProgramStartLimit)) << program_->log();
    // Both pages take their messages through the channel the program carries beside it.
    ASSERT_TRUE(program_->logged("web view: page channel ready", vl::test::kProgramStartLimit, 2)) << program_->log();
    if (setup.inspect) {
      page_ = std::make_unique<vl::test::PageInspector>(inspector_port, "vocalith://app/index.html",
                                                            vl::test::kProgramStartLimit);
      ASSERT_EQ(page_->error(), "") << program_->log();
    }
    if (setup.local) { ASSERT_TRUE(program_->logged("local recogniser ready", vl::test::kProgramStartLimit)) << program_->log(); }
    sh("printf '%s' '" + std::string(kUserClipboard) + "' | xclip -selection clipboard -i >/dev/null 2>&1");
    ASSERT_TRUE(wait_until([] { return clipboard() == kUserClipboard; }, 5s));
  }

  void speak() { ASSERT_EQ(std::system(("paplay -d micfeed " + speech_.string()).c_str()), 0); }

  std::vector<vl::test::RecordedRequest> requests_to(const std::string& path) {
    std::vector<vl::test::RecordedRequest> out;
    for (auto& r : services_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

  json history() {
    const auto path = root_ / "config" / "Vocalith" / "history.json";
    if (!fs::exists(path)) return json::array();
    auto parsed = json::parse(read_file(path), nullptr, false);
    if (parsed.is_object() && parsed.contains("records")) return parsed["records"];
    return parsed;
  }

  fs::path root_;
  fs::path speech_;
  MockHttpServer services_;
  Keyboard keys_;
  // The records the main page is shown (the snapshot's history).
  json shown_history() {
    auto snapshot = page_->invoke("get_app_snapshot", json::object(), 5s);
    if (!snapshot) return json{{"error", snapshot.error()}};
    return snapshot->value("history", json{{"error", "no history in the snapshot"}});
  }

  std::unique_ptr<vl::test::ProgramProcess> program_;
  std::unique_ptr<vl::test::PageInspector> page_;
  std::unique_ptr<TextPad> pad_;
};

struct Delivery {
  const char* name;
  DictationRoad::Setup setup;
};

class DictationDelivery : public DictationRoad, public ::testing::WithParamInterface<Delivery> {};

TEST_P(DictationDelivery, SpokenTextArrivesPolishedOnceInTheFocusedWindow) {
  const auto setup = GetParam().setup;
  // The test model hears this in any speech.
  const std::string transcript = setup.local ? "hello world 123" : kTranscript;
  ASSERT_TRUE(keys_.ok());
  // The polished answer streams in three pieces, slowly enough for live typing to show text
  // before the answer is complete.
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms},
                                   {sse_delta("在三号会议室"), 400ms},
                                   {sse_delta("开项目评审会。"), 400ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start(setup));

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  EXPECT_TRUE(wait_until(pill_visible, 3s));
  std::jthread look([] {
    std::this_thread::sleep_for(1500ms);
    shot("listening");
  });
  speak();
  look.join();
  keys_.tap(XK_Alt_R);
  std::jthread finish_shots([name = std::string(GetParam().name)] {
    if (!std::getenv("VOCALITH_ROAD_SHOTS")) return;
    for (int i = 0; i < 8; ++i) shot("finish-" + name + "-" + std::to_string(i));
  });

  bool partial_seen = false;
  const bool arrived = wait_until(
      [&] {
        const std::string text = pad_->text();
        if (!text.empty() && text != kPolished) partial_seen = true;
        return text == kPolished;
      },
      20s);
  ASSERT_TRUE(arrived) << "pad: " << pad_->text() << "\n" << program_->log();
  finish_shots.join();
  if (setup.live_typing) { EXPECT_TRUE(partial_seen) << "live typing showed nothing before the end"; }
  // Once: nothing more arrives after the delivery.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pad_->text(), kPolished);
  EXPECT_EQ(clipboard(), kUserClipboard);
  EXPECT_TRUE(wait_until([] { return !pill_visible(); }, 8s));

  // The recording reached the recogniser as speech, and its transcript the language model.
  auto uploads = requests_to("/v1/audio/transcriptions");
  if (setup.local) {
    EXPECT_TRUE(uploads.empty());
  } else {
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads.back().body;
    const auto riff = upload.find("RIFF");
    ASSERT_NE(riff, std::string::npos);
    // At least 1.5 s of 16 kHz 16-bit mono audio.
    EXPECT_GT(upload.size() - riff, 16000u * 2u * 3u / 2u);
  }
  auto chats = requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats.back().body.find(transcript), std::string::npos);

  const json records = history();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("rawTranscript", ""), transcript);
  EXPECT_EQ(records[0].value("polishedText", ""), kPolished);
  EXPECT_EQ(records[0].value("mode", ""), "dictate");
  EXPECT_GT(records[0].value("durationSeconds", 0.0), 1.5);

  // The delayed hide puts the phase back to idle on its own, without the phase setter.
  const std::vector<std::string> expected = {"listening", "polishing", "completed"};
  EXPECT_EQ(phases(program_->log()), expected) << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, DictationDelivery,
                         ::testing::Values(Delivery{"AtTheEnd", {}}, Delivery{"TypedLive", {.live_typing = true}},
                                           Delivery{"LocallyRecognised", {.local = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dictations one after another in one run of the program: each tap pair starts and finishes
// its own dictation, and each one's text arrives once, after the text of the one before, with
// a record of its own.
struct Rounds {
  const char* name;
  DictationRoad::Setup setup;
};

class DictationRounds : public DictationRoad, public ::testing::WithParamInterface<Rounds> {};

TEST_P(DictationRounds, EachDictationOfOneRunArrivesOnceWithItsOwnRecord) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms},
                                   {sse_delta("在三号会议室开项目评审会。"), 200ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start(GetParam().setup));

  constexpr int kRounds = 3;
  std::string expected_text;
  std::vector<std::string> expected_phases;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    const auto listening_before = std::count(expected_phases.begin(), expected_phases.end(), "listening");
    keys_.tap(XK_Alt_R);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = phases(program_->log());
          return std::count(now.begin(), now.end(), "listening") > listening_before;
        },
        5s))
        << program_->log();
    speak();
    keys_.tap(XK_Alt_R);
    expected_text += kPolished;
    ASSERT_TRUE(wait_until([&] { return pad_->text() == expected_text; }, 20s))
        << "pad: " << pad_->text() << "\n" << program_->log();
    ASSERT_TRUE(wait_until([&] { return history().size() == static_cast<size_t>(round); }, 5s))
        << history().dump();
    // The pill hides and the phase goes back to idle before the next tap.
    ASSERT_TRUE(wait_until([] { return !pill_visible(); }, 8s));
    expected_phases.insert(expected_phases.end(), {"listening", "polishing", "completed"});
  }

  std::this_thread::sleep_for(1500ms);  // nothing more arrives
  EXPECT_EQ(pad_->text(), expected_text);
  EXPECT_EQ(clipboard(), kUserClipboard);
  EXPECT_EQ(requests_to("/v1/audio/transcriptions").size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(requests_to("/v1/chat/completions").size(), static_cast<size_t>(kRounds));
  const json records = history();
  ASSERT_EQ(records.size(), static_cast<size_t>(kRounds)) << records.dump();
  for (const auto& record : records) {
    EXPECT_EQ(record.value("rawTranscript", ""), kTranscript);
    EXPECT_EQ(record.value("polishedText", ""), kPolished);
  }
  EXPECT_EQ(phases(program_->log()), expected_phases) << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, DictationRounds,
                         ::testing::Values(Rounds{"AtTheEnd", {}}, Rounds{"TypedLive", {.live_typing = true}},
                                           Rounds{"AutoLearn", {.auto_learn = true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hold-to-talk on a grabbed combination: while Ctrl+Space is down the X server hands every
// key to the program's hook, so the words recognised meanwhile must not be typed then (they
// would be lost, and taking them back later would erase the user's own text). They arrive
// after the release, once, behind the text already in the window.
TEST_F(DictationRoad, HeldCombinationTypesNothingUntilItIsReleased) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms},
                                   {sse_delta("在三号会议室开项目评审会。"), 300ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true, .local = true, .hold_ctrl_space = true}));
  const std::string own = "会议通知：";
  pad_->command("set " + own);
  pad_->command("select 5 5");

  keys_.press(XK_Control_L);
  keys_.press(XK_space);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  EXPECT_EQ(pad_->text(), own) << "nothing typed while the combination is held";
  keys_.release(XK_space);
  keys_.release(XK_Control_L);

  EXPECT_TRUE(wait_until([&] { return pad_->text() == own + kPolished; }, 20s)) << "pad: " << pad_->text() << "\n"
                                                                                 << program_->log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pad_->text(), own + kPolished);
  const json records = history();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("rawTranscript", ""), "hello world 123");
  EXPECT_EQ(records[0].value("polishedText", ""), kPolished);
}

TEST_F(DictationRoad, EscDuringTheRecordingTypesNothingAndKeepsNoRecord) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true}));

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Escape);
  ASSERT_TRUE(program_->logged("dictation phase: idle", 5s)) << program_->log();

  // Whatever was on its way has had time to arrive.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pad_->text(), "");
  EXPECT_TRUE(requests_to("/v1/audio/transcriptions").empty());
  EXPECT_TRUE(requests_to("/v1/chat/completions").empty());
  EXPECT_TRUE(history().empty()) << history().dump();
  EXPECT_FALSE(pill_visible());
  EXPECT_EQ(clipboard(), kUserClipboard);
  const std::vector<std::string> expected = {"listening", "idle"};
  EXPECT_EQ(phases(program_->log()), expected) << program_->log();
}

// Starts `args` (a program on the PATH and its arguments) beside the test; 0 when it could not.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The user walks away while the dictation records, and the screen locks (i3lock) as the
// speech goes on: the recording ends there, nothing is typed into the locker, and the words
// said before the lock wait on the clipboard and in the history for the user's return.
// i3lock over the session, gone however the test ends (it holds the test's output open, and
// the keyboard).
struct Locker {
  pid_t pid = 0;
  ~Locker() { unlock(); }
  // True once i3lock holds the pointer: a grab of the test's own is refused then.
  bool lock() {
    pid = spawn({"i3lock", "-n"});
    Display* display = XOpenDisplay(nullptr);
    if (pid == 0 || display == nullptr) return false;
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XMapWindow(display, probe);
    const bool locked = wait_until([&] {
      const int status = XGrabPointer(display, probe, False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
      if (status == GrabSuccess) XUngrabPointer(display, CurrentTime);
      XSync(display, False);
      return status == AlreadyGrabbed;
    }, 5s);
    XCloseDisplay(display);
    return locked;
  }
  void unlock() {
    if (pid == 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

// Counts the key presses that reach the X server from any device, whoever has the keyboard:
// XInput2's raw events come past every grab, a locker's included.
class RawKeyCount {
 public:
  RawKeyCount() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    ok_ = true;
  }
  ~RawKeyCount() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return ok_; }
  // Presses since the last call.
  int take() {
    int n = 0;
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == GenericEvent && event.xcookie.evtype == XI_RawKeyPress) ++n;
    }
    return n;
  }

 private:
  Display* display_;
  bool ok_ = false;
};

TEST_F(DictationRoad, ALockDuringTheRecordingEndsItAndTheTextWaitsOnTheClipboard) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true}));

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  const pid_t player = spawn({"paplay", "-d", "micfeed", speech_.string()});
  ASSERT_NE(player, 0);
  std::this_thread::sleep_for(1500ms);
  Locker locker;
  ASSERT_TRUE(locker.lock());

  const std::vector<std::string> expected = {"listening", "polishing", "savedToClipboard"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 20s)) << program_->log();
  waitpid(player, nullptr, 0);
  const std::string log = program_->log();
  EXPECT_NE(log.find("screen lock: the screen locked during dictation"), std::string::npos) << log;
  EXPECT_NE(log.find("deliver_dictation: the screen is locked"), std::string::npos) << log;
  EXPECT_TRUE(wait_until([] { return clipboard() == kPolished; }, 3s)) << clipboard();
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].value("polishedText", ""), kPolished);
  // The recording is the speech up to the lock (about 1.5 s of its 4 s and more), at 16 kHz.
  const auto uploads = requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(uploads.size(), 1u);
  const auto speech_bytes_at_16k = (fs::file_size(speech_) - 44) * 16000 / 22050;
  EXPECT_LT(uploads[0].body.size(), speech_bytes_at_16k * 2 / 3) << "the recording went on past the lock";
  EXPECT_FALSE(pill_visible()) << "the pill is not drawn over the locker";

  locker.unlock();
  EXPECT_TRUE(wait_until([] { return focused_title().starts_with(kPadTitle); }, 5s)) << focused_title();
  shot("after-unlock");
  EXPECT_EQ(pad_->text(), "") << "nothing was typed while the screen was locked";
  EXPECT_EQ(clipboard(), kPolished);
}

// The screen locks while the streamed answer is being typed into the pad: the typing stops
// there, nothing more goes into the locker, and the whole text waits on the clipboard and in
// the history.
TEST_F(DictationRoad, ALockWhileTheAnswerIsTypedStopsTheTypingAndKeepsTheWholeText) {
  ASSERT_TRUE(keys_.ok());
  const std::string first = "明天上午十点，";
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(first), 10ms},
                                   {sse_delta("在三号会议室"), 2500ms},
                                   {sse_delta("开项目评审会。"), 300ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true}));

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return pad_->text() == first; }, 20s)) << pad_->text() << "\n" << program_->log();
  RawKeyCount keys;
  ASSERT_TRUE(keys.ok());
  Locker locker;
  ASSERT_TRUE(locker.lock());
  // The watch looks every 25 ms; whatever was on its way by then has gone out.
  std::this_thread::sleep_for(300ms);
  keys.take();

  const std::vector<std::string> expected = {"listening", "polishing", "savedToClipboard"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 20s)) << program_->log();
  const std::string log = program_->log();
  EXPECT_NE(log.find("screen lock: the screen locked during dictation 1; its typing stops"), std::string::npos) << log;
  // The pieces streamed after the lock would have been typed into the locker's password box.
  EXPECT_EQ(keys.take(), 0) << "keys went to the locker\n" << log;
  EXPECT_TRUE(wait_until([] { return clipboard() == kPolished; }, 3s)) << clipboard();
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].value("polishedText", ""), kPolished);

  locker.unlock();
  EXPECT_TRUE(wait_until([] { return focused_title().starts_with(kPadTitle); }, 5s)) << focused_title();
  EXPECT_EQ(pad_->text(), first) << "nothing was typed while the screen was locked";
  EXPECT_EQ(clipboard(), kPolished);
}

// On a German board ü and ß are keys of their own: captured with Ctrl on the settings page,
// each becomes the trigger that starts and finishes a dictation, while the key alone still
// types its letter into the window.
TEST_F(DictationRoad, GermanKeysCapturedAsTheTriggerStartAndFinishADictation) {
  ASSERT_TRUE(keys_.ok());
  ASSERT_FALSE(sh("command -v setxkbmap").empty()) << "setxkbmap is not installed";
  sh("setxkbmap -layout de");
  struct Restore {
    ~Restore() { sh("setxkbmap -layout us"); }
  } restore;
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.inspect = true}));
  auto with_ctrl = [&](KeySym key) {
    keys_.press(XK_Control_L);
    keys_.tap(key);
    keys_.release(XK_Control_L);
  };
  auto config = [&] {
    return json::parse(read_file(root_ / "config" / "Vocalith" / "config.json"), nullptr, false);
  };
  struct Case {
    const char* letter;
    KeySym key;
    unsigned vk;
  };
  const Case cases[] = {{"ü", XK_udiaeresis, 0xBA}, {"ß", XK_ssharp, 0xDB}};
  std::string expected;
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    ++round;
    ASSERT_TRUE(page_->invoke("start_shortcut_capture", json::object(), 5s));
    with_ctrl(c.key);
    ASSERT_TRUE(wait_until(
        [&] {
          const json saved = config();
          return saved.value("triggerKey", "") == "custom" && saved["customHotkey"].value("vkCode", 0u) == c.vk &&
                 saved["customHotkey"].value("modifiers", 0u) == 1u;
        },
        5s))
        << config().dump() << "\n" << program_->log();
    keys_.tap(c.key);
    expected += c.letter;
    ASSERT_TRUE(wait_until([&] { return pad_->text() == expected; }, 5s)) << "the key alone types: " << pad_->text();

    with_ctrl(c.key);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, round)) << program_->log();
    speak();
    with_ctrl(c.key);
    expected += kPolished;
    ASSERT_TRUE(wait_until([&] { return pad_->text() == expected; }, 20s)) << "pad: " << pad_->text() << "\n"
                                                                            << program_->log();
    EXPECT_TRUE(wait_until([&] { return history().size() == round; }, 5s)) << history().dump();
  }
}

// Esc while live typing shows the words: the preview goes once Esc is let go (before that
// its grab would take the backspaces), and only the preview: the pad is as it was.
TEST_F(DictationRoad, EscDuringALiveTypedDictationLeavesThePadAsItWas) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true, .local = true}));
  const std::string own = "重要的笔记：";
  pad_->command("set " + own);
  pad_->command("select 6 6");

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  ASSERT_TRUE(wait_until([&] { return pad_->text().size() > own.size(); }, 10s))
      << "live typing showed the words: " << pad_->text() << "\n" << program_->log();
  const std::string preview = pad_->text();
  keys_.press(XK_Escape);
  std::this_thread::sleep_for(400ms);  // held: its grab has the keyboard meanwhile
  keys_.release(XK_Escape);
  ASSERT_TRUE(program_->logged("dictation phase: idle", 5s)) << program_->log();

  EXPECT_TRUE(wait_until([&] { return pad_->text() == own; }, 5s))
      << "pad: " << pad_->text() << " (before Esc: " << preview << ")\n" << program_->log();
  std::this_thread::sleep_for(1500ms);  // whatever was on its way has arrived
  EXPECT_EQ(pad_->text(), own);
  EXPECT_TRUE(requests_to("/v1/chat/completions").empty());
  EXPECT_TRUE(history().empty()) << history().dump();
  const std::vector<std::string> expected = {"listening", "idle"};
  EXPECT_EQ(phases(program_->log()), expected) << program_->log();
}

// The pill as the user sees it, looked at every few milliseconds on a connection of the
// test's own: its page on the screen (the window viewable), and gone (neither the window nor
// a frame a window manager put it in still on the screen). The pill of the program `pid`:
// desktop tests that run beside this one start programs with pills of their own, and their
// windows come and go while xdotool looks (it then gives up and is asked again).
class PillWatch {
 public:
  explicit PillWatch(pid_t pid) : display_(XOpenDisplay(nullptr)) {
    // A frame the window manager takes away while it is looked at is an error to ignore.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (display_) wait_until([&] { return find(pid); }, 5s);
  }
  ~PillWatch() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ && window_ != 0; }
  bool program_maps_it() { return map_state(window_) != IsUnmapped; }
  bool shown() { return map_state(window_) == IsViewable; }
  bool gone() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window_, &root, &parent, &children, &count)) return true;
    if (children) XFree(children);
    return !shown() && (parent == root || map_state(parent) != IsViewable);
  }
  // Milliseconds from `since` until `done`; nullopt past `limit`.
  template <typename Done>
  std::optional<long long> until(Done done, std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) {
    while (!done()) {
      if (std::chrono::steady_clock::now() - since > limit) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  }

 private:
  bool find(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    std::istringstream ids(sh("xdotool search --name '^Vocalith Pill$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      const Window w = std::stoul(id);
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const bool ours = XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                           &after, &data) == Success &&
                        data && format == 32 && count == 1 && *reinterpret_cast<long*>(data) == pid;
      if (data) XFree(data);
      if (ours) {
        window_ = w;
        return true;
      }
    }
    return false;
  }
  int map_state(Window w) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(display_, w, &attrs) ? attrs.map_state : IsUnmapped;
  }

  Display* display_;
  Window window_ = 0;
};

// 29 distinct characters outside the keymap: more than the desktop session's spare keycodes.
constexpr const char* kEverySpare = "一二三四五六七八九十百千万亿天地人和山水火木金土日月星云风";

// The pill shows at the trigger and goes at the cancel as quickly right after a dictation
// whose answer, typed live, took every spare keycode as after a short one: each keymap change
// is a round of work for every client of the display, the window manager included, which may
// still be working through them when the next trigger comes. The cancel is timed both once
// the pill is seen and with Esc right after the trigger, and, with a hung window in front, by
// Esc and by the page's cancel while the dictation after one that gave up on that window
// records. Both bounds are far above the tenth of a second it takes.
struct PillRoad {
  const char* name;
  const char* answer;           // the language model's answer, typed live into the pad
  bool cancel_at_once = false;  // Esc as soon as the dictation listens, the pill not waited for
  // A window that takes pings and never answers them in front instead of the pad: the first
  // dictation gives up on it and ends on the clipboard, and the next one starts at once.
  bool hung_front = false;
  std::chrono::milliseconds recording{300};  // from the listening phase to the cancel
  bool by_page = false;  // the page's cancel_dictation instead of Esc
};

class PillTiming : public DictationRoad, public ::testing::WithParamInterface<PillRoad> {};

TEST_P(PillTiming, ShowsAtTheTriggerAndGoesAtTheCancel) {
  const auto param = GetParam();
  ASSERT_TRUE(keys_.ok());
  const std::string answer = param.answer;
  const std::string first = TextPad::first_chars(answer, TextPad::char_count(answer) / 2);
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(first), 50ms}, {sse_delta(answer.substr(first.size())), 200ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  std::unique_ptr<vl::test::Child> hung;
  if (param.hung_front) {
    ASSERT_NO_FATAL_FAILURE(start_program({.live_typing = true, .inspect = param.by_page}));
    hung = std::make_unique<vl::test::Child>(std::vector<std::string>{VOCALITH_HUNG_WINDOW});
    ASSERT_EQ(hung->line(), "ready");
    ASSERT_TRUE(wait_until([] { return focused_title().starts_with("Vocalith Hung Window"); }, 5s)) << focused_title();
  } else {
    ASSERT_NO_FATAL_FAILURE(start({.live_typing = true, .inspect = param.by_page}));
  }
  PillWatch pill(program_->pid());
  ASSERT_TRUE(pill.ok());

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  if (param.hung_front) {
    ASSERT_TRUE(program_->logged("dictation phase: savedToClipboard", 60s)) << program_->log();
  } else {
    ASSERT_TRUE(wait_until([&] { return pad_->text() == answer; }, 30s)) << "pad: " << pad_->text() << "\n" << program_->log();
    // The program hides the pill, and the next trigger comes at once.
    ASSERT_TRUE(wait_until([&] { return !pill.program_maps_it(); }, 10s));
  }

  const auto trigger = std::chrono::steady_clock::now();
  keys_.tap(XK_Alt_R);
  // In front of the hung window the pill of the first dictation is still up.
  const bool times_show = !param.cancel_at_once && !param.hung_front;
  std::optional<long long> shown;
  if (times_show) shown = pill.until([&] { return pill.shown(); }, trigger, 30s);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, 2)) << program_->log();
  if (!param.cancel_at_once) {
    std::jthread speaking;
    if (param.recording > 5s) speaking = std::jthread([this] { speak(); });
    std::this_thread::sleep_for(param.recording);
  }
  const auto cancel = std::chrono::steady_clock::now();
  if (param.by_page) {
    const auto cancelled = page_->invoke("cancel_dictation", json::object(), 5s);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  } else {
    keys_.tap(XK_Escape);
  }
  const auto gone = pill.until([&] { return pill.gone(); }, cancel, 30s);
  if (times_show) {
    EXPECT_TRUE(shown && *shown < 1500) << "the pill came late: " << shown.value_or(-1) << " ms\n" << program_->log();
  }
  EXPECT_TRUE(gone && *gone < 1500) << "the pill went late: " << gone.value_or(-1) << " ms\n" << program_->log();
  EXPECT_EQ(program_->count("dictation phase: idle"), 1u) << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, PillTiming,
                         ::testing::Values(PillRoad{"AfterAShortDictation", "好的。"},
                                           PillRoad{"AfterOneThatTookEverySpare", kEverySpare},
                                           PillRoad{"CancelledAtOnceAfterOneThatTookEverySpare", kEverySpare, true},
                                           PillRoad{"CancelledInFrontOfAHungWindow", kEverySpare, false, true, 10s},
                                           PillRoad{"CancelledByThePageInFrontOfAHungWindow", kEverySpare, false, true, 10s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the stopping tap has begun the finish, the dictation no longer records: Esc pressed
// while the language model is still answering (its first words already typed live) reaches
// the window in front, and neither it nor the page's cancel command stops the finish. The
// rest of the answer arrives, the text is delivered once and recorded, and the next
// dictation goes its usual way.
struct CancelWhileAnswering {
  const char* name;
  bool by_command;  // the page's cancel_dictation, run in the main page, instead of Esc
};

class CancelWhileTheModelAnswers : public DictationRoad, public ::testing::WithParamInterface<CancelWhileAnswering> {};

TEST_P(CancelWhileTheModelAnswers, TheTextIsDeliveredAndRecorded) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms},
                                   {sse_delta("在三号会议室开项目评审会。"), 4000ms},
                                   {"data: [DONE]\n\n", 10ms}}),
                MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true, .inspect = true}));
  const std::string own = "会议通知：";
  pad_->command("set " + own);
  pad_->command("select 5 5");

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return pad_->text() == own + "明天上午十点，"; }, 10s))
      << "the answer's first words typed live: " << pad_->text() << "\n" << program_->log();
  const int escapes = pad_->escapes();
  if (GetParam().by_command) {
    const auto answer = page_->invoke("cancel_dictation", json::object(), 5s);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
  } else {
    keys_.tap(XK_Escape);
    EXPECT_TRUE(wait_until([&] { return pad_->escapes() == escapes + 1; }, 3s)) << "Esc was kept from the window";
  }

  EXPECT_TRUE(wait_until([&] { return pad_->text() == own + kPolished; }, 10s)) << "pad: " << pad_->text() << "\n"
                                                                               << program_->log();
  ASSERT_TRUE(wait_until([&] { return history().size() == 1; }, 5s)) << history().dump();
  EXPECT_EQ(history()[0].value("polishedText", ""), kPolished);
  json shown = shown_history();
  ASSERT_TRUE(shown.is_array() && shown.size() == 1) << shown.dump();
  EXPECT_EQ(shown[0].value("polishedText", ""), kPolished);
  EXPECT_EQ(clipboard(), kUserClipboard);
  std::vector<std::string> expected = {"listening", "polishing", "completed"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 3s)) << program_->log();

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, 2)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  EXPECT_TRUE(wait_until([&] { return pad_->text() == own + kPolished + kPolished; }, 20s))
      << "pad: " << pad_->text() << "\n" << program_->log();
  ASSERT_TRUE(wait_until([&] { return history().size() == 2; }, 5s)) << history().dump();
  shown = shown_history();
  EXPECT_TRUE(shown.is_array() && shown.size() == 2) << shown.dump();
  expected.insert(expected.end(), {"listening", "polishing", "completed"});
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 3s)) << program_->log();
  EXPECT_EQ(pad_->escapes(), escapes + (GetParam().by_command ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Road, CancelWhileTheModelAnswers,
                         ::testing::Values(CancelWhileAnswering{"Esc", false},
                                           CancelWhileAnswering{"TheCancelCommand", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Learning from the user's own edit: the learning task looks at the pad twice after the
// delivery (about 5.5 s and 12.3 s later; the program logs each look that learns nothing).
// An edit that corrects nothing (more text after the words) teaches nothing at the first
// look; the misheard word the user then corrects is learnt at the second.
TEST_F(DictationRoad, ACorrectionMadeInThePadAfterTheDeliveryIsLearnt) {
  ASSERT_TRUE(keys_.ok());
  const std::string misheard = "明天上午十点去北井开项目评审会。";
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(misheard), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.auto_learn = true}));
  const auto lexicon_path = root_ / "config" / "Vocalith" / "lexicon.json";

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return pad_->text() == misheard; }, 20s)) << "pad: " << pad_->text() << "\n"
                                                                          << program_->log();
  const std::string before = read_file(lexicon_path);
  pad_->command("set " + misheard + "请准时参加。");  // more text, nothing corrected
  ASSERT_TRUE(program_->logged("auto-learn: look 1 of 2: no correction in the text", 30s)) << program_->log();
  EXPECT_EQ(read_file(lexicon_path), before) << "an unrelated edit teaches nothing";

  pad_->command("set 明天上午十点去北京开项目评审会。");  // the user fixes the word instead
  ASSERT_TRUE(wait_until([&] { return read_file(lexicon_path).find("北井") != std::string::npos; }, 30s))
      << program_->log();
  EXPECT_EQ(program_->count("auto-learn: look 2 of 2"), 0u) << "the second look learnt it";
  const json learnt = json::parse(read_file(lexicon_path), nullptr, false);
  bool found = false;
  for (const auto& entry : learnt.is_array() ? learnt : learnt.value("entries", json::array())) {
    if (entry.value("term", "") == "北京" && entry.value("aliases", json::array()).dump().find("北井") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << learnt.dump();
}

// A selection in the window in front turns the dictation into an instruction about it: the
// program reads the selection through the accessibility bus, and the answer replaces it.
// A trigger the program grabs (F2, Caps Lock) takes the focus from the window for as long as
// it is down, and the dictation starts at its press: the selection is still found, however
// briefly the key was held, and when the release ends a hold-to-talk dictation.
struct RewriteTrigger {
  const char* name;
  const char* trigger_key;
  KeySym key;
  std::chrono::milliseconds held;  // tapped to start and to stop; zero: held to talk
};

class SelectionRewrite : public DictationRoad, public ::testing::WithParamInterface<RewriteTrigger> {};

TEST_P(SelectionRewrite, SpokenInstructionRewritesTheSelection) {
  const RewriteTrigger& trigger = GetParam();
  ASSERT_TRUE(keys_.ok());
  const std::string instruction = "把北井改成北京";
  services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", instruction}}.dump())});
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta("北京"), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  const bool hold_to_talk = trigger.held == 0ms;
  ASSERT_NO_FATAL_FAILURE(
      start({.trigger_key = trigger.trigger_key, .behavior = hold_to_talk ? "holdToTalk" : "tapToggle"}));
  pad_->command("set 今天北井天气很好");
  pad_->command("select 2 4");

  keys_.press(trigger.key);
  if (hold_to_talk) {
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
    speak();
    keys_.release(trigger.key);
    EXPECT_TRUE(program_->logged("dictation context: a selection of 2 characters", 5s)) << program_->log();
  } else {
    std::this_thread::sleep_for(trigger.held);
    keys_.release(trigger.key);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
    EXPECT_TRUE(program_->logged("dictation context: a selection of 2 characters", 5s)) << program_->log();
    speak();
    keys_.tap(trigger.key);
  }

  ASSERT_TRUE(wait_until([&] { return pad_->text() == "今天北京天气很好"; }, 20s))
      << "pad: " << pad_->text() << "\n" << program_->log();
  auto chats = requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats.back().body.find("北井"), std::string::npos);
  EXPECT_NE(chats.back().body.find(instruction), std::string::npos);
  // The record is written after the delivery.
  EXPECT_TRUE(wait_until([&] { return history().size() == 1; }, 5s)) << history().dump();
  const json records = history();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("mode", ""), "rewriteSelection");
  EXPECT_EQ(records[0].value("polishedText", ""), "北京");
  // The user's own text comes back a moment after the pad has fetched the answer.
  EXPECT_TRUE(wait_until([] { return clipboard() == kUserClipboard; }, 3s)) << clipboard();
}

INSTANTIATE_TEST_SUITE_P(Road, SelectionRewrite,
                         ::testing::Values(RewriteTrigger{"RightAltTapped", "rightAlt", XK_Alt_R, 60ms},
                                           RewriteTrigger{"F2HeldAWhile", "f2", XK_F2, 600ms},
                                           RewriteTrigger{"F2HeldBriefly", "f2", XK_F2, 80ms},
                                           RewriteTrigger{"CapsLockTapped", "capsLock", XK_Caps_Lock, 60ms},
                                           RewriteTrigger{"F2HeldToTalk", "f2", XK_F2, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hold-to-talk on right Ctrl with live typing: the words typed while the user holds Ctrl
// reach the window as plain keys (no Ctrl+letter, no Ctrl+Backspace taking the user's own
// words), and the user's release still ends the dictation.
TEST_F(DictationRoad, HeldRightCtrlDoesNotReachTheTypedKeys) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms},
                                   {sse_delta("在三号会议室开项目评审会。"), 300ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true, .local = true, .trigger_key = "rightCtrl", .behavior = "holdToTalk"}));
  const std::string own = "会议 通知 内容：";
  pad_->command("set " + own);
  pad_->command("select 9 9");

  keys_.press(XK_Control_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  EXPECT_TRUE(wait_until([&] { return pad_->text().starts_with(own + "hello"); }, 5s))
      << "typed while Ctrl is held: " << pad_->text();
  keys_.release(XK_Control_R);

  EXPECT_TRUE(wait_until([&] { return pad_->text() == own + kPolished; }, 20s)) << "pad: " << pad_->text() << "\n"
                                                                                 << program_->log();
  EXPECT_TRUE(wait_until([&] { return history().size() == 1; }, 5s)) << "the release ended the dictation";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pad_->text(), own + kPolished);
}

// Firefox opens its menu bar on a lone Alt. With right Alt as the trigger, tapped or held,
// the dictation still lands in a page's text area and the menu bar stays shut (a key typed
// afterwards reaches the page too).
TEST_F(DictationRoad, RightAltInFirefoxOpensNoMenu) {
  ASSERT_TRUE(keys_.ok());
  ASSERT_FALSE(sh("command -v firefox-esr").empty()) << "firefox-esr is not installed";
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  const auto page = root_ / "page.html";
  std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>area:</title><textarea id=t autofocus></textarea>"
                         "<script>const t=document.getElementById('t');t.focus();"
                         "t.addEventListener('input',()=>{document.title='area:'+t.value});</script>";
  const auto profile = root_ / "firefox";
  fs::create_directories(profile);
  std::ofstream(profile / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                        "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                        "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
  vl::test::Child firefox({"firefox-esr", "--no-remote", "--profile", profile.string(), "file://" + page.string()});
  auto area = [] {
    const auto title = focused_title();
    const auto at = title.find(" — ");
    return title.starts_with("area:") ? title.substr(5, at == std::string::npos ? std::string::npos : at - 5) : "?" + title;
  };
  ASSERT_TRUE(wait_until([&] { return area() == ""; }, 60s)) << focused_title();
  std::this_thread::sleep_for(2s);

  struct Round {
    const char* behavior;
    std::string expected;
  };
  for (const Round& round : {Round{"tapToggle", kPolished}, Round{"holdToTalk", std::string(kPolished) + kPolished}}) {
    SCOPED_TRACE(round.behavior);
    ASSERT_NO_FATAL_FAILURE(start_program({.trigger_key = "rightAlt", .behavior = round.behavior}));
    const bool hold = std::string(round.behavior) == "holdToTalk";
    if (hold) {
      keys_.press(XK_Alt_R);
    } else {
      keys_.tap(XK_Alt_R);
    }
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
    speak();
    if (hold) {
      keys_.release(XK_Alt_R);
    } else {
      keys_.tap(XK_Alt_R);
    }
    EXPECT_TRUE(wait_until([&] { return area() == round.expected; }, 20s)) << area() << "\n" << program_->log();
    ASSERT_TRUE(program_->logged("dictation phase: completed", 5s));
  }
  sh("xdotool type --delay 20 z");
  EXPECT_TRUE(wait_until([&] { return area() == std::string(kPolished) + kPolished + "z"; }, 5s))
      << "the menu bar took the key: " << area();
}

// A terminal running a program that reads its tty raw (no line editing, no echo, no
// bracketed paste) and writes every byte it receives to a file: what the dictation puts into
// the terminal, byte for byte.
class RawTerminal {
 public:
  RawTerminal(const std::string& terminal, const fs::path& root) : out_(root / (terminal + ".bytes")) {
    const auto script = root / "raw_reader.py";
    std::ofstream(script) << "import os, sys, tty\n"
                             "os.write(1, b'\\033]0;" << kTitle << "\\007')\n"  // gnome-terminal takes no title option
                             "tty.setraw(0)\n"
                             "out = open(sys.argv[1], 'wb')\n"
                             "open(sys.argv[1] + '.pid', 'w').write(str(os.getpid()))\n"
                             "open(sys.argv[1] + '.ready', 'w').close()\n"
                             "while True:\n"
                             "    data = os.read(0, 4096)\n"
                             "    if not data: break\n"
                             "    out.write(data)\n"
                             "    out.flush()\n";
    std::vector<std::string> argv{terminal};
    if (terminal == "kitty") {
      argv.insert(argv.end(), {"--title", kTitle});
    } else if (terminal == "gnome-terminal") {
      argv.insert(argv.end(), {"--wait", "--"});
    } else {
      argv.insert(argv.end(), {"-title", kTitle});
      if (terminal == "xterm") argv.push_back("-u8");
      argv.push_back("-e");
    }
    argv.insert(argv.end(), {"/usr/bin/python3", script.string(), out_.string()});
    child_ = std::make_unique<vl::test::Child>(argv);
  }
  // gnome-terminal's window belongs to its server, which outlives the child: the reader ends,
  // and its window closes with it, before the next test looks for the focus.
  ~RawTerminal() {
    const std::string pid = read_file(out_.string() + ".pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  }
  bool ready() {
    return wait_until([&] { return fs::exists(out_.string() + ".ready"); }, 30s) &&
           wait_until([] { return focused_title() == std::string(kTitle) + "\n"; }, 5s);
  }
  std::string bytes() const { return read_file(out_); }

  static constexpr const char* kTitle = "Vocalith Raw Term";

 private:
  fs::path out_;
  std::unique_ptr<vl::test::Child> child_;
};

class TerminalDelivery : public DictationRoad, public ::testing::WithParamInterface<const char*> {};

// Terminals take Ctrl+V as the byte 0x16; the paste reaches them with Shift+Insert from
// PRIMARY, which the program owns for the paste and gives back after.
TEST_P(TerminalDelivery, TheDictationArrivesByteForByte) {
  const std::string terminal = GetParam();
  ASSERT_FALSE(sh("command -v " + terminal).empty()) << terminal << " is not installed";
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start_program({}));
  sh("printf 'primary before' | xclip -selection primary -i >/dev/null 2>&1");
  ASSERT_TRUE(wait_until([] { return sh("timeout 5 xclip -o -selection primary") == "primary before"; }, 5s));
  RawTerminal term(terminal, root_);
  ASSERT_TRUE(term.ready()) << focused_title();

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return history().size() == 1; }, 20s)) << program_->log();
  // The terminal scene's rules drop the final full stop: what arrives is the record's text.
  const std::string delivered = history()[0].value("polishedText", "");
  EXPECT_EQ(delivered, "明天上午十点，在三号会议室开项目评审会");
  EXPECT_TRUE(wait_until([&] { return term.bytes() == delivered; }, 5s)) << "terminal read: " << term.bytes() << "\n"
                                                                         << program_->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(term.bytes(), delivered) << "nothing more arrives";
  EXPECT_TRUE(wait_until([] { return clipboard() == kUserClipboard; }, 3s)) << clipboard();
  EXPECT_EQ(sh("timeout 5 xclip -o -selection primary"), "primary before");
  const std::vector<std::string> expected = {"listening", "polishing", "completed"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 3s)) << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, TerminalDelivery, ::testing::Values("xterm", "urxvt", "kitty", "gnome-terminal"),
                         [](const auto& info) { std::string n(info.param); std::erase(n, '-'); return n; });

// Accented letters typed live into xterm arrive as UTF-8 on every layout: the ones the layout
// has on a key of their own, the shifted ones and those it makes only with a dead key (these
// two go through a spare keycode), and letters beyond Latin-1 (spares with Unicode keysyms).
// The trigger is right Ctrl, the same key on all three.
struct AccentedAnswer {
  const char* layout;
  std::vector<std::string> pieces;  // the answer as it streams in
};

void PrintTo(const AccentedAnswer& answer, std::ostream* out) { *out << answer.layout; }

class AccentsTypedLiveIntoXterm : public DictationRoad, public ::testing::WithParamInterface<AccentedAnswer> {};

TEST_P(AccentsTypedLiveIntoXterm, ArriveByteForByte) {
  const AccentedAnswer& param = GetParam();
  ASSERT_FALSE(sh("command -v xterm").empty()) << "xterm is not installed";
  ASSERT_FALSE(sh("command -v setxkbmap").empty()) << "setxkbmap is not installed";
  sh(std::string("setxkbmap -layout ") + param.layout);
  struct Restore {
    ~Restore() { sh("setxkbmap -layout us"); }
  } restore;
  ASSERT_TRUE(keys_.ok());
  std::vector<MockChunk> chunks;
  std::string answer;
  for (const auto& piece : param.pieces) {
    chunks.push_back({sse_delta(piece), 150ms});
    answer += piece;
  }
  chunks.push_back({"data: [DONE]\n\n", 10ms});
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse(chunks)});
  ASSERT_NO_FATAL_FAILURE(start_program({.live_typing = true, .trigger_key = "rightCtrl", .behavior = "tapToggle"}));
  RawTerminal term("xterm", root_);
  ASSERT_TRUE(term.ready()) << focused_title();

  keys_.tap(XK_Control_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Control_R);
  ASSERT_TRUE(wait_until([&] { return history().size() == 1; }, 20s)) << program_->log();
  const std::string delivered = history()[0].value("polishedText", "");
  EXPECT_EQ(delivered, answer);
  EXPECT_TRUE(wait_until([&] { return term.bytes() == delivered; }, 5s)) << "terminal read: " << term.bytes() << "\n"
                                                                         << program_->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(term.bytes(), delivered) << "nothing more arrives";
}

INSTANTIATE_TEST_SUITE_P(Road, AccentsTypedLiveIntoXterm,
                         ::testing::Values(AccentedAnswer{"us", {"café über ", "¿sí? Ñandú", " € ő Ж α"}},
                                           AccentedAnswer{"de", {"Äpfel, Öl ", "und Übermut: äöü ß"}},
                                           AccentedAnswer{"es", {"¿Qué tal? ", "él, ñandú y Ñ"}}),
                         [](const auto& info) { return std::string(info.param.layout); });

// At a bash prompt a typed line break runs the line. Typed live, the answer stops at its line
// break; the rest is pasted, and bash's bracketed paste keeps the line from running. Only the
// user's own Return runs both lines.
TEST_F(DictationRoad, ATwoLineDictationAtABashPromptRunsNothing) {
  ASSERT_TRUE(keys_.ok());
  const auto one = root_ / "one", two = root_ / "two";
  const std::string answer = "touch " + one.string() + "\ntouch " + two.string();
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta("touch " + one.string()), 50ms},
                                   {sse_delta("\ntouch "), 300ms},
                                   {sse_delta(two.string()), 300ms},
                                   {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start_program({.live_typing = true, .local = true}));
  vl::test::Child term({"xterm", "-title", "Vocalith Bash", "-e", "env", "PS1=$ ", "bash", "--norc", "--noprofile"});
  ASSERT_TRUE(wait_until([] { return focused_title() == "Vocalith Bash\n"; }, 10s)) << focused_title();
  std::this_thread::sleep_for(500ms);  // bash has drawn its prompt

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return history().size() == 1; }, 20s)) << program_->log();
  EXPECT_EQ(history()[0].value("polishedText", ""), answer);
  const std::vector<std::string> expected = {"listening", "polishing", "completed"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 5s)) << program_->log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(one)) << "the first line ran";
  EXPECT_FALSE(fs::exists(two)) << "the second line ran";

  keys_.tap(XK_Return);
  EXPECT_TRUE(wait_until([&] { return fs::exists(one) && fs::exists(two); }, 5s))
      << "both lines are on the command line, whole";
}

// Nothing to type into: the text waits on the clipboard and the pill says so. Nothing has the
// focus when the last window closed before the dictation (the window manager leaves
// _NET_ACTIVE_WINDOW naming it), or the window in front closes while the user speaks.
struct NoTarget {
  const char* name;
  bool close_before;
  bool live_typing;
};

class NoTargetDelivery : public DictationRoad, public ::testing::WithParamInterface<NoTarget> {};

TEST_P(NoTargetDelivery, TheTextWaitsOnTheClipboard) {
  const auto param = GetParam();
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = param.live_typing}));
  if (param.close_before) pad_.reset();

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  if (!param.close_before) {
    std::this_thread::sleep_for(500ms);
    pad_.reset();
  }
  speak();
  keys_.tap(XK_Alt_R);

  const std::vector<std::string> expected = {"listening", "polishing", "savedToClipboard"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 20s)) << program_->log();
  EXPECT_TRUE(wait_until([] { return clipboard() == kPolished; }, 3s)) << clipboard();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(clipboard(), kPolished) << "the old clipboard does not come back over it";
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].value("polishedText", ""), kPolished);
}

INSTANTIATE_TEST_SUITE_P(Road, NoTargetDelivery,
                         ::testing::Values(NoTarget{"NothingFocused", true, false},
                                           NoTarget{"TargetClosedWhileSpeaking", false, false},
                                           NoTarget{"TargetClosedWhileSpeakingLiveTyping", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started minimised with no window of anyone else: the window manager names the program's
// own main window as active although it is unmapped, and keeps the focus on a window of its
// own. Nothing is in front; the text is not taken for a dictation into the sandbox.
TEST_F(DictationRoad, StartedMinimisedWithNoOtherWindowTheTextWaitsOnTheClipboard) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start_program({}));
  const std::string active = sh("xdotool getactivewindow getwindowname 2>/dev/null");

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);

  const std::vector<std::string> expected = {"listening", "polishing", "savedToClipboard"};
  EXPECT_TRUE(wait_until([&] { return phases(program_->log()) == expected; }, 20s))
      << "active window: " << active << "\n" << program_->log();
  EXPECT_TRUE(wait_until([] { return clipboard() == kPolished; }, 3s)) << clipboard();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(clipboard(), kPolished);
  EXPECT_EQ(phases(program_->log()), expected) << "no check mark after the clipboard";
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].value("polishedText", ""), kPolished);
  EXPECT_NE(history()[0].value("targetAppName", ""), "Vocalith 试音沙盒");
}

// A field on the desktop (a rename box) is a target like any other: the text arrives there
// and the record names the program. The desktop itself, with no field focused, takes
// nothing: the text waits on the clipboard.
TEST_F(DictationRoad, AFieldOnTheDesktopIsATargetAndTheBareDesktopIsNot) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions",
               {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}}),
                MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start_program({}));
  TextPad desktop("--desktop");
  ASSERT_TRUE(desktop.ready());
  sh("xdotool search --name '^Vocalith Desktop$' windowactivate --sync 2>/dev/null");
  ASSERT_TRUE(wait_until([] { return focused_title() == "Vocalith Desktop\n"; }, 5s)) << focused_title();

  struct Round {
    const char* name;
    bool entry_focused;
    std::string entry_text;  // after the dictation
    const char* closing_phase;
  };
  const Round rounds[] = {{"rename box focused", true, kPolished, "completed"},
                          {"nothing focused that takes text", false, kPolished, "savedToClipboard"}};
  std::size_t round_number = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    ++round_number;
    if (!round.entry_focused) desktop.command("focus button");
    keys_.tap(XK_Alt_R);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, round_number)) << program_->log();
    speak();
    keys_.tap(XK_Alt_R);
    ASSERT_TRUE(program_->logged(std::string("dictation phase: ") + round.closing_phase, 20s)) << program_->log();
    ASSERT_TRUE(wait_until([&] { return history().size() == round_number; }, 5s)) << history().dump();
    EXPECT_EQ(history()[0].value("targetAppName", ""), "text_pad");
    std::this_thread::sleep_for(1s);  // whatever was on its way has arrived
    EXPECT_EQ(desktop.text(), round.entry_text);
    EXPECT_EQ(clipboard(), round.entry_focused ? std::string(kUserClipboard) : std::string(kPolished));
    ASSERT_TRUE(wait_until([] { return !pill_visible(); }, 8s));
  }
  const std::vector<std::string> expected = {"listening", "polishing", "completed",
                                             "listening", "polishing", "savedToClipboard"};
  EXPECT_EQ(phases(program_->log()), expected) << program_->log();
}

// Hold-to-talk let go early: before the start, while it looks at the window in front, just
// as it begins (the left-hand keys start 140 ms after the press) or just after. Whenever the
// release comes it ends its dictation: the phase ends idle or delivered, the pill goes, and
// the microphone closes as after any dictation (15 s after its last use).
struct EarlyRelease {
  const char* name;
  const char* trigger;
  KeySym key;
};

class HoldLetGoEarly : public DictationRoad, public ::testing::WithParamInterface<EarlyRelease> {};

TEST_P(HoldLetGoEarly, EndsItsDictationWheneverTheReleaseComes) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.trigger_key = GetParam().trigger, .behavior = "holdToTalk"}));
  const auto settled = [&] {
    const auto seen = phases(program_->log());
    return !pill_visible() && (seen.empty() || seen.back() == "idle" || seen.back() == "completed");
  };
  for (const auto hold : {0ms, 30ms, 139ms, 141ms, 143ms, 150ms, 160ms}) {
    SCOPED_TRACE("released " + std::to_string(hold.count()) + " ms after the press");
    keys_.press(GetParam().key);
    std::this_thread::sleep_for(hold);
    keys_.release(GetParam().key);
    std::this_thread::sleep_for(600ms);  // a start on its way has shown its pill by now
    ASSERT_TRUE(wait_until(settled, 10s)) << program_->log();
  }
  // The program's capture streams (the virtual microphone's own remapping has one too).
  const std::string streams = "pactl list source-outputs 2>/dev/null | grep -c 'application.process.id = \"" +
                              std::to_string(program_->pid()) + "\"'";
  EXPECT_EQ(sh(streams), "1\n") << "the trigger opened the microphone";
  EXPECT_TRUE(wait_until([&] { return sh(streams) == "0\n"; }, 25s))
      << "a recording stream stays open: " << sh("pactl list source-outputs") << "\n" << program_->log();
  EXPECT_TRUE(settled()) << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, HoldLetGoEarly,
                         ::testing::Values(EarlyRelease{"F2", "f2", XK_F2}, EarlyRelease{"LeftAlt", "leftAlt", XK_Alt_L},
                                           EarlyRelease{"LeftCtrl", "leftCtrl", XK_Control_L},
                                           EarlyRelease{"RightAlt", "rightAlt", XK_Alt_R}),
                         [](const auto& info) { return std::string(info.param.name); });

// F2 tapped twice 30 ms apart to stop: the second tap lands in the finish. The dictation is
// delivered, the next one goes its usual way, and Esc afterwards reaches the window.
TEST_F(DictationRoad, ASecondStopTapThirtyMsLaterLeavesTheTriggerAndEscAsTheyWere) {
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.trigger_key = "f2", .behavior = "tapToggle"}));
  std::string expected;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    keys_.tap(XK_F2);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, round)) << program_->log();
    speak();
    if (round == 1) {
      keys_.press(XK_F2);
      keys_.release(XK_F2);
      std::this_thread::sleep_for(30ms);
    }
    keys_.tap(XK_F2);
    expected += kPolished;
    ASSERT_TRUE(wait_until([&] { return pad_->text() == expected; }, 20s)) << "pad: " << pad_->text() << "\n"
                                                                           << program_->log();
    ASSERT_TRUE(wait_until([] { return !pill_visible(); }, 8s));
  }
  EXPECT_EQ(history().size(), 2u) << history().dump();
  const int escapes = pad_->escapes();
  keys_.tap(XK_Escape);
  EXPECT_TRUE(wait_until([&] { return pad_->escapes() == escapes + 1; }, 3s)) << "Esc was kept from the window";
  EXPECT_EQ(program_->count("dictation phase: listening"), 2u) << "Esc found no dictation to cancel";
}

// Esc or a second trigger tap right after the trigger, while the start is on its way or the
// dictation has just begun. Whatever the order, the program ends settled: an Esc it took
// leaves nothing recording and delivers nothing (or it reached the window untouched), a
// second tap ends its dictation, the pill goes, and the microphone closes as after any
// dictation. VOCALITH_RACE_DELAYS (milliseconds, comma-separated) widens the delays for
// bench/trigger_races.sh; every round prints one "race round:" line with its outcome (for an
// Esc, whether the program took it or the window had it).
struct TriggerRace {
  const char* name;
  const char* trigger;
  KeySym key;
  const char* behavior;
};

void PrintTo(const TriggerRace& race, std::ostream* out) { *out << race.name; }

class TriggerRaces : public DictationRoad, public ::testing::WithParamInterface<TriggerRace> {};

std::vector<int> race_delays() {
  std::vector<int> delays;
  if (const char* list = std::getenv("VOCALITH_RACE_DELAYS")) {
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) delays.push_back(std::stoi(item));
  }
  if (delays.empty()) delays = {0, 10};
  return delays;
}

TEST_P(TriggerRaces, EscOrASecondTapRightAfterTheTriggerLeavesTheProgramSettled) {
  const auto race = GetParam();
  const bool hold = std::string(race.behavior) == "holdToTalk";
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.trigger_key = race.trigger, .behavior = race.behavior}));

  enum class Kind { esc_after_press, esc_after_release, second_tap };
  const std::pair<Kind, const char*> kinds[] = {{Kind::esc_after_press, "Esc after the press"},
                                                {Kind::esc_after_release, "Esc after the release"},
                                                {Kind::second_tap, "second tap"}};
  // Long enough for a left-hand hold to start (140 ms) and, held, for the key to repeat.
  const auto press_length = hold ? 300ms : 60ms;
  const auto held_after_esc = hold ? 1500ms : 60ms;
  const auto esc = [&] {
    keys_.press(XK_Escape);
    std::this_thread::sleep_for(30ms);
    keys_.release(XK_Escape);
  };
  for (const auto& [kind, kind_name] : kinds) {
    for (const int delay : race_delays()) {
      const std::string round = std::string(race.name) + " " + kind_name + " " + std::to_string(delay) + " ms";
      SCOPED_TRACE(round);
      // Alt+Esc is the window manager's "lower the window": the pad goes back in front.
      if (!focused_title().starts_with(kPadTitle)) {
        sh(std::string("xdotool search --name '^") + kPadTitle + "' windowactivate --sync 2>/dev/null");
        ASSERT_TRUE(wait_until([] { return focused_title().starts_with(kPadTitle); }, 5s)) << focused_title();
      }
      const auto phases_before = phases(program_->log()).size();
      const std::string text_before = pad_->text();
      const int escapes_before = pad_->escapes();
      const auto at = std::chrono::milliseconds(delay);
      keys_.press(race.key);
      if (kind == Kind::esc_after_press) {
        std::this_thread::sleep_for(at);
        esc();
        std::this_thread::sleep_for(held_after_esc);
        keys_.release(race.key);
      } else {
        std::this_thread::sleep_for(press_length);
        keys_.release(race.key);
        std::this_thread::sleep_for(at);
        if (kind == Kind::esc_after_release) {
          esc();
        } else {
          keys_.press(race.key);
          std::this_thread::sleep_for(press_length);
          keys_.release(race.key);
        }
      }
      std::this_thread::sleep_for(600ms);  // a start on its way has shown its pill by now

      // Settled: the pill hidden and the round's phases ended (an Esc the program took: idle).
      const bool esc_round = kind != Kind::second_tap;
      const auto settled = [&] {
        const auto seen = phases(program_->log());
        const std::string last = seen.size() > phases_before ? seen.back() : "";
        if (pill_visible() || last == "listening" || last == "polishing") return false;
        return !esc_round || last.empty() || last == "idle" || pad_->escapes() > escapes_before;
      };
      std::string outcome;
      if (!wait_until(settled, 10s)) {
        const auto seen = phases(program_->log());
        outcome = pill_visible() ? "stuck with the pill shown" : "stuck";
        if (!seen.empty()) outcome += " (phase " + seen.back() + ")";
      } else if (!esc_round) {
        outcome = "ok";
      } else if (pad_->escapes() > escapes_before) {
        outcome = "ok, Esc reached the window";
      } else {
        outcome = pad_->text() == text_before ? "ok, Esc taken" : "delivered after an Esc it took";
      }
      if (!outcome.starts_with("ok")) {
        ADD_FAILURE() << outcome << "\n" << program_->log();
        esc();  // the user's way out, so the next rounds start from idle
        ASSERT_TRUE(wait_until([] { return !pill_visible(); }, 10s)) << program_->log();
        std::this_thread::sleep_for(1s);
      }
    }
  }
  // The program's capture streams (the virtual microphone's own remapping has one too).
  const std::string streams = "pactl list source-outputs 2>/dev/null | grep -c 'application.process.id = \"" +
                              std::to_string(program_->pid()) + "\"'";
  EXPECT_TRUE(wait_until([&] { return sh(streams) == "0\n"; }, 25s))
      << "a recording stream stays open: " << sh("pactl list source-outputs") << "\n" << program_->log();
  EXPECT_FALSE(pill_visible());
}

INSTANTIATE_TEST_SUITE_P(
    Road, TriggerRaces,
    ::testing::Values(TriggerRace{"F2Tap", "f2", XK_F2, "tapToggle"}, TriggerRace{"F2Hold", "f2", XK_F2, "holdToTalk"},
                      TriggerRace{"LeftCtrlTap", "leftCtrl", XK_Control_L, "tapToggle"},
                      TriggerRace{"LeftCtrlHold", "leftCtrl", XK_Control_L, "holdToTalk"},
                      TriggerRace{"LeftAltTap", "leftAlt", XK_Alt_L, "tapToggle"},
                      TriggerRace{"LeftAltHold", "leftAlt", XK_Alt_L, "holdToTalk"},
                      TriggerRace{"RightAltTap", "rightAlt", XK_Alt_R, "tapToggle"},
                      TriggerRace{"RightAltHold", "rightAlt", XK_Alt_R, "holdToTalk"}),
    [](const auto& info) { return std::string(info.param.name); });

// The seconds of audio in a WAV file (its fmt and data chunks); 0 when it is not one.
double wav_seconds(std::string_view wav) {
  const auto riff = wav.find("RIFF");
  if (riff == std::string_view::npos) return 0;
  wav.remove_prefix(riff + 12);
  auto u32 = [](std::string_view at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(at[0])) | static_cast<uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(at[2])) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(at[3])) << 24;
  };
  uint32_t bytes_per_second = 0;
  while (wav.size() >= 8) {
    const auto id = wav.substr(0, 4);
    const uint32_t size = u32(wav.substr(4, 4));
    if (id == "fmt " && wav.size() >= 16) bytes_per_second = u32(wav.substr(16, 4));
    if (id == "data") {
      // espeak-ng writes 0x7fffffff while streaming; the file then holds what follows.
      const uint64_t data = std::min<uint64_t>(size, wav.size() - 8);
      return bytes_per_second ? static_cast<double>(data) / bytes_per_second : 0;
    }
    if (size > wav.size() - 8) return 0;
    wav.remove_prefix(8 + size + (size & 1));
  }
  return 0;
}

// A hung application in front: the editor has the focus and then stops answering (stopped as
// a hung application is), before the trigger or while the words are typed live into it. The
// recording still starts at the trigger, so the recogniser gets the whole sentence, and the
// program's own main loop never waits for the application: its pages answer as quickly as
// ever throughout.
struct Frozen {
  const char* name;
  bool live_typing = false;
  bool selection = false;       // a selection in the editor, for the rewrite
  bool frozen_later = false;    // stopped once the recording runs instead of before the trigger
};

class FrozenTarget : public DictationRoad, public ::testing::WithParamInterface<Frozen> {};

TEST_P(FrozenTarget, TheWholeSentenceIsRecordedAndThePagesKeepAnswering) {
  const auto param = GetParam();
  ASSERT_TRUE(keys_.ok());
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}})});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = param.live_typing, .inspect = true}));
  if (param.selection) {
    pad_->command("set 原来要改写的一句话");
    pad_->command("select 0 5");
  }
  const double spoken = wav_seconds(read_file(speech_));
  ASSERT_GT(spoken, 2.5);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pad_->pid()};

  // The pages' bridge, asked over and over for the whole dictation (once before, so the
  // inspector's own first evaluation is not counted).
  ASSERT_TRUE(page_->invoke("get_app_snapshot", json::object(), 10s));
  std::atomic<bool> probing{true};
  std::chrono::milliseconds slowest{0};
  int answers = 0;
  std::string failure;
  std::string slow_ones;  // when the slow answers came, after the trigger
  const auto trigger = std::chrono::steady_clock::now();
  std::thread probe([&] {
    while (probing.load()) {
      const auto began = std::chrono::steady_clock::now();
      auto answer = page_->invoke("get_app_snapshot", json::object(), 30s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (!answer && failure.empty()) failure = answer.error();
      slowest = std::max(slowest, took);
      if (took > 200ms) {
        slow_ones += std::to_string(took.count()) + " ms at " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(began - trigger).count()) + " ms; ";
      }
      ++answers;
      std::this_thread::sleep_for(50ms);
    }
  });

  if (!param.frozen_later) { ASSERT_EQ(kill(pad_->pid(), SIGSTOP), 0); }
  keys_.tap(XK_Alt_R);
  if (param.frozen_later) {
    std::jthread stop_later([&] {
      std::this_thread::sleep_for(1500ms);
      kill(pad_->pid(), SIGSTOP);
    });
    speak();
  } else {
    speak();
  }
  keys_.tap(XK_Alt_R);
  // Into a window that takes nothing the text ends on the clipboard.
  const bool ended = wait_until(
      [&] {
        for (const char* end : {"completed", "savedToClipboard", "error"}) {
          if (program_->count(std::string("dictation phase: ") + end) > 0) return true;
        }
        return false;
      },
      30s);
  probing = false;
  probe.join();
  kill(pad_->pid(), SIGCONT);
  ASSERT_TRUE(ended) << program_->log();

  auto uploads = requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(uploads.size(), 1u) << program_->log();
  const double recorded = wav_seconds(uploads.back().body);
  EXPECT_GE(recorded, spoken) << "speech after the trigger was lost: " << recorded << " s of " << spoken << " s";
  EXPECT_EQ(failure, "");
  EXPECT_GT(answers, 10);
  EXPECT_LT(slowest, 600ms) << "the pages' bridge waited for the hung application: " << slow_ones << "\n"
                            << program_->log();
}

INSTANTIATE_TEST_SUITE_P(Road, FrozenTarget,
                         ::testing::Values(Frozen{"AtTheStart"}, Frozen{"RewriteOfASelection", false, true},
                                           Frozen{"WhileTypedLive", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window that stops reading once the answer's first characters are typed live into it (a
// hung application) and stays stopped through the whole finish: the live typing and the
// finish's typing give up on it, and the rest is pasted, the keys waiting unread. When it
// reads again, late, it holds the text exactly once: the clipboard offers what those paste
// keys meant (the rest after what was typed), never the whole text again. A quit while it is
// stopped ends the program at once and keeps the dictation in the history.
struct Stalled {
  const char* name;
  std::chrono::milliseconds quit_after{0};  // after the window stopped; 0: no quit
};

class StalledTarget : public DictationRoad, public ::testing::WithParamInterface<Stalled> {};

bool process_stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

TEST_P(StalledTarget, ReadingAgainItHoldsTheTextOnce) {
  const auto param = GetParam();
  ASSERT_TRUE(keys_.ok());
  const std::string answer =
      "明天上午十点在三号会议室开项目评审会，请各位提前准备好本季度的进度报告和下季度的工作计划。"
      "会后我们一起讨论预算调整，并确认每个小组的负责人和交付时间。如有冲突请提前告知，谢谢大家的配合！";
  std::vector<MockChunk> chunks;
  const auto cps = TextPad::char_count(answer);
  for (std::size_t at = 0; at < cps; at += 12) {
    const auto head = TextPad::first_chars(answer, at);
    chunks.push_back({sse_delta(TextPad::first_chars(answer, at + 12).substr(head.size())), 30ms});
  }
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse(chunks)});
  ASSERT_NO_FATAL_FAILURE(start({.live_typing = true}));
  pad_->command("stop at 6");
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pad_->pid()};

  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(wait_until([&] { return process_stopped(pad_->pid()); }, 30s)) << program_->log();
  const auto stalled = std::chrono::steady_clock::now();
  const auto since_stall = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalled).count();
  };

  if (param.quit_after > 0ms) {
    std::this_thread::sleep_until(stalled + param.quit_after);
    const auto ending = program_->terminate(10s);
    ASSERT_TRUE(ending.has_value()) << "still running 10 s after SIGTERM\n" << program_->log();
    EXPECT_LT(ending->reaped, 3s) << "quit " << since_stall() << " ms after the stall\n" << program_->log();
    kill(pad_->pid(), SIGCONT);
    // Once the paste has taken the clipboard, it goes with the program (X keeps no copy of a
    // selection whose owner has gone, unless a clipboard manager takes it).
    const json records = history();
    ASSERT_FALSE(records.empty()) << "the dictation went with the program\n" << program_->log();
    EXPECT_EQ(records[0].value("polishedText", ""), answer);
    return;
  }

  ASSERT_TRUE(wait_until(
      [&] {
        return program_->count("dictation phase: completed") + program_->count("dictation phase: savedToClipboard") > 0;
      },
      40s))
      << program_->log();
  shot("stalled-target-finish-ended");
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(process_stopped(pad_->pid())) << "the window read again before the finish ended";
  kill(pad_->pid(), SIGCONT);
  std::string got;
  EXPECT_TRUE(wait_until(
      [&] {
        got = pad_->text();
        return got == answer;
      },
      10s))
      << TextPad::char_count(got) << " characters: " << got << "\n" << program_->log();
  std::this_thread::sleep_for(500ms);  // nothing more arrives
  EXPECT_EQ(pad_->text(), answer);
  EXPECT_EQ(program_->count("dictation phase: savedToClipboard"), 1u) << program_->log();
  const std::string rest = clipboard();
  EXPECT_TRUE(!rest.empty() && rest.size() < answer.size() && answer.ends_with(rest)) << "clipboard: " << rest;
  const json records = history();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].value("polishedText", ""), answer);
}

INSTANTIATE_TEST_SUITE_P(Road, StalledTarget,
                         ::testing::Values(Stalled{"ThroughTheFinish"}, Stalled{"QuitFourSecondsIn", 4000ms},
                                           Stalled{"QuitSevenAndAHalfSecondsIn", 7500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quitting (SIGTERM, as a desktop's log-out sends it) whatever the program is busy with: in
// the middle of a recording, while the language model keeps its answer back, with the model
// download stalled at the proxy, with the pages' web process stopped, and a few milliseconds
// after the trigger, the start still on its way to its mute of the output. The program's own
// part is quick; what follows is the kernel freeing its memory, which a busy machine slows.
// The output (muted during a dictation) is never left muted.
struct BusyWith {
  const char* name;
  enum Kind { recording, polishing, downloading, web_process_stopped, just_triggered } kind;
};

class QuitWhileBusy : public DictationRoad, public ::testing::WithParamInterface<BusyWith> {};

TEST_P(QuitWhileBusy, TheProgramEndsWithinABoundAndKeepsWhatItSaved) {
  ASSERT_TRUE(keys_.ok());
  const auto kind = GetParam().kind;
  MockHttpServer proxy;
  proxy.on("CONNECT", "github.com:443", {MockResponse{.end = MockResponse::End::stall}});
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta("明天上午十点，"), 50ms}},
                                                                  MockResponse::End::stall)});
  ASSERT_NO_FATAL_FAILURE(start({.inspect = true, .https_proxy = proxy.base_url()}));
  ASSERT_EQ(sh("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
  std::vector<std::string> web_processes;
  std::jthread speaking;
  switch (kind) {
    case BusyWith::recording:
      keys_.tap(XK_Alt_R);
      ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
      speaking = std::jthread([this] { speak(); });
      std::this_thread::sleep_for(1500ms);
      break;
    case BusyWith::polishing:
      keys_.tap(XK_Alt_R);
      ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
      speak();
      keys_.tap(XK_Alt_R);
      ASSERT_TRUE(program_->logged("dictation phase: polishing", 10s)) << program_->log();
      ASSERT_TRUE(wait_until([&] { return !requests_to("/v1/chat/completions").empty(); }, 10s));
      break;
    case BusyWith::downloading: {
      const auto answer = page_->invoke("start_offline_model_download", json::object(), 5s);
      ASSERT_TRUE(answer.has_value()) << answer.error();
      ASSERT_TRUE(proxy.wait_for_requests(1, 10s)) << program_->log();
      break;
    }
    case BusyWith::web_process_stopped: {
      std::istringstream pids(sh("pgrep -P " + std::to_string(program_->pid()) + " -f WebKitWebProcess"));
      for (std::string pid; std::getline(pids, pid);) web_processes.push_back(pid);
      ASSERT_FALSE(web_processes.empty());
      for (const auto& pid : web_processes) sh("kill -STOP " + pid);
      // The pill shown to a page that cannot answer.
      keys_.tap(XK_Alt_R);
      ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
      std::this_thread::sleep_for(1s);
      break;
    }
    case BusyWith::just_triggered:
      keys_.tap(XK_Alt_R);
      std::this_thread::sleep_for(3ms);
      break;
  }
  const auto ending = program_->terminate(10s);
  for (const auto& pid : web_processes) sh("kill -KILL " + pid);
  ASSERT_TRUE(ending.has_value()) << "still running 10 s after SIGTERM\n" << program_->log();
  EXPECT_LT(ending->main_thread_ended, 1500ms)
      << "main thread ended " << ending->main_thread_ended.count() << " ms after SIGTERM\n" << program_->log();
  EXPECT_LT(ending->reaped, 3s) << "reaped " << ending->reaped.count() << " ms after SIGTERM\n" << program_->log();
  EXPECT_NE(program_->log().find("signal 15: quitting"), std::string::npos) << program_->log();
  const std::string mute = sh("pactl get-sink-mute @DEFAULT_SINK@");
  EXPECT_EQ(mute, "Mute: no\n") << "the output left muted\n" << program_->log();
  if (mute != "Mute: no\n") sh("pactl set-sink-mute @DEFAULT_SINK@ 0");  // the next tests start with sound
  // The settings it started with are still whole.
  const auto config = json::parse(read_file(root_ / "config" / "Vocalith" / "config.json"), nullptr, false);
  EXPECT_TRUE(config.is_object() && config.value("onboardingCompleted", false)) << config.dump();
}

INSTANTIATE_TEST_SUITE_P(Road, QuitWhileBusy,
                         ::testing::Values(BusyWith{"Recording", BusyWith::recording},
                                           BusyWith{"Polishing", BusyWith::polishing},
                                           BusyWith{"Downloading", BusyWith::downloading},
                                           BusyWith{"WebProcessStopped", BusyWith::web_process_stopped},
                                           BusyWith{"JustAfterTheTrigger", BusyWith::just_triggered}),
                         [](const auto& info) { return std::string(info.param.name); });

// Homes made under a umask of 002, as Ubuntu and Fedora give their users: every folder of the
// home may be written by its group. When that group is the user's own private group (here
// root's, which has no other member) the program reads and keeps its pages' data and its
// settings; when another account is in the group, it neither reads nor keeps them and says why.
struct UmaskHome {
  const char* name;
  bool group_with_another_member;
};

class UmaskTwoHome : public DictationRoad, public ::testing::WithParamInterface<UmaskHome> {};

TEST_P(UmaskTwoHome, TheFoldersAreUsedOnlyWhenTheGroupIsTheUsersAlone) {
  if (::geteuid() != 0 || !vl::is_private_group(0, 0)) GTEST_SKIP() << "needs root with its private group";
  const auto other = vl::test::other_account();
  ASSERT_TRUE(other.has_value());
  const std::string group = "vlshr" + std::to_string(::getpid() % 100000);
  struct GroupCleanup {
    std::string name;
    ~GroupCleanup() { (void)std::system(("groupdel " + name + " 2>/dev/null").c_str()); }
  } cleanup{group};
  const bool shared = GetParam().group_with_another_member;
  if (shared) {
    ASSERT_EQ(std::system(("groupadd " + group + " && gpasswd -a vl-other " + group + " >/dev/null").c_str()), 0);
  }
  const mode_t saved_umask = ::umask(002);
  // The home's own folders; the session's runtime folder stays the session's (/run/user/<uid>).
  for (const char* dir : {"config", "config/Vocalith", "data", "cache", "state"}) {
    fs::create_directories(root_ / dir);
    ::chmod((root_ / dir).c_str(), 0775);
    if (shared) { ASSERT_EQ(::chown((root_ / dir).c_str(), 0, ::getgrnam(group.c_str())->gr_gid), 0); }
  }
  start_program({.inspect = true});
  ::umask(saved_umask);
  ASSERT_FALSE(HasFatalFailure());
  const std::string refused = "the pages keep no data this time";
  const auto snapshot = page_->invoke("get_app_snapshot", json::object(), 5s);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const std::string banner = snapshot->value("statusBanner", "");
  if (!shared) {
    EXPECT_EQ(program_->count(refused), 0u) << program_->log();
    EXPECT_TRUE(fs::is_directory(root_ / "data" / "Vocalith" / "webview"));
    EXPECT_TRUE(wait_until([&] { return fs::exists(root_ / "config" / "Vocalith" / "lexicon.json"); }, 5s));
    EXPECT_EQ(banner, "");
    EXPECT_EQ(snapshot->at("config").value("modelName", ""), "road-test-model") << "the settings were read";
  } else {
    EXPECT_EQ(program_->count(refused), 1u) << program_->log();
    // The first folder on the way that the group may write is the one named.
    EXPECT_NE(program_->log().find((root_ / "data").string() + " 可被其他用户写入"), std::string::npos)
        << program_->log();
    EXPECT_FALSE(fs::exists(root_ / "data" / "Vocalith"));
    EXPECT_FALSE(fs::exists(root_ / "config" / "Vocalith" / "lexicon.json"));
    EXPECT_EQ(banner, "⚠️ 设置、历史记录和词库这次既不读取也不保存，已改用默认设置：" + (root_ / "config").string() +
                          " 可被其他用户写入，其他用户可借此篡改这些文件");
    // The settings there may be another account's: their addresses are not used.
    EXPECT_NE(snapshot->at("config").value("modelName", ""), "road-test-model");
    EXPECT_NE(snapshot->at("config").value("openAIASRBaseURL", ""), services_.base_url() + "/v1");
  }
}

INSTANTIATE_TEST_SUITE_P(Road, UmaskTwoHome,
                         ::testing::Values(UmaskHome{"PrivateGroup", false}, UmaskHome{"GroupWithAnotherMember", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Chromium with its renderer accessibility on shows a rich-text editor's paragraphs as objects
// of their own: the selection spoken over is the paragraphs' text, and the answer replaces
// it. Without that accessibility Chromium names no focused element, and the dictation is
// typed as a plain one.
TEST_F(DictationRoad, ARewriteInChromiumSeesTheParagraphsAndWithoutItsTreeTheTextIsTyped) {
  ASSERT_TRUE(keys_.ok());
  ASSERT_FALSE(sh("command -v chromium").empty()) << "chromium is not installed";
  // Chromium puts itself on the accessibility bus only when the session says so at its start.
  sh("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
     "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' 2>&1");
  const auto chromium = [&](const char* profile, const std::string& page, const char* flags) {
    return std::make_unique<vl::test::Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec chromium --user-data-dir=" + (root_ / profile).string() +
            " --no-first-run --no-default-browser-check --disable-background-networking --disable-component-update"
            " --disable-sync --disable-gpu --password-store=basic" +
            (geteuid() == 0 ? " --no-sandbox " : " ") + flags + " file://" + page + " >/dev/null 2>&1"});
  };
  const auto page = root_ / "page.html";
  {
    const std::string instruction = "change it to capitals";
    services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", instruction}}.dump())});
    services_.on("POST", "/v1/chat/completions",
                 {MockResponse::sse({{sse_delta("HELLO WORLD"), 10ms}, {"data: [DONE]\n\n", 10ms}})});
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>ed:</title>"
                           "<div id=t contenteditable><p>hello</p><p>world</p></div>"
                           "<script>const t=document.getElementById('t');t.focus();document.title='ed:'+t.textContent;"
                           "t.addEventListener('input',()=>{document.title='ed:'+t.textContent});</script>";
    const auto browser = chromium("with-tree", page.string(), "--force-renderer-accessibility");
    ASSERT_TRUE(wait_until([&] { return focused_title().starts_with("ed:helloworld"); }, 60s)) << focused_title();
    ASSERT_NO_FATAL_FAILURE(start_program({}));
    sh("xdotool key ctrl+a");
    keys_.tap(XK_Alt_R);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
    EXPECT_TRUE(program_->logged("dictation context: a selection of 11 characters", 5s)) << program_->log();
    speak();
    keys_.tap(XK_Alt_R);
    EXPECT_TRUE(wait_until([&] { return focused_title().starts_with("ed:HELLO WORLD"); }, 20s))
        << focused_title() << "\n" << program_->log();
    const auto chats = requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_NE(chats.back().body.find("<selected_text>hello\\nworld</selected_text>"), std::string::npos)
        << chats.back().body;
  }
  services_.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", kTranscript}}.dump())});
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 10ms}, {"data: [DONE]\n\n", 10ms}})});
  std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>area:</title><textarea id=t autofocus></textarea>"
                         "<script>const t=document.getElementById('t');t.focus();"
                         "t.addEventListener('input',()=>{document.title='area:'+t.value});</script>";
  const auto browser = chromium("without-tree", page.string(), "");
  ASSERT_TRUE(wait_until([&] { return focused_title().starts_with("area: - "); }, 60s)) << focused_title();
  ASSERT_NO_FATAL_FAILURE(start_program({}));
  keys_.tap(XK_Alt_R);
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  EXPECT_TRUE(program_->logged("dictation context: no selection: nothing in the active window has the focus", 5s))
      << program_->log();
  speak();
  keys_.tap(XK_Alt_R);
  EXPECT_TRUE(wait_until([&] { return focused_title().starts_with(std::string("area:") + kPolished); }, 20s))
      << focused_title() << "\n" << program_->log();
}

// Chromium turns a key into its character with a keymap copy it reloads on a connection of its
// own: typed live, in pieces whose characters re-point the spare keys, every dictation of a
// session lands whole, the first ones included.
TEST_F(DictationRoad, AnAnswerTypedLiveInPiecesLandsWholeInChromium) {
  ASSERT_TRUE(keys_.ok());
  ASSERT_FALSE(sh("command -v chromium").empty()) << "chromium is not installed";
  const std::vector<std::string> pieces = {"会议改到", "明天下午", "三点，在", "三号楼。"};
  std::vector<MockChunk> chunks;
  for (const auto& piece : pieces) chunks.push_back({sse_delta(piece), 60ms});
  chunks.push_back({"data: [DONE]\n\n", 10ms});
  services_.on("POST", "/v1/chat/completions", {MockResponse::sse(chunks)});
  const auto page = root_ / "live.html";
  std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>area:</title><textarea id=t autofocus></textarea>"
                         "<script>const t=document.getElementById('t');t.focus();"
                         "t.addEventListener('input',()=>{document.title='area:'+t.value});</script>";
  const vl::test::Child browser({"/bin/sh", "-c",
                                 "exec chromium --user-data-dir=" + (root_ / "live-profile").string() +
                                     " --no-first-run --no-default-browser-check --disable-background-networking"
                                     " --disable-component-update --disable-sync --disable-gpu --password-store=basic" +
                                     (geteuid() == 0 ? " --no-sandbox" : "") + " file://" + page.string() +
                                     " >/dev/null 2>&1"});
  ASSERT_TRUE(wait_until([&] { return focused_title().starts_with("area: - "); }, 60s)) << focused_title();
  ASSERT_NO_FATAL_FAILURE(start_program({.live_typing = true}));
  std::string expected = "area:";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    keys_.tap(XK_Alt_R);
    ASSERT_TRUE(program_->logged("dictation phase: listening", 5s, round)) << program_->log();
    speak();
    keys_.tap(XK_Alt_R);
    for (const auto& piece : pieces) expected += piece;
    EXPECT_TRUE(wait_until([&] { return focused_title().starts_with(expected + " - "); }, 20s))
        << focused_title() << "\n" << program_->log();
    ASSERT_TRUE(program_->logged("dictation phase: completed", 10s, round)) << program_->log();
  }
}
