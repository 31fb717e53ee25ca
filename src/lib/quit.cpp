#include "lib/quit.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "core/lexicon/lexicon_store.hpp"
#include "core/state/app_state.hpp"
#include "platform/thread_name.hpp"

namespace vl::lib {

namespace {
// When the quit began, on the steady clock (its count since the clock's epoch); 0: not yet.
std::atomic<std::chrono::steady_clock::rep> quit_began{0};
}  // namespace

std::vector<SaveMutex*> state_save_mutexes(state::AppState& state) {
  std::vector<SaveMutex*> out{&state.config_save_mutex, &state.history_save_mutex};
  if (state.lexicon) out.push_back(&state.lexicon->save_mutex());
  return out;
}

bool hold_saves(const std::vector<SaveMutex*>& saves, std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (SaveMutex* save : saves) all = save->try_lock_until(deadline) && all;
  return all;
}

bool finish_within(std::function<void()> step, std::chrono::steady_clock::time_point deadline) {
  auto done = std::make_shared<std::promise<void>>();
  auto settled = done->get_future();
  try {
    std::thread([step = std::move(step), done] {
      step();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    // No log line here: the log may be what is stuck.
    return false;
  }
  return settled.wait_until(deadline) == std::future_status::ready;
}

void end_process(int code, std::chrono::milliseconds log_wait) {
  // Flushed, not shut down: other threads may still be logging, and spdlog::shutdown would
  // take the logger away under them.
  finish_within(
      [] {
        if (auto logger = spdlog::default_logger()) logger->flush();
        std::fflush(stdout);
        std::fflush(stderr);
      },
      std::chrono::steady_clock::now() + log_wait);
  std::_Exit(code);
}

bool unmute_for_quit(std::shared_ptr<state::AutoMuteState> mute, std::chrono::steady_clock::time_point deadline) {
  if (!mute) return true;
  // The debt's lock may be held by a mute under way, talking to the sound server: the caller
  // waits for the unmute only as long as it may.
  return finish_within([mute = std::move(mute)] { mute->close_for_quit(); }, deadline);
}

void arm_quit_deadline(std::vector<SaveMutex*> saves, std::shared_ptr<state::AutoMuteState> mute,
                       std::chrono::milliseconds grace, std::chrono::milliseconds save_wait,
                       std::chrono::milliseconds unmute_wait, std::chrono::milliseconds log_wait) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  quit_began.store(std::chrono::steady_clock::now().time_since_epoch().count());
  // A thread of its own, not a timer on the runtime: it must fire when everything else is stuck.
  std::thread([saves = std::move(saves), mute = std::move(mute), grace, save_wait, unmute_wait, log_wait]() mutable {
    platform::set_current_thread_name("vocalith-quit");
    std::this_thread::sleep_for(grace);
    const auto now = std::chrono::steady_clock::now();
    const bool saved = hold_saves(saves, now + save_wait);
    const bool unmuted = unmute_for_quit(std::move(mute), now + unmute_wait);
    finish_within(
        [grace, saved, unmuted] {
          spdlog::warn("quit: still running {} ms after the quit began; ending now{}{}", grace.count(),
                       saved ? "" : " (a save did not finish in time; its file keeps its earlier content)",
                       unmuted ? "" : " (the output is still muted for the dictation; the next start unmutes it)");
        },
        std::chrono::steady_clock::now() + log_wait);
    end_process(0, log_wait);
  }).detach();
}

std::optional<std::chrono::milliseconds> since_quit_began() {
  const auto began = quit_began.load();
  if (began == 0) return std::nullopt;
  const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
}

}  // namespace vl::lib
