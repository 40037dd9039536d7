// fake-model-service SCRIPT.json: runs the fake model service from a script file, for tests that
// drive it from outside their own process and for reproducing a test by hand.
//
// Prints the port on the first line of standard output, then every request it receives as one JSON
// line ({"method", "target", "api", "unscripted", "headers", "body"}, the headers as [name, value]
// pairs in the order sent). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fake/model_service.h"

using namespace quorbelin;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT.json\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "fake-model-service: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();
  auto script = fake_model::parse_script(text.str());
  if (!script) {
    std::fprintf(stderr, "fake-model-service: %s: %s\n", argv[1], script.error().c_str());
    return 2;
  }

  // The server's threads inherit the blocked signals; only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fake_model::Service service(std::move(*script));
  service.on_request([](const fake_model::Request& request) {
    std::cout << json::write(request.to_json()) << std::endl;
  });
  std::cout << service.port() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
