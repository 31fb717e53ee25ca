#include "core/state/credential_cache.hpp"

#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

namespace vl::state {

CredentialCache::CredentialCache(std::shared_ptr<platform::CredentialStore> backend,
                                 std::vector<std::string> targets, CredentialCacheOptions options)
    : backend_(std::move(backend)), targets_(std::move(targets)), options_(options) {}

void CredentialCache::set_on_loaded(std::function<void(const LoadResult&)> callback) {
  on_loaded_ = std::move(callback);
}

std::optional<CredentialCache::LoadResult> CredentialCache::start_loading() {
  // Following changes starts first, so a key changed while the first load runs is not missed.
  watch_ = backend_->watch([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reload_after_change();
  });
  std::uint64_t load;
  {
    std::lock_guard lock(mutex_);
    loading_ = true;
    startup_waiting_ = true;
    last_attempt_ = std::chrono::steady_clock::now();
    load = ++loads_started_;
  }
  std::thread([self = shared_from_this(), load] { self->run_load(load); }).detach();
  std::unique_lock lock(mutex_);
  const bool done = first_done_cv_.wait_for(lock, options_.startup_wait, [this] { return first_done_; });
  startup_waiting_ = false;
  if (!done) return std::nullopt;
  return first_result_;
}

bool CredentialCache::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

CredentialCache::Loaded CredentialCache::load_now() {
  std::uint64_t started_at;
  {
    std::lock_guard lock(mutex_);
    started_at = writes_;
  }
  // A write made while the load ran is newer than anything the load read or failed to read.
  auto written_since = [&](const std::string& target) {
    auto written = written_at_.find(target);
    return written != written_at_.end() && written->second > started_at;
  };
  std::map<std::string, std::string, std::less<>> read;
  std::optional<std::string> failure;
  for (const auto& target : targets_) {
    // The first failure ends the load: a stuck keyring then costs one time-out, not one per key.
    auto value = backend_->read(target);
    if (!value) {
      failure = std::move(value.error());
      break;
    }
    read[target] = std::move(*value);
  }
  std::lock_guard lock(mutex_);
  if (failure) {
    // Keys known before are forgotten: what cannot be read now (a keyring locked meanwhile)
    // is not lent out any longer. Reads fail as after a failed start-up, and retry.
    const bool forgot = loaded_;
    if (loaded_) std::erase_if(values_, [&](const auto& entry) { return !written_since(entry.first); });
    loaded_ = false;
    return {std::unexpected(std::move(*failure)), forgot};
  }
  bool changed = !loaded_;
  for (auto& [target, value] : read) {
    if (written_since(target)) continue;
    auto known = values_.find(target);
    if (known != values_.end() && known->second == value) continue;
    auto writing = writing_.find(target);
    if (writing == writing_.end() || writing->second != value) changed = true;
    values_.insert_or_assign(target, std::move(value));
  }
  // Other targets were read once on demand; the change may have been theirs.
  std::erase_if(values_, [&](const auto& entry) { return !read.contains(entry.first) && !written_since(entry.first); });
  loaded_ = true;
  return {LoadResult{}, changed};
}

void CredentialCache::run_load(std::uint64_t load) {
  auto [result, changed] = load_now();
  if (!result) spdlog::warn("credential cache: keys not loaded: {}", result.error());
  bool handed_back = false;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    loading_ = false;
    if (!result) last_failure_ = result.error();
    if (!first_done_) {
      first_done_ = true;
      first_result_ = result;
      handed_back = startup_waiting_;  // start_loading returns it to its caller
    }
    again = std::exchange(reload_again_, false);
  }
  first_done_cv_.notify_all();
  {
    // Loads run on threads of their own, so a failed load can reach this point after a later
    // one succeeded. Reporting it then would put back a failure that is over, with nothing
    // left to take it down again: a report older than one already made is dropped.
    std::lock_guard report(report_mutex_);
    if (load > last_reported_) {
      last_reported_ = load;
      // A reload that found what memory held already (the echo of the program's own write)
      // has nothing to tell.
      if (!handed_back && on_loaded_ && (!result || changed)) on_loaded_(result);
    }
  }
  if (again) reload_after_change();
}

void CredentialCache::kick_reload() {
  std::uint64_t load;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ || loading_ || now - last_attempt_ < options_.retry_interval) return;
    loading_ = true;
    last_attempt_ = now;
    load = ++loads_started_;
  }
  std::thread([self = shared_from_this(), load] { self->run_load(load); }).detach();
}

void CredentialCache::reload_after_change() {
  std::uint64_t load;
  {
    std::lock_guard lock(mutex_);
    if (loading_) {
      reload_again_ = true;
      return;
    }
    loading_ = true;
    last_attempt_ = std::chrono::steady_clock::now();
    load = ++loads_started_;
  }
  std::thread([self = shared_from_this(), load] { self->run_load(load); }).detach();
}

std::expected<std::string, std::string> CredentialCache::read(std::string_view target) {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(target); it != values_.end()) return it->second;
    failure = last_failure_;
    if (loaded_) failure.clear();
  }
  if (failure.empty()) {
    // Not one of the program's keys: asked for so rarely that it goes to the store.
    auto value = backend_->read(target);
    if (value) {
      std::lock_guard lock(mutex_);
      values_.try_emplace(std::string(target), *value);
    }
    return value;
  }
  kick_reload();
  return std::unexpected(std::move(failure));
}

std::expected<void, std::string> CredentialCache::store(std::string_view target, std::string_view secret,
                                                        const std::function<std::expected<void, std::string>()>& op) {
  {
    std::lock_guard lock(mutex_);
    writing_.insert_or_assign(std::string(target), std::string(secret));
  }
  auto done = op();
  std::lock_guard lock(mutex_);
  writing_.erase(std::string(target));
  if (!done) return done;
  values_[std::string(target)] = std::string(secret);
  written_at_[std::string(target)] = ++writes_;
  return {};
}

std::expected<void, std::string> CredentialCache::write(std::string_view target, std::string_view user,
                                                        std::string_view secret) {
  return store(target, secret, [&] { return backend_->write(target, user, secret); });
}

std::expected<void, std::string> CredentialCache::erase(std::string_view target) {
  return store(target, "", [&] { return backend_->erase(target); });
}

}  // namespace vl::state
