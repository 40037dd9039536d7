// The MCP servers of Claude Code and Codex read from fixture homes, their statuses and tool cache,
// copying one into the person's list, the files the settings pane may open, and the arguments that
// route the shared servers and the own server into their turns.
#include "provider/mcp/clis.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <toml++/toml.h>

#include "provider/api/test_config.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"
#include "system/test_support.h"

namespace quorbelin::provider::mcp::clis {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using config::McpServer;
using system::testing::eventually;
using system::testing::read_file;
using system::testing::write_file;
using types::AgentKind;

// Gives each test its own home, program folders, project, config, data and cache under one
// temporary root. HOME, CLAUDE_CONFIG_DIR and CODEX_HOME belong to the whole process, so SetUp
// points them at the new root before a test lists anything; otherwise the listing would read the
// files of the person running the tests. No fixture config is written here: a test calls
// write_fixtures() or writes its own files.
struct Homes : ::testing::Test {
  system::testing::TempDir root;
  stdfs::path home, claude_dir, codex_dir, project, script;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    api::config::testing::start_empty();
    home = root / "home";
    claude_dir = home / ".claude";
    codex_dir = home / ".codex";
    project = root / "proj";
    stdfs::create_directories(claude_dir);
    stdfs::create_directories(codex_dir);
    stdfs::create_directories(project / ".codex");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_dir.c_str(), 1);
    ::setenv("CODEX_HOME", codex_dir.c_str(), 1);
    ::unsetenv("QUORBELIN_UNSET_BEARER");
    system::dirs::init(system::dirs::Dirs::make(root / "config", root / "data", root / "cache"));
    config::CONFIG_DIR.set(root / "config");
    script = root / "script.json";
    // Tells the scripted server to log to probe.log and to answer with one page holding the tool
    // "echo". The tests read that log to learn whether, and how often, the server was started.
    write_file(script, Json{{"log", (root / "probe.log").string()}, {"pages", {{{"tools", {{{"name", "echo"}}}}}}}}.dump());
  }

  // The same scripted server in both programs, and around it what each program's rules decide.
  void write_fixtures(int web_port = 9) {
    // Both programs get this command and argument. Claude Code's copy also has disabledTools and a
    // type, and Codex's has a stray 3 among its args; the tests expect one key for both, so none
    // of these extras may count towards it.
    Json shared{{"command", QUORBELIN_SCRIPTED_SERVER}, {"args", {script.string()}}};
    Json claude_shared = shared;
    claude_shared["disabledTools"] = {"quiet"};
    claude_shared["type"] = "stdio";
    // "zeta" is a command that cannot be started and whose name reads like an HTTP refusal, "bad"
    // is not an object and must be dropped, and the project entry carries a local server and the
    // two approval lists that decide over .mcp.json.
    write_file(claude_dir / ".claude.json",
               Json{{"mcpServers", {{"zeta", {{"command", "answered 401"}}}, {"both", claude_shared}, {"bad", 5}}},
                    {"projects",
                     {{project.string(),
                       {{"mcpServers", {{"loc", {{"command", "l"}}}}},
                        {"disabledMcpjsonServers", {"off-ok", "off-no"}},
                        {"enabledMcpjsonServers", {"ok", "off-ok"}}}}}}}
                   .dump());
    // One server for each mix of the two approval lists: "ok" is enabled, "no" is in neither list,
    // "off-ok" is in both and "off-no" is disabled without ever being enabled.
    write_file(project / ".mcp.json",
               Json{{"mcpServers", {{"ok", {{"command", "o"}}}, {"no", {{"command", "n"}}}, {"off-ok", {{"command", "f"}}},
                                    {"off-no", {{"command", "g"}}}}}}
                   .dump());
    // Besides the shared server this holds a URL server with one text header and one numeric
    // header, a disabled server, an entry that is a plain number, and the trust entry for the
    // project whose own file follows.
    write_file(codex_dir / "config.toml",
               fmt::format("[mcp_servers.both]\ncommand = \"{}\"\nargs = [\"{}\", 3]\n\n"
                           "[mcp_servers.web]\nurl = \"http://127.0.0.1:{}/mcp\"\nbearer_token_env_var = \"QUORBELIN_UNSET_BEARER\"\n"
                           "http_headers = {{ X-Team = \"blue\", N = 1 }}\n\n"
                           "[mcp_servers.off]\ncommand = \"o\"\nenabled = false\n\n"
                           "[mcp_servers]\nplain = 5\n\n"
                           "[projects.\"{}\"]\ntrust_level = \"trusted\"\n",
                           QUORBELIN_SCRIPTED_SERVER, script.string(), web_port, project.string()));
    write_file(project / ".codex" / "config.toml", "[mcp_servers.p]\ncommand = \"p\"\n");
  }
  std::vector<Project> projects() const {
    // The home folder as a project too: Codex's user file is not read a second time for it.
    return {{"1", "Proj", project.string()}, {"2", "Home", home.string()}};
  }
};

