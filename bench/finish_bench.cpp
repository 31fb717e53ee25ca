// The program's own overhead on the road from the trigger's release to the delivered text,
// with zero-latency services: the streaming final answers at once, the language model is a
// local mock that streams its answer immediately, the target is a simulated text field
// behind the real injector. Counters split the run: tail wait, transcript, lexicon
// selection and backend choice, polishing request, delivery (paste with its key pause).
// A run in which any step did not happen (no transcript, no polishing, no paste, not shown
// as done) prints no figure: it would time a shorter road than the user's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation_desktop.hpp"
#include "core/state/finish.hpp"
#include "core/state/finish_services.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_http_server.hpp"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr std::string_view kPolished = "今天天气很好。";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_FinishOverhead(benchmark::State& bench) {
  const auto root = std::filesystem::temp_directory_path() / ("vl-finish-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto fakes = test::make_fake_platform_parts(root);
  fakes.input->on_paste([clip = fakes.clipboard] { return clip->fetch_as_target(); });
  auto app = state::AppState::create(fakes.platform());
  (void)state::write_credential(*app->platform.credentials, "deepseek_api_key", "k");
  test::MockHttpServer llm;
  llm.on("POST", "/v1/chat/completions",
         {test::MockResponse::sse({{"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(kPolished) + "\"}}]}\n\n"},
                                   {"data: [DONE]\n\n"}})});
  {
    std::vector<lexicon::LexiconCandidate> terms;
    for (int i = 0; i < 1000; ++i) terms.push_back({"术语" + std::to_string(i), {}, lexicon::LexiconCategory::Memo});
    lexicon::merge_lexicon_candidates(*app->lexicon, terms);
    auto inner = app->inner.lock();
    inner->preferences.base_url = llm.base_url() + "/v1";
    inner->preferences.enable_fast_bypass_for_short_phrases = false;
    inner->preferences.enable_auto_learn = false;
    inner->context = {.process_name = "gedit", .exe_name = "gedit", .has_target = true};
  }
  asio::thread_pool blocking(4);
  double tail = 0, transcript = 0, selection = 0, polishing = 0, delivery = 0, total = 0;

  for (auto _ : bench) {
    Clock::time_point start, heard, recognised, polishing_shown, asked, answered, paste_begin, paste_end;
    bool pasted = false;
    {
      // The recording is this dictation's own, as a start leaves it: the finish takes the
      // transcript only from the record of the dictation it finishes.
      auto number = app->dictation_generation->lock();
      std::lock_guard lock(app->engine->recording->mutex);
      auto& s = app->engine->recording->state;
      s.dictation = ++*number;
      s.recording = true;
      s.streaming = true;
      s.session_open = true;  // the streaming session the start opened
      s.sample_rate = 16000;
      s.fallback_voice_seen = true;
      s.started_at = RecordingState::Clock::now() - std::chrono::seconds(2);
    }
    app->is_recording->store(true);
    state::FinishEnv env;
    env.blocking = blocking.get_executor();
    env.transcript.streaming_final = [&](std::chrono::milliseconds) -> asio::awaitable<state::StreamingFinal> {
      heard = Clock::now();
      recognised = Clock::now();
      co_return state::StreamingFinal{std::string("今天天气不错"), true};
    };
    auto request = state::make_polish_request(app);
    env.polish_request = [&, request](const polish::CompletionRequest& r, const polish::FragmentObserver& sink,
                                      std::stop_token stop) {
      asked = Clock::now();
      auto out = request(r, sink, stop);
      answered = Clock::now();
      return out;
    };
    env.desktop = state::make_dictation_desktop(fakes.platform(), {});
    auto paste = env.desktop.paste_final_text;
    env.desktop.paste_final_text = [&, paste](const std::string& text, const polish::SessionContext& context) {
      paste_begin = Clock::now();
      pasted = paste(text, context);
      paste_end = Clock::now();
      return pasted;
    };
    env.desktop.set_phase = [&](state::AppState& s, state::DictationPhase p) {
      if (std::holds_alternative<state::PhasePolishing>(p)) polishing_shown = Clock::now();
      state::store_phase(s, std::move(p));
    };
    asio::io_context io;
    start = Clock::now();
    asio::co_spawn(io, state::finish_dictation(app, std::move(env)), asio::detached);
    io.run();
    const auto end = Clock::now();
    const auto phase = app->inner.lock()->phase;
    const auto* done = std::get_if<state::PhaseCompleted>(&phase);
    const char* missing = heard == Clock::time_point{}             ? "no transcript was asked for"
                          : polishing_shown == Clock::time_point{} ? "the polishing phase was never shown"
                          : answered == Clock::time_point{}        ? "no polishing request was made"
                          : !pasted                                ? "the text was not pasted into the target"
                          : !done || done->final_text != kPolished ? "the dictation did not end as done with the polished text"
                                                                      : nullptr;
    if (missing) {
      bench.SkipWithError(missing);
      break;
    }
    tail += ms(heard - start);
    transcript += ms(recognised - heard);
    selection += ms(polishing_shown - recognised);
    polishing += ms(answered - asked);
    delivery += ms(paste_end - paste_begin);
    total += ms(end - start);
  }
  llm.stop();
  std::filesystem::remove_all(root);
  if (bench.error_occurred()) return;
  const double n = static_cast<double>(bench.iterations());
  bench.counters["tail_ms"] = tail / n;
  bench.counters["transcript_ms"] = transcript / n;
  bench.counters["lexicon_and_choice_ms"] = selection / n;
  bench.counters["polish_request_ms"] = polishing / n;
  bench.counters["delivery_ms"] = delivery / n;
  bench.counters["total_ms"] = total / n;
}
BENCHMARK(BM_FinishOverhead)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
