/*
 * Exercises the MCP server settings through real files: the JSON forms of the records,
 * announcements to subscribers, and reading, saving, renaming, removing and sharing servers. The
 * record tests need no set-up, while those on `McpConfig` work in one folder and one secret store
 * shared by the whole process and emptied before each test. `McpSecrets` adds a choice of store,
 * so each of its tests runs once on the private file and once on a keyring. Most checks save
 * through the public functions, then compare the server file and the stored secret separately,
 * since a save has to keep the two in step.
 */
#include "provider/mcp/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/record.h"
#include "provider/api/test_config.h"
#include "provider/mcp/pool.h"
#include "system/test_bus.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp::config {
namespace {

namespace stdfs = std::filesystem;
namespace keys = provider::api::config;
using system::testing::read_file;
using system::testing::write_file;

// A record can be written as an object or as an array in field order. Null for an optional field
// equals leaving it out, unknown keys are skipped and a short array leaves the remaining fields at
// their defaults, but a ninth element, a repeated key or a wrong type is refused.
TEST(McpServerRecord, ReadsBothShapesAndRefusesWhatTheFileMayNotHold) {
  struct Case {
    const char* text;
    std::optional<McpServer> server;  // nullopt: refused
    const char* error = "";
  };
  // Positional values follow the order in which the fields are declared, the same order the array
  // form uses, so moving a field in the struct changes both.
  McpServer everything{"node", {"a", "b"}, {{"K", "v"}}, std::nullopt, {{"H", "h"}}, true, {"t"}, true};
  const Case cases[] = {
      {"{}", McpServer{}},
      {R"({"command":null,"url":null,"other":[1]})", McpServer{}},
      {R"({"share":true,"disabledTools":["t"],"disabled":true,"headers":{"H":"h"},"env":{"K":"v"},"args":["a","b"],)"
       R"("command":"node"})",
       everything},
      {R"(["node",["a","b"]])", McpServer{.command = "node", .args = {"a", "b"}}},
      {R"([null,[],{},"http://h"])", McpServer{.url = "http://h"}},
      {R"(["node",["a","b"],{"K":"v"},null,{"H":"h"},true,["t"],true])", everything},
      {R"(["node",[],{},null,{},false,[],false,1])", std::nullopt, "invalid length 9, expected fewer elements in array"},
      {R"({"command":"a","command":"b"})", std::nullopt, "duplicate field `command`"},
      {R"({"args":"a"})", std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {"null", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<McpServer>(c.text);
    if (c.server) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.server) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
      // An empty `error` means that only the refusal counts and its wording is left open, as for
      // the `null` case.
      if (*c.error && !read) {
        EXPECT_EQ(read.error(), c.error) << c.text;
      }
    }
  }
}

TEST(McpServerRecord, TheFileLeavesDefaultsOutIsIndentedAndEndsAtItsBrace) {
  EXPECT_EQ(file_text(McpServer{}), "{}");
  // The map sorts by byte, so "B" (0x42) comes out before "a" (0x61) and "b" (0x62) whatever order
  // the keys are given in here.
  McpServer server{"node", {"x"}, {{"b", ""}, {"B", ""}, {"a", ""}}, std::nullopt, {}, false, {}, true};
  EXPECT_EQ(file_text(server),
            "{\n  \"command\": \"node\",\n  \"args\": [\n    \"x\"\n  ],\n  \"env\": {\n    \"B\": \"\",\n"
            "    \"a\": \"\",\n    \"b\": \"\"\n  },\n  \"share\": true\n}");
  EXPECT_EQ(*json::from_text<McpServer>(file_text(server)), server);
}

// Both records write empty members out, but they read differently: a missing key of `Secrets`
// becomes an empty map, while a missing `description` of a tool is an error.
TEST(McpRecords, SecretsAndToolsKeepEveryKey) {
  EXPECT_EQ(json::to_text(Secrets{}), R"({"env":{},"headers":{}})");
  EXPECT_EQ(json::to_text(Secrets{{{"T", "v"}}, {}}), R"({"env":{"T":"v"},"headers":{}})");
  EXPECT_EQ(*json::from_text<Secrets>(R"({"x":1})"), Secrets{});
  EXPECT_EQ(json::from_text<Secrets>(R"({"env":{},"env":{}})").error(), "duplicate field `env`");
  EXPECT_EQ(*json::from_text<ToolInfo>(R"(["echo","Echoes"])"), (ToolInfo{"echo", "Echoes"}));
  EXPECT_EQ(json::to_text(ToolInfo{"echo", ""}), R"({"name":"echo","description":""})");
  EXPECT_EQ(json::from_text<ToolInfo>(R"({"name":"echo"})").error(), "missing field `description`");
}

TEST(Announce, ReachesTheReceiversStillThereInOrderAndDropsTheGone) {
  pool::Subscribers subscribers;
  auto [tx1, rx1] = channel::unbounded<Json>();
  auto [tx2, rx2] = channel::unbounded<Json>();
  auto [tx3, rx3] = channel::unbounded<Json>();
  subscribers.with([&](auto& list) { list = {tx1, tx2, tx3}; });
  // Closed before the announcement, so `announce` meets one dead receiver between two live ones
  // and has to drop it without losing the third.
  rx2.close();
  pool::announce(subscribers, Json{{"method", "n"}});
  EXPECT_EQ(rx1.try_recv()->at("method"), "n");
  EXPECT_EQ(rx3.try_recv()->at("method"), "n");
  subscribers.with([&](auto& list) {
    ASSERT_EQ(list.size(), 2u);
    // Closing one more receiver tells the two remaining entries apart: a send then fails for its
    // sender and still succeeds for the other.
    rx1.close();
    EXPECT_FALSE(list[0].send(Json()));  // the first is tx1, the second tx3
    EXPECT_TRUE(list[1].send(Json()));
  });
}

// Every test shares the one configuration folder of the process, emptied before it, and the
// secret store is the private file (no Secret Service on the bus).
struct McpConfig : ::testing::Test {
  // The folder must be set before `dir()` is used, or `remove_all` would clear "mcp" under the
  // working folder. `config` is static because `CONFIG_DIR` keeps the first path it is given, so
  // that one folder has to last for every later test.
  void SetUp() override {
    keys::testing::start_empty();
    static system::testing::TempDir config;
    CONFIG_DIR.set(config.path());
    stdfs::remove_all(dir());
  }
  static McpServer command(std::string program, StringMap env = {}) {
    return McpServer{.command = std::move(program), .env = std::move(env)};
  }
  // What the secret store holds, read from the store itself rather than the remembered values.
  static std::optional<Secrets> stored(std::string_view name) {
    {
      // Held just for the clearing: the inner block lets go of the mutex before `read_secret`
      // runs.
      std::lock_guard lock(keys::KEYS.mutex);
      keys::KEYS.values.clear();
    }
    auto text = keys::read_secret(secret_id(name));
    // No entry at all is kept apart from an entry with empty maps, which lets a test check that a
    // secret was really deleted.
    if (!text) return std::nullopt;
    return *json::from_text<Secrets>(*text);
  }
};

TEST_F(McpConfig, ReadConfigKeepsOnlyValidServerFiles) {
  // A folder whose name looks like a server file must be passed over; creating it also creates the
  // configuration folder itself.
  stdfs::create_directories(dir() / "sub.json");
  // Each name breaks one rule: extension, leading dot, empty name, forbidden colon, the
  // application's own name. Their contents would be valid, so the name alone keeps them out;
  // "null.json" is the reverse, a good name holding null.
  for (const char* name : {"notes.txt", ".x.json", ".json", "a:b.json", "quorbelin.json", "null.json"})
    write_file(dir() / name, name == std::string("null.json") ? "null" : R"({"command":"x"})");
  write_file(dir() / "ok.json", R"({"command":"x"})");
  // A dot inside a name is allowed, and just the last ".json" is cut off: "a.b.json" is the server
  // "a.b", which sorts before "ok".
  write_file(dir() / "a.b.json", R"(["y"])");
  write_file(dir() / "broken.json", R"({"command":1})");
  system::testing::capture_logs();
  auto servers = read_config();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.begin()->first, "a.b");
  EXPECT_EQ(servers.at("ok"), command("x"));
  EXPECT_EQ(read_file(dir() / "broken.json.bad"), R"({"command":1})");
}

TEST_F(McpConfig, ResolvedFillsOnlyEmptyValuesAndIgnoresWhatThePoolDoesNotRun) {
  // The three `env` keys cover the cases: A is empty and stored, so it is filled; B has a value of
  // its own, which wins over the stored one; C is empty with nothing stored and stays empty.
  McpServer server{.command = "x", .env = {{"A", ""}, {"B", "hand"}, {"C", ""}}, .headers = {{"H", ""}}};
  ASSERT_TRUE(keys::store_secret(secret_id("s"), R"({"env":{"A":"a","B":"stored"},"headers":{"H":"h"}})"));
  McpServer running = resolved("s", server);
  EXPECT_EQ(running.env, (StringMap{{"A", "a"}, {"B", "hand"}, {"C", ""}}));
  EXPECT_EQ(running.headers, (StringMap{{"H", "h"}}));
  McpServer other = server;
  other.disabled_tools = {"t"};
  other.share = true;
  EXPECT_EQ(resolved("s", other), running);
  // A secret that cannot be parsed counts as holding nothing: the value stays empty and the server
  // still resolves.
  ASSERT_TRUE(keys::store_secret(secret_id("bad"), "not json"));
  EXPECT_EQ(resolved("bad", server).env.at("A"), "");
}

TEST_F(McpConfig, SaveRefusesBadNamesAndRecordsWithTheirSentences) {
  const std::string bad_name = "The name cannot start with a dot or have any of / \\ : * ? \" < > |";
  // Guards the escapes in the literal: the nine signs sit on every second index from 48, which
  // puts the double quote at 58 and ends the text at 65 characters.
  ASSERT_EQ(bad_name.size(), 65u);
  ASSERT_EQ(bad_name[58], '"');
  struct Case {
    std::string name;
    McpServer server;
    std::string error;
  };
  // Name errors come with a good record and record errors with a good name, so each case can fail
  // for one reason. Exactly one of command and URL must be given, a blank command counts as none,
  // and the scheme is matched in lower case.
  const Case cases[] = {
      {"  ", command("x"), "Give the server a name"},
      {".", command("x"), bad_name},
      {".hidden", command("x"), bad_name},
      {"a/b", command("x"), bad_name},
      {"a:b", command("x"), bad_name},
      {"a|b", command("x"), bad_name},
      {"quorbelin", command("x"), "quorbelin is the name of Quorbelin's own server"},
      {"s", McpServer{}, "Give a command or a URL"},
      {"s", McpServer{.command = "x", .url = "http://h"}, "Give a command or a URL"},
      {"s", command("   "), "Give a command or a URL"},
      {"s", McpServer{.url = "HTTP://x"}, "The URL must start with http:// or https://"},
      {"s", McpServer{.url = "ftp://x"}, "The URL must start with http:// or https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.name, std::nullopt, c.server).error(), c.error) << c.name;
  // Refusals come before anything is written: not even the folder has been created.
  EXPECT_FALSE(stdfs::exists(dir()));
  EXPECT_TRUE(save("v1.2", std::nullopt, McpServer{.url = "http://"}));
  EXPECT_EQ(read_config().at("v1.2").url, "http://");
}

// The secret cases run against both stores: the private file when no Secret Service is on the bus,
// and gnome-keyring unlocked on a bus of the test's own.
enum class Store { File, Keyring };

struct McpSecrets : McpConfig, ::testing::WithParamInterface<Store> {
  std::unique_ptr<system::testing::PrivateBus> bus;
  std::unique_ptr<system::testing::Keyring> keyring;
  system::testing::TempDir home;
  void SetUp() override {
    McpConfig::SetUp();
    if (GetParam() == Store::File) return;
    std::string why;
    bus = system::testing::PrivateBus::start(why);
    if (bus) keyring = system::testing::Keyring::start(*bus, home.path(), why);
    // A machine without a usable bus or keyring skips the keyring runs, with the reason, instead
    // of failing them.
    if (!keyring) GTEST_SKIP() << why;
  }
  // The keyring was started on the bus, so it has to go first.
  void TearDown() override {
    keyring.reset();
    bus.reset();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, McpSecrets, ::testing::Values(Store::File, Store::Keyring),
                         [](const auto& info) { return info.param == Store::File ? "File" : "Keyring"; });

TEST_P(McpSecrets, SecretValuesLiveInTheStoreAndTheFileKeepsTheKeys) {
  // The name is trimmed before use, so everything below finds the server under "docs".
  ASSERT_TRUE(save("  docs  ", std::nullopt, command("x", {{"TOKEN", "t0k"}})));
  EXPECT_EQ(read_file(file("docs")), "{\n  \"command\": \"x\",\n  \"env\": {\n    \"TOKEN\": \"\"\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file("docs").c_str(), &info), 0);
  // Readable and writable by the owner alone, although the secret values are already out of the
  // file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(stored("docs"), (Secrets{{{"TOKEN", "t0k"}}, {}}));
  if (GetParam() == Store::File)
    EXPECT_EQ(keys::read_file_keys().at("mcp/docs"), R"({"env":{"TOKEN":"t0k"},"headers":{}})");
  else
    EXPECT_FALSE(stdfs::exists(keys::DIR.get()->string() + "/api-keys.json")) << "the keyring was there";

  // An empty value keeps what is stored; a dropped key loses it; no value left, no secret.
  ASSERT_TRUE(save("docs", "docs", command("x", {{"TOKEN", ""}, {"MORE", "m"}})));
  EXPECT_EQ(stored("docs"), (Secrets{{{"MORE", "m"}, {"TOKEN", "t0k"}}, {}}));
  EXPECT_EQ(resolved("docs", read_config().at("docs")).env.at("TOKEN"), "t0k");
  ASSERT_TRUE(save("docs", "docs", command("x", {{"MORE", ""}})));
  EXPECT_EQ(stored("docs"), (Secrets{{{"MORE", "m"}}, {}}));
  // TOKEN and MORE are gone from the record and NEW has neither a new nor an earlier value, so no
  // secret is left and the whole entry is deleted.
  ASSERT_TRUE(save("docs", "docs", command("x", {{"NEW", ""}})));
  EXPECT_EQ(stored("docs"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(keys::DIR.get()->string() + "/api-keys.json"));
}

TEST_P(McpSecrets, AHandWrittenValueIsUsedThenMovedIntoTheStore) {
  write_file(file("h"), R"({"command":"x","env":{"TOKEN":"hand"}})");
  EXPECT_EQ(resolved("h", read_config().at("h")).env.at("TOKEN"), "hand");
  // The record still carries "hand", as it would when an editor saves what it has just read; that
  // save moves the value into the store.
  auto server = read_config().at("h");
  ASSERT_TRUE(save("h", "h", server));
  EXPECT_EQ(read_config().at("h").env.at("TOKEN"), "");
  EXPECT_EQ(stored("h")->env.at("TOKEN"), "hand");
}

TEST_P(McpSecrets, RenameCarriesTheSecretsAndTakenNamesAreRefused) {
  ASSERT_TRUE(save("a", std::nullopt, command("x", {{"T", "v"}})));
  ASSERT_TRUE(save("c", std::nullopt, command("y")));
  // A new server, or a rename, onto a name in use changes nothing.
  EXPECT_EQ(save("c", std::nullopt, command("z")).error(), "There is already a server named c");
  EXPECT_EQ(save("c", "a", command("z")).error(), "There is already a server named c");
  EXPECT_EQ(read_config().at("c").command, "y");

  // The empty value is looked up under the previous name, so "v" moves from "a" to "b" without
  // being typed again.
  ASSERT_TRUE(save("b", "a", command("x", {{"T", ""}})));
  EXPECT_FALSE(stdfs::exists(file("a")));
  EXPECT_EQ(stored("a"), std::nullopt);
  EXPECT_EQ(stored("b")->env.at("T"), "v");
  EXPECT_EQ(read_config().size(), 2u);
}

TEST_F(McpConfig, ARenameWhoseOldFileStaysTakesTheNewServerBack) {
  ASSERT_TRUE(save("a", std::nullopt, command("x", {{"T", "v"}})));
  // A folder under the old file's name cannot be unlinked like a file.
  stdfs::remove(file("a"));
  // The inner folder matters: `std::filesystem::remove` deletes an empty folder, but fails on one
  // that has contents.
  stdfs::create_directories(dir() / "a.json" / "inside");
  // The new value "w" must vanish with the failed rename: neither file nor secret remains under
  // "b", and "a" keeps "v".
  auto renamed = save("b", "a", command("x", {{"T", "w"}}));
  ASSERT_FALSE(renamed);
  EXPECT_FALSE(stdfs::exists(file("b")));
  EXPECT_EQ(stored("b"), std::nullopt);
  EXPECT_EQ(stored("a")->env.at("T"), "v");
}

TEST_F(McpConfig, RemoveAndRestartTakeOnlyValidNames) {
  // This is the file that "../x" would reach from the server folder, so its survival shows that
  // the name was checked before any path was used.
  write_file(dir().parent_path() / "x.json", "{}");
  const std::string bad_name = "The name cannot start with a dot or have any of / \\ : * ? \" < > |";
  EXPECT_EQ(remove("../x").error(), bad_name);
  EXPECT_EQ(restart("../x").error(), bad_name);
  // The previous name is held to the same rule, because a rename deletes the file it points to.
  EXPECT_EQ(save("s", "../x", command("x")).error(), bad_name);
  EXPECT_TRUE(stdfs::exists(dir().parent_path() / "x.json"));

  ASSERT_TRUE(save("s", std::nullopt, command("x", {{"T", "v"}})));
  EXPECT_TRUE(remove("s"));
  EXPECT_FALSE(stdfs::exists(file("s")));
  EXPECT_EQ(stored("s"), std::nullopt);
  EXPECT_TRUE(remove("s"));  // already gone
  EXPECT_TRUE(restart("unknown"));
}

TEST_F(McpConfig, SharedServersAreEnabledCommandServersThatShare) {
  // Only "a" meets all the conditions: "b" has no command, "c" is disabled and "d" does not share.
  write_file(file("a"), R"({"command":" node ","args":["x"],"share":true})");
  write_file(file("b"), R"({"url":"http://h","share":true})");
  write_file(file("c"), R"({"command":"n","share":true,"disabled":true})");
  write_file(file("d"), R"({"command":"n"})");
  auto shared = shared_servers();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].first, "a");
  EXPECT_FALSE(shared[0].second.share);
  // The comparison trims the command, so " node " equals "node", and it ignores `url` and `share`;
  // differing `args` are enough to break it.
  McpServer same{.command = "node", .args = {"x"}, .url = "http://other", .share = false};
  EXPECT_TRUE(same_server(shared[0].second, same));
  same.args = {};
  EXPECT_FALSE(same_server(shared[0].second, same));
  // Without a command there is no command-line server to compare, so even two equal records do not
  // match.
  EXPECT_FALSE(same_server(McpServer{.url = "u"}, McpServer{.url = "u"}));
}

}  // namespace
}  // namespace quorbelin::provider::mcp::config
