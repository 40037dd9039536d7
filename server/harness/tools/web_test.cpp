#include "harness/tools/web.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::harness::tools::web {
namespace {

using namespace std::chrono_literals;

// In the row with three empty paragraphs, six tags give six line breaks between the words, hence
// five empty lines, of which one is kept. In the table row, the break of the opening tr stands at
// the start and is dropped, and td adds none.
TEST(HtmlToText, Converts) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      // Tags in any case; a script's content goes; no blank line before the first word.
      {"<P>Hello</P><SCRIPT>var x = '<p>no</p>';</SCRIPT>World", "Hello\nWorld"},
      {"<style>p { color: red }</style><div>a</div>", "a\n"},
      // Runs of blank lines shrink to one; one blank line may stay at the end.
      {"one<p></p><p></p><p></p>two<br>", "one\n\ntwo\n"},
      {"\n\n  <h1> Title </h1>\r\n\r\n\r\n body \r\n", "Title\n\nbody\n"},
      // Beginnings only: pre, its closing tag and header break a line; closing header and span do not.
      {"a<pre>b</pre>c<header>d</header>e<span>f</span>g", "a\nb\nc\ndefg"},
      {"<ul><li>x</li><li>y</li></ul>", "x\n\ny\n"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "12"},
      // A reference escaped twice is decoded once; others stay.
      {"&amp;amp; &amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &copy; &#60;", "&amp; &lt; <b> \"q\" 's' a b &copy; &#60;"},
      // A less-than sign that opens no tag swallows up to the next '>', or everything.
      {"1 < 2 and 3 > 2", "1  2"},
      {"x < y", "x"},
      {"<!-- a > b -->c<!DOCTYPE html>d", "b -->cd"},
      {"before<script>never closed", "before"},
      {"<div>ünïcödé</div>\t", "ünïcödé\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(IsLocal, RefusesThisComputerAndPrivateNetworks) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},   {"127.255.0.9", true},  {"::1", true},          {"10.1.2.3", true},
      {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.1", true},
      {"169.254.169.254", true}, {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.128.0.1", false},
      {"fc00::1", true},     {"fdff::1", true},      {"fe80::1", true},      {"febf::1", true},
      {"fec0::1", false},    {"0.0.0.0", true},      {"::", true},           {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"[::1]", true}, {"8.8.8.8", false},
      {"93.184.215.14", false}, {"2606:4700::1111", false}, {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local(c.address), c.local) << c.address;
}

// A loopback server on a port the system picks, which fetch_url may reach while it lives.
struct Loopback {
  // Pages are fetched directly, whatever proxy the machine names.
  system::testing::SavedEnv saved{"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Atomic because handlers read it on the server's threads while the test's thread sets it.
  std::atomic<bool> done{false};
  // Binding fixes the port before anything is served, so url() works and handlers can be added
  // ahead of start().
  Loopback() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    port = server.bind_to_any_port("127.0.0.1");
    testing::allow({"127.0.0.1"});
  }
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // `done` goes first: a handler waiting in stall() would otherwise keep the server from ending
  // and the join from returning. The thread is joinable only if start() was called.
  ~Loopback() {
    done = true;
    server.stop();
    if (thread.joinable()) thread.join();
    testing::allow({});
    testing::limit(0ms);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  // Holds a reply back until the test ends.
  void stall() const {
    while (!done) std::this_thread::sleep_for(5ms);
  }
};

// The 31 asks zlib for its largest window, 15, plus 16 for a gzip header and trailer. deflateBound
// makes the buffer big enough for a single call with Z_FINISH to reach the end.
std::string gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The prefix is compared byte by byte, so capitals and a leading space are refused as well; no
// request is made, and no server is needed.
TEST(FetchUrl, RefusesOtherSchemesAsWritten) {
  for (const char* url : {"HTTP://example.org", " https://example.org", "ftp://example.org", "file:///etc/passwd"}) {
    auto result = fetch_url(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), "Only http and https URLs can be fetched") << url;
  }
}

TEST(FetchUrl, ReadsPagesAsTheirTypeSays) {
  Loopback web;
  // As HTML this gives "Hello\nWorld &amp;": the breaks before Hello are leading and vanish, the
  // closing p leaves one, the script goes with its content, and &amp;amp; loses one layer.
  const std::string page = "<html><body><P>Hello</P><SCRIPT>x()</SCRIPT>World &amp;amp;</body></html>";
  std::string seen_agent;
  web.server.Get("/html", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    res.set_content(page, "text/html; charset=utf-8");
  });
  web.server.Get("/xhtml", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "application/xhtml+xml"); });
  web.server.Get("/plain", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/plain"); });
  web.server.Get("/untyped", [&](const httplib::Request&, httplib::Response& res) { res.body = page; });
  web.server.Get("/bad-bytes", [&](const httplib::Request&, httplib::Response& res) {
    res.body = "<p>a\xff";
    res.set_header("Content-Type", "text/HTML");
  });
  web.start();
  EXPECT_EQ(fetch_url(web.url("/html")), "Hello\nWorld &amp;");
  EXPECT_EQ(seen_agent, "Quorbelin");
  EXPECT_EQ(fetch_url(web.url("/xhtml")), "Hello\nWorld &amp;");
  EXPECT_EQ(fetch_url(web.url("/plain")), page);
  EXPECT_EQ(fetch_url(web.url("/untyped")), page);
  // Only lower-case "html" names HTML; the invalid byte becomes U+FFFD.
  EXPECT_EQ(fetch_url(web.url("/bad-bytes")), "<p>a\xEF\xBF\xBD");
}

TEST(FetchUrl, CapsTheDecodedBody) {
  Loopback web;
  // A million bytes that shrink to very little under gzip: the cap has to count what comes out of
  // the decoder.
  const std::string big(1'000'000, 'a');
  web.server.Get("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip("<p>packed</p>"), "text/html");
  });
  web.server.Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip(big), "text/plain");
  });
  // Never ends; the one-byte head makes the cap fall inside a two-byte character.
  web.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      std::string piece = offset == 0 ? "a" : "";
      for (int i = 0; i < 8192; ++i) piece += "é";
      return sink.write(piece.data(), piece.size()) && !web.done;
    });
  });
  web.start();
  EXPECT_EQ(fetch_url(web.url("/small")), "packed\n");
  auto bomb = fetch_url(web.url("/bomb"));
  ASSERT_TRUE(bomb) << bomb.error();
  EXPECT_EQ(*bomb, big.substr(0, 300'000));
  auto endless = fetch_url(web.url("/endless"));
  ASSERT_TRUE(endless) << endless.error();
  // 300,000 bytes hold the a and 149,999 two-byte characters, 299,999 bytes in all; the last byte
  // is half a character and turns into U+FFFD.
  std::string expected = "a";
  for (int i = 0; i < 149'999; ++i) expected += "é";
  EXPECT_EQ(*endless, expected + "\xEF\xBF\xBD");
}

TEST(FetchUrl, FollowsTenRedirectsNotEleven) {
  Loopback web;
  // /hop/N redirects N times before it arrives, so 10 sits on the limit and 11 goes one beyond.
  web.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("arrived", "text/plain");
    // Relative and absolute targets, and the statuses that redirect.
    const int statuses[] = {301, 302, 303, 307, 308};
    std::string next = "/hop/" + std::to_string(left - 1);
    // Counting down from 10 picks 301, 308, 307, 303, 302 and then round again, so each status is
    // met.
    res.status = statuses[left % 5];
    // Odd numbers give a relative target: for 9, next is /hop/8 and the header is just 8, which
    // resolves against /hop/9 to /hop/8. Even ones give a full URL.
    res.set_header("Location", left % 2 ? next.substr(1 + next.find('/', 1)) : web.url(next));
  });
  web.start();
  EXPECT_EQ(fetch_url(web.url("/hop/10")), "arrived");
  auto eleven = fetch_url(web.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), web.url("/hop/11") + ": Maximum (10) redirects followed");
}

