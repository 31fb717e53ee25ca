#include "lib/quit.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

void arm_quit_deadline(std::vector<SaveMutex*> saves, std::chrono::milliseconds grace,
                       std::chrono::milliseconds save_wait) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  // A thread of its own, not a timer on the runtime: it must fire when everything else is stuck.
  std::thread([saves = std::move(saves), grace, save_wait] {
    platform::set_current_thread_name("vocalith-quit");
    std::this_thread::sleep_for(grace);
    const bool saved = hold_saves(saves, std::chrono::steady_clock::now() + save_wait);
    spdlog::warn("quit: still running {} ms after the quit began; ending now{}", grace.count(),
                 saved ? "" : " (a save did not finish in time; its file keeps its earlier content)");
    end_process(0);
  }).detach();
}

}  // namespace vl::lib
