#include "common/json_array_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "common/settings_enums.hpp"

namespace vl {
namespace {

// The keys seen in one object: a short list while the object is small, a hash set beyond,
// so an object with a million members still costs linear time.
class KeySet {
 public:
  // False when `key` was already there.
  bool insert(const std::string& key) {
    if (large_.empty()) {
      if (std::find(small_.begin(), small_.end(), key) != small_.end()) return false;
      if (small_.size() < 16) {
        small_.push_back(key);
        return true;
      }
      large_.insert(small_.begin(), small_.end());
      small_.clear();
    }
    return large_.insert(key).second;
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string> large_;
};

// One open object or array inside the current element.
struct Frame {
  Json value;
  bool build = true;       // false: parsed for syntax and repeats only
  bool skip_next = false;  // the member value that follows is not built
  bool repeated = false;   // the pending key occurred before in this object
  std::string key;
  KeySet keys;
};

class Handler {
 public:
  explicit Handler(const JsonArrayReader& reader) : reader_(reader) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  // Copied, not moved: the lexer keeps its grown buffer for the next token.
  bool string(Json::string_t& v) { return put(Json(v)); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) {
    if (!root_open_) {
      root_open_ = true;
      return true;
    }
    return open(Json::array());
  }

  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    f.repeated = !f.keys.insert(k);
    if (f.repeated) {
      const RepeatedKey verdict =
          reader_.on_repeated_key ? reader_.on_repeated_key(frames_.size(), k) : RepeatedKey::ignore;
      if (verdict == RepeatedKey::fail) return fail(fmt::format("duplicate field `{}`", k));
      if (verdict == RepeatedKey::drop_element) element_dropped_ = true;
    }
    f.skip_next = frames_.size() == 1 && !reader_.element_keys.empty() &&
                  std::find(reader_.element_keys.begin(), reader_.element_keys.end(), k) ==
                      reader_.element_keys.end();
    f.key = std::move(k);
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() {
    if (frames_.empty()) return true;  // the end of the file's array
    return close();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return fail(fmt::format("malformed JSON near byte {}", position));
  }

  const std::string& error() const { return error_; }
  const JsonArrayReadResult& result() const { return result_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Any value before the array opened is the whole document: not an array.
  bool not_a_sequence(const Json& value) {
    return fail(fmt::format("invalid type: {}, expected a sequence", json_type_text(value)));
  }

  bool open(Json container) {
    if (!root_open_) return not_a_sequence(container);
    if (frames_.size() + 2 > reader_.max_depth) return fail(fmt::format("nested deeper than {} levels", reader_.max_depth));
    bool build = true;
    if (!frames_.empty()) build = frames_.back().build && !frames_.back().skip_next;
    frames_.push_back(Frame{std::move(container), build});
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(done));
  }

  bool put(Json&& value) {
    if (!root_open_) return not_a_sequence(value);
    if (frames_.empty()) return finish_element(std::move(value));
    Frame& f = frames_.back();
    if (!f.build || f.skip_next) return true;
    if (!f.value.is_object()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(value));
    } else if (f.repeated) {
      f.value[f.key] = std::move(value);  // the later value stands
    } else {
      // The key is known to be new: append without the ordered map's linear search.
      auto& members = static_cast<Json::object_t::Container&>(f.value.get_ref<Json::object_t&>());
      members.emplace_back(std::move(f.key), std::move(value));
    }
    return true;
  }

  bool finish_element(Json&& element) {
    ++result_.elements;
    if (element_dropped_) {
      element_dropped_ = false;
      ++result_.dropped;
      return true;
    }
    std::string message;
    if (reader_.on_element && !reader_.on_element(std::move(element), message))
      return fail(message.empty() ? std::string("element rejected") : std::move(message));
    return true;
  }

  const JsonArrayReader& reader_;
  bool root_open_ = false;
  bool element_dropped_ = false;
  std::vector<Frame> frames_;
  JsonArrayReadResult result_;
  std::string error_;
};

}  // namespace

std::expected<JsonArrayReadResult, std::string> read_json_array(std::string_view text,
                                                                const JsonArrayReader& reader) {
  Handler handler(reader);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &handler, Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("malformed JSON: ") + e.what());
  }
  if (!ok) return std::unexpected(handler.error().empty() ? std::string("malformed JSON") : handler.error());
  return handler.result();
}

}  // namespace vl
