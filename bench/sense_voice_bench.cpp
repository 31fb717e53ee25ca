// The local recogniser's own cost on the real runtime from runtime/, with the small test
// model written at start (so the figures are the runtime's overhead, not a real model's
// network): creating a recogniser, and decoding per second of 16 kHz and 48 kHz audio.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "audio/sense_voice/model_check.hpp"
#include "audio/sense_voice/sherpa_runtime.hpp"
#include "audio/sense_voice/test_model.hpp"

namespace {

using namespace vl;

struct Model {
  test::ScratchDir dir{"bench"};
  bool ready = test::make_test_model(dir.path);
};
Model& model() {
  static Model m;
  return m;
}

void BM_CreateRecognizer(benchmark::State& state) {
  if (!model().ready) return state.SkipWithError("python3-onnx missing");
  for (auto _ : state) {
    auto runtime = sense_voice::load_sherpa_runtime(test::model_files(model().dir.path), test::test_runtime_path(),
                                                    {.num_threads = 1});
    if (!runtime) return state.SkipWithError(runtime.error().c_str());
    benchmark::DoNotOptimize(runtime);
  }
}
BENCHMARK(BM_CreateRecognizer)->Unit(benchmark::kMillisecond);

// Arguments: seconds of audio, sample rate. Reported per second of audio as "ms/audio_s".
void BM_Decode(benchmark::State& state) {
  if (!model().ready) return state.SkipWithError("python3-onnx missing");
  auto runtime = sense_voice::load_sherpa_runtime(test::model_files(model().dir.path), test::test_runtime_path(),
                                                  {.num_threads = 1});
  if (!runtime) return state.SkipWithError(runtime.error().c_str());
  const double seconds = static_cast<double>(state.range(0));
  const auto rate = static_cast<uint32_t>(state.range(1));
  auto audio = test::tone(seconds, rate);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sense_voice::decode_with_sense_voice(**runtime, audio, rate));
  }
  state.counters["audio_s"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decode)->Args({1, 16000})->Args({5, 16000})->Args({15, 16000})->Args({5, 48000})->Unit(benchmark::kMillisecond);

// The full child-process check a new model goes through once.
void BM_ModelCheckInChild(benchmark::State& state) {
  if (!model().ready) return state.SkipWithError("python3-onnx missing");
  for (auto _ : state) {
    auto verdict = sense_voice::check_sense_voice_model(test::model_files(model().dir.path), test::test_runtime_path(),
                                                        test::test_check_command());
    if (verdict != sense_voice::ModelVerdict::usable) return state.SkipWithError("the check failed");
  }
}
BENCHMARK(BM_ModelCheckInChild)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
