// How much the built-in agent's model request adds to each streamed delta. The fake model service
// streams a reply of 20,000 one-word text deltas; two readers take it in turns, in this process,
// each writing one line per delta into a pipe that a thread drains (as the bridge writes one event
// line per delta to its standard output):
//
// - `request::send`: its reader thread, the bounded channel, the per-line step and the "api.text"
//   event written as JSON;
// - the floor: a bare libcurl read of the same request that splits the stream into its data
//   payloads and writes each as a line.
//
// Goal: at most 2× the bare read per delta (median of the runs). The overhead per delta in µs is
// printed beside it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/model_service.h"
#include "harness/agent/request.h"
#include "report.h"

namespace {

using namespace quorbelin;
namespace request = harness::agent::request;

constexpr size_t kDeltas = 20000;
constexpr int kRuns = 9;

// A pipe whose reading end a thread drains, standing in for the application reading the lines.
struct Drain {
  int fds[2] = {-1, -1};
  std::thread reader;
  Drain() {
    if (::pipe(fds) != 0) std::abort();
    reader = std::thread([fd = fds[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~Drain() {
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
  void line(std::string text) {
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

struct Bare {
  Drain& drain;
  std::string pending;
  void take(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return;
    l.remove_prefix(5);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    drain.line(std::string(l));
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& b = *static_cast<Bare*>(self);
    std::string_view piece(data, size * count);
    for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
      if (b.pending.empty()) {
        b.take(piece.substr(0, nl));
      } else {
        b.pending.append(piece.substr(0, nl));
        b.take(b.pending);
        b.pending.clear();
      }
    }
    b.pending.append(piece);
    return size * count;
  }
};

struct Bench {
  fake_model::Service service;
  Drain drain;

  double send_ms() {
    service.push(fake_model::Api::Chat, fake_model::Reply::words(kDeltas));
    request::Connection connection{.base_url = service.url() + "/v1", .model = "fake-model", .provider = "Fake",
                                   .session_id = "s"};
    std::vector<Json> history = {{{"content", "Go."}, {"role", "user"}}};
    size_t texts = 0;
    auto start = std::chrono::steady_clock::now();
    auto reply = request::send(connection, "", history, std::nullopt, std::nullopt, false, [&](const Json& event) {
      if (event["type"] == "api.text") ++texts;
      drain.line(json::write(event));
    });
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return reply && texts == kDeltas ? ms : -1;
  }

  double bare_ms() {
    service.push(fake_model::Api::Chat, fake_model::Reply::words(kDeltas));
    std::string url = service.url() + "/v1/chat/completions";
    std::string body = R"({"model":"fake-model","messages":[{"content":"","role":"system"},{"content":"Go.","role":"user"}],)"
                       R"("stream":true,"stream_options":{"include_usage":true}})";
    Bare bare{drain, {}};
    auto start = std::chrono::steady_clock::now();
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Bare::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bare);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode code = curl_easy_perform(curl);
    if (!bare.pending.empty()) bare.take(bare.pending);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return code == CURLE_OK ? ms : -1;
  }
};

Bench* g_bench = nullptr;

void BM_Send(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bench->send_ms());
}
void BM_BareRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bench->bare_ms());
}
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench bench;
  g_bench = &bench;
  bench::Runs runs;
  if (!bench::run_benchmarks(argc, argv, runs, 1)) return 2;

  bench::Report report("bench_api_bridge");
  std::vector<double> sent, bare, overhead;
  for (int i = 0; i < kRuns; ++i) {
    double s = bench.send_ms();
    double b = bench.bare_ms();
    if (s < 0 || b < 0) {
      report.failed("per delta through request::send", s < 0 ? "the request failed" : "the bare read failed");
      return report.finish();
    }
    sent.push_back(s * 1000 / kDeltas);
    bare.push_back(b * 1000 / kDeltas);
    overhead.push_back((s - b) * 1000 / kDeltas);
  }
  report.beside("per delta, request::send in-process, 20,000 deltas", "µs", sent,
                "bare libcurl read of the same stream", bare, bench::Goal::at_most(2.0));
  report.figure("overhead per delta (send less bare)", "µs", overhead);
  return report.finish();
}
