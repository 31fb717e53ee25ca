/*
 * Builds history records and keeps one dictation from appearing twice when both the finish and the
 * quit store it. The finish parks what it knows, the quit may land that in the history, and a
 * later append with the same id overwrites it at the front. This works only if the caller passes
 * the same id each time, since an empty one draws a new id. The shared fields change under the
 * state lock.
 */
#include "core/state/dictation_record.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cmath>

#include "core/state/app_state.hpp"
#include "core/state/history_save.hpp"

namespace vl::state {

namespace {

// One generator per thread, so concurrent calls need no lock.
std::string new_record_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

DictationRecord build_dictation_record(const RecordInputs& in) {
  DictationRecord r;
  r.id = in.id.empty() ? new_record_id() : in.id;
  r.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  r.raw_transcript = in.transcript;
  r.polished_text = in.final_text;
  // NaN compares false and so takes the minimum, as 0.05 does.
  r.duration_seconds = in.duration_seconds > kShortestDuration ? in.duration_seconds : kShortestDuration;
  r.polish_latency_ms = in.latency_ms;
  if (in.own_window) {
    r.target_app_name = kSandboxAppName;
  } else {
    // A null context and an empty process name both end in the unknown-app name.
    const std::string name = in.context ? in.context->process_name : std::string();
    r.target_app_name = name.empty() ? std::string(kUnknownAppName) : name;
  }
  r.mode = in.rewrite ? DictationMode::rewriteSelection : DictationMode::dictate;
  if (in.selection) {
    for (std::size_t i = 0; i < in.selection->size() && i < kMatchedTermLimit; ++i)
      r.matched_terms.push_back((*in.selection)[i].term);
  }
  return r;
}

namespace {

// The finish keeps one id for its record from first to last: whichever version the quit put
// in is replaced, never doubled.
void put_first(std::vector<DictationRecord>& history, DictationRecord record) {
  // Replacing keeps the length unchanged; the empty test guards the read of the front.
  if (!history.empty() && history.front().id == record.id) {
    history.front() = std::move(record);
  } else {
    insert_history_record(history, std::move(record));
  }
}

}  // namespace

std::size_t append_dictation_record(AppState& state, DictationRecord record) {
  std::size_t count = 0;
  std::shared_ptr<injector::InjectorState> finished_typing;  // released after the lock
  {
    auto inner = state.inner.lock();
    put_first(inner->history, std::move(record));
    inner->unfinished_record.reset();
    finished_typing = std::move(inner->live_typing);
    // Read before the lock goes, as the history may change during the save.
    count = inner->history.size();
  }
  (void)save_history(state);
  return count;
}

void keep_unfinished_record(AppState& state, std::optional<DictationRecord> record) {
  state.inner.lock()->unfinished_record = std::move(record);
}

bool land_unfinished_record(AppState& state) {
  auto inner = state.inner.lock();
  if (!inner->unfinished_record) return false;
  put_first(inner->history, std::move(*inner->unfinished_record));
  // Moving the record out leaves the optional engaged; without the reset a second call would land
  // an emptied record.
  inner->unfinished_record.reset();
  return true;
}

}  // namespace vl::state
