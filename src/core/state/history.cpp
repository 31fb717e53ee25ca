#include "core/state/history.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

#include "common/fs.hpp"
#include "common/json_array_reader.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/final_transcript.hpp"

namespace vl::state {

Json phase_to_json(const DictationPhase& phase) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PhaseIdle>) {
          out["kind"] = "idle";
        } else if constexpr (std::is_same_v<P, PhaseListening>) {
          out["kind"] = "listening";
          out["livePreview"] = p.live_preview;
          out["mode"] = enum_name(p.mode);
        } else if constexpr (std::is_same_v<P, PhasePolishing>) {
          out["kind"] = "polishing";
          out["rawText"] = p.raw_text;
        } else if constexpr (std::is_same_v<P, PhaseCompleted>) {
          out["kind"] = "completed";
          out["finalText"] = p.final_text;
          out["latencyMs"] = p.latency_ms;
        } else if constexpr (std::is_same_v<P, PhaseSavedToClipboard>) {
          out["kind"] = "savedToClipboard";
          out["textPreview"] = p.text_preview;
        } else {
          out["kind"] = "error";
          out["message"] = p.message;
        }
      },
      phase);
  return out;
}

Json record_to_json(const DictationRecord& r) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(9);  // a snapshot writes up to 1000 of these
  out["id"] = r.id;
  out["timestamp"] = lexicon::format_created_at(r.timestamp);
  out["rawTranscript"] = r.raw_transcript;
  out["polishedText"] = r.polished_text;
  out["durationSeconds"] = r.duration_seconds;
  out["polishLatencyMs"] = r.polish_latency_ms;
  out["targetAppName"] = r.target_app_name;
  out["mode"] = enum_name(r.mode);
  out["matchedTerms"] = r.matched_terms;
  return out;
}

std::string history_file_text(const std::vector<DictationRecord>& history) {
  Json array = Json::array();
  for (const auto& record : history) array.push_back(record_to_json(record));
  return json_dump(array, 2);
}

