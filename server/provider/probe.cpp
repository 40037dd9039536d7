#include "provider/probe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/antigravity/antigravity.h"
#include "provider/api/config.h"
#include "provider/api/turn.h"
#include "provider/claude/cli.h"
#include "provider/claude/config.h"
#include "provider/codex/cli.h"
#include "provider/codex/config.h"
#include "provider/locate.h"
#include "provider/opencode/config.h"

namespace quorbelin::provider::probe {

namespace process = system::process;
using Clock = std::chrono::steady_clock;

// ---- StreamReader -------------------------------------------------------------------------------

struct StreamReader::State {
  std::mutex mutex;
  std::condition_variable ended;
  std::string bytes;
  bool done = false;
  std::atomic<bool> abandoned{false};
};

StreamReader::StreamReader(process::Fd pipe, size_t chunk, size_t keep) : state_(std::make_shared<State>()) {
  auto work = [state = state_, pipe = std::make_shared<process::Fd>(std::move(pipe)), chunk, keep] {
    std::vector<char> buffer(chunk);
    while (!state->abandoned.load()) {
      // A short poll, so that a reader given up on notices it even while a stray helper keeps
      // the pipe open without writing.
      pollfd p{pipe->get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      ssize_t n = ::read(pipe->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(state->mutex);
      size_t room = keep - std::min(keep, state->bytes.size());
      state->bytes.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
    }
    pipe->reset();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mutex);
    state_->done = true;  // nothing will be read
  }
}

StreamReader::~StreamReader() {
  if (state_) abandon();
}

bool StreamReader::finish(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  if (state_->ended.wait_for(lock, grace, [&] { return state_->done; })) return true;
  state_->abandoned.store(true);
  return false;
}

void StreamReader::abandon() { state_->abandoned.store(true); }

std::string StreamReader::text() const {
  std::lock_guard lock(state_->mutex);
  return utf8::make_valid(state_->bytes);
}

// ---- probes -------------------------------------------------------------------------------------

namespace {

std::optional<Probe> run_probe(AgentKind kind, const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& folder, std::chrono::milliseconds limit,
                               const std::function<bool(std::string_view)>& accept) {
  auto command = locate::agent_command(kind);
  if (!command) return std::nullopt;
  command->append(args).streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  command->new_process_group();
  if (folder) command->dir(*folder);
  auto child = process::spawn(*command);
  if (!child) return std::nullopt;

  StreamReader out(std::move(child->out), 4096);
  StreamReader err(std::move(child->err), 4096);
  auto finish = [&](bool success) {
    out.finish(kReaderGrace);
    err.finish(kReaderGrace);
    return Probe{success, out.text(), err.text()};
  };

  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (auto status = child->try_wait()) {
      child->kill_group(SIGKILL);  // helpers it left behind would keep the pipes open
      return finish(status->success());
    }
    if (accept && accept(out.text())) {
      stop(*child);
      return finish(true);
    }
    if (Clock::now() >= deadline) {
      stop(*child);
      out.abandon();
      err.abandon();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void stop(process::Child& child) {
  child.kill_group(SIGKILL);
  child.kill(SIGKILL);
  child.wait();
}

std::optional<Probe> probe(AgentKind kind, const std::vector<std::string>& args) {
  return run_probe(kind, args, std::nullopt, kProbeLimit, nullptr);
}

std::optional<Probe> probe_in(AgentKind kind, const std::vector<std::string>& args,
                              const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  return run_probe(kind, args, folder, limit, nullptr);
}

std::optional<Probe> probe_until(AgentKind kind, const std::vector<std::string>& args,
                                 const std::function<bool(std::string_view)>& accept, std::chrono::milliseconds limit) {
  return run_probe(kind, args, std::nullopt, limit, accept);
}

std::optional<std::string> version_in(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    i = unicode::skip_space(text, i);
    size_t end = i;
    size_t n = 0;
    while (end < text.size() && !unicode::is_space(unicode::decode(text, end, n))) end += std::max<size_t>(n, 1);
    std::string_view word = text.substr(i, end - i);
    size_t digit = word.find_first_not_of('v');
    if (digit != std::string_view::npos && word[digit] >= '0' && word[digit] <= '9')
      return std::string(word.substr(digit));
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> cli_version(AgentKind kind) {
  auto result = probe(kind, {"--version"});
  if (!result || !result->success) return std::nullopt;
  return version_in(result->out);
}

types::AgentStatus detect_agent(AgentKind kind) {
  types::AgentStatus status{.kind = kind, .installed = false, .version = std::nullopt, .signed_in = false,
                            .detail = "Not installed"};
  if (kind == AgentKind::Api) {
    api::turn::auth(status);
    return status;
  }
  auto result = probe(kind, {"--version"});
  if (result && result->success) {
    status.installed = true;
    status.version = version_in(result->out);
    switch (kind) {
      case AgentKind::Claude: claude::config::auth(status); break;
      case AgentKind::Codex: codex::config::auth(status); break;
      case AgentKind::Antigravity: antigravity::auth(status); break;
      case AgentKind::OpenCode: opencode::config::auth(status); break;
      case AgentKind::Api: break;
    }
    return status;
  }
  // A configured path, or the program that was found but could not be run.
  auto path = locate::located(kind);
  if (!path) path = locate::program(kind);
  if (path) {
    std::error_code ec;
    bool exists = std::filesystem::is_regular_file(*path, ec);
    status.detail = (exists ? "Could not run " : "No file at ") + path->string();
  }
  return status;
}

std::vector<types::ModelOption> list_models(AgentKind kind) {
  std::optional<std::string> configured;
  std::vector<types::ModelOption> listed;
  switch (kind) {
    case AgentKind::Claude:
      configured = claude::config::configured_model();
      listed = claude::config::models();
      break;
    case AgentKind::Codex:
      configured = codex::config::configured_model();
      listed = codex::config::models(codex::cli::models());
      break;
    case AgentKind::Antigravity: listed = antigravity::models(); break;
    case AgentKind::OpenCode: listed = opencode::config::models(); break;
    case AgentKind::Api:
      configured = api::config::default_model();
      listed = api::config::models(api::config::read_config().providers);
      break;
  }
  types::ModelOption first{.id = std::nullopt, .label = "Default"};
  if (configured && !unicode::trim(*configured).empty()) first.default_model = configured;
  if (configured) {
    auto same = std::ranges::find_if(listed, [&](const types::ModelOption& m) { return m.id == *configured; });
    if (same != listed.end()) first.context_window = same->context_window;
  }
  std::vector<types::ModelOption> models{std::move(first)};
  models.insert(models.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return models;
}

}  // namespace quorbelin::provider::probe
