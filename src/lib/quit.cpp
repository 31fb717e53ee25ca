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

void end_process(int code) {
  // Flushed, not shut down: other threads may still be logging, and spdlog::shutdown would
  // take the logger away under them.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

bool unmute_for_quit(std::shared_ptr<state::AutoMuteState> mute, std::chrono::steady_clock::time_point deadline) {
  if (!mute) return true;
  // The debt's lock may be held by a mute under way, talking to the sound server: the caller
  // waits for the unmute only as long as it may.
  auto paid = std::make_shared<std::promise<void>>();
  auto settled = paid->get_future();
  try {
    std::thread([mute = std::move(mute), paid] {
      mute->close_for_quit();
      paid->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::warn("quit: no thread for the unmute: {}", e.what());
    return false;
  }
  return settled.wait_until(deadline) == std::future_status::ready;
}

void arm_quit_deadline(std::vector<SaveMutex*> saves, std::shared_ptr<state::AutoMuteState> mute,
                       std::chrono::milliseconds grace, std::chrono::milliseconds save_wait,
                       std::chrono::milliseconds unmute_wait) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  // A thread of its own, not a timer on the runtime: it must fire when everything else is stuck.
  std::thread([saves = std::move(saves), mute = std::move(mute), grace, save_wait, unmute_wait]() mutable {
    platform::set_current_thread_name("vocalith-quit");
    std::this_thread::sleep_for(grace);
    const auto now = std::chrono::steady_clock::now();
    const bool saved = hold_saves(saves, now + save_wait);
    const bool unmuted = unmute_for_quit(std::move(mute), now + unmute_wait);
    spdlog::warn("quit: still running {} ms after the quit began; ending now{}{}", grace.count(),
                 saved ? "" : " (a save did not finish in time; its file keeps its earlier content)",
                 unmuted ? "" : " (the output is still muted for the dictation; the next start unmutes it)");
    end_process(0);
  }).detach();
}

}  // namespace vl::lib
