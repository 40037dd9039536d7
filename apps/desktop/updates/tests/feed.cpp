/*
 * Plays the update host for tests: a real HTTP server on the loopback address that answers from an
 * in-memory table of paths. A test fills the table with a manifest and packages, each stored with
 * a way to serve it, and points the updater at the feed's address. The handler looks the path up
 * under the lock, then answers whole, slowly, cut short, stalled or with an error status. The
 * paths asked for are kept, so a test can also see what was requested.
 */
#include "updates/tests/feed.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"

namespace quorbelin::desktop::updates::testing {

// The handler runs on the server's threads while the test changes the table from its own, so
// `mutex` guards `files` and `requests`. `closing` is atomic because a stalled reply polls it
// without the lock.
struct Feed::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  // Keyed by the request path with its leading slash, such as "/latest.json".
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, Serve>> files;
  std::vector<std::string> requests;
  std::atomic<bool> closing{false};

  // Holds the lock only for the lookup, since the providers below run after this returns. Each
  // provider keeps its own reference to the bytes, so replacing an entry midway leaves a reply
  // under way intact.
  void serve(const std::string& path, httplib::Response& res) {
    std::shared_ptr<const std::string> bytes;
    // An unknown path keeps this value, so the null `bytes` is never read.
    Serve how = Serve::NotFound;
    {
      std::lock_guard lock(mutex);
      // Noted before the lookup, so requests that end in 404 are listed too.
      requests.push_back(path);
      if (auto it = files.find(path); it != files.end()) std::tie(bytes, how) = it->second;
    }
    switch (how) {
      case Serve::NotFound: res.status = 404; return;
      case Serve::ServerError: res.status = 500; return;
      case Serve::Whole:
        // Sent from the one copy the feed holds, so that a large package is never copied per request.
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   return sink.write(bytes->data() + offset, std::min<size_t>(length, 1 << 20));
                                 });
        return;
      case Serve::CutHalf:
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // The full length was announced, so giving up here leaves the
                                   // client short: of 10 bytes it gets 5.
                                   if (offset >= bytes->size() / 2) return false;
                                   sink.write(bytes->data() + offset, std::min(length, bytes->size() / 2 - offset));
                                   return true;
                                 });
        return;
      case Serve::Slow:
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // At most 16 KiB every 20 ms: 1 MiB takes 64 pieces, at least
                                   // 1.28 s.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return sink.write(bytes->data() + offset, std::min<size_t>(length, 16384));
                                 });
        return;
      case Serve::Stall:
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [this, bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset < bytes->size() / 2)
                                     return sink.write(bytes->data() + offset, std::min(length, bytes->size() / 2 - offset));
                                   // Holds the connection open without sending until the client
                                   // leaves or the feed closes.
                                   while (!closing && sink.is_writable())
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 });
        return;
      case Serve::NoLength:
      case Serve::CutHalfNoLength: {
        size_t end = how == Serve::NoLength ? bytes->size() : bytes->size() / 2;
        bool cut = how == Serve::CutHalfNoLength;
        // Chunked, so no Content-Length is sent and the client cannot know the total.
        res.set_chunked_content_provider("application/octet-stream",
                                         [bytes, end, cut](size_t offset, httplib::DataSink& sink) {
                                           if (offset >= end) {
                                             // Ending without `done` omits the closing chunk,
                                             // which is how the client can tell a cut from a
                                             // complete body.
                                             if (cut) return false;
                                             sink.done();
                                             return true;
                                           }
                                           sink.write(bytes->data() + offset, std::min<size_t>(end - offset, 65536));
                                           return true;
                                         });
        return;
      }
    }
  }
};

Feed::Feed() : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req.path, res); });
  // Bound before the thread starts, so the port is already known when `url` is called.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // A server stopped before it listens would listen on regardless.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Feed::~Feed() {
  // Set before the stop: a stalled reply would otherwise keep its worker busy, and the join would
  // wait on it.
  impl_->closing = true;
  impl_->server.stop();
  impl_->thread.join();
}

std::string Feed::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Feed::set_manifest(std::string text, Serve how) {
  std::lock_guard lock(impl_->mutex);
  impl_->files["/latest.json"] = {std::make_shared<const std::string>(std::move(text)), how};
}

void Feed::set_package(const std::string& name, std::string bytes, Serve how) {
  std::lock_guard lock(impl_->mutex);
  impl_->files["/files/" + name] = {std::make_shared<const std::string>(std::move(bytes)), how};
}

std::vector<std::string> Feed::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// An empty digest, signature, body or withdrawn list leaves its key out altogether, so a test can
// offer a release that lacks it.
std::string manifest(const std::string& tag, const std::string& asset_name, const std::string& url,
                     const std::string& digest, const std::string& signature, const std::string& body,
                     const std::vector<std::string>& withdrawn) {
  Json asset = {{"name", asset_name}, {"browser_download_url", url}};
  if (!digest.empty()) asset["digest"] = digest;
  if (!signature.empty()) asset["signature"] = signature;
  Json release = {{"tag_name", tag}, {"assets", Json::array({asset})}};
  if (!body.empty()) release["body"] = body;
  if (!withdrawn.empty()) release["withdrawn"] = withdrawn;
  return release.dump();
}

}  // namespace quorbelin::desktop::updates::testing
