// The codes Windows gives the printing keys of a layout.
//
// Windows names a printing key by what its layout makes of it: a letter key by the letter it
// types (on a German board the key at the US Y types z and is VK_Z), the number row by its
// digit, +, comma, - and . by their own codes wherever they sit, and the other keys by one
// of the OEM codes, which each layout hands out by its own table: the German ü is VK_OEM_1,
// the code of the US ; key, though it sits where the US board has [. The layouts whose
// tables are known here get them; on any other Latin layout a key typing US punctuation
// takes that key's code, and what is left goes by its place on the US board. Layouts of
// other scripts keep the US board's codes throughout, as Windows does.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

struct Place {
  std::string_view key;
  std::uint32_t vk;
};

// The US board: every printing key and the code Windows gives it there.
constexpr Place kUsPlaces[] = {
    {"TLDE", 0xC0}, {"AE01", '1'},  {"AE02", '2'},  {"AE03", '3'},  {"AE04", '4'},  {"AE05", '5'},  {"AE06", '6'},
    {"AE07", '7'},  {"AE08", '8'},  {"AE09", '9'},  {"AE10", '0'},  {"AE11", 0xBD}, {"AE12", 0xBB}, {"AD01", 'Q'},
    {"AD02", 'W'},  {"AD03", 'E'},  {"AD04", 'R'},  {"AD05", 'T'},  {"AD06", 'Y'},  {"AD07", 'U'},  {"AD08", 'I'},
    {"AD09", 'O'},  {"AD10", 'P'},  {"AD11", 0xDB}, {"AD12", 0xDD}, {"BKSL", 0xDC}, {"AC01", 'A'},  {"AC02", 'S'},
    {"AC03", 'D'},  {"AC04", 'F'},  {"AC05", 'G'},  {"AC06", 'H'},  {"AC07", 'J'},  {"AC08", 'K'},  {"AC09", 'L'},
    {"AC10", 0xBA}, {"AC11", 0xDE}, {"LSGT", 0xE2}, {"AB01", 'Z'},  {"AB02", 'X'},  {"AB03", 'C'},  {"AB04", 'V'},
    {"AB05", 'B'},  {"AB06", 'N'},  {"AB07", 'M'},  {"AB08", 0xBC}, {"AB09", 0xBE}, {"AB10", 0xBF},
};

// Windows' German and Spanish layouts share their OEM codes (ü and the Spanish ` key are
// VK_OEM_1, ö and ñ VK_OEM_3, ß and ' VK_OEM_4, ...).
constexpr Place kGermanSpanishPlaces[] = {
    {"TLDE", 0xDC}, {"AE11", 0xDB}, {"AE12", 0xDD}, {"AD11", 0xBA}, {"AD12", 0xBB},
    {"AC10", 0xC0}, {"AC11", 0xDE}, {"BKSL", 0xBF}, {"AB10", 0xBD},
};

// Windows' French layout (AZERTY): ² VK_OEM_7, ) VK_OEM_4, ^ VK_OEM_6, $ VK_OEM_1,
// ù VK_OEM_3, * VK_OEM_5, : VK_OEM_2, ! VK_OEM_8.
constexpr Place kFrenchPlaces[] = {
    {"TLDE", 0xDE}, {"AE11", 0xDB}, {"AE12", 0xBB}, {"AD11", 0xDD}, {"AD12", 0xBA}, {"AC11", 0xC0},
    {"BKSL", 0xDC}, {"AB07", 0xBC}, {"AB08", 0xBE}, {"AB09", 0xBF}, {"AB10", 0xDF},
};

std::uint32_t code_at(std::span<const Place> places, std::string_view key) {
  const auto it = std::find_if(places.begin(), places.end(), [&](const Place& p) { return p.key == key; });
  return it == places.end() ? kNoVirtualKey : it->vk;
}