namespace {

using Err = std::unexpected<std::string>;

std::expected<std::string, std::string> text_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return Err(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return Err(fmt::format("{}: invalid type: {}, expected a string", name, json_type_text(*it)));
  return it->get<std::string>();
}

std::expected<DictationRecord, std::string> read_record(const Json& obj) {
  if (!obj.is_object())
    return Err(fmt::format("invalid type: {}, expected struct DictationRecord", json_type_text(obj)));
  DictationRecord r;
  auto id = text_member(obj, "id");
  if (!id) return Err(id.error());
  auto stamp = text_member(obj, "timestamp");
  if (!stamp) return Err(stamp.error());
  auto time = lexicon::parse_created_at(*stamp);
  if (!time) return Err(fmt::format("timestamp: invalid date-time {}", *stamp));
  auto raw = text_member(obj, "rawTranscript");
  if (!raw) return Err(raw.error());
  auto polished = text_member(obj, "polishedText");
  if (!polished) return Err(polished.error());
  auto duration = obj.find("durationSeconds");
  if (duration == obj.end()) return Err(std::string("missing field `durationSeconds`"));
  if (!duration->is_number()) return Err(fmt::format("durationSeconds: invalid type: {}", json_type_text(*duration)));
  auto latency = obj.find("polishLatencyMs");
  if (latency == obj.end()) return Err(std::string("missing field `polishLatencyMs`"));
  if (!latency->is_number_unsigned() && !(latency->is_number_integer() && latency->get<std::int64_t>() >= 0))
    return Err(fmt::format("polishLatencyMs: invalid value: {}, expected u64", json_type_text(*latency)));
  auto app = text_member(obj, "targetAppName");
  if (!app) return Err(app.error());
  auto mode_it = obj.find("mode");
  if (mode_it == obj.end()) return Err(std::string("missing field `mode`"));
  auto mode = read_enum<DictationMode>(*mode_it);
  if (!mode) return Err("mode: " + mode.error());
  if (auto terms = obj.find("matchedTerms"); terms != obj.end()) {
    if (!terms->is_array()) return Err(fmt::format("matchedTerms: invalid type: {}", json_type_text(*terms)));
    for (const auto& term : *terms) {
      if (!term.is_string()) return Err(fmt::format("matchedTerms: invalid type: {}", json_type_text(term)));
      r.matched_terms.push_back(term.get<std::string>());
    }
  }
  r.id = std::move(*id);
  r.timestamp = *time;
  r.raw_transcript = std::move(*raw);
  r.polished_text = std::move(*polished);
  r.duration_seconds = duration->get<double>();
  r.polish_latency_ms = latency->is_number_unsigned() ? latency->get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(latency->get<std::int64_t>());
  r.target_app_name = std::move(*app);
  r.mode = *mode;
  return r;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

static_assert(kMaxRecordTranscriptBytes == kMaxTranscriptBytes);
static_assert(kMaxRecordMatchedTerms == kMatchedTermLimit);

constexpr std::string_view kRecordKeys[] = {"id",           "timestamp",       "rawTranscript",
                                            "polishedText", "durationSeconds", "polishLatencyMs",
                                            "targetAppName", "mode",           "matchedTerms"};

}  // namespace

namespace {

// Whether each text of `r` is within what a dictation gives it.
bool within_record_bounds(const DictationRecord& r) {
  if (r.id.size() > kMaxRecordIdBytes || r.raw_transcript.size() > kMaxRecordTranscriptBytes ||
      r.polished_text.size() > kMaxRecordPolishedBytes || r.target_app_name.size() > kMaxRecordAppNameBytes ||
      r.matched_terms.size() > kMaxRecordMatchedTerms)
    return false;
  return std::all_of(r.matched_terms.begin(), r.matched_terms.end(),
                     [](const std::string& term) { return term.size() <= lexicon::kMaxEntryTextBytes; });
}

// A text cut at a byte bound ends whole: an incomplete UTF-8 sequence at its end is dropped.
void drop_cut_character(std::string& text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

// The elements of the text in order, each handed to `take` as a record, until `take` returns
// false. The error that ended the read before the text's end ("" when none did, or when
// `take` stopped it); every whole element before that error has been handed over.
std::string read_history_records(std::string_view text, const std::function<bool(DictationRecord&&)>& take) {
  // The JSON library would skip a byte-order mark; the file format has none.
  if (text.starts_with(kBom)) return "unexpected byte-order mark";
  // An ill-formed UTF-8 byte is an error where it stands (the JSON library checks every
  // string, and no other place takes a byte past ASCII): what comes before it is still read.
  bool stopped = false;
  JsonArrayReader reader;
  reader.element_keys = kRecordKeys;
  // A parsed tree would keep only one of two equal members: a repeat anywhere is an error.
  reader.on_repeated_key = [](std::size_t, std::string_view) { return RepeatedKey::fail; };
  reader.on_element = [&](Json&& element, std::string& error) {
    auto record = read_record(element);
    if (!record) {
      error = std::move(record.error());
      return false;
    }
    stopped = !take(std::move(*record));
    return !stopped;
  };
  auto read = read_json_array(text, reader);
  if (stopped) return {};
  if (!read) return std::move(read.error());
  return {};
}

}  // namespace

std::expected<std::vector<DictationRecord>, std::string> parse_history(std::string_view text) {
  std::vector<DictationRecord> records;
  std::string error = read_history_records(text, [&records](DictationRecord&& r) {
    records.push_back(std::move(r));
    return true;
  });
  if (!error.empty()) return Err(std::move(error));
  return records;
}

HistoryRead parse_newest_history(std::string_view text, std::size_t limit) {
  HistoryRead out;
  out.error = read_history_records(text, [&out, limit](DictationRecord&& r) {
    if (out.records.size() >= limit) {
      out.left_out = true;  // the rest is older and never read
      return false;
    }
    if (within_record_bounds(r)) {
      out.records.push_back(std::move(r));
    } else {
      out.left_out = true;
    }
    return true;
  });
  if (!out.error.empty()) out.left_out = true;
  return out;
}

std::vector<DictationRecord> load_history(const std::filesystem::path& path, const std::filesystem::path& backup,
                                          SaveMutex* guard) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  // The newest records come first: a file larger than the bound is read for its start.
  auto text = read_stored_file(path, kMaxHistoryFileBytes, PastBound::keep_start);
  if (text && text->size() == kMaxHistoryFileBytes) drop_cut_character(*text);
  HistoryRead read;
  if (text) {
    read = parse_newest_history(*text);
    if (!read.error.empty()) {
      spdlog::warn("{} read up to an error ({}); the {} whole records before it are kept",
                   path.filename().string(), read.error, read.records.size());
    }
  } else {
    spdlog::warn("{} not read: {}", path.filename().string(), text.error());
    read.left_out = true;
  }
  if (!read.left_out) return std::move(read.records);
  // The next write would replace the file: keep it first, or keep every write away from it.
  if (keep_broken_copy(path, backup) == KeptCopy::failed) {
    spdlog::warn("{} could not be copied aside; it will not be replaced", path.filename().string());
    if (guard) guard->owe_backup(path, backup);
  }
  return std::move(read.records);
}

void insert_history_record(std::vector<DictationRecord>& history, DictationRecord record) {
  history.insert(history.begin(), std::move(record));
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

}  // namespace vl::state
