// The stored files under faults a user's machine produces: the program killed at any point of
// a save (also when the fixed temporary path is taken), and signals arriving while files are
// read, written and copied. Every kill must leave a file that loads whole, old or new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "common/fs.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/history.hpp"
#include "core/state/persistence.hpp"
#include "core/state/preferences.hpp"
#include "test_util.hpp"

namespace vl::state {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills per file kind and temporary mode; VL_KILL_ROUNDS raises it for a long run.
int kill_rounds() {
  const char* env = std::getenv("VL_KILL_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 80;
}

LLMConfig config_version(int v) {
  LLMConfig c = default_preferences();
  c.model_name = "model-" + std::to_string(v) + std::string(static_cast<std::size_t>(200 * v), 'x');
  c.provider_models["deepseek"] = c.model_name;
  c.minimize_to_tray = v % 2 == 0;
  return c;
}

std::vector<DictationRecord> history_version(int v) {
  std::vector<DictationRecord> out(static_cast<std::size_t>(300 + 200 * v));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    out[i].raw_transcript = "第 " + std::to_string(v) + " 版的记录";
    out[i].polished_text = "第" + std::to_string(v) + "版的记录。";
    out[i].duration_seconds = 1.5;
    out[i].target_app_name = "Editor";
    out[i].matched_terms = {"Vocalith"};
  }
  return out;
}

std::vector<lexicon::LexiconEntry> lexicon_version(int v) {
  std::vector<lexicon::LexiconEntry> out;
  for (int i = 0; i < 400 + 300 * v; ++i)
    out.push_back(lexicon::new_lexicon_entry("术语" + std::to_string(v) + "-" + std::to_string(i), {"alias"},
                                             "shuyu", lexicon::LexiconCategory::ProjectTech, 5));
  return out;
}

// One kind of stored file: how a child process saves version v of it, and what each
// version's text is.
struct FileKind {
  const char* name;
  const char* file;
  std::function<void(const fs::path&, int)> save;
  std::function<std::string(int)> text;
};

std::vector<FileKind> file_kinds() {
  auto lexicon_a = lexicon_version(0);
  auto lexicon_b = lexicon_version(1);
  return {
      {"config", "config.json",
       [](const fs::path& path, int v) { (void)write_file_atomic(path, preferences_file_text(config_version(v))); },
       [](int v) { return preferences_file_text(config_version(v)); }},
      {"history", "history.json",
       [](const fs::path& path, int v) { (void)write_file_atomic(path, history_file_text(history_version(v))); },
       [](int v) { return history_file_text(history_version(v)); }},
      {"lexicon", "lexicon.json",
       [lexicon_a, lexicon_b](const fs::path& path, int v) {
         static lexicon::LexiconStore store(path);  // the child's own store, as the program holds one
         store.replace_entries(v == 0 ? lexicon_a : lexicon_b);
         (void)lexicon::save_lexicon(store);
       },
       [lexicon_a, lexicon_b](int v) { return lexicon::serialize_lexicon(v == 0 ? lexicon_a : lexicon_b); }},
  };
}

// Saves alternately forever in a child process, SIGKILLs it at a random moment, and checks
// what is left. Returns the number of rounds that left a file no loader could use.
int kill_during_saves(const FileKind& kind, const fs::path& dir, int rounds, std::mt19937& rng) {
  const fs::path path = dir / kind.file;
  const std::string texts[2] = {kind.text(0), kind.text(1)};
  if (!write_file_atomic(path, texts[0])) return rounds;
  int unreadable = 0;
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      for (int v = round;; ++v) kind.save(path, v % 2);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto left = read_file(path);
    if (!left || (*left != texts[0] && *left != texts[1])) ++unreadable;
  }
  // And the loader takes what is left as a whole file.
  if (kind.file == std::string("history.json")) {
    EXPECT_FALSE(load_history(path, dir / "history.bak").empty());
  }
  if (kind.file == std::string("lexicon.json")) {
    lexicon::LexiconStore store(path);
    EXPECT_EQ(lexicon::load_lexicon(store), lexicon::LexiconLoadOutcome::Loaded);
  }
  return unreadable;
}

