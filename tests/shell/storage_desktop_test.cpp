// The pages' localStorage survives a restart of the program: the custom scheme keeps one
// origin and the web data folder is persistent. Each phase runs in a fresh process (this
// binary started again with VL_STORAGE_PHASE set), as a restart would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/state/test_util.hpp"
#include "desktop_util.hpp"


namespace {

// One phase: store or read the value in a shell over `dir`; prints the script's result.
int run_phase(const std::string& phase, const std::string& dir) {
  if (!vl::shell::gtk::init_gtk(nullptr, nullptr)) return 2;
  // Never focused: tests running beside it watch which window has the focus.
  vl::shell::WindowConfig main{.label = "main", .page = "index.html", .title = "storage test", .never_focus = true};
  auto shell = vl::shell::gtk::make_gtk_shell(
      {.app_id = "storage.test", .product_name = "t", .windows = {main}},
      {.web_data_dir = dir + "/data", .web_cache_dir = dir + "/cache"});
  std::string result = "(none)";
  shell->run(
      [&]() -> std::expected<void, std::string> {
        if (vl::test::wait_for_page(*shell, "main")) {
          auto got = vl::test::eval_in(*shell, "main",
                                       phase == "write" ? "localStorage.setItem('vl_probe', '说话'); return 'stored';"
                                                        : "return localStorage.getItem('vl_probe');");
          result = got.value_or("error: " + got.error());
        }
        shell->handle()->request_exit(0);
        return {};
      },
      {});
  std::printf("RESULT %s\n", result.c_str());
  return 0;
}

std::string run_child(const std::string& phase, const std::string& dir) {
  const std::string command = "VL_STORAGE_PHASE=" + phase + " VL_STORAGE_DIR='" + dir + "' /proc/" +
                              std::to_string(::getpid()) + "/exe --gtest_filter='LocalStorage.*' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) {
    if (std::string line = buf; line.starts_with("RESULT ")) out = line.substr(7, line.size() - 8);
  }
  if (pipe) ::pclose(pipe);
  return out;
}

TEST(LocalStorage, SurvivesARestart) {
  if (const char* phase = std::getenv("VL_STORAGE_PHASE")) {
    std::exit(run_phase(phase, std::getenv("VL_STORAGE_DIR")));
  }
  vl::test::TempDir dir;
  EXPECT_EQ(run_child("write", dir.path.string()), "\"stored\"");
  EXPECT_EQ(run_child("read", dir.path.string()), "\"说话\"");
}

}  // namespace
