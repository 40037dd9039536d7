// A scripted MCP server on standard input and output, for the stdio transport's tests. It prints a
// banner line first, then answers one request per line by its method:
//   "echo"        result: the params
//   "odd_ids"     answers with the id as a string, with -1, in a batch and as a bare number first,
//                 then properly
//   "notify"      a progress notification and a server request to the client, then the answer
//   "ask"         asks the client "ping" (id 7) and "sampling/createMessage" (id "s"), reads the two
//                 replies and answers with them: {"replies":[...]}
//   "stderr"      10,000 bytes of standard error (one line Latin-1), ending with the line "last"
//   "not_utf8"    a line of bytes that are not UTF-8, then the answer
//   "env"         result: the value of the environment variable params.name, or null
//   "grandchild"  starts a process in its group that sleeps; result: its pid
//   "die"         exits without answering
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

void out(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

void answer(const json& id, const json& result) {
  out(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
}

}  // namespace

int main() {
  out("fake MCP server starting");
  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) continue;
    json id = request["id"];
    std::string method = request.value("method", "");
    json params = request.value("params", json::object());
    if (method == "echo") {
      answer(id, params);
    } else if (method == "odd_ids") {
      out(json{{"jsonrpc", "2.0"}, {"id", std::to_string(id.get<int64_t>())}, {"result", "string id"}}.dump());
      out(json{{"jsonrpc", "2.0"}, {"id", -1}, {"result", "negative id"}}.dump());
      out(json::array({json{{"jsonrpc", "2.0"}, {"id", id}, {"result", "batch"}}}).dump());
      out("42");
      answer(id, "proper");
    } else if (method == "notify") {
      out(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})");
      out(R"({"jsonrpc":"2.0","id":"r1","method":"roots/list"})");
      std::string ignored;
      std::getline(std::cin, ignored);  // the client's refusal
      answer(id, "done");
    } else if (method == "ask") {
      out(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
      out(R"({"jsonrpc":"2.0","id":"s","method":"sampling/createMessage","params":{}})");
      json replies = json::array();
      for (int i = 0; i < 2 && std::getline(std::cin, line); ++i) replies.push_back(line);
      answer(id, json{{"replies", replies}});
    } else if (method == "stderr") {
      std::string noise;
      while (noise.size() < 9000) noise += "a line of noise from the server\n";
      noise += "caf\xe9 au lait\n";  // Latin-1
      while (noise.size() < 9995) noise += "x";
      noise += "\nlast\n";
      (void)!::write(2, noise.data(), noise.size());
      answer(id, static_cast<int64_t>(noise.size()));
    } else if (method == "not_utf8") {
      out("{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":\"\xff\xfe\"}");
      answer(id, "after");
    } else if (method == "env") {
      const char* value = std::getenv(params.value("name", "").c_str());
      answer(id, value ? json(value) : json());
    } else if (method == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Holds no pipe of the server, like a worker that would outlive it unless its group goes.
        ::close(0), ::close(1), ::close(2);
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      answer(id, pid);
    } else if (method == "die") {
      return 3;
    } else {
      out(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no"}}}}.dump());
    }
  }
  return 0;
}
