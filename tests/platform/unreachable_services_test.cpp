// The backends when the desktop's services are missing or stuck: they must fail, promptly,
// and never fall back to anything else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

// A Unix socket that accepts connections and never says a word.
class SilentServer {
 public:
  explicit SilentServer(const fs::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class UnreachableServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-platform-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(UnreachableServices, AudioDevicesGiveUpOnAbsentOrSilentServer) {
  SilentServer silent(dir_ / "silent");
  ASSERT_TRUE(silent.bound());
  struct Case {
    const char* name;
    std::string server;
  };
  const Case cases[] = {
      {"no server at the address", "unix:" + (dir_ / "missing").string()},
      {"server never answers", "unix:" + (dir_ / "silent").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PULSE_SERVER", c.server.c_str(), 1);
    auto audio = make_pulse_audio_devices({.timeout = std::chrono::milliseconds(200)});
    EXPECT_FALSE(audio->set_default_output_mute(true));
    // The presence monitor has given up its first attempt by now; it still answers at once.
    EXPECT_FALSE(audio->has_default_capture_device());
  }  // and it stops with its connection attempt pending
}

TEST_F(UnreachableServices, CredentialStoreGivesUpOnASilentBus) {
  // A bus that accepts the connection and never answers stands for a hung keyring daemon.
  SilentServer silent(dir_ / "silent-bus");
  ASSERT_TRUE(silent.bound());
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "silent-bus").string()).c_str(), 1);
  auto store = make_secret_credential_store({.timeout = std::chrono::milliseconds(300),
                                             .write_timeout = std::chrono::milliseconds(300)});
  auto read = store->read("Vocalith/test_key");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().empty());
  EXPECT_FALSE(store->write("Vocalith/test_key", "VocalithUser", "sk").has_value());
  EXPECT_FALSE(store->erase("Vocalith/test_key").has_value());
}

TEST_F(UnreachableServices, CredentialStoreFailsWithoutWritingElsewhere) {
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  auto store = make_secret_credential_store();

  auto written = store->write("Vocalith/test_key", "VocalithUser", "sk-secret");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(store->read("Vocalith/test_key").has_value());
  EXPECT_FALSE(store->erase("Vocalith/test_key").has_value());
  EXPECT_TRUE(fs::is_empty(dir_ / "home"));
}

}  // namespace
}  // namespace vl::platform
