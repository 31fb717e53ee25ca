// The dictation road measured from outside, with the real program in the current desktop
// session (run inside scripts/with-desktop), its recognition and language-model services
// pointed at local mocks that answer at once. Every figure is taken for each program given,
// the programs taking turns, so that two builds compare in one run:
//   road_bench pill   SECONDS EXE...  processor time of the program's process tree (program and
//                                     web processes) idle and while recording with speech in
//                                     the microphone; whether the pill's wave moves
//   road_bench stop   RUNS EXE...     the stop key (XTest) to the first insertion in the target
//                                     window (its own insert event)
//   road_bench memory RUNS EXE...     the main process's memory over RUNS short dictations, the
//                                     history already at its cap
//   road_bench hold   RUNS EXE...     hold-to-talk on F2 (a trigger the program grabs): the
//                                     release (XTest) to the first text in the target, into
//                                     xterm (off the accessibility bus) and into a GTK window
//   road_bench firefox RUNS EXE...    the same into a textarea of firefox-esr, its tree on the
//                                     accessibility bus (status on) and off it (status off)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../proc_tree.hpp"
#include "core/state/history.hpp"
#include "support/mock_http_server.hpp"
#include "support/program_process.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vl::test::MockHttpServer;
using vl::test::MockResponse;

constexpr const char* kTranscript = "明天上午十点在三号会议室开项目评审会";
constexpr const char* kPolished = "明天上午十点，在三号会议室开项目评审会。";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

template <typename F>
bool wait_until(F&& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Keys through XTest on a connection of the benchmark's own: to the program they are keys the
// user pressed.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // A press and its release, both on the server on return; the time the press was sent.
  Clock::time_point tap(KeySym key) {
    const auto sent = send(key, true);
    send(key, false);
    return sent;
  }
  // One key event, on the server on return; the time it was sent.
  Clock::time_point send(KeySym key, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    const auto sent = Clock::now();
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
    return sent;
  }

 private:
  Display* display_;
};

constexpr const char* kTargetTitle = "Road Bench Target";

// What the terminal target runs: its tty raw (no line editing, no echo, no bracketed paste),
// every read reported on `report` as the target window reports its insertions.
int terminal_sink(const char* report) {
  FILE* out = std::fopen(report, "w");
  if (!out) return 1;
  termios raw{};
  if (tcgetattr(0, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
  }
  std::fputs("ready\n", out);
  std::fflush(out);
  char buf[4096];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::fprintf(out, "insert %lld %zd\n", static_cast<long long>(us), n);
    std::fflush(out);
  }
  return 0;
}

// A window the road delivers into: the time of its first insertion since the last clear.
class TargetWindow {
 public:
  virtual ~TargetWindow() = default;
  // Started and in front.
  virtual bool wait_ready() = 0;
  // Its text emptied and its insertions forgotten.
  virtual void clear() = 0;
  virtual std::optional<Clock::time_point> first_insert() = 0;
};

