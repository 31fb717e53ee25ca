// vocalith-accessibility-reader: the program's accessibility reader, a small executable of its
// own so that it loads only what the reading needs (libatspi, GLib, D-Bus).
#include <string>
#include <vector>

#include "platform/linux/atspi_reads.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vl::platform::run_accessibility_reader(args);
}
