#include "core/state/history.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "common/fs.hpp"
#include "common/json_array_reader.hpp"
#include "core/lexicon/lexicon_store.hpp"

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

constexpr std::string_view kRecordKeys[] = {"id",           "timestamp",       "rawTranscript",
                                            "polishedText", "durationSeconds", "polishLatencyMs",
                                            "targetAppName", "mode",           "matchedTerms"};

}  // namespace

std::expected<std::vector<DictationRecord>, std::string> parse_history(std::string_view text) {
  if (!is_valid_utf8(text)) return Err(std::string("not valid UTF-8"));
  // The JSON library would skip a byte-order mark; the file format has none.
  if (text.starts_with(kBom)) return Err(std::string("unexpected byte-order mark"));
  std::vector<DictationRecord> records;
  JsonArrayReader reader;
  reader.element_keys = kRecordKeys;
  // A parsed tree would keep only one of two equal members: a repeat anywhere is an error.
  reader.on_repeated_key = [](std::size_t, std::string_view) { return RepeatedKey::fail; };
  reader.on_element = [&records](Json&& element, std::string& error) {
    auto record = read_record(element);
    if (!record) {
      error = std::move(record.error());
      return false;
    }
    records.push_back(std::move(*record));
    return true;
  };
  auto read = read_json_array(text, reader);
  if (!read) return Err(std::move(read.error()));
  return records;
}

std::vector<DictationRecord> load_history(const std::filesystem::path& path, const std::filesystem::path& backup,
                                          SaveMutex* guard) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_file(path);
  if (text) {
    auto records = parse_history(*text);
    if (records) return std::move(*records);
  }
  // The next write would replace the file: keep it first, or keep every write away from it.
  if (!copy_aside(path, backup)) {
    spdlog::warn("{} could not be copied aside; it will not be replaced", path.filename().string());
    if (guard) guard->owe_backup(path, backup);
  }
  return {};
}

void insert_history_record(std::vector<DictationRecord>& history, DictationRecord record) {
  history.insert(history.begin(), std::move(record));
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

}  // namespace vl::state
