#include "common/text.hpp"

namespace vl::polish {

std::string head_chars(std::string_view text, std::size_t n) {
  auto cps = to_code_points(text);
  if (cps.size() <= n) return std::string(text);
  return to_utf8(std::u32string_view(cps).substr(0, n));
}

std::string tail_chars(std::string_view text, std::size_t n) {
  auto cps = to_code_points(text);
  if (cps.size() <= n) return std::string(text);
  return to_utf8(std::u32string_view(cps).substr(cps.size() - n));
}

}  // namespace vl::polish
