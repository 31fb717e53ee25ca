// The program's wiring of the local recogniser against the real runtime and a test model:
// the offline download command from start to a loaded recogniser, a download whose model the
// check refuses, and an installed model that would end the process.
#include "lib/local_recognition.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio/downloader/archive_maker.hpp"
#include "audio/downloader/model_location.hpp"
#include "audio/sense_voice/test_model.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_http_server.hpp"

namespace vl::lib {
namespace {

using test::slurp;

using namespace std::chrono_literals;


// Whether a thread of this process carries that name.
bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct LocalRecognitionFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(test::make_test_model(model_dir.path));
    set_local_recognition_config(config());
    state = state::AppState::create(fakes.platform());
    state->model_presence = make_model_presence(state->data_dir);
  }
  void TearDown() override { set_local_recognition_config({}); }

  LocalRecognitionConfig config() {
    LocalRecognitionConfig config;
    config.exe_dir = std::filesystem::path(VOCALITH_TEST_RUNTIME_DIR).parent_path();
    config.check_command = test::test_check_command();
    config.download_sources = {server.base_url() + "/model.tar.bz2"};
    return config;
  }

  // The test model packed as the release archive (optionally with another model file).
  std::string archive(const std::string& model_bytes = "") {
    const std::string folder(downloader::kFp32ModelFolder);
    const auto file = model_dir.path / "release.tar.bz2";
    EXPECT_TRUE(test::write_tar_bz2(
        file, {test::tar_dir(folder),
               test::tar_file(folder + "/model.onnx", model_bytes.empty() ? slurp(model_dir.path / "model.onnx") : model_bytes),
               test::tar_file(folder + "/tokens.txt", slurp(model_dir.path / "tokens.txt"))}));
    return slurp(file);
  }
  std::string banner() { return state->inner.lock()->status_banner; }

  test::ScratchDir model_dir{"model"};
  test::TempDir dir;
  test::FakePlatform fakes = test::make_fake_platform_parts(dir.path);
  test::MockHttpServer server;
  std::shared_ptr<state::AppState> state;
};

TEST_F(LocalRecognitionFixture, DownloadInstallsChecksAndLoadsTheModel) {
  server.on("GET", "/model.tar.bz2", {test::MockResponse{.status = 200, .body = archive()}});
  EXPECT_FALSE(state::build_snapshot(*state).sense_voice_loaded);

  start_offline_model_download(state);
  start_offline_model_download(state);  // a second start does nothing
  ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
  EXPECT_EQ(banner(), "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活");
  EXPECT_EQ(state->inner.lock()->offline_download_progress, 1.0);
  EXPECT_EQ(server.request_count(), 1u);

  ASSERT_TRUE(wait_until([&] { return state->engine->sense_voice_loaded->load(); }));
  EXPECT_TRUE(state->engine->sense_voice_full_fp32->load());
  auto snapshot = state::build_snapshot(*state);
  EXPECT_TRUE(snapshot.sense_voice_loaded);
  EXPECT_TRUE(snapshot.sherpa_runtime_available);
  EXPECT_EQ(sense_voice::decode_in_slot(*state->engine->sense_voice, test::tone(1.0), 16000), "hello world 123");

  // Once other accounts may change it, the installed model is told as refused, not missing.
  const auto models = downloader::models_dir(state->data_dir);
  std::filesystem::permissions(models, std::filesystem::perms::all);
  snapshot = state::build_snapshot(*state);
  EXPECT_TRUE(snapshot.sense_voice_model_refusal.starts_with(
      "已拒绝加载「" + (models / downloader::kFp32ModelFolder).string() + "」中的 SenseVoice 模型：" + models.string() +
      " 可被其他用户写入"))
      << snapshot.sense_voice_model_refusal;
}

