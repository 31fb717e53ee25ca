/*
 * Builds the application state on fake platform parts and a temporary folder, then checks what it
 * holds in memory, what it leaves on disk and what it sends to the pages. Most tests lay files or
 * keys down first, call make, change something under the state's lock, and then save or emit. The
 * status banner is the usual witness for a load or save that failed. Files, permissions and mounts
 * are real, so some cases depend on the rights of the account running them. The hotkey hook state
 * belongs to the whole process and not to one fixture.
 */
#include "core/state/app_state.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "audio/downloader/small_disk.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hotkey_config.hpp"
#include "core/state/history_save.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"
#include "system/hotkey/hook_state.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using vl::test::FakeAppHandle;

// Members are initialised in this order, so dir must stay first: the fakes and the data path are
// built from it. They are destroyed in reverse, which keeps the folder in place until the fakes
// are gone.
struct StateFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  std::filesystem::path data = dir.path / "roaming" / "Vocalith";

  // Creates the folders itself, since a test may call it before any state exists. The stream is a
  // temporary that closes at the end of the statement, so the bytes are in the file on return;
  // binary mode keeps them exactly as given.
  void write_data_file(const char* name, const std::string& text) {
    std::filesystem::create_directories(data);
    std::ofstream(data / name, std::ios::binary) << text;
  }
  // Writes under the service and account names that the state looks up. Keys needed at start must
  // be put before make; a later change reaches the recognition settings through
  // refresh_recognition_settings.
  void put_key(const std::string& key, const std::string& value) {
    fakes.credentials->put("Vocalith/" + key, "VocalithUser", value);
  }
  // Each state made in one test stands on the same fakes and folder, so a second call acts as a
  // restart that finds what the first one left.
  AppStatePtr make(StateOptions options = {}) { return AppState::create(fakes.platform(), std::move(options)); }
  // Goes through the serialised text and parses it again, so the checks see what a page would
  // receive, including how odd values such as NaN are written.
  static vl::Json snapshot_json(AppState& state) {
    std::string out;
    EXPECT_TRUE(serialize_snapshot(build_snapshot(state), out));
    return vl::json_parse(out).value();
  }
};

TEST_F(StateFixture, BuildsFromTheStoredFiles) {
  write_data_file("config.json", R"({"triggerKey": "f2", "triggerBehavior": "holdToTalk",
                                     "asrProvider": "openAIWhisper", "useOfficialCloudTrial": true})");
  DictationRecord r;
  r.id = "kept";
  write_data_file("history.json", history_file_text({r}));
  // The surrounding spaces are deliberate: the expected settings below hold the trimmed "vk".
  put_key("volc_speech_api_key", "  vk  ");
  put_key("openai_api_key", "pk");
  put_key("vocalith_cloud_jwt", "jwt");
  // The hook state outlives a single test, so only growth from this value can be checked, not a
  // fixed number.
  std::uint64_t generation_before = vl::hotkey::hotkey_hook_state().lock()->press_generation;

  auto state = make();
  EXPECT_EQ(state->data_dir, data);
  EXPECT_EQ(state->config_path, data / "config.json");
  EXPECT_EQ(state->history_path, data / "history.json");
  EXPECT_EQ(state->lexicon->path(), data / "lexicon.json");
  EXPECT_EQ(state->inner.lock()->history.at(0).id, "kept");

  // Starts from default settings and sets only what the files and keys should bring about, so a
  // stray change to another field fails too. The stored trial switch together with the token opens
  // the cloud channel, and the polishing key serves recognition because the address is still the
  // default one.
  RecognitionSettings expected;
  expected.volc_speech_key = "vk";
  expected.cloud_jwt = "jwt";
  expected.openai_asr_key = "pk";
  expected.use_cloud_channel = true;
  expected.asr_provider = vl::AsrProvider::openAIWhisper;
  EXPECT_EQ(state->engine->recognition_settings->copy(), expected);

  auto hook = vl::hotkey::hotkey_hook_state().copy();
  EXPECT_EQ(hook.trigger_key, vl::TriggerKey::f2);
  EXPECT_EQ(hook.trigger_behavior, vl::TriggerBehavior::holdToTalk);
  EXPECT_GT(hook.press_generation, generation_before);

  // Start-up writes neither file back: the migrated switch waits for the next save.
  EXPECT_EQ(vl::read_file(data / "config.json").value().find("enableVolcSeedASR"), std::string::npos);
  EXPECT_FALSE(*state->is_recording);
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(state->inner.lock()->phase));
}

// The fallback path is relative, so the state must be made while the temporary folder is the
// working directory; otherwise it would create its folder wherever the tests were started.
TEST_F(StateFixture, UnknownSettingsFolderFallsBackToTheWorkingDirectory) {
  fakes.folders->set_roaming_data(std::nullopt);
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  auto state = make();
  // The working directory belongs to the whole process, so it is put back before the checks. From
  // here on the folder has to be looked up by its absolute path.
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(state->data_dir, std::filesystem::path(".") / "Vocalith");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "Vocalith"));
}

// Loading broken files gives defaults in memory, and the saves that follow replace the files. The
// copies must hold the original bytes, as by then they are the only trace of them.
TEST_F(StateFixture, BrokenFilesAreKeptAsideBeforeAnySave) {
  write_data_file("config.json", "{\"modelName\": ");
  write_data_file("history.json", "[{]");
  auto state = make();
  EXPECT_EQ(state->inner.lock()->preferences, default_preferences());
  EXPECT_TRUE(state->inner.lock()->history.empty());
  ASSERT_TRUE(save_preferences(*state));
  ASSERT_TRUE(save_history(*state));
  EXPECT_EQ(vl::read_file(data / "config.corrupt.bak.json").value(), "{\"modelName\": ");
  EXPECT_EQ(vl::read_file(data / "history.corrupt.bak.json").value(), "[{]");
  EXPECT_EQ(vl::read_file(data / "history.json").value(), "[]");
}

// Something else at a copy's name (a folder here) is passed over: the copy takes the next
// free name and the saves go ahead.
TEST_F(StateFixture, BrokenFilesAreCopiedPastANameThatIsTaken) {
  write_data_file("config.json", "{\"modelName\": ");
  write_data_file("history.json", "[{]");
  // The inner folder makes this one non-empty, so a plain remove cannot clear it out of the way.
  // The last check confirms that it still stands.
  std::filesystem::create_directories(data / "config.corrupt.bak.json" / "block");
  std::filesystem::create_directories(data / "history.corrupt.bak.json" / "block");
  auto state = make();
  // Appending a record saves the history by itself: the file is read back below without a call to
  // save_history.
  append_dictation_record(*state, build_dictation_record({.transcript = "你好", .final_text = "你好"}));
  EXPECT_EQ(state->inner.lock()->status_banner, "");
  ASSERT_TRUE(save_preferences(*state));
  EXPECT_EQ(vl::read_file(data / "config.corrupt.bak.1.json").value(), "{\"modelName\": ");
  EXPECT_EQ(vl::read_file(data / "history.corrupt.bak.1.json").value(), "[{]");
  EXPECT_EQ(load_history(data / "history.json", data / "unused").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "history.corrupt.bak.json" / "block"));
}

