/*
 * Tables of inputs and expected answers for the text side of polishing: which scene a target
 * application belongs to, how context is cut down, when an answer is dropped as a translation, and
 * when a short phrase may go around polishing. Everything here is a plain function call, so the
 * tests share no state and need no set-up. SCOPED_TRACE names the failing row, and EXPECT lets the
 * remaining rows run.
 */
#include <gtest/gtest.h>

#include "core/polish/bypass.hpp"
#include "core/polish/scenes.hpp"
#include "common/text.hpp"

namespace vl::polish {
namespace {

// The four predicates are checked apart from the scene, because a target can satisfy several of
// them while scene_name gives one answer. A browser titled "Slack mail" is both chat and mail, and
// its scene is chat; an executable holding both "wechat" and "terminal" is a terminal first.
TEST(Scenes, TargetTestsAndSceneNames) {
  struct Case {
    const char* name;
    SessionContext target;
    bool terminal, chat, mail, editor;
    std::string_view scene;
  };
  // Titles match by substring, so "Passwords" counts as a document through the "word" inside it.
  // An editor gets the same scene as a target that matches nothing, which is why the editor column
  // is needed to tell the two apart.
  const Case cases[] = {
      {"windows terminal", {"WindowsTerminal", "WindowsTerminal.exe"}, true, false, false, false, "命令行终端"},
      {"editor titled PowerShell", {"Code", "Code.exe", "PowerShell"}, false, false, false, true, "AI提问与笔记"},
      {"browser with WeChat title", {"chrome", "chrome.exe", "微信 - 文件传输"}, false, true, false, false, "即时聊天"},
      {"browser with Slack title", {"msedge", "msedge.exe", "Slack | general"}, false, true, false, false, "即时聊天"},
      {"word inside a longer title", {"chrome", "chrome.exe", "Passwords"}, false, false, true, false, "邮件与正式文档"},
      {"gmail title", {"firefox", "firefox.exe", "Inbox - Gmail"}, false, false, true, false, "邮件与正式文档"},
      {"chat wins over mail", {"chrome", "chrome.exe", "Slack mail"}, false, true, true, false, "即时聊天"},
      {"terminal wins over chat", {"wechat-terminal", "wechat-terminal.exe"}, true, true, false, false, "命令行终端"},
      {"title alone is not a terminal", {"notepad", "notepad.exe", "terminal notes"}, false, false, false, false, "AI提问与笔记"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_terminal_app(c.target), c.terminal);
    EXPECT_EQ(is_chat_app(c.target), c.chat);
    EXPECT_EQ(is_mail_or_doc_app(c.target), c.mail);
    EXPECT_EQ(is_code_editor_app(c.target), c.editor);
    EXPECT_EQ(scene_name(c.target), c.scene);
  }
}

// Linux programs: by executable, or by window class where the executable is an interpreter,
// a launcher or unknown. Short names count only as the whole name.
TEST(Scenes, LinuxProgramsByExecutableAndWindowClass) {
  // One string fills both the process and the executable name. The class strings hold two words,
  // instance and class, as X11's WM_CLASS does; an empty executable leaves the class alone to
  // decide the row.
  auto app = [](const char* exe, const char* window_class = "", const char* title = "") {
    return SessionContext{.process_name = exe, .exe_name = exe, .window_title = title, .window_class = window_class};
  };
  struct Case {
    const char* name;
    SessionContext target;
    bool terminal, chat, mail, editor;
  };
  // Positive rows are paired with near misses: "st" is a terminal but "stellarium" is not, and
  // "code" is an editor but "xcodebuild" is not. Writer and Calc share the executable soffice.bin,
  // so the window class has to separate them.
  const Case cases[] = {
      {"xterm", app("xterm", "xterm XTerm"), true, false, false, false},
      {"uxterm by class", app("", "uxterm UXTerm"), true, false, false, false},
      {"urxvt", app("urxvt", "urxvt URxvt"), true, false, false, false},
      {"rxvt-unicode", app("rxvt-unicode"), true, false, false, false},
      {"kitty", app("kitty", "kitty kitty"), true, false, false, false},
      {"alacritty by class", app("", "Alacritty Alacritty"), true, false, false, false},
      {"wezterm-gui", app("wezterm-gui", "org.wezfurlong.wezterm org.wezfurlong.wezterm"), true, false, false, false},
      {"konsole", app("konsole", "konsole konsole"), true, false, false, false},
      {"gnome-terminal server", app("gnome-terminal-server", "gnome-terminal-server Gnome-terminal"), true, false,
       false, false},
      {"xfce4-terminal", app("xfce4-terminal"), true, false, false, false},
      {"tilix", app("tilix", "tilix Tilix"), true, false, false, false},
      {"terminator under python", app("python3.11", "terminator Terminator"), true, false, false, false},
      {"st", app("st", "st-256color st-256color"), true, false, false, false},
      {"foot", app("foot", "foot foot"), true, false, false, false},
      {"qterminal", app("qterminal"), true, false, false, false},
      {"lxterminal", app("lxterminal", "lxterminal Lxterminal"), true, false, false, false},
      {"st inside a name is no terminal", app("stellarium", "stellarium Stellarium"), false, false, false, false},
      {"foot inside a name is no terminal", app("footnote-editor"), false, false, false, false},
      {"firefox", app("firefox-esr", "Navigator firefox-esr"), false, false, false, false},
      {"slack", app("slack", "slack Slack"), false, true, false, false},
      {"signal", app("signal-desktop", "signal Signal"), false, true, false, false},
      {"element by class", app("electron", "element Element"), false, true, false, false},
      {"linux qq", app("qq", "qq QQ"), false, true, false, false},
      {"telegram", app("telegram-desktop", "telegram-desktop TelegramDesktop"), false, true, false, false},
      {"thunderbird", app("thunderbird", "Mail thunderbird"), false, false, true, false},
      {"evolution", app("evolution", "evolution Evolution"), false, false, true, false},
      {"geary", app("geary", "geary Geary"), false, false, true, false},
      {"libreoffice writer by class", app("soffice.bin", "libreoffice libreoffice-writer"), false, false, true, false},
      {"libreoffice calc is no document", app("soffice.bin", "libreoffice libreoffice-calc"), false, false, false, false},
      {"vs code", app("code", "code Code"), false, false, false, true},
      {"codium", app("codium", "vscodium VSCodium"), false, false, false, true},
      {"code inside a name is no editor", app("xcodebuild"), false, false, false, false},
      {"intellij launcher", app("idea", "jetbrains-idea jetbrains-idea"), false, false, false, true},
      {"pycharm under java", app("java", "jetbrains-pycharm jetbrains-pycharm"), false, false, false, true},
      {"clion launcher", app("clion"), false, false, false, true},
      {"kate", app("kate", "kate kate"), false, false, false, true},
      {"a title never names a linux program", app("gedit", "gedit Gedit", "xterm notes in code"), false, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_terminal_app(c.target), c.terminal);
    EXPECT_EQ(is_chat_app(c.target), c.chat);
    EXPECT_EQ(is_mail_or_doc_app(c.target), c.mail);
    EXPECT_EQ(is_code_editor_app(c.target), c.editor);
  }
}

TEST(Scenes, ContextHelpers) {
  // Lengths are counted in characters, not bytes. The five characters take 15 bytes in UTF-8, and
  // a limit of 2 must return the last two whole, which is 6 bytes.
  EXPECT_EQ(tail_chars("一二三四五", 120), "一二三四五");
  EXPECT_EQ(tail_chars("一二三四五", 2), "四五");
  // Input runs from oldest to newest and the result from newest to oldest. The empty item is
  // skipped without using up the limit of 2, so "甲" still gets in, and the line break becomes a
  // space to keep each item on one line.
  EXPECT_EQ(recent_context_text({"甲", "", "乙\n丙"}, 2), (std::vector<std::string>{"乙 丙", "甲"}));
  EXPECT_EQ(recent_context_text({"A", "B", "C"}, 2), (std::vector<std::string>{"C", "B"}));
  // The whole text is examined, not a single character: a comma after other characters is enough,
  // and so is a line break in the middle.
  EXPECT_FALSE(is_sentence_punct("你好"));
  EXPECT_TRUE(is_sentence_punct("你好，"));
  EXPECT_TRUE(is_sentence_punct("a\nb"));

  lexicon::LexiconEntry deep, zhang;
  deep.term = "DeepSeek";
  zhang.term = "张三";
  // Letter case is ignored when matching, but the entry comes back with its stored spelling,
  // "DeepSeek".
  auto mentioned = first_mentioned_terms({deep, zhang}, "用deepseek问张三");
  // ASSERT, because indexing the result below would be out of range if it were empty.
  ASSERT_EQ(mentioned.size(), 2u);
  EXPECT_EQ(mentioned[0].term, "DeepSeek");
  EXPECT_TRUE(first_mentioned_terms({deep, zhang}, "没有").empty());
}

// The guard returns what was sent when the answer has moved to the other script, and otherwise the
// answer with its outer white space trimmed.
TEST(Scenes, TranslationGuard) {
  struct Case {
    const char* name;
    std::string sent, answer, expected;
  };
  // Falling back needs evidence. "ok" is too short and "123" has no letters, so their answers
  // stand. An answer of white space becomes empty rather than turning into the text that was sent.
  const Case cases[] = {
      {"english turned chinese", "please send the report to me today", "请今天把报告发给我",
       "please send the report to me today"},
      {"too short to judge", "ok", "好的", "好的"},
      {"chinese turned english", "今天下午三点开会讨论预算",
       "Meeting at three this afternoon to discuss the budget", "今天下午三点开会讨论预算"},
      {"same script", "今天下午开会", " 今天下午开会。\n", "今天下午开会。"},
      {"empty answer", "今天下午开会", "  ", ""},
      {"no letters at all", "123", "456", "456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_against_translation(c.sent, c.answer), c.expected);
  }
}

TEST(ShortPhraseBypass, Table) {
  // "想两" sounds like the selected term "向量", so the phrase with the sound-alike is refused and the
  // one with the term as written may pass.
  lexicon::LexiconEntry vec;
  vec.term = "向量";
  const std::vector<lexicon::LexiconEntry> selection{vec};
  const auto S = FormattingStyle::structured;
  const auto L = FormattingStyle::lightPolish;
  struct Case {
    const char* name;
    std::string text;
    FormattingStyle style;
    bool local_loaded, network, allowed;
  };
  // Exactly at the network limit; the row that appends one more character is the first length
  // refused.
  const std::string c28 = "这是一段正好二十八个字的短句用来测试网络路线上的长度上限";
  // The limit depends on the route: the same six-character sentence passes for a loaded local
  // model in the structured style and fails for an unloaded one in the light style. The refused
  // content rows are far below the network limit of 28, so their wording and not their length
  // decides. Text of spaces alone passes.
  const Case cases[] = {
      {"spaces", "   ", S, false, true, true},
      {"two-character repeat", "哈哈哈哈", L, false, true, false},
      {"short reduplication", "好好", L, false, true, true},
      {"four-character repeat", "明天开会明天开会", L, false, true, false},
      {"three-character repeat", "我们走我们走", L, false, true, false},
      {"marker", "那个文件", L, false, true, false},
      {"marker inside a word", "不是很好", L, false, true, false},
      {"enumeration", "第一步", L, false, true, false},
      {"misheard term", "用想两检索", L, false, true, false},
      {"term as written", "用向量检索", L, false, true, true},
      {"network 28", c28, S, false, true, true},
      {"network 29", c28 + "啦", S, false, true, false},
      {"local structured 6", "六个字的句子", S, true, false, true},
      {"local structured 7", "七个字的短句子", S, true, false, false},
      {"local light loaded 20", "二十个字以内的句子都可以直接通过本地", L, true, false, true},
      {"local light unloaded 5", "五个字句子", L, false, false, true},
      {"local light unloaded 6", "六个字的句子", L, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_phrase_bypass_allowed(c.text, selection, c.style, c.local_loaded, c.network),
              c.allowed);
  }
  // Proves the premise of the two network rows: if an edit changed this sentence's length, they
  // would no longer sit on either side of the limit.
  EXPECT_EQ(char_count(c28), 28u);
}

}  // namespace
}  // namespace vl::polish
