// The history record of one delivered dictation and its insertion: built from the finish
// run's data, put at the front of the history (at most 1000 kept) and written to
// history.json. Any thread holding no state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/polish/scenes.hpp"
#include "core/state/history.hpp"

namespace vl::state {

class AppState;

inline constexpr std::string_view kSandboxAppName = "Vocalith 试音沙盒";
inline constexpr std::string_view kUnknownAppName = "外部应用";
inline constexpr std::size_t kMatchedTermLimit = 5;
inline constexpr double kShortestDuration = 0.2;

struct RecordInputs {
  std::string id;          // empty: a fresh one
  std::string transcript;  // as recognised, untrimmed
  std::string final_text;  // as delivered
  double duration_seconds = 0.0;
  std::uint64_t latency_ms = 0;
  const polish::SessionContext* context = nullptr;
  bool own_window = false;
  bool rewrite = false;
  const std::vector<lexicon::LexiconEntry>* selection = nullptr;
};

// A new record: the given id or a fresh UUID v4, the current UTC time, duration raised to 0.2 s (NaN too),
// the sandbox's or the target's name, the mode and the first five selected terms. Pure
// but for the id and the clock.
DictationRecord build_dictation_record(const RecordInputs& inputs);

// Puts the record at the front of the history under the state lock (in place of a record
// with its id there already), empties the live-typing record of the finished dictation and
// the unfinished record in the same section, then writes history.json (a failed write is
// ignored: memory stays the truth). Returns the history's length after the insert.
std::size_t append_dictation_record(AppState& state, DictationRecord record);

// The record of the dictation being finished, as far as it is known: the quit keeps it when
// the finish has not ended by then (a target that stopped reading holds the delivery up).
// Replaces the one kept before; nullopt drops it (the dictation leaves no record).
void keep_unfinished_record(AppState& state, std::optional<DictationRecord> record);

// For the quit: puts the unfinished record, if one is kept, at the front of the history (as
// append_dictation_record does, without writing the file). True when one went in: the
// history is then owed a save.
bool land_unfinished_record(AppState& state);

}  // namespace vl::state
