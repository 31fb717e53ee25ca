/*
 * Runs a loop that decides under the recording lock, decodes with the lock released, then takes it
 * again to apply the text. Finished segments collect in local_text, and live_text is that plus the
 * newest partial result. local_decode_in_flight is raised together with the decision and lowered
 * by the apply functions. Because each decode is awaited before the next tick, one task never runs
 * two at once.
 */
#include "audio/engine/local_decoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vl::engine {

namespace asio = boost::asio;

LocalCycle decide_local_cycle(RecordingState& s) {
  LocalCycle cycle;
  cycle.dictation_started = s.started_at;
  // A commit clears voice_seen, so the silence after it starts no decode until a voiced buffer
  // arrives.
  if (s.local_decode_in_flight || !s.voice_seen) return cycle;
  const uint64_t r = std::max<uint32_t>(s.sample_rate, 1);
  const uint64_t n = s.take_samples.size();
  const double take_seconds = static_cast<double>(n) / static_cast<double>(r);
  const double pause_seconds = static_cast<double>(s.quiet_samples) / static_cast<double>(r);

  // The longer the segment, the shorter the pause that closes it: 5 s needs 0.72 s, 10 s needs
  // 0.25 s, and from 14.5 s none is needed.
  if ((take_seconds >= 4.8 && pause_seconds >= 0.72) || take_seconds >= 14.5 ||
      (take_seconds >= 9.5 && pause_seconds >= 0.25)) {
    cycle.kind = LocalCycle::Kind::commit;
    s.local_decode_in_flight = true;
    // Copied before the erase below, which leaves only the tail: 1600 samples at 16 kHz.
    cycle.samples = s.take_samples;
    cycle.sample_rate = static_cast<uint32_t>(r);
    // The tail of the segment starts the next one, so a word cut at the boundary is heard twice
    // rather than not at all.
    const uint64_t keep = std::min<uint64_t>(r / 10, n);
    s.take_samples.erase(s.take_samples.begin(), s.take_samples.end() - static_cast<std::ptrdiff_t>(keep));
    s.voice_seen = false;
    s.live_text_definite = false;
    s.local_submitted_samples = 0;
    s.local_applied_samples = 0;
    s.voiced_samples = 0;
    s.quiet_samples = 0;
    cycle.comma = pause_seconds >= 0.72;
    return cycle;
  }
  // Setting live_text_definite limits this to one re-send per pause; the next voiced buffer clears
  // it.
  if (pause_seconds >= 0.185 && !s.live_text_definite && !s.live_text.empty()) {
    cycle.kind = LocalCycle::Kind::resend;
    s.live_text_definite = true;
    cycle.text = s.live_text;
    return cycle;
  }
  // The comparison keeps the unsigned subtraction from wrapping when the take is shorter than what
  // was last submitted.
  const uint64_t fresh = n > s.local_submitted_samples ? n - s.local_submitted_samples : 0;
  // At 16 kHz this asks for 1777 samples in all and 888 new ones since the last partial decode.
  if (n >= r / 9 && fresh >= r / 18) {
    cycle.kind = LocalCycle::Kind::partial;
    s.local_decode_in_flight = true;
    s.local_submitted_samples = n;
    cycle.samples = s.take_samples;
    cycle.sample_rate = static_cast<uint32_t>(r);
    cycle.text = s.local_text;
    cycle.voiced_samples = s.voiced_samples;
  }
  return cycle;
}

