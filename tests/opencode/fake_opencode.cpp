// A stand-in `opencode` program for the bridge's tests.
//
//   fake-opencode --version                              prints the script's "version" (2.0.0)
//   fake-opencode serve --hostname 127.0.0.1 --port 0    serves the script on a free loopback port
//
// The script is the JSON file named by FAKE_OPENCODE_SCRIPT:
//   "version"   text for --version
//   "listen"    false: never print the listening line (default true)
//   "slash"     true: print the address with a trailing "/" (default false)
//   "routes"    [{"method","path","status"?,"body"? | "raw"?,"times"?}]: the first route of the
//               request's method and raw path that is not used up answers; otherwise 404
//   "commands"  the "data" of GET /api/command (default [])
//   "stream"    {"status"?, "steps":[{"on":"METHOD path","count"?,"lines":[...]}], "end":"close"|"hang"}:
//               each step waits until its request came `count` times (1) and then "delay_ms", then
//               writes its lines (an object as "data: <json>"),
//               each followed by a blank line; the stream then ends or stays open
// Every request is checked for Basic auth "opencode:<OPENCODE_SERVER_PASSWORD>" (401 otherwise)
// and appended to the JSON-lines file FAKE_OPENCODE_LOG as {"kind":"request","method","path",
// "body","auth"}; the start is logged as {"kind":"start","args","cwd","pwd","passwords","pid"},
// where "passwords" says whether both password variables hold the same non-empty value.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::mutex log_mutex;
std::string log_path;

void record(const Json& entry) {
  if (log_path.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(log_path, std::ios::app) << entry.dump() << "\n";
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : bytes) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(abc[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

struct State {
  Json script;
  std::string auth;
  std::mutex mutex;
  std::vector<int> used;           // per route
  std::map<std::string, int> seen;  // "METHOD path" → count

  int count(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = seen.find(key);
    return it == seen.end() ? 0 : it->second;
  }
};

void answer(State& s, const httplib::Request& in, httplib::Response& out) {
  // The raw target keeps percent-encoding as sent, which is what the tests compare.
  std::string path = in.target.empty() ? in.path : in.target.substr(0, in.target.find('?'));
  Json body = in.body.empty() ? Json() : Json::parse(in.body, nullptr, false);
  if (body.is_discarded()) body = in.body;
  bool authorized = in.get_header_value("Authorization") == s.auth;
  record(Json{{"kind", "request"}, {"method", in.method}, {"path", path}, {"body", body}, {"auth", authorized}});
  if (!authorized) {
    out.status = 401;
    out.set_content(R"({"message":"unauthorized"})", "application/json");
    return;
  }
  std::string key = in.method + " " + path;
  {
    std::lock_guard lock(s.mutex);
    ++s.seen[key];
  }
  if (in.method == "GET" && path == "/api/event") {
    const Json& stream = s.script.value("stream", Json::object());
    out.status = stream.value("status", 200);
    if (out.status != 200) {
      out.set_content(R"({"message":"no stream"})", "application/json");
      return;
    }
    out.set_chunked_content_provider("text/event-stream", [&s, stream](size_t, httplib::DataSink& sink) {
      sink.write(": hello\n\n", 9);
      for (const auto& step : stream.value("steps", Json::array())) {
        std::string on = step.value("on", "");
        int times = step.value("count", 1);
        while (!on.empty() && s.count(on) < times) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (int delay = step.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        for (const auto& line : step.value("lines", Json::array())) {
          std::string text = (line.is_string() ? line.get<std::string>() : "data: " + line.dump()) + "\n\n";
          if (!sink.write(text.data(), text.size())) return false;
        }
      }
      if (stream.value("end", "close") == "hang") {
        while (sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      }
      sink.done();
      return true;
    });
    return;
  }
  if (in.method == "GET" && path == "/api/command") {
    out.set_content(Json{{"data", s.script.value("commands", Json::array())}}.dump(), "application/json");
    return;
  }
  const Json& routes = s.script.value("routes", Json::array());
  for (size_t i = 0; i < routes.size(); ++i) {
    const Json& route = routes[i];
    if (route.value("method", "") != in.method || route.value("path", "") != path) continue;
    {
      std::lock_guard lock(s.mutex);
      if (route.contains("times") && s.used[i] >= route["times"].get<int>()) continue;
      ++s.used[i];
    }
    out.status = route.value("status", 200);
    if (route.contains("raw"))
      out.set_content(route["raw"].get<std::string>(), "text/html");
    else if (route.contains("body"))
      out.set_content(route["body"].dump(), "application/json");
    return;
  }
  out.status = 404;
  out.set_content(R"({"message":"no such route"})", "application/json");
}

int serve(const std::vector<std::string>& args) {
  std::ifstream file(env("FAKE_OPENCODE_SCRIPT"));
  std::stringstream text;
  text << file.rdbuf();
  State s;
  s.script = Json::parse(text.str(), nullptr, false);
  if (s.script.is_discarded()) s.script = Json::object();
  s.used.assign(s.script.value("routes", Json::array()).size(), 0);
  std::string password = env("OPENCODE_SERVER_PASSWORD");
  s.auth = "Basic " + base64("opencode:" + password);
  record(Json{{"kind", "start"},
              {"args", args},
              {"cwd", std::filesystem::current_path().string()},
              {"pwd", env("PWD")},
              {"passwords", !password.empty() && password == env("OPENCODE_PASSWORD")},
              {"pid", ::getpid()}});

  httplib::Server server;
  auto handler = [&s](const httplib::Request& in, httplib::Response& out) { answer(s, in, out); };
  server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler).Delete(".*", handler);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fake opencode: cannot listen\n");
    return 1;
  }
  std::printf("\n  banner: fake opencode %s\n", s.script.value("version", "2.0.0").c_str());
  std::fprintf(stderr, "fake opencode: starting\n");
  if (s.script.value("listen", true))
    std::printf("opencode server listening on http://127.0.0.1:%d%s\n", port, s.script.value("slash", false) ? "/" : "");
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log_path = env("FAKE_OPENCODE_LOG");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::ifstream file(env("FAKE_OPENCODE_SCRIPT"));
    Json script = Json::parse(file, nullptr, false);
    std::string version = script.is_object() ? script.value("version", "2.0.0") : "2.0.0";
    std::printf("%s\n", version.c_str());
    return 0;
  }
  if (!args.empty() && args[0] == "serve") return serve(args);
  std::fprintf(stderr, "fake opencode: unknown command\n");
  return 2;
}
