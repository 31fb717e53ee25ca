// The program's own view of the credential store: the value (or absence) of every key it
// uses, read once at start-up and then kept up to date by the program's own writes and
// deletions and by the store's change signals. The snapshot, the recognition settings and
// every other reader are answered from memory, so neither the window's thread nor a holder
// of the state lock ever waits for the keyring.
//
// A keyring that fails or hangs at start-up leaves the keys unknown (read as absent); a later
// read starts one reload in the background, at most every `retry_interval`, and the finished
// reload is reported through the callback so the state can refresh and redraw. When the store
// says something changed (another keyring tool stored or removed a key, the keyring was
// locked or unlocked) every key is read again in the background; a reload that finds a
// changed value, or cannot read the keyring any more, is reported the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"

namespace vl::state {

struct CredentialCacheOptions {
  // How long start-up waits for the first load before it carries on without the keys.
  std::chrono::milliseconds startup_wait{500};
  // Least time between two background reloads after a failed one.
  std::chrono::milliseconds retry_interval{10000};
};

class CredentialCache : public platform::CredentialStore,
                        public std::enable_shared_from_this<CredentialCache> {
 public:
  // The result of a finished load: success, or the store's failure text.
  using LoadResult = std::expected<void, std::string>;

  // `targets` are the items loaded up front (the program's keys). Reads nothing yet.
  CredentialCache(std::shared_ptr<platform::CredentialStore> backend, std::vector<std::string> targets,
                  CredentialCacheOptions options = {});

  // Called on the loader's thread after every load that start_loading did not hand back,
  // in the order the loads started (a load whose report a later one overtook is not
  // reported), with no other lock of the cache held. Set before start_loading; not changed
  // afterwards.
  void set_on_loaded(std::function<void(const LoadResult&)> callback);

  // Starts following the store's changes, then loading every target on a thread of its own,
  // and waits at most `startup_wait` for the load. The load's result when it finished within
  // that time (the callback is not called for it); nullopt when it goes on in the background
  // (the callback reports it). Call once.
  std::optional<LoadResult> start_loading();

  // Reads every target again in the background, because the store says something changed;
  // with a load already running, one more follows it. The callback hears of the reload when
  // a value differs from memory, or when it failed: the keys are then unknown, as after a
  // failed start-up load, because a keyring that was locked meanwhile must not go on lending
  // its keys. Any thread; never waits.
  void reload_after_change();

  // True once a load has read every target.
  bool loaded() const;

  // The remembered value ("" when absent). A target that is not known yet fails with the last
  // failure text of the store and starts a background reload (throttled); never waits for
  // the store. Any thread, any lock held.
  std::expected<std::string, std::string> read(std::string_view target) override;
  // Through to the store (which bounds its own wait); memory changes only when the store
  // accepted. Any thread holding no state lock.
  std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                         std::string_view secret) override;
  std::expected<void, std::string> erase(std::string_view target) override;

 private:
  // The load's result, and whether it changed what memory held.
  struct Loaded {
    LoadResult result;
    bool changed = false;
  };
  Loaded load_now();
  // Runs the store's write or erase `op` of `secret` at `target`; memory follows when it worked.
  std::expected<void, std::string> store(std::string_view target, std::string_view secret,
                                         const std::function<std::expected<void, std::string>()>& op);
  void kick_reload();
  void run_load(std::uint64_t load);

  std::shared_ptr<platform::CredentialStore> backend_;
  const std::vector<std::string> targets_;
  const CredentialCacheOptions options_;
  std::function<void(const LoadResult&)> on_loaded_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;  // known targets: value, "" = absent
  std::map<std::string, std::uint64_t, std::less<>> written_at_;  // write counter per target
  std::uint64_t writes_ = 0;
  // What a write under way is storing: the store may announce the change (and a reload read
  // it) before the write returns, and that echo is nothing new.
  std::map<std::string, std::string, std::less<>> writing_;
  bool loaded_ = false;
  bool loading_ = false;
  bool reload_again_ = false;  // a change came while a load ran
  std::string last_failure_ = "系统密钥环尚未读取完毕";
  std::chrono::steady_clock::time_point last_attempt_{};
  bool first_done_ = false;  // the start-up load has finished
  bool startup_waiting_ = false;  // start_loading is still waiting for it
  LoadResult first_result_;
  std::condition_variable first_done_cv_;
  std::uint64_t loads_started_ = 0;  // numbers the loads in the order they start

  std::mutex report_mutex_;  // held while a load is reported; taken by loader threads only
  std::uint64_t last_reported_ = 0;

  // Last, so it is the first to go: its thread may call into the members above until then.
  std::unique_ptr<platform::CredentialWatch> watch_;  // set by start_loading
};

}  // namespace vl::state
