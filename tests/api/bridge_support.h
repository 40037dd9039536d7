// Running the built-in agent's bridge as the application does: the built `quorbelin --api-bridge`
// as a child with pipes, a request line on its input, its event lines read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_members.h"
#include "fake/model_service.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::api_testing {

// One line of the bridge's input, as the application writes it.
inline std::string line(const Json& value) {
  return json::write(json::sorted(value)) + "\n";
}

// The model requests `service` got, the lookups of the model's window left out.
inline std::vector<fake_model::Request> chats(const fake_model::Service& service) {
  std::vector<fake_model::Request> out;
  for (auto& request : service.requests())
    if (request.api == fake_model::Api::Chat) out.push_back(std::move(request));
  return out;
}

// What one run of the bridge printed.
struct BridgeRun {
  int code = -1;
  std::string err;
  std::vector<Json> events;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // The text the model's reply streamed.
  std::string text() const {
    std::string out;
    for (const auto& e : of_type("api.text")) out += e.value("delta", "");
    return out;
  }
};

// A project folder and a sessions folder of its own, and the bridge run against them.
class Bridge {
 public:
  Bridge() { std::filesystem::create_directories(root()); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path root() const { return dir_ / "project"; }
  std::filesystem::path sessions() const { return dir_ / "api-sessions"; }
  std::filesystem::path session_file(std::string_view id) const {
    return sessions() / (std::string(id) + ".json");
  }

  // A request line with every key, as the application writes it, for the service at `base_url`.
  Json request(const std::string& base_url = "http://127.0.0.1:9/v1") const {
    return Json{{"apiKey", "sk-test"},
                {"baseUrl", base_url},
                {"command", nullptr},
                {"compactWindow", 0},
                {"effort", nullptr},
                {"headers", Json::object()},
                {"hooks", Json::array()},
                {"images", Json::array()},
                {"imagesOk", true},
                {"instructions", nullptr},
                {"mcpTools", Json::array()},
                {"mode", "supervised"},
                {"model", "m1"},
                {"plan", false},
                {"preset", "custom"},
                {"provider", "Local"},
                {"root", root().string()},
                {"sessionId", nullptr},
                {"sessionsDir", sessions().string()},
                {"systemPrompt", ""},
                {"text", "hi"},
                {"vision", nullptr}};
  }

  // Runs the bridge with `input` and checks that everything it printed is event lines.
  BridgeRun run(const std::string& input) const {
    BridgeRun run;
    system::process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.arg("--api-bridge");
    auto out = system::process::run(cmd, {.input = input, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << (out ? std::string() : out.error().message);
    if (!out) return run;
    EXPECT_FALSE(out->timed_out);
    return collect(out->status.code().value_or(-1), out->out, out->err);
  }

  // The same with the bridge's input kept open until its output ends, as the application keeps it
  // while a turn runs: a turn does not stop after its first tool calls.
  BridgeRun run_live(const std::string& input) const {
    system::process::Command cmd(QUORBELIN_EXECUTABLE);
    cmd.arg("--api-bridge").streams(system::process::Stdio::Pipe, system::process::Stdio::Pipe,
                                    system::process::Stdio::Pipe);
    auto child = system::process::spawn(cmd);
    EXPECT_TRUE(child);
    if (!child) return {};
    EXPECT_TRUE(system::fs::write_all(child->in.get(), input));
    std::string out, err;
    std::thread errors([&] { err = read_all(child->err.get()); });
    out = read_all(child->out.get());
    errors.join();
    child->in.reset();
    return collect(child->wait().code().value_or(-1), out, err);
  }

 private:
  static std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // Checks that everything the bridge printed is event lines, and keeps them.
  static BridgeRun collect(int code, const std::string& out, std::string err) {
    BridgeRun run;
    run.code = code;
    run.err = std::move(err);
    EXPECT_TRUE(out.empty() || out.ends_with('\n')) << out;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      auto parsed = json::parse(l);
      EXPECT_TRUE(parsed && parsed->is_object() && parsed->value("type", "").starts_with("api."))
          << "not an event line: " << l;
      EXPECT_EQ(l, json::write(json::sorted(parsed ? *parsed : Json()))) << "compact, keys in order";
      run.events.push_back(parsed ? *parsed : Json(l));
    }
    return run;
  }

  system::testing::TempDir dir_;
};

}  // namespace quorbelin::api_testing
