// Starting and stopping the OpenCode server the bridge drives.
#include <future>
#include <thread>

#include "base/unicode.h"
#include "provider/opencode/bridge/bridge.h"
#include "system/host.h"

namespace quorbelin::provider::opencode::bridge {

namespace process = system::process;

namespace {

constexpr std::string_view kListening = "server listening on";

// The server's output lines, read through the bounded line reader with its 8192-byte reads.
void read_stderr(process::Fd fd) {
  process::LineReader lines(fd.get());
  while (auto line = lines.next()) log_error(*line);
}

void read_stdout(process::Fd fd, std::shared_ptr<std::promise<std::optional<std::string>>> address) {
  process::LineReader lines(fd.get());
  bool sent = false;
  while (auto line = lines.next()) {
    if (sent) continue;  // drained so that the server never blocks on a full pipe
    if (auto found = listening_address(*line)) {
      address->set_value(std::move(found));
      sent = true;
    }
  }
  if (!sent) address->set_value(std::nullopt);
}

}  // namespace

std::optional<std::string> listening_address(std::string_view line) {
  size_t at = line.find(kListening);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kListening.size());
  rest = rest.substr(0, rest.find(kListening));
  return std::string(unicode::trim(rest));
}

Result<std::unique_ptr<Server>> Server::start(const Request& request, const std::string& password,
                                              std::chrono::milliseconds wait) {
  // The server stays in the bridge's process group: when the runner stops the bridge's group, the
  // server goes with it.
  process::Command cmd = system::host::host_command(request.bin);
  cmd.append({"serve", "--hostname", "127.0.0.1", "--port", "0"})
      .dir(request.root)
      .set_env("PWD", request.root)
      // Servers read the password under one name or the other; one left unset would leave that
      // server open to every local user.
      .set_env("OPENCODE_PASSWORD", password)
      .set_env("OPENCODE_SERVER_PASSWORD", password)
      .streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  auto child = process::spawn(cmd);
  if (!child) return fail("Failed to start OpenCode: " + child.error().message);
  std::unique_ptr<Server> server(new Server());
  server->child_ = std::move(*child);
  if (!server->child_.out || !server->child_.err) return fail("OpenCode's output is unavailable");

  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  std::thread(read_stderr, std::move(server->child_.err)).detach();
  std::thread(read_stdout, std::move(server->child_.out), promise).detach();
  if (future.wait_for(wait) != std::future_status::ready) return fail("OpenCode's server did not start");
  auto address = future.get();
  if (!address) return fail("OpenCode's server did not start");
  server->address_ = std::move(*address);
  return server;
}

Server::~Server() {
  child_.kill(SIGKILL);
  child_.wait();
}

}  // namespace quorbelin::provider::opencode::bridge
