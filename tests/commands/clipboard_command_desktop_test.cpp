// copy_text_to_clipboard from a page, end to end: the page invokes the command through the
// bridge, the dispatcher puts the text on the X clipboard, and another client (xclip) reads
// it while the program still owns the selection (run inside scripts/with-desktop).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <future>

#include "commands/dispatcher.hpp"
#include "core/state/test_util.hpp"
#include "shell/desktop_util.hpp"

namespace {

using namespace std::chrono_literals;

// Returns what xclip prints, byte for byte. The timeout command ends xclip after 5 seconds if the
// selection owner does not answer, so the read cannot hang. A failed popen gives an empty string.
std::string read_with_xclip() {
  FILE* pipe = ::popen("timeout 5 xclip -o -selection clipboard", "r");
  std::string out;
  char buf[256];
  while (pipe && !std::feof(pipe)) {
    std::size_t n = std::fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    out.append(buf, n);
  }
  if (pipe) ::pclose(pipe);
  return out;
}

TEST(CopyTextCommand, APageCopiesAndAnotherClientReads) {
  ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr));
  vl::test::TempDir dir;
  boost::asio::io_context io;
  vl::shell::WindowConfig main{.label = "main", .page = "index.html", .title = "clipboard command test"};
  auto shell = vl::shell::gtk::make_gtk_shell({.app_id = "clip.test", .product_name = "t", .windows = {main}},
                                              {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache"});
  shell->on_invoke(vl::commands::make_invoke_handler({nullptr, vl::shell::gtk::make_gtk_clipboard(), io.get_executor()}));
  shell->run(
      [&]() -> std::expected<void, std::string> {
        EXPECT_TRUE(vl::test::wait_for_page(*shell, "main"));
        // The empty text comes second, so it has to replace the first one; if the copy were
        // skipped, xclip would still read the old text.
        for (const char* text : {"复制最近一条成稿 ✅", ""}) {
          // json_dump turns the text into a quoted, escaped literal that can be spliced into the
          // script.
          auto answered = vl::test::eval_in(*shell, "main",
                                            std::string("return await window.__VOCALITH_IPC__.invoke("
                                                        "'copy_text_to_clipboard', {text: ") +
                                                vl::json_dump(vl::Json(text)) + "});");
          EXPECT_EQ(answered ? *answered : "error: " + answered.error(), "null");
          // The read runs on its own thread because this process owns the selection and has to
          // answer xclip's request; a blocking read here would leave xclip waiting for its own
          // caller.
          auto read = std::async(std::launch::async, read_with_xclip);
          // The 10 second wait is longer than xclip's 5 second limit, so get() below should find
          // the result ready.
          EXPECT_TRUE(vl::test::spin_until([&] { return read.wait_for(0ms) == std::future_status::ready; }, 10s));
          EXPECT_EQ(read.get(), text);
        }
        shell->handle()->request_exit(0);
        return {};
      },
      {});
}

}  // namespace
