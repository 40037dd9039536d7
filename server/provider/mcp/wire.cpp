/*
 * Reads bounded lines from a descriptor, connects to loopback ports and extracts the port from an
 * endpoint object. `Lines` reads in chunks and keeps what follows a line for the next call, so one
 * object must serve a descriptor throughout. Each failed call records its reason, which the next
 * call resets.
 */
#include "provider/mcp/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "system/os_error.h"

namespace quorbelin::provider::mcp::wire {

std::optional<std::string> Lines::next(size_t max) {
  stop_ = Stop::None;
  for (;;) {
    // Resumes where the last search ended: after 8192 bytes without a newline only the new bytes
    // are searched.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max) return stop(Stop::TooLong);
      if (!utf8::is_valid(line)) return stop(Stop::NotText);
      return line;
    }
    scanned_ = buf_.size();
    // Stops an unfinished line from growing without end: the buffer exceeds `max` by at most one
    // chunk. The bytes stay buffered.
    if (buf_.size() > max) return stop(Stop::TooLong);
    if (eof_) {
      if (buf_.empty()) return stop(Stop::End);
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!utf8::is_valid(line)) return stop(Stop::NotText);
      return line;
    }
    if (deadline_) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return stop(Stop::TimedOut);
      pollfd wait{fd_, POLLIN, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return stop(Stop::Failed);
      if (ready == 0) continue;  // the deadline is checked again above
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN is what a read gives when the limit from `set_read_limit` runs out.
      return stop(errno == EAGAIN || errno == EWOULDBLOCK ? Stop::TimedOut : Stop::Failed);
    }
    if (n == 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<size_t>(n));
  }
}

void set_read_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<system::process::Fd> connect_loopback(uint16_t port,
                                             std::optional<std::chrono::milliseconds> refused_retry) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (int attempt = 0;; ++attempt) {
    // Each attempt takes a new socket, as one whose connect failed cannot be reused portably.
    system::process::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(system::last_os_error());
    int rc;
    do rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return sock;
    int error = errno;
    // Only the first refusal is retried; a second one, or another error, is returned.
    if (error == ECONNREFUSED && refused_retry && attempt == 0) {
      std::this_thread::sleep_for(*refused_retry);
      continue;
    }
    errno = error;
    return fail(system::last_os_error());
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !utf8::is_valid(text.str())) return std::nullopt;
  return text.str();
}

std::optional<uint16_t> port_of(const Json& endpoint) {
  if (!endpoint.is_object()) return std::nullopt;
  auto port = endpoint.find("port");
  if (port == endpoint.end()) return std::nullopt;
  if (port->is_number_unsigned() && port->get<uint64_t>() <= 65535)
    return static_cast<uint16_t>(port->get<uint64_t>());
  // Covers values stored as signed integers, which the unsigned test misses. 65536 fails both
  // tests, and 8080.0 is a float, so neither gives a port.
  if (port->is_number_integer() && port->get<int64_t>() >= 0 && port->get<int64_t>() <= 65535)
    return static_cast<uint16_t>(port->get<int64_t>());
  return std::nullopt;
}

}  // namespace quorbelin::provider::mcp::wire
