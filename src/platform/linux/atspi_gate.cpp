#include "platform/linux/atspi_gate.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vl::platform {
namespace {

// Callers that own the context run their jobs one at a time: the second would otherwise
// fail to acquire it and wait for a loop that nobody runs.
std::recursive_mutex g_direct_jobs;

struct Handoff {
  enum class Stage { waiting, running, done, abandoned };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::waiting;
  const std::function<void()>* job = nullptr;  // valid until the stage leaves running/waiting
};

gboolean run_handoff(gpointer data) {
  auto& handoff = **static_cast<std::shared_ptr<Handoff>*>(data);
  {
    std::lock_guard lock(handoff.mutex);
    if (handoff.stage != Handoff::Stage::waiting) return G_SOURCE_REMOVE;
    handoff.stage = Handoff::Stage::running;
  }
  (*handoff.job)();
  {
    std::lock_guard lock(handoff.mutex);
    handoff.stage = Handoff::Stage::done;
  }
  handoff.changed.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool run_atspi_job(const std::function<void()>& job, std::chrono::milliseconds wait_limit) {
  GMainContext* context = g_main_context_default();
  {
    std::lock_guard direct(g_direct_jobs);
    if (g_main_context_acquire(context)) {
      job();
      g_main_context_release(context);
      return true;
    }
  }
  auto handoff = std::make_shared<Handoff>();
  handoff->job = &job;
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_handoff, new std::shared_ptr<Handoff>(handoff),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Handoff>*>(data); });
  std::unique_lock lock(handoff->mutex);
  if (!handoff->changed.wait_for(lock, wait_limit, [&] { return handoff->stage != Handoff::Stage::waiting; })) {
    handoff->stage = Handoff::Stage::abandoned;
    return false;
  }
  handoff->changed.wait(lock, [&] { return handoff->stage == Handoff::Stage::done; });
  return true;
}

}  // namespace vl::platform
