/*
 * Writes warnings to spdlog now or later, passing each text as an argument so its braces print
 * literally.
 */
#include "common/held_warnings.hpp"

#include <spdlog/spdlog.h>

namespace vl {

void HeldWarnings::log() {
  for (const auto& line : lines_) spdlog::warn("{}", line);
  lines_.clear();
}

void warn_or_hold(HeldWarnings* held, std::string line) {
  if (held) {
    held->add(std::move(line));
  } else {
    spdlog::warn("{}", line);
  }
}

}  // namespace vl