// The target window, a child reporting its insertions with their times: the GTK text window,
// answering on a pipe, or, with `terminal_dir`, xterm running this benchmark's terminal sink,
// which reports through a FIFO there (and has no text to clear).
class Target : public TargetWindow {
 public:
  explicit Target(const fs::path& terminal_dir = {}) {
    if (!terminal_dir.empty()) {
      fifo_ = terminal_dir / "terminal.fifo";
      const fs::path fifo = fifo_;
      fs::create_directories(terminal_dir);
      fs::remove(fifo);
      if (mkfifo(fifo.c_str(), 0600) != 0) return;
      const std::string self = fs::read_symlink("/proc/self/exe");
      std::vector<std::string> args{"xterm", "-u8", "-title", kTargetTitle, "-e", self, "terminal-sink", fifo};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawnp(&pid_, "xterm", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
      // Opened by the reader: the open waits for the sink to start.
      reader_ = std::thread([this, fifo] {
        from_ = std::fopen(fifo.c_str(), "r");
        if (from_) read_reports();
      });
      return;
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = ROAD_BENCH_TARGET;
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid_, arg0, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { read_reports(); });
  }
  ~Target() override {
    if (to_) std::fclose(to_);
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    // A sink that never started leaves the reader in its open: a writer that comes and goes
    // ends it there.
    if (!fifo_.empty()) {
      if (const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    if (reader_.joinable()) reader_.join();
    if (from_) std::fclose(from_);
  }
  bool wait_ready() override {
    return wait_until([&] { std::lock_guard l(mutex_); return ready_; }, 10s) &&
           wait_until([] { return sh("xdotool getwindowfocus getwindowname 2>/dev/null") == kTargetTitle; }, 5s);
  }
  void clear() override {
    int before;
    {
      std::lock_guard lock(mutex_);
      before = answers_;
      inserts_.clear();
    }
    if (!to_) return;
    std::fputs("clear\n", to_);
    std::fflush(to_);
    wait_until([&] { std::lock_guard l(mutex_); return answers_ > before; }, 5s);
  }
  std::optional<Clock::time_point> first_insert() override {
    std::lock_guard lock(mutex_);
    if (inserts_.empty()) return std::nullopt;
    return inserts_.front();
  }

 private:
  void read_reports() {
    char line[256];
    while (std::fgets(line, sizeof line, from_)) {
      long long us = 0;
      int bytes = 0;
      std::lock_guard lock(mutex_);
      if (std::sscanf(line, "insert %lld %d", &us, &bytes) == 2) {
        inserts_.push_back(Clock::time_point(std::chrono::microseconds(us)));
      } else if (std::strncmp(line, "ready", 5) == 0) {
        ready_ = true;
      } else {
        ++answers_;
      }
    }
  }

  pid_t pid_ = -1;
  fs::path fifo_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  bool ready_ = false;
  int answers_ = 0;
  std::vector<Clock::time_point> inserts_;
};

// firefox-esr with a page holding one textarea, whose text the page copies into its title:
// an insertion is the title's change, seen as X announces it (PropertyNotify on the window).
// F9 empties the textarea. With `tree` false Firefox keeps its accessibility tree off the
// bus, as it does while the session's accessibility status is off.
class FirefoxTarget : public TargetWindow {
 public:
  FirefoxTarget(const fs::path& dir, bool tree) {
    fs::create_directories(dir / "profile");
    std::ofstream(dir / "page.html")
        << "<!doctype html><meta charset=utf-8><title>road:</title>"
           "<textarea id=t autofocus style='width:600px;height:200px'></textarea><script>"
           "const t=document.getElementById('t');t.focus();"
           "t.addEventListener('input',()=>{document.title='road:'+t.value});"
           "document.addEventListener('keydown',e=>{if(e.key!=='F9')return;e.preventDefault();"
           "t.value='';t.focus();document.title='road:'},true);</script>";
    std::ofstream(dir / "profile" / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                                  "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                                  "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                                  "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
    std::vector<std::string> args{"firefox-esr", "--no-remote", "--profile", (dir / "profile").string(),
                                  "file://" + (dir / "page.html").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    if (!tree) env_strings.emplace_back("GNOME_ACCESSIBILITY=0");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "firefox-esr", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    watcher_ = std::thread([this] { watch_title(); });
  }
  ~FirefoxTarget() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
  }
  bool wait_ready() override {
    return wait_until([&] { std::lock_guard l(mutex_); return window_ != 0; }, 60s) &&
           wait_until([] { return sh("xdotool getwindowfocus getwindowname 2>/dev/null").starts_with("road:"); }, 10s);
  }
  void clear() override {
    {
      std::lock_guard lock(mutex_);
      inserts_.clear();
      empty_ = false;
    }
    keys_.tap(XK_F9);
    wait_until([&] { std::lock_guard l(mutex_); return empty_; }, 5s);
    std::lock_guard lock(mutex_);
    inserts_.clear();
  }
  std::optional<Clock::time_point> first_insert() override {
    std::lock_guard lock(mutex_);
    if (inserts_.empty()) return std::nullopt;
    return inserts_.front();
  }

 private:
  static std::string title_of(Display* d, Window w, Atom name, Atom utf8) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) == Success && data) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }

  // Finds the window by its title among the window manager's clients, then follows its title.
  void watch_title() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Window window = 0;
    while (!stop_ && window == 0) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, left = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), clients, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                             &left, &data) == Success && data) {
        auto* list = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count && window == 0; ++i) {
          if (title_of(d, list[i], name, utf8).starts_with("road:")) window = list[i];
        }
      }
      if (data) XFree(data);
      if (window == 0) std::this_thread::sleep_for(50ms);
    }
    if (window != 0) {
      XSelectInput(d, window, PropertyChangeMask);
      XSync(d, False);
      std::lock_guard lock(mutex_);
      window_ = window;
    }
    const int fd = ConnectionNumber(d);
    while (!stop_ && window != 0) {
      if (XPending(d) == 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != PropertyNotify || event.xproperty.atom != name) continue;
      const auto seen = Clock::now();
      std::string title = title_of(d, window, name, utf8);
      if (const auto dash = title.rfind(" \u2014 "); dash != std::string::npos) title.resize(dash);
      std::lock_guard lock(mutex_);
      if (title == "road:") {
        empty_ = true;
      } else if (title.starts_with("road:")) {
        inserts_.push_back(seen);
      }
    }
    XCloseDisplay(d);
  }

  pid_t pid_ = -1;
  Keyboard keys_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::mutex mutex_;
  Window window_ = 0;
  bool empty_ = false;
  std::vector<Clock::time_point> inserts_;
};

