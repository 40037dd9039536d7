// Running an agent program in a test: the pinned real programs (Claude Code, Codex, OpenCode) or a
// stand-in, through the engine's process layer, in a new process group, with a temporary home,
// XDG folders, temporary folder and project, and the environment that points the program at a fake
// model service.
//
//   auto claude = agent_testing::find_program(Program::Claude);
//   if (!claude) GTEST_SKIP() << claude.error();
//   fake_model::Service service;
//   agent_testing::Sandbox sandbox;
//   auto run = agent_testing::run(sandbox, agent_testing::command(Program::Claude, *claude, service,
//                                 sandbox, {"-p", "hello"}));
//   for (const Json& line : run.json_lines()) ...
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake/model_service.h"
#include "system/process.h"

namespace quorbelin::agent_testing {

enum class Program { Claude, Codex, OpenCode };
std::string_view program_name(Program program);  // "claude", "codex", "opencode"

// The pinned program installed by scripts/install-deps, or why it is not there.
std::expected<std::filesystem::path, std::string> find_program(Program program);

// A fresh folder under the build tree's test output (Codex cannot set up its sandbox for a home
// under /tmp), holding "home", "config", "data", "state", "cache", "runtime", "tmp" and "project"
// (an empty git repository); removed with everything in it when dropped.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

// The command that runs `program` (found at `path`) in the sandbox's project against `service`,
// with `args` after the arguments the program itself needs. Its environment holds only the
// sandbox's folders, a plain PATH and the program's own variables.
system::process::Command command(Program program, const std::filesystem::path& path,
                                 const fake_model::Service& service, const Sandbox& sandbox,
                                 const std::vector<std::string>& args);
// Codex's model provider "fake": `service`'s Responses API, its key read from FAKE_KEY (kFakeKey),
// as the value of one TOML key (`model_providers.fake = ...`) for `-c` or a config.toml line.
inline constexpr const char* kFakeKey = "fake-key-for-tests";
std::string codex_fake_provider(const fake_model::Service& service);

// Makes `codex_home` a Codex home as a person who set Codex up against `service` has it: a
// config.toml choosing the provider "fake" and the model gpt-5, and the sign-in that `codex login
// --with-api-key` stores. Codex refuses a home under /tmp for its sandbox: pick one outside. Why it
// failed, if it did.
std::expected<void, std::string> prepare_codex_home(const std::filesystem::path& codex,
                                                    const std::filesystem::path& codex_home,
                                                    const fake_model::Service& service);

// What keeps OpenCode from reaching out for updates, plug-ins, model lists and language servers.
inline constexpr const char* kOpenCodeOffline[] = {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                                   "OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_LSP_DOWNLOAD"};
// OpenCode's configuration as a person who set it up against `service` has it: the provider "fake"
// (its key kFakeKey) with the model "fake/m1", chosen.
Json opencode_fake_config(const fake_model::Service& service);

// The four XDG folders' names below a base folder: the sandbox's own, or a home's (".config", …).
struct XdgNames {
  const char* config = "config";
  const char* data = "data";
  const char* state = "state";
  const char* cache = "cache";
};
inline constexpr XdgNames kHomeXdg{".config", ".local/share", ".local/state", ".cache"};

// For tests whose engine starts programs with this process's environment (save it first): the XDG
// folders below `base` and kOpenCodeOffline set, and opencode_fake_config in the config folder.
void use_offline_opencode(const std::filesystem::path& base, const fake_model::Service& service, XdgNames names = {});
// The same without the configuration file.
void set_xdg_folders(const std::filesystem::path& base, XdgNames names = {});
void set_opencode_offline();

// A command for any other program with the same sandboxed environment.
system::process::Command sandboxed(std::string program, const Sandbox& sandbox, const std::vector<std::string>& args);

struct Finished {
  system::process::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  pid_t group = -1;  // the process group it ran in; nothing of it is left when run() returns
  // Each line of standard output that is a JSON object.
  std::vector<Json> json_lines() const;
};

// Runs the command in a new process group with `input` on its standard input (then closed), reads
// its output, and kills whatever is left of the group when it ends or `limit` passes.
Finished run(system::process::Command command, std::optional<std::string> input = std::nullopt,
             std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace quorbelin::agent_testing
