// A folder where writing fails as on a full disk: a 1 MiB tmpfs mounted over it when this
// process may mount (root in the test container), otherwise a 1 MiB limit on the size of
// any file written while `run` runs (writes past it fail with EFBIG).
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace vl::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  bool is_tmpfs() const { return mounted_; }

  // On the tmpfs: a file that takes all the room left; remove it for room again.
  std::filesystem::path fill() const {
    const auto filler = dir_ / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
    return filler;
  }

  template <class F>
  auto run(F f) {
    if (mounted_) return f();
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{1 << 20, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return result;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace vl::test
