// Running the OpenCode bridge against the fake `opencode` program: the fake's script and request
// log in a folder of their own, the bridge's run with its event lines, and whether the server the
// bridge started is gone.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "provider/members.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::opencode_testing {

// One line of the bridge's input.
inline std::string line(const Json& value) { return json::write(value) + "\n"; }

// A server event of session `ses_1` (unless `data` names another).
inline Json event(std::string_view type, Json data, std::string_view session = "ses_1") {
  if (!data.contains("sessionID")) data["sessionID"] = std::string(session);
  return Json{{"type", std::string(type)}, {"data", std::move(data)}};
}

inline Json step_ended(uint64_t input, uint64_t read, uint64_t write, uint64_t output, uint64_t reasoning) {
  return event("session.step.ended",
               {{"tokens",
                 {{"input", input}, {"output", output}, {"reasoning", reasoning}, {"cache", {{"read", read}, {"write", write}}}}}});
}

// Whether a line's keys are already in ascending order at every depth.
inline std::string members_sorted(const std::string& text) {
  auto parsed = json::parse(text);
  return parsed ? provider::members::write_sorted(*parsed) : std::string();
}

// A server that makes session `session`, takes its set-up and prompt, and ends the execution
// once prompted. Routes: 0 session, 1 permissions, 2 system prompt, 3 prompt.
inline Json base_script(const std::string& session = "ses_1") {
  std::string base = "/api/session/" + session;
  return Json{{"version", "2.0.0"},
              {"routes", Json::array({{{"method", "POST"}, {"path", "/api/session"}, {"body", {{"data", {{"id", session}}}}}},
                                      {{"method", "PATCH"}, {"path", base}, {"body", Json::object()}},
                                      {{"method", "PUT"},
                                       {"path", "/api/experimental/session/" + session +
                                                    "/instructions/entries/quorbelin-system-prompt"},
                                       {"body", Json::object()}},
                                      {{"method", "POST"}, {"path", base + "/prompt"}, {"body", {{"data", {{"id", "msg_1"}}}}}}})},
              {"commands", Json::array({{{"name", "init"}, {"description", "Set up"}}})},
              {"stream",
               {{"steps", Json::array({{{"on", "POST " + base + "/prompt"},
                                        {"lines", Json::array({event("session.execution.ended", {}, session)})}}})}}}};
}

// What one bridge run printed.
struct BridgeRun {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> raw_lines;
  std::vector<Json> lines;

  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> found;
    for (const auto& l : lines)
      if (l.value("type", "") == type) found.push_back(l);
    return found;
  }
};

class Fake {
 public:
  explicit Fake(const Json& script) {
    std::filesystem::create_directories(root());
    system::testing::write_file(script_path(), script.dump());
  }

  std::filesystem::path root() const { return dir_ / "project"; }
  std::filesystem::path script_path() const { return dir_ / "script.json"; }
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

  Json request() const {
    return Json{{"agent", "build"},
                {"bin", FAKE_OPENCODE},
                {"files", Json::array()},
                {"permissions", Json::array({{{"action", "*"}, {"effect", "allow"}, {"resource", "*"}},
                                             {{"action", "edit"}, {"effect", "ask"}, {"resource", "*"}}})},
                {"root", root().string()},
                {"text", "hello"}};
  }

  system::process::Command command() const {
    system::process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.arg("--opencode-bridge");
    cmd.set_env("FAKE_OPENCODE_SCRIPT", script_path().string()).set_env("FAKE_OPENCODE_LOG", log_path().string());
    return cmd;
  }

  BridgeRun run(const std::string& input) const {
    BridgeRun run;
    auto out = system::process::run(command(), {.input = input, .timeout = std::chrono::seconds(60)});
    if (!out) return run;
    run.code = out->status.code().value_or(-1);
    run.out = out->out;
    run.err = out->err;
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
      run.raw_lines.push_back(l);
      auto parsed = json::parse(l);
      run.lines.push_back(parsed ? *parsed : Json(l));
    }
    return run;
  }

  // The bridge in a process group of its own, its input and output piped.
  system::process::Child spawn_group() const {
    auto cmd = command();
    cmd.streams(system::process::Stdio::Pipe, system::process::Stdio::Pipe, system::process::Stdio::Inherit)
        .new_process_group();
    return std::move(*system::process::spawn(cmd));
  }

  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::ifstream in(log_path());
    for (std::string l; std::getline(in, l);) entries.push_back(Json::parse(l, nullptr, false));
    return entries;
  }
  bool started() const { return !log().empty(); }
  Json start() const {
    for (const auto& e : log())
      if (e.value("kind", "") == "start") return e;
    return Json::object({{"pid", 0}});
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& e : log())
      if (e.value("kind", "") == "request") out.push_back(e);
    return out;
  }
  std::vector<Json> bodies(std::string_view method, std::string_view path) const {
    std::vector<Json> out;
    for (const auto& r : requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r["body"]);
    return out;
  }
  // The body of the first such request; "absent" when there was none.
  Json body(std::string_view method, std::string_view path) const {
    auto all = bodies(method, path);
    return all.empty() ? Json("absent") : all.front();
  }
  int count(std::string_view method, std::string_view path) const { return static_cast<int>(bodies(method, path).size()); }
  bool has(std::string_view method, std::string_view path) const { return count(method, path) > 0; }
  bool has_prefix(std::string_view method, std::string_view prefix) const {
    for (const auto& r : requests())
      if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) return true;
    return false;
  }

  // Whether process `pid` has ended within `wait` (a zombie counts; one this process adopted is reaped).
  static bool gone(int pid, std::chrono::milliseconds wait = system::testing::kStuck) {
    if (pid <= 0) return false;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      ::waitpid(pid, nullptr, WNOHANG);
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  system::testing::TempDir dir_;
};

}  // namespace quorbelin::opencode_testing
