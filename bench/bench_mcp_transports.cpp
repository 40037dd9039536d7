// The MCP transports beside bare exchanges with the same reference server (tests/mcp): 10,000
// sequential "echo" calls through the stdio transport against a bare loop writing the same lines
// to another server started the same way and reading its answers; 1,000 through the HTTP transport
// against bare POSTs of the same requests through the HTTP client, reading whole replies. Goal: at
// most 1.5 times the bare figure.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "provider/mcp/transport.h"
#include "provider/probe.h"
#include "report.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"

namespace {

using namespace quorbelin;
using namespace quorbelin::provider::mcp;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace process = system::process;

// The labels in main spell out both counts as text, so a change here needs the same change there.
constexpr int kStdioCalls = 10'000;
constexpr int kHttpCalls = 1'000;
const std::string kServer = std::string(QUORBELIN_MCP_PACKAGES) + "/@modelcontextprotocol/server-everything/dist/index.js";

// Both sides of each comparison build their requests through this function, so for a given id they
// ask for the same thing, and building the JSON costs each side alike.
Json message(uint64_t id, std::string method, Json params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}
Json initialize(uint64_t id) {
  return message(id, "initialize",
                 {{"capabilities", Json::object()},
                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}},
                  {"protocolVersion", "2025-06-18"}});
}
Json echo(uint64_t id) {
  return message(id, "tools/call", {{"arguments", {{"message", "hello"}}}, {"name", "echo"}});
}
// It has no id, which makes it a JSON-RPC notification: no answer is due, so no sender here waits
// for one.
const Json kInitialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- stdio ---------------------------------------------------------------------------------------

double through_stdio() {
  auto server = stdio::StdioServer::spawn("node", {kServer, "stdio"}, {}, std::make_shared<pool::Subscribers>());
  if (!server) throw std::runtime_error(server.error());
  // Sends one request and blocks until its answer arrives, so a single call is in flight at a
  // time. A refused send, a wait of 60 s without an answer and an answer that holds an error all
  // end the run by throwing.
  auto ask = [&](uint64_t id, const Json& m) {
    auto rx = (*server)->send_request(id, m);
    if (!rx) throw std::runtime_error(rx.error());
    auto got = rx->recv_for(60s);
    if (!got || !*got) throw std::runtime_error("no answer over stdio");
  };
  ask(1, initialize(1));
  (void)(*server)->send(kInitialized);
  // The clock starts after the handshake, which keeps the start of node out of the figure. Id 1
  // went to initialize, so the calls use 2 to 10,001.
  auto start = std::chrono::steady_clock::now();
  for (uint64_t id = 2; id < 2 + kStdioCalls; ++id) ask(id, echo(id));
  return seconds_since(start);
}

double bare_stdio() {
  process::Command cmd("node");
  // The error stream is dropped because nothing here reads it; an unread pipe could fill up and
  // block the server.
  cmd.append({kServer, "stdio"}).streams(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  cmd.new_process_group();
  auto child = process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error().message);
  process::LineReader lines(child->out.get());
  // Takes the first line that begins with a brace as the answer, without parsing it or comparing
  // ids. That relies on one request being outstanding at a time; other lines are skipped, and the
  // end of the output throws.
  auto ask = [&](const Json& m) {
    system::fs::write_all(child->in.get(), json::write(m) + "\n");
    while (auto line = lines.next())
      if (line->starts_with("{")) return;
    throw std::runtime_error("the bare server ended");
  };
  ask(initialize(1));
  system::fs::write_all(child->in.get(), json::write(kInitialized) + "\n");
  auto start = std::chrono::steady_clock::now();
  for (uint64_t id = 2; id < 2 + kStdioCalls; ++id) ask(echo(id));
  // Read before the server is stopped, so that its shutdown is not counted.
  double taken = seconds_since(start);
  provider::probe::stop(*child);
  return taken;
}

// Each iteration runs both sides in turn, each with a server process of its own. The counters
// carry the two times in milliseconds, 1.2 s becoming 1200, and main looks them up by these names.
void BM_Stdio(benchmark::State& state) {
  for (auto _ : state) {
    double bare = bare_stdio();
    double ours = through_stdio();
    state.SetIterationTime(ours + bare);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["bare_ms"] = bare * 1000;
  }
}
BENCHMARK(BM_Stdio)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- HTTP ----------------------------------------------------------------------------------------