TEST_F(LocalRecognitionFixture, RefusedModelLeavesTheEngineUnavailableAndSaysSo) {
  server.on("GET", "/model.tar.bz2", {test::MockResponse{.status = 200, .body = archive(std::string(8192, 'z'))}});
  start_offline_model_download(state);
  ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
  EXPECT_TRUE(banner().starts_with("❌ 离线模型校验失败")) << banner();
  EXPECT_FALSE(downloader::find_sense_voice_model(downloader::models_dir(state->data_dir)));
  EXPECT_FALSE(state::build_snapshot(*state).sense_voice_loaded);
}

// Unpacking keeps the archive's sizes and times: a check that crashed once on one copy
// must not refuse every later copy of the same archive unchecked.
TEST_F(LocalRecognitionFixture, TheSameArchiveDownloadedAgainIsCheckedAgain) {
  server.on("GET", "/model.tar.bz2", {test::MockResponse{.status = 200, .body = archive()}});
  auto crashing = config();
  crashing.check_command = test::shell_child("kill -SEGV $$");
  set_local_recognition_config(crashing);
  start_offline_model_download(state);
  ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
  EXPECT_TRUE(banner().starts_with("❌ 离线模型校验失败")) << banner();

  set_local_recognition_config(config());
  start_offline_model_download(state);
  ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
  EXPECT_EQ(banner(), "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活");
  EXPECT_EQ(server.request_count(), 2u);
  ASSERT_TRUE(wait_until([&] { return state->engine->sense_voice_loaded->load(); }));
}

