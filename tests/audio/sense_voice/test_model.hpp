// Test models for the local recogniser, written at test time by make_test_model.py with
// Debian's python3-onnx, and the runtime the build placed in runtime/.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/sense_voice/model_check.hpp"
#include "audio/sense_voice/sherpa_runtime.hpp"

namespace vl::test {

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& tag = "sv") {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("vl-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::filesystem::path test_runtime_path() {
  return std::filesystem::path(VOCALITH_TEST_RUNTIME_DIR) / "libsherpa-onnx-c-api.so";
}

// Writes model.onnx and tokens.txt into `dir`; `extra` is passed to the script
// ("--omit-key lang_zh", "--empty-tokens"). False when the script failed.
inline bool make_test_model(const std::filesystem::path& dir, const std::string& extra = "") {
  const std::string command = std::string("/usr/bin/python3 '") + VOCALITH_TEST_MODEL_SCRIPT + "' '" +
                              dir.string() + "' " + extra + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline sense_voice::SenseVoiceModelFiles model_files(const std::filesystem::path& dir, bool fp32 = true) {
  return {dir / "model.onnx", dir / "tokens.txt", fp32};
}

// The child the checks start: the test helper that runs run_model_check.
inline sense_voice::ModelCheckCommand test_check_command() {
  sense_voice::ModelCheckCommand command;
  command.program = VOCALITH_TEST_CHECK_CHILD;
  return command;
}

// The check's child run through the shell: `script` gets the child's path as $0 and the
// check's arguments after it, and may run the child ("exec \"$0\" x \"$@\"") or end itself.
inline sense_voice::ModelCheckCommand shell_child(const std::string& script) {
  sense_voice::ModelCheckCommand command;
  command.program = "/bin/sh";
  command.leading_args = {"-c", script, VOCALITH_TEST_CHECK_CHILD};
  return command;
}

// `seconds` of a quiet 220 Hz tone at `rate` Hz.
inline std::vector<float> tone(double seconds, uint32_t rate = 16000) {
  std::vector<float> samples(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(i * 2.0 * 3.14159265 * 220.0 / rate));
  return samples;
}

}  // namespace vl::test
