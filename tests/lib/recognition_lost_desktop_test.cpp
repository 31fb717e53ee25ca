// The real program dictating over the streaming recogniser with no local model installed,
// against a service that fails: it is reached under the service's own name (a hosts file of
// the program's own, a certificate the program is told to trust), on a loopback address of
// this test's own. The dictation must end in the error phase with the cause, never announce
// an offline take-over, and type nothing. Run inside scripts/with-desktop, as root (the
// program's hosts file is bound in a mount namespace of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/mock_http_server.hpp"
#include "support/mock_ws_server.hpp"
#include "support/page_inspector.hpp"
#include "support/program_process.hpp"
#include "system/injector/desktop_apps.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vl::test::MockWsAction;
using vl::test::MockWsScript;
using vl::test::wait_until;

constexpr const char* kServiceHost = "openspeech.bytedance.com";

void tap_right_alt() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode key = XKeysymToKeycode(display, XK_Alt_R);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(60ms);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

struct Failing {
  const char* name;
  MockWsScript script;
  bool user_stops;  // else the failure itself ends the dictation
  const char* error;
};

class RecognitionLostRoad : public ::testing::TestWithParam<Failing> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "binds a hosts file of the program's own: needs root";
    char pattern[] = "/tmp/vocalith-lost.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A loopback address of this run's own, so parallel sessions never share the port.
    address_ = "127.77." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(getpid() / 250 % 250 + 1);
    std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n" << address_ << " " << kServiceHost << "\n";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + std::string(kServiceHost) +
                           " -addext subjectAltName=DNS:" + kServiceHost + " -keyout " + (root_ / "key.pem").string() +
                           " -out " + (root_ / "cert.pem").string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + (root_ / "speech.wav").string() +
                           " 'Tomorrow at ten we meet in room three for the project review'")
                              .c_str()),
              0);
  }
  void TearDown() override {
    program_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void start_program() {
    const std::string base = llm_.base_url() + "/v1";
    json config = {{"asrProvider", "volcSeedASR"}, {"selectedProvider", "custom"},   {"baseURL", base},
                   {"customBaseURL", base},        {"modelName", "road-test-model"}, {"enableFastBypassForShortPhrases", false},
                   {"triggerKey", "rightAlt"},     {"triggerBehavior", "tapToggle"}, {"onboardingCompleted", true}};
    fs::create_directories(root_ / "config" / "Vocalith");
    std::ofstream(root_ / "config" / "Vocalith" / "config.json") << config.dump(2);
    const uint16_t inspector_port = vl::test::PageInspector::free_port();
    const std::string command = "mount --bind " + (root_ / "hosts").string() + " /etc/hosts && exec " VOCALITH_EXE
                                " --minimized";
    program_ = std::make_unique<vl::test::ProgramProcess>(
        "/usr/bin/unshare", root_, std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", command},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", (root_ / "cert.pem").string()},
                                           {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)}});
    ASSERT_TRUE(program_->logged("win_hook: listening for the trigger key", vl::test::kProgramStartLimit)) << program_->log();
    ASSERT_TRUE(program_->logged("web view: page channel ready", vl::test::kProgramStartLimit, 2)) << program_->log();
    page_ = std::make_unique<vl::test::PageInspector>(inspector_port, "vocalith://app/index.html", 20s);
    ASSERT_EQ(page_->error(), "") << program_->log();
    ASSERT_TRUE(page_->invoke("save_volc_speech_key", {{"apiKey", "road-test-key"}}, 5s)) << program_->log();
  }

  json snapshot() {
    auto s = page_->invoke("get_app_snapshot", json::object(), 5s);
    return s ? *s : json::object();
  }

  fs::path root_;
  std::string address_;
  vl::test::MockHttpServer llm_;
  std::unique_ptr<vl::test::ProgramProcess> program_;
  std::unique_ptr<vl::test::PageInspector> page_;
};

TEST_P(RecognitionLostRoad, WithNoModelTheDictationEndsInTheErrorWithItsCause) {
  const Failing& c = GetParam();
  vl::test::MockWsServer service({.address = address_,
                                  .cert_file = (root_ / "cert.pem").string(),
                                  .key_file = (root_ / "key.pem").string(),
                                  .port = 443});
  service.enqueue(c.script);
  ASSERT_NO_FATAL_FAILURE(start_program());
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());

  const std::string banner_before = snapshot().value("statusBanner", "");
  tap_right_alt();
  ASSERT_TRUE(program_->logged("dictation phase: listening", 5s)) << program_->log();
  // The service may fail while the speech still plays, and the error phase lasts 2.6 s: the
  // phase is watched from the first word on, not from the end of a playback a busy machine
  // can draw out.
  auto speaking = std::async(std::launch::async, [this] {
    return std::system(("paplay -d micfeed " + (root_ / "speech.wav").string()).c_str());
  });
  if (c.user_stops) {
    ASSERT_EQ(speaking.get(), 0);
    tap_right_alt();
  }

  std::string error;
  ASSERT_TRUE(wait_until(
      [&] {
        const json phase = snapshot().value("phase", json::object());
        if (phase.value("kind", "") == "error") error = phase.value("message", "");
        return !error.empty();
      },
      15s))
      << program_->log();
  if (speaking.valid()) { EXPECT_EQ(speaking.get(), 0); }
  EXPECT_EQ(error, c.error);
  EXPECT_FALSE(snapshot().value("statusBanner", "").starts_with("✈️")) << "no offline take-over without a model";
  EXPECT_EQ(snapshot().value("statusBanner", ""), banner_before) << "the error phase alone says it";
  EXPECT_EQ(program_->count("离线满血热备已接管"), 0u) << program_->log();
  EXPECT_TRUE(service.connections().size() >= 1) << "the program reached the service under its own name";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pad.text(), "") << "nothing is typed";
  EXPECT_TRUE(snapshot().value("history", json::array()).empty());
}

MockWsScript closes_and_stays() {
  MockWsScript script;
  script.on_open = {MockWsAction::of(MockWsAction::Kind::close_and_stay, 500ms)};
  return script;
}

INSTANTIATE_TEST_SUITE_P(
    Road, RecognitionLostRoad,
    ::testing::Values(Failing{"SilentService", MockWsScript{}, true, "云端语音识别失败：服务端未返回最终识别结果"},
                      Failing{"CloseAndStayOpen", closes_and_stays(), false,
                              "云端语音识别失败：连接中断：服务端提前关闭了连接"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
