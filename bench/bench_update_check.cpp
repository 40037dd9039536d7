// The update check against a loopback update host: a 256 MiB package through the check up to its
// verified download (download, SHA-256, signature, the private file) beside a bare libcurl download
// of the same package to a file on the same disk, flushed, and the whole check with the install
// beside a stand-in AppImage (watched); the check's peak
// memory with that package beside its peak with a 16 MiB one (the package is streamed, never held);
// and how many "update-status" events a check sends. Each check and each bare download runs in a
// child process of its own (this program again), so that its peak memory is its own and not the
// update host's, which serves the package from this process.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "system/fs.h"
#include "system/process.h"
#include "system/test_support.h"
#include "updates/install.h"
#include "updates/state.h"
#include "updates/tests/feed.h"
#include "updates/tests/signing.h"

namespace {

namespace fs = std::filesystem;
namespace up = quorbelin::desktop::updates;
namespace process = quorbelin::system::process;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The peak resident memory of this process since it started its program. Not getrusage's maximum,
// which keeps the peak of the process it was forked from (this benchmark holding the package).
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// In the child: one whole check, as the person's "Check for updates" runs it. Prints the time, the
// events sent, the state it ended in and the peak memory.
int run_check(const std::string& feed, const std::string& key, const std::string& appimage, const std::string& tmp) {
  setenv("APPIMAGE", appimage.c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  up::App app;
  app.origin = up::Origin{.host = feed, .release_key = key, .package_format = "appimage", .version = "1.0.0"};
  size_t events = 0;
  std::string last;
  app.emit = [&](const up::UpdateStatus& status) {
    ++events;
    if (std::holds_alternative<up::Ready>(status.state)) last = "ready";
    if (auto* failed = std::get_if<up::Failed>(&status.state)) last = failed->message;
  };
  up::Updates updates;
  auto start = Clock::now();
  updates.check(app, true);
  double ms = ms_since(start);
  std::printf("%f %zu %f %s\n", ms, events, peak_mib(), last.c_str());
  // With the AppImage's folder gone the check ends right after the verified download, the install
  // failing at its first step.
  bool as_expected = fs::exists(fs::path(appimage).parent_path()) ? last == "ready" : last.starts_with("Could not replace ");
  if (!as_expected) std::fprintf(stderr, "the check ended with: %s\n", last.c_str());
  return as_expected ? 0 : 1;
}

size_t write_to(char* data, size_t size, size_t count, void* fd) {
  return quorbelin::system::fs::write_all(*static_cast<int*>(fd), std::string_view(data, size * count)) ? size * count : 0;
}

// In the child: the same package with libcurl alone, into a file that is flushed at the end.
int run_bare(const std::string& url, const std::string& path) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  CURLcode code = curl_easy_perform(curl);
  bool flushed = ::fsync(fd) == 0 && ::close(fd) == 0;
  double ms = ms_since(start);
  curl_easy_cleanup(curl);
  std::printf("%f 0 %f ok\n", ms, peak_mib());
  return code == CURLE_OK && flushed ? 0 : 1;
}

struct Taken {
  double ms = 0, peak = 0;
  size_t events = 0;
};

std::optional<Taken> child(const std::vector<std::string>& args, std::string& why) {
  process::Command command(fs::read_symlink("/proc/self/exe").string());
  command.append(args);
  auto run = process::run(command, {.timeout = std::chrono::minutes(10)});
  if (!run) return why = run.error().message, std::nullopt;
  if (!run->status.success()) return why = run->out_text() + run->err_text(), std::nullopt;
  Taken t;
  std::istringstream(run->out) >> t.ms >> t.events >> t.peak;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--check") return run_check(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && std::string(argv[1]) == "--bare") return run_bare(argv[2], argv[3]);

  quorbelin::bench::Report report("bench_update_check");
  up::testing::Feed feed;
  up::testing::TestKey key = up::testing::make_key();
  quorbelin::system::testing::TempDir temp;

  struct Size {
    const char* name;
    size_t bytes;
    std::vector<double> check_ms, verified_ms, bare_ms, sha256_ms, peak, events;
  } sizes[] = {{"16 MiB", 16u << 20, {}, {}, {}, {}, {}, {}}, {"256 MiB", 256u << 20, {}, {}, {}, {}, {}, {}}};
  int round = 0;
  for (Size& size : sizes) {
    std::string asset = "Quorbelin-2.0.0-x86_64.AppImage";
    std::string package = "#!/bin/sh\nexit 0\n";
    package.reserve(size.bytes);
    for (uint32_t x = 1; package.size() < size.bytes;) {
      x = x * 1664525u + 1013904223u;  // bytes that do not compress, as a real package's do not
      package.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    up::install::Sha256 sha;
    sha.update(package);
    std::string url = feed.url() + "/files/" + asset;
    feed.set_manifest(up::testing::manifest("v2.0.0", asset, url, "sha256:" + sha.hex(),
                                            key.sign(package, "version:2.0.0 file:" + asset)));
    feed.set_package(asset, package);

    for (int run = 0; run < kRuns; ++run) {
      fs::path folder = temp / std::to_string(++round);
      fs::create_directories(folder / "tmp");
      fs::path appimage = folder / "Quorbelin-1.0.0-x86_64.AppImage";
      quorbelin::system::testing::write_script(appimage, "exit 0");
      std::string why;
      auto bare = child({"--bare", url, (folder / "bare.download").string()}, why);
      if (!bare) return report.failed(std::string("bare download of ") + size.name, why), report.finish();
      auto check = child({"--check", feed.url(), key.public_text(), appimage.string(), (folder / "tmp").string()}, why);
      if (!check) return report.failed(std::string("check of ") + size.name, why), report.finish();
      auto verified = child({"--check", feed.url(), key.public_text(), (folder / "gone" / appimage.filename()).string(),
                             (folder / "tmp").string()}, why);
      if (!verified) return report.failed(std::string("verified download of ") + size.name, why), report.finish();
      auto hashing = Clock::now();
      up::install::Sha256 alone;
      alone.update(package);
      (void)alone.hex();
      size.sha256_ms.push_back(ms_since(hashing));
      size.verified_ms.push_back(verified->ms);
      size.bare_ms.push_back(bare->ms);
      size.check_ms.push_back(check->ms);
      size.peak.push_back(check->peak);
      size.events.push_back(static_cast<double>(check->events));
      fs::remove_all(folder);
    }
  }
  Size& small = sizes[0];
  Size& big = sizes[1];
  report.beside("check of a 256 MiB package to its verified download (hash, signature, file)", "ms", big.verified_ms,
                "bare libcurl download to disk", big.bare_ms, quorbelin::bench::Goal::at_most(1.25));
  // SHA-256 is one sequential pass (no SHA instructions on many machines): the check, whose hashes
  // run beside the transfer, cannot end sooner than it.
  report.beside("SHA-256 of the 256 MiB package alone, in memory", "ms", big.sha256_ms, "bare libcurl download to disk",
                big.bare_ms);
  // The install writes the package a second time beside the AppImage, flushes it and reads it back.
  report.beside("whole check of a 256 MiB package, with the install", "ms", big.check_ms, "bare libcurl download to disk",
                big.bare_ms);
  report.beside("peak memory of the check, 256 MiB package", "MiB", big.peak, "16 MiB package", small.peak,
                quorbelin::bench::Goal::at_most(1.1));
  report.figure("update-status events, 256 MiB package", "events", big.events, quorbelin::bench::Goal::at_most_in_every_run(110));
  report.figure("update-status events, 16 MiB package", "events", small.events, quorbelin::bench::Goal::at_most_in_every_run(110));
  return report.finish();
}
