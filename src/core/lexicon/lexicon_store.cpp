#include "core/lexicon/lexicon_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/json_array_reader.hpp"
#include "core/lexicon/phonetic.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::array<std::string_view, 6> kLabels = {"人名/称呼", "项目/技术", "标的/商业",
                                                     "纪要/备忘", "浏览高频",  "纠错自学习"};

std::string new_uuid() {
  // An id only has to be unique, not secret: a generator seeded once per thread from the
  // system spares a system call per entry, which a large import would otherwise make.
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

TimePoint now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace

// ---- derived keys ----

namespace {

std::uint64_t text_fingerprint(const LexiconEntry& e) {
  // FNV-1a over the term and the aliases, each closed by a NUL that no text holds.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xFF) * 1099511628211ULL;
  };
  mix(e.term);
  for (const auto& alias : e.aliases) mix(alias);
  return h;
}

}  // namespace

EntryKeys entry_keys(const LexiconEntry& e) {
  EntryKeys k;
  k.id = e.id;
  k.fingerprint = text_fingerprint(e);
  k.term_lower = unicode_lower(e.term);
  k.term_fuzzy = fuzzy_phonetic_key(e.term);
  k.alias_lower.reserve(e.aliases.size());
  k.alias_fuzzy.reserve(e.aliases.size());
  for (const auto& alias : e.aliases) {
    k.alias_lower.push_back(unicode_lower(alias));
    k.alias_fuzzy.push_back(fuzzy_phonetic_key(alias));
  }
  return k;
}

bool keys_match(const EntryKeys& keys, const LexiconEntry& e) {
  return keys.fingerprint == text_fingerprint(e) && keys.alias_lower.size() == e.aliases.size();
}

void LexiconStore::refresh_keys() {
  std::vector<EntryKeys> old = std::move(keys_);
  keys_.clear();
  keys_.reserve(entries_.size());
  std::vector<char> used(old.size(), 0);
  auto reuse = [&](std::size_t j, const LexiconEntry& e) {
    if (j >= old.size() || used[j] || old[j].id != e.id || !keys_match(old[j], e)) return false;
    used[j] = 1;
    keys_.push_back(std::move(old[j]));
    return true;
  };
  // Most writes change, add or remove a few entries: each entry's keys are looked for where
  // the previous entry's came from, and a few places further. Only a write that moved many
  // (an import's sort) needs an index of all the old keys, by a hash of the id.
  constexpr std::size_t kLookAhead = 4;
  constexpr std::size_t kMissesBeforeIndex = 16;
  std::unordered_map<std::size_t, std::size_t> old_position;
  const std::hash<std::string_view> id_hash;
  std::size_t next = 0, misses = 0;
  bool indexed = false;
  for (const LexiconEntry& e : entries_) {
    std::optional<std::size_t> found;
    for (std::size_t j = next; j < old.size() && j <= next + kLookAhead && !found; ++j)
      if (reuse(j, e)) found = j;
    if (!found && ++misses > kMissesBeforeIndex) {
      if (!indexed)
        for (std::size_t j = 0; j < old.size(); ++j)
          if (!used[j]) old_position.try_emplace(id_hash(old[j].id), j);
      indexed = true;
      if (auto it = old_position.find(id_hash(e.id)); it != old_position.end() && reuse(it->second, e))
        found = it->second;
    }
    if (found) {
      next = *found + 1;
    } else {
      keys_.push_back(entry_keys(e));
    }
  }
}

std::string_view category_label(LexiconCategory category) {
  return kLabels[static_cast<size_t>(category)];
}