// A check that learned nothing (its child killed) keeps what was downloaded: installed but
// not loaded, and the next start, or the next try of the download, checks it from disk
// without fetching it again.
TEST_F(LocalRecognitionFixture, ADownloadWhoseCheckLearnedNothingIsKeptAndCheckedAgain) {
  server.on("GET", "/model.tar.bz2", {test::MockResponse{.status = 200, .body = archive()}});
  struct Case {
    const char* name;
    std::function<void()> again;
  };
  const Case cases[] = {
      {"next start", [&] {
         state = state::AppState::create(fakes.platform());
         state->model_presence = make_model_presence(state->data_dir);
         reload_local_recogniser(state, {});
       }},
      {"next try", [&] {
         start_offline_model_download(state);
         ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
         EXPECT_EQ(banner(), "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(downloader::models_dir(state->data_dir));
    state = state::AppState::create(fakes.platform());
    state->model_presence = make_model_presence(state->data_dir);
    const size_t requests = server.request_count();
    auto killed = config();
    killed.check_command = test::shell_child("kill -KILL $$");
    set_local_recognition_config(killed);
    start_offline_model_download(state);
    ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
    EXPECT_EQ(banner(),
              "⚠️ 离线模型已下载并保留，但校验未能完成（检查进程被系统终止、内存不足或超时），暂未启用；"
              "下次启动或重试时将重新校验，无需重新下载");
    EXPECT_EQ(state->inner.lock()->offline_download_status_text, banner());
    auto kept = downloader::find_sense_voice_model(downloader::models_dir(state->data_dir));
    ASSERT_TRUE(kept && kept->is_fp32);
    EXPECT_FALSE(state->engine->sense_voice_loaded->load());
    EXPECT_FALSE(state::build_snapshot(*state).sense_voice_full_fp32);  // the download stays on offer

    set_local_recognition_config(config());
    c.again();
    ASSERT_TRUE(wait_until([&] { return state->engine->sense_voice_loaded->load(); }));
    EXPECT_TRUE(state->engine->sense_voice_full_fp32->load());
    EXPECT_EQ(server.request_count() - requests, 1u);
  }
}

TEST_F(LocalRecognitionFixture, CancelledDownloadSaysSo) {
  std::vector<test::MockChunk> chunks;
  for (int i = 0; i < 100; ++i) chunks.push_back({std::string(256 << 10, 'x'), 50ms});
  server.on("GET", "/model.tar.bz2", {test::MockResponse{.status = 200, .chunks = chunks}});
  start_offline_model_download(state);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // The hour-long transfer has a thread of its own, so it never holds one of the blocking pool's.
  EXPECT_TRUE(has_thread_named("vocalith-model"));
  state->model_download->cancel_requested.store(true);
  ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
  EXPECT_EQ(banner(), "已取消离线模型下载");
  EXPECT_EQ(state->inner.lock()->offline_download_status_text, "已取消离线模型下载");
}

// No thread for the download (the system's thread limit reached): the download ends at once
// with the reason, never left showing the starting text with nothing running.
TEST_F(LocalRecognitionFixture, ADownloadWhoseThreadCannotStartSaysSo) {
  auto no_thread = config();
  no_thread.start_download_thread = [](std::function<void()>) { return false; };
  set_local_recognition_config(no_thread);
  start_offline_model_download(state);
  EXPECT_FALSE(state->model_download->downloading.load());
  EXPECT_TRUE(banner().starts_with("❌ 离线模型下载未能开始")) << banner();
  EXPECT_EQ(state->inner.lock()->offline_download_status_text, banner());
  EXPECT_EQ(server.request_count(), 0u);
}

// A hostile source or archive chooses the texts that a failure quotes: the banner and the
// download's status text stay within the banner's bound whatever they quote.
TEST_F(LocalRecognitionFixture, AFailedDownloadQuotesWithinTheBannerBound) {
  const std::string folder(downloader::kFp32ModelFolder);
  const auto long_name = model_dir.path / "long-name.tar.bz2";
  ASSERT_TRUE(test::write_tar_bz2(long_name, {test::tar_dir(folder), test::tar_file(folder + "/" + std::string(90'000, 'n'), "x")}));
  struct Case {
    const char* name;
    test::MockResponse reply;
    std::string banner_start;
  };
  const Case cases[] = {
      {"refused redirect with a long address",
       test::MockResponse{.status = 302, .headers = {{"Location", "http://evil.invalid/" + std::string(90'000, 'e')}}},
       "❌ 离线模型下载失败：拒绝非 https 下载地址：http://evil.invalid/eee"},
      {"entry name too long to write", test::MockResponse{.status = 200, .body = slurp(long_name)}, "解压 tar.bz2 失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/model.tar.bz2", {c.reply});
    start_offline_model_download(state);
    ASSERT_TRUE(wait_until([&] { return !state->model_download->downloading.load(); }));
    EXPECT_TRUE(banner().starts_with(c.banner_start)) << banner().substr(0, 200);
    EXPECT_LE(banner().size(), state::kMaxBannerBytes);
    EXPECT_EQ(state->inner.lock()->offline_download_status_text, banner());
  }
}

// An installed model that would abort the program: the check sees it from a child process,
// the recogniser stays unloaded, the snapshot reports no model, and this process goes on.
TEST_F(LocalRecognitionFixture, DamagedInstalledModelIsNotAvailable) {
  const auto folder = downloader::models_dir(state->data_dir) / downloader::kFp32ModelFolder;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.onnx") << "";
  std::filesystem::copy_file(model_dir.path / "tokens.txt", folder / "tokens.txt");

  auto runtime = downloader::find_sherpa_runtime_dir(std::filesystem::path(VOCALITH_TEST_RUNTIME_DIR).parent_path(),
                                                     state->data_dir);
  ASSERT_TRUE(runtime);
  sense_voice::ReloadTargets targets{state->engine->sense_voice, state->engine->sense_voice_loaded,
                                     state->engine->sense_voice_full_fp32};
  EXPECT_FALSE(sense_voice::run_reload(targets, "auto", sense_voice::next_reload_generation(),
                                       make_runtime_locator(state->data_dir), {}));
  EXPECT_FALSE(state->engine->sense_voice_loaded->load());
  EXPECT_FALSE(state::build_snapshot(*state).sense_voice_loaded);
}

}  // namespace
}  // namespace vl::lib
