// Strict reading of the small JSON records the cloud service and the version manifest send:
// the whole body must be one JSON value (white space around it allowed), a member given twice
// makes it unreadable, and members are read with exact types. Failures are descriptions in
// the reader's own words ("missing field `user`"), placed into the callers' user texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::cloud {

// Parses `body` as exactly one JSON value; fails on a syntax error, trailing text or a
// member repeated inside one object. Never throws. The description is cut to
// kMaxOutsideMessageBytes, since the reader quotes the text it stopped in.
std::expected<Json, std::string> parse_strict(std::string_view body);

// The bound of a text member that its caller cuts itself (a refusal's message).
inline constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);

// Reads the members of one JSON object by name with exact types. Every getter fails with a
// description prefixed by the member's name; `record` names the record in type errors. A text
// longer than its `max_bytes` fails too.
class MemberReader {
 public:
  // Fails unless `value` is an object.
  static std::expected<MemberReader, std::string> of(const Json& value, std::string_view record);

  // Required members: missing, null or another type fails.
  std::expected<std::string, std::string> text(std::string_view name, std::size_t max_bytes) const;
  std::expected<bool, std::string> boolean(std::string_view name) const;
  std::expected<double, std::string> number(std::string_view name) const;  // integers accepted
  std::expected<const Json*, std::string> object(std::string_view name) const;

  // Optional members with a default when missing; null and other types fail.
  std::expected<std::string, std::string> text_or(std::string_view name, std::string fallback,
                                                  std::size_t max_bytes) const;
  std::expected<bool, std::string> boolean_or(std::string_view name, bool fallback) const;
  std::expected<double, std::string> number_or(std::string_view name, double fallback) const;
  // Whole numbers only (no fraction or exponent) within the type's range.
  std::expected<std::int64_t, std::string> i64_or(std::string_view name, std::int64_t fallback) const;
  std::expected<std::uint64_t, std::string> u64_or(std::string_view name, std::uint64_t fallback) const;

  // Members that may be missing or null (both read as nullopt).
  std::expected<std::optional<std::string>, std::string> nullable_text(std::string_view name,
                                                                      std::size_t max_bytes) const;
  std::expected<const Json*, std::string> nullable_object(std::string_view name) const;  // nullptr for none

 private:
  MemberReader(const Json& object, std::string_view record) : object_(&object), record_(record) {}
  const Json* find(std::string_view name) const;
  const Json* object_;
  std::string record_;
};

}  // namespace vl::cloud

// Inside a reader returning std::expected<T, std::string>: assigns the value of the expected
// `expr` to `out`, or returns its error.
#define VL_READ_MEMBER(out, expr)                                       \
  do {                                                                  \
    auto vl_member = (expr);                                            \
    if (!vl_member) return std::unexpected(std::move(vl_member.error())); \
    out = std::move(*vl_member);                                        \
  } while (0)