// A history at its cap of 1000 records: each dictation then replaces the oldest record, so the
// history itself stops growing and whatever still grows is kept by mistake.
std::string full_history_text() {
  std::vector<vl::state::DictationRecord> history(1000);
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < history.size(); ++i) {
    auto& r = history[i];
    r.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    r.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(now - std::chrono::hours(i + 1));
    r.raw_transcript = kTranscript;
    r.polished_text = kPolished;
    r.duration_seconds = 1.6;
    r.polish_latency_ms = 40;
    r.target_app_name = "road_target_pad";
  }
  return vl::state::history_file_text(history);
}

// The program with private folders, its output in a log file and instant services configured,
// started as the road test starts it.
// How a road is laid: the history at its cap; hold-to-talk on F2 instead of a tap of right
// Alt; xterm in front instead of the GTK window.
struct RoadSetup {
  bool full_history = false;
  bool hold_f2 = false;
  bool terminal = false;
  // A window kept from road to road (Firefox takes seconds to start) in place of a new one.
  std::shared_ptr<TargetWindow> target;
};

std::unique_ptr<vl::test::ProgramProcess> start_program(const std::string& exe, const fs::path& root,
                                                        const std::string& services, const RoadSetup& setup) {
  fs::remove_all(root);
  fs::create_directories(root / "config" / "Vocalith");
  const std::string base = services + "/v1";
  const json config = {
      {"asrProvider", "openAIWhisper"}, {"openAIASRBaseURL", base}, {"openAIASRModel", "whisper-1"},
      {"selectedProvider", "custom"}, {"baseURL", base}, {"customBaseURL", base},
      {"modelName", "road-bench-model"}, {"formattingStyle", "lightPolish"},
      {"enableFastBypassForShortPhrases", false}, {"enableLiveInlineTyping", false},
      {"enableAutoLearn", false}, {"autoMuteOnDictation", false},
      {"triggerKey", setup.hold_f2 ? "f2" : "rightAlt"}, {"triggerBehavior", setup.hold_f2 ? "holdToTalk" : "tapToggle"},
      {"onboardingCompleted", true},
  };
  std::ofstream(root / "config" / "Vocalith" / "config.json") << config.dump(2);
  if (setup.full_history) std::ofstream(root / "config" / "Vocalith" / "history.json") << full_history_text();
  return std::make_unique<vl::test::ProgramProcess>(exe, root, std::vector<std::string>{"--minimized"});
}