namespace {

// The text already ends a clause: no comma is added after it.
bool ends_with_punctuation(std::string_view text) {
  for (std::string_view mark : {"。", "！", "？", "；", "，", ",", ".", ";", "!", "?"}) {
    if (text.ends_with(mark)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> apply_local_commit(RecordingState& s, std::string_view text, bool comma) {
  if (!text.empty()) {
    s.local_text.append(text);
    if (comma && !ends_with_punctuation(text)) s.local_text.append("，");
  }
  // Lowered before any return, even for empty text; left raised, it would make decide_local_cycle
  // choose nothing on every later tick.
  s.local_decode_in_flight = false;
  // Once recording has stopped the text is still kept in local_text, but there is no live update
  // to send.
  if (s.local_text.empty() || !s.recording) return std::nullopt;
  s.live_text = s.local_text;
  return s.live_text;
}

std::optional<std::string> apply_local_partial(RecordingState& s, std::string_view text,
                                               const std::string& committed_when_started, uint64_t voiced_when_started) {
  s.local_decode_in_flight = false;
  // Someone committed meanwhile: this text decoded audio that no longer starts the segment.
  if (s.local_text != committed_when_started) return std::nullopt;
  s.local_applied_samples = voiced_when_started;
  if (!s.recording || text.empty()) return std::nullopt;
  // Built from the committed text each time, so a new partial replaces the previous one instead of
  // being added to it.
  std::string live = s.local_text + std::string(text);
  if (live == s.live_text) return std::nullopt;
  s.live_text = live;
  return live;
}

asio::awaitable<void> local_decode_task(LocalDecodingHandles h) {
  for (;;) {
    if (h.stop->load()) co_return;
    co_await h.next_tick();
    LocalCycle cycle;
    {
      std::lock_guard lock(h.recording->mutex);
      if (!h.recording->state.recording) co_return;
      cycle = decide_local_cycle(h.recording->state);
    }
    const bool gain = h.whisper_gain ? h.whisper_gain() : false;
    switch (cycle.kind) {
      case LocalCycle::Kind::nothing:
        break;
      case LocalCycle::Kind::resend:
        if (h.live_text) h.live_text(cycle.text, true);
        break;
      case LocalCycle::Kind::commit: {
        std::string text = co_await h.decode(std::move(cycle.samples), cycle.sample_rate, gain);
        std::optional<std::string> live;
        {
          std::lock_guard lock(h.recording->mutex);
          if (h.recording->state.started_at == cycle.dictation_started)
            live = apply_local_commit(h.recording->state, text, cycle.comma);
        }
        // Called after the lock is released, so a slow callback does not hold up the audio thread,
        // which needs the same mutex.
        if (live && h.live_text) h.live_text(*live, true);
        break;
      }
      case LocalCycle::Kind::partial: {
        std::string text = co_await h.decode(std::move(cycle.samples), cycle.sample_rate, gain);
        std::optional<std::string> live;
        {
          std::lock_guard lock(h.recording->mutex);
          if (h.recording->state.started_at == cycle.dictation_started)
            live = apply_local_partial(h.recording->state, text, cycle.text, cycle.voiced_samples);
        }
        if (live && h.live_text) h.live_text(*live, false);
        break;
      }
    }
  }
}

TickSource periodic_ticks(asio::any_io_executor executor, std::chrono::milliseconds period) {
  struct Schedule {
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next;
  };
  // Shared because std::function needs a copyable callable and the timer can only be moved; copies
  // of the source advance one schedule.
  auto schedule = std::make_shared<Schedule>(Schedule{asio::steady_timer(executor), std::chrono::steady_clock::now()});
  return [schedule, period]() -> asio::awaitable<void> {
    schedule->timer.expires_at(schedule->next);
    // Counted from the previous deadline, not from now, so ticks do not drift. With a 58 ms
    // period, a 200 ms cycle begun at 0 finds the deadlines 58, 116 and 174 already past.
    schedule->next += period;
    // as_tuple returns the error code as a value, so a cancelled timer does not throw here.
    co_await schedule->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

std::shared_ptr<std::atomic<bool>> replace_stop_flag(StopFlagSlot& slot) {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> old;
  {
    auto held = slot.lock();
    // Swapping under the slot's lock gives each concurrent caller a different old flag to raise;
    // the first call may find none.
    old = std::exchange(*held, fresh);
  }
  if (old) old->store(true);
  return fresh;
}

}  // namespace vl::engine
