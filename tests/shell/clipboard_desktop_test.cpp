// The X11 clipboard backend, read back by another X client (xclip) while this process owns
// the selection (run inside scripts/with-desktop).
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "desktop_util.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_with_xclip() {
  FILE* pipe = ::popen("timeout 5 xclip -o -selection clipboard", "r");
  if (!pipe) return "(no xclip)";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(GtkClipboard, AnotherClientReadsWhatWasWritten) {
  ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr));
  auto clipboard = vl::shell::gtk::make_gtk_clipboard();
  for (std::string text : {"你好，Vocalith 🎙", "line one\nline two"}) {
    // Written from another thread, as the injector does; the GTK thread serves it.
    auto written = std::async(std::launch::async, [&] { return clipboard->write_text(text); });
    ASSERT_TRUE(vl::test::spin_until([&] { return written.wait_for(0ms) == std::future_status::ready; }, 5s));
    ASSERT_TRUE(written.get());
    auto read = std::async(std::launch::async, read_with_xclip);
    ASSERT_TRUE(vl::test::spin_until([&] { return read.wait_for(0ms) == std::future_status::ready; }, 10s));
    EXPECT_EQ(read.get(), text);
    auto back = clipboard->read_text();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
}

}  // namespace
