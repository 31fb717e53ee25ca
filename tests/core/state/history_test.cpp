/*
 * Checks how dictation records are written as JSON text, read back, loaded from disk, held to a
 * limit and turned into views, and how dictation phases become JSON. Two ways of reading differ in
 * strictness: parse_history rejects a whole text for one bad record, while load_history returns
 * the records it can take and copies the file to a backup when it had to leave something out.
 * Records come mostly from sample() and at(), and the larger tests run tables of rows through one
 * checking loop, with files written into temporary directories.
 */
#include "core/state/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/fs.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/history_view.hpp"
#include "support/deep_json.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono;

// Adds the clock time and the optional sub-second part to midnight UTC of the given day. The date
// is not checked, so callers must pass one that exists.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds{0}) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// The raw transcript carries quotes, a backslash, a line feed and multi-byte characters, so
// whatever writes a sample has to escape and encode correctly for the comparisons to hold. Tests
// that need other values overwrite single fields afterwards.
DictationRecord sample(std::string id, UtcTime when) {
  DictationRecord r;
  r.id = std::move(id);
  r.timestamp = when;
  r.raw_transcript = "原始 \"引号\" \\ 文本\n";
  r.polished_text = "整理后的文本 ✓";
  r.duration_seconds = 12.345;
  r.polish_latency_ms = 812;
  r.target_app_name = "WINWORD";
  r.mode = vl::DictationMode::rewriteSelection;
  r.matched_terms = {"Vocalith", "拼音"};
  return r;
}

TEST(HistoryFile, RoundTripKeepsEveryFieldAndTheOrder) {
  // The first record has a 5 ms fraction and the second has none, so both timestamp forms have to
  // survive the round trip.
  std::vector<DictationRecord> history{sample("b", at(2026, 3, 2, 0, 30, 0, milliseconds{5})),
                                       sample("a", at(2026, 3, 1, 23, 30, 0))};
  // The second record takes the other value shapes: an empty term list, the other mode and a
  // whole-number duration.
  history[1].matched_terms.clear();
  history[1].mode = vl::DictationMode::dictate;
  history[1].duration_seconds = 3.0;
  EXPECT_EQ(parse_history(history_file_text(history)).value(), history);
}

TEST(HistoryFile, Layout) {
  DictationRecord r = sample("id-1", at(2026, 3, 1, 8, 15, 30, milliseconds{250}));
  r.raw_transcript = "raw";
  r.polished_text = "好";
  r.duration_seconds = 0.2;
  r.matched_terms = {"x"};
  std::vector<DictationRecord> two{r, r};
  two[1].matched_terms.clear();
  two[1].duration_seconds = 3.0;
  // Fixes the layout byte for byte: two-space indentation, members in this order, 3.0 keeping its
  // decimal point, an empty list on one line, and no line feed after the closing bracket. Other
  // tests here cut off the last character to reopen the array, which works only while that bracket
  // comes last.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"id-1\",\n"
      "    \"timestamp\": \"2026-03-01T08:15:30.250Z\",\n"
      "    \"rawTranscript\": \"raw\",\n"
      "    \"polishedText\": \"好\",\n"
      "    \"durationSeconds\": 0.2,\n"
      "    \"polishLatencyMs\": 812,\n"
      "    \"targetAppName\": \"WINWORD\",\n"
      "    \"mode\": \"rewriteSelection\",\n"
      "    \"matchedTerms\": [\n"
      "      \"x\"\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"id-1\",\n"
      "    \"timestamp\": \"2026-03-01T08:15:30.250Z\",\n"
      "    \"rawTranscript\": \"raw\",\n"
      "    \"polishedText\": \"好\",\n"
      "    \"durationSeconds\": 3.0,\n"
      "    \"polishLatencyMs\": 812,\n"
      "    \"targetAppName\": \"WINWORD\",\n"
      "    \"mode\": \"rewriteSelection\",\n"
      "    \"matchedTerms\": []\n"
      "  }\n"
      "]";
  EXPECT_EQ(history_file_text(two), expected);
  EXPECT_EQ(history_file_text({}), "[]");
}

