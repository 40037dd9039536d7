/*
 * Builds process commands whose environment is emptied and refilled with paths inside a throwaway
 * folder, adds what each agent program needs to reach a fake model service, and runs a command to
 * its end while collecting both output streams. A Sandbox comes first, since sandboxed() and
 * command() take their paths from it; the command they return goes to run(), which gives back a
 * Finished. The Codex and OpenCode settings are each built in one function, so the command line or
 * environment and the configuration files agree. The XDG and offline setters instead change this
 * process's own environment.
 */
#include "agents/agent_run.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "system/fs.h"

namespace quorbelin::agent_testing {

namespace stdfs = std::filesystem;
namespace process = system::process;
using namespace std::chrono_literals;

std::string_view program_name(Program program) {
  switch (program) {
    case Program::Claude: return "claude";
    case Program::Codex: return "codex";
    case Program::OpenCode: return "opencode";
  }
  // Reached only by a value that is no enumerator; with no default case the compiler can warn when
  // a new program is not handled.
  return "";
}

std::expected<stdfs::path, std::string> find_program(Program program) {
  stdfs::path path = stdfs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin" / program_name(program);
  // access() follows links, so a link in .bin whose target is gone counts as not installed.
  if (::access(path.c_str(), X_OK) != 0)
    return std::unexpected(std::string(program_name(program)) + " is not installed in " + QUORBELIN_AGENT_PROGRAMS +
                           " (scripts/install-deps installs the pinned agent programs with npm)");
  return path;
}

Sandbox::Sandbox() {
  stdfs::path base = stdfs::path(QUORBELIN_TEST_OUTPUT) / "agents";
  stdfs::create_directories(base);
  // mkdtemp writes the unique name over the six X's in place, so it needs a writable string, and
  // root_ is taken from the changed text.
  std::string templ = (base / "run-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a sandbox under " + base.string());
  // Set before the git call below, because sandboxed() reads root_ through home(), project() and
  // the / operator.
  root_ = templ;
  for (const char* name : {"home", "config", "data", "state", "cache", "runtime", "tmp", "project"})
    stdfs::create_directory(root_ / name);
  ::chmod((root_ / "runtime").c_str(), 0700);
  // The project is a repository of its own, or OpenCode would walk up to this one and take its
  // worktrees for the project.
  auto init = process::run(sandboxed("git", *this, {"init", "-q", "-b", "main"}), {.timeout = 30s});
  if (!init || !init->status.success())
    throw std::runtime_error("git init failed in " + project().string() + ": " + (init ? init->err : init.error().message));
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  stdfs::remove_all(root_, ec);
}

process::Command sandboxed(std::string program, const Sandbox& sandbox, const std::vector<std::string>& args) {
  process::Command cmd(std::move(program));
  cmd.append(args);
  // Variables of this process reach the program only when they are set here by name, as USER is
  // below, so a tester's own keys and settings cannot change a result.
  cmd.clear_env = true;
  cmd.set_env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .set_env("HOME", sandbox.home().string())
      .set_env("XDG_CONFIG_HOME", (sandbox / "config").string())
      .set_env("XDG_DATA_HOME", (sandbox / "data").string())
      .set_env("XDG_STATE_HOME", (sandbox / "state").string())
      .set_env("XDG_CACHE_HOME", (sandbox / "cache").string())
      .set_env("XDG_RUNTIME_DIR", (sandbox / "runtime").string())
      .set_env("TMPDIR", (sandbox / "tmp").string())
      .set_env("LANG", "C.UTF-8")
      .set_env("TERM", "dumb")
      .set_env("NO_COLOR", "1")
      // The sandbox lies inside this repository's build tree: git must not find the repository
      // (OpenCode would take it, and its other worktrees, for the project).
      .set_env("GIT_CEILING_DIRECTORIES", sandbox.root().string());
  if (const char* user = std::getenv("USER")) cmd.set_env("USER", user);
  cmd.dir(sandbox.project());
  return cmd;
}

process::Command command(Program program, const stdfs::path& path, const fake_model::Service& service,
                         const Sandbox& sandbox, const std::vector<std::string>& args) {
  const std::string key = kFakeKey;
  std::vector<std::string> all;
  // Built without arguments, because those the program needs must come before the caller's; both
  // are appended at the end.
  process::Command cmd = sandboxed(path.string(), sandbox, {});
  // Node-based programs find node on the PATH.
  cmd.set_env("PATH", path.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
  switch (program) {
    case Program::Claude:
      cmd.set_env("ANTHROPIC_BASE_URL", service.url())
          .set_env("ANTHROPIC_API_KEY", key)
          .set_env("ANTHROPIC_MODEL", "claude-sonnet-4-5")
          .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
          .set_env("DISABLE_AUTOUPDATER", "1")
          // As root Claude Code refuses bypassPermissions outside a sandbox it is told about.
          .set_env("IS_SANDBOX", "1");
      break;
    case Program::Codex: {
      // The Sandbox constructor does not make this folder. Making it again is harmless, so several
      // commands can share one sandbox.
      stdfs::create_directories(sandbox / "codex-home");
      cmd.set_env("CODEX_HOME", (sandbox / "codex-home").string()).set_env("FAKE_KEY", key);
      // These overrides do the work of a config.toml. With args {"exec", "hi"} the line becomes
      // codex -c model_provider=fake -c model=gpt-5 -c model_providers.fake={...} exec hi.
      all = {"-c", "model_provider=fake", "-c", "model=gpt-5", "-c", "model_providers.fake=" + codex_fake_provider(service)};
      break;
    }
    case Program::OpenCode: {
      cmd.set_env("OPENCODE_CONFIG_CONTENT", json::write(opencode_fake_config(service)));
      for (const char* name : kOpenCodeOffline) cmd.set_env(name, "1");
      break;
    }
  }
  all.insert(all.end(), args.begin(), args.end());
  cmd.append(all);
  return cmd;
}

Json opencode_fake_config(const fake_model::Service& service) {
  // The chosen model "fake/m1" joins the provider's key and the model's key with a slash, so
  // renaming either one means changing it too.
  return Json{{"$schema", "https://opencode.ai/config.json"},
              {"provider",
               {{"fake",
                 {{"npm", "@ai-sdk/openai-compatible"},
                  {"options", {{"baseURL", service.url() + "/v1"}, {"apiKey", kFakeKey}}},
                  {"models", {{"m1", {{"name", "M1"}}}}}}}}},
              {"model", "fake/m1"}};
}

// Overwrites existing values and does not put them back. setenv must not run while another thread
// reads the environment, so call this before starting such threads.
void set_xdg_folders(const stdfs::path& base, XdgNames names) {
  for (auto [variable, folder] : {std::pair{"XDG_CONFIG_HOME", names.config}, {"XDG_DATA_HOME", names.data},
                                  {"XDG_STATE_HOME", names.state}, {"XDG_CACHE_HOME", names.cache}})
    ::setenv(variable, (base / folder).c_str(), 1);
}

void set_opencode_offline() {
  for (const char* name : kOpenCodeOffline) ::setenv(name, "1", 1);
}

void use_offline_opencode(const stdfs::path& base, const fake_model::Service& service, XdgNames names) {
  set_xdg_folders(base, names);
  set_opencode_offline();
  // Must be the folder XDG_CONFIG_HOME was just set to, plus "opencode": with kHomeXdg and base /h
  // the file is /h/.config/opencode/opencode.json.
  stdfs::path folder = base / names.config / "opencode";
  stdfs::create_directories(folder);
  std::ofstream(folder / "opencode.json") << json::write(opencode_fake_config(service));
}

std::string codex_fake_provider(const fake_model::Service& service) {
  // A TOML inline table has to stay on one line. env_key holds the name of a variable, not the
  // key, which is why command() sets FAKE_KEY.
  return "{name=\"fake\",base_url=\"" + service.url() + "/v1\",env_key=\"FAKE_KEY\",wire_api=\"responses\"}";
}

std::expected<void, std::string> prepare_codex_home(const stdfs::path& codex, const stdfs::path& codex_home,
                                                    const fake_model::Service& service) {
  std::error_code ec;
  stdfs::create_directories(codex_home, ec);
  if (ec) return std::unexpected("cannot make " + codex_home.string() + ": " + ec.message());
  {
    // The inner block closes the file, and so flushes it, before the codex process below starts.
    std::ofstream config(codex_home / "config.toml", std::ios::trunc);
    config << "model_provider = \"fake\"\nmodel = \"gpt-5\"\nmodel_providers.fake = " << codex_fake_provider(service)
           << "\n";
    if (!config) return std::unexpected("cannot write " + (codex_home / "config.toml").string());
  }
  process::Command login(codex.string());
  login.append({"login", "--with-api-key"});
  login.set_env("CODEX_HOME", codex_home.string())
      .set_env("PATH", codex.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin");
  // The key goes in on standard input, and run() closes the pipe after it, so a login that reads
  // to the end of its input does not wait.
  Finished signed_in = run(std::move(login), std::string(kFakeKey) + "\n", std::chrono::seconds(60));
  if (!signed_in.status.success())
    return std::unexpected("codex login --with-api-key failed: " + signed_in.err + signed_in.out);
  return {};
}

std::vector<Json> Finished::json_lines() const {
  std::vector<Json> lines;
  size_t start = 0;
  while (start < out.size()) {
    // A last line without a newline counts too. From {"a":1}, hi and [2] on three lines only the
    // first is kept: hi does not parse and [2] is no object.
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto line = json::parse(std::string_view(out).substr(start, end - start));
    if (line && line->is_object()) lines.push_back(std::move(*line));
    start = end + 1;
  }
  return lines;
}

Finished run(process::Command command, std::optional<std::string> input, std::chrono::seconds limit) {
  command.streams(input ? process::Stdio::Pipe : process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe)
      .new_process_group();
  Finished finished;
  auto child = process::spawn(command);
  if (!child) {
    finished.err = "cannot start " + command.display() + ": " + child.error().message;
    return finished;
  }
  finished.group = child->pid();
  // Input gets its own thread because a program may fill its output pipe before it has read all
  // its input; writing from here would then block both sides. The thread uses child and input by
  // reference, so it must be joined before this function returns.
  std::thread writer;
  if (input)
    writer = std::thread([&child, &input] {
      system::fs::write_all(child->in.get(), *input);
      child->in.reset();
    });

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  std::string* buffers[2] = {&finished.out, &finished.err};
  // A descriptor set to -1 marks a finished stream: poll() ignores negative ones, and the loop
  // ends when both are. The 100 ms timeout lets the exit and deadline checks run while the program
  // is silent.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, 100) > 0)
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP without POLLIN; it is still read, so that the 0 from
        // read() ends the stream.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) buffers[i]->append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) fds[i].fd = -1;
      }
    auto now = std::chrono::steady_clock::now();
    // Entered once. The exit is checked before the deadline, so a program already over when the
    // limit passes is not marked timed out. With a 60 s limit, one still running is killed just
    // after 60 s, and its remaining output is read for at most about two seconds more.
    if (!drain_until && (child->try_wait() || now > deadline)) {
      finished.timed_out = !child->exit_status();
      // What the program left behind in its group goes with it; a descendant that left the group
      // and still holds the output pipes gets two seconds.
      child->kill_group(SIGKILL);
      drain_until = now + 2s;
    }
    if (drain_until && now > *drain_until) break;
  }
  finished.status = child->wait();
  // The loop also ends when both pipes close before an exit was noticed, and then the group has
  // not been killed yet.
  child->kill_group(SIGKILL);
  // Killed members stay visible until they are reaped; wait (briefly) until the group is empty.
  for (int i = 0; i < 500 && ::kill(-finished.group, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // Joined after the kills, since a write blocked on a full pipe fails once its readers are gone.
  // Without input there is no thread to join.
  if (writer.joinable()) writer.join();
  return finished;
}

}  // namespace quorbelin::agent_testing
