// The OpenCode bridge: this application run as a short-lived helper ("--opencode-bridge") that
// carries one OpenCode turn. It reads the request line on standard input, starts `opencode serve`
// on the loopback address with a fresh password, opens or resumes the session, configures it,
// sends the prompt, relays the session's events as lines on standard output and forwards the
// application's steering and answers until the session's execution has ended. Then the server is
// killed and the process ends: 0 when the turn ended (or its session was found lost), 1 after one
// "bridge.error" line.
//
// Threads: main (the turn loop, the only reader of the Msg channel), the standard-input reader,
// the server's two output readers, the event relay and sometimes the command-list fetch. They
// share only the channel and standard output, whose lock keeps each event line whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/opencode/protocol.h"
#include "system/process.h"

namespace quorbelin::provider::opencode::bridge {

// How long the bridge waits for things that may never come; tests shorten them.
struct Timing {
  // For the server's "server listening on" line.
  std::chrono::milliseconds start_wait{30'000};
  // For a non-empty command list, asked for every 100 ms.
  std::chrono::milliseconds command_poll{3'000};
  // For each whole HTTP exchange other than the event stream.
  std::chrono::milliseconds request_limit{30'000};
};

// One item for the turn loop.
struct Msg {
  struct Input { std::string line; };           // a line of standard input, without its line end
  struct Delivered { std::string inbox_id; };   // the server delivered a queued message
  struct Done {};                               // the session's execution ended
  struct Compacting { bool running = false; };  // an automatic compaction started or ended
  struct Closed {};                             // the server's event stream ended
  std::variant<Input, Delivered, Done, Compacting, Closed> value;
};

// The many-to-one channel into the turn loop: its sends never wait.
using Sender = channel::Sender<Msg>;
using Receiver = channel::Receiver<Msg>;

// Writes `value` as one event line (compact JSON, keys in ascending order) to standard output and
// flushes; failures are ignored.
void emit(const Json& value);
// Writes "opencode bridge: <text>" as one line to standard error; failures are ignored.
void log_error(std::string_view text);

// The outcome of one HTTP exchange, before it is judged.
struct Exchange {
  std::optional<std::string> failure;  // the client's text when no reply came
  long status = 0;
  std::string body;
};

// The reply's JSON value, or "OpenCode request <label> failed: …" / "OpenCode refused <label>
// (<status> <reason>): <detail>". A success status with a body that is neither empty nor JSON is a
// refusal too: the server answered with something that is not its API (its web page, for a route
// it lacks), and taking that as success would run the turn without what was asked.
Result<Json> read(std::string_view label, const Exchange& exchange);

// An id put into a URL path as one segment: everything but letters, digits, "-", "_" and "~"
// percent-encoded, so that "/", "?", "#" or dots inside it cannot reach another route.
std::string segment(std::string_view id);

// Talking to one server. Copies are independent and may be used on different threads.
struct Api {
  std::string base_url;       // the address the server printed, without trailing "/"
  std::string authorization;  // "Basic " + base64("opencode:" + password)
  std::chrono::milliseconds limit{30'000};

  static Api make(std::string_view address, std::string_view password, std::chrono::milliseconds limit);

  // One whole exchange within `limit`; `body` is sent as JSON when given.
  Exchange exchange(std::string_view method, std::string_view path, const Json* body = nullptr) const;
  Result<Json> get(std::string_view path) const;
  Result<Json> post(std::string_view path, const Json& body) const;
  Result<Json> send(std::string_view method, std::string_view path, const Json* body) const;
};

// The running OpenCode server; dropping it kills the server and waits for it.
class Server {
 public:
  // Starts `opencode serve` for the request with `password` and waits up to `wait` for its address.
  static Result<std::unique_ptr<Server>> start(const Request& request, const std::string& password,
                                               std::chrono::milliseconds wait);
  ~Server();
  const std::string& address() const { return address_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Server() = default;
  std::string address_;
  system::process::Child child_;
};

// A fresh server password: two random UUIDs' 32 hexadecimal digits each, joined.
std::string make_password();
// Standard Base64 with "=" fill.
std::string base64(std::string_view bytes);
// The address in a server's output line, taken from after "server listening on"; none when the
// line does not say it.
std::optional<std::string> listening_address(std::string_view line);

// The server's command list, asked for until it is non-empty or `poll` has passed; emits
// "bridge.commands" with the list as received and gives the names. Nothing is emitted when the
// list cannot be fetched.
std::vector<std::string> commands(const Api& api, std::chrono::milliseconds poll);
// {"providerID","id","variant"?} from the request's "provider/model"; none without a "/".
std::optional<Json> model_ref(const Request& request);
// The body of a prompt request.
Json prompt_body(std::string_view text, const std::vector<std::string>& files);

// The event relay's judgement of the stream's lines, apart from the stream so that it can be
// tested and fuzzed: it keeps the session's events, completes tool events, asks for automatic
// compaction and says what the turn loop must hear.
class Relay {
 public:
  // Asks the server to compact the session; an error text when it refused.
  using Compact = std::function<Status()>;
  Relay(std::string session, uint64_t compact_window, Compact compact);

  struct Outcome {
    std::vector<Msg> before;    // sent before the event line is written
    std::optional<Json> event;  // the event line, when the event is relayed
    std::vector<Msg> after;     // sent after it
  };
  // One line of the stream, without its line end.
  Outcome line(std::string_view line);

 private:
  struct Tool {
    std::string name;
    Json input;
  };
  void check_compaction(const Json& data, Outcome& out);
  std::string session_;
  uint64_t window_;
  Compact compact_;
  bool compacting_ = false;
  std::unordered_map<std::string, Tool> tools_;  // by tool part id
};

// Opens the event stream of the session and starts the relay thread; an error text when the
// stream cannot be opened.
Status events(const Api& api, const std::string& session, uint64_t compact_window, const Sender& sender);

// One whole turn; an error text fails it. The server is stopped on every way out.
Status turn(const Request& request, const Sender& sender, Receiver& receiver, const Timing& timing);

// The process: reads the request and runs the turn; the exit code.
int run(const Timing& timing = {});

}  // namespace quorbelin::provider::opencode::bridge