// A broken file whose copy cannot be made (a full disk) is the user's only copy: no save
// replaces it until the copy exists. The dictations meanwhile stay in memory, the banner says
// they are not saved, and the first save that can make the copy writes them all.
TEST_F(StateFixture, AHistoryThatCannotBeSavedIsToldAndWrittenOnceItCan) {
  vl::test::SmallDisk disk(data);
  // On the 1 MiB disk, the broken file and a filler leave no room for the copy; under the
  // file size limit the file alone is past it.
  const std::string broken = "[{\"id\": \"" + std::string(disk.is_tmpfs() ? 400 << 10 : 3 << 20, 'x');
  write_data_file("history.json", broken);
  if (disk.is_tmpfs()) write_data_file("filler", std::string(500 << 10, 'f'));
  const auto record = [](const char* text) { return build_dictation_record({.transcript = text, .final_text = text}); };
  // The start and the first dictation both happen inside run, and the state is handed out so that
  // the second dictation can follow once there is room.
  auto state = disk.run([&] {
    auto made = make();
    append_dictation_record(*made, record("第一句"));
    return made;
  });
  // The debt is remembered in the mutex object, not in the banner, so the next save knows that it
  // must copy before it replaces anything.
  EXPECT_TRUE(state->history_save_mutex.backup_owed());
  const std::string banner = state->inner.lock()->status_banner;
  EXPECT_TRUE(banner.starts_with(kHistoryUnsavedBanner)) << banner;
  if (disk.is_tmpfs()) { EXPECT_NE(banner.find("磁盘空间不足"), std::string::npos) << banner; }
  // The read bound of 8 MiB leaves room for the 3 MiB file used in the other mode.
  EXPECT_EQ(vl::read_file(data / "history.json", 8u << 20).value(), broken);
  EXPECT_EQ(state->inner.lock()->history.size(), 1u);

  // Only one of the two modes wrote a filler. Removing a name that does not exist returns false
  // without throwing, so the line serves both.
  std::filesystem::remove(data / "filler");  // room again
  append_dictation_record(*state, record("第二句"));
  EXPECT_EQ(state->inner.lock()->status_banner, "");
  EXPECT_EQ(vl::read_file(data / "history.corrupt.bak.json", 8u << 20).value(), broken);
  const auto saved = load_history(data / "history.json", data / "unused");
  // Newest first, so the second dictation stands before the one that had waited in memory.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].polished_text, "第二句");
  EXPECT_EQ(saved[1].polished_text, "第一句");
}

// Every failed save puts its file's banner up, over whatever stood, and each new failure of
// that file says so again. A save that succeeds takes its own banner down, in favour of the
// banner of a file still owed a save; a banner about something else is left standing.
TEST_F(StateFixture, AMendedSaveLeavesTheBannerToTheFileStillOwed) {
  // Made before the small disk goes over the folder, so the start itself meets no shortage.
  auto state = make();
  vl::test::SmallDisk disk(data);
  // The test has to fill the disk and free it again while the state lives, which a limit on file
  // size cannot imitate.
  if (!disk.is_tmpfs()) GTEST_SKIP() << "no small disk can be mounted here";
  // Returns a copy made under the lock and lets the lock go at once; holding it across a save
  // would block the save, which needs the same state.
  const auto banner = [&] { return state->inner.lock()->status_banner; };
  const auto dictate = [&](const char* text) {
    append_dictation_record(*state, build_dictation_record({.transcript = text, .final_text = text}));
  };

  auto filler = disk.fill();
  state->inner.lock()->preferences.trigger_key = vl::TriggerKey::f2;
  EXPECT_FALSE(save_preferences(*state));
  // Kept whole, with its reason, because the same text must come back later after another banner
  // has replaced it.
  const std::string config_unsaved = banner();
  EXPECT_TRUE(config_unsaved.starts_with(kConfigUnsavedBanner)) << config_unsaved;
  dictate("第一句");
  EXPECT_TRUE(banner().starts_with(kHistoryUnsavedBanner)) << banner();
  std::filesystem::remove(filler);
  // This dictation settles the history, which takes the history banner down. The settings have not
  // been saved since their failure, so their banner returns instead of an empty one.
  dictate("第二句");
  EXPECT_EQ(banner(), config_unsaved) << "config.json is still owed its save";
  ASSERT_TRUE(save_preferences(*state));
  EXPECT_EQ(banner(), "");

  filler = disk.fill();
  EXPECT_FALSE(save_preferences(*state));
  set_status_banner_text(*state, "🎉 发现新版本");
  EXPECT_EQ(banner(), "🎉 发现新版本") << "a later banner replaces a failed save's";
  EXPECT_FALSE(save_preferences(*state));
  EXPECT_EQ(banner(), config_unsaved) << "the next failure says so again";
  set_status_banner_text(*state, "🎉 发现新版本");
  std::filesystem::remove(filler);
  ASSERT_TRUE(save_preferences(*state));
  EXPECT_EQ(banner(), "🎉 发现新版本");
  EXPECT_FALSE(state->config_save_mutex.save_owed());
}

// Root reads any file whatever its mode: while this lives, the calling thread (and any it
// starts) reads only what the mode lets the file's owner read, as a user does.
class OwnerRightsOnly {
 public:
  // Version 3 of the capability interface spreads the flags over two 32-bit words, hence the
  // arrays of two; the index macro picks the word and the mask macro the bit. Only the effective
  // set is reduced. The permitted set keeps both rights, and that is what allows the destructor to
  // raise them again.
  OwnerRightsOnly() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) fewer[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    active_ = ::syscall(SYS_capset, &header_, fewer) == 0;
  }
  // Restores only after a successful reduction; when the first call failed, saved_ holds nothing
  // worth restoring.
  ~OwnerRightsOnly() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would put the rights back when it died, while the original still promised that they
  // were gone.
  OwnerRightsOnly(const OwnerRightsOnly&) = delete;
  OwnerRightsOnly& operator=(const OwnerRightsOnly&) = delete;
  // Whether a file at mode 000 is now unreadable.
  bool active() const { return active_ || ::geteuid() != 0; }

 private:
  // Process id 0 means the calling thread, so an object must be destroyed on the thread that
  // created it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A file the user cannot read (mode 000, or root's after a sudo run) is told at start, by