TEST(FetchUrl, StatusErrorsCarryTheReasonAndTheStartOfTheText) {
  Loopback web;
  std::string words;
  for (int i = 0; i < 1000; ++i) words += "wörd ";
  web.server.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<h1>Gone</h1><p>" + words + "</p>", "text/html");
  });
  web.server.Get("/odd", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("odd", "text/plain");
  });
  web.start();
  auto missing = fetch_url(web.url("/missing"));
  ASSERT_FALSE(missing);
  // 2,000 characters, not bytes: the heading's line and 399 words.
  std::string first = "Gone\n";
  // The heading with its line break is 5 characters and each word with its space is 5, so 5 + 399
  // * 5 = 2,000. In bytes a word takes 6, and a byte limit would stop earlier.
  for (int i = 0; i < 399; ++i) first += "wörd ";
  EXPECT_EQ(missing.error(), web.url("/missing") + " answered 404 Not Found\n\n" + first);
  EXPECT_EQ(fetch_url(web.url("/odd")).error(), web.url("/odd") + " answered 599 <unknown status code>\n\nodd");
}

TEST(FetchUrl, TimeLimitBeforeTheReplyNamesTheUrlAndWhileReadingDoesNot) {
  Loopback web;
  web.server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    web.stall();
    res.set_content("late", "text/plain");
  });
  web.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // The head and five bytes arrive, then nothing: the limit strikes while the body is being
    // read, and the error stands without the URL.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("start", 5);
      web.stall();
      return false;
    });
  });
  web.start();
  testing::limit(300ms);
  auto silent = fetch_url(web.url("/silent"));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with(web.url("/silent") + ": Operation timed out")) << silent.error();
  auto trickle = fetch_url(web.url("/trickle"));
  ASSERT_FALSE(trickle);
  EXPECT_TRUE(trickle.error().starts_with("Operation timed out")) << trickle.error();
}

