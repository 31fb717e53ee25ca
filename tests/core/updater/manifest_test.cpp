/*
 * Checks how update versions are compared and how a published manifest is read, validated and
 * written back as JSON. Version strings go to the comparison and to the splitter; manifest texts
 * go to the reader, which yields either a record or an error text. Accepted records are then
 * passed to the serializer, whose output is compared as an exact string.
 */
#include <gtest/gtest.h>

#include "core/updater/manifest.hpp"

namespace vl::updater {
namespace {

TEST(VersionCompare, AgainstTheProgramVersion) {
  struct Case {
    const char* published;
    bool newer;
  };
  // The expectations hold only while the program's own version is at least 0.5.7 and below 0.5.8,
  // so a version bump means revising this table. Parts compare as numbers: 0.5.10 is newer
  // although it sorts before 0.5.7 as text. 99999999999 does not fit in 32 bits, and a version
  // with such a part must not count as newer.
  const Case cases[] = {
      {"v0.5.8-beta.1", true}, {"0.5.7", false}, {"v0.5.7", false}, {"  0.5.7 ", false}, {"0.5.7.0", false},
      {"0.6", true},           {"1", true},      {"0.5.6.9", false}, {"0.5.10", true},   {"abc", false},
      {"", false},             {"VV0.5.8", true}, {"+0.+5.+8", true}, {"0.5.99999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.published), c.newer) << c.published;
  // Empty input still gives one zero part, not an empty vector. In the next check the gap between
  // the two dots becomes 0 and the suffix is dropped.
  EXPECT_EQ(parse_version_parts(""), std::vector<std::uint32_t>{0});
  EXPECT_EQ(parse_version_parts("v1..2-rc"), (std::vector<std::uint32_t>{1, 0, 2}));
}

// Notes travel in every state update: long ones are cut on a character boundary.
TEST(Manifest, LongReleaseNotesAreCut) {
  // Each 中 takes three bytes in UTF-8, so the loop stops at 70,002 bytes.
  std::string notes;
  while (notes.size() < 70'000) notes += "中";
  auto m = read_version_manifest(R"({"version":"1","tag":"v1","releaseNotes":")" + notes + R"("})");
  ASSERT_TRUE(m) << m.error();
  // The 3 bytes on top of the limit are the ellipsis, which follows the cut.
  EXPECT_LE(m->release_notes.size(), kMaxReleaseNotesBytes + 3);
  EXPECT_TRUE(m->release_notes.ends_with("中…"));
  EXPECT_TRUE(is_valid_utf8(m->release_notes));
  auto short_notes = read_version_manifest(R"({"version":"1","tag":"v1","releaseNotes":"修复"})");
  EXPECT_EQ(short_notes->release_notes, "修复");
}

TEST(Manifest, ReadingTable) {
  struct Case {
    const char* name;
    const char* body;
    bool readable;
  };
  // An installer record may be null or absent, but a name may not be null. Sizes must be whole and
  // non-negative, and a repeated key fails the read instead of one value winning.
  const Case cases[] = {
      {"minimal", R"({"version":"0.5.8","tag":"v0.5.8"})", true},
      {"windows null", R"({"version":"1","tag":"v1","windows":null})", true},
      {"missing tag", R"({"version":"1"})", false},
      {"null name", R"({"version":"1","tag":"v1","name":null})", false},
      {"negative size", R"({"version":"1","tag":"v1","windows":{"sizeBytes":-1}})", false},
      {"fractional size", R"({"version":"1","tag":"v1","windows":{"sizeBytes":12.5}})", false},
      {"linux null", R"({"version":"1","tag":"v1","linux":null})", true},
      {"linux of the wrong type", R"({"version":"1","tag":"v1","linux":"https://x/s"})", false},
      {"linux size negative", R"({"version":"1","tag":"v1","linux":{"sizeBytes":-1}})", false},
      {"linux given twice", R"({"version":"1","tag":"v1","linux":{},"linux":{}})", false},
      {"duplicate version", R"({"version":"1","version":"2","tag":"v"})", false},
      {"trailing text", R"({"version":"1","tag":"v"} [])", false},
      {"not an object", R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_version_manifest(c.body).has_value(), c.readable) << c.name;

  auto both_missing = read_version_manifest("{}");
  ASSERT_FALSE(both_missing);
  EXPECT_NE(both_missing.error().find("version"), std::string::npos);

  auto m = read_version_manifest(R"({"version":"0.5.8","tag":"v0.5.8","windows":{"setupUrl":"https://x/s"}})");
  ASSERT_TRUE(m);
  // Comparing the whole dump pins the key order and the defaults: fields the manifest left out
  // come back as empty strings, zero or null.
  EXPECT_EQ(json_dump(serialize_available_update(*m)),
            R"({"ok":false,"version":"0.5.8","tag":"v0.5.8","name":"","publishedAt":"","releaseNotes":"",)"
            R"("releaseUrl":"","windows":{"setupUrl":"https://x/s","fallbackSetupUrl":"","portableUrl":"",)"
            R"("fileName":"","sizeBytes":0,"sha256":""},"linux":null})");
  EXPECT_EQ(json_dump(serialize_available_update(std::nullopt)), "null");

  // The Linux installer has the Windows one's record shape and is written back after it.
  auto both = read_version_manifest(
      R"({"linux":{"setupUrl":"https://x/l.run","sizeBytes":9,"sha256":"ab"},"version":"0.5.8","tag":"v0.5.8"})");
  ASSERT_TRUE(both) << both.error();
  ASSERT_TRUE(both->linux_asset);
  EXPECT_FALSE(both->windows);
  EXPECT_EQ(both->linux_asset->setup_url, "https://x/l.run");
  EXPECT_EQ(both->linux_asset->size_bytes, 9u);
  // The input put linux first; the output keeps the serializer's own order.
  EXPECT_EQ(json_dump(serialize_available_update(*both)),
            R"({"ok":false,"version":"0.5.8","tag":"v0.5.8","name":"","publishedAt":"","releaseNotes":"",)"
            R"("releaseUrl":"","windows":null,"linux":{"setupUrl":"https://x/l.run","fallbackSetupUrl":"",)"
            R"("portableUrl":"","fileName":"","sizeBytes":9,"sha256":"ab"}})");
  auto wrong = read_version_manifest(R"({"version":"1","tag":"v1","linux":["https://x/l.run"]})");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("linux:")) << wrong.error();
}

}  // namespace
}  // namespace vl::updater