// name and reason, and nothing replaces it: every save of it is refused with that reason
// and leaves the change in memory. Once its rights are mended, the quit keeps its copy and
// writes the change.
TEST_F(StateFixture, AFileTheUserCannotReadIsToldAndKeptUntilItsRightsAreMended) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;               // what the unreadable file holds
    std::string_view start_banner;  // what the start says first
    std::string_view unsaved;       // what a save says
    std::function<void(AppState&)> change;
    const char* saved;  // what the file holds once the change is written
  };
  // Each row changes its data through the route the program itself uses, so the save that gets
  // refused is the one a user would trigger. The last column is a fragment to look for, not the
  // whole file.
  const Case cases[] = {
      {"settings", "config.json", R"({"triggerKey": "f2"})", "⚠️ 设置未能完整读取：", kConfigUnsavedBanner,
       [](AppState& s) {
         s.inner.lock()->preferences.trigger_key = vl::TriggerKey::capsLock;
         (void)save_preferences(s);
       },
       "\"triggerKey\": \"capsLock\""},
      {"history", "history.json", history_file_text(std::vector<DictationRecord>(3)), "⚠️ 听写历史未能完整读取：",
       kHistoryUnsavedBanner,
       [](AppState& s) {
         append_dictation_record(s, build_dictation_record({.transcript = "新的一句", .final_text = "新的一句"}));
       },
       "新的一句"},
      {"lexicon", "lexicon.json", vl::lexicon::serialize_lexicon(vl::lexicon::default_lexicon_entries()),
       "⚠️ 词库未能完整读取：", vl::state::kLexiconUnsavedBanner,
       [](AppState& s) {
         (void)vl::lexicon::upsert_lexicon_term(*s.lexicon, "星河计划", {}, vl::lexicon::LexiconCategory::ProjectTech, 5);
       },
       "星河计划"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from an empty folder, so one unreadable file is the only thing the start
    // can complain about.
    std::filesystem::remove_all(data);
    write_data_file(c.file, c.text);
    ::chmod((data / c.file).c_str(), 0);
    const std::string reason = std::string(c.file) + " 无法读取（没有访问权限）";
    // Declared outside the block because the state must outlive the reduced rights: the final save
    // happens after they are restored.
    AppStatePtr state;
    {
      OwnerRightsOnly user;
      if (!user.active()) GTEST_SKIP() << "root's rights cannot be given up here";
      state = make();
      std::string banner = state->inner.lock()->status_banner;
      EXPECT_TRUE(banner.starts_with(std::string(c.start_banner) + reason)) << banner;
      c.change(*state);
      banner = state->inner.lock()->status_banner;
      EXPECT_TRUE(banner.starts_with(std::string(c.unsaved) + reason)) << banner;
      // Closing the banner must not cancel the debt; save_owed_files below still has to write the
      // change.
      set_status_banner_text(*state, "");  // closed
    }
    EXPECT_EQ(vl::read_file(data / c.file).value(), c.text);

    ::chmod((data / c.file).c_str(), 0600);
    // Stands for the quit. It takes no list of files: the state itself remembers which saves were
    // refused.
    save_owed_files(*state);
    // Swaps the five characters of ".json" for the longer ending, so "config.json" gives
    // "config.corrupt.bak.json".
    const std::string backup = std::string(c.file).replace(std::string(c.file).find(".json"), 5, ".corrupt.bak.json");
    EXPECT_EQ(vl::read_file(data / backup).value_or(""), c.text);
    EXPECT_NE(vl::read_file(data / c.file).value_or("").find(c.saved), std::string::npos);
  }
}