// Each entry's name, scope and status; a listing that may have ended already shows as "live".
std::vector<std::string> rows(const CliGroup& group) {
  std::vector<std::string> out;
  for (const auto& s : group.servers)
    out.push_back(s.name + " " + s.scope + " " + (s.status == "off" || s.status == "unapproved" ? s.status : "live"));
  return out;
}

TEST_F(Homes, ReadsBothProgramsFilesByTheirRules) {
  write_fixtures();
  // Without projects just the user's own entries appear, although the same Claude Code file also
  // has a project section. "bad" is already gone here.
  auto none = list({});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(rows(none[0]), (std::vector<std::string>{"both user live", "zeta user live"}));
  EXPECT_EQ(none[1].agent, AgentKind::Codex);
  EXPECT_EQ(none[1].file, (codex_dir / "config.toml").string());

  auto groups = list(projects());
  // The order is user, local, then project scope, by name within each. Approval is looked at
  // before disabling: "off-no" is disabled but never enabled, so it shows as unapproved, while
  // "off-ok" is in both lists and shows as off.
  EXPECT_EQ(rows(groups[0]), (std::vector<std::string>{"both user live", "zeta user live", "loc local live",
                                                       "no project unapproved", "off-no project unapproved",
                                                       "off-ok project off", "ok project live"}));
  // Codex's "plain = 5" keeps its row, unlike Claude Code's "bad". The later checks pick servers
  // by their position in these two lists, so a new fixture entry shifts their indexes.
  EXPECT_EQ(rows(groups[1]), (std::vector<std::string>{"both user live", "off user off", "plain user live",
                                                       "web user live", "p project live"}));
  const CliServer& plain = groups[1].servers[2];
  EXPECT_EQ(plain.command, std::nullopt);
  EXPECT_EQ(plain.url, std::nullopt);
  // The env list holds header names without their values. N = 1 is left out because its value is
  // not text.
  const CliServer& web = groups[1].servers[3];
  EXPECT_EQ(web.env, (std::vector<std::string>{"X-Team"})) << "an unset bearer variable adds no header";
  // The key comes from what is run, not from the program that lists it, which lets both rows share
  // one probe and one cache entry.
  EXPECT_EQ(groups[0].servers[0].key, groups[1].servers[0].key);
  EXPECT_EQ(groups[1].servers[0].project, std::nullopt);
  EXPECT_EQ(groups[0].servers[2].project, "Proj");
  // Compared as text, so the order of the fields counts too. The status is still "listing" because
  // "p" was not part of the earlier list({}) and is first seen in this call, whose result is a
  // copy that later progress does not change.
  EXPECT_EQ(json::write(to_json(groups[1].servers[4])),
            R"({"key":")" + groups[1].servers[4].key + R"(","name":"p","scope":"project","project":"Proj","file":")" +
                (project / ".codex" / "config.toml").string() +
                R"(","command":"p","args":[],"url":null,"env":[],"status":"listing","relayed":false,"tools":[],"error":null})");
}

