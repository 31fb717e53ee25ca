// The dictation history: one DictationRecord per delivered dictation, newest first, at most
// 1000 kept; its JSON form (history.json and the snapshot) and the strict start-up reader.
// Also the phase of the running dictation and its context, which travel with the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/settings_enums.hpp"
#include "core/polish/scenes.hpp"

namespace vl::state {

// A UTC instant; written as RFC 3339 text by the same rule as the lexicon's dates
// (lexicon::format_created_at / parse_created_at).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::size_t kHistoryLimit = 1000;

// The longest texts a dictation gives its record. A record read with a longer one did not
// come from a dictation: it is left out of the load (and every snapshot after).
inline constexpr std::size_t kMaxRecordIdBytes = 64;  // the ids made here are 36 bytes
// The recogniser's bound on a transcript.
inline constexpr std::size_t kMaxRecordTranscriptBytes = 128 * 1024;
// The longest answer the polishing takes to the longest transcript: its token limit is twice
// the transcript's characters, at most four characters a token, at most four bytes each.
inline constexpr std::size_t kMaxRecordPolishedBytes = 4u << 20;
// A program's file name (255 bytes at most) with room for what the system adds to it.
inline constexpr std::size_t kMaxRecordAppNameBytes = 1024;
// The selected lexicon terms a record names, each a lexicon term.
inline constexpr std::size_t kMaxRecordMatchedTerms = 5;

// The most of history.json the start-up reads: its start, where the newest records are. A
// thousand records of 64 KiB each fit, far beyond what dictations leave.
inline constexpr std::size_t kMaxHistoryFileBytes = 64u << 20;

struct DictationRecord {
  std::string id;
  UtcTime timestamp{};
  std::string raw_transcript;
  std::string polished_text;
  double duration_seconds = 0.0;
  std::uint64_t polish_latency_ms = 0;
  std::string target_app_name;
  DictationMode mode = DictationMode::dictate;
  std::vector<std::string> matched_terms;
  bool operator==(const DictationRecord&) const = default;
};

// The phase of the current dictation, tagged by "kind" in JSON.
struct PhaseIdle {};
struct PhaseListening { std::string live_preview; DictationMode mode = DictationMode::dictate; };
struct PhasePolishing { std::string raw_text; };
struct PhaseCompleted { std::string final_text; std::uint64_t latency_ms = 0; };
struct PhaseSavedToClipboard { std::string text_preview; };
struct PhaseError { std::string message; };
using DictationPhase =
    std::variant<PhaseIdle, PhaseListening, PhasePolishing, PhaseCompleted, PhaseSavedToClipboard, PhaseError>;

// The dictation context: who has the focus and what is selected there.
using SessionContext = polish::SessionContext;

// {"kind": ..., fields...} in the phase's member order.
Json phase_to_json(const DictationPhase& phase);
// One record as an object with the nine members in order.
Json record_to_json(const DictationRecord& record);
// The whole history as history.json's text: two-space indentation, no final line break.
std::string history_file_text(const std::vector<DictationRecord>& history);

// Parses history.json's text: an array of records, all members required except
// "matchedTerms", unknown members skipped, a repeated member an error. Any error fails the
// whole text (no record survives); the message says what was wrong.
std::expected<std::vector<DictationRecord>, std::string> parse_history(std::string_view text);

// What start-up takes from history.json's text: its first (newest) `limit` whole records
// within the record bounds above. `left_out` tells whether the text held more: records past
// the bounds (skipped), elements after the limit (never read, so a text with an error only
// there still gives its first `limit` records), or an error (`error` says which). The whole
// records before an error, or before the end of a text cut short, are still taken.
struct HistoryRead {
  std::vector<DictationRecord> records;
  bool left_out = false;
  std::string error;  // what ended the read before the text's end; "" when nothing did
};
HistoryRead parse_newest_history(std::string_view text, std::size_t limit = kHistoryLimit);

// Reads history.json at `path` (read_stored_file, its first kMaxHistoryFileBytes at most;
// linear in the part it reads): parse_newest_history. A missing file gives an empty history.
// A file that cannot be read, or that held more than was taken (an error in it included), is
// first kept under `backup` (keep_broken_copy: numbered, beside the copies earlier starts
// made) so the next write cannot destroy it. When that copy fails, `guard` (if given) is
// told, so no save replaces the file before the copy exists. Never fails.
std::vector<DictationRecord> load_history(const std::filesystem::path& path,
                                          const std::filesystem::path& backup, SaveMutex* guard = nullptr);

// Puts `record` at the front and cuts the list to kHistoryLimit records.
void insert_history_record(std::vector<DictationRecord>& history, DictationRecord record);

}  // namespace vl::state
