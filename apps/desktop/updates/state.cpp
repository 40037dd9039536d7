#include "updates/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/record.h"
#include "logging/core/log.h"
#include "system/http.h"
#include "system/os_error.h"
#include "system/process.h"
#include "updates/download.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/release.h"

namespace quorbelin::json {

using namespace ::quorbelin::desktop::updates;

template <>
struct RecordInfo<Idle> {
  static constexpr std::string_view name = "UpdateIdle";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<Checking> {
  static constexpr std::string_view name = "UpdateChecking";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<UpToDate> {
  static constexpr std::string_view name = "UpdateUpToDate";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<Available> {
  static constexpr std::string_view name = "UpdateAvailable";
  static constexpr auto fields = std::make_tuple(required("version", &Available::version));
};
template <>
struct RecordInfo<Downloading> {
  static constexpr std::string_view name = "UpdateDownloading";
  static constexpr auto fields =
      std::make_tuple(required("version", &Downloading::version), required("downloaded", &Downloading::downloaded),
                      required("total", &Downloading::total));
};
template <>
struct RecordInfo<Ready> {
  static constexpr std::string_view name = "UpdateReady";
  static constexpr auto fields = std::make_tuple(required("version", &Ready::version));
};
template <>
struct RecordInfo<Failed> {
  static constexpr std::string_view name = "UpdateFailed";
  static constexpr auto fields = std::make_tuple(required("message", &Failed::message));
};
template <>
struct UnionInfo<UpdateState> {
  static constexpr std::string_view name = "UpdateState";
  static constexpr std::string_view tag_key = "status";
  static constexpr std::array<std::string_view, 7> tags{"idle",        "checking", "upToDate", "available",
                                                        "downloading", "ready",    "failed"};
};
template <>
struct RecordInfo<UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::make_tuple(
      required("currentVersion", &UpdateStatus::current_version), required("canInstall", &UpdateStatus::can_install),
      required("state", &UpdateStatus::state), required("notes", &UpdateStatus::notes));
};
template <>
struct RecordInfo<Busy> {
  static constexpr std::string_view name = "RestartBusy";
  static constexpr auto fields = std::make_tuple(required("running", &Busy::running));
};
template <>
struct RecordInfo<NothingReady> {
  static constexpr std::string_view name = "RestartNothingReady";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordInfo<Restarting> {
  static constexpr std::string_view name = "RestartRestarting";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct UnionInfo<RestartResult> {
  static constexpr std::string_view name = "RestartResult";
  static constexpr std::string_view tag_key = "result";
  static constexpr std::array<std::string_view, 3> tags{"busy", "nothingReady", "restarting"};
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::desktop::updates::UpdateState);
QUORBELIN_RECORD_DEF(quorbelin::desktop::updates::UpdateStatus);
QUORBELIN_RECORD_DEF(quorbelin::desktop::updates::RestartResult);

namespace quorbelin::desktop::updates {

namespace fs = std::filesystem;
namespace http = system::http;

namespace {

constexpr std::string_view kTarget = "quorbelin_lib::updates::state";

// A failure of one step, carrying the sentence for the person.
struct Stop {
  std::string message;
};

bool is_loopback(const sockaddr& peer) {
  if (peer.sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr) >> 24) == 127;
  if (peer.sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// A request of the update machinery: its user agent, its time limit for the whole exchange, and
// the transport rule. Releases travel over HTTPS; plain HTTP only ever reaches this computer (the
// tests' loopback host), checked on the connection itself.
Result<http::Request> agent(const App& app, std::string url, std::chrono::milliseconds limit) {
  http::Request request{.method = "GET", .url = std::move(url),
                        .headers = {{"User-Agent", fmt::format("Quorbelin/{}", app.origin.version)}}, .limit = limit};
  if (request.url.starts_with("http://")) {
    std::string origin = http::origin(request.url).value_or("");
    std::string_view host = std::string_view(origin).substr(std::min(origin.size(), size_t{7}));
    host = host.substr(0, host.rfind(':'));
    if (host != "localhost" && host != "[::1]" && !host.starts_with("127."))
      return fail(fmt::format("{} is not an https:// address", request.url));
    request.allow_peer = [](const sockaddr& peer) { return is_loopback(peer); };
  } else if (!request.url.starts_with("https://")) {
    return fail(fmt::format("{} is not an https:// address", request.url));
  }
  if (auto refused = http::check(request)) return fail(std::move(*refused));
  return request;
}

std::string answered(long status) { return fmt::format("the server answered {}", http::status_text(status)); }

// A name safe to stand in a folder: no separators, no NUL.
std::string plain_name(std::string text) {
  for (char& c : text)
    if (c == '/' || c == '\0') c = '_';
  return text;
}

// No check result is on show: nothing yet, up to date, or failed.
bool settled(const std::optional<UpdateState>& state) {
  return !state || std::holds_alternative<Idle>(*state) || std::holds_alternative<UpToDate>(*state) ||
         std::holds_alternative<Failed>(*state);
}
bool checking(const std::optional<UpdateState>& state) { return state && std::holds_alternative<Checking>(*state); }

// The private folder a download goes into: made fresh (0700) in the temporary folder, so that no
// other user of the computer can place or swap the file, and removed with everything in it.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    std::string pattern = (temp_folder() / "quorbelin-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(system::last_os_error());
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

std::optional<UpdateState> Updates::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Updates::set(const App& app, UpdateState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
  }
  if (!app.emit) return;
  try {
    app.emit(status(app));
  } catch (const std::exception&) {
    // A window that cannot take the event misses it; the state is stored all the same.
  }
}

UpdateStatus Updates::status(const App& app) const {
  UpdateStatus out;
  out.current_version = app.origin.version;
  out.can_install = install::can_install(app.origin);
  out.state = state().value_or(Idle{});
  std::lock_guard lock(notes_mutex_);
  out.notes = notes_;
  return out;
}

std::optional<Updates::Time> Updates::last_check() const {
  std::lock_guard lock(last_check_mutex_);
  return last_check_;
}

void Updates::set_notes(std::optional<std::string> notes) {
  std::lock_guard lock(notes_mutex_);
  notes_ = std::move(notes);
}

RestartResult Updates::restart(const App& app, bool force) {
  auto current = state();
  if (!current || !std::holds_alternative<Ready>(*current)) return NothingReady{};
  size_t running = app.running_turns ? app.running_turns() : 0;
  if (!force && running > 0) return Busy{running};
  if (app.request_restart) app.request_restart();
  return Restarting{};
}

void Updates::check(const App& app, bool user_asked) {
  if (user_asked) user_asked_.store(true);
  if (running_.exchange(true)) {
    // Another check runs: it sees the request and reports to the person, so they see it working.
    if (user_asked && settled(state())) set(app, Checking{});
    return;
  }
  // A request that came after the running pass took its flag gets a pass of its own before the
  // check lets go; `running` is dropped first, so a request arriving meanwhile either finds it free
  // and runs itself or finds the flag read here.
  do {
    struct Release {
      std::atomic<bool>& running;
      std::atomic<bool>& asked;
      ~Release() {
        if (std::uncaught_exceptions() > 0) asked.store(false);
        running.store(false);
      }
    } claim{running_, user_asked_};
    pass(app);
  } while (user_asked_.load() && !running_.exchange(true));
}

void Updates::fail_before_decision(const App& app, const std::string& message) {
  log_warning(kTarget, "update check failed: {}", message);
  bool asked = user_asked_.exchange(false);
  // "checking" on show means a person waits for this outcome, whoever started the check.
  if (asked || checking(state())) set(app, Failed{message});
}

void Updates::fail_after_decision(const App& app, const std::string& version, const std::string& message) {
  log_warning(kTarget, "update {} failed: {}", version, message);
  set(app, Failed{message});
}

void Updates::pass(const App& app) {
  {
    std::lock_guard lock(last_check_mutex_);
    last_check_ = app.origin.now();
  }
  if (auto current = state(); current && std::holds_alternative<Ready>(*current)) {
    // The installed update waits for the restart; a request meanwhile has been answered by it.
    user_asked_.store(false);
    return;
  }
  if (user_asked_.load()) set(app, Checking{});

  // The manifest.
  auto request = agent(app, app.origin.host + "/latest.json", app.manifest_limit);
  if (!request) return fail_before_decision(app, "Could not reach the update server: " + request.error());
  std::string body;
  bool too_long = false;
  request->on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > release::kManifestLimit) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  long status = 0;
  request->on_head = [&](const http::Response& head) {
    status = head.status;
    return status < 400;
  };
  auto reply = http::send(*request);
  if (!reply) return fail_before_decision(app, "Could not reach the update server: " + reply.error());
  if (status >= 400) return fail_before_decision(app, "Could not reach the update server: " + answered(status));
  if (too_long)
    return fail_before_decision(
        app, fmt::format("The update server sent an unreadable release:the release is larger than {} bytes",
                         release::kManifestLimit));
  auto manifest = release::parse_manifest(body);
  if (!manifest) return fail_before_decision(app, "The update server sent an unreadable release:" + manifest.error());

  // The decision.
  const std::string version = release::version_of(manifest->tag_name);
  bool offered = release::offered(*manifest, app.origin.version);
  bool asked = user_asked_.exchange(false);
  if (!offered) {
    auto current = state();
    if (asked || settled(current) || checking(current)) set(app, UpToDate{});
    return;
  }
  set_notes(release::notes_of(*manifest));
  if (!install::can_install(app.origin)) return set(app, Available{version});

  auto fail = [&](const std::string& message) { fail_after_decision(app, version, message); };
  const release::Asset* asset = release::choose_asset(*manifest);
  if (!asset) return fail("The release has no download for this system.");
  auto published = release::published_sha256(*asset);
  if (!published) return fail("The release does not publish this download's checksum.");
  if (!asset->signature) return fail("The release does not publish this download's signature.");
  auto signature = minisign::parse_signature(*asset->signature);
  if (!signature) return fail("The release has an unreadable signature: " + signature.error());
  auto key = minisign::parse_public_key(app.origin.release_key);
  if (!key) return fail(key.error());
  auto verifier = minisign::Verifier::start(*key, *signature);
  if (!verifier) return fail("The release has an unusable signature: " + verifier.error());
  // The signature names what it signs; a feed cannot offer one release's signed file as another.
  if (signature->trusted_comment != fmt::format("version:{} file:{}", version, asset->name))
    return fail("The release's signature is for another file or version.");

  set(app, Downloading{version, 0, std::nullopt});
  auto download = agent(app, asset->browser_download_url, app.download_limit);
  if (!download) return fail("The download did not start: " + download.error());
  download->read_size = 512 * 1024;  // libcurl's largest
  auto folder = PrivateFolder::make();
  if (!folder) return fail("Could not save the download: " + folder.error());
  std::string url_name = asset->browser_download_url.substr(asset->browser_download_url.rfind('/') + 1);
  fs::path file = folder->path() / plain_name(fmt::format("quorbelin-{}-{}", version, url_name));
  system::process::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("Could not save the download: " + system::last_os_error());

  install::Sha256 sha256;
  DigestingWriter out(fd.get(), {[&](std::string_view bytes) { sha256.update(bytes); },
                                 [&](std::string_view bytes) { verifier->update(bytes); }});
  std::optional<uint64_t> total;
  uint64_t downloaded = 0, reported = 0, step = kUnknownLengthStep;
  bool started = false;
  std::optional<std::string> stopped;  // why the transfer was given up from this side
  download->on_head = [&](const http::Response& head) {
    started = true;
    if (head.status >= 400) {
      stopped = "The download did not start: " + answered(head.status);
      return false;
    }
    if (auto length = head.header("Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    if (total) step = std::max<uint64_t>(*total / 100, 1);
    return true;
  };
  download->on_body = [&](std::string_view piece) {
    // A piece may pass several steps (pieces are large, a small package's steps are not): each
    // step is reported where it ends.
    while (!piece.empty()) {
      std::string_view part = piece.substr(0, step - downloaded % step);
      if (auto written = out.write(part); !written) {
        stopped = "Could not save the download: " + written.error();
        return false;
      }
      downloaded += part.size();
      piece.remove_prefix(part.size());
      if (downloaded / step != reported / step) {
        reported = downloaded;
        set(app, Downloading{version, downloaded, total});
      }
    }
    return true;
  };
  auto got = http::send(*download);
  if (stopped) return fail(*stopped);
  if (!got) return fail((started ? "The download stopped: " : "The download did not start: ") + got.error());
  if (auto written = out.finish(); !written) return fail("Could not save the download: " + written.error());
  // Not flushed: the file lives only until the install, which reads it back into a copy that is
  // flushed and checked against the digest taken here, so nothing of it needs to survive a crash.
  if (!fd.close()) return fail("Could not save the download: " + system::last_os_error());

  std::string digest = sha256.hex();
  if (!release::digest_matches(digest, *published)) return fail("The download does not match its checksum.");
  if (!verifier->finish()) return fail("The download is not signed with Quorbelin's release key.");
  if (auto installed = install::install(file, digest); !installed) return fail(installed.error());
  set(app, Ready{version});
}

}  // namespace quorbelin::desktop::updates