TEST_F(Homes, ProbesOnceAKeyAndKeepsTheToolsInTheCacheFile) {
  httplib::Server refusing;
  refusing.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("sign in first", "text/plain");
  });
  // The port has to be known before write_fixtures() puts it into Codex's file, so binding and
  // serving are two steps.
  int port = refusing.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { refusing.listen_after_bind(); });
  write_fixtures(port);

  // Lists anew on each call, since a group returned earlier keeps the statuses it had then. The
  // group is 0 for Claude Code and 1 for Codex.
  auto status_of = [&](int group, std::string_view name) {
    auto groups = list(projects());
    for (const auto& s : groups[group].servers)
      if (s.name == name) return s;
    return CliServer{};
  };
  // Waits for both probes at once. For "web" any end of the listing will do, so that a wrong
  // result fails in the check below with its value shown instead of as a timeout here.
  ASSERT_TRUE(eventually([&] { return status_of(0, "both").status == "ready" && status_of(1, "web").status != "listing"; }));
  EXPECT_EQ(status_of(1, "both").tools, (std::vector<config::ToolInfo>{{"echo", ""}}));
  EXPECT_EQ(status_of(1, "web").status, "signin");
  EXPECT_EQ(status_of(1, "web").error, std::nullopt);
  // The wait for "error" comes first because the next line dereferences the optional error text.
  ASSERT_TRUE(eventually([&] { return status_of(0, "zeta").status == "error"; }));
  EXPECT_NE(status_of(0, "zeta").error->find("answered 401"), std::string::npos) << "a command server never asks to sign in";
  std::string log = read_file(root / "probe.log");
  // Equal first and last positions mean that the log has no second "start".
  EXPECT_EQ(log.find("start"), log.rfind("start")) << "the server both programs have was probed twice";

  Json cached = Json::parse(read_file(root / "cache" / "quorbelin" / "mcp-cli-tools.json"));
  std::string key = status_of(0, "both").key;
  // One entry serves both programs. The failed and refused servers leave nothing in the file, and
  // a tool without a description is stored with an empty one.
  EXPECT_EQ(cached, (Json{{key, {{{"name", "echo"}, {"description", ""}}}}}));

  // Asking for a new listing of a server that is switched off must not start it or change its
  // status.
  refresh(status_of(1, "off").key, projects());
  EXPECT_EQ(status_of(1, "off").status, "off");
  // listen_after_bind() returns once the server is stopped, so join() before stop() would wait
  // forever.
  refusing.stop();
  serving.join();
}

TEST_F(Homes, TheCacheFileFromAnEarlierRunAnswersAtOnce) {
  write_fixtures();
  // Built from command and args alone, yet it has to match the key of Claude Code's entry, which
  // also has disabledTools. The file must be in place before the first list(), which reads it.
  std::string key = config::identity(McpServer{.command = QUORBELIN_SCRIPTED_SERVER, .args = {script.string()}});
  write_file(root / "cache" / "quorbelin" / "mcp-cli-tools.json", Json{{key, {{{"name", "kept"}, {"description", "d"}}}}}.dump());
  auto groups = list({});
  // "kept" is a tool the scripted server does not offer, so seeing it with status "ready" on the
  // first call shows that the answer came from the file.
  EXPECT_EQ(groups[0].servers[0].status, "ready");
  EXPECT_EQ(groups[0].servers[0].tools, (std::vector<config::ToolInfo>{{"kept", "d"}}));
  EXPECT_FALSE(stdfs::exists(root / "probe.log")) << "a cached server was probed";
}

// A start reads the cache file once: what is not a tool list is passed over and listed again, and
// the next write keeps only tool lists.
TEST_F(Homes, TheCacheFileAtStartKeepsOnlyToolLists) {
  write_fixtures();
  std::string both = config::identity(McpServer{.command = QUORBELIN_SCRIPTED_SERVER, .args = {script.string()}});
  std::string zeta = config::identity(McpServer{.command = "answered 401"});
  Json kept{{both, {{{"name", "kept"}, {"description", "d"}}}}};
  Json start = kept;
  // Two kinds of damage: a value that is no list at all, under the key of a server that is
  // configured, and a list whose tool name is a number, under a key no server has.
  start[zeta] = 5;
  start["0123456789abcdef"] = {{{"name", 1}}};
  stdfs::path cache = root / "cache" / "quorbelin" / "mcp-cli-tools.json";
  write_file(cache, start.dump());

  auto zeta_row = [&] { return list({})[0].servers[1]; };
  EXPECT_EQ(list({})[0].servers[0].tools, (std::vector<config::ToolInfo>{{"kept", "d"}}));
  // With its 5 passed over, "zeta" counts as not cached and is probed, which fails because the
  // command cannot be started.
  ASSERT_TRUE(eventually([&] { return zeta_row().status == "error"; }));
  EXPECT_FALSE(stdfs::exists(root / "probe.log")) << "a cached server was probed";
  // By the time the error shows, the file has been written again: the good entry is unchanged,
  // both damaged ones are gone, and the failed listing added nothing.
  EXPECT_EQ(Json::parse(read_file(cache)), kept);
}

TEST_F(Homes, ACacheFileThatIsNotJsonIsLeftAloneUntilAListingIsWritten) {
  stdfs::path cache = root / "cache" / "quorbelin" / "mcp-cli-tools.json";
  write_file(cache, "{\"cut\": [");
  // There is no program config yet, so nothing is probed and nothing gives a reason to write the
  // cache. The broken text must survive being read.
  EXPECT_TRUE(list({})[0].servers.empty());
  EXPECT_EQ(read_file(cache), "{\"cut\": [");
  write_fixtures();
  ASSERT_TRUE(eventually([&] { return list({})[0].servers[0].status == "ready"; }));
  // The fixtures written after the first list() are picked up because the config files are read
  // again. The file is read as soon as "both" is ready, so the listing has to be on disk by then;
  // it is the single one that succeeds.
  EXPECT_EQ(Json::parse(read_file(cache)).size(), 1u);
}

