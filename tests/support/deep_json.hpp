// JSON texts nested far deeper than any file the program writes, for the tables of hostile
// stored files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vl::test {

// `depth` arrays inside one another, around `inner`: [[[inner]]].
inline std::string deep_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` objects inside one another, each with the one member "a": {"a":{"a":1}}.
inline std::string deep_objects(std::size_t depth) {
  std::string out;
  out.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += '1';
  out.append(depth, '}');
  return out;
}

}  // namespace vl::test
