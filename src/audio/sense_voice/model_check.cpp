#include "audio/sense_voice/model_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"

extern char** environ;

namespace vl::sense_voice {

ModelCheckCommand self_model_check_command() {
  std::error_code ec;
  ModelCheckCommand command;
  command.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) command.program = "/proc/self/exe";
  return command;
}

std::optional<ModelFingerprint> model_fingerprint(const SenseVoiceModelFiles& files,
                                                  const std::filesystem::path& runtime_path) {
  std::string key;
  for (const auto* path : {&runtime_path, &files.model, &files.tokens}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    // Unpacking keeps an archive's sizes and modification times, so those alone would give the
    // same archive unpacked again the verdict of its earlier copy. The inode and its change
    // time, which no unpacking or copy can set, tie a verdict to the very files it was
    // learned on; moving their folder into place changes neither.
    key += fmt::format("{}:{}:{}.{}:{}.{};", static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                       static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                       static_cast<long long>(st.st_ctim.tv_nsec));
  }
  return ModelFingerprint{std::move(key)};
}

namespace {

// What a finished child tells of the model (see check_sense_voice_model).
ModelVerdict verdict_of(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0: return ModelVerdict::usable;
      case kModelCheckWrongArguments:
      case kModelCheckOutOfMemory:
      case 127:  // the dynamic loader could not start the program
        return ModelVerdict::unknown;
      default: return ModelVerdict::broken;  // the runtime refused or exited on the model
    }
  }
  if (!WIFSIGNALED(status)) return ModelVerdict::unknown;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS: return ModelVerdict::broken;
    default: return ModelVerdict::unknown;
  }
}

const char* verdict_name(ModelVerdict verdict) {
  switch (verdict) {
    case ModelVerdict::usable: return "usable";
    case ModelVerdict::broken: return "broken";
    case ModelVerdict::unknown: break;
  }
  return "unknown";
}

// In the child: whether it runs under an address-space or data-size limit (the user's, or
// one put on it from outside). A load that fails there may have failed for want of memory
// (a refused allocation, a library that cannot be mapped, an abort while unwinding), so
// only a success says anything certain of the model. A plain system call: signal-safe.
bool memory_limited() {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

// In the child, for a fault or abort: under a memory limit it ends as out of memory;
// otherwise the signal is raised again, to be delivered with its default action (the
// handler was reset on entry) once this returns.
void on_fatal_signal(int signal) {
  if (memory_limited()) ::_exit(kModelCheckOutOfMemory);
  ::raise(signal);
}

// In the child: a failed allocation, wherever it ends the process (also in a runtime
// thread, or through a function that may not throw), ends it as out of memory.
[[noreturn]] void end_on_uncaught_exception() {
  if (memory_limited()) std::_Exit(kModelCheckOutOfMemory);
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      std::_Exit(kModelCheckOutOfMemory);
    } catch (...) {
    }
  }
  std::abort();
}

void install_child_handlers() {
  std::set_terminate(end_on_uncaught_exception);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

ModelVerdict check_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                     const ModelCheckCommand& command) {
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.leading_args.begin(), command.leading_args.end());
  args.push_back(runtime_path.string());
  args.push_back(files.model.string());
  args.push_back(files.tokens.string());
  args.push_back(files.is_fp32 ? "fp32" : "int8");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The runtime's own messages would only clutter the program's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    spdlog::warn("check_sense_voice_model: cannot start {}: {}", args[0], std::strerror(rc));
    return ModelVerdict::unknown;
  }

  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      spdlog::warn("check_sense_voice_model: lost the child: {}", std::strerror(errno));
      return ModelVerdict::unknown;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // A busy or memory-starved machine is as likely as the model: nothing is learned.
      spdlog::warn("check_sense_voice_model: {} took too long; it is checked again next time", files.model.string());
      return ModelVerdict::unknown;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ModelVerdict verdict = verdict_of(status);
  if (verdict == ModelVerdict::usable) return verdict;
  if (WIFSIGNALED(status)) {
    spdlog::info("check_sense_voice_model: {} ended by signal {} ({})", files.model.string(), WTERMSIG(status),
                 verdict_name(verdict));
  } else {
    spdlog::info("check_sense_voice_model: {} exited with status {} ({})", files.model.string(), WEXITSTATUS(status),
                 verdict_name(verdict));
  }
  return verdict;
}

void ModelCheckCache::load_once() {
  if (loaded_) return;
  loaded_ = true;
  auto text = read_file(file_);
  if (!text) return;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    if (value == "usable") {
      verdicts_[key] = ModelVerdict::usable;
    } else if (value == "broken") {
      verdicts_[key] = ModelVerdict::broken;
    }
  }
}

std::optional<ModelVerdict> ModelCheckCache::verdict(const ModelFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  load_once();
  auto it = verdicts_.find(fingerprint.key);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void ModelCheckCache::record(const ModelFingerprint& fingerprint, ModelVerdict verdict) {
  std::lock_guard lock(mutex_);
  load_once();
  verdicts_[fingerprint.key] = verdict;
  if (verdict == ModelVerdict::unknown) return;
  Json doc = Json::object();
  for (const auto& [key, known] : verdicts_) {
    if (known != ModelVerdict::unknown) doc[key] = verdict_name(known);
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto saved = write_file_atomic(file_, json_dump(doc)); !saved) {
    spdlog::warn("model check cache: {}", saved.error());
  }
}

ModelVerdict checked_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                       ModelCheckCache& cache, const ModelCheckCommand& command) {
  auto fingerprint = model_fingerprint(files, runtime_path);
  if (!fingerprint) return ModelVerdict::broken;
  if (auto known = cache.verdict(*fingerprint); known && *known != ModelVerdict::unknown) return *known;
  ModelVerdict verdict = check_sense_voice_model(files, runtime_path, command);
  cache.record(*fingerprint, verdict);
  return verdict;
}

int run_model_check(std::span<const std::string> args) {
  install_child_handlers();
  if (args.size() < 3) return kModelCheckWrongArguments;
  SenseVoiceModelFiles files{args[1], args[2], args.size() > 3 && args[3] == "fp32"};
  auto runtime = load_sherpa_runtime(files, args[0], {.language = "auto", .use_itn = true, .num_threads = 1});
  if (!runtime) return memory_limited() ? kModelCheckOutOfMemory : kModelCheckRefused;
  // Half a second: shorter audio would not reach the tokens the decoder reads at the end.
  std::vector<float> audio(8000);
  uint32_t seed = 12345;
  for (auto& sample : audio) {
    seed = seed * 1664525u + 1013904223u;
    sample = (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.01f;
  }
  decode_with_sense_voice(**runtime, audio, 16000);
  return 0;
}

}  // namespace vl::sense_voice
