// A scripted stand-in for an agent program. Named `agy` it is the fake Antigravity CLI.
//
// It follows the script file named by FAKE_AGENT_SCRIPT, one step a line:
//   print TEXT      writes TEXT and a line feed to standard output
//   stderr TEXT     the same on standard error
//   wait-input      waits for the next line on standard input (ends the program when input ends)
//   sleep MS        sleeps
//   child           starts `sleep 3600` in its own process group and leaves it there
//   exit CODE       ends with this exit status
//   signal NUMBER   ends by this signal
// Without a script it ends at once with status 0. Empty lines and lines starting with "#" are
// skipped; an unknown step ends it with status 99 and the reason on standard error.
//
// FAKE_AGENT_STDIN names a file that receives a copy of everything read on standard input.
// FAKE_AGENT_RECORD names a file that receives one JSON line per run: {"args": [...], "env": {...}}.
// As `agy`, the argument "models" without a script lists two models as tab-separated lines.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "system/process.h"

extern char** environ;

namespace {

using namespace quorbelin;

// Standard input, read on a thread of its own so that what arrives is copied even while the
// script sleeps.
struct Input {
  std::mutex mutex;
  std::condition_variable arrived;
  size_t lines = 0;
  bool ended = false;

  void read_all(const char* copy_to) {
    std::ofstream copy;
    if (copy_to) copy.open(copy_to, std::ios::binary | std::ios::app);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (copy.is_open()) copy << line << '\n' << std::flush;
      std::lock_guard lock(mutex);
      ++lines;
      arrived.notify_all();
    }
    std::lock_guard lock(mutex);
    ended = true;
    arrived.notify_all();
  }

  // Waits for line number `n` (from 1); false when input ended before it.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return lines >= n || ended; });
    return lines >= n;
  }
};

void record(const char* file, int argc, char** argv) {
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::ofstream(file, std::ios::binary | std::ios::app) << json::write(Json{{"args", args}, {"env", env}}) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (const char* file = std::getenv("FAKE_AGENT_RECORD")) record(file, argc, argv);
  const char* script_path = std::getenv("FAKE_AGENT_SCRIPT");
  if (!script_path) {
    if (name == "agy" && argc == 2 && std::string_view(argv[1]) == "models")
      std::cout << "gemini-3-pro\tGemini 3 Pro\ngemini-3-flash\tGemini 3 Flash\n";
    return 0;
  }
  std::ifstream script(script_path);
  if (!script) {
    std::cerr << "stand-in agent: cannot read " << script_path << "\n";
    return 99;
  }

  static Input input;
  std::thread([copy_to = std::getenv("FAKE_AGENT_STDIN")] { input.read_all(copy_to); }).detach();
  size_t waited = 0;
  // Ends without running destructors: the input thread may still be reading.
  auto finish = [](int code) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  };

  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    std::string step = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (step == "print") {
      std::cout << rest << std::endl;
    } else if (step == "stderr") {
      std::cerr << rest << std::endl;
    } else if (step == "wait-input") {
      if (!input.wait_for(++waited)) finish(0);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(rest.c_str())));
    } else if (step == "child") {
      auto child = system::process::spawn(system::process::Command("sleep").arg("3600").streams(
          system::process::Stdio::Null, system::process::Stdio::Null, system::process::Stdio::Null));
      if (!child) {
        std::cerr << "stand-in agent: cannot start a child: " << child.error().message << "\n";
        finish(99);
      }
      child->release();
    } else if (step == "exit") {
      finish(std::atoi(rest.c_str()));
    } else if (step == "signal") {
      std::cout.flush();
      int sig = std::atoi(rest.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
      std::_Exit(98);
    } else {
      std::cerr << "stand-in agent: unknown step \"" << step << "\"\n";
      finish(99);
    }
  }
  finish(0);
}