std::string sse_delta(const std::string& content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

// Instant services, the target in front and the program ready for its trigger key.
struct Road {
  fs::path root;
  fs::path speech;
  MockHttpServer services;
  Keyboard keys;
  std::shared_ptr<TargetWindow> target;
  std::unique_ptr<vl::test::ProgramProcess> program;
  bool hold_f2 = false;

  Road(const fs::path& dir, const std::string& exe, const RoadSetup& setup = {})
      : root(dir), speech(dir.parent_path() / "speech.wav"), hold_f2(setup.hold_f2) {
    services.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, json{{"text", kTranscript}}.dump())});
    services.on("POST", "/v1/chat/completions", {MockResponse::sse({{sse_delta(kPolished), 0ms}, {"data: [DONE]\n\n", 0ms}})});
    target = setup.target ? setup.target : std::make_shared<Target>(setup.terminal ? dir / "terminal" : fs::path());
    program = start_program(exe, root / "program", services.base_url(), setup);
  }
  bool ready() {
    if (!keys.ok() || !target->wait_ready()) return false;
    if (!program->logged("listening for the trigger key", 30s)) return false;
    if (!program->logged("web page loaded: main", 30s)) return false;
    // Start-up work (first paint, state-changed, timers) settles before anything is measured.
    std::this_thread::sleep_for(3s);
    return true;
  }
  // Counted from before the key: one dictation that did not start does not fail the rest. A
  // held F2 that started nothing is let go.
  bool start_listening() {
    const auto before = program->count("dictation phase: listening");
    hold_f2 ? keys.send(XK_F2, true) : keys.tap(XK_Alt_R);
    const bool listening = program->logged("dictation phase: listening", 5s, before + 1);
    if (!listening && hold_f2) keys.send(XK_F2, false);
    return listening;
  }
  // The key that ends the dictation (the tap, or the held F2 let go); when it was sent.
  Clock::time_point stop_listening() { return hold_f2 ? keys.send(XK_F2, false) : keys.tap(XK_Alt_R); }
  void speak() { std::system(("paplay -d micfeed " + speech.string()).c_str()); }
};