TEST(FileFaults, KilledSavesNeverLeaveAnUnreadableFile) {
  std::mt19937 rng(20261213);
  const int rounds = kill_rounds();
  for (const auto& kind : file_kinds()) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (blocked ? ", temporary path blocked" : ""));
      test::TempDir dir;
      // A folder where the temporary would go: the save must find another name, never write in place.
      if (blocked) fs::create_directories(json_tmp_path(dir.path / kind.file) / "taken");
      EXPECT_EQ(kill_during_saves(kind, dir.path, rounds, rng), 0);
    }
  }
}

// ---- signals ----

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// Interrupts `target` with a signal every few microseconds while alive. The handler is
// installed without SA_RESTART, so a blocked system call really returns EINTR.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR2, &action, &previous_);
    thread_ = std::thread([this, target] {
      while (!stop_.load()) {
        ::pthread_kill(target, SIGUSR2);
        std::this_thread::sleep_for(20us);
      }
    });
  }
  ~SignalStorm() {
    stop_.store(true);
    thread_.join();
    ::sigaction(SIGUSR2, &previous_, nullptr);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction previous_ {};
};

// A pipe where a stored file belongs is never read, also while signals keep arriving: every
// read refuses it at once (no reader ever waits for a writer), and a copy aside moves it
// there unread. The program reads only regular files, whose reads a signal does not cut short.
TEST(FileFaults, SignalStormNeverMakesAReadWaitOnAPipe) {
  test::TempDir dir;
  const fs::path fifo = dir.path / "slow.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int before = g_signals.load();
  {
    SignalStorm storm(::pthread_self());
    const auto end = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < end) {
      auto text = read_file(fifo);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), kNotRegularFileText);
      ASSERT_FALSE(read_stored_file(fifo, kMaxHistoryFileBytes).has_value());
    }
    ASSERT_EQ(keep_broken_copy(fifo, dir.path / "copy.json"), KeptCopy::moved);
  }
  struct stat kept {};
  ASSERT_EQ(::lstat((dir.path / "copy.json").c_str(), &kept), 0);
  EXPECT_TRUE(S_ISFIFO(kept.st_mode));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
  EXPECT_GT(g_signals.load() - before, 20);  // the storm really hit the reads
}

// Loads and saves of every file kind while signals keep arriving: nothing fails, nothing differs.
TEST(FileFaults, SignalStormDuringLoadsAndSaves) {
  test::TempDir dir;
  const auto history = history_version(1);
  lexicon::LexiconStore store(dir.path / "lexicon.json");
  store.replace_entries(lexicon_version(1));
  const LLMConfig config = config_version(1);
  SignalStorm storm(::pthread_self());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(write_file_atomic(dir.path / "config.json", preferences_file_text(config)));
    ASSERT_TRUE(write_file_atomic(dir.path / "history.json", history_file_text(history)));
    ASSERT_TRUE(lexicon::save_lexicon(store));
    EXPECT_EQ(load_preferences(dir.path / "config.json", dir.path / "config.bak").model_name, config.model_name);
    EXPECT_EQ(load_history(dir.path / "history.json", dir.path / "history.bak"), history);
    lexicon::LexiconStore loaded(dir.path / "lexicon.json");
    EXPECT_EQ(lexicon::load_lexicon(loaded), lexicon::LexiconLoadOutcome::Loaded);
    EXPECT_EQ(loaded.entries(), store.entries());
    ASSERT_NE(keep_broken_copy(dir.path / "history.json", dir.path / "history.copy.json"), KeptCopy::failed);
  }
  EXPECT_FALSE(fs::exists(dir.path / "config.bak"));
}

}  // namespace
}  // namespace vl::state
