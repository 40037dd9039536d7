#include "provider/api/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/app.h"

namespace quorbelin::provider::api::keyring {

namespace {

std::atomic<int64_t> LIMIT_MS{kTimeLimit.count()};

// libsecret, loaded on first use. The executable that agent programs start before every tool call
// carries this code too, and linking libsecret would load it with GLib, GIO and libgcrypt at every
// start of every helper; a machine without the library has no secret store, as one without a
// keyring has none.
struct Library {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&secret_service_disconnect) disconnect = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;

  bool complete() const {
    return store && lookup && clear && free_password && disconnect && cancellable_new && cancel && unref &&
           error_free;
  }
};

const Library* library() {
  static const Library* loaded = []() -> const Library* {
    // Never closed: GLib keeps threads and types of its own once started.
    void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Library l;
    auto get = [&]<class F>(F& slot, const char* name) { slot = reinterpret_cast<F>(dlsym(handle, name)); };
    get(l.store, "secret_password_store_sync");
    get(l.lookup, "secret_password_lookup_sync");
    get(l.clear, "secret_password_clear_sync");
    get(l.free_password, "secret_password_free");
    get(l.disconnect, "secret_service_disconnect");
    get(l.cancellable_new, "g_cancellable_new");
    get(l.cancel, "g_cancellable_cancel");
    get(l.unref, "g_object_unref");
    get(l.error_free, "g_error_free");
    return l.complete() ? &l : nullptr;
  }();
  return loaded;
}

// Items are found by their three attributes alone, whichever program stored them.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.quorbelin.Quorbelin.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string username(const std::string& id) { return "api-provider:" + id; }

// Runs one call of the secret store, cancelled once the limit passes. A store that did not answer
// or failed is dropped from libsecret's cache, so the next call looks for it afresh (a keyring
// started later is found).
// Without the library every call fails, as with a store that is not there.
template <class F>
auto limited(F call) {
  using R = decltype(call(library(), nullptr, nullptr));
  const Library* lib = library();
  if (!lib) return std::make_pair(R{}, false);
  GCancellable* cancel = lib->cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::milliseconds(LIMIT_MS.load()), [&] { return done; }))
      lib->cancel(cancel);
  });
  GError* error = nullptr;
  auto result = call(lib, cancel, &error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  lib->unref(cancel);
  if (error) {
    lib->error_free(error);
    lib->disconnect();
  }
  return std::make_pair(std::move(result), error == nullptr);
}

}  // namespace

void set_time_limit(std::chrono::milliseconds limit) { LIMIT_MS = limit.count(); }

bool store(const std::string& id, const std::string& value) {
  std::string user = username(id);
  std::string label = user + " on " + std::string(kAppIdentifier) + " (default)";
  std::string service(kAppIdentifier);
  auto [stored, ok] = limited([&](const Library* lib, GCancellable* cancel, GError** error) {
    return lib->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancel,
                                      error, "service", service.c_str(), "username", user.c_str(), "target",
                                      "default", nullptr) != FALSE;
  });
  return ok && stored;
}

std::optional<std::string> read(const std::string& id) {
  std::string user = username(id);
  std::string service(kAppIdentifier);
  auto [value, ok] = limited([&](const Library* lib, GCancellable* cancel, GError** error) -> std::optional<std::string> {
    gchar* found = lib->lookup(schema(), cancel, error, "service", service.c_str(), "username",
                                               user.c_str(), "target", "default", nullptr);
    if (!found) return std::nullopt;
    std::string text(found);
    lib->free_password(found);
    return text;
  });
  if (!ok) return std::nullopt;
  return value;
}

void remove(const std::string& id) {
  std::string user = username(id);
  std::string service(kAppIdentifier);
  limited([&](const Library* lib, GCancellable* cancel, GError** error) {
    return lib->clear(schema(), cancel, error, "service", service.c_str(), "username", user.c_str(),
                                      "target", "default", nullptr);
  });
}

}  // namespace quorbelin::provider::api::keyring
