#include "provider/probe.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/utf8.h"
#include "provider/locate.h"

namespace quorbelin::provider::probe {

namespace process = system::process;
using Clock = std::chrono::steady_clock;

namespace {

// Drains one pipe into `into` until end of file, a read error, or `abandon` (set when the program
// was stopped and something outside its group may still hold the pipe open).
std::thread reader(int fd, std::string& into, const std::atomic<bool>& abandon) {
  return std::thread([fd, &into, &abandon] {
    char chunk[4096];
    while (!abandon.load()) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (ready == 0) continue;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      into.append(chunk, static_cast<size_t>(n));
    }
  });
}

}  // namespace

std::optional<Probe> probe_in(AgentKind kind, const std::vector<std::string>& args,
                              const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  auto command = locate::agent_command(kind);
  if (!command) return std::nullopt;
  command->append(args).dir(folder).streams(process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  command->new_process_group();
  auto child = process::spawn(*command);
  if (!child) return std::nullopt;

  std::string out, err;
  std::atomic<bool> abandon{false};
  std::thread out_reader = reader(child->out.get(), out, abandon);
  std::thread err_reader = reader(child->err.get(), err, abandon);
  auto finish = [&] {
    out_reader.join();
    err_reader.join();
  };

  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (auto status = child->try_wait()) {
      child->kill_group(SIGKILL);  // helpers it left behind would keep the pipes open
      finish();
      return Probe{status->success(), utf8::make_valid(out), utf8::make_valid(err)};
    }
    if (Clock::now() >= deadline) {
      child->kill_group(SIGKILL);
      child->kill(SIGKILL);
      child->wait();
      abandon.store(true);
      finish();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorbelin::provider::probe
