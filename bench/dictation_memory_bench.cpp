// Memory of long dictations on the recording's data path: a dictation is started as the
// program starts it, fed 48 kHz speech in 10 ms buffers through the per-buffer processing
// for three minutes, and finalized with the program's own WAV and decode jobs (the upload
// and the local recogniser answer at once). Per route it reports the resident memory above
// the idle level at the peak of the dictation and what is left once it is over, the mean of
// three dictations after one that warms up.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "audio/dsp/resample.hpp"
#include "audio/engine/mic_buffer.hpp"
#include "common/malloc_policy.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation.hpp"
#include "core/state/final_transcript.hpp"
#include "core/state/finish_services.hpp"
#include "core/state/recognition_settings.hpp"
#include "support/fake_platform.hpp"

namespace {

using namespace vl;
namespace asio = boost::asio;

constexpr uint32_t kRate = 48000;
constexpr std::size_t kBuffer = kRate / 100;
constexpr int kSeconds = 180;

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}

// The peak so far starts again from the current level (Linux ≥ 4.0).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

enum class Route { upload, streaming };

struct Figures {
  double peak_above_idle = 0;
  double left_after = 0;
};

Figures one_dictation(const std::shared_ptr<state::AppState>& app, asio::thread_pool& pool, Route route) {
  const double idle = status_mb("VmRSS");
  reset_peak();
  state::start_dictation(app, false);
  engine::MicBufferContext context{app->engine->recording, [] { return true; }, app->engine->volc};
  std::vector<float> buffer(kBuffer);
  for (std::size_t n = 0; n < static_cast<std::size_t>(kSeconds) * 100; ++n) {
    for (std::size_t i = 0; i < kBuffer; ++i) {
      const double t = static_cast<double>(n * kBuffer + i) / kRate;
      buffer[i] = static_cast<float>(0.02 * std::sin(2 * std::numbers::pi * 220 * t));
    }
    engine::process_mic_buffer(context, buffer);
  }
  app->is_recording->store(false);

  state::RecogniserHooks hooks;
  hooks.to_pcm16 = [](std::span<const float> samples, double rate) { return dsp::resample_to_pcm16(samples, rate); };
  hooks.local_decode_blocking = [](std::vector<float> samples, uint32_t, bool) {
    return samples.empty() ? std::string() : std::string("本机");
  };
  auto services = state::make_transcript_services(app, pool.get_executor(), hooks);
  services.upload = [](openai_asr::TranscribeRequest request)
      -> asio::awaitable<std::expected<std::string, std::string>> {
    if (request.wav.empty()) co_return std::unexpected(std::string("empty"));
    co_return std::string("云端");
  };
  asio::io_context io;
  std::string text;
  asio::co_spawn(io, state::finalize_transcript(app->engine, services),
                 [&](std::exception_ptr, state::FinalTranscript out) { text = out.text; });
  io.run();
  if (text.empty()) throw std::runtime_error("the dictation gave no text");
  Figures out;
  out.peak_above_idle = status_mb("VmHWM") - idle;
  out.left_after = status_mb("VmRSS") - idle;
  (void)route;
  return out;
}

void BM_LongDictationMemory(benchmark::State& bench, Route route) {
  if (std::getenv("VL_BENCH_PROGRAM_MALLOC")) apply_malloc_policy();  // as the program starts
  const auto root = std::filesystem::temp_directory_path() / ("vl-memory-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto fakes = test::make_fake_platform_parts(root);
  auto app = state::AppState::create(fakes.platform());
  {
    auto inner = app->inner.lock();
    inner->preferences.enable_auto_mute_during_dictation = false;
    if (route == Route::upload) {
      inner->preferences.asr_provider = AsrProvider::openAIWhisper;
      inner->preferences.openai_asr_base_url = "http://127.0.0.1:9/v1";
    }
  }
  if (route == Route::streaming) (void)state::write_credential(*app->platform.credentials, state::kVolcSpeechKey, "k");
  state::refresh_recognition_settings(*app);
  // The silent stream falls back to the local recogniser, which decodes the whole recording.
  app->engine->sense_voice_loaded->store(route == Route::streaming);
  {
    std::lock_guard lock(app->engine->recording->mutex);
    app->engine->recording->state.sample_rate = kRate;
  }
  asio::thread_pool pool(2);
  Figures total;
  int runs = 0;
  double first_idle = 0, last_after = 0;
  for (auto _ : bench) {
    first_idle = status_mb("VmRSS");
    for (int i = 0; i < 3; ++i, ++runs) {
      Figures f = one_dictation(app, pool, route);
      total.peak_above_idle = std::max(total.peak_above_idle, f.peak_above_idle);
    }
    last_after = status_mb("VmRSS");
  }
  bench.counters["peak_above_idle_MB"] = total.peak_above_idle;  // the highest of the three
  bench.counters["left_after_3_MB"] = last_after - first_idle;    // after three, against before the first
  std::filesystem::remove_all(root);
}
BENCHMARK_CAPTURE(BM_LongDictationMemory, upload_3min_48k, Route::upload)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LongDictationMemory, streaming_3min_48k, Route::streaming)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