TEST(HistoryFile, ReaderIsAllOrNothing) {
  // Left without its closing brace so that a row can append further members before ending the
  // record. The mode comes last because rows replace it by cutting nine characters, the length of
  // "dictate" with its two quotes.
  const std::string good =
      R"({"id":"1","timestamp":"2026-03-01T08:15:30Z","rawTranscript":"r","polishedText":"p",)"
      R"("durationSeconds":1,"polishLatencyMs":5,"targetAppName":"a","mode":"dictate")";
  struct Case { const char* name; std::string text; int records; };  // -1 = rejected
  // Unknown members are skipped, but a repeated or missing required member, or a bad value,
  // rejects the text; matchedTerms alone may be absent. In the last row the outer array and the
  // record object already use two levels, so the extra member may nest kMaxStoredJsonDepth - 2
  // deep and still be accepted.
  const Case cases[] = {
      {"empty array", "[]", 0},
      {"white space around", " \r\n\t[] \n", 0},
      {"matchedTerms missing", "[" + good + "}]", 1},
      {"unknown member skipped", "[" + good + ",\"extra\":{\"a\":1}}]", 1},
      {"unit-object mode", "[" + good.substr(0, good.size() - 9) + "{\"dictate\":null}}]", 1},
      {"polishedText missing",
       R"([{"id":"1","timestamp":"2026-03-01T08:15:30Z","rawTranscript":"r","durationSeconds":1,)"
       R"("polishLatencyMs":5,"targetAppName":"a","mode":"dictate"}])", -1},
      {"duplicate member", "[" + good + ",\"id\":\"2\"}]", -1},
      {"mode outside table", "[" + good.substr(0, good.size() - 9) + "\"shout\"}]", -1},
      {"trailing comma", "[" + good + "},]", -1},
      {"text after array", "[" + good + "}] x", -1},
      {"one bad of two", "[" + good + "}, {\"id\": 1}]", -1},
      {"not an array", "{}", -1},
      {"bad timestamp", "[" + std::string(R"({"id":"1","timestamp":"yesterday","rawTranscript":"r",)"
                                          R"("polishedText":"p","durationSeconds":1,"polishLatencyMs":5,)"
                                          R"("targetAppName":"a","mode":"dictate"}])"), -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"unknown member nested 200,000 deep", "[" + good + ",\"extra\":" + vl::test::deep_objects(200000) + "}]", -1},
      {"matchedTerms nested 200,000 deep", "[" + good + ",\"matchedTerms\":" + vl::test::deep_arrays(200000) + "}]",
       -1},
      {"unknown member at the bound",
       "[" + good + ",\"extra\":" + vl::test::deep_arrays(vl::kMaxStoredJsonDepth - 2) + "}]", 1},
  };
  for (const auto& c : cases) {
    auto r = parse_history(c.text);
    if (c.records < 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      // The value may be read only when there is one, hence an assertion that ends the test here
      // instead of an expectation that would carry on to size().
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(static_cast<int>(r->size()), c.records) << c.name;
    }
  }
  auto negative = good;
  // 19 is the length of the searched text: 17 characters for the quoted name, then the colon and
  // the digit. The result differs from the accepted record only in the minus sign.
  negative.replace(negative.find("\"polishLatencyMs\":5"), 19, "\"polishLatencyMs\":-5");
  EXPECT_FALSE(parse_history("[" + negative + "}]").has_value());
}

TEST(HistoryFile, LoadKeepsARejectedFileAside) {
  vl::test::TempDir dir;
  auto path = dir.path / "history.json";
  auto backup = dir.path / "history.corrupt.bak.json";
  // A missing file counts as an empty history, not as a broken one, so no backup appears.
  EXPECT_TRUE(load_history(path, backup).empty());
  EXPECT_FALSE(std::filesystem::exists(backup));

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before load_history opens it.
  std::ofstream(path) << "[{\"id\": \"truncated";
  EXPECT_TRUE(load_history(path, backup).empty());
  EXPECT_EQ(vl::read_file(backup).value(), "[{\"id\": \"truncated");

  // All thousand records share one id, so this load also shows that duplicate ids are kept.
  std::vector<DictationRecord> records(1000, sample("r", at(2026, 1, 1, 0, 0, 0)));
  // The backup from the broken file has to go first, or the last check would find that one.
  std::filesystem::remove(backup);
  std::ofstream(path, std::ios::trunc) << history_file_text(records);
  EXPECT_EQ(load_history(path, backup).size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(backup)) << "a full history is no changed file";
}