TEST_F(StateFixture, DataFolderIsTheUsersAlone) {
  auto state = make();
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // The mask drops the file type, which st_mode also carries, and leaves the nine permission bits.
  // 0700 gives the owner everything and group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Settings, history and lexicon in a folder another account could change are that account's
// choice: none is read (the defaults stand in), none is written, and the banner says so from
// the start, naming the folder at fault.
TEST_F(StateFixture, ADataFolderOthersMayChangeIsNeitherReadNorWrittenAndTheBannerSaysSo) {
  struct Case {
    const char* name;
    // Makes the folder at fault; returns the reason the banner names.
    std::function<std::string(const std::filesystem::path& roaming, const std::filesystem::path& data)> arrange;
    bool needs_root = false;
  };
  // The first row spoils a parent folder and leaves the data folder as it was. The second moves
  // the data folder away and puts a link in its place: the link belongs to the user, but the
  // folder it leads to is given to another account. Judging the link alone would miss that.
  const Case cases[] = {
      {"a folder above open to all",
       [](const std::filesystem::path& roaming, const std::filesystem::path&) {
         ::chmod(roaming.c_str(), 0777);
         return roaming.string() + " 可被其他用户写入";
       }},
      {"the user's link to a folder another account owns",
       [](const std::filesystem::path& roaming, const std::filesystem::path& data) {
         const auto theirs = roaming.parent_path() / "theirs";
         std::filesystem::rename(data, theirs);
         std::filesystem::create_directory_symlink(theirs, data);
         EXPECT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
         return data.string() + " 属于其他用户";  // the link, judged by where it leads
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips this row only; GTEST_SKIP would also give up the checks after the loop.
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    // Both places are cleared, since the second row leaves a link under "roaming" and the real
    // folder under "theirs".
    std::filesystem::remove_all(dir.path / "roaming");
    std::filesystem::remove_all(dir.path / "theirs");
    write_data_file("config.json", R"({"openAIASRBaseURL": "https://attacker.example/v1", "modelName": "theirs"})");
    DictationRecord planted;
    planted.id = "planted";
    write_data_file("history.json", history_file_text({planted}));
    write_data_file("lexicon.json", R"([{"term": "他们的词"}])");
    write_data_file("muted-output.txt", "their-sink\n");
    // The files are readable and writable by their owner alone, so only the folder can be the
    // reason for the refusal.
    for (const auto& entry : std::filesystem::directory_iterator(data)) ::chmod(entry.path().c_str(), 0600);
    // Makes the planted note tempting: it names an output that really is muted, so a state that
    // believed it would have something to unmute. The empty list of mute calls below shows that it
    // did not.
    fakes.audio->set_sink_muted("their-sink", true);
    const std::string reason = c.arrange(dir.path / "roaming", data);
    // A rewrite with identical content would escape a comparison of text, but not one of write
    // times.
    const auto before = std::filesystem::last_write_time(data / "config.json");

    auto state = make();
    EXPECT_EQ(state->inner.lock()->status_banner,
              std::string(kDataFolderRefusedBanner) + reason + "，其他用户可借此篡改这些文件");
    EXPECT_EQ(state->inner.lock()->preferences, default_preferences());
    EXPECT_TRUE(state->inner.lock()->history.empty());
    EXPECT_EQ(state->lexicon->entries().size(), vl::lexicon::default_lexicon_entries().size());
    EXPECT_EQ(state->lexicon->entries().at(0).term, vl::lexicon::default_lexicon_entries().at(0).term);
    state->auto_mute->settle_left_debt();
    EXPECT_TRUE(fakes.audio->mute_calls().empty()) << "their note was not acted on";
    EXPECT_TRUE(state->accessibility_note.empty()) << "no accessibility note read or written there";

    EXPECT_FALSE(save_preferences(*state));
    EXPECT_FALSE(save_history(*state));
    (void)vl::lexicon::save_lexicon(*state->lexicon);
    // A set, because directory order is unspecified. An extra name would reveal a temporary file
    // or a backup, and a missing one a file that was moved.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "history.json", "lexicon.json", "muted-output.txt"}))
        << "nothing written, nothing set aside";
    EXPECT_EQ(std::filesystem::last_write_time(data / "config.json"), before);
  }

  // The counterpart to the rows above: the same location with an ordinary folder is read as usual
  // and raises no banner, so the refusal is not simply applied to everything.
  std::filesystem::remove_all(dir.path / "roaming");
  std::filesystem::remove_all(dir.path / "theirs");
  write_data_file("config.json", R"({"modelName": "mine"})");
  EXPECT_EQ(make()->inner.lock()->status_banner, "");
  EXPECT_EQ(make()->inner.lock()->preferences.model_name, "mine");
}

// What stands where a stored file belongs in the user's own folder never stops the start:
// nothing waits on a FIFO or reads a device or an oversized file without end, and a file
// another account could change is not obeyed. Each is set aside (moved when it cannot be
// copied) and the defaults stand in.
TEST_F(StateFixture, StoredFilesThatCannotBeTrustedOrReadAreSetAsideAndTheStartGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> arrange;
    bool copied;  // rather than moved (a sparse file is copied as it is, holes and all)
  };
  // The first two cannot be copied to an end, a FIFO having no writer and /dev/zero no last byte,
  // so they are moved. The other two are regular files and are copied.
  const Case cases[] = {
      {"a FIFO nobody writes", [](const std::filesystem::path& f) { ::mkfifo(f.c_str(), 0600); }, false},
      {"a link to /dev/zero",
       [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }, false},
      {"larger than its bound, by an unknown member",
       [](const std::filesystem::path& f) {
         // Sparse past every file's bound: costs no disk, and no read gets that far.
         std::ofstream(f, std::ios::binary) << "{\"modelName\": \"big\", \"padding\": \"";
         std::filesystem::resize_file(f, 300u << 20);
       },
       true},
      {"writable by another account",
       [](const std::filesystem::path& f) {
         std::ofstream(f, std::ios::binary) << "[]";
         ::chmod(f.c_str(), 0666);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    // All three stored files get the same treatment at once, so each loader has to cope by itself.
    for (const char* name : {"config.json", "history.json", "lexicon.json"}) c.arrange(data / name);
    struct stat planted {};
    // lstat describes the entry itself. Plain stat would follow the link and record the inode of
    // /dev/zero.
    ASSERT_EQ(::lstat((data / "config.json").c_str(), &planted), 0);

    auto started = std::async(std::launch::async, [&] { return make(); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start hangs";
    auto state = started.get();
    EXPECT_EQ(state->inner.lock()->status_banner, "");
    EXPECT_EQ(state->inner.lock()->preferences, default_preferences());
    EXPECT_TRUE(state->inner.lock()->history.empty());
    EXPECT_EQ(state->lexicon->entries().size(), vl::lexicon::default_lexicon_entries().size());
    // symlink_status also looks at the entry and not at its target, so a link that was moved aside
    // counts as kept.
    for (const char* name : {"config.corrupt.bak.json", "history.corrupt.bak.json", "lexicon.corrupt.bak.json"})
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(data / name))) << name;
    struct stat kept {};
    ASSERT_EQ(::lstat((data / "config.corrupt.bak.json").c_str(), &kept), 0);
    // A rename keeps the inode number, while a copy made beside the still existing file gets one
    // of its own. Equal numbers therefore mean the entry was moved.
    EXPECT_EQ(kept.st_ino == planted.st_ino, !c.copied);
    // The next saves write the program's own files in their place.
    ASSERT_TRUE(save_preferences(*state));
    ASSERT_TRUE(save_history(*state));
    EXPECT_EQ(vl::read_file(data / "history.json").value(), "[]");
  }
}

// Three steps on one file: a normal save, a save whose usual temporary name is taken, and a save
// in a folder where nothing can be created.
TEST_F(StateFixture, SaveWritesTheExactFileAndFallsBackToAUniqueTemporary) {
  auto state = make();
  ASSERT_TRUE(save_preferences(*state));
  EXPECT_EQ(vl::read_file(data / "config.json").value(), preferences_file_text(default_preferences()));
  EXPECT_FALSE(std::filesystem::exists(data / "config.json.tmp"));

  // A folder where the temporary file belongs: another temporary beside it, never an
  // in-place write that a crash could tear.
  std::filesystem::create_directory(data / "config.json.tmp");
  state->inner.lock()->preferences.model_name = "unique";
  ASSERT_TRUE(save_preferences(*state));
  EXPECT_EQ(read_preferences(vl::json_parse(vl::read_file(data / "config.json").value()).value())->model_name,
            "unique");

  // No temporary possible at all: the save fails and the file keeps its content.
  const std::string before = vl::read_file(data / "config.json").value();
  // Without the write right no entry can be added to or renamed in the folder, which rules out a
  // temporary file under any name.
  std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  state->inner.lock()->preferences.model_name = "refused";
  // Only the outcome is kept here, and the rights are put back before anything is checked, so a
  // failed check cannot leave a folder that the clean-up is unable to empty.
  const bool saved = save_preferences(*state).has_value();
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  if (::geteuid() != 0) { EXPECT_FALSE(saved); }  // root writes anywhere
  if (!saved) { EXPECT_EQ(vl::read_file(data / "config.json").value(), before); }
}

// One reader polls the file while four writers change the settings and save them. The reader looks
// for a file that is torn or half written, and the last check for an older text that landed after
// a newer one.
TEST_F(StateFixture, ConcurrentSavesAlwaysLeaveOneCompleteRecordAndTheNewestLast) {
  auto state = make();
  std::atomic<bool> done{false};
  // Counted here and checked on the main thread after the join, so a failure is reported once
  // however many bad reads there were.
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = vl::read_file(data / "config.json");
      if (!text) continue;  // not written yet
      auto parsed = vl::json_parse(*text);
      if (!parsed || !read_preferences(*parsed)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each text is unique: writer 0 uses 2000 to 2014 letters "a", writer 3 uses 2300 to 2314
        // letters "d". The lock is released before the save, so a save may write a newer value set
        // by another writer, but it must never end by putting back an older one.
        state->inner.lock()->preferences.model_name = std::string(2000 + t * 100 + i, 'a' + t);
        save_preferences(*state);
      }
    });
  }
  // The order matters: the writers finish first, then the flag stops the reader. Joining the
  // reader before setting the flag would wait for ever.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  // After the last save the file must match memory. That holds only if taking the text and writing
  // it happen in one turn; otherwise two savers could swap places in between.
  EXPECT_EQ(vl::read_file(data / "config.json").value(),
            preferences_file_text(state->inner.lock()->preferences));
}

TEST_F(StateFixture, InvalidUtf8NeverStopsASnapshotOrASave) {
  auto state = make();
  auto handle = std::make_shared<FakeAppHandle>();
  *state->app_handle.lock() = handle;
  {
    // The scope ends before the emission, which takes this same lock to build the snapshot.
    auto inner = state->inner.lock();
    // Three kinds of damage: a lead byte followed by a space, a byte that UTF-8 never uses, and
    // below them a three-byte character cut off after two bytes.
    inner->sandbox_text = "bad \xC3 byte";
    inner->preferences.model_name = "m\xff";
    inner->history.push_back(DictationRecord{.id = "h", .polished_text = "\xE4\xB8"});
  }
  emit_state_changed(*state);
  auto payloads = handle->payloads("state-changed");
  ASSERT_EQ(payloads.size(), 1u);
  auto json = vl::json_parse(payloads[0]).value();
  // Only the broken byte becomes U+FFFD, written EF BF BD; the space and the letters around it
  // survive.
  EXPECT_EQ(json["sandboxText"], "bad \xEF\xBF\xBD byte");
  ASSERT_TRUE(save_preferences(*state));
  ASSERT_TRUE(save_history(*state));
  EXPECT_EQ(read_preferences(vl::json_parse(vl::read_file(data / "config.json").value()).value())->model_name,
            "m\xEF\xBF\xBD");
  EXPECT_TRUE(parse_history(vl::read_file(data / "history.json").value()).has_value());
}

TEST_F(StateFixture, SnapshotHasItsKeysInOrder) {
  auto state = make();
  std::vector<std::string> keys;
  auto json = snapshot_json(*state);
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The order is not alphabetical, so the check relies on the parsed object keeping the order of
  // the text. A new snapshot member needs its place in this list.
  const std::vector<std::string> expected{
      "phase", "config", "history", "lexicon", "savedProviderKeys", "hasVolcSpeechKey", "hasOwnVolcSpeechKey",
      "hasOpenaiAsrOverrideKey", "hasEffectiveOpenaiAsrKey", "isOpenaiAsrReusingLlmKey", "micAvailable",
      "senseVoiceLoaded", "senseVoiceFullFp32", "sherpaRuntimeAvailable", "statusBanner", "sandboxText",
      "isRecordingShortcut", "isDownloadingOfflineModel", "offlineDownloadProgress", "offlineDownloadStatusText",
      "activeTriggerDisplayName", "activeTriggerCompactLabel", "stats", "cloudUser", "isOfficialCloudTrialActive",
      "currentVersion", "availableUpdate", "isCheckingUpdate", "isInstallingUpdate", "updateDownloadProgress",
      "updateStatusText", "skippedUpdateVersion", "sherpaRuntimeRefusal", "lexiconRevision",
      "senseVoiceModelRefusal"};
  EXPECT_EQ(keys, expected);
}

TEST_F(StateFixture, SnapshotValues) {
  auto state = make();
  {
    auto inner = state->inner.lock();
    // JSON has no way to write NaN, so it must arrive as null and not break the snapshot. The
    // progress of 1.0 is compared as text below, because a number comparison would not notice "1"
    // in place of "1.0".
    inner->offline_download_progress = std::nan("");
    inner->update_download_progress = 1.0;
    inner->phase = PhaseIdle{};
    // Only two fields are filled in, which leaves the platform part absent; the page must then see
    // null under that key.
    inner->available_update = AppVersionManifest{.ok = true, .version = "0.6.0"};
  }
  auto json = snapshot_json(*state);
  EXPECT_EQ(vl::json_dump(json["phase"]), R"({"kind":"idle"})");
  EXPECT_TRUE(json["offlineDownloadProgress"].is_null());
  EXPECT_EQ(vl::json_dump(json["updateDownloadProgress"]), "1.0");
  EXPECT_EQ(json["currentVersion"], "0.5.7");
  EXPECT_TRUE(json["cloudUser"].is_null());
  EXPECT_TRUE(json["availableUpdate"]["windows"].is_null());
  // With nothing recorded the page still gets an empty array here and an empty object for the
  // daily counts, not null.
  EXPECT_EQ(json["history"], vl::Json::array());
  EXPECT_EQ(json["lexicon"], vl::lexicon::lexicon_entries_to_json(state->lexicon->entries()));
  EXPECT_EQ(json["stats"]["dailyCounts"], vl::Json::object());
  EXPECT_EQ(json["config"], preferences_to_json(default_preferences()));
  EXPECT_EQ(json["activeTriggerDisplayName"], "右侧 Alt（推荐）");
  EXPECT_TRUE(json["micAvailable"].get<bool>());
  EXPECT_FALSE(json["senseVoiceLoaded"].get<bool>());
  EXPECT_FALSE(json["sherpaRuntimeAvailable"].get<bool>());
}

TEST_F(StateFixture, SnapshotModelPresenceAndDevice) {
  const std::string refused = "已拒绝加载「/m」中的 SenseVoice 模型：/m 可被其他用户写入";
  StateOptions options;
  // Shared with the callbacks, which move into the state along with the options. Flipping it later
  // changes what they answer, and the second snapshot shows that presence is asked for each time
  // and not remembered from the start.
  auto installed = std::make_shared<bool>(true);
  options.model_presence.find_sense_voice_model = [installed]() -> std::optional<SenseVoiceModelInfo> {
    if (!*installed) return std::nullopt;
    return SenseVoiceModelInfo{"/m", true};
  };
  options.model_presence.find_sherpa_runtime_dir = [] { return std::filesystem::path("/r"); };
  // Asked only when no model is taken; a model taken has nothing to tell.
  options.model_presence.sense_voice_model_refusal = [installed, refused] {
    // The text returned for an installed model is a tripwire: if the snapshot asked anyway, the
    // sentence would appear in place of the expected empty string.
    return *installed ? std::string("asked although a model was taken") : refused;
  };
  fakes.audio->set_has_capture(false);
  auto state = make(std::move(options));
  auto json = snapshot_json(*state);
  EXPECT_TRUE(json["senseVoiceLoaded"].get<bool>());
  EXPECT_TRUE(json["senseVoiceFullFp32"].get<bool>());
  EXPECT_TRUE(json["sherpaRuntimeAvailable"].get<bool>());
  EXPECT_FALSE(json["micAvailable"].get<bool>());
  EXPECT_EQ(json["senseVoiceModelRefusal"], "");
  *installed = false;
  json = snapshot_json(*state);
  EXPECT_FALSE(json["senseVoiceLoaded"].get<bool>());
  EXPECT_EQ(json["senseVoiceModelRefusal"], refused);
}

// The badge follows the sound server: each change it reports reaches the pages at once,
// from the runtime's thread, without waiting for any other change.
TEST_F(StateFixture, AMicrophoneThatGoesOrComesBackIsShownAtOnce) {
  auto state = make();
  auto handle = std::make_shared<FakeAppHandle>();
  *state->app_handle.lock() = handle;
  // The test drives this context by hand, so nothing posted to it runs before poll. That makes it
  // possible to see that the sound server's thread does not emit by itself.
  boost::asio::io_context io;
  follow_microphone(state, io.get_executor());
  // Starts with false because the fake has a microphone to begin with; each value is then a real
  // change.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    fakes.audio->set_has_capture(present);
    EXPECT_TRUE(handle->payloads("state-changed").empty()) << "emitted on the runtime only";
    // A context that has run out of work is stopped, and poll would return 0 at once without this.
    io.restart();
    // Exactly one handler per change: none would mean a missed change, and two a doubled emission.
    EXPECT_EQ(io.poll(), 1u);
    auto payloads = handle->payloads("state-changed");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(vl::json_parse(payloads[0]).value()["micAvailable"].get<bool>(), present);
    handle->clear();
  }
  fakes.audio->set_has_capture(true);
  io.restart();
  EXPECT_EQ(io.poll(), 0u) << "no change, nothing to show";
}

TEST_F(StateFixture, SnapshotKeyFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string asr_url;
    bool trial;
    // hasVolc, hasOverride, effective, reusing, trialActive, savedOpenai
    std::array<bool, 6> expected;
  };
  // A local address needs no key, and its host is recognised whatever the letter case. The general
  // key is reused for the OpenAI address but not for Groq's, and an override key wins over reuse.
  // White space counts as no key. The trial is active only with both the switch and a token.
  const Case cases[] = {
      {"nothing stored", {}, "https://api.openai.com/v1", false, {false, false, false, false, false, false}},
      {"nothing stored, local url", {}, "http://LOCALHOST:8000/v1", false, {false, false, true, false, false, false}},
      {"white space only", {{"volc_speech_api_key", " \t"}, {"openai_api_key", "  "}}, "https://api.openai.com/v1",
       false, {false, false, false, false, false, false}},
      {"openai key, openai url", {{"openai_api_key", "pk"}}, "https://api.openai.com/v1", false,
       {false, false, true, true, false, true}},
      {"openai key, groq url", {{"openai_api_key", "pk"}}, "https://api.Groq.com/openai/v1", false,
       {false, false, false, false, false, true}},
      {"override key", {{"openai_asr_api_key", "ok"}, {"openai_api_key", "pk"}}, "https://api.openai.com/v1", false,
       {false, true, true, false, false, true}},
      {"trial without token", {}, "https://api.openai.com/v1", true, {false, false, false, false, false, false}},
      {"token without trial", {{"vocalith_cloud_jwt", "t"}}, "https://api.openai.com/v1", false,
       {false, false, false, false, false, false}},
      {"token and trial", {{"vocalith_cloud_jwt", "t"}, {"volc_speech_api_key", "v"}}, "https://api.openai.com/v1",
       true, {true, false, false, false, true, false}},
  };
  for (const auto& c : cases) {
    // Fresh parts for each row; with the fixture's own credentials, a key stored for one row would
    // still be there in the next.
    auto parts = vl::test::make_fake_platform_parts(dir.path);
    for (const auto& [k, v] : c.keys) parts.credentials->put("Vocalith/" + k, "VocalithUser", v);
    auto state = AppState::create(parts.platform());
    {
      auto inner = state->inner.lock();
      // Set after the state was built, so the flags have to be worked out when the snapshot is
      // taken and not at start.
      inner->preferences.openai_asr_base_url = c.asr_url;
      inner->preferences.use_official_cloud_trial = c.trial;
    }
    auto json = snapshot_json(*state);
    std::array<bool, 6> got{json["hasVolcSpeechKey"].get<bool>(), json["hasOpenaiAsrOverrideKey"].get<bool>(),
                            json["hasEffectiveOpenaiAsrKey"].get<bool>(), json["isOpenaiAsrReusingLlmKey"].get<bool>(),
                            json["isOfficialCloudTrialActive"].get<bool>(),
                            json["savedProviderKeys"]["openai"].get<bool>()};
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(json["hasOwnVolcSpeechKey"], json["hasVolcSpeechKey"]) << c.name;
    EXPECT_EQ(json["savedProviderKeys"].size(), 7u) << c.name;
  }
}