TEST_F(Homes, EnableCopiesClaudeCodesEntryOrSaysWhyNot) {
  write_fixtures();
  auto groups = list(projects());
  EXPECT_EQ(enable("0000000000000000", projects()).error(), "That server is no longer in the CLI's config");
  // Index 3 is "no", the project server in neither approval list.
  EXPECT_EQ(enable(groups[0].servers[3].key, projects()).error(), "The CLI has not approved this project's server");
  std::string both = groups[0].servers[0].key;
  // The key also fits Codex's entry, which has no disabled tools; finding "quiet" in the saved
  // server shows that Claude Code's entry was the one copied.
  ASSERT_TRUE(enable(both, projects()));
  McpServer saved = config::read_config().at("both");
  EXPECT_EQ(saved.disabled_tools, (std::vector<std::string>{"quiet"}));
  EXPECT_EQ(saved.args, (std::vector<std::string>{script.string()}));
  // The first call saved a server under this name, so a second copy is refused instead of
  // replacing it.
  EXPECT_EQ(enable(both, projects()).error(), "Quorbelin already has a server named both");
}

TEST_F(Homes, OnlyTheMcpFilesMayBeOpened) {
  write_fixtures();
  // never.json does not exist: the answer depends on the path, so a file may be approved before it
  // is created. In the same folder notes.txt is refused.
  EXPECT_TRUE(is_config_file(config::dir() / "never.json", projects()));
  EXPECT_FALSE(is_config_file(config::dir() / "notes.txt", projects()));
  EXPECT_TRUE(is_config_file(claude_dir / ".claude.json", {}));
  EXPECT_TRUE(is_config_file(codex_dir / "config.toml", {}));
  // A project's file is allowed through the list of projects passed in; the same path with an
  // empty list is refused on the next line.
  EXPECT_TRUE(is_config_file(project / ".mcp.json", projects()));
  EXPECT_FALSE(is_config_file(project / ".mcp.json", {}));
  EXPECT_FALSE(is_config_file(project / "main.cpp", projects()));
  EXPECT_FALSE(is_config_file(claude_dir / "settings.json", projects()));
}

// Homes does not start the relay, so there is nothing to route through and even the own server is
// left out.
TEST_F(Homes, NoRelayNoRouting) {
  EXPECT_TRUE(overrides(AgentKind::Claude, project.string(), "t1", root / "turn.json").empty());
  EXPECT_EQ(opencode_config("t1", root / "turn.json"), std::nullopt);
}

// Adds a running relay to the fixture homes, which overrides() and opencode_config() need before
// they return anything.
struct Routing : Homes {
  stdfs::path turn_file;
  std::string exe;
  void SetUp() override {
    Homes::SetUp();
    relay::start(root / "state");
    ASSERT_TRUE(relay::wait_ready(30s));
    // The space and the {env:HOME} are there to show that the path reaches each program's settings
    // as it stands, neither split nor expanded.
    turn_file = root / "state" / "{env:HOME} turn.json";
    // The programs are told to run this very executable with --mcp-proxy, so the expected command
    // is the path of the test binary.
    exe = stdfs::read_symlink("/proc/self/exe").string();
  }
  void share(const std::string& name, McpServer server) {
    server.share = true;
    write_file(config::file(name), config::file_text(server));
  }
};