// Speech played into the microphone over and over until the object goes.
class Speaker {
 public:
  explicit Speaker(fs::path wav) : thread_([this, wav] {
      while (!stop_) std::system(("paplay -d micfeed " + wav.string()).c_str());
    }) {}
  ~Speaker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string pill_shot(const fs::path& file) {
  const std::string id = sh("xdotool search --onlyvisible --name '^Vocalith Pill$' 2>/dev/null | head -n1");
  if (id.empty()) return "";
  sh("timeout 5 import -window " + id + " " + file.string() + " 2>/dev/null");
  return read_file(file);
}

struct PillFigures {
  double idle = 0, recording = 0;
  std::map<std::string, double> by_name;
  bool wave_moves = false;
};

PillFigures measure_pill(const fs::path& dir, const std::string& exe, int seconds, int run) {
  PillFigures f;
  Road road(dir, exe);
  if (!road.ready()) {
    std::fprintf(stderr, "%s did not start:\n%s\n", exe.c_str(), road.program->log().c_str());
    std::exit(1);
  }
  const pid_t pid = road.program->pid();
  auto cpu_over = [&](int s) {
    const auto a = vl::bench::cpu_ticks_by_name(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(s));
    const auto b = vl::bench::cpu_ticks_by_name(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    std::map<std::string, double> out;
    for (auto& [name, ticks] : b) {
      const auto before = a.find(name);
      out[name] = 100.0 * static_cast<double>(ticks - (before == a.end() ? 0 : before->second)) /
                  vl::bench::ticks_per_second() / wall;
    }
    return out;
  };
  auto total = [](const std::map<std::string, double>& m) {
    double t = 0;
    for (auto& [n, v] : m) t += v;
    return t;
  };
  f.idle = total(cpu_over(3));
  if (!road.start_listening()) {
    std::fprintf(stderr, "no listening phase:\n%s\n", road.program->log().c_str());
    std::exit(1);
  }
  {
    Speaker speaker(road.speech);
    std::this_thread::sleep_for(2s);
    f.by_name = cpu_over(seconds);
    f.recording = total(f.by_name);
    // The wave moves with the level: two looks at the pill a moment apart differ.
    const auto a = pill_shot(dir / ("pill-" + std::to_string(run) + "-a.png"));
    std::this_thread::sleep_for(150ms);
    const auto b = pill_shot(dir / ("pill-" + std::to_string(run) + "-b.png"));
    f.wave_moves = !a.empty() && !b.empty() && a != b;
  }
  road.keys.tap(XK_Escape);
  road.program->logged("dictation phase: idle", 5s);
  return f;
}

int bench_pill(const fs::path& dir, int seconds, const std::vector<std::string>& exes) {
  const int rounds = 2;
  std::map<std::string, std::vector<double>> idle, recording;
  std::map<std::string, std::map<std::string, std::vector<double>>> by_name;
  std::map<std::string, int> moving;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < exes.size(); ++i) {
      const auto f = measure_pill(dir / ("p" + std::to_string(i)), exes[i], seconds, r);
      std::printf("round %d %-40s idle %6.2f %%  recording %6.2f %%  wave moves: %s\n", r + 1, exes[i].c_str(),
                  f.idle, f.recording, f.wave_moves ? "yes" : "no");
      std::fflush(stdout);
      idle[exes[i]].push_back(f.idle);
      recording[exes[i]].push_back(f.recording);
      for (auto& [n, v] : f.by_name) by_name[exes[i]][n].push_back(v);
      moving[exes[i]] += f.wave_moves;
    }
  }
  std::printf("\nprocessor time of the process tree, %% of one core (median of %d rounds, %d s each):\n", rounds, seconds);
  for (const auto& exe : exes) {
    std::printf("%-40s idle %6.2f  recording %6.2f  wave moved in %d/%d rounds\n", exe.c_str(), median(idle[exe]),
                median(recording[exe]), moving[exe], rounds);
    for (auto& [n, v] : by_name[exe]) {
      if (median(v) >= 0.05) std::printf("    %-24s %6.2f\n", n.c_str(), median(v));
    }
  }
  return 0;
}

// One short dictation to its delivery: the stop key to the target's first insertion, in ms.
// With hold-to-talk on F2 the program grabs the key, so the window in front loses the focus
// for as long as it is down: the context read waits for the release, and the finish for it.
std::optional<double> dictate_once(Road& road) {
  road.target->clear();
  const auto completed = road.program->count("dictation phase: completed");
  if (!road.start_listening()) return std::nullopt;
  road.speak();
  const auto stop = road.stop_listening();
  if (!wait_until([&] { return road.target->first_insert().has_value(); }, 10s)) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(*road.target->first_insert() - stop).count();
  // The pill's hide and the record's writing finish before the next start.
  road.program->logged("dictation phase: completed", 5s, completed + 1);
  std::this_thread::sleep_for(700ms);
  return ms;
}

