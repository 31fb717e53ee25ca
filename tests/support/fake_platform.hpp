// In-memory stand-ins for the operating-system facilities, for unit tests: folders that
// can be set or unknown, a credential store that can be made to fail, and audio devices
// that record every mute request; synthetic input, clipboard, focus and screen fakes. Thread-safe, so code under test may call from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_desktop.hpp"

namespace vl::test {

// Folders as configured; a nullopt field stands for a folder the system cannot report.
class FakeKnownFolders : public vl::platform::KnownFolders {
 public:
  FakeKnownFolders(std::optional<std::filesystem::path> roaming,
                   std::optional<std::filesystem::path> local, std::filesystem::path temp)
      : roaming_(std::move(roaming)), local_(std::move(local)), cache_(temp / "cache"), temp_(std::move(temp)) {}

  std::optional<std::filesystem::path> roaming_data() const override {
    std::lock_guard lock(mutex_);
    return roaming_;
  }
  std::optional<std::filesystem::path> local_data() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  std::optional<std::filesystem::path> cache() const override {
    std::lock_guard lock(mutex_);
    return cache_;
  }
  std::filesystem::path temp() const override {
    std::lock_guard lock(mutex_);
    return temp_;
  }

  void set_roaming_data(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    roaming_ = std::move(p);
  }
  void set_local_data(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    local_ = std::move(p);
  }
  void set_cache(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    cache_ = std::move(p);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> local_;
  std::optional<std::filesystem::path> cache_;
  std::filesystem::path temp_;
};

// Credentials in a map target -> (user, secret). fail_reads / fail_writes make the store
// behave as if its service were unreachable (writes and erases then change nothing);
// stall_reads makes reads wait until it is switched off again, like a hung keyring.
// change_outside and announce_change play another program's change and the store's signal
// of it; echo_own_writes makes the store announce the program's own writes too, as the
// Secret Service does.
class FakeCredentialStore : public vl::platform::CredentialStore {
 public:
  struct Item {
    std::string user;
    std::string secret;
  };

  static constexpr std::string_view unreachable_text = "系统密钥环暂时无法访问";

  std::expected<std::string, std::string> read(std::string_view target) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    unstalled_.wait(lock, [this] { return !stall_reads_; });
    if (fail_reads_) return std::unexpected(std::string(unreachable_text));
    auto it = items_.find(std::string(target));
    return it == items_.end() ? std::string() : it->second.secret;
  }
  std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                         std::string_view secret) override {
    bool echo = false;
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      if (fail_writes_) return std::unexpected(std::string(unreachable_text));
      items_[std::string(target)] = Item{std::string(user), std::string(secret)};
      echo = echo_own_writes_;
    }
    if (echo) announce_change();
    return {};
  }
  std::expected<void, std::string> erase(std::string_view target) override {
    bool echo = false;
    {
      std::lock_guard lock(mutex_);
      ++erases_;
      if (fail_writes_) return std::unexpected(std::string(unreachable_text));
      items_.erase(std::string(target));
      echo = echo_own_writes_;
    }
    if (echo) announce_change();
    return {};
  }

  std::unique_ptr<vl::platform::CredentialWatch> watch(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    auto watcher = std::make_shared<std::function<void()>>(std::move(changed));
    watchers_.push_back(watcher);
    return std::make_unique<Watch>(watcher);
  }

  // Another program stores `secret` under `target` (nullopt: removes the item), and the
  // store announces it to every watch, on the calling thread.
  void change_outside(const std::string& target, std::optional<std::string> secret) {
    {
      std::lock_guard lock(mutex_);
      if (secret) {
        items_[target] = Item{"VocalithUser", std::move(*secret)};
      } else {
        items_.erase(target);
      }
    }
    announce_change();
  }
  // The store announces a change without any item changing (a keyring locked or unlocked).
  void announce_change() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
      for (const auto& w : watchers_)
        if (auto callback = w.lock()) live.push_back(std::move(callback));
    }
    for (const auto& callback : live) (*callback)();
  }
  void set_echo_own_writes(bool echo) {
    std::lock_guard lock(mutex_);
    echo_own_writes_ = echo;
  }
  int watches() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(watchers_.begin(), watchers_.end(), [](const auto& w) { return !w.expired(); }));
  }

  void set_fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
  }
  void set_stall_reads(bool stall) {
    {
      std::lock_guard lock(mutex_);
      stall_reads_ = stall;
    }
    unstalled_.notify_all();
  }
  void set_fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
  }
  // Seeds or inspects the store without counting as a call.
  void put(std::string target, std::string user, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[std::move(target)] = Item{std::move(user), std::move(secret)};
  }
  std::optional<Item> item(std::string_view target) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(target));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int erases() const {
    std::lock_guard lock(mutex_);
    return erases_;
  }

 private:
  mutable std::mutex mutex_;
  // A watch removes nothing itself: the store drops a watcher once its handle has gone.
  struct Watch : vl::platform::CredentialWatch {
    explicit Watch(std::shared_ptr<std::function<void()>> callback) : callback(std::move(callback)) {}
    std::shared_ptr<std::function<void()>> callback;
  };

  std::map<std::string, Item> items_;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
  bool echo_own_writes_ = false;
  std::condition_variable unstalled_;
  bool stall_reads_ = false;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  int reads_ = 0;
  int writes_ = 0;
  int erases_ = 0;
};