TEST(FetchUrl, NeverReachesThisComputerByAddressNameOrRedirect) {
  Loopback web;
  int hits = 0;
  web.server.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("page", "text/plain");
  });
  web.server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.2:" + std::to_string(web.port) + "/page");
  });
  web.start();
  const std::string port = std::to_string(web.port);
  EXPECT_EQ(fetch_url(web.url("/elsewhere")).error(),
            "http://127.0.0.2:" + port + "/page is on this computer or a private network, which fetch_url does not reach");
  testing::allow({});
  for (std::string url : {web.url("/page"), "http://localhost:" + port + "/page", "http://[::1]:" + port + "/page",
                          "http://[::ffff:127.0.0.1]:" + port + "/page", "http://0.0.0.0:" + port + "/page"}) {
    auto result = fetch_url(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), url + " is on this computer or a private network, which fetch_url does not reach");
  }
  EXPECT_EQ(hits, 0);
}

TEST(FetchUrl, ThroughAProxyChecksTheTargetsAddress) {
  // A proxy on this computer is the person's own choice and is used; it is asked for the target.
  Loopback proxy;
  std::string asked;
  proxy.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    asked = req.target;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  // Loopback leaves these two set, and an entry of the machine's could bypass the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.url("").c_str(), 1);
  // With an empty list the loopback proxy is still used, which shows that the check falls on the
  // target and not on the proxy.
  testing::allow({});
  EXPECT_EQ(fetch_url("http://93.184.215.14/doc"), "via proxy");
  EXPECT_EQ(asked, "http://93.184.215.14/doc");
  asked.clear();
  EXPECT_EQ(fetch_url("http://10.0.0.1/admin").error(),
            "http://10.0.0.1/admin is on this computer or a private network, which fetch_url does not reach");
  // Cleared above and still empty: the refusal came before the proxy was asked.
  EXPECT_EQ(asked, "");
}

}  // namespace
}  // namespace quorbelin::harness::tools::web