// Start-up takes the newest thousand records, each within what a dictation gives it, and
// every whole one before an error; a file that held more is set aside whole before anything
// replaces it.
TEST(HistoryFile, LoadTakesTheNewestRecordsWithinTheirBoundsAndKeepsTheRestAside) {
  // Each record is i minutes older than r0, so rising numbers run from newest to oldest, the order
  // in which the file holds them.
  const auto record = [](int i) { return sample("r" + std::to_string(i), at(2026, 1, 1, 0, 0, 0) - minutes(i)); };
  const auto many = [&](int count) {
    std::vector<DictationRecord> out;
    for (int i = 0; i < count; ++i) out.push_back(record(i));
    return out;
  };
  // Changes only the middle record of three. A result of r0 and r2 therefore shows that the record
  // was passed over by itself and that reading went on behind it.
  const auto with = [&](std::function<void(DictationRecord&)> change) {
    std::vector<DictationRecord> out = many(3);
    change(out[1]);
    return history_file_text(out);
  };
  const std::string past_limit = history_file_text(many(1001));
  // The text of `count` records with the array left open, for something to follow them.
  const auto open_after = [&](int count) {
    const std::string text = history_file_text(many(count));
    // Drops the closing bracket, the last character of the text.
    return text.substr(0, text.size() - 1);
  };
  const std::string three = history_file_text(many(3));
  // ids names just the first and last record expected, which is enough to pin down a run of a
  // thousand.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;  // of the records taken; {} with `taken` -1 for a rejected file
    std::size_t taken;
    bool set_aside;
  };
  // Two outcomes are kept apart. Text that cannot be read as a record ends the reading, so with r2
  // cut short r0 and r1 remain. A well-formed record with a field over its bound is dropped alone,
  // so r0 and r2 remain. Both set the file aside, as does a record past the limit. A transcript of
  // exactly kMaxRecordTranscriptBytes still loads, giving three records and no backup; one byte
  // more gives two.
  const Case cases[] = {
      {"the limit", history_file_text(many(1000)), {"r0", "r999"}, 1000, false},
      {"one past the limit: the oldest is left", past_limit, {"r0", "r999"}, 1000, true},
      {"an error after the limit is never read",
       past_limit.substr(0, past_limit.size() - 1) + ", {\"id\": 1}]", {"r0", "r999"}, 1000, true},
      {"an error in the first record: nothing before it", "[{\"id\": 1}, " + past_limit.substr(1), {}, 0, true},
      {"a broken record: the whole ones before it", open_after(2) + ", {\"id\": 1}]", {"r0", "r1"}, 2, true},
      {"the limit, then one nested 100,000 deep", open_after(1000) + ", " + vl::test::deep_arrays(100000) + "]",
       {"r0", "r999"}, 1000, true},
      {"cut inside the last record", three.substr(0, three.rfind("\"polishedText\"")), {"r0", "r1"}, 2, true},
      {"an ill-formed byte in the last record",
       three.substr(0, three.rfind("整理")) + "\xFF" + three.substr(three.rfind("整理")), {"r0", "r1"}, 2, true},
      {"an id too long", with([](auto& r) { r.id.assign(kMaxRecordIdBytes + 1, 'i'); }), {"r0", "r2"}, 2, true},
      {"a transcript too long",
       with([](auto& r) { r.raw_transcript.assign(kMaxRecordTranscriptBytes + 1, 'a'); }), {"r0", "r2"}, 2, true},
      {"a transcript at its bound",
       with([](auto& r) { r.raw_transcript.assign(kMaxRecordTranscriptBytes, 'a'); }), {"r0", "r2"}, 3, false},
      {"a polished text too long",
       with([](auto& r) { r.polished_text.assign(kMaxRecordPolishedBytes + 1, 'p'); }), {"r0", "r2"}, 2, true},
      {"an application name too long",
       with([](auto& r) { r.target_app_name.assign(kMaxRecordAppNameBytes + 1, 'n'); }), {"r0", "r2"}, 2, true},
      {"six matched terms", with([](auto& r) { r.matched_terms.assign(6, "t"); }), {"r0", "r2"}, 2, true},
      {"a matched term too long",
       with([](auto& r) { r.matched_terms = {std::string(vl::lexicon::kMaxEntryTextBytes + 1, 't')}; }),
       {"r0", "r2"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so a backup left by an earlier row cannot satisfy or upset the
    // check below.
    vl::test::TempDir dir;
    const auto path = dir.path / "history.json";
    const auto backup = dir.path / "history.corrupt.bak.json";
    ASSERT_TRUE(vl::write_file_atomic(path, c.text));
    const auto loaded = load_history(path, backup);
    // The size must hold before front() and back() are used, since both are undefined on an empty
    // vector. The row that expects no records has empty ids and skips them.
    ASSERT_EQ(loaded.size(), c.taken);
    if (!c.ids.empty()) {
      EXPECT_EQ(loaded.front().id, c.ids.front());
      EXPECT_EQ(loaded.back().id, c.ids.back());
    }
    EXPECT_EQ(std::filesystem::exists(backup), c.set_aside);
    if (c.set_aside) { EXPECT_EQ(vl::read_file(backup).value(), c.text) << "kept whole"; }
  }

}

// A file larger than the part start-up reads: the whole records within that part still load,
// and the whole file is kept aside.
TEST(HistoryFile, LoadOfAFileLargerThanItsBoundTakesTheWholeRecordsWithin) {
  const auto record = [](int i) { return sample("r" + std::to_string(i), at(2026, 1, 1, 0, 0, 0) - minutes(i)); };
  std::vector<DictationRecord> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(record(i));
  const std::string past_limit = history_file_text(thousand);
  // Its bound falling inside a character, after the limit.
  std::string after_limit = past_limit.substr(0, past_limit.size() - 1) + ", \"";
  // If the bytes left divide by three, the characters would end exactly on the bound, so one byte
  // shifts them. With 9 left, three characters fit exactly; after the x there are 8, two
  // characters take 6 and the third is split after its second byte.
  if ((kMaxHistoryFileBytes - after_limit.size()) % 3 == 0) after_limit += "x";  // three-byte characters from here
  while (after_limit.size() <= kMaxHistoryFileBytes) after_limit += "记";
  // Records within their bounds that do not all fit: sixteen polished texts alone fill it.
  std::vector<DictationRecord> large;
  // Twenty records are more than enough to pass the bound. Sixteen texts fill it with no room for
  // the other members, so fifteen whole records fit and the last one loaded is r14.
  for (int i = 0; i < 20; ++i) {
    large.push_back(record(i));
    large.back().polished_text.assign(kMaxRecordPolishedBytes, 'p');
  }
  // One record, then one with an unknown member that runs past the bound.
  const std::string one = history_file_text({record(0)});
  // Reopens the array and adds a second record, whose first member is a 70 MiB string followed by
  // all the members of the first record. The text is well-formed as a whole, so only the bound can
  // keep the second record from loading.
  const std::string long_member = one.substr(0, one.size() - 1) + ", {\"extra\": \"" +
                                  std::string(70u << 20, 'x') + "\"," + one.substr(one.find('{') + 1);
  struct Case {
    const char* name;
    std::string text;
    std::size_t taken;
  };
  const Case cases[] = {
      {"the limit, then a text past the bound", after_limit, kHistoryLimit},
      {"records past the bound", history_file_text(large), 15},
      {"a member past the bound", long_member, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the premise of the test: if the bound were raised above one of these texts, the row
    // would fail here instead of passing without reaching the bound.
    ASSERT_GT(c.text.size(), kMaxHistoryFileBytes);
    vl::test::TempDir dir;
    const auto path = dir.path / "history.json";
    ASSERT_TRUE(vl::write_file_atomic(path, c.text));
    const auto loaded = load_history(path, dir.path / "history.corrupt.bak.json");
    ASSERT_EQ(loaded.size(), c.taken);
    EXPECT_EQ(loaded.front().id, "r0");
    // Ids count from r0, so the last one is one less than the number taken: 1000 gives r999 and 15
    // gives r14.
    EXPECT_EQ(loaded.back().id, "r" + std::to_string(c.taken - 1));
    // The copy has the size of the full file, so it is not made from just the part that was read.
    EXPECT_EQ(std::filesystem::file_size(dir.path / "history.corrupt.bak.json"), c.text.size());
  }
}

// Every broken file a start finds keeps a copy of its own, under the first free name: a later
// one never replaces the copy an earlier start made, and the same file found again is not
// copied twice.
TEST(HistoryFile, EachBrokenFileKeepsItsCopy) {
  vl::test::TempDir dir;
  const auto path = dir.path / "history.json";
  const auto backup = dir.path / "history.corrupt.bak.json";
  const std::string first = "[{\"id\": \"first";
  const std::string second = "[{\"id\": \"second";
  const std::string third = "[{\"id\": \"third";
  // The first text makes the plain backup and its repeat adds nothing; the second makes .1 and its
  // repeat adds nothing. When the first returns, it matches the oldest copy rather than the
  // latest, so every existing copy has to be compared. The third then takes .2, and .3 must stay
  // unused.
  for (const auto& text : {first, first, second, second, first, third}) {
    ASSERT_TRUE(vl::write_file_atomic(path, text));
    EXPECT_TRUE(load_history(path, backup).empty());
  }
  EXPECT_EQ(vl::read_file(backup).value(), first);
  EXPECT_EQ(vl::read_file(dir.path / "history.corrupt.bak.1.json").value(), second);
  EXPECT_EQ(vl::read_file(dir.path / "history.corrupt.bak.2.json").value(), third);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "history.corrupt.bak.3.json"));
}

