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
#include "system/test_support.h"

namespace quorbelin::provider::api::config {
namespace {

namespace stdfs = std::filesystem;
namespace process = system::process;
using namespace std::chrono_literals;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// A session bus of the test's own, with no service that the bus could start on demand (the system's
// service files would start a real keyring for the first call).
class PrivateBus {
 public:
  explicit PrivateBus(const stdfs::path& dir) {
    stdfs::path config = dir / "bus.conf";
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=" + dir.native() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    process::Command cmd("dbus-daemon");
    cmd.append({"--config-file=" + config.native(), "--nofork", "--print-address=1"})
        .streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null)
        .dies_with_parent();
    auto child = process::spawn(cmd);
    if (!child) {
      problem_ = "dbus-daemon cannot start: " + child.error().message;
      return;
    }
    daemon_ = std::move(*child);
    address_ = system::testing::read_line(daemon_->out.get(), 60s);
    if (!address_.starts_with("unix:")) problem_ = "dbus-daemon gave no address: " + address_;
  }
  ~PrivateBus() {
    if (daemon_) {
      daemon_->kill();
      daemon_->wait();
    }
  }
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

  // A connection of the test's own to the bus.
  GDBusConnection* connect() const {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return c;
  }

  bool has_owner(const char* name) const {
    GDBusConnection* c = connect();
    if (!c) return false;
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(c);
    return owned;
  }

 private:
  std::optional<process::Child> daemon_;
  std::string address_;
  std::string problem_;
};

// gnome-keyring's secret store on the bus, its login keyring made and unlocked with a password read
// from standard input (an empty one would ask for it on a display).
class Keyring {
 public:
  Keyring(const PrivateBus& bus, const stdfs::path& home, const stdfs::path& runtime) {
    process::Command cmd("gnome-keyring-daemon");
    cmd.append({"--foreground", "--unlock", "--components=secrets"})
        .set_env("HOME", home.native())
        .set_env("XDG_RUNTIME_DIR", runtime.native())
        .set_env("DBUS_SESSION_BUS_ADDRESS", bus.address())
        .streams(process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Null)
        .dies_with_parent();
    auto child = process::spawn(cmd);
    if (!child) {
      problem_ = "gnome-keyring-daemon cannot start: " + child.error().message;
      return;
    }
    daemon_ = std::move(*child);
    system::fs::write_all(daemon_->in.get(), "quorbelin");
    daemon_->in.reset();
    if (!eventually([&] { return has_default(bus) || daemon_->try_wait().has_value(); }) || !has_default(bus))
      problem_ = "gnome-keyring-daemon never offered a default keyring on the bus";
  }
  ~Keyring() {
    if (daemon_) {
      daemon_->kill();
      daemon_->wait();
    }
  }
  const std::string& problem() const { return problem_; }

 private:
  // Whether the store answers with a default collection, where new items go.
  static bool has_default(const PrivateBus& bus) {
    if (!bus.has_owner(kSecretsName)) return false;
    GDBusConnection* c = bus.connect();
    if (!c) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        c, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    bool found = false;
    if (reply) {
      const char* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      found = path && std::string_view(path) != "/";
      g_variant_unref(reply);
    }
    g_object_unref(c);
    return found;
  }
  std::optional<process::Child> daemon_;
  std::string problem_;
};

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
  TempDir scratch;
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
  // The bus, or a skip with the reason it cannot run here.
  std::unique_ptr<PrivateBus> bus() {
    auto b = std::make_unique<PrivateBus>(scratch.path());
    if (b->problem().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }
  std::string lookup(const std::string& id) {
    process::Command cmd("secret-tool");
    cmd.append({"lookup", "service", "org.quorbelin.Quorbelin", "username", "api-provider:" + id, "target", "default"});
    auto out = process::run(cmd, {.timeout = 60s});
    return out ? out->out_text() : "(secret-tool did not run)";
  }
};

TEST_F(Secrets, TheKeyringTakesTheSecretWhenThereAndTheFileWhenNot) {
  auto b = bus();
  if (!b->problem().empty()) GTEST_SKIP() << b->problem();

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

  TempDir home, runtime;
  ::chmod(runtime.path().c_str(), 0700);
  Keyring keyring(*b, home.path(), runtime.path());
  if (!keyring.problem().empty()) GTEST_SKIP() << keyring.problem();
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
  auto b = bus();
  if (!b->problem().empty()) GTEST_SKIP() << b->problem();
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
