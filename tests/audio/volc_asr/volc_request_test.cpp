/*
 * Pins the JSON that opens a session, for a dictation and for the probe, and the limits on the hot
 * words and dialog sent with it. The whole text is compared byte for byte, so key order counts as
 * well as content. The context is a JSON document stored as a string inside the request, which is
 * why context_of parses twice before the limit tests look at it.
 */
#include <gtest/gtest.h>

#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "common/json.hpp"

namespace vl::volc {
namespace {

const std::string kFixedRequest =
    R"("request":{"enable_ddc":true,"enable_itn":true,"enable_nonstream":true,"enable_punc":true,)"
    R"("model_name":"bigmodel","result_type":"full","show_utterances":true})";
// kHead opens the outer object and brings its own trailing comma; kUser closes the object, and the
// cases add the comma before it.
const std::string kHead = R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)";
const std::string kUser = R"("user":{"uid":"vocalith_windows_client"}})";

TEST(VolcRequest, FullJsonByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> hot_words;
    std::vector<std::string> dialog;
    std::string expected;
  };
  // The inner quotes are escaped because context is a string, not an object. The corpus key
  // appears only when there is something to put in it, and the blanks around a hot word survive.
  const std::string with_context_request =
      R"("request":{"corpus":{"context":"{\"context_data\":[{\"text\":\"a\"}],\"context_type\":\"dialog_ctx\",)"
      R"(\"hotwords\":[{\"word\":\" 张三 \"},{\"word\":\"K8s\"}]}"},"enable_ddc":true,"enable_itn":true,)"
      R"("enable_nonstream":true,"enable_punc":true,"model_name":"bigmodel","result_type":"full",)"
      R"("show_utterances":true})";
  const Case cases[] = {
      {"nothing", {}, {}, kHead + kFixedRequest + "," + kUser},
      {"only blank dialog", {}, {"", " \u3000 "}, kHead + kFixedRequest + "," + kUser},
      {"hot words kept as given, dialog", {" 张三 ", "K8s"}, {"", "  ", "a"},
       kHead + with_context_request + "," + kUser},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_volc_request_json(c.hot_words, c.dialog), c.expected) << c.name;
  }
}

// Gives an empty object when the request has no corpus, so a caller can test for keys without a
// special case.
Json context_of(const std::vector<std::string>& hot_words, const std::vector<std::string>& dialog) {
  auto root = json_parse(build_volc_request_json(hot_words, dialog));
  EXPECT_TRUE(root);
  auto corpus = root->at("request").find("corpus");
  if (corpus == root->at("request").end()) return Json::object();
  return *json_parse(corpus->at("context").get<std::string>());
}

TEST(VolcRequest, ContextLimits) {
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("w" + std::to_string(i));
  // Of w0 to w69 the first 65 are kept, so the last is w64.
  auto words = context_of(seventy, {}).at("hotwords");
  ASSERT_EQ(words.size(), 65u);
  EXPECT_EQ(words.back().at("word"), "w64");
  EXPECT_FALSE(context_of(seventy, {}).contains("context_type"));

  // Blank items are dropped before the limit of two is applied: x and y remain, z is cut. The
  // caller's order therefore decides what is sent.
  auto items = context_of({}, {"", " ", "x", "y", "z"}).at("context_data");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("text"), "x");
  EXPECT_EQ(items[1].at("text"), "y");

  // Dialog text is trimmed, the ideographic space included, unlike hot words.
  EXPECT_EQ(context_of({}, {"\u3000你好\u3000"}).at("context_data")[0].at("text"), "你好");
}

TEST(VolcRequest, DialogItemKeepsLast120Characters) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each emoji is four bytes in UTF-8 and two units in UTF-16. The limit counts code points, so
  // all 120 fit and only the character before them is dropped.
  std::string emoji120;
  for (int i = 0; i < 120; ++i) emoji120 += "😀";
  const Case cases[] = {
      {"150 letters", std::string(30, 'a') + std::string(120, 'b'), std::string(120, 'b')},
      {"exactly 120", std::string(120, 'c'), std::string(120, 'c')},
      {"astral counted once", "前" + emoji120, emoji120},
  };
  for (const auto& c : cases) EXPECT_EQ(next_dialog_context_item(c.text), c.expected) << c.name;
  EXPECT_FALSE(next_dialog_context_item(" \t\u3000"));
}

TEST(VolcRequest, FrameIsGzippedJson) {
  auto frame = build_volc_full_request({}, {});
  EXPECT_EQ(frame.substr(0, 4), std::string("\x11\x10\x11\x00", 4));
  EXPECT_EQ(gzip_decompress(frame.substr(8)), build_volc_request_json({}, {}));
}

TEST(VolcRequest, ProbeRequest) {
  EXPECT_EQ(build_volc_probe_request_json(),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
            R"("request":{"enable_itn":true,"enable_punc":true,"model_name":"bigmodel","result_type":"full"},)"
            R"("user":{"uid":"vocalith_windows_probe"}})");
}

}  // namespace
}  // namespace vl::volc