TEST_F(Routing, ClaudeCodeGetsItsSharedServersThroughTheRelayAndTheOwnServer) {
  EXPECT_EQ(overrides(AgentKind::Claude, project.string(), "t1", turn_file),
            (std::vector<std::string>{"--mcp-config",
                                      json::write(Json{{"mcpServers",
                                                        {{"quorbelin",
                                                          {{"args", {"--mcp-proxy", turn_file.string(), "quorbelin", "t1"}},
                                                           {"command", exe},
                                                           {"timeout", 3900000}}}}}}),
                                      "--allowedTools", "mcp__quorbelin__request_secret"}))
      << "no shared server: the own server alone";

  // The padded " x " must still match the "x" in Claude Code's file, so commands are compared
  // without the spaces around them.
  share("mine", McpServer{.command = " x ", .args = {"a"}});
  // "dup" matches the shared server. "web" matches none, "off" matches but is disabled for the
  // project, and the person's own "quorbelin" entry has to give way to the own server of that
  // name.
  write_file(claude_dir / ".claude.json",
             Json{{"mcpServers", {{"dup", {{"command", "x"}, {"args", {"a"}}}}, {"quorbelin", {{"command", "x"}}},
                                  {"web", {{"url", "http://h"}}}}},
                  {"projects",
                   {{project.string(), {{"mcpServers", {{"off", {{"command", "x"}, {"args", {"a"}}}}}}, {"disabledMcpServers", {"off"}}}}}}}
                 .dump());
  write_file(project / ".mcp.json", Json{{"mcpServers", {{"unapproved", {{"command", "x"}, {"args", {"a"}}}}}}}.dump());
  auto args = overrides(AgentKind::Claude, project.string(), "t1", turn_file);
  ASSERT_EQ(args.size(), 4u);
  // "dup" keeps its name in Claude Code while its proxy argument names "mine", the shared server
  // behind it. The turn id and the timeout belong to the own server's entry alone.
  EXPECT_EQ(args[1], R"({"mcpServers":{"dup":{"args":["--mcp-proxy",)" + json::write(Json(turn_file.string())) +
                         R"(,"mine"],"command":)" + json::write(Json(exe)) +
                         R"(},"quorbelin":{"args":["--mcp-proxy",)" + json::write(Json(turn_file.string())) +
                         R"(,"quorbelin","t1"],"command":)" + json::write(Json(exe)) + R"(,"timeout":3900000}}})");
}

TEST_F(Routing, CodexGetsTomlSettingsForPlainNamesAndTheProjectEntryWins) {
  share("mine", McpServer{.command = "x", .args = {"a"}});
  share("other", McpServer{.command = "y"});
  // The user's "shared" would match "other", the project's matches "mine". The other two names
  // match "mine" as well but are no bare TOML keys, one for its dot and one for its accented
  // letter, so they get no settings.
  write_file(codex_dir / "config.toml",
             fmt::format("[mcp_servers.shared]\ncommand = \"y\"\n[mcp_servers.\"has.dot\"]\ncommand = \"x\"\nargs = [\"a\"]\n"
                         "[mcp_servers.\"caf\u00e9\"]\ncommand = \"x\"\nargs = [\"a\"]\n"
                         "[projects.\"{}\"]\ntrust_level = \"trusted\"\n",
                         project.string()));
  write_file(project / ".codex" / "config.toml", "[mcp_servers.shared]\ncommand = \"x\"\nargs = [\"a\"]\n");
  auto args = overrides(AgentKind::Codex, project.string(), "t1", turn_file);
  std::string file = json::write(Json(turn_file.string()));
  std::string command = json::write(Json(exe));
  // The timeout is the one Claude Code gets, in seconds: 3900 here, 3900000 there. Routing
  // "shared" to "mine" shows that the project entry won.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-c", "mcp_servers.quorbelin.command=" + command,
                      "-c", "mcp_servers.quorbelin.args=[\"--mcp-proxy\"," + file + ",\"quorbelin\",\"t1\"]",
                      "-c", "mcp_servers.quorbelin.tool_timeout_sec=3900",
                      "-c", "mcp_servers.quorbelin.default_tools_approval_mode=\"approve\"",
                      "-c", "features.code_mode.direct_only_tool_namespaces=[\"mcp__quorbelin\"]",
                      "-c", "mcp_servers.shared.command=" + command,
                      "-c", "mcp_servers.shared.args=[\"--mcp-proxy\"," + file + ",\"mine\"]"}));
  // Flags and settings alternate, so the settings sit at the odd indexes.
  for (size_t i = 1; i < args.size(); i += 2) {
    auto parsed = toml::parse(args[i]);  // throws on a setting Codex could not read
    EXPECT_FALSE(parsed.empty()) << args[i];
  }
  // OpenCode takes no arguments from overrides(); its piece comes from opencode_config().
  EXPECT_TRUE(overrides(AgentKind::OpenCode, project.string(), "t1", turn_file).empty());
}

TEST_F(Routing, OpenCodeGetsTheOwnServerAlone) {
  share("mine", McpServer{.command = "x"});
  auto piece = opencode_config("t1", turn_file);
  ASSERT_TRUE(piece);
  // The shared "mine" is absent. Here the executable is the first element of the command list, not
  // a field of its own.
  EXPECT_EQ(*piece, (Json{{"mcp",
                           {{"quorbelin",
                             {{"type", "local"},
                              {"command", {exe, "--mcp-proxy", turn_file.string(), "quorbelin", "t1"}},
                              {"enabled", true},
                              {"timeout", 3900000}}}}}}));
}

}  // namespace
}  // namespace quorbelin::provider::mcp::clis
