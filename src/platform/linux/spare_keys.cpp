/*
 * Picks the keycodes that can serve as spares from a flat keyboard mapping of `per` keysyms a row:
 * empty rows, and rows listed in `left_over` that still hold a single spare keysym.
 */
#include <algorithm>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/typing_plan.hpp"

namespace vl::platform {

std::vector<SpareKey> choose_spare_keys(std::span<const unsigned long> mapping, int per, int min_keycode,
                                        std::span<const unsigned int> left_over) {
  std::vector<SpareKey> out;
  if (per <= 0) return out;
  const auto rows = mapping.size() / static_cast<std::size_t>(per);
  for (std::size_t row = 0; row < rows; ++row) {
    const auto keycode = static_cast<unsigned int>(min_keycode) + static_cast<unsigned int>(row);
    if (keycode == 8) continue;
    const auto syms = mapping.subspan(row * static_cast<std::size_t>(per), static_cast<std::size_t>(per));
    unsigned long held = 0;
    bool one_keysym = true;
    // Zeros don't count, so a row of {a, 0, a, 0} holds one keysym, while {a, b} holds two and is
    // passed over.
    for (unsigned long sym : syms) {
      if (sym == 0) continue;
      if (held != 0 && sym != held) one_keysym = false;
      held = sym;
    }
    if (held == 0) {
      out.push_back({keycode, 0});
    } else if (one_keysym && is_spare_keysym(held) &&
               std::find(left_over.begin(), left_over.end(), keycode) != left_over.end()) {
      out.push_back({keycode, held});
    }
  }
  return out;
}

}  // namespace vl::platform
