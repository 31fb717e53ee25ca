/*
 * Tests layout_virtual_keys, which gives a whole keyboard its virtual-key codes from each key's
 * name and its plain and shifted symbols. Every check starts from a US board built here,
 * overwrites or adds some keys, and translates the result in codes_of(), which returns the codes
 * by key name. One test compares selected keys of several national layouts and then checks that
 * codes are not shared; the other adds or changes single keys and checks what code they end up
 * with.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

// One key as X describes it: its position name, then the keysyms typed without and with Shift.
// Zero means no symbol at that level.
struct Key {
  std::string name;
  unsigned long base = 0;
  unsigned long shifted = 0;
};

// Position names have a two-digit column, so the number is padded: ("AE", 1) gives "AE01" and
// ("AD", 12) gives "AD12". An unpadded name would match no key of the board, and codes_of() would
// add it as a new one.
std::string key_name(const char* row, int n) { return std::string(row) + (n < 10 ? "0" : "") + std::to_string(n); }

// The US board's printing keys, and a few keys beside them.
std::vector<Key> us_board() {
  std::vector<Key> keys = {
      {"TLDE", XK_grave, XK_asciitilde},   {"AE01", XK_1, XK_exclam},          {"AE02", XK_2, XK_at},
      {"AE03", XK_3, XK_numbersign},       {"AE04", XK_4, XK_dollar},          {"AE05", XK_5, XK_percent},
      {"AE06", XK_6, XK_asciicircum},      {"AE07", XK_7, XK_ampersand},       {"AE08", XK_8, XK_asterisk},
      {"AE09", XK_9, XK_parenleft},        {"AE10", XK_0, XK_parenright},      {"AE11", XK_minus, XK_underscore},
      {"AE12", XK_equal, XK_plus},         {"AD11", XK_bracketleft, XK_braceleft},
      {"AD12", XK_bracketright, XK_braceright},                                {"BKSL", XK_backslash, XK_bar},
      {"AC10", XK_semicolon, XK_colon},    {"AC11", XK_apostrophe, XK_quotedbl},
      {"LSGT", XK_less, XK_greater},       {"AB08", XK_comma, XK_less},        {"AB09", XK_period, XK_greater},
      {"AB10", XK_slash, XK_question},     {"RTRN", XK_Return, 0},             {"KPEN", XK_KP_Enter, 0},
      {"LCTL", XK_Control_L, 0},           {"SPCE", XK_space, 0},              {"KP7", XK_KP_Home, XK_KP_7},
  };
  // Letters are listed from column 1, so the index in the string plus one is the column: 'q' at
  // index 0 is AD01 and 'p' at index 9 is AD10.
  const std::pair<const char*, const char*> rows[] = {{"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}};
  for (auto [row, letters] : rows) {
    for (int i = 0; letters[i]; ++i) {
      const unsigned long sym = static_cast<unsigned long>(letters[i]);
      // Latin letter keysyms equal their ASCII codes, where the capital lies 0x20 below the small
      // letter: 'q' is 0x71 and 'Q' is 0x51.
      keys.push_back({key_name(row, i + 1), sym, sym - 0x20});
    }
  }
  return keys;
}

// The board with some keys changed, translated; the codes by key name.
std::map<std::string, std::uint32_t> codes_of(const std::vector<Key>& changes) {
  // A new US board for each call, so the changes of one layout never reach the next.
  std::vector<Key> board = us_board();
  for (const Key& change : changes) {
    // A change replaces the whole entry of the same name, shifted symbol included. A name the
    // board lacks is added at the end, which is how the tests bring in extra keys such as I254.
    auto it = std::find_if(board.begin(), board.end(), [&](const Key& k) { return k.name == change.name; });
    if (it == board.end()) {
      board.push_back(change);
    } else {
      *it = change;
    }
  }
  std::vector<LayoutKey> keys;
  for (const Key& k : board) keys.push_back({k.name, k.base, k.shifted});
  // The codes come back by position, so this needs one slot per key. Keys, codes and board keep
  // the same order, and index i below joins a name to its code.
  std::vector<std::uint32_t> codes(keys.size());
  layout_virtual_keys(keys, codes);
  std::map<std::string, std::uint32_t> by_name;
  for (std::size_t i = 0; i < keys.size(); ++i) by_name[board[i].name] = codes[i];
  return by_name;
}

// Fills the letter positions with 12 + 11 + 9 consecutive keysyms starting at XK_Cyrillic_a. This
// is not the order of a real Russian keyboard; the expected codes follow the position alone, so
// AD01 must be 'Q' whatever letter it types.
std::vector<Key> cyrillic_letters() {
  std::vector<Key> keys;
  const std::pair<const char*, int> rows[] = {{"AD", 12}, {"AC", 11}, {"AB", 9}};
  unsigned long sym = XK_Cyrillic_a;
  for (auto [row, count] : rows) {
    // Here the shifted keysym lies 0x20 above the plain one, the opposite of the Latin letters.
    for (int i = 1; i <= count; ++i, ++sym) keys.push_back({key_name(row, i), sym, sym + 0x20});
  }
  // The one key with a symbol known from the US board. It must keep 0xBF, its own US code, and not
  // take 0xBE from AB09, where the US full stop sits.
  keys.push_back({"AB10", XK_period, XK_comma});
  return keys;
}

// Unlike the Cyrillic board, these keys type Latin symbols, so codes move with them: AC10 types
// 's' and gets 'S'. The three rows leave the shifted symbol at zero, so their codes have to come
// from the plain one.
std::vector<Key> dvorak() {
  std::vector<Key> keys = {{"AE11", XK_bracketleft, XK_braceleft}, {"AE12", XK_bracketright, XK_braceright}};
  const std::pair<const char*, std::vector<unsigned long>> rows[] = {
      {"AD", {XK_apostrophe, XK_comma, XK_period, 'p', 'y', 'f', 'g', 'c', 'r', 'l', XK_slash, XK_equal}},
      {"AC", {'a', 'o', 'e', 'u', 'i', 'd', 'h', 't', 'n', 's', XK_minus}},
      {"AB", {XK_semicolon, 'q', 'j', 'k', 'x', 'b', 'm', 'w', 'v', 'z'}},
  };
  for (const auto& [row, syms] : rows) {
    for (std::size_t i = 0; i < syms.size(); ++i) keys.push_back({key_name(row, static_cast<int>(i) + 1), syms[i], 0});
  }
  return keys;
}

// A layout as its differences from the US board, with the codes expected of chosen keys. Keys not
// listed in codes are still covered by the check for shared codes.
struct Layout {
  const char* name;
  std::vector<Key> changes;
  std::vector<std::pair<const char*, std::uint32_t>> codes;
};

// The codes Windows gives these keys on its layouts of the same name.
const Layout kLayouts[] = {
    {"us", {}, {{"TLDE", 0xC0}, {"AE11", 0xBD}, {"AE12", 0xBB}, {"AD11", 0xDB}, {"AC10", 0xBA}, {"LSGT", 0xE2},
                {"AB10", 0xBF}, {"AB01", 'Z'}, {"AE01", '1'}}},
    {"de",
     {{"TLDE", XK_dead_circumflex, XK_degree},  {"AE02", XK_2, XK_quotedbl},     {"AE03", XK_3, XK_section},
      {"AE07", XK_7, XK_slash},                 {"AE10", XK_0, XK_equal},        {"AE11", XK_ssharp, XK_question},
      {"AE12", XK_dead_acute, XK_dead_grave},   {"AD06", XK_z, XK_Z},            {"AD11", XK_udiaeresis, XK_Udiaeresis},
      {"AD12", XK_plus, XK_asterisk},           {"BKSL", XK_numbersign, XK_apostrophe},
      {"AC10", XK_odiaeresis, XK_Odiaeresis},   {"AC11", XK_adiaeresis, XK_Adiaeresis},
      {"AB01", XK_y, XK_Y},                     {"AB08", XK_comma, XK_semicolon}, {"AB09", XK_period, XK_colon},
      {"AB10", XK_minus, XK_underscore}},
     {{"TLDE", 0xDC}, {"AE07", '7'}, {"AE10", '0'}, {"AE11", 0xDB}, {"AE12", 0xDD}, {"AD06", 'Z'}, {"AB01", 'Y'},
      {"AD11", 0xBA}, {"AD12", 0xBB}, {"BKSL", 0xBF}, {"AC10", 0xC0}, {"AC11", 0xDE}, {"LSGT", 0xE2},
      {"AB08", 0xBC}, {"AB09", 0xBE}, {"AB10", 0xBD}}},
    {"fr",
     {{"TLDE", XK_twosuperior, 0},          {"AE01", XK_ampersand, XK_1},   {"AE02", XK_eacute, XK_2},
      {"AE03", XK_quotedbl, XK_3},          {"AE04", XK_apostrophe, XK_4},  {"AE05", XK_parenleft, XK_5},
      {"AE06", XK_minus, XK_6},             {"AE07", XK_egrave, XK_7},      {"AE08", XK_underscore, XK_8},
      {"AE09", XK_ccedilla, XK_9},          {"AE10", XK_agrave, XK_0},      {"AE11", XK_parenright, XK_degree},
      {"AE12", XK_equal, XK_plus},          {"AD01", XK_a, XK_A},           {"AD02", XK_z, XK_Z},
      {"AD11", XK_dead_circumflex, XK_dead_diaeresis},                       {"AD12", XK_dollar, XK_sterling},
      {"AC01", XK_q, XK_Q},                 {"AC10", XK_m, XK_M},           {"AC11", XK_ugrave, XK_percent},
      {"BKSL", XK_asterisk, XK_mu},         {"AB01", XK_w, XK_W},           {"AB07", XK_comma, XK_question},
      {"AB08", XK_semicolon, XK_period},    {"AB09", XK_colon, XK_slash},   {"AB10", XK_exclam, XK_section}},
     {{"TLDE", 0xDE}, {"AE01", '1'}, {"AE02", '2'}, {"AE06", '6'}, {"AE07", '7'}, {"AE09", '9'}, {"AE10", '0'},
      {"AE11", 0xDB}, {"AE12", 0xBB}, {"AD01", 'A'}, {"AD02", 'Z'}, {"AC01", 'Q'}, {"AC10", 'M'}, {"AB01", 'W'},
      {"AD11", 0xDD}, {"AD12", 0xBA}, {"AC11", 0xC0}, {"BKSL", 0xDC}, {"LSGT", 0xE2}, {"AB07", 0xBC},
      {"AB08", 0xBE}, {"AB09", 0xBF}, {"AB10", 0xDF}}},
    {"es",
     {{"TLDE", XK_masculine, XK_ordfeminine},   {"AE03", XK_3, XK_periodcentered}, {"AE11", XK_apostrophe, XK_question},
      {"AE12", XK_exclamdown, XK_questiondown}, {"AD11", XK_dead_grave, XK_dead_circumflex},
      {"AD12", XK_plus, XK_asterisk},           {"BKSL", XK_ccedilla, XK_Ccedilla},
      {"AC10", XK_ntilde, XK_Ntilde},           {"AC11", XK_dead_acute, XK_dead_diaeresis},
      {"AB08", XK_comma, XK_semicolon},         {"AB09", XK_period, XK_colon},   {"AB10", XK_minus, XK_underscore}},
     {{"TLDE", 0xDC}, {"AE11", 0xDB}, {"AE12", 0xDD}, {"AD11", 0xBA}, {"AD12", 0xBB}, {"BKSL", 0xBF},
      {"AC10", 0xC0}, {"AC11", 0xDE}, {"LSGT", 0xE2}, {"AB08", 0xBC}, {"AB09", 0xBE}, {"AB10", 0xBD},
      {"AD06", 'Y'}}},
    // Another script: every key keeps its US code, the full stop's key too.
    {"ru", cyrillic_letters(),
     {{"AD01", 'Q'}, {"AC10", 0xBA}, {"AC11", 0xDE}, {"AD11", 0xDB}, {"AB07", 'M'}, {"AB09", 0xBE}, {"AB10", 0xBF}}},
    // US Dvorak: the punctuation keeps its code where it moved.
    {"us dvorak", dvorak(),
     {{"AE11", 0xDB}, {"AE12", 0xDD}, {"AD01", 0xDE}, {"AD02", 0xBC}, {"AD03", 0xBE}, {"AD11", 0xBF}, {"AD12", 0xBB},
      {"AC10", 'S'}, {"AC11", 0xBD}, {"AB01", 0xBA}, {"AB10", 'Z'}}},
};

TEST(LayoutVirtualKeys, EachPrintingKeyGetsTheCodeWindowsGivesItOnThatLayout) {
  for (const Layout& layout : kLayouts) {
    const auto codes = codes_of(layout.changes);
    // The shifted symbol can decide as well: French AE01 types & plain and 1 with Shift, and its
    // code must be '1'.
    for (auto [key, vk] : layout.codes) {
      EXPECT_EQ(codes.at(key), vk) << layout.name << " " << key;
    }
    // The keys beside the board keep their own codes.
    EXPECT_EQ(codes.at("RTRN"), 0x0Du) << layout.name;
    EXPECT_EQ(codes.at("KPEN"), 0x0Du) << layout.name << ": keypad Enter is Enter";
    EXPECT_EQ(codes.at("LCTL"), 0xA2u) << layout.name;
    EXPECT_EQ(codes.at("KP7"), 0x67u) << layout.name;
    // A combination grabs every key of its code: no two printing keys may share one.
    std::map<std::uint32_t, std::string> owner;
    // Both Enter keys give 0x0D on purpose, so they are left out here. A key without a code is
    // skipped too, and the size check after the loop reports it.
    for (const auto& [key, vk] : codes) {
      if (vk == kNoVirtualKey || key == "RTRN" || key == "KPEN") continue;
      // emplace() keeps the first holder and returns false for a second one, so owner[vk] in the
      // message names the earlier key.
      EXPECT_TRUE(owner.emplace(vk, key).second) << layout.name << ": " << key << " and " << owner[vk];
      EXPECT_NE(vk, kNoVirtualKey);
    }
    // The 2 stands for RTRN and KPEN. Any other key that was skipped or shared a code leaves owner
    // smaller than this.
    EXPECT_EQ(owner.size(), codes.size() - 2) << layout.name << ": every key has a code";
  }
}

TEST(LayoutVirtualKeys, KeysOffTheBoardNeverTakeAPrintingKeysCode) {
  struct Case {
    const char* name;
    Key key;
    std::uint32_t vk;
  };
  // An extra key gets no code even for a symbol no other key types. MUTE shows that a key off the
  // board can still have a code of its own, and TLDE that a printing position gives up its usual
  // code when it types Esc.
  const Case cases[] = {
      {"a spare pointed at a character", {"I253", 0x10000FC, 0}, kNoVirtualKey},
      {"an extra key typing a letter of the board", {"I254", XK_a, XK_A}, kNoVirtualKey},
      {"an extra key typing a letter nobody has", {"I254", XK_Greek_alpha, 0}, kNoVirtualKey},
      {"the Japanese yen key: \\ is on the board", {"AE13", XK_backslash, XK_bar}, kNoVirtualKey},
      {"a key with no symbol", {"I250", 0, 0}, kNoVirtualKey},
      {"a media key", {"MUTE", 0x1008FF12, 0}, 0xAD},
      {"Esc where ` was keeps Esc", {"TLDE", XK_Escape, 0}, 0x1B},
  };
  // Each change is tried alone on a new board, so the cases cannot compete with each other for a
  // code.
  for (const auto& c : cases) EXPECT_EQ(codes_of({c.key}).at(c.key.name), c.vk) << c.name;
  EXPECT_EQ(codes_of({{"TLDE", XK_Escape, 0}}).at("AE11"), 0xBDu) << "the rest of the board is as it was";
}

}  // namespace
}  // namespace vl::platform
