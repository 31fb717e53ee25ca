// Credentials in the Secret Service through libsecret. Items carry the attributes
// target="Vocalith/<key>" and user, and no schema name of their own, so an item that another
// tool stored under the same target is found too. There is deliberately no fallback to a
// file when the service is missing: a secret is stored there or not at all.
//
// Every call carries a deadline: libsecret's calls otherwise wait D-Bus's 25 s default for a
// keyring daemon that has stopped answering, once per call, on whichever thread asked.
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/secret_service_watch.hpp"

namespace vl::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.vocalith.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct AttributesUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A cancellable that a watcher thread cancels when the time-out passes first; libsecret's
// synchronous calls end with G_IO_ERROR_CANCELLED then.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::jthread([this, timeout](std::stop_token stop) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any wake;
      wake.wait_for(lock, stop, timeout, [] { return false; });
      if (stop.stop_requested()) return;
      expired_.store(true);
      g_cancellable_cancel(cancellable_);
    });
  }
  ~CallDeadline() {
    watcher_.request_stop();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_.load(); }

 private:
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  std::jthread watcher_;
};

// The user's words for a failed call (`action`: 读取, 保存 or 删除); the service's own words,
// which D-Bus and the keyring give in English, go to the log. Never names the secret.
std::string failure_text(std::string_view action, const ErrorPtr& error, const CallDeadline& deadline,
                         std::chrono::milliseconds timeout) {
  spdlog::warn("credential store: {} failed: {}", action,
               deadline.expired() ? fmt::format("no answer within {} ms", timeout.count())
                                  : (error && error->message ? error->message : "unknown error"));
  if (deadline.expired())
    return fmt::format("系统密钥环 {:g} 秒内没有响应，未能{} Key", static_cast<double>(timeout.count()) / 1000.0, action);
  if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)))
    return fmt::format("未找到系统密钥环服务（如 GNOME 密钥环），未能{} Key", action);
  if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return fmt::format("系统密钥环已锁定，解锁后才能{} Key", action);
  return fmt::format("系统密钥环拒绝了请求，未能{} Key", action);
}

class SecretCredentialStore : public CredentialStore {
 public:
  explicit SecretCredentialStore(SecretSettings settings) : settings_(settings) {}

  std::expected<std::string, std::string> read(std::string_view target) override {
    CallDeadline deadline(settings_.timeout);
    const std::string key(target);
    std::unique_ptr<GHashTable, AttributesUnref> attributes(
        secret_attributes_build(credential_schema(), "target", key.c_str(), nullptr));
    GError* raw_error = nullptr;
    // Reads never ask to unlock: they run on hot paths, some under the state lock, and an
    // unlock prompt would hold the whole program until someone answers it.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        nullptr, credential_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(failure_text("读取", error, deadline, settings_.timeout));
    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      ValuePtr value(secret_item_get_secret(item));
      if (value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
      }
      locked = locked || secret_item_get_locked(item);
    }
    if (locked) return std::unexpected(std::string("系统密钥环已锁定，解锁后即可使用其中保存的 Key"));
    return std::string();
  }

  std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                         std::string_view secret) override {
    CallDeadline deadline(settings_.write_timeout);
    const std::string key(target);
    const std::string user_name(user);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                    "text/plain"));
    GError* raw_error = nullptr;
    // Storing with the same attributes replaces the existing item in place. A locked keyring
    // brings up the desktop's unlock prompt here: a write follows a user's action, so
    // someone is there to answer it.
    gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, key.c_str(), value.get(), deadline.cancellable(),
        &raw_error, "target", key.c_str(), "user", user_name.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error || !stored) {
      return std::unexpected(failure_text("保存", error, deadline, settings_.write_timeout));
    }
    return {};
  }

  std::expected<void, std::string> erase(std::string_view target) override {
    CallDeadline deadline(settings_.timeout);
    const std::string key(target);
    std::unique_ptr<GHashTable, AttributesUnref> attributes(
        secret_attributes_build(credential_schema(), "target", key.c_str(), nullptr));
    GError* raw_error = nullptr;
    // Item by item: libsecret's own clear skips items of a locked keyring and still
    // reports that nothing went wrong.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        nullptr, credential_schema(), attributes.get(), SECRET_SEARCH_ALL, deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(failure_text("删除", error, deadline, settings_.timeout));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      GError* delete_error = nullptr;
      secret_item_delete_sync(static_cast<SecretItem*>(node->data), deadline.cancellable(), &delete_error);
      ErrorPtr failed(delete_error);
      if (failed) return std::unexpected(failure_text("删除", failed, deadline, settings_.timeout));
    }
    return {};
  }

  std::unique_ptr<CredentialWatch> watch(std::function<void()> changed) override {
    return make_secret_service_watch(std::move(changed), settings_.change_settle);
  }

 private:
  SecretSettings settings_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_credential_store(SecretSettings settings) {
  return std::make_shared<SecretCredentialStore>(settings);
}

}  // namespace vl::platform
