/*
 * Table-driven tests for the text that passes between a web page and the GTK shell. Incoming JSON
 * has its lone surrogate escapes mended, then is sorted into a call, a faulty call, a listen
 * message or something unreadable; a cheaper reading takes just the id and command from the front
 * of a call. Outgoing messages are cut into marked slices. The functions are called directly with
 * plain strings, so no window or GTK loop is started. Tables hold input beside expected output,
 * and a new edge case is usually one more row.
 */
#include "shell/gtk/bridge_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/gtk/gtk_core.hpp"

namespace {

using vl::shell::gtk::BridgeMessage;
using vl::shell::gtk::mend_lone_surrogates;
using vl::shell::gtk::read_bridge_message;

TEST(BridgeMessage, LoneSurrogatesAreReadAsReplacementCharacters) {
  struct Case {
    const char* name;
    const char* text;
    const char* mended;
  };
  const Case cases[] = {
      {"a high one at the end", R"({"s":"ab\ud800"})", R"({"s":"ab\ufffd"})"},
      {"a low one alone", R"({"s":"\uDC00x"})", R"({"s":"\ufffdx"})"},
      {"a pair is kept", R"({"s":"\ud83d\ude00"})", R"({"s":"\ud83d\ude00"})"},
      {"reversed halves", R"({"s":"\ude00\ud83d"})", R"({"s":"\ufffd\ufffd"})"},
      {"a high one before a pair", R"({"s":"\ud800\ud83d\ude00"})", R"({"s":"\ufffd\ud83d\ude00"})"},
      {"a high one before another escape", R"({"s":"\ud800\n"})", R"({"s":"\ufffd\n"})"},
      {"an escaped backslash is not an escape", R"({"s":"\\ud800"})", R"({"s":"\\ud800"})"},
      {"an escaped quote keeps the string open", R"({"s":"\"\udfff"})", R"({"s":"\"\ufffd"})"},
      {"in a key", R"({"\ud800":1})", R"({"\ufffd":1})"},
      {"other escapes and text untouched", R"({"s":"\u00e9 说 \t","n":[1,2]})", R"({"s":"\u00e9 说 \t","n":[1,2]})"},
      {"cut short", R"({"s":"\ud8)", R"({"s":"\ud8)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mend_lone_surrogates(c.text), c.mended) << c.name;
  }
}

TEST(BridgeMessage, EveryMessageWithAnIdIsACallToAnswer) {
  struct Case {
    const char* name;
    const char* text;
    BridgeMessage::Kind kind;
    const char* id;     // the id as JSON, for calls
    const char* cmd;    // the command, or the error text of a faulty call
    const char* args;   // the arguments as JSON, for calls
  };
  using K = BridgeMessage::Kind;
  // The expected text with `\xEF\xBF\xBD`, the UTF-8 bytes of U+FFFD, sits in ordinary literals
  // because a raw string would keep the backslashes. Missing arguments read as `{}`, while a
  // missing command still yields an id, so the caller can be answered with an error.
  const Case cases[] = {
      {"a call", R"({"id":3,"cmd":"get_app_snapshot","args":{}})", K::call, "3", "get_app_snapshot", "{}"},
      {"a text cut inside an emoji", R"({"id":4,"cmd":"set_sandbox_text","args":{"text":"hi\ud83d"}})", K::call, "4",
       "set_sandbox_text", "{\"text\":\"hi\xEF\xBF\xBD\"}"},
      {"a command name cut inside an emoji", R"({"id":5,"cmd":"x\udc00","args":{}})", K::call, "5", "x\xEF\xBF\xBD",
       "{}"},
      {"no arguments", R"({"id":6,"cmd":"c"})", K::call, "6", "c", "{}"},
      {"no command name", R"({"id":7,"args":{}})", K::faulty_call, "7", "Command (none) not found", ""},
      {"a command name that is no text", R"({"id":8,"cmd":[1]})", K::faulty_call, "8", "Command [1] not found", ""},
      {"no id", R"({"cmd":"c","args":{}})", K::unreadable, "", "", ""},
      {"not JSON", R"({"id":9,"cmd":)", K::unreadable, "", "", ""},
      {"not an object", R"([9,"c"])", K::unreadable, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeMessage m = read_bridge_message(c.text);
    // An assertion, since which fields are worth comparing below depends on the kind.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::unreadable) continue;
    EXPECT_EQ(vl::json_dump(m.id), c.id);
    EXPECT_EQ(c.kind == K::call ? m.cmd : m.error, c.cmd);
    if (c.kind == K::call) { EXPECT_EQ(vl::json_dump(m.args), c.args); }
  }
}

// The head of a call is read from its first bytes alone, whatever follows; anything the bridge
// would not have written is left to the whole reading.
TEST(BridgeMessage, TheHeadOfACallIsReadWithoutItsArguments) {
  struct Case {
    const char* name;
    // Owned strings rather than pointers, because some rows are concatenated at run time.
    std::string text;
    const char* id;  // as JSON; nullptr: no head
    std::string cmd;
  };
  const std::string cut = "\xEF\xBF\xBD";
  // The row cut off inside its arguments is not valid JSON, so it passes only if reading stops
  // after the name. In the row without a command, the `cmd` nested in `args` must not be taken for
  // the call's own.
  const Case cases[] = {
      {"a call", R"({"id":3,"cmd":"get_app_snapshot","args":{}})", "3", "get_app_snapshot"},
      {"cut off inside its arguments", R"({"id":12,"cmd":"bulk_import_lexicon_lines","args":{"rawText":"abc)", "12",
       "bulk_import_lexicon_lines"},
      {"escapes in the name", R"({"id":4,"cmd":"a\"b\\\ud800","args":{}})", "4", "a\"b\\" + cut},
      {"no command name", R"({"id":7,"args":{"a":1,"cmd":"x"}})", nullptr, ""},
      {"an id that is no count", R"({"id":"7","cmd":"x"})", nullptr, ""},
      {"the name is no text", R"({"id":8,"cmd":[1]})", nullptr, ""},
      {"keys in another order", R"({"cmd":"c","id":1})", nullptr, ""},
      {"a listen message", R"({"listen":["state-changed"]})", nullptr, ""},
      {"a name that does not end early", R"({"id":1,"cmd":")" + std::string(600, 'c') + R"("})", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = vl::shell::gtk::read_bridge_head(c.text);
    ASSERT_EQ(head.has_value(), c.id != nullptr);
    if (!head) continue;
    EXPECT_EQ(vl::json_dump(head->id), c.id);
    EXPECT_EQ(head->cmd, c.cmd);
  }
  // What the bridge sends for a call it kept to itself: only the size, read as a call.
  const BridgeMessage kept = read_bridge_message(R"({"id":9,"cmd":"bulk_import_lexicon_lines","over":69000000})");
  EXPECT_EQ(kept.kind, BridgeMessage::Kind::call);
  EXPECT_EQ(kept.over, 69000000u);
  // An ordinary call reports zero, which tells it apart from one whose arguments were held back.
  EXPECT_EQ(read_bridge_message(R"({"id":9,"cmd":"c","args":{}})").over, 0u);
}

TEST(BridgeMessage, AListenMessageNamesTheEvents) {
  const BridgeMessage m = read_bridge_message(R"({"listen":["state-changed","a\ud800",5]})");
  ASSERT_EQ(m.kind, BridgeMessage::Kind::listen);
  // The number 5 is dropped without spoiling the rest, and the lone surrogate in a name is mended
  // as in calls.
  EXPECT_EQ(m.events, (std::set<std::string, std::less<>>{"state-changed", "a\xEF\xBF\xBD"}));
}

// A long message reaches the page in slices cut between characters, which joined without
// their marks give the message back.
TEST(BridgeMessage, ALongMessageIsSlicedBetweenCharacters) {
  struct Case {
    const char* name;
    std::string message;
    std::size_t slice;
    std::size_t slices;
  };
  // Sizes count bytes. In the fourth row seven ASCII bytes precede six three-byte characters, 25
  // bytes in all; a cut at 8 falls inside the first character and moves back to 7, giving slices
  // of 7, 6, 6 and 6.
  const Case cases[] = {
      {"fits one slice", R"({"s":"说"})", 16, 1},
      {"exactly one slice", std::string(16, 'x'), 16, 1},
      {"ASCII", std::string(40, 'x'), 16, 3},
      {"a cut inside a character moves before it", "xyyyyyy说说说说说说", 8, 4},
      {"a slice shorter than a character", "说说", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slices = vl::shell::gtk::delivery_slices(c.message, c.slice);
    ASSERT_EQ(slices.size(), c.slices);
    // A message that fits is sent bare, with no mark to strip.
    if (c.slices == 1) {
      EXPECT_EQ(slices[0], c.message);
      continue;
    }
    std::string joined;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      // `\x02` says more follows, `\x03` closes the message.
      EXPECT_EQ(slices[i][0], i + 1 == slices.size() ? '\x03' : '\x02');
      // The mark is not counted. A limit below three bytes gives way to a whole character, as in
      // the last row, where 2 yields slices of 3.
      EXPECT_LE(slices[i].size() - 1, std::max<std::size_t>(c.slice, 3));
      // UTF-8 continuation bytes have the form 10xxxxxx.
      EXPECT_NE(static_cast<unsigned char>(slices[i][1]) & 0xC0, 0x80) << "a slice starts inside a character";
      joined += slices[i].substr(1);
    }
    EXPECT_EQ(joined, c.message);
  }
}

}  // namespace
