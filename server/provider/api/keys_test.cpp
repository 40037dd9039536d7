// The secrets against a real keyring (gnome-keyring on a private session bus), a private bus without
// a secret store, a stand-in that takes the secret store's name and never answers, and no bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "provider/api/config.h"
#include "provider/api/keyring.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_bus.h"
#include "system/test_support.h"

namespace quorbelin::provider::api::config {
namespace {

namespace stdfs = std::filesystem;
namespace process = system::process;
using namespace std::chrono_literals;
using system::testing::eventually;
using system::testing::Keyring;
using system::testing::kSecretsName;
using system::testing::PrivateBus;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

// Takes the secret store's name and swallows every call to it, as a keyring waiting on an unlock
// prompt nobody answers would; counts the calls.
class SilentStore {
 public:
  explicit SilentStore(const PrivateBus& bus) : connection_(bus.connect()) {
    if (!connection_) return;
    filter_ = g_dbus_connection_add_filter(connection_, &SilentStore::swallow, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kSecretsName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~SilentStore() {
    if (connection_) {
      g_dbus_connection_remove_filter(connection_, filter_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  int calls() const { return calls_; }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    static_cast<SilentStore*>(self)->calls_++;
    g_object_unref(message);
    return nullptr;
  }
  GDBusConnection* connection_;
  guint filter_ = 0;
  std::atomic<int> calls_{0};
};

// The configuration folder is set once per process: each test starts it empty, below a folder that
// does not exist yet, with no secret cached and the login shell left alone.
struct Secrets : ::testing::Test {
  static const TempDir& root() {
    static TempDir dir;
    return dir;
  }
  static stdfs::path folder() { return root() / "config"; }
  void SetUp() override {
    ::setenv("QUORBELIN_LOGIN_ENV", "", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    DIR.set(folder());
    stdfs::remove_all(folder());
    std::lock_guard lock(KEYS.mutex);
    KEYS.values.clear();
  }
  static void forget_cache() {
    std::lock_guard lock(KEYS.mutex);
    KEYS.values.clear();
  }
  std::string lookup(const std::string& id) {
    process::Command cmd("secret-tool");
    cmd.append({"lookup", "service", "org.quorbelin.Quorbelin", "username", "api-provider:" + id, "target", "default"});
    auto out = process::run(cmd, {.timeout = 60s});
    return out ? out->out_text() : "(secret-tool did not run)";
  }
};

TEST_F(Secrets, TheKeyringTakesTheSecretWhenThereAndTheFileWhenNot) {
  std::string why;
  auto b = PrivateBus::start(why);
  if (!b) GTEST_SKIP() << why;

  // No secret store on the bus: the file takes it, private, in a private folder.
  EXPECT_EQ(store_secret("acme", "k1"), KeyStore::File);
  EXPECT_EQ(read_file_keys(), (std::map<std::string, std::string>{{"acme", "k1"}}));
  EXPECT_EQ(system::testing::mode_of(file("api-keys.json")), 0600u);
  EXPECT_EQ(system::testing::mode_of(folder()), 0700u);
  struct stat before {};
  ::stat(file("api-keys.json").c_str(), &before);
  EXPECT_EQ(store_secret("acme", "k1"), KeyStore::File);
  struct stat after {};
  ::stat(file("api-keys.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an equal value was written again";

  TempDir home;
  auto keyring = Keyring::start(*b, home.path(), why);
  if (!keyring) GTEST_SKIP() << why;
  ::setenv("HOME", home.path().c_str(), 1);

  // With the keyring back the secret moves there and the emptied file goes.
  EXPECT_EQ(store_secret("acme", "k2"), KeyStore::Keychain);
  EXPECT_FALSE(stdfs::exists(file("api-keys.json")));
  EXPECT_EQ(lookup("acme"), "k2");
  forget_cache();
  EXPECT_EQ(read_secret("acme"), "k2");

  // A "keychain" provider never reads the file, a "file" one never the keyring.
  ASSERT_TRUE(set_file_key("acme", "in-file"));
  forget_cache();
  ApiProvider p;
  p.id = "acme";
  p.key_store = KeyStore::Keychain;
  EXPECT_EQ(key(p), "k2");
  forget_cache();
  p.key_store = KeyStore::File;
  EXPECT_EQ(key(p), "in-file");

  delete_secret("acme");
  EXPECT_EQ(lookup("acme"), "");
  EXPECT_FALSE(stdfs::exists(file("api-keys.json")));
  forget_cache();
  EXPECT_EQ(read_secret("acme"), std::nullopt);
}

TEST_F(Secrets, AStoreThatNeverAnswersCountsAsAbsentOnceTheLimitPasses) {
  std::string why;
  auto b = PrivateBus::start(why);
  if (!b) GTEST_SKIP() << why;
  SilentStore silent(*b);
  ASSERT_TRUE(eventually([&] { return b->has_owner(kSecretsName); })) << "the stand-in never took the name";
  keyring::set_time_limit(300ms);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_secret("acme", "k"), KeyStore::File);
  EXPECT_GT(silent.calls(), 0);
  EXPECT_EQ(read_file_keys().at("acme"), "k");
  // Well inside the default limit of one call, so the call was cut at the shortened one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, keyring::kTimeLimit);

  // A "file" provider's key is read without asking the secret store.
  forget_cache();
  int asked = silent.calls();
  ApiProvider p;
  p.id = "acme";
  p.key_store = KeyStore::File;
  EXPECT_EQ(key(p), "k");
  EXPECT_EQ(silent.calls(), asked);
}

TEST_F(Secrets, AKeychainProviderWithoutAStoreHasNoKeyEvenWithTheFileHoldingOne) {
  ASSERT_TRUE(set_file_key("acme", "k"));
  ApiProvider p;
  p.id = "acme";
  p.key_store = KeyStore::Keychain;
  EXPECT_EQ(key(p), std::nullopt);
  p.key_store.reset();
  EXPECT_EQ(key(p), std::nullopt);
}

TEST_F(Secrets, AKeyVariableComesFromThisProcessElseTheLoginShell) {
  if (!stdfs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempDir home;
  for (const char* profile : {".bash_profile", ".profile"})
    write_file(home / profile, "export ACME_LOGIN_ONLY_KEY=from-login\n");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("QUORBELIN_LOGIN_ENV");
  ::setenv("ACME_LOGIN_ONLY_KEY", "", 1);
  ::unsetenv("ACME_NOWHERE_KEY");
  ASSERT_EQ(store_secret("acme", "stored"), KeyStore::File);

  ApiProvider p;
  p.id = "acme";
  p.key_store = KeyStore::File;
  p.key_env = "ACME_LOGIN_ONLY_KEY";
  EXPECT_EQ(key(p), "from-login");
  ::setenv("ACME_LOGIN_ONLY_KEY", "own", 1);
  EXPECT_EQ(key(p), "own");
  p.key_env = "ACME_NOWHERE_KEY";
  EXPECT_EQ(key(p), std::nullopt);  // the stored key does not stand in for the variable
}

TEST_F(Secrets, StoredHeaderValuesFillEmptyHeadersByPosition) {
  struct Case {
    const char* what;
    std::vector<Header> headers;
    std::optional<std::string> stored;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"own value kept, empty one filled", {{"A", "mine"}, {"B", ""}}, R"(["x","y"])", {"mine", "y"}},
      {"fewer stored than headers", {{"A", ""}, {"B", ""}}, R"(["x"])", {"x", ""}},
      {"more stored than headers", {{"A", ""}}, R"(["x","y"])", {"x"}},
      {"nothing stored", {{"A", ""}}, std::nullopt, {""}},
      {"not an array of strings", {{"A", ""}}, R"(["x",1])", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delete_secret("p:headers");
    if (c.stored) {
      ASSERT_TRUE(store_secret("p:headers", *c.stored));
    }
    ApiProvider p;
    p.id = "p";
    p.headers = c.headers;
    std::vector<std::string> values;
    for (const auto& h : with_headers(p).headers) values.push_back(h.value);
    EXPECT_EQ(values, c.values);
  }
}

TEST_F(Secrets, TheCacheAnswersAfterTheStoresLostTheSecretAndDeletingNothingLogsNothing) {
  ASSERT_TRUE(store_secret("acme", "k"));
  stdfs::remove(file("api-keys.json"));
  EXPECT_EQ(read_secret("acme"), "k");

  system::testing::capture_logs();
  delete_secret("never-stored");
  EXPECT_TRUE(system::testing::captured_logs().empty());
  EXPECT_FALSE(stdfs::exists(file("api-keys.json")));
}

// A hand-edited file with one value of the wrong kind still holds every other secret.
TEST_F(Secrets, AFileThatIsNotAnObjectOfStringsIsKeptBeforeItIsReplaced) {
  stdfs::create_directories(folder());
  std::string text = R"({"mcp/one":"a","acme":5})";
  write_file(file("api-keys.json"), text);
  EXPECT_TRUE(read_file_keys().empty());
  ASSERT_TRUE(set_file_key("missing", std::nullopt));  // nothing to remove: nothing written
  EXPECT_EQ(read_file(file("api-keys.json")), text);
  ASSERT_TRUE(set_file_key("acme", "k"));
  EXPECT_EQ(read_file(file("api-keys.json.bad")), text);
  EXPECT_EQ(read_file_keys(), (std::map<std::string, std::string>{{"acme", "k"}}));

  stdfs::remove(file("api-keys.json"));
  stdfs::create_directory(file("api-keys.json"));
  EXPECT_EQ(set_file_key("acme", "k").error(),
            "Could not read " + file("api-keys.json").native() + ": Is a directory (os error 21)");
}

TEST_F(Secrets, SecretsWrittenAtOnceFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(set_file_key(fmt::format("mcp/{}-{}", t, i), "v"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file_keys().size(), 40u);
}

}  // namespace
}  // namespace quorbelin::provider::api::config