int bench_stop(const fs::path& dir, int runs, const std::vector<std::string>& exes) {
  std::vector<std::vector<double>> times(exes.size());
  // One program at a time owns the trigger key: the programs take turns in slices of the
  // series, so that each sees the same machine.
  const int slice = std::max(1, runs / 4);
  std::vector<std::size_t> done(exes.size(), 0);
  while (*std::min_element(done.begin(), done.end()) < static_cast<std::size_t>(runs)) {
    for (std::size_t i = 0; i < exes.size(); ++i) {
      Road road(dir / ("s" + std::to_string(i)), exes[i]);
      if (!road.ready()) {
        std::fprintf(stderr, "%s did not start:\n%s\n", exes[i].c_str(), road.program->log().c_str());
        return 1;
      }
      for (int k = 0; k < slice && done[i] < static_cast<std::size_t>(runs); ++k) {
        if (auto ms = dictate_once(road)) {
          times[i].push_back(*ms);
          std::printf("%-40s run %3zu  stop key -> text %7.1f ms\n", exes[i].c_str(), done[i] + 1, *ms);
          std::fflush(stdout);
        } else {
          std::printf("%-40s run %3zu  no text\n", exes[i].c_str(), done[i] + 1);
        }
        ++done[i];
      }
    }
  }
  std::printf("\nstop key -> first insertion in the target, instant services:\n");
  for (std::size_t i = 0; i < exes.size(); ++i) {
    std::printf("%-40s median %7.1f ms  p90 %7.1f ms  min %7.1f ms  (%zu runs)\n", exes[i].c_str(), median(times[i]),
                percentile(times[i], 0.9), percentile(times[i], 0), times[i].size());
  }
  return 0;
}

// One series of hold-to-talk dictations per program, laid out by `setup`, the programs taking
// turns in slices of the series (as in `stop`), each road in dir/<prefix><program's number>
// (beside the speech): each program's release-to-text times in ms,
// and how many of its reads at the trigger found the focused field (the program's log says
// so). Empty when a program did not start.
struct HoldSeries {
  std::vector<double> ms;
  std::size_t fields_read = 0;
};
std::optional<std::map<std::string, HoldSeries>> hold_series(const fs::path& dir, const std::string& prefix, int runs,
                                                             const std::vector<std::string>& exes,
                                                             const std::string& label, RoadSetup setup) {
  std::map<std::string, HoldSeries> out;
  setup.hold_f2 = true;
  const int slice = std::max(1, runs / 4);
  std::vector<int> done(exes.size(), 0);
  while (*std::min_element(done.begin(), done.end()) < runs) {
    for (std::size_t i = 0; i < exes.size(); ++i) {
      Road road(dir / (prefix + std::to_string(i)), exes[i], setup);
      if (!road.ready()) {
        std::fprintf(stderr, "%s did not start before %s:\n%s\n", exes[i].c_str(), label.c_str(),
                     road.program->log().c_str());
        return std::nullopt;
      }
      for (int k = 0; k < slice && done[i] < runs; ++k, ++done[i]) {
        const auto ms = dictate_once(road);
        if (ms) out[exes[i]].ms.push_back(*ms);
        std::printf("%-40s %-20s run %3d  ", exes[i].c_str(), label.c_str(), done[i] + 1);
        ms ? std::printf("release -> text %7.1f ms\n", *ms) : std::printf("no text\n");
        std::fflush(stdout);
      }
      out[exes[i]].fields_read += road.program->count("no selection: the focused element has no selection");
    }
  }
  return out;
}

void print_hold_series(const std::string& label, const std::vector<std::string>& exes,
                       std::map<std::string, HoldSeries>& series) {
  for (const auto& exe : exes) {
    const auto& s = series[exe];
    std::printf("%-40s %-20s median %7.1f ms  p90 %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu runs, field read in %zu)\n",
                exe.c_str(), label.c_str(), median(s.ms), percentile(s.ms, 0.9), percentile(s.ms, 0),
                percentile(s.ms, 1), s.ms.size(), s.fields_read);
  }
}

int bench_hold(const fs::path& dir, int runs, const std::vector<std::string>& exes) {
  const std::pair<const char*, bool> targets[] = {{"xterm", true}, {"GTK window", false}};
  std::map<std::string, std::map<std::string, HoldSeries>> all;
  for (const auto& [target, terminal] : targets) {
    auto series = hold_series(dir, "h", runs, exes, target, {.terminal = terminal});
    if (!series) return 1;
    all[target] = std::move(*series);
  }
  std::printf("\nhold-to-talk on F2: release -> first text in the target, instant services:\n");
  for (const auto& [target, terminal] : targets) print_hold_series(target, exes, all[target]);
  return 0;
}

