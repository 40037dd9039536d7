#include "usage/fetch/claude.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/record.h"
#include "logging/core/log.h"
#include "provider/testing.h"
#include "system/test_support.h"

namespace quorbelin::usage::claude {
namespace {

using namespace std::chrono_literals;
using provider::types::AgentKind;
using system::testing::read_file;
using system::testing::write_file;

constexpr std::string_view kToken = "sk-ant-oat01-DISTINCTIVE-7f3a9c";

struct Answer {
  int status = 200;
  std::string body;
  std::optional<std::string> retry_after;
  std::chrono::milliseconds delay{0};
  std::string location;   // a redirect's target
  bool echo = false;      // the body repeats the request's headers
};

// Anthropic's two OAuth endpoints on loopback: each path answers from its own script (the last
// answer repeats) and every request is kept with its headers.
struct FakeAnthropic {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::map<std::string, std::deque<Answer>> script;
  std::vector<std::pair<std::string, httplib::Headers>> seen;

  FakeAnthropic() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.path, req.headers);
        auto& queue = script[req.path];
        if (!queue.empty()) {
          answer = queue.front();
          if (queue.size() > 1) queue.pop_front();
        }
      }
      std::this_thread::sleep_for(answer.delay);
      res.status = answer.status;
      if (answer.retry_after) res.set_header("retry-after", *answer.retry_after);
      if (!answer.location.empty()) res.set_header("Location", answer.location);
      std::string body = answer.body;
      if (answer.echo)
        for (const auto& [name, value] : req.headers) body += name + ": " + value + "\n";
      res.set_content(body, "application/json");
    };
    server.Get("/api/oauth/usage", handle);
    server.Get("/api/oauth/profile", handle);
    server.Get("/elsewhere", handle);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    testing::set_host(origin());
  }
  ~FakeAnthropic() {
    testing::set_host("");
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  void answer(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mutex);
    script[path] = {answers.begin(), answers.end()};
  }
  size_t requests(std::string_view path) {
    std::lock_guard lock(mutex);
    return std::ranges::count(seen, path, [](const auto& s) { return std::string_view(s.first); });
  }
};

// Claude Code's folder in a temporary CLAUDE_CONFIG_DIR, and a PATH where a fake "security" may sit.
struct Signin {
  provider::testing::FakeHost host;
  system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR"};
  std::filesystem::path folder = host.dir / "claude";
  Signin() {
    std::filesystem::create_directories(folder);
    ::setenv("CLAUDE_CONFIG_DIR", folder.c_str(), 1);
  }
  void credentials(std::string_view text) { write_file(folder / ".credentials.json", text); }
  void signed_in(std::optional<uint64_t> expires = {}, std::string_view plan = "pro") {
    Json oauth = {{"accessToken", kToken}, {"subscriptionType", plan}};
    if (expires) oauth["expiresAt"] = *expires;
    credentials(json::write(Json{{"claudeAiOauth", oauth}}));
  }
  // A "security" that keeps its arguments and prints `out`, or runs `body` in full.
  void keychain(std::string_view body) { host.program(host.search / "security", body); }
};

const std::string kUsage = R"({"five_hour":{"utilization":12.5,"resets_at":"2030-01-01T00:00:00Z"},
  "seven_day_opus":{"utilization":40,"resets_at":"soon"},"seven_day":{"utilization":"7"},"other":{"utilization":1}})";
const std::string kProfile = R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})";

// Every error text and answer a case produced, to be searched for the token at the end.
struct Leaks {
  std::vector<std::string> texts;
  void keep(const Fetched& got) {
    texts.push_back(got ? json::to_text(*got) : got.error().message);
  }
  ~Leaks() {
    for (const auto& text : texts) EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
};

TEST(ClaudeUsage, WindowsInTableOrderWithPlanFromTheProfile) {
  Signin signin;
  signin.signed_in();
  FakeAnthropic fake;
  fake.answer("/api/oauth/usage", {{.body = kUsage}});
  fake.answer("/api/oauth/profile", {{.body = kProfile}});
  auto got = usage(types::base_record(AgentKind::Claude));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->windows, (std::vector<UsageWindow>{{"Session (5h)", 12.5, 1893456000000}, {"Weekly · Opus", 40, std::nullopt}}));
  EXPECT_EQ(got->plan, "max 20x");
  EXPECT_TRUE(got->updated_at);
  std::lock_guard lock(fake.mutex);
  ASSERT_EQ(fake.seen.size(), 2u);
  for (const auto& [path, headers] : fake.seen) {
    EXPECT_EQ(headers.find("Authorization")->second, "Bearer " + std::string(kToken)) << path;
    EXPECT_EQ(headers.find("anthropic-beta")->second, "oauth-2025-04-20") << path;
  }
}

