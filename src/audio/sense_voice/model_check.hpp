// Whether an installed model can be used without endangering the program. The runtime ends
// the whole process on some damaged models (a zero-byte or garbage model file aborts, a
// missing metadata key or a bad tokens line exits, an empty tokens file aborts at the first
// decode), so a model is first tried by a short-lived child process of the program that
// creates a recogniser and decodes a short audio. The verdict is kept per model (file sizes
// and modification times of the model, its tokens and the runtime), in memory and in a small
// file, so a start-up does not repeat the check.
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
  broken,   // the child failed, crashed or timed out: the model (or runtime) is unusable
  unknown,  // the child could not be started: nothing is known, nothing is cached
};

// The identity of what a check covered; equal fingerprints share a verdict.
struct ModelFingerprint {
  std::string key;  // sizes and modification times of runtime, model and tokens
  bool operator==(const ModelFingerprint&) const = default;
};
// nullopt when one of the three files cannot be read.
std::optional<ModelFingerprint> model_fingerprint(const SenseVoiceModelFiles& files,
                                                  const std::filesystem::path& runtime_path);

// Runs the check in a child process and waits for it (at most command.timeout, after which
// the child is killed). Blocking; call from a load thread or the blocking pool.
ModelVerdict check_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                     const ModelCheckCommand& command);

// Verdicts by fingerprint, kept in `file` (JSON, written whole). Thread-safe.
class ModelCheckCache {
 public:
  explicit ModelCheckCache(std::filesystem::path file) : file_(std::move(file)) {}
  // The recorded verdict (usable or broken), or nullopt when this fingerprint was never checked.
  std::optional<ModelVerdict> verdict(const ModelFingerprint& fingerprint);
  // Records usable or broken (unknown is not recorded) and saves the file; a failed save
  // only loses the cache.
  void record(const ModelFingerprint& fingerprint, ModelVerdict verdict);

 private:
  void load_once();  // mutex_ held
  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, bool> verdicts_;
};

// The cached verdict, or a fresh check in a child process whose result is then recorded.
ModelVerdict checked_sense_voice_model(const SenseVoiceModelFiles& files, const std::filesystem::path& runtime_path,
                                       ModelCheckCache& cache, const ModelCheckCommand& command);

// The child's side, given the arguments after kModelCheckFlag (runtime, model, tokens):
// creates a recogniser and decodes half a second of quiet noise. Returns the exit status
// (0 usable, 2 wrong arguments, 3 the runtime refused); the runtime itself may end the
// process first.
int run_model_check(std::span<const std::string> args);

}  // namespace vl::sense_voice
