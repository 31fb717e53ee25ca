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

// Reads history.json at `path` (linear in its size). A missing file gives an empty history;
// a file that cannot be read or is rejected is first copied to `backup` (so the next write
// cannot destroy it) and then also gives an empty history; when that copy fails, `guard`
// (if given) is told, so no save replaces the file before the copy exists. Never fails.
std::vector<DictationRecord> load_history(const std::filesystem::path& path,
                                          const std::filesystem::path& backup, SaveMutex* guard = nullptr);

// Puts `record` at the front and cuts the list to kHistoryLimit records.
void insert_history_record(std::vector<DictationRecord>& history, DictationRecord record);

}  // namespace vl::state
