// Real X applications for the desktop tests: the GTK text pad (tests/platform/helpers) driven
// over its stdin/stdout, xterm, Debian's chromium showing a text area, GTK 4's and KDE's text
// editors editing a file, and shell commands such as xclip. Run inside scripts/with-desktop.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vl::test {

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Output of a shell command (stdout only). A command that leaves a process behind (xclip -i)
// must send its output elsewhere, or this waits for that process.
inline std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A child process with pipes to its stdin and stdout.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a stopped child (a hung application's stand-in) takes it only now
      waitpid(pid_, nullptr, 0);
    }
    if (from_) fclose(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string line() {
    std::string out;
    int c;
    while (from_ && (c = fgetc(from_)) != EOF && c != '\n') out += static_cast<char>(c);
    return out;
  }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    if (n && from_) out.resize(fread(out.data(), 1, n, from_));
    return out;
  }
  void send(const std::string& command) {
    if (!to_) return;
    fputs((command + "\n").c_str(), to_);
    fflush(to_);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The GTK text pad; with "--desktop" its desktop-type window with an entry.
class TextPad {
 public:
  explicit TextPad(const std::string& mode = "")
      : child_(mode.empty() ? std::vector<std::string>{VOCALITH_TEXT_PAD} : std::vector<std::string>{VOCALITH_TEXT_PAD, mode}) {
    ready_ = child_.running() && child_.line() == "ready";
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  // The buffer's own text.
  std::string text() {
    child_.send("text");
    const auto n = std::stoul(child_.line());
    return child_.bytes(n);
  }
  void command(const std::string& c) {
    child_.send(c);
    child_.line();
  }
  // The Esc presses the window has received.
  int escapes() {
    child_.send("escapes");
    return std::stoi(child_.line());
  }
  static std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  static std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
    }
    return s.substr(0, i);
  }

 private:
  Child child_;
  bool ready_ = false;
};

// Debian's chromium, with a profile of its own, showing a page with a text area that puts its
// whole text into the page's title after every change, behind kMark (so an empty text area has
// a title too): the window title tells what the text area holds. Start-up takes seconds.
class ChromiumTextArea {
 public:
  static constexpr std::string_view kMark = "typed:";
  static constexpr const char* kProgram = "/usr/bin/chromium";

  ChromiumTextArea()
      : dir_(std::filesystem::temp_directory_path() / ("vocalith_chromium_" + std::to_string(getpid()) + "_" +
                                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    if (access(kProgram, X_OK) != 0) return;
    std::filesystem::create_directories(dir_ / "profile");
    std::ofstream(dir_ / "page.html") << R"(<!doctype html>
<meta charset="utf-8">
<title>typed:</title>
<textarea id="t" autofocus rows="10" cols="60"></textarea>
<script>
const t = document.getElementById('t');
t.addEventListener('input', () => { document.title = 'typed:' + t.value; });
t.focus();
</script>
)";
    // Root may run it only without the sandbox; the rest keeps it quiet and off the network.
    browser_.emplace(std::vector<std::string>{kProgram, "--no-sandbox", "--user-data-dir=" + (dir_ / "profile").string(),
                                              "--no-first-run", "--disable-background-networking",
                                              "--disable-component-update", "--disable-sync", "--disable-gpu",
                                              "--no-default-browser-check", "--password-store=basic",
                                              "--app=file://" + (dir_ / "page.html").string()});
  }
  ~ChromiumTextArea() {
    browser_.reset();
    // Its helper processes may still be writing the profile as they go.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool running() const { return browser_ && browser_->running(); }
  // The text area's text from the window title; nullopt for another window's title.
  static std::optional<std::string> text_from_title(const std::string& title) {
    if (!title.starts_with(kMark)) return std::nullopt;
    return title.substr(kMark.size());
  }

 private:
  std::filesystem::path dir_;
  std::optional<Child> browser_;
};

// A text editor editing a file of its own, `name` in a home folder of its own: GTK 4's
// gnome-text-editor (libadwaita; a standalone instance that restores no session and keeps its
// settings in memory, drawn without GL: Xvfb has none), or KDE's KWrite (Qt 5, the editor
// component of Kate and KDevelop). Its window's title starts with `name`; the field's text is
// known independently of the accessibility tree by saving it (Ctrl+S) and reading the file.
class TextEditor {
 public:
  enum class Program { gnome_text_editor, kwrite };

  TextEditor(const std::string& name, const std::string& text, Program program = Program::gnome_text_editor)
      : home_(std::filesystem::temp_directory_path() /
              ("vocalith_text_editor_" + std::to_string(getpid()) + "_" + name)),
        file_(home_ / name),
        name_(name) {
    const char* executable = program == Program::kwrite ? "/usr/bin/kwrite" : "/usr/bin/gnome-text-editor";
    if (access(executable, X_OK) != 0) return;
    std::filesystem::create_directories(home_);
    std::ofstream(file_) << text;
    const std::string home = home_.string();
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "env", "HOME=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache"};
    // Their logs are left out: Debian's builds warn of what they lack on every start.
    if (program == Program::kwrite) {
      argv.insert(argv.end(), {executable, file_.string()});
    } else {
      argv.insert(argv.end(), {"GSETTINGS_BACKEND=memory", "GSK_RENDERER=cairo", executable, "--standalone",
                               file_.string()});
    }
    editor_.emplace(std::move(argv));
  }
  ~TextEditor() {
    editor_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  bool running() const { return editor_ && editor_->running(); }
  pid_t pid() const { return editor_ ? editor_->pid() : -1; }
  const std::string& name() const { return name_; }
  // Raises its window and gives it the keyboard focus.
  void activate() const { sh("xdotool search --name '^" + name_ + "' windowactivate --sync >/dev/null 2>&1"); }
  // The field's text as a save (Ctrl+S, into the window in front) writes it, once the file
  // holds `expected`; the file's last text otherwise. The editor ends the file with a line break.
  std::string saved_text(const std::string& expected) const {
    sh("xdotool key ctrl+s");
    std::string text;
    wait_until(
        [&] {
          std::ifstream in(file_);
          text.assign(std::istreambuf_iterator<char>(in), {});
          if (text.ends_with('\n')) text.pop_back();
          return text == expected;
        },
        std::chrono::seconds(5));
    return text;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path file_;
  std::string name_;
  std::optional<Child> editor_;
};

}  // namespace vl::test
