// An MCP server on standard input and output that does what a JSON script file says, for the
// connection pool's tests. Its one argument is the script's path:
//   "log"          file: every line received is appended to it (and "start" at each start)
//   "initDelayMs"  how long "initialize" takes; "initError" its error instead of an answer
//   "pageForever"  every "tools/list" page names a new cursor
//   "pages"        the results of "tools/list": the n-th request gets pages[n], the last page again
//                  once they run out
//   "tools"        by tool name, what "tools/call" does: {"result": ...} answers with it,
//                  {"error": ...} answers with that error, {"delayMs": n, "result": ...} waits
//                  first, {"hang": true} never answers, {"exit": true} exits without answering,
//                  {"notify": true} first sends progress for the request's token and a log message
//   "closeInputOnce"  the first start closes its standard input once it has listed its tools and
//                  then only waits, so that a call never reaches it; later starts (counted in
//                  the file "<log>.starts") behave
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

json script;

void out(const json& message) {
  std::string text = message.dump() + "\n";
  (void)!::write(1, text.data(), text.size());
}

void log(const std::string& line) {
  if (!script.contains("log")) return;
  std::ofstream file(script["log"].get<std::string>(), std::ios::app);
  file << line << "\n";
}

int starts() {
  if (!script.contains("log")) return 1;
  std::string path = script["log"].get<std::string>() + ".starts";
  int count = 0;
  std::ifstream(path) >> count;
  std::ofstream(path) << ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1]);
  script = json::parse(in);
  int start = starts();
  log("start");
  size_t pages_given = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    log(line);
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) continue;
    json id = request["id"];
    std::string method = request.value("method", "");
    if (method == "initialize") {
      std::this_thread::sleep_for(std::chrono::milliseconds(script.value("initDelayMs", 0)));
      if (script.contains("initError")) {
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", script["initError"]}});
        continue;
      }
      out({{"jsonrpc", "2.0"},
           {"id", id},
           {"result",
            {{"protocolVersion", "2025-06-18"},
             {"capabilities", {{"tools", json::object()}}},
             {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}}}});
    } else if (method == "tools/list") {
      const json& pages = script.contains("pages") ? script["pages"] : json::array();
      json page = script.value("pageForever", false) ? json{{"tools", json::array()}, {"nextCursor", "c" + std::to_string(pages_given)}}
                  : pages.empty() ? json{{"tools", json::array()}} : pages[std::min(pages_given, pages.size() - 1)];
      ++pages_given;
      if (script.value("closeInputOnce", false) && start == 1 && !page.contains("nextCursor")) {
        // Closed before the answer goes out, so that no later request can land in the pipe.
        ::close(0);
        out({{"jsonrpc", "2.0"}, {"id", id}, {"result", page}});
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return 0;
      }
      out({{"jsonrpc", "2.0"}, {"id", id}, {"result", page}});
    } else if (method == "tools/call") {
      std::string name = request["params"].value("name", "");
      json what = script.contains("tools") ? script["tools"].value(name, json::object()) : json::object();
      if (what.value("exit", false)) return 0;
      if (what.value("hang", false)) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(what.value("delayMs", 0)));
      if (what.value("notify", false)) {
        const json& params = request["params"];
        if (params.contains("_meta") && params["_meta"].contains("progressToken"))
          out({{"jsonrpc", "2.0"},
               {"method", "notifications/progress"},
               {"params", {{"progress", 1}, {"progressToken", params["_meta"]["progressToken"]}}}});
        out({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", "hello"}, {"level", "info"}}}});
      }
      if (what.contains("error"))
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", what["error"]}});
      else
        out({{"jsonrpc", "2.0"}, {"id", id}, {"result", what.value("result", json::object())}});
    } else {
      out({{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}});
    }
  }
  return 0;
}