bool is_printing_code(std::uint32_t vk) {
  return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || (vk >= 0xBA && vk <= 0xC0) ||
         (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

bool is_letter_code(std::uint32_t vk) { return vk >= 'A' && vk <= 'Z'; }

std::uint32_t letter_code(unsigned long sym) {
  if (sym >= XK_a && sym <= XK_z) return 'A' + static_cast<std::uint32_t>(sym - XK_a);
  if (sym >= XK_A && sym <= XK_Z) return 'A' + static_cast<std::uint32_t>(sym - XK_A);
  return kNoVirtualKey;
}

std::uint32_t punctuation_code(unsigned long sym) {
  switch (sym) {
    case XK_plus: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    default: return kNoVirtualKey;
  }
}

// The OEM code the US board gives the key of an ASCII punctuation character (US Dvorak keeps
// these with their characters).
std::uint32_t oem_code_of_character(unsigned long sym) {
  const std::uint32_t vk = keysym_to_vk(sym);
  return vk >= 0xBA && is_printing_code(vk) ? vk : kNoVirtualKey;
}

// Which of the known Windows tables the layout is, told by keys only it has where it has them.
std::span<const Place> windows_places(std::span<const LayoutKey> keys) {
  auto base_at = [&](std::string_view key) -> unsigned long {
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const LayoutKey& k) { return k.name == key; });
    return it == keys.end() ? NoSymbol : it->base;
  };
  const unsigned long ac10 = base_at("AC10");
  if (ac10 == XK_odiaeresis && base_at("AE11") == XK_ssharp) return kGermanSpanishPlaces;
  if (ac10 == XK_ntilde && base_at("AE12") == XK_exclamdown) return kGermanSpanishPlaces;
  if (ac10 == XK_m && base_at("AC11") == XK_ugrave && base_at("AE12") == XK_equal) return kFrenchPlaces;
  return {};
}

}  // namespace

void layout_virtual_keys(std::span<const LayoutKey> keys, std::span<std::uint32_t> codes) {
  std::fill(codes.begin(), codes.end(), kNoVirtualKey);
  keys = keys.first(std::min(keys.size(), codes.size()));
  // The printing keys: on the US board, and typing a character rather than acting as a
  // modifier, an editing key or a function key (a layout may put Esc where ` was).
  std::vector<bool> printing(keys.size(), false);
  int latin_letters = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t own = keysym_to_vk(keys[i].base);
    const std::uint32_t place = code_at(kUsPlaces, keys[i].name);
    printing[i] = keys[i].base != NoSymbol && place != kNoVirtualKey && (own == kNoVirtualKey || is_printing_code(own));
    if (printing[i] && is_letter_code(place) && letter_code(keys[i].base) != kNoVirtualKey) ++latin_letters;
  }
  // Each code goes to one key, the first rule first: a key that types a letter keeps that
  // letter even where a table would give its place an OEM code. A layout of another script
  // keeps the US board's codes throughout, its punctuation included.
  std::array<bool, 256> taken{};
  auto give = [&](std::size_t i, std::uint32_t vk) {
    if (codes[i] != kNoVirtualKey || vk == kNoVirtualKey || taken[vk]) return;
    codes[i] = vk;
    taken[vk] = true;
  };
  // Latin: most of the US letter keys type a Latin letter.
  const bool latin = latin_letters >= 13;
  const std::span<const Place> layout = latin ? windows_places(keys) : std::span<const Place>{};
  auto number_row = [](const LayoutKey& k) {
    const std::uint32_t vk = code_at(kUsPlaces, k.name);
    return vk >= '0' && vk <= '9' ? vk : kNoVirtualKey;
  };
  const std::function<std::uint32_t(const LayoutKey&)> rules[] = {
      [](const LayoutKey& k) { return letter_code(k.base); },
      number_row,
      [&](const LayoutKey& k) { return code_at(layout, k.name); },
      [](const LayoutKey& k) { return punctuation_code(k.base); },
      [](const LayoutKey& k) { return punctuation_code(k.shifted); },
      [](const LayoutKey& k) { return oem_code_of_character(k.base); },
  };
  for (const auto& rule : rules) {
    for (std::size_t i = 0; latin && i < keys.size(); ++i) {
      if (printing[i]) give(i, rule(keys[i]));
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (printing[i]) give(i, code_at(kUsPlaces, keys[i].name));
  }
  // Every other key by its own keysym, unless a printing key has that code.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (printing[i]) continue;
    const std::uint32_t vk = keysym_to_vk(keys[i].base);
    if (vk != kNoVirtualKey && !(is_printing_code(vk) && taken[vk])) codes[i] = vk;
  }
}

std::array<std::uint32_t, 256> keyboard_virtual_keys(Display* display) {
  std::array<std::uint32_t, 256> codes;
  codes.fill(kNoVirtualKey);
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return codes;
  XkbStateRec state{};
  if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys &&
      XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
    std::array<LayoutKey, 256> keys{};
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < 256; ++code) {
      const char* name = xkb->names->keys[code].name;
      unsigned int consumed = 0;
      KeySym base = NoSymbol, shifted = NoSymbol;
      // In the active group, alone (NumLock off: the keypad by its navigation keysyms) and with Shift.
      XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), XkbBuildCoreState(0, state.group), &consumed, &base);
      XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), XkbBuildCoreState(ShiftMask, state.group), &consumed,
                          &shifted);
      keys[code] = {std::string_view(name, strnlen(name, XkbKeyNameLength)), base, shifted};
    }
    layout_virtual_keys(keys, codes);
  }
  XkbFreeKeyboard(xkb, 0, True);
  return codes;
}

}  // namespace vl::platform
