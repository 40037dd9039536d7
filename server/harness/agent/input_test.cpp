#include "harness/agent/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quorbelin::harness::agent::input {
namespace {

// A pipe that holds `bytes`, its writing end closed: what a reader sees once the application has
// written everything and closed the bridge's input.
struct Written {
  int fds[2] = {-1, -1};
  explicit Written(const std::string& bytes) {
    EXPECT_EQ(::pipe(fds), 0);
    // Bigger than one read, smaller than the pipe.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
  }
  ~Written() { ::close(fds[0]); }
  int fd() const { return fds[0]; }
};

// Every value `forward` sends, until the channel closes.
std::vector<Json> forwarded(Lines& lines) {
  auto [to, from] = channel::unbounded<Json>();
  forward(lines, std::move(to));
  std::vector<Json> out;
  while (auto value = from.try_recv()) out.push_back(std::move(*value));
  EXPECT_EQ(from.try_recv().error(), channel::RecvError::Disconnected)
      << "forward drops its sender when it stops";
  return out;
}

TEST(BridgeInput, LinesBehindTheRequestInTheSameBufferStillReachTheAgent) {
  std::string request = "{\"text\":\"" + std::string(10000, 'x') + "\"}";  // longer than one read
  Written input(request + "\n{\"type\":\"steer\"}\r\nhello\n\n[1,2]\n{\"type\":\"compact\"}");
  Lines lines(input.fd());
  EXPECT_EQ(lines.next(), request + "\n");
  EXPECT_EQ(forwarded(lines),
            (std::vector<Json>{{{"type", "steer"}}, Json::array({1, 2}), {{"type", "compact"}}}))
      << "\"\\r\" before the line end dropped, a line that is not JSON skipped, the last line without its "
         "end kept";
}

TEST(BridgeInput, ALineThatIsNotUtf8EndsTheInput) {
  Written input("{\"type\":\"steer\"}\n\"\xff\"\n{\"type\":\"compact\"}\n");
  Lines lines(input.fd());
  EXPECT_EQ(forwarded(lines), (std::vector<Json>{{{"type", "steer"}}}));
}

TEST(BridgeInput, NothingToReadGivesNoLine) {
  Written empty("");
  Lines lines(empty.fd());
  EXPECT_EQ(lines.next(), std::nullopt);
  Written partial("{}");
  Lines rest(partial.fd());
  EXPECT_EQ(rest.next(), "{}");
  EXPECT_EQ(rest.next(), std::nullopt);
}

TEST(BridgeInput, ForwardStopsWhenTheAgentIsGone) {
  Written input("1\n2\n3\n");
  Lines lines(input.fd());
  auto [to, from] = channel::unbounded<Json>();
  { auto gone = std::move(from); }
  forward(lines, std::move(to));
  EXPECT_EQ(lines.next(), "2\n") << "the first failed send ends the reader";
}

}  // namespace
}  // namespace quorbelin::harness::agent::input