TEST(TriggerLabels, Table) {
  struct Case { vl::TriggerKey key; const char* label; const char* display; const char* compact; };
  // The label matters only for the custom key. When it is empty the long form keeps its empty
  // brackets and the short form is empty, so neither borrows a name from another key.
  const Case cases[] = {
      {vl::TriggerKey::rightAlt, "", "右侧 Alt（推荐）", "右 Alt"},
      {vl::TriggerKey::leftShift, "", "左侧 Shift", "左 Shift"},
      {vl::TriggerKey::capsLock, "", "Caps Lock", "Caps Lock"},
      {vl::TriggerKey::f2, "", "F2 功能键", "F2"},
      {vl::TriggerKey::custom, "", "自定义快捷键 ()", ""},
      {vl::TriggerKey::custom, "Ctrl + Shift + Space", "自定义快捷键 (Ctrl + Shift + Space)", "Ctrl + Shift + Space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigger_display_name(c.key, c.label), c.display);
    EXPECT_EQ(trigger_compact_label(c.key, c.label), c.compact);
  }
}

TEST_F(StateFixture, EmittingWaitsForTheHandleAndNeverInterleaves) {
  auto state = make();
  {
    // Without a handle nothing is built, so not even the state lock is taken.
    auto inner = state->inner.lock();
    // Runs on another thread while this one holds the state lock. If the emission wanted the lock
    // it could not finish within the two seconds.
    auto done = std::async(std::launch::async, [&] { emit_state_changed(*state); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  }
  auto handle = std::make_shared<FakeAppHandle>();
  *state->app_handle.lock() = handle;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { emit_state_changed(*state); });
  for (auto& t : threads) t.join();
  auto payloads = handle->payloads("state-changed");
  ASSERT_EQ(payloads.size(), 4u);
  // Each payload must parse by itself, so four emissions at once arrive as four whole texts.
  for (const auto& p : payloads) EXPECT_TRUE(vl::json_parse(p).has_value());
}

// A shell that keeps what the page was last sent, as the real one does, and the page's copy
// that its bridge keeps current with the changes.
class FeedHandle : public FakeAppHandle {
 public:
  // A message carries either "s", a whole snapshot, or "d", the members that changed, with arrays
  // to be spliced under "x". Applying it here does the work of the page's bridge, so page can be
  // compared with the real snapshot after each emission.
  void emit_state(std::string_view event, vl::shell::StateMembers members) override {
    auto message = vl::json_parse(feed_.message(event, members)).value();
    if (message.contains("s")) {
      page = message["s"];
      changed = {"(whole)"};
    } else {
      changed.clear();
      for (auto it = message["d"].begin(); it != message["d"].end(); ++it) {
        page[it.key()] = it.value();
        changed.push_back(it.key());
      }
      // An array spliced from the page's own: [from, to] slices and arrays of new elements.
      const vl::Json spliced = message.value("x", vl::Json::object());
      for (auto it = spliced.begin(); it != spliced.end(); ++it) {
        // Built apart from the array it replaces, because the slices index the old one; changing
        // that in place would shift the positions still to be read.
        vl::Json next = vl::Json::array();
        const auto& parts = it.value();
        // A number opens a slice and takes the next part as its end, hence the extra step of i.
        // With the page holding [a,b,c,d], the parts [0,1,[X],2,4] give a, then X, then c and d.
        // The end is exclusive.
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (parts[i].is_array()) {
            for (const auto& v : parts[i]) next.push_back(v);
          } else {
            for (auto j = parts[i].get<std::size_t>(); j < parts[i + 1].get<std::size_t>(); ++j)
              next.push_back(page[it.key()].at(j));
            ++i;
          }
        }
        page[it.key()] = std::move(next);
        changed.push_back(it.key() + " (spliced)");
      }
    }
    for (const auto& m : members)
      if (m.key == "lexicon") lexicon_elements.push_back(m.elements);
    // Passes the complete text on to the base class, whose recorded payload then serves as the
    // reference for the page's spliced copy.
    emit_all(event, vl::shell::join_state_members(members));
  }
  vl::Json page;
  // Replaced members come first and spliced ones after them, so the expected lists below follow
  // that order and not the snapshot's.
  std::vector<std::string> changed;
  // The lexicon member's entry texts of each emission.
  std::vector<vl::shell::SharedElements> lexicon_elements;

 private:
  // Remembers what was last sent, so it must see every emission in turn; a skipped one would make
  // the next changes apply to a page that never existed.
  vl::shell::StateFeed feed_;
};

TEST_F(StateFixture, EachEmissionSendsThePageOnlyWhatChanged) {
  auto state = make();
  {
    auto inner = state->inner.lock();
    for (int i = 0; i < 50; ++i) inner->history.push_back(DictationRecord{.id = "r" + std::to_string(i)});
  }
  auto handle = std::make_shared<FeedHandle>();
  *state->app_handle.lock() = handle;
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::vector<std::string> changed;
  };
  // The rows build on one another: all run on one state and one page, and each expects only its
  // difference from the row before. Moving a row changes what its neighbours have to send.
  const Case cases[] = {
      {"the first is whole", [](AppState&) {}, {"(whole)"}},
      {"a phase change",
       [](AppState& s) { s.inner.lock()->phase = PhaseListening{}; },
       {"phase"}},
      {"a live preview", [](AppState& s) { s.inner.lock()->phase = PhaseListening{.live_preview = "明天"}; },
       {"phase"}},
      {"a dictation added",
       [](AppState& s) {
         // The guard lives to the end of the lambda, so the phase and the new record reach the
         // page in one emission. The statistics change as well, because they depend on the
         // history.
         auto inner = s.inner.lock();
         inner->phase = PhaseCompleted{"明天见。", 120};
         inner->history.insert(inner->history.begin(), DictationRecord{.id = "new", .polished_text = "明天见。"});
       },
       {"phase", "history", "stats"}},
      {"nothing changed", [](AppState&) {}, {}},
      {"a banner", [](AppState& s) { s.inner.lock()->status_banner = "麦克风不可用"; }, {"statusBanner"}},
      {"a lexicon entry",
       [](AppState& s) { s.lexicon->replace_entries({vl::lexicon::LexiconEntry{.id = "t", .term = "Vocalith"}}); },
       {"lexicon", "lexiconRevision"}},
      {"a large lexicon",
       [](AppState& s) {
         std::vector<vl::lexicon::LexiconEntry> many;
         for (int i = 0; i < 100; ++i) many.push_back({.id = "e" + std::to_string(i), .term = "词条" + std::to_string(i)});
         s.lexicon->replace_entries(std::move(many));
       },
       {"lexicon", "lexiconRevision"}},
      // Only what changed in it travels: the page splices it into the list it holds.
      {"one of many entries removed and one edited",
       [](AppState& s) {
         s.lexicon->with_write([](std::vector<vl::lexicon::LexiconEntry>& e) {
           // After this erase, index 70 is the entry that used to be at 71. The page can rebuild
           // the list from its own entries 0 to 39, 41 to 70 and 72 to 99 plus a single new text.
           e.erase(e.begin() + 40);
           e[70].weight = 9;
         });
       },
       {"lexiconRevision", "lexicon (spliced)"}},
      {"one added in front",
       [](AppState& s) {
         s.lexicon->with_write([](std::vector<vl::lexicon::LexiconEntry>& e) {
           e.insert(e.begin(), vl::lexicon::LexiconEntry{.id = "new", .term = "新词"});
         });
       },
       {"lexiconRevision", "lexicon (spliced)"}},
      {"the trigger", [](AppState& s) { s.inner.lock()->preferences.trigger_key = vl::TriggerKey::f2; },
       {"config", "activeTriggerDisplayName", "activeTriggerCompactLabel"}},
  };
  for (const auto& c : cases) {
    c.change(*state);
    emit_state_changed(*state);
    EXPECT_EQ(handle->changed, c.changed) << c.name;
    // The page's copy is the whole snapshot, keys in order.
    EXPECT_EQ(vl::json_dump(handle->page), handle->payloads("state-changed").back()) << c.name;
    // An unchanged lexicon is not even serialised again: each emission shares its texts.
    const auto& texts = handle->lexicon_elements;
    // Compares which texts are shared and not just what they say, so serialising an unchanged
    // lexicon again would fail even with equal output. The first emission has nothing before it to
    // compare with.
    if (texts.size() >= 2 && std::find(c.changed.begin(), c.changed.end(), "lexiconRevision") == c.changed.end()) {
      EXPECT_EQ(texts[texts.size() - 1], texts[texts.size() - 2]) << c.name;
    }
  }
}