TEST(ClaudeUsage, PlanNamesFromTheProfile) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})", "max 20x"},
      {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_pro"}})", "max"},
      {R"({"organization":{"organization_type":"claude_claude_team","rate_limit_tier":"t_+5x"}})", "team +5x"},
      {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"t_+x"}})", "max"},
      {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"t_x"}})", "max"},
      {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"t_4294967296x"}})", "max"},
      {R"({"organization":{"organization_type":"enterprise"}})", "enterprise"},
      {R"({"organization":{"rate_limit_tier":"t_20x"}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [profile, plan] : cases) EXPECT_EQ(plan_from_profile(*json::parse(profile)), plan) << profile;
}

TEST(ClaudeUsage, ProfileIsAskedOnceInSixHoursEvenWhenItFailed) {
  clock::testing::Manual time;
  Signin signin;
  signin.signed_in({}, "pro");
  FakeAnthropic fake;
  fake.answer("/api/oauth/usage", {{.body = "{}"}});
  fake.answer("/api/oauth/profile", {{.status = 500}, {.body = kProfile}});
  EXPECT_EQ(usage(types::base_record(AgentKind::Claude))->plan, "pro") << "a failed profile leaves the stored plan";
  time.advance(6h - 1s);
  EXPECT_EQ(usage(types::base_record(AgentKind::Claude))->plan, "pro");
  EXPECT_EQ(fake.requests("/api/oauth/profile"), 1u);
  time.advance(1s);
  EXPECT_EQ(usage(types::base_record(AgentKind::Claude))->plan, "max 20x");
  EXPECT_EQ(fake.requests("/api/oauth/profile"), 2u);
  EXPECT_EQ(fake.requests("/api/oauth/usage"), 3u);
}

TEST(ClaudeUsage, RefusalsAndFailuresBecomeSentences) {
  Signin signin;
  signin.signed_in();
  FakeAnthropic fake;
  Leaks leaks;
  struct Case {
    Answer answer;
    std::string message;  // a prefix for transport and parse errors
    std::optional<std::chrono::seconds> wait;
  };
  const std::string limited = "Anthropic is rate-limiting usage checks; trying again in about ";
  const Case cases[] = {
      {{.status = 429, .retry_after = "45"}, limited + "1 min", 45s},
      {{.status = 429, .retry_after = " 125 "}, limited + "3 min", 125s},
      {{.status = 429}, limited + "5 min", 300s},
      {{.status = 429, .retry_after = "Wed, 21 Oct 2015 07:28:00 GMT"}, limited + "5 min", 300s},
      {{.status = 503}, "Couldn't load usage (HTTP 503)", {}},
      {{.status = 302, .location = fake.origin() + "/elsewhere"}, "Couldn't load usage (HTTP 302)", {}},
      {{.status = 500, .echo = true}, "Couldn't load usage (HTTP 500)", {}},
      {{.status = 200, .body = "<html>"}, "Couldn't load usage: ", {}},
  };
  for (const auto& c : cases) {
    fake.answer("/api/oauth/usage", {c.answer});
    auto got = usage(types::base_record(AgentKind::Claude));
    leaks.keep(got);
    ASSERT_FALSE(got) << c.message;
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    EXPECT_EQ(got.error().retry_after, c.wait) << c.message;
  }
  EXPECT_EQ(fake.requests("/elsewhere"), 0u) << "a redirect is never followed";
  EXPECT_EQ(fake.requests("/api/oauth/profile"), 0u) << "the profile only follows a good usage answer";
}

TEST(ClaudeUsage, ClosedPortAndSlowServiceAreTransportFailures) {
  Signin signin;
  signin.signed_in();
  Leaks leaks;
  testing::set_host("http://127.0.0.1:" + std::to_string(system::testing::free_port()));
  auto got = usage(types::base_record(AgentKind::Claude));
  leaks.keep(got);
  testing::set_host("");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Couldn't load usage: ")) << got.error().message;
}