TEST(HistoryList, InsertKeepsNewestFirstAndTheLimit) {
  std::vector<DictationRecord> history(1000, sample("old", at(2026, 1, 1, 0, 0, 0)));
  // Gives the last record its own name, so that its loss can be told from the loss of any other.
  history.back().id = "oldest";
  insert_history_record(history, sample("new", at(2026, 1, 2, 0, 0, 0)));
  ASSERT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front().id, "new");
  EXPECT_EQ(history.back().id, "old");

  // Starts above the limit: 1005 records and the new one make 1006, and the insertion has to
  // remove six, not just one.
  std::vector<DictationRecord> over(1005, sample("x", at(2026, 1, 1, 0, 0, 0)));
  insert_history_record(over, sample("new", at(2026, 1, 2, 0, 0, 0)));
  EXPECT_EQ(over.size(), 1000u);
}

// A view made from the previous one shares the entries of the records it still holds, and
// writes exactly what a fresh serialisation of the whole history writes, also when views are
// made one from another over several changes.
TEST(HistoryView, ReusesUnchangedRecordsAndMatchesAFreshView) {
  std::vector<DictationRecord> history;
  for (int i = 0; i < 5; ++i) history.push_back(sample("id-" + std::to_string(i), at(2026, 3, 1, 8, i, 0)));
  auto first = make_history_view(history);
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. Having no state, a
    // change can be applied to both the fresh and the accumulated history.
    void (*change)(std::vector<DictationRecord>&);
    std::vector<bool> reused;  // per record of the new history: its entry is one the earlier view holds
  };
  // Reuse depends on the whole record, not on its position or its id. Reordering keeps all five
  // entries, while swapping the ids of records 0 and 3 makes both of them new although each id was
  // already known. The edited text holds an ill-formed byte, so the view and the fresh
  // serialisation must also agree on how that is written.
  const Case cases[] = {
      {"a new record in front, the oldest dropped",
       [](auto& h) {
         h.insert(h.begin(), sample("id-new", at(2026, 3, 2, 9, 0, 0)));
         h.pop_back();
       },
       {false, true, true, true, true}},
      {"two new records in front", [](auto& h) {
         h.insert(h.begin(), {sample("id-a", at(2026, 3, 2, 9, 0, 0)), sample("id-b", at(2026, 3, 2, 8, 0, 0))});
       },
       {false, false, true, true, true, true, true}},
      {"a record edited in place", [](auto& h) { h[2].polished_text = "改过 \xFF"; }, {true, true, false, true, true}},
      {"a record deleted from the middle", [](auto& h) { h.erase(h.begin() + 1); }, {true, true, true, true}},
      {"the records reordered", [](auto& h) { std::reverse(h.begin(), h.end()); }, {true, true, true, true, true}},
      {"an id taken by another record",
       [](auto& h) {
         h[0].id = "id-3";
         h[3].id = "id-0";
       },
       {false, true, true, false, true}},
      {"the history cleared", [](auto& h) { h.clear(); }, {}},
      {"nothing changed", [](auto&) {}, {true, true, true, true, true}},
  };
  // Builds the expected text record by record without going through a view, so an error in view
  // building cannot hide on both sides of the comparison.
  auto fresh_json = [](const std::vector<DictationRecord>& h) {
    vl::Json a = vl::Json::array();
    for (const auto& r : h) a.push_back(record_to_json(r));
    return vl::json_dump(a);
  };
  auto chained = first;
  // Not reset between rows, so the changes pile up: five records stay five after the first row,
  // then become seven, seven, six, six, six and finally none. The row that clears the history must
  // come after those that index into it, such as the one using h[3].
  auto chained_history = history;
  for (const auto& c : cases) {
    // Each row starts again from the original five records, because the reuse flags are relative
    // to the first view.
    auto changed = history;
    c.change(changed);
    auto next = current_history_view(first, changed);
    EXPECT_EQ(next->json, fresh_json(changed)) << c.name;
    EXPECT_EQ(next->json, make_history_view(changed)->json) << c.name;
    EXPECT_EQ(next->stats, compute_usage_stats(changed)) << c.name;
    // Ends the test on a wrong count, since the loop indexes entries and changed by the length of
    // the expected list.
    ASSERT_EQ(next->entries.size(), c.reused.size()) << c.name;
    for (std::size_t i = 0; i < c.reused.size(); ++i) {
      EXPECT_EQ(next->entries[i]->record, changed[i]) << c.name << " record " << i;
      // Looks for the very same entry in the first view, not for one with equal contents; an equal
      // copy made anew would not count as reused.
      const bool shared = std::ranges::find(first->entries, next->entries[i]) != first->entries.end();
      EXPECT_EQ(shared, c.reused[i]) << c.name << " record " << i;
    }
    // The same change applied to the view of the previous row's history.
    c.change(chained_history);
    chained = current_history_view(chained, chained_history);
    EXPECT_EQ(chained->json, fresh_json(chained_history)) << "after " << c.name;
  }
  // Stronger than the row with no change, which compares entries: here the same view must come
  // back, not a new one sharing them.
  EXPECT_EQ(current_history_view(first, history), first) << "an unchanged history keeps its view";
}

TEST(Phase, EveryVariantHasItsKindAndFieldsInOrder) {
  struct Case { DictationPhase phase; const char* json; };
  // The expected texts fix the order of the members, with kind first, and show that non-ASCII text
  // is written as it stands rather than as escapes.
  const Case cases[] = {
      {PhaseIdle{}, R"({"kind":"idle"})"},
      {PhaseListening{"你好", vl::DictationMode::rewriteSelection},
       R"({"kind":"listening","livePreview":"你好","mode":"rewriteSelection"})"},
      {PhasePolishing{"raw"}, R"({"kind":"polishing","rawText":"raw"})"},
      {PhaseCompleted{"done", 420}, R"({"kind":"completed","finalText":"done","latencyMs":420})"},
      {PhaseSavedToClipboard{"t"}, R"({"kind":"savedToClipboard","textPreview":"t"})"},
      {PhaseError{"boom"}, R"({"kind":"error","message":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::json_dump(phase_to_json(c.phase)), c.json);
}

}  // namespace