struct HttpEverything {
  process::Child child;
  std::string url;
  HttpEverything() {
    // The port is picked first because it goes both into the URL and into the server's
    // environment. The constructor returns without waiting for the server to listen, so both users
    // of this type retry their first request.
    uint16_t port = system::testing::free_port();
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    process::Command cmd("node");
    cmd.append({kServer, "streamableHttp"}).set_env("PORT", std::to_string(port));
    cmd.streams(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null).new_process_group();
    auto started = process::spawn(cmd);
    if (!started) throw std::runtime_error(started.error().message);
    child = std::move(*started);
  }
  // Runs only for a fully constructed object; when the spawn fails the constructor throws and
  // there is no child to stop.
  ~HttpEverything() { provider::probe::stop(child); }
};

double through_http(const HttpEverything& everything) {
  std::optional<http::HttpServer> server;
  // Each attempt builds a new transport and tries to initialize. A success breaks out before the
  // 50 ms pause; the deadline is looked at only after a failed attempt, which may itself have
  // waited up to 60 s.
  for (auto end = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(50ms)) {
    server.emplace(everything.url, std::map<std::string, std::string>{}, std::make_shared<pool::Subscribers>());
    auto got = server->send_request(1, initialize(1)).recv_for(60s);
    if (got && *got) break;
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the HTTP server never answered");
  }
  (void)server->post(kInitialized);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t id = 2; id < 2 + kHttpCalls; ++id) {
    auto got = server->send_request(id, echo(id)).recv_for(60s);
    if (!got || !*got) throw std::runtime_error("no answer over HTTP");
  }
  return seconds_since(start);
}

double bare_http(const HttpEverything& everything) {
  // One request object serves the whole exchange: the headers stay and only the body is replaced.
  system::http::Request request{.method = "POST", .url = everything.url, .body = json::write(initialize(1))};
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"},
                     {"MCP-Protocol-Version", "2025-06-18"}};
  std::optional<system::http::Response> hello;
  // Any reply ends the wait, whatever its status. The pause runs once more after it, still ahead
  // of the timed part.
  for (auto end = std::chrono::steady_clock::now() + 60s; !hello; std::this_thread::sleep_for(50ms)) {
    if (auto reply = system::http::send(request)) hello = *reply;
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the HTTP server never answered");
  }
  // A session id handed out by the server has to accompany every later request, so it is added
  // before the initialized notification goes out.
  if (auto session = hello->header("mcp-session-id")) request.headers.emplace_back("Mcp-Session-Id", *session);
  request.body = json::write(kInitialized);
  (void)system::http::send(request);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t id = 2; id < 2 + kHttpCalls; ++id) {
    // Serialised inside the timed loop, so the bare figure includes writing the JSON.
    request.body = json::write(echo(id));
    auto reply = system::http::send(request);
    if (!reply || reply->status != 200) throw std::runtime_error("no bare answer over HTTP");
  }
  return seconds_since(start);
}

void BM_Http(benchmark::State& state) {
  // Both servers start once, outside the loop, and stop when the function returns.
  HttpEverything ours_server, bare_server;
  for (auto _ : state) {
    double bare = bare_http(bare_server);
    double ours = through_http(ours_server);
    state.SetIterationTime(ours + bare);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["bare_ms"] = bare * 1000;
  }
}
BENCHMARK(BM_Http)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!stdfs::exists(kServer)) {
    std::fprintf(stderr, "bench_mcp_transports: %s is not installed (scripts/install-deps)\n", kServer.c_str());
    return 1;
  }
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 5)) return 1;
  bench::Report report("bench_mcp_transports");
  // The goal applies to the ratio: with a bare figure of 1,000 ms, the transport may take up to
  // 1,500 ms.
  report.beside("10,000 echo calls through the stdio transport", "ms", runs.of("BM_Stdio", "ours_ms"),
                "bare lines to the same server", runs.of("BM_Stdio", "bare_ms"), bench::Goal::at_most(1.5));
  report.beside("1,000 echo calls through the HTTP transport", "ms", runs.of("BM_Http", "ours_ms"),
                "bare POSTs to the same server", runs.of("BM_Http", "bare_ms"), bench::Goal::at_most(1.5));
  return report.finish();
}