// Outputs by name with their mute state, one of them the default; records each mute request
// in order (mute_calls: the wanted state; sink_calls: the device and the wanted state).
// fail_mute makes requests fail (still recorded, the outputs unchanged); an empty default
// name stands for a system without an output.
class FakeAudioDevices : public vl::platform::AudioDevices {
 public:
  explicit FakeAudioDevices(bool has_capture = true) : has_capture_(has_capture) {}

  bool has_default_capture_device() override {
    std::lock_guard lock(mutex_);
    return has_capture_;
  }
  // A server asked again answers with what is there now: a capture device that came back
  // since the last report counts from here on.
  bool recheck_default_capture_device() override {
    std::lock_guard lock(mutex_);
    ++rechecks_;
    if (capture_on_recheck_) has_capture_ = true;
    return has_capture_;
  }
  bool set_default_output_mute(bool mute) override {
    std::lock_guard lock(mutex_);
    mute_calls_.push_back(mute);
    sink_calls_.emplace_back(default_sink_, mute);
    if (fail_mute_ || default_sink_.empty()) return false;
    sinks_[default_sink_] = mute;
    return true;
  }
  std::optional<vl::platform::OutputMuteState> default_output_mute() override {
    std::lock_guard lock(mutex_);
    if (fail_mute_ || default_sink_.empty()) return std::nullopt;
    return vl::platform::OutputMuteState{default_sink_, sinks_[default_sink_]};
  }
  std::optional<vl::platform::OutputMuteState> output_mute(const std::string& sink) override {
    std::lock_guard lock(mutex_);
    if (fail_mute_ || !sinks_.contains(sink)) return std::nullopt;
    return vl::platform::OutputMuteState{sink, sinks_[sink]};
  }
  bool set_output_mute(const std::string& sink, bool mute) override {
    std::lock_guard lock(mutex_);
    mute_calls_.push_back(mute);
    sink_calls_.emplace_back(sink, mute);
    if (fail_mute_ || !sinks_.contains(sink)) return false;
    sinks_[sink] = mute;
    return true;
  }

  void on_capture_device_change(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
  }
  // A change is told as the server would: once, and only when the presence changed.
  void set_has_capture(bool present) {
    std::function<void()> tell;
    {
      std::lock_guard lock(mutex_);
      if (has_capture_ != present) tell = changed_;
      has_capture_ = present;
      capture_on_recheck_ = false;
    }
    if (tell) tell();
  }
  // The device is back on the server although the last report still says it is gone.
  void set_capture_back_unreported() {
    std::lock_guard lock(mutex_);
    has_capture_ = false;
    capture_on_recheck_ = true;
  }
  int rechecks() const {
    std::lock_guard lock(mutex_);
    return rechecks_;
  }
  void set_fail_mute(bool fail) {
    std::lock_guard lock(mutex_);
    fail_mute_ = fail;
  }
  // Makes `name` the default output (created unmuted when new); "" removes every output.
  void set_default_sink(std::string name) {
    std::lock_guard lock(mutex_);
    if (name.empty()) sinks_.clear();
    else sinks_.try_emplace(name, false);
    default_sink_ = std::move(name);
  }
  // The user mutes or unmutes a device by hand.
  void set_sink_muted(const std::string& name, bool muted) {
    std::lock_guard lock(mutex_);
    sinks_[name] = muted;
  }
  std::vector<bool> mute_calls() const {
    std::lock_guard lock(mutex_);
    return mute_calls_;
  }
  std::vector<std::pair<std::string, bool>> sink_calls() const {
    std::lock_guard lock(mutex_);
    return sink_calls_;
  }
  // The default output's state.
  bool muted() const {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(default_sink_);
    return it != sinks_.end() && it->second;
  }
  bool sink_muted(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(name);
    return it != sinks_.end() && it->second;
  }

 private:
  mutable std::mutex mutex_;
  bool has_capture_;
  std::function<void()> changed_;
  bool capture_on_recheck_ = false;
  int rechecks_ = 0;
  bool fail_mute_ = false;
  std::string default_sink_ = "speaker";
  std::map<std::string, bool> sinks_{{"speaker", false}};
  std::vector<bool> mute_calls_;
  std::vector<std::pair<std::string, bool>> sink_calls_;
};

// The fakes behind a Platform, kept typed so a test can configure and inspect them.
struct FakePlatform {
  std::shared_ptr<FakeKnownFolders> folders;
  std::shared_ptr<FakeCredentialStore> credentials;
  std::shared_ptr<FakeAudioDevices> audio;
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>();
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeSessionLock> session_lock = std::make_shared<FakeSessionLock>();

  vl::platform::Platform platform() const {
    return {folders, credentials, audio, input, clipboard, focus, screen, session_lock};
  }
};

// Fakes rooted in `root`: roaming data root/"roaming", local data root/"local", temp
// root/"temp" (the folders are not created).
inline FakePlatform make_fake_platform_parts(const std::filesystem::path& root) {
  return FakePlatform{
      std::make_shared<FakeKnownFolders>(root / "roaming", root / "local", root / "temp"),
      std::make_shared<FakeCredentialStore>(), std::make_shared<FakeAudioDevices>()};
}

// A Platform over fresh fakes rooted in `root` (see make_fake_platform_parts); use that one
// instead when the test configures or inspects the fakes.
inline vl::platform::Platform make_fake_platform(const std::filesystem::path& root) {
  return make_fake_platform_parts(root).platform();
}

}  // namespace vl::test
