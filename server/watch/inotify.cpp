#include "watch/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "system/os_error.h"

namespace quorbelin::watch {
namespace stdfs = std::filesystem;

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool at_or_below(const stdfs::path& path, const stdfs::path& dir) {
  const auto& p = path.native();
  const auto& d = dir.native();
  return p == d || (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/');
}
}  // namespace

struct Inotify::State {
  int fd = -1;    // the inotify instance
  int wake = -1;  // an eventfd that tells the reader to stop
  std::mutex handler_mutex;  // the handler is called by the reader and by inject
  Handler handler;
  std::thread reader;
  mutable std::mutex mutex;  // guards watches
  std::unordered_map<int, stdfs::path> watches;
  std::atomic<bool> reading{false};  // from before a read until what it read is handed on

  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  std::optional<stdfs::path> folder(int wd) const {
    std::lock_guard lock(mutex);
    auto it = watches.find(wd);
    if (it == watches.end()) return std::nullopt;
    return it->second;
  }

  // A folder moved away keeps its watches under its old path: drop them and everything below.
  void forget(const stdfs::path& dir) {
    std::lock_guard lock(mutex);
    for (auto it = watches.begin(); it != watches.end();) {
      if (at_or_below(it->second, dir)) {
        ::inotify_rm_watch(fd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void hand_on(Instant at, WatchItem item) {
    std::lock_guard lock(handler_mutex);
    if (handler) handler(at, std::move(item));
  }

  void dispatch(const inotify_event& e, Instant at) {
    if (e.mask & IN_Q_OVERFLOW) {
      hand_on(at, WatchEvent{.rescan = true});
      return;
    }
    if (e.mask & IN_IGNORED) {
      std::lock_guard lock(mutex);
      watches.erase(e.wd);
      return;
    }
    if (e.len == 0) return;  // about a watched folder itself: its parent's watch reports it
    auto dir = folder(e.wd);
    if (!dir) return;
    stdfs::path path = *dir / e.name;
    EventKind kind = EventKind::Other;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) kind = EventKind::Create;
    else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) kind = EventKind::Remove;
    else if (e.mask & (IN_MODIFY | IN_ATTRIB)) kind = EventKind::Modify;
    if ((e.mask & IN_MOVED_FROM) && (e.mask & IN_ISDIR)) forget(path);
    hand_on(at, WatchEvent{.kind = kind, .paths = {std::move(path)}});
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        hand_on(clock::now(), system::last_os_error());
        break;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      reading = true;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        reading = false;
        if (errno == EINTR || errno == EAGAIN) continue;
        hand_on(clock::now(), system::last_os_error());
        break;
      }
      Instant at = clock::now();
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
        dispatch(*e, at);
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      reading = false;
    }
    std::lock_guard lock(handler_mutex);
    handler = nullptr;  // whoever waits on what the handler feeds learns that nothing more comes
  }
};

Result<std::shared_ptr<Inotify>> Inotify::create(Handler handler) {
  auto state = std::make_shared<State>();
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return fail(system::last_os_error());
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return fail(system::last_os_error());
  state->handler = std::move(handler);
  try {
    state->reader = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return fail(system::os_error_text(e.code().value()));
  }
  return std::shared_ptr<Inotify>(new Inotify(std::move(state)));
}

Inotify::Inotify(std::shared_ptr<State> state) : state_(std::move(state)) {}

Inotify::~Inotify() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake, &one, sizeof one);
  if (state_->reader.get_id() == std::this_thread::get_id())
    state_->reader.detach();  // destroyed from the handler: the reader ends once it returns
  else
    state_->reader.join();
}

Status Inotify::add_watch(const stdfs::path& dir) {
  // Locked before the watch exists, so the reader cannot see its first event before its path.
  std::lock_guard lock(state_->mutex);
  int wd = ::inotify_add_watch(state_->fd, dir.c_str(), kMask);
  if (wd < 0) return fail(system::last_os_error());
  state_->watches[wd] = dir;
  return {};
}

void Inotify::inject(WatchItem item) { state_->hand_on(clock::now(), std::move(item)); }

bool Inotify::idle() const {
  // The queue first: an event read before it was found empty was read after `reading` went up.
  int queued = 0;
  if (::ioctl(state_->fd, FIONREAD, &queued) < 0) return false;
  return queued == 0 && !state_->reading;
}

std::vector<stdfs::path> Inotify::watched() const {
  std::lock_guard lock(state_->mutex);
  std::vector<stdfs::path> out;
  for (const auto& [wd, path] : state_->watches) out.push_back(path);
  return out;
}

}  // namespace quorbelin::watch
