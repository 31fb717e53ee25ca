/*
 * Drives commands through dispatch_command, synchronous ones from the program's command table and
 * asynchronous ones from small tables built in the tests, and checks what the caller gets back.
 * Call wraps an invocation with a responder that records into a shared Reply, and DispatchFixture
 * runs it over fake services and drains the io_context, so deferred work is finished before the
 * checks. The AsyncDispatch tests run the context by hand, because they look at the state between
 * dispatch and answer. Other tests call the argument readers, the message size screen and the
 * responder directly.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/args.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/app_state.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_platform.hpp"

namespace {

using vl::Json;
using vl::commands::CommandContext;
using vl::shell::Invocation;
using vl::shell::Responder;

// One invocation with a recorded answer.
struct Call {
  // The count is kept beside the answer because ok and payload alone could not tell no answer (0)
  // from a second one that overwrote the first.
  struct Reply {
    int count = 0;
    bool ok = false;
    std::string payload;
  };
  // Shared with the responder, since inv is moved into the dispatcher and the answer may come from
  // a later task, when only this pointer still connects the test to it.
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  Invocation inv;

  Call(std::string cmd, Json args) {
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    // Captures a copy of the pointer and not `this`: the lambda leaves with inv, so it must not
    // depend on where the Call lives.
    inv.responder = Responder([r = reply](bool ok, std::string payload) {
      ++r->count;
      r->ok = ok;
      r->payload = std::move(payload);
    });
  }
};

// Unlike the fixture that gives only the reply, this one also reports whether the name was
// handled. No hooks are set here, so a test of a command that needs one sets it on ctx first.
struct DispatchFixture : ::testing::Test {
  vl::test::TempDir dir;
  // Members are built in declaration order and each uses earlier ones: the fakes need dir, the
  // state needs the fakes, and ctx needs state, clipboard and io. Moving one above what it uses
  // would read an object not yet constructed.
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  std::shared_ptr<vl::state::AppState> state = vl::state::AppState::create(fakes.platform());
  std::shared_ptr<vl::test::FakeAppHandle> handle = std::make_shared<vl::test::FakeAppHandle>();
  std::shared_ptr<vl::test::FakeClipboard> clipboard = std::make_shared<vl::test::FakeClipboard>();
  boost::asio::io_context io;
  CommandContext ctx{state, clipboard, io.get_executor()};

  // Puts the recording handle in place before a test dispatches anything, so the events counted
  // later include those of the first command.
  DispatchFixture() { state->app_handle.replace(handle); }

  // Dispatches and returns (handled, reply).
  std::pair<bool, Call::Reply> run(std::string cmd, Json args) {
    Call call(std::move(cmd), std::move(args));
    bool handled = vl::commands::dispatch_command(vl::commands::command_table(), ctx, std::move(call.inv));
    io.run();
    // A context that has run out of work stays stopped, and the next run() in the same test would
    // return at once without this.
    io.restart();
    if (!handled) { EXPECT_FALSE(call.inv.responder.answered()) << "an unhandled call must stay with the shell"; }
    // The reply is copied out while `call` still exists. An unhandled call keeps its responder,
    // which answers when it is destroyed, so reading the count after that would show 1 instead of
    // 0.
    return {handled, *call.reply};
  }
};

// The near misses are wrong case, a trailing blank, a leading blank, an empty name and a plural of
// a real command. A count of 0 shows that an unknown name is neither resolved nor rejected by the
// dispatcher.
TEST_F(DispatchFixture, NamesMatchExactly) {
  for (const char* name : {"Get_App_Snapshot", "get_app_snapshot ", " get_app_snapshot", "", "set_sandbox_texts"}) {
    auto [handled, reply] = run(name, Json::object());
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(reply.count, 0) << name;
  }
}

// Bad arguments still count as handled: the name matched, so the dispatcher owes the answer and
// the shell must not add one. The whole text is compared, so a change of wording in the argument
// reader has to be made here too.
TEST_F(DispatchFixture, ArgumentErrorsAnswerWithoutRunningTheBody) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `text` for command `copy_text_to_clipboard`: ";
  const Case cases[] = {
      {"missing", Json::object(), prefix + "command copy_text_to_clipboard missing required key text"},
      {"other case", {{"Text", "a"}}, prefix + "command copy_text_to_clipboard missing required key text"},
      {"null", {{"text", nullptr}}, prefix + "invalid type: null, expected a string"},
      {"number", {{"text", 5}}, prefix + "invalid type: integer, expected a string"},
      {"array", {{"text", Json::array({"a"})}}, prefix + "invalid type: array, expected a string"},
      {"not an object", Json::array({"a"}),
       prefix + "command copy_text_to_clipboard expected a value for key text but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto [handled, reply] = run("copy_text_to_clipboard", c.args);
    EXPECT_TRUE(handled) << c.name;
    EXPECT_EQ(reply.count, 1) << c.name;
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.payload, c.error) << c.name;
  }
  // Checked once after the loop, as the fake keeps its writes: a single case that got as far as
  // the copy would leave one behind.
  EXPECT_TRUE(clipboard->writes().empty());
}

// The values are given as JSON text and parsed, so that each keeps the number type the parser
// gives it. 8.0 and 1e3 arrive as floating point and are refused although their values are whole.
TEST(ArgumentReading, IntegersAndLists) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::int32_t> value;
  };
  // The limits are tried on both sides by one. Plain narrowing to 32 bits would turn 2147483648
  // into -2147483648 and 18446744073709551615 into -1, both believable weights, so the reader has
  // to check the range before it converts.
  const Case cases[] = {
      {"negative", "-1", -1},
      {"lowest", "-2147483648", INT32_MIN},
      {"highest", "2147483647", INT32_MAX},
      {"above range", "2147483648", std::nullopt},
      {"below range", "-2147483649", std::nullopt},
      {"fraction", "8.5", std::nullopt},
      {"whole float", "8.0", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"string", "\"7\"", std::nullopt},
      {"huge", "18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    Json args = {{"weight", vl::json_parse(c.json).value()}};
    auto got = vl::commands::read_i32("upsert_lexicon_entry", args, "weight");
    // Tests whether a value is expected at all, not whether it is nonzero; nullopt marks the
    // inputs that must be refused.
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().starts_with("invalid args `weight` for command `upsert_lexicon_entry`: ")) << got.error();
    }
  }
  EXPECT_EQ(vl::commands::read_text_list("remove_lexicon_batch", {{"ids", {"a", "b"}}}, "ids").value(),
            (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type refuses the whole list; it is not skipped, which would remove
  // fewer entries than the caller named. Likewise the number 1 below does not pass for true.
  EXPECT_FALSE(vl::commands::read_text_list("remove_lexicon_batch", {{"ids", {"a", 1}}}, "ids"));
  EXPECT_FALSE(vl::commands::read_bool("check_for_updates", {{"manual", 1}}, "manual"));
}

TEST_F(DispatchFixture, SnapshotAnswersTheObjectAndEmitsNothing) {
  auto [handled, reply] = run("get_app_snapshot", Json::object());
  ASSERT_TRUE(reply.ok) << reply.payload;
  auto json = vl::json_parse(reply.payload);
  ASSERT_TRUE(json && json->is_object());
  // Counts the top-level members, so adding or removing a snapshot field means changing this
  // number and the 35 and 34 in the next test.
  EXPECT_EQ(json->size(), 35u);
  // The members keep the order they were written in. Sorted by name, "lexicon" would come before
  // "phase".
  EXPECT_EQ(json->begin().key(), "phase");
  EXPECT_TRUE(handle->events().empty());
}

// A page that holds the lexicon of the current revision is not sent it again; any other
// page, or any other form of the argument, gets the whole snapshot.
TEST_F(DispatchFixture, SnapshotLeavesOutOnlyTheLexiconThePageHolds) {
  auto whole = vl::json_parse(run("get_app_snapshot", Json::object()).second.payload).value();
  // Read from the state's own snapshot and not written as a constant, so the cases hold whatever
  // revision a new state starts at.
  const auto revision = whole["lexiconRevision"].get<std::uint64_t>();
  struct Case {
    const char* name;
    Json held;
    bool lexicon_sent;
  };
  // The string and the negative number must count as no held revision, not as an error: the page
  // then gets the full 35 members. Only the exact current number drops "lexicon", and as
  // lexiconRevision stays, 34 remain.
  const Case cases[] = {
      {"the current revision", revision, false},
      {"an older revision", revision - 1, true},
      {"not a count", "1", true},
      {"negative", -1, true},
  };
  for (const auto& c : cases) {
    auto reply = vl::json_parse(run("get_app_snapshot", {{"lexiconRevision", c.held}}).second.payload).value();
    EXPECT_EQ(reply.contains("lexicon"), c.lexicon_sent) << c.name;
    EXPECT_EQ(reply.size(), c.lexicon_sent ? 35u : 34u) << c.name;
    if (c.lexicon_sent) { EXPECT_EQ(reply["lexicon"], whole["lexicon"]) << c.name; }
    EXPECT_EQ(reply["lexiconRevision"], revision) << c.name;
  }
  // A write moves the revision on, so the number the page held a moment ago is now old and the
  // lexicon is sent again. pop_back needs at least one entry, which the new state has to supply.
  state->lexicon->with_write([](std::vector<vl::lexicon::LexiconEntry>& entries) { entries.pop_back(); });
  auto after = vl::json_parse(run("get_app_snapshot", {{"lexiconRevision", revision}}).second.payload).value();
  EXPECT_GT(after["lexiconRevision"].get<std::uint64_t>(), revision);
  EXPECT_EQ(after["lexicon"].size(), whole["lexicon"].size() - 1);
}

TEST_F(DispatchFixture, BannerClearEmitsEvenWhenEmpty) {
  state->inner.lock()->status_banner = "old";
  // The second round clears a banner that is already empty. The two events expected below show
  // that the command emits without comparing old and new text.
  for (int round = 0; round < 2; ++round) {
    auto [handled, reply] = run("clear_status_banner", Json::object());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.payload, "null");
  }
  EXPECT_EQ(state->inner.lock()->status_banner, "");
  auto emitted = handle->payloads("state-changed");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(vl::json_parse(emitted[1]).value()["statusBanner"], "");
}

// A message over its command's bound is refused from its size alone, in the banner too,
// naming the text's bound but no size (the text's own is not known unread); one a command
// takes, written as the page's bridge writes it, is not, whatever the text's characters.
TEST_F(DispatchFixture, AMessageOverItsCommandsBoundIsRefusedUnread) {
  using vl::commands::kMaxMessageBytes;
  constexpr std::size_t bulk = vl::commands::kMaxBulkTextBytes;
  // Measures the message as it travels, with id, command name and escapes, because the screen
  // compares that size and not the length of the text inside.
  auto message = [](std::string_view cmd, Json args) {
    return vl::json_dump(Json{{"id", 1234567}, {"cmd", cmd}, {"args", std::move(args)}}).size();
  };
  // Each id costs 64 characters, two quotes and a comma, so the longest list weighs about 67 bytes
  // times kMaxLexiconEntries and needs a bound of its own.
  const std::string ids_id(64, 'f');
  struct Case {
    const char* name;
    const char* cmd;
    std::size_t bytes;
    std::string refusal;  // empty: taken
  };
  // The bound for an import is 6 * 8388608 + 1048576 = 51380224, and the case one byte above it is
  // refused. Short commands and unknown names share the plain 1048576, which is still taken;
  // 1048577 is not.
  const Case cases[] = {
      {"an import at its bound, every other byte a line break", "bulk_import_lexicon_lines",
       message("bulk_import_lexicon_lines", {{"rawText", std::string(bulk, '\n')}, {"category", "人名/称呼"}}), ""},
      {"an import at its bound, every byte a control character", "bulk_import_lexicon_lines",
       message("bulk_import_lexicon_lines", {{"rawText", std::string(bulk, '\x01')}, {"category", "人名/称呼"}}), ""},
      {"a corpus at its bound, every byte a control character", "distill_pasted_corpus",
       message("distill_pasted_corpus", {{"rawCorpus", std::string(bulk, '\x1f')}}), ""},
      {"a copy at its bound, every byte a control character", "copy_text_to_clipboard",
       message("copy_text_to_clipboard", {{"text", std::string(bulk, '\x02')}}), ""},
      {"a try-out text at its bound, every byte a control character", "set_sandbox_text",
       message("set_sandbox_text", {{"text", std::string(vl::commands::kMaxSandboxTextBytes, '\x03')}}), ""},
      {"the longest list of the longest ids", "remove_lexicon_batch",
       message("remove_lexicon_batch",
               {{"ids", std::vector<std::string>(vl::lexicon::kMaxLexiconEntries, ids_id)}}),
       ""},
      {"an import over it", "bulk_import_lexicon_lines", 6 * bulk + kMaxMessageBytes + 1,
       "「导入文本」过长（上限 8388608 字节），未被采用"},
      {"a corpus over it", "distill_pasted_corpus", 60'000'000, "「待提纯文本」过长（上限 8388608 字节），未被采用"},
      {"a command of short arguments", "save_volc_speech_key", kMaxMessageBytes, ""},
      {"a command of short arguments over it", "save_volc_speech_key", kMaxMessageBytes + 1,
       "输入内容过长（1048577 字节，上限 1048576 字节），未被采用"},
      {"a name no command has", "no_such_command", 5'000'000, "输入内容过长（5000000 字节，上限 1048576 字节），未被采用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known text is put in before each case, so a message that is taken can be seen to leave the
    // banner alone, and an earlier refusal cannot pass for the present one.
    state->inner.lock()->status_banner = "before";
    const auto refusal = vl::commands::screen_message(vl::commands::command_table(), ctx, c.cmd, c.bytes);
    EXPECT_EQ(refusal.value_or(""), c.refusal);
    EXPECT_EQ(state->inner.lock()->status_banner, c.refusal.empty() ? "before" : c.refusal);
  }
  // The page keeps to itself only what no command takes, and sends its size instead.
  for (const auto& entry : vl::commands::command_table()) {
    // A command bound above the page's limit would be useless: the page would withhold a message
    // that the command is meant to take.
    EXPECT_LE(entry.bound.message_bytes, vl::shell::kMaxPageMessageBytes) << entry.name;
  }
}

TEST_F(DispatchFixture, ClipboardTakesTheTextAndIgnoresExtraKeys) {
  struct Case {
    const char* name;
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"text", {{"text", "你好 world"}}, "你好 world"},
      {"empty", {{"text", ""}}, ""},
      {"extra key", {{"text", "x"}, {"unknown", 1}}, "x"},
  };
  for (const auto& c : cases) {
    auto [handled, reply] = run("copy_text_to_clipboard", c.args);
    EXPECT_TRUE(reply.ok) << c.name;
    EXPECT_EQ(reply.payload, "null") << c.name;
    EXPECT_EQ(clipboard->text(), c.expected) << c.name;
  }
  // From here the fake refuses writes, yet the command must still resolve.
  clipboard->set_fail(true);
  EXPECT_TRUE(run("copy_text_to_clipboard", {{"text", "y"}}).second.ok) << "a busy clipboard is not reported";
  EXPECT_TRUE(handle->events().empty());
}

// No download runs here: the request is recorded in the flag all the same, and one event tells the
// page.
TEST_F(DispatchFixture, DownloadCancelSetsTheFlagAndEmits) {
  auto [handled, reply] = run("cancel_offline_model_download", Json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(state->model_download->cancel_requested.load());
  EXPECT_EQ(handle->payloads("state-changed").size(), 1u);
}

TEST_F(DispatchFixture, StateMissingIsAnsweredWithAnError) {
  // Only the context loses its pointer; the fixture's own `state` keeps the object alive. The name
  // still matches, so the call is handled and must end in an error answer instead of a null
  // dereference.
  ctx.state.reset();
  auto [handled, reply] = run("get_app_snapshot", Json::object());
  EXPECT_TRUE(handled);
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.payload.find("`state`"), std::string::npos);
}

// Asynchronous commands answer from their task, after the dispatcher has returned.
TEST(AsyncDispatch, TheTaskReadsArgumentsAndAnswersOnce) {
  boost::asio::io_context io;
  // The bodies take their arguments by value, which puts them in the coroutine frame. `args` has
  // to outlive the dispatch call, as the body first runs when the context does.
  const vl::commands::CommandEntry table[] = {
      {"probe", vl::commands::CommandKind::async, {},
       [](CommandContext, Json args) -> boost::asio::awaitable<vl::commands::Answer> {
         auto key = vl::commands::read_text("probe", args, "apiKey");
         if (!key) co_return std::unexpected(key.error());
         // Suspends once for real, so the answer comes from a resumed coroutine and not from its
         // first step.
         co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
         co_return vl::commands::answer_json("ok " + *key);
       }},
      {"boom", vl::commands::CommandKind::async, {},
       [](CommandContext, Json) -> boost::asio::awaitable<vl::commands::Answer> {
         throw std::runtime_error("broken body");
         // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
         // the plain call inside the dispatcher instead of the task, and a different path would be
         // tested.
         co_return vl::commands::answer_null();
       }},
  };
  // Neither body looks at the context, so null state and clipboard are enough; the executor is
  // what the tasks run on.
  CommandContext ctx{nullptr, nullptr, io.get_executor()};
  struct Case {
    const char* cmd;
    Json args;
    bool ok;
    std::string payload;
  };
  const Case cases[] = {
      {"probe", {{"apiKey", "k"}}, true, "\"ok k\""},
      {"probe", Json::object(), false, "invalid args `apiKey` for command `probe`: command probe missing required key apiKey"},
      {"boom", Json::object(), false, "broken body"},
  };
  for (const auto& c : cases) {
    Call call(c.cmd, c.args);
    ASSERT_TRUE(vl::commands::dispatch_command(table, ctx, std::move(call.inv)));
    // Must be checked before io.run(): this is the only moment at which an answer given too early
    // can be told from one given by the task.
    EXPECT_EQ(call.reply->count, 0) << "answered before the task ran: " << c.cmd;
    io.run();
    io.restart();
    EXPECT_EQ(call.reply->count, 1) << c.cmd;
    EXPECT_EQ(call.reply->ok, c.ok) << c.cmd;
    // A resolved value is JSON, so the string carries its quotes ("\"ok k\""), while an error is
    // plain text, including the what() of the thrown exception.
    EXPECT_EQ(call.reply->payload, c.payload) << c.cmd;
  }
}

// Two overlapping invocations of one asynchronous command each get their own answer.
TEST(AsyncDispatch, ConcurrentInvocationsAreIndependent) {
  boost::asio::io_context io;
  const vl::commands::CommandEntry table[] = {
      {"check_for_updates", vl::commands::CommandKind::async, {},
       [](CommandContext, Json args) -> boost::asio::awaitable<vl::commands::Answer> {
         auto manual = vl::commands::read_bool("check_for_updates", args, "manual");
         if (!manual) co_return std::unexpected(manual.error());
         co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
         co_return vl::commands::answer_json(*manual);
       }},
  };
  CommandContext ctx{nullptr, nullptr, io.get_executor()};
  Call first("check_for_updates", {{"manual", true}});
  Call second("check_for_updates", {{"manual", false}});
  // Both are dispatched before the context runs, so the two tasks are pending together and each
  // suspends between reading its flag and answering. Shared arguments or a shared responder would
  // show as equal or swapped payloads.
  vl::commands::dispatch_command(table, ctx, std::move(first.inv));
  vl::commands::dispatch_command(table, ctx, std::move(second.inv));
  io.run();
  EXPECT_EQ(first.reply->count, 1);
  EXPECT_EQ(second.reply->count, 1);
  EXPECT_EQ(first.reply->payload, "true");
  EXPECT_EQ(second.reply->payload, "false");
}

// A responder dropped without an answer still answers the page once.
TEST(ResponderContract, AnswersExactlyOnce) {
  auto count = std::make_shared<int>(0);
  auto last = std::make_shared<std::string>();
  {
    Responder r([count, last](bool, std::string payload) {
      ++*count;
      *last = std::move(payload);
    });
    r.resolve("1");
    // Comes after the answer and is ignored, as is the destructor at the end of the block: the
    // count stays 1 and the payload stays "1".
    r.reject("late");
  }
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(*last, "1");
  {
    // The weights tell the outcomes apart: one rejection makes 1 + 10 = 11, a resolve would make
    // 101, two rejections 21 and silence 1.
    Responder dropped([count](bool ok, std::string) { *count += ok ? 100 : 10; });
  }
  EXPECT_EQ(*count, 11);
}

}  // namespace

namespace {

TEST_F(DispatchFixture, StopDictationAnswersNullAfterTheFinish) {
  bool finished = false;
  // The captures refer to this test's locals, which is sound because run() drains the context
  // before it returns. The hook must receive the very AppState of the fixture, not another one.
  ctx.hooks.finish_dictation = [&](std::shared_ptr<vl::state::AppState> s) -> boost::asio::awaitable<void> {
    EXPECT_EQ(s, state);
    finished = true;
    co_return;
  };
  auto [handled, reply] = run("stop_dictation", Json::object());
  EXPECT_TRUE(handled);
  EXPECT_TRUE(finished);
  EXPECT_EQ(reply.count, 1);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "null");
}

}  // namespace
