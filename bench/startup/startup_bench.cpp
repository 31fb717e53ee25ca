// Start-up, idle memory and quitting of the program: starts it (path in argv[1]) `runs` times
// inside the current desktop session, times the start until the tray is ready and until the
// main page has loaded, then, with the program idle, sums RSS and PSS over the program and its
// web processes, and the processor time they use while idle (per cent of one core, over
// `idle_seconds` from 15 s after the pages loaded, 0 to skip) with PSS again after it; last it
// quits through the tray menu and times the quit until the program and until every one of its
// processes has ended. A reference (a bare GTK window with one WebKitGTK view showing the
// built main page) starts in turn with the program, so both are timed on the same machine.
// Run inside scripts/with-desktop:
//   startup_bench build/vocalith [runs] [idle_seconds]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../proc_tree.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vl::bench::Memory;

struct Run {
  double tray_ready_ms = -1;
  double main_loaded_ms = -1;
  Memory memory;
  double idle_cpu_percent = -1;
  Memory idle_memory;  // after the idle period
  double quit_ms = -1;      // the menu item chosen to the program's end
  double quit_all_ms = -1;  // … to the end of the last of its processes
};

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void key(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

// Chooses "quit" in the tray icon's menu (its last item), as a user does; the moment the
// choice was sent, or nothing when there is no icon.
std::optional<Clock::time_point> quit_from_tray() {
  // The XEmbed icon carries the main window's title; it is the small one.
  const std::string icon = sh(
      "for w in $(xdotool search --onlyvisible --name '^Vocalith — 说话，不要打字$' 2>/dev/null); do "
      "  g=$(xdotool getwindowgeometry $w 2>/dev/null | awk '/Geometry:/{split($2, g, \"x\"); print g[1]}'); "
      "  [ -n \"$g\" ] && [ \"$g\" -le 64 ] && echo $w; done | head -n1");
  if (icon.empty()) return std::nullopt;
  sh("xdotool mousemove --window " + icon + " 10 10 click 3");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  key(display, XK_Up);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto chosen = Clock::now();
  key(display, XK_Return);
  XCloseDisplay(display);
  return chosen;
}

Run run_once(const std::vector<std::string>& command, int idle_seconds) {
  int out[2];
  if (pipe(out) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* log = fdopen(out[0], "r");
  Run run;
  char line[4096];
  while (run.main_loaded_ms < 0 && std::fgets(line, sizeof line, log)) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (std::strstr(line, "tray ready")) run.tray_ready_ms = ms;
    if (std::strstr(line, "web page loaded: main")) run.main_loaded_ms = ms;
  }
  // Keep reading the log, so the program never blocks on a full pipe.
  std::thread drain([log] {
    char rest[4096];
    while (std::fgets(rest, sizeof rest, log)) {}
  });
  // Let the pages settle (first paint, snapshot, timers) before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  run.memory = vl::bench::measure_memory(pid);
  if (idle_seconds > 0) {
    // Start-up leaves work behind for a while (worker threads ending, first collections):
    // idle begins once that has settled.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const long long before = vl::bench::cpu_ticks(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long used = vl::bench::cpu_ticks(pid) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    run.idle_cpu_percent = 100.0 * static_cast<double>(used) / vl::bench::ticks_per_second() / wall;
    run.idle_memory = vl::bench::measure_memory(pid);
  }
  auto tree = vl::bench::process_tree(pid);
  tree.erase(pid);
  std::optional<Clock::time_point> chosen;
  if (run.tray_ready_ms >= 0) chosen = quit_from_tray();
  if (!chosen) kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, nullptr, WNOHANG) != pid) {
    if (Clock::now() > deadline) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (chosen) {
    run.quit_ms = std::chrono::duration<double, std::milli>(Clock::now() - *chosen).count();
    auto alive = [&] {
      return std::any_of(tree.begin(), tree.end(), [](pid_t p) { return kill(p, 0) == 0 && !vl::bench::stat_fields(p).empty() && vl::bench::stat_fields(p)[0] != "Z"; });
    };
    while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.quit_all_ms = std::chrono::duration<double, std::milli>(Clock::now() - *chosen).count();
  }
  drain.join();
  std::fclose(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::string name;
  std::vector<std::string> command;
  std::vector<double> tray_ms, main_ms, rss, pss, cpu, idle_pss, quit_ms, quit_all_ms;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /path/to/vocalith [runs] [idle_seconds] [/path/to/another/vocalith...]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 0;
  std::vector<Series> series;
  series.push_back({"bare GTK window + WebKitGTK view", {STARTUP_BARE_WEBVIEW, "file://" STARTUP_MAIN_PAGE}});
  series.push_back({argv[1], {argv[1]}});
  for (int i = 4; i < argc; ++i) series.push_back({argv[i], {argv[i]}});
  std::printf("%-4s %-40s %9s %9s %8s %8s %9s %10s %9s %11s\n", "run", "program", "tray ms", "main ms", "RSS MB",
              "PSS MB", "idle CPU%", "idle PSS", "quit ms", "all gone ms");
  // The programs take turns, so that each sees the same machine.
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) {
      const Run r = run_once(s.command, idle_seconds);
      std::printf("%-4d %-40s %9.0f %9.0f %8.1f %8.1f %9.2f %10.1f %9.0f %11.0f\n", i + 1, s.name.c_str(),
                  r.tray_ready_ms, r.main_loaded_ms, r.memory.rss_kb / 1024.0, r.memory.pss_kb / 1024.0,
                  r.idle_cpu_percent, r.idle_memory.pss_kb / 1024.0, r.quit_ms, r.quit_all_ms);
      std::fflush(stdout);
      s.tray_ms.push_back(r.tray_ready_ms);
      s.main_ms.push_back(r.main_loaded_ms);
      s.rss.push_back(r.memory.rss_kb / 1024.0);
      s.pss.push_back(r.memory.pss_kb / 1024.0);
      s.cpu.push_back(r.idle_cpu_percent);
      s.idle_pss.push_back(r.idle_memory.pss_kb / 1024.0);
      s.quit_ms.push_back(r.quit_ms);
      s.quit_all_ms.push_back(r.quit_all_ms);
    }
  }
  const double reference = median(series.front().main_ms);
  std::printf("\nmedians of %d runs:\n", runs);
  for (const auto& s : series) {
    std::printf("%-40s main page %5.0f ms (%.2fx the bare window), tray %5.0f ms, RSS %.1f MB, PSS %.1f MB",
                s.name.c_str(), median(s.main_ms), reference > 0 ? median(s.main_ms) / reference : 0.0,
                median(s.tray_ms), median(s.rss), median(s.pss));
    if (idle_seconds > 0) std::printf(", idle CPU %.2f %% over %d s, PSS after it %.1f MB", median(s.cpu), idle_seconds, median(s.idle_pss));
    if (median(s.quit_ms) >= 0) std::printf(", quit %.0f ms (all processes %.0f ms)", median(s.quit_ms), median(s.quit_all_ms));
    std::printf("\n");
  }
  return 0;
}
