// Whether an installed model can be used without endangering the program. The runtime ends
// the whole process on some damaged models (a zero-byte or garbage model file aborts, a
// missing metadata key or a bad tokens line exits, an empty tokens file aborts at the first
// decode), so a model is first tried by a short-lived child process of the program that
// creates a recogniser and decodes a short audio. What the check learned of the model (it
// loads, or the runtime refuses or crashes on it) is kept for the very files it was learned
// on (inode, size, modification and change time of the model, its tokens and the runtime),
// in memory and in a small file, so a start-up does not repeat the check, while files
// unpacked anew (even from the same archive) are always checked anew. A check that learned
// nothing (the child killed from outside, out of memory, past its time limit, or never
// started) is never written down: this run remembers it only to ask for another check, and
// the next start checks again rather than hide a good model for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/sense_voice/sherpa_runtime.hpp"

namespace vl::sense_voice {

// The argument that makes the program run the check instead of starting (see run_model_check).
inline constexpr std::string_view kModelCheckFlag = "--check-local-model";

// How to start the checking child: `program` with `leading_args`, then runtime, model, tokens.
struct ModelCheckCommand {
  std::filesystem::path program;  // the running executable by default
  std::vector<std::string> leading_args{std::string(kModelCheckFlag)};
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};
// The running executable (/proc/self/exe) with kModelCheckFlag.
ModelCheckCommand self_model_check_command();

enum class ModelVerdict {
  usable,   // the child created a recogniser and decoded audio
  broken,   // the runtime refused the model or crashed on it: the model (or runtime) is unusable
  unknown,  // the check learned nothing (see above): nothing is cached
};

// Exit statuses of the checking child besides 0 (usable) and the runtime's own exits.
inline constexpr int kModelCheckWrongArguments = 2;
inline constexpr int kModelCheckRefused = 3;      // the runtime returned no recogniser
// An allocation failed, or the load failed under a memory limit: says nothing of the model.
inline constexpr int kModelCheckOutOfMemory = 4;

// The identity of what a check covered; equal fingerprints share a verdict.
struct ModelFingerprint {
  std::string key;  // inodes, sizes, modification and change times of runtime, model and tokens
  bool operator==(const ModelFingerprint&) const = default;
};
// nullopt when one of the three files cannot be read.
std::optional<ModelFingerprint> model_fingerprint(const SenseVoiceModelFiles& files,
                                                  const std::filesystem::path& runtime_path);

// Runs the check in a child process and waits for it (at most command.timeout, after which
// the child is killed and the verdict is unknown). Only the child's own ends tell of the
// model: its exit, or a fault or abort it raised (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS). Any other signal (the out-of-memory killer's SIGKILL, a SIGTERM at
// shut-down) came from outside, and the out-of-memory exit and a child that could not be
// started or run (exit 127) say nothing of it either: unknown. Blocking; call from a load
// thread or the blocking pool.
ModelVerdict check_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                     const ModelCheckCommand& command);

// Verdicts by fingerprint, kept in `file` (JSON, written whole: "usable" or "broken" per
// fingerprint). An older version's entries (keyed by sizes and times alone) match no
// fingerprint, so every model they covered is checked once more. Thread-safe.
class ModelCheckCache {
 public:
  explicit ModelCheckCache(std::filesystem::path file) : file_(std::move(file)) {}
  // The recorded verdict: usable or broken; unknown when this run's last check of these
  // files learned nothing (so they are not offered as installed until a check settles it);
  // nullopt when they were never checked.
  std::optional<ModelVerdict> verdict(const ModelFingerprint& fingerprint);
  // Records the verdict and saves usable or broken to the file; unknown is kept in memory
  // only, never on disk. A failed save only loses the cache.
  void record(const ModelFingerprint& fingerprint, ModelVerdict verdict);

 private:
  void load_once();  // mutex_ held
  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, ModelVerdict> verdicts_;
};

// The cached verdict, or a fresh check in a child process whose result is then recorded;
// a cached unknown is checked again.
ModelVerdict checked_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                       ModelCheckCache& cache, const ModelCheckCommand& command);

// The child's side, given the arguments after kModelCheckFlag (runtime, model, tokens):
// creates a recogniser and decodes half a second of quiet noise. Returns the exit status
// (0 usable, kModelCheckWrongArguments, kModelCheckRefused); the runtime itself may end the
// process first. A failed allocation, or any failure while an address-space or data-size
// limit is in force, ends it with kModelCheckOutOfMemory instead.
int run_model_check(std::span<const std::string> args);

}  // namespace vl::sense_voice