std::expected<LexiconCategory, std::string> category_from_label(std::string_view label) {
  for (size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == label) return static_cast<LexiconCategory>(i);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`, `{}`, `{}`, `{}`", label,
                  kLabels[0], kLabels[1], kLabels[2], kLabels[3], kLabels[4], kLabels[5]));
}

// ---- createdAt ----

namespace {

// The "createdAt" text appended to `out`: a lexicon.json of a hundred thousand entries writes
// one per entry.
void append_created_at(std::string& out, TimePoint at) {
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                 unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const long long ns = hms.subseconds().count();
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      fmt::format_to(to, ".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      fmt::format_to(to, ".{:06}", ns / 1'000);
    else
      fmt::format_to(to, ".{:09}", ns);
  }
  out += 'Z';
}

}  // namespace

std::string format_created_at(TimePoint at) {
  std::string out;
  append_created_at(out, at);
  return out;
}

std::optional<TimePoint> parse_created_at(std::string_view t) {
  size_t pos = 0;
  auto digits = [&](size_t count) -> std::optional<int> {
    if (pos + count > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = t[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += count;
    return v;
  };
  auto expect = [&](std::string_view any_of) {
    if (pos < t.size() && any_of.find(t[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  auto y = digits(4);
  if (!y || !expect("-")) return std::nullopt;
  auto mo = digits(2);
  if (!mo || !expect("-")) return std::nullopt;
  auto d = digits(2);
  if (!d || !expect("Tt")) return std::nullopt;
  auto h = digits(2);
  if (!h || !expect(":")) return std::nullopt;
  auto mi = digits(2);
  if (!mi || !expect(":")) return std::nullopt;
  auto s = digits(2);
  if (!s) return std::nullopt;
  long long ns = 0;
  if (expect(".")) {
    size_t count = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (count < 9) ns = ns * 10 + (t[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 9; ++i) ns *= 10;
  }
  int offset_minutes = 0;
  if (!expect("Zz")) {
    if (pos >= t.size() || (t[pos] != '+' && t[pos] != '-')) return std::nullopt;
    const int sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (pos != t.size()) return std::nullopt;
  const year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const sys_seconds whole =
      sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - minutes{offset_minutes};
  // Nanosecond time points span only the years 1677 to 2262; a date outside would wrap.
  constexpr sys_seconds earliest = ceil<seconds>(TimePoint::min());
  constexpr sys_seconds latest = floor<seconds>(TimePoint::max()) - seconds{1};
  if (whole < earliest || whole > latest) return std::nullopt;
  return TimePoint{whole} + nanoseconds{ns};
}

// ---- JSON ----

Json lexicon_entry_to_json(const LexiconEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["term"] = e.term;
  j["aliases"] = e.aliases;
  j["phoneticKey"] = e.phonetic_key;
  j["category"] = std::string(category_label(e.category));
  j["weight"] = e.weight;
  j["hitCount"] = e.hit_count;
  j["createdAt"] = format_created_at(e.created_at);
  return j;
}

Json lexicon_entries_to_json(const std::vector<LexiconEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) array.push_back(lexicon_entry_to_json(e));
  return array;
}

namespace {

// A JSON string as json_dump writes it: quotes, backslashes and control characters escaped,
// everything else as it is. Text that is not well-formed UTF-8 goes through json_dump itself,
// which replaces the broken sequences.
void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out += json_dump(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

// One entry as lexicon_entry_to_json would dump it, written straight out: a lexicon of a
// hundred thousand entries is written several times faster than through a JSON tree.
// `pretty` gives the file's form (the object indented by two spaces inside the array), else
// the compact form of the snapshot.
void append_entry_json(std::string& out, const LexiconEntry& e, bool pretty) {
  const std::string_view nl1 = pretty ? "\n  " : "", nl2 = pretty ? "\n    " : "", nl3 = pretty ? "\n      " : "";
  const std::string_view colon = pretty ? ": " : ":";
  auto append_int = [&out](std::int32_t value) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  auto key = [&](std::string_view name, bool first) {
    if (!first) out += ',';
    out += nl2;
    out += '"';
    out += name;
    out += '"';
    out += colon;
  };
  out += '{';
  key("id", true);
  append_json_string(out, e.id);
  key("term", false);
  append_json_string(out, e.term);
  key("aliases", false);
  out += '[';
  for (std::size_t a = 0; a < e.aliases.size(); ++a) {
    if (a > 0) out += ',';
    out += nl3;
    append_json_string(out, e.aliases[a]);
  }
  if (!e.aliases.empty()) out += nl2;
  out += ']';
  key("phoneticKey", false);
  append_json_string(out, e.phonetic_key);
  key("category", false);
  append_json_string(out, category_label(e.category));
  key("weight", false);
  append_int(e.weight);
  key("hitCount", false);
  append_int(e.hit_count);
  key("createdAt", false);
  out += '"';
  append_created_at(out, e.created_at);
  out += '"';
  out += nl1;
  out += '}';
}

// The entries as lexicon_entries_to_json would dump them; `pretty` gives the file's form,
// else the compact form of the snapshot. Written into `out`, which flush(out, last) may take
// and empty after each entry and takes at the end (false from it stops the writing and is
// the answer).
template <class Flush>
bool write_lexicon_json(const std::vector<LexiconEntry>& entries, bool pretty, std::string& out, Flush flush) {
  if (entries.empty()) {
    out += "[]";
    return flush(out, true);
  }
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    if (pretty) out += "\n  ";
    append_entry_json(out, entries[i], pretty);
    if (!flush(out, false)) return false;
  }
  if (pretty) out += '\n';
  out += ']';
  return flush(out, true);
}

std::string lexicon_json_text(const std::vector<LexiconEntry>& entries, bool pretty) {
  // Sized once: a text of tens of megabytes that grows is copied each time it does.
  std::size_t size = 2;
  for (const LexiconEntry& e : entries) {
    size += (pretty ? 200 : 130) + e.id.size() + e.term.size() + e.phonetic_key.size();
    for (const auto& alias : e.aliases) size += alias.size() + (pretty ? 10 : 3);
  }
  std::string out;
  out.reserve(size);
  (void)write_lexicon_json(entries, pretty, out, [](const std::string&, bool) { return true; });
  return out;
}

// Everything an entry's JSON shows, as one number: equal numbers mean the same text.
std::uint64_t entry_print(const LexiconEntry& e) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::uint64_t v) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 31;
  };
  const std::hash<std::string_view> text;
  mix(text(e.id));
  mix(text(e.term));
  mix(e.aliases.size());
  for (const auto& alias : e.aliases) mix(text(alias));
  mix(text(e.phonetic_key));
  mix(static_cast<std::uint64_t>(e.category));
  mix(static_cast<std::uint32_t>(e.weight));
  mix(static_cast<std::uint32_t>(e.hit_count));
  mix(static_cast<std::uint64_t>(e.created_at.time_since_epoch().count()));
  return h;
}

}  // namespace

std::string lexicon_entry_text(const LexiconEntry& entry) {
  std::string out;
  out.reserve(200);
  append_entry_json(out, entry, false);
  return out;
}

std::string serialize_lexicon(const std::vector<LexiconEntry>& entries) { return lexicon_json_text(entries, true); }

std::string lexicon_entries_text(const std::vector<LexiconEntry>& entries) { return lexicon_json_text(entries, false); }

LexiconJson LexiconStore::json() const {
  std::lock_guard json_lock(json_mutex_);
  std::shared_lock lock(mutex_);
  const std::uint64_t revision = revision_.load();
  if (json_.elements && json_.revision == revision) return json_;
  // Made under the read lock: dictations only read the list, and a copy of a large lexicon
  // would cost more than finding the few entries a write changed.
  const SharedTexts empty;
  const SharedTexts& old = json_.elements ? *json_.elements : empty;
  auto elements = std::make_shared<SharedTexts>();
  elements->reserve(entries_.size());
  std::vector<std::uint64_t> prints;
  prints.reserve(entries_.size());
  // As for the keys, near the previous entry's first; then anywhere, through an index of
  // the old texts by their numbers, made at the first miss.
  std::unordered_map<std::uint64_t, std::size_t> old_position;
  constexpr std::size_t kLookAhead = 4;
  std::size_t next = 0;
  for (const LexiconEntry& e : entries_) {
    const std::uint64_t print = entry_print(e);
    std::optional<std::size_t> found;
    for (std::size_t j = next; j < old.size() && j <= next + kLookAhead && !found; ++j)
      if (json_prints_[j] == print) found = j;
    if (!found && !old.empty()) {
      if (old_position.empty())
        for (std::size_t j = 0; j < old.size(); ++j) old_position.try_emplace(json_prints_[j], j);
      if (auto it = old_position.find(print); it != old_position.end()) found = it->second;
    }
    if (found) {
      elements->push_back(old[*found]);
      next = *found + 1;
    } else {
      elements->push_back(std::make_shared<const std::string>(lexicon_entry_text(e)));
    }
    prints.push_back(print);
  }
  json_ = {revision, std::move(elements)};
  json_prints_ = std::move(prints);
  return json_;
}

namespace {

std::optional<std::int32_t> read_int32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() ||
        i > std::numeric_limits<std::int32_t>::max())
      return {};
    return static_cast<std::int32_t>(i);
  }
  return {};
}

// Reads one field into `e` by its position in the file's key order; false when the value
// has the wrong type (null included).
// Texts are moved out of `v`, which the caller no longer needs.
bool read_field(size_t index, Json& v, LexiconEntry& e) {
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      e.id = std::move(v.get_ref<std::string&>());
      return true;
    case 1:
      if (!v.is_string()) return false;
      e.term = std::move(v.get_ref<std::string&>());
      return true;
    case 2:
      if (!v.is_array()) return false;
      e.aliases.clear();
      for (auto& a : v) {
        if (!a.is_string()) return false;
        e.aliases.push_back(std::move(a.get_ref<std::string&>()));
      }
      return true;
    case 3:
      if (!v.is_string()) return false;
      e.phonetic_key = std::move(v.get_ref<std::string&>());
      return true;
    case 4: {
      if (!v.is_string()) return false;
      auto c = category_from_label(v.get_ref<const std::string&>());
      if (!c) return false;
      e.category = *c;
      return true;
    }
    case 5: {
      auto w = read_int32(v);
      if (!w) return false;
      e.weight = *w;
      return true;
    }
    case 6: {
      auto h = read_int32(v);
      if (!h) return false;
      e.hit_count = *h;
      return true;
    }
    case 7: {
      if (!v.is_string()) return false;
      auto t = parse_created_at(v.get_ref<const std::string&>());
      if (!t) return false;
      e.created_at = *t;
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 8> kKeys = {"id",       "term",   "aliases",  "phoneticKey",
                                                   "category", "weight", "hitCount", "createdAt"};

// One array element as an entry (object or positional array form); nullopt when invalid.
std::optional<LexiconEntry> entry_from_json(Json& element, TimePoint now) {
  LexiconEntry e;
  e.created_at = now;
  if (element.is_object()) {
    if (!element.contains("id") || !element.contains("term")) return std::nullopt;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = element.find(std::string(kKeys[i]));
      if (it != element.end() && !read_field(i, *it, e)) return std::nullopt;
    }
    return e;
  }
  if (element.is_array()) {
    if (element.size() < 2 || element.size() > kKeys.size()) return std::nullopt;
    for (size_t i = 0; i < element.size(); ++i)
      if (!read_field(i, element[i], e)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// Brings a read entry within the bounds every edit keeps; false when something had to change.
bool within_entry_bounds(LexiconEntry& e) {
  bool whole = true;
  if (e.id.size() > kMaxEntryIdBytes) {
    e.id = new_uuid();
    whole = false;
  }
  if (std::size_t count = e.aliases.size(); (e.aliases = bounded_aliases(std::move(e.aliases))).size() != count)
    whole = false;
  // The key is made from the term; an empty or oversized one is simply made again.
  if (e.phonetic_key.empty() || e.phonetic_key.size() > kMaxEntryTextBytes) {
    whole = whole && e.phonetic_key.empty();
    e.phonetic_key = phonetic_key(e.term);
  }
  return whole;
}

struct ParsedLexicon {
  std::vector<LexiconEntry> entries;  // usable entries, terms trimmed, keys filled in
  std::size_t elements = 0;           // array elements seen
  bool skipped = false;               // some element could not be used
};

// The text as one JSON array of entries, read in one linear pass; nullopt when it is not
// one. Element objects with a repeated entry key are skipped, since a parse would otherwise
// silently keep one of the two values.
std::optional<ParsedLexicon> parse_lexicon_array(std::string_view text, TimePoint now) {
  // The parser skips a UTF-8 byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ParsedLexicon out;
  JsonArrayReader reader;
  reader.element_keys = kKeys;
  // Only the entry's own keys count: unknown keys are ignored, repeated or not.
  reader.on_repeated_key = [](std::size_t depth, std::string_view key) {
    return depth == 1 && std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end() ? RepeatedKey::drop_element
                                                                                   : RepeatedKey::ignore;
  };
  reader.on_element = [&out, now](Json&& element, std::string&) {
    auto e = entry_from_json(element, now);
    if (e) e->term = std::string(trim_white_space(e->term));
    if (!e || e->term.empty() || e->term.size() > kMaxEntryTextBytes ||
        out.entries.size() >= kMaxLexiconEntries) {
      out.skipped = true;
      return true;
    }
    if (!within_entry_bounds(*e)) out.skipped = true;
    out.entries.push_back(std::move(*e));
    return true;
  };
  auto read = read_json_array(text, reader);
  if (!read) return std::nullopt;
  out.elements = read->elements;
  if (read->dropped > 0) out.skipped = true;
  return out;
}

fs::path backup_path(const LexiconStore& store) {
  return store.path().parent_path() / std::string(kLexiconBackupName);
}

// Keeps the file the loaded entries are about to replace; when no copy can be made, the
// store's saves wait until one can, so the user's only copy is never overwritten.
void keep_backup(LexiconStore& store, const fs::path& path) {
  if (store.path().parent_path().empty()) return;
  if (keep_broken_copy(path, backup_path(store)) != KeptCopy::failed) return;
  spdlog::warn("load_lexicon: {} could not be copied aside; it will not be replaced", path.filename().string());
  store.save_mutex().owe_backup(path, backup_path(store));
}

}  // namespace

LexiconLoadOutcome load_lexicon(LexiconStore& store) { return load_lexicon(store, now_utc()); }

LexiconLoadOutcome load_lexicon(LexiconStore& store, TimePoint now) {
  const fs::path& path = store.path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    store.replace_entries(default_lexicon_entries());
    (void)save_lexicon(store);
    return LexiconLoadOutcome::DefaultsSaved;
  }
  auto text = read_stored_file(path, kMaxLexiconFileBytes);
  if (!text) spdlog::warn("load_lexicon: {} not read: {}", path.filename().string(), text.error());
  if (!text || !is_valid_utf8(*text)) {
    // Defaults live in memory only and the next save replaces the file: keep the user's
    // bytes first, whatever they are (a folder of that name can never be copied, so nothing
    // is ever written over it).
    keep_backup(store, path);
    store.replace_entries(default_lexicon_entries());
    return LexiconLoadOutcome::DefaultsUnreadable;
  }
  if (text->empty()) {
    store.replace_entries(default_lexicon_entries());
    (void)save_lexicon(store);
    return LexiconLoadOutcome::DefaultsSaved;
  }
  auto parsed = parse_lexicon_array(*text, now);
  if (!parsed) {
    keep_backup(store, path);
    store.replace_entries(default_lexicon_entries());
    return LexiconLoadOutcome::DefaultsCorrupt;
  }
  if (parsed->entries.empty()) {
    // A bare "[]" holds nothing worth keeping; writing it would only destroy an earlier
    // backup of real entries.
    if (parsed->elements > 0) keep_backup(store, path);
    store.replace_entries(default_lexicon_entries());
    return LexiconLoadOutcome::DefaultsCorrupt;
  }
  // The next save writes only what was readable: keep the original with the skipped ones.
  if (parsed->skipped) keep_backup(store, path);
  store.replace_entries(std::move(parsed->entries));
  return parsed->skipped ? LexiconLoadOutcome::LoadedSomeSkipped : LexiconLoadOutcome::Loaded;
}

std::expected<void, std::string> save_lexicon(const LexiconStore& store, HeldWarnings* held) {
  const auto write_entries = [&store]() -> std::expected<void, std::string> {
    std::error_code ec;
    if (!store.path().parent_path().empty()) fs::create_directories(store.path().parent_path(), ec);
    // The list is copied under the read lock and written out after it, a piece at a time: the
    // whole text (tens of megabytes at a hundred thousand entries) would cost as much again in
    // fresh memory to fault in, and nothing waits for the lock while the file is written.
    const std::vector<LexiconEntry> entries =
        store.with_read([](const std::vector<LexiconEntry>& list) { return list; });
    return write_file_atomic_pieces(store.path(), [&entries](const PieceWriter& write) {
      constexpr std::size_t kPiece = 256 * 1024;
      std::string piece;
      piece.reserve(kPiece + 64 * 1024);
      return write_lexicon_json(entries, true, piece, [&write](std::string& text, bool last) {
        if (text.size() < kPiece && !last) return true;
        const bool written = write(text);
        text.clear();
        return written;
      });
    });
  };
  auto result = store.save_mutex().save(write_entries, held);
  if (!result) warn_or_hold(held, fmt::format("save_lexicon: {}", result.error()));
  return result;
}

std::vector<std::string> bounded_aliases(std::vector<std::string> aliases) {
  std::size_t kept = 0;
  std::size_t bytes = 0;
  while (kept < aliases.size() && kept < kMaxEntryAliases && bytes + aliases[kept].size() <= kMaxEntryAliasBytes)
    bytes += aliases[kept++].size();
  aliases.resize(kept);
  return aliases;
}

LexiconEntry new_lexicon_entry(std::string_view term, const std::vector<std::string>& aliases,
                               std::string phonetic_key, LexiconCategory category,
                               std::int32_t weight) {
  LexiconEntry e;
  e.id = new_uuid();
  e.term = std::string(trim_white_space(term));
  for (const auto& alias : aliases) {
    std::string_view trimmed = trim_white_space(alias);
    if (!trimmed.empty()) e.aliases.emplace_back(trimmed);
  }
  e.aliases = bounded_aliases(std::move(e.aliases));
  e.phonetic_key = std::move(phonetic_key);
  e.category = category;
  e.weight = weight;
  e.hit_count = 0;
  e.created_at = now_utc();
  return e;
}

std::vector<LexiconEntry> default_lexicon_entries() {
  std::vector<LexiconEntry> out;
  out.push_back(new_lexicon_entry("DeepSeek", {"迪普西克", "deep seek"}, phonetic_key("DeepSeek"),
                                  LexiconCategory::ProjectTech, 5));
  out.push_back(new_lexicon_entry("Vocalith", {"voca lith", "沃卡利"}, phonetic_key("Vocalith"),
                                  LexiconCategory::ProjectTech, 5));
  return out;
}

}  // namespace vl::lexicon
