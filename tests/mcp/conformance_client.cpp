// The MCP conformance suite's client under test: speaks to the URL given as its last argument
// through the streamable-HTTP transport, doing what the scenario named by MCP_CONFORMANCE_SCENARIO
// asks ("initialize": the handshake; "tools_call": the handshake, the tool list and a call of each
// listed tool with numbers for its required arguments). Exits 1 with the reason on any error.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "provider/mcp/http.h"

using namespace quorbelin;
using namespace quorbelin::provider::mcp;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "conformance client: %s\n", why.c_str());
  std::exit(1);
}

Json ask(const http::HttpServer& server, uint64_t id, std::string method, Json params) {
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto got = server.send_request(id, request).recv_for(60s);
  if (!got) give_up(method + ": no answer");
  if (!*got) give_up(method + ": " + got->error());
  if ((*got)->contains("error")) give_up(method + ": " + json::write((**got)["error"]));
  return (**got)["result"];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) give_up("no URL");
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::string name = scenario ? scenario : "initialize";
  http::HttpServer server(argv[argc - 1], {}, std::make_shared<pool::Subscribers>());
  uint64_t id = 0;
  ask(server, ++id, "initialize",
      Json{{"protocolVersion", "2025-06-18"},
           {"capabilities", Json::object()},
           {"clientInfo", {{"name", "quorbelin"}, {"version", "1.0.0"}}}});
  if (auto sent = server.post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !sent)
    give_up(sent.error());
  if (name == "tools_call") {
    Json tools = ask(server, ++id, "tools/list", Json::object());
    for (const Json& tool : tools.value("tools", Json::array())) {
      Json arguments = Json::object();
      Json schema = tool.value("inputSchema", Json::object());
      int n = 0;
      for (const Json& key : schema.value("required", Json::array())) arguments[key.get<std::string>()] = ++n + 1;
      Json result = ask(server, ++id, "tools/call", Json{{"name", tool["name"]}, {"arguments", arguments}});
      std::printf("%s\n", json::write(result).c_str());
    }
  }
  return 0;
}