TEST(ClaudeUsage, SignInStates) {
  clock::testing::Manual time;
  const uint64_t now = clock::wall_ms();
  Signin signin;
  FakeAnthropic fake;
  fake.answer("/api/oauth/usage", {{.body = "{}"}});
  fake.answer("/api/oauth/profile", {{.status = 404}});
  Leaks leaks;
  auto fetch = [&] {
    auto got = usage(types::base_record(AgentKind::Claude));
    leaks.keep(got);
    return got ? std::string("ok") : got.error().message;
  };
  EXPECT_EQ(fetch(), "Not signed in with a Claude subscription") << "no file and no keychain program";
  signin.credentials(R"({"claudeAiOauth":{"subscriptionType":"pro"}})");
  EXPECT_EQ(fetch(), "Not signed in with a Claude subscription") << "no access token";
  signin.signed_in(now - 1);
  EXPECT_EQ(fetch(), "Sign-in expired — run `claude` to refresh it");
  EXPECT_EQ(fake.requests("/api/oauth/usage"), 0u);
  signin.signed_in(now);
  EXPECT_EQ(fetch(), "ok");
  auto got = usage(types::base_record(AgentKind::Claude));
  EXPECT_EQ(got->plan, "pro") << "the stored subscription when the profile has none";
  EXPECT_TRUE(got->windows.empty());
}

TEST(ClaudeCredentials, KeychainOnlyWhenTheFileCannotBeRead) {
  Signin signin;
  auto args = signin.host.dir / "args";
  signin.keychain("printf '%s|' \"$@\" > " + args.native() + "\necho ' {\"claudeAiOauth\":{\"subscriptionType\":\"team\"}} '");
  // A folder where the file should be cannot be read as one: the keychain is asked.
  std::filesystem::create_directories(signin.folder / ".credentials.json");
  EXPECT_EQ(stored_plan(), "team");
  EXPECT_EQ(read_file(args), "find-generic-password|-s|Claude Code-credentials|-w|");
  std::filesystem::remove_all(signin.folder / ".credentials.json");
  std::filesystem::remove(args);

  signin.credentials("{not json");
  EXPECT_EQ(credentials(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(args)) << "a file that does not parse is the answer";

  signin.keychain("echo '{}'; exit 1");
  std::filesystem::remove(signin.folder / ".credentials.json");
  EXPECT_EQ(credentials(), std::nullopt) << "a failing keychain program gives nothing";
}

TEST(ClaudeCredentials, HangingKeychainHoldsUpOnlyItsOwnCaller) {
  Signin signin;
  signin.keychain("exec /bin/sleep 60");
  Fetchers fetchers = Fetchers::real();
  fetchers.codex = [](ProviderUsage base) -> Fetched { return base; };
  UsageCache cache(fetchers);
  std::atomic<bool> recorded = false;
  auto started = std::chrono::steady_clock::now();
  std::thread turn([&] {
    cache.record(AgentKind::Claude, {{"Weekly", 1, std::nullopt}});
    recorded = true;
  });
  // Another turn's reports and a get of another kind go through meanwhile.
  cache.record(AgentKind::Codex, {{"Weekly", 2, std::nullopt}});
  EXPECT_EQ(cache.get(AgentKind::Codex, false).windows.size(), 1u);
  EXPECT_FALSE(recorded) << "the keychain program was expected to be still running";
  turn.join();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s) << "the keychain program gets 5 seconds";
  EXPECT_EQ(cache.get(AgentKind::Claude, false).plan, std::nullopt);
}

TEST(ClaudeUsage, TokenIsNeverLogged) {
  logging::set_max_level(logging::LogLevel::Trace);
  system::testing::capture_logs();
  Signin signin;
  signin.signed_in();
  FakeAnthropic fake;
  fake.answer("/api/oauth/usage", {{.status = 500, .echo = true}, {.status = 302, .location = "/elsewhere"}, {.body = kUsage}});
  fake.answer("/api/oauth/profile", {{.status = 500, .echo = true}});
  clock::testing::Manual time;
  UsageCache cache;
  Leaks leaks;
  for (int i = 0; i < 3; ++i) {
    leaks.texts.push_back(json::to_text(cache.get(AgentKind::Claude, true)));
    time.advance(61s);  // the next get finds the record stale
  }
  for (const auto& line : system::testing::captured_logs()) leaks.texts.push_back(line.message);
}

TEST(ClaudeRetryWait, ReadsWholeSecondsOnly) {
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"45", 45}, {"\t125 ", 125}, {"+7", 7}, {std::nullopt, 300}, {"", 300}, {"1.5", 300}, {"-5", 300},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 300}, {"12\x01", 300}, {"99999999999999999999999", 300}, {"0", 0}};
  for (const auto& [header, seconds] : cases) EXPECT_EQ(retry_wait(header).count(), seconds) << header.value_or("(none)");
}

}  // namespace
}  // namespace quorbelin::usage::claude