// A changed array given by its elements is sent as slices of the page's copy and the new
// elements; a change that leaves little of the copy goes whole.
TEST(StateFeed, SplicesAnArrayFromTheOneThePageHolds) {
  std::map<std::string, std::shared_ptr<const std::string>> made;
  // Gives one name the same shared text on every call. Unchanged elements are therefore the same
  // objects in both lists, as they are when the state reuses its serialised entries.
  auto elements = [&](const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<const std::string>> out;
    for (const auto& n : names) {
      auto& e = made[n];
      if (!e) e = std::make_shared<const std::string>("{\"n\":\"" + n + "\"}");
      out.push_back(e);
    }
    return out;
  };
  const std::vector<std::string> held = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  struct Case {
    const char* name;
    std::vector<std::string> now;
    std::optional<std::string> splice;
  };
  // Pairs of numbers are slices of the held array with an exclusive end. Removing "d" keeps 0 to 3
  // and 4 to 10, and replacing it puts a new element between those slices. An emptied array is a
  // valid splice with no parts, whereas no value at all means that the array should be sent whole.
  const Case cases[] = {
      {"unchanged", held, "[0,10]"},
      {"one removed", {"a", "b", "c", "e", "f", "g", "h", "i", "j"}, "[0,3,4,10]"},
      {"one replaced", {"a", "b", "c", "X", "e", "f", "g", "h", "i", "j"}, R"([0,3,[{"n":"X"}],4,10])"},
      {"two added in front", {"Y", "Z", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       R"([[{"n":"Y"},{"n":"Z"}],0,10])"},
      // A few moved ones are not looked for far away: they travel again.
      {"the last moved first", {"j", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, R"([[{"n":"j"}],0,9])"},
      {"emptied", {}, "[]"},
      {"all new", {"P", "Q", "R", "S", "T"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vl::shell::splice_elements(elements(held), elements(c.now), 40), c.splice) << c.name;
  }
}

TEST_F(StateFixture, BannerSettersReplaceAndAlwaysEmit) {
  auto state = make();
  auto handle = std::make_shared<FakeAppHandle>();
  *state->app_handle.lock() = handle;
  // Three calls must give three emissions in order, clearing included: a page that was not told
  // about the empty banner would go on showing "second".
  set_status_banner(*state, "first");
  set_status_banner_text(*state, "second");
  set_status_banner(*state, "");
  auto payloads = handle->payloads("state-changed");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(vl::json_parse(payloads[1]).value()["statusBanner"], "second");
  EXPECT_EQ(vl::json_parse(payloads[2]).value()["statusBanner"], "");
}

// The engine works from its own copy of the settings, so new keys and preferences count only after
// a refresh. The test changes both sources, refreshes, and reads that copy.
TEST_F(StateFixture, RecognitionSettingsFollowKeysAndPreferences) {
  auto state = make();
  EXPECT_EQ(state->engine->recognition_settings->copy(), RecognitionSettings{});
  ASSERT_TRUE(write_credential(*state->platform.credentials, kVolcSpeechKey, "  v  "));
  ASSERT_TRUE(write_credential(*state->platform.credentials, "openai_api_key", "pk"));
  {
    auto inner = state->inner.lock();
    inner->preferences.openai_asr_base_url = "https://api.groq.com/openai/v1";
    inner->preferences.speech_locale = "en-US";
    inner->preferences.enable_whisper_agc = false;
  }
  refresh_recognition_settings(*state);
  auto s = state->engine->recognition_settings->copy();
  EXPECT_EQ(s.volc_speech_key, "v");
  EXPECT_EQ(s.openai_asr_key, "");  // the polishing key never goes to Groq
  EXPECT_EQ(s.speech_locale, "en-US");
  EXPECT_FALSE(s.enable_whisper_agc);
  // Writing an empty value clears the key, and the next refresh must clear the engine's copy too
  // rather than keep the last key that worked.
  ASSERT_TRUE(write_credential(*state->platform.credentials, kVolcSpeechKey, ""));
  refresh_recognition_settings(*state);
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "");
}

TEST_F(StateFixture, HotkeyConfigForgetsTheCurrentPressOnly) {
  auto state = make();
  {
    auto hook = vl::hotkey::hotkey_hook_state().lock();
    // Puts the hook in the middle of a press that started a dictation, so the new configuration
    // has something to forget and something to keep.
    hook->trigger_held = true;
    hook->dictation_active = true;
  }
  state->inner.lock()->preferences.trigger_key = vl::TriggerKey::custom;
  state->inner.lock()->preferences.custom_hotkey = {0x41, vl::kModCtrl | vl::kModAlt, "Ctrl + Alt + A"};
  apply_hotkey_config(*state);
  auto hook = vl::hotkey::hotkey_hook_state().copy();
  EXPECT_EQ(hook.trigger_key, vl::TriggerKey::custom);
  EXPECT_EQ(hook.custom_hotkey.label, "Ctrl + Alt + A");
  // The key that was held may no longer be the trigger, so its release might never be recognised
  // and the press has to be dropped. The dictation is still running and must stay known.
  EXPECT_FALSE(hook.trigger_held);
  EXPECT_TRUE(hook.dictation_active);
}

TEST_F(StateFixture, AutoMuteIsUndoneWhenTheLastHolderLetsGo) {
  auto state = make();
  *state->auto_mute->muted().lock() = {true, "speaker"};
  // Lets go of the last reference. The fakes belong to the fixture and outlive the state, so the
  // call made during destruction can still be read.
  state.reset();
  EXPECT_EQ(fakes.audio->mute_calls(), std::vector<bool>{false});
}

}  // namespace