// Hold-to-talk into Firefox: the read at the trigger waits for the release (the grab of F2
// takes the focus while the key is down), so a walk of Firefox's tree would show here.
int bench_firefox(const fs::path& dir, int runs, const std::vector<std::string>& exes) {
  const std::pair<const char*, bool> statuses[] = {{"Firefox, status on", true}, {"Firefox, status off", false}};
  std::map<std::string, std::map<std::string, HoldSeries>> all;
  for (const auto& [label, tree] : statuses) {
    auto firefox = std::make_shared<FirefoxTarget>(dir / (tree ? "firefox-on" : "firefox-off"), tree);
    auto series = hold_series(dir, tree ? "on" : "off", runs, exes, label, {.target = firefox});
    if (!series) return 1;
    all[label] = std::move(*series);
  }
  std::printf("\nhold-to-talk on F2 into a Firefox textarea: release -> text in the page, instant services:\n");
  for (const auto& [label, tree] : statuses) print_hold_series(label, exes, all[label]);
  return 0;
}

int bench_memory(const fs::path& dir, int runs, const std::vector<std::string>& exes) {
  std::printf("main process after each group of dictations, history at its cap of 1000 records (RSS / anonymous, MB):\n");
  for (std::size_t i = 0; i < exes.size(); ++i) {
    Road road(dir / ("m" + std::to_string(i)), exes[i], {.full_history = true});
    if (!road.ready()) {
      std::fprintf(stderr, "%s did not start:\n%s\n", exes[i].c_str(), road.program->log().c_str());
      return 1;
    }
    const pid_t pid = road.program->pid();
    std::vector<std::pair<int, vl::bench::Memory>> points;
    points.emplace_back(0, vl::bench::measure_memory(std::set<pid_t>{pid}));
    int failed = 0;
    for (int n = 1; n <= runs; ++n) {
      if (!dictate_once(road)) ++failed;
      if (n % 10 == 0 || n == runs) points.emplace_back(n, vl::bench::measure_memory(std::set<pid_t>{pid}));
    }
    std::printf("%s (%d of %d dictations delivered nothing)\n", exes[i].c_str(), failed, runs);
    for (auto& [n, m] : points) std::printf("  after %3d: RSS %7.1f  anon %7.1f\n", n, m.rss_kb / 1024.0, m.anon_kb / 1024.0);
    // Growth per dictation after the first ten (the first ones fill caches and pools).
    const auto& from = points.size() > 2 ? points[1] : points.front();
    const auto& to = points.back();
    if (to.first > from.first) {
      std::printf("  growth from dictation %d to %d: RSS %+.1f kB, anon %+.1f kB per dictation\n", from.first, to.first,
                  static_cast<double>(to.second.rss_kb - from.second.rss_kb) / (to.first - from.first),
                  static_cast<double>(to.second.anon_kb - from.second.anon_kb) / (to.first - from.first));
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "terminal-sink") return terminal_sink(argv[2]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s pill|stop|memory|hold|firefox N EXE...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::atoi(argv[2]);
  std::vector<std::string> exes(argv + 3, argv + argc);
  for (auto& e : exes) e = fs::absolute(e);
  // Under TMPDIR when it is set: a sweep of /tmp by something else must not take the speech
  // away halfway through a series.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/road-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) return 2;
  const fs::path dir = pattern;
  // About 1.6 s of speech: a short dictation.
  if (std::system(("espeak-ng -s 170 -w " + (dir / "speech.wav").string() + " 'meet in room three at ten'").c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng failed\n");
    return 2;
  }
  int code = 2;
  if (mode == "pill") code = bench_pill(dir, n, exes);
  if (mode == "stop") code = bench_stop(dir, n, exes);
  if (mode == "memory") code = bench_memory(dir, n, exes);
  if (mode == "hold") code = bench_hold(dir, n, exes);
  if (mode == "firefox") code = bench_firefox(dir, n, exes);
  if (!std::getenv("ROAD_BENCH_KEEP")) fs::remove_all(dir);
  else std::printf("kept %s\n", dir.c_str());
  return code;
}
