// The program itself as a desktop test or benchmark starts it: its own settings folders and
// single-instance socket under `root`, its output in root/program.log, ended with SIGTERM
// (SIGKILL after 5 s). Run inside scripts/with-desktop. `extra_env` adds to (or overrides) the
// test's own environment, e.g. to open the web views to the tests' inspector.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vl::test {

// How long a test gives the program to start (its windows, pages, trigger and recogniser):
// 6-12 s on a busy eight-core machine, more on two cores. A bound for a start that hangs, not
// a measure of speed.
inline constexpr std::chrono::seconds kProgramStartLimit{90};

class ProgramProcess {
 public:
  ProgramProcess(const std::string& exe, const std::filesystem::path& root, std::vector<std::string> args = {},
                 const std::map<std::string, std::string>& extra_env = {})
      : log_path_(root / "program.log") {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Its own settings and its own single-instance socket, so nothing of another test's
    // program is shared.
    for (const char* dir : {"config", "data", "cache", "state", "run"}) fs::create_directories(root / dir);
    ::chmod((root / "run").c_str(), 0700);
    env["XDG_CONFIG_HOME"] = root / "config";
    env["XDG_DATA_HOME"] = root / "data";
    env["XDG_CACHE_HOME"] = root / "cache";
    env["XDG_STATE_HOME"] = root / "state";
    env["XDG_RUNTIME_DIR"] = root / "run";
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> pairs;
    for (auto& [k, v] : env) pairs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& p : pairs) envp.push_back(p.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramProcess() {
    if (!alive()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (!alive()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }

  // How a signal ended the process: when its main thread had ended (the program's own work
  // done; what is left is the kernel freeing its memory and files) and when it could be
  // reaped, both counted from the signal.
  struct Ending {
    std::chrono::milliseconds main_thread_ended{-1};
    std::chrono::milliseconds reaped{-1};
  };
  // Sends `signal` (SIGTERM unless told) and waits up to `limit` for the process to end;
  // nullopt when it outlived that (it is then left to the destructor).
  std::optional<Ending> terminate(std::chrono::milliseconds limit, int signal = SIGTERM) {
    using Clock = std::chrono::steady_clock;
    if (!alive()) return std::nullopt;
    const auto sent = Clock::now();
    const auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent); };
    kill(pid_, signal);
    Ending ending;
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    while (since() < limit) {
      if (ending.main_thread_ended.count() < 0) {
        std::ifstream in(stat_path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
          ending.main_thread_ended = since();
      }
      if (!alive()) {
        ending.reaped = since();
        if (ending.main_thread_ended.count() < 0) ending.main_thread_ended = ending.reaped;
        return ending;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // False once the process has ended (see how_it_ended).
  bool alive() {
    if (pid_ <= 0 || ended_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  std::string how_it_ended() const {
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
  }
  std::string log() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // How many times `text` stands in the log so far.
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // True once `text` stands in the log at least `times` times; false after `timeout`.
  bool logged(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace vl::test
