// Start-up and idle memory of the program: starts it (path in argv[1]) `runs` times inside
// the current desktop session, times the start until the tray is ready and until the main
// page has loaded, then, with
// both pages loaded and the program idle, sums RSS and PSS over the program and its web
// processes, and the processor time they use while idle (per cent of one core, over
// `idle_seconds` from 15 s after the pages loaded, 0 to skip) with PSS again after it. Run inside scripts/with-desktop:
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
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  int processes = 0;
};

// The pid and every descendant, from /proc/<pid>/stat's parent field.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (tree.insert(c).second) todo.push_back(c);
    }
  }
  return tree;
}

Memory measure(pid_t root) {
  Memory m;
  for (pid_t p : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    bool any = false;
    while (std::getline(rollup, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      if (!(fields >> key >> value)) continue;
      if (key == "Rss:") m.rss_kb += value, any = true;
      if (key == "Pss:") m.pss_kb += value;
    }
    m.processes += any;
  }
  return m;
}

// User plus system time of the process tree, in clock ticks.
long long cpu_ticks(pid_t root) {
  long long ticks = 0;
  for (pid_t p : process_tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {}
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

struct Run {
  double tray_ready_ms = -1;
  double main_loaded_ms = -1;
  double both_loaded_ms = -1;
  Memory memory;
  double idle_cpu_percent = -1;
  Memory idle_memory;  // after the idle period
};

Run run_once(const char* exe, int idle_seconds) {
  int out[2];
  if (pipe(out) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(exe), nullptr};
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawn(&pid, exe, &actions, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* log = fdopen(out[0], "r");
  Run run;
  char line[4096];
  bool main_seen = false, pill_seen = false;
  while (!(main_seen && pill_seen) && std::fgets(line, sizeof line, log)) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (std::strstr(line, "tray ready")) run.tray_ready_ms = ms;
    if (std::strstr(line, "web page loaded: main")) main_seen = true, run.main_loaded_ms = ms;
    if (std::strstr(line, "web page loaded: pill")) pill_seen = true;
    if (main_seen && pill_seen) run.both_loaded_ms = ms;
  }
  // Let the pages settle (first paint, snapshot, timers) before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  run.memory = measure(pid);
  if (idle_seconds > 0) {
    // Start-up leaves work behind for a while (worker threads ending, first collections):
    // idle begins once that has settled.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const long long before = cpu_ticks(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long used = cpu_ticks(pid) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    run.idle_cpu_percent = 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    run.idle_memory = measure(pid);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::fclose(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s /path/to/vocalith [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 0;
  std::vector<double> tray_ms, main_ms, both_ms, rss, pss, cpu, idle_pss;
  std::printf("%-4s %10s %14s %14s %10s %10s %6s %10s %14s\n", "run", "tray ms", "main page ms", "both pages ms",
              "RSS MB", "PSS MB", "procs", "idle CPU%", "idle PSS MB");
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(argv[1], idle_seconds);
    std::printf("%-4d %10.0f %14.0f %14.0f %10.1f %10.1f %6d %10.2f %14.1f\n", i + 1, r.tray_ready_ms,
                r.main_loaded_ms, r.both_loaded_ms, r.memory.rss_kb / 1024.0, r.memory.pss_kb / 1024.0,
                r.memory.processes, r.idle_cpu_percent, r.idle_memory.pss_kb / 1024.0);
    cpu.push_back(r.idle_cpu_percent);
    idle_pss.push_back(r.idle_memory.pss_kb / 1024.0);
    tray_ms.push_back(r.tray_ready_ms);
    main_ms.push_back(r.main_loaded_ms);
    both_ms.push_back(r.both_loaded_ms);
    rss.push_back(r.memory.rss_kb / 1024.0);
    pss.push_back(r.memory.pss_kb / 1024.0);
  }
  std::printf("median: tray ready %.0f ms, main page loaded %.0f ms, both pages %.0f ms, idle RSS %.1f MB, PSS %.1f MB",
              median(tray_ms), median(main_ms), median(both_ms), median(rss), median(pss));
  if (idle_seconds > 0) {
    std::printf(", idle CPU %.2f %% of a core over %d s, PSS after it %.1f MB", median(cpu), idle_seconds,
                median(idle_pss));
  }
  std::printf("\n");
  return 0;
}
