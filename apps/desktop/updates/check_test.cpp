/*
 * Runs update checks, from the manifest request to the replaced AppImage, against a feed that each
 * test arranges. A test describes a release as an Offer and passes it to offer, which fills in
 * hash and signature and publishes it; check on an Updates object then works through it. The
 * results are judged by the statuses the emit callback collects in events, the requests the feed
 * saw and the files left behind. The second argument of check is true for a person's request and
 * false for a background one, and many expectations turn on that.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/record.h"
#include "system/process.h"
#include "system/test_support.h"
#include "updates/install.h"
#include "updates/state.h"
#include "updates/tests/feed.h"
#include "updates/tests/signing.h"

namespace quorbelin::desktop::updates {
namespace {

namespace fs = std::filesystem;
using testing::Feed;
using testing::TestKey;
using system::testing::read_file;

using testing::sha256_of;

// One release as the feed offers it; by default a good one, signed with the release key.
struct Offer {
  // The version is this without its leading v; the default is newer than the running 1.0.0.
  std::string tag = "v1.1.0";
  std::string asset = "Quorbelin-1.1.0-x86_64.AppImage";
  std::string package = "#!/bin/sh\ntouch \"$0.started\"\n";
  std::string served;  // the bytes the host sends, when not the package's
  std::string digest;  // computed when empty
  std::string signature;
  std::string trusted;  // "version:1.1.0 file:<asset>" when empty
  Feed::Serve serve = Feed::Serve::Whole;
  std::string body = "- faster";
  std::vector<std::string> withdrawn;
  TestKey::Form form = TestKey::Form::PreHashed;
  // Null means the fixture's own key, whose public half the app is given as its release key.
  const TestKey* signer = nullptr;
  // These win over digest and signature: an empty string is published even when those are set.
  bool no_digest = false, no_signature = false;
};

// Gives each test a running version 1.0.0 whose AppImage is a small script in a temporary folder.
// TMPDIR and APPIMAGE are process-wide and are pointed into that folder.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "tmp");
    // Read before setenv below changes it; an unset variable leaves the optional empty, and
    // TearDown then unsets it again.
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
    fs::create_directories(dir / "apps");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    appimage = dir / "apps" / "Quorbelin-1.0.0-x86_64.AppImage";
    system::testing::write_script(appimage, "echo old");
    old_bytes = read_file(appimage);
    setenv("APPIMAGE", appimage.c_str(), 1);
    app.origin = Origin{.host = feed.url(), .release_key = key.public_text(), .package_format = "appimage",
                        .version = "1.0.0"};
    app.emit = [this](const UpdateStatus& status) {
      std::lock_guard lock(mutex);
      events.push_back(json::to_value(status));
    };
  }

  void TearDown() override {
    if (saved_tmpdir) setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // The order matters: the trusted comment is settled before signing because the signature is made
  // over it too. Digest and signature come from package and not from served, which is how a test
  // gets a host that sends other bytes than were signed.
  void offer(Offer o) {
    // "v1.1.0" gives "1.1.0" and "1.0.0" stays as it is; a tag with nothing but v in it would make
    // substr throw.
    std::string version = o.tag.substr(o.tag.find_first_not_of('v'));
    if (o.trusted.empty()) o.trusted = "version:" + version + " file:" + o.asset;
    if (o.digest.empty()) o.digest = "sha256:" + sha256_of(o.package);
    if (o.signature.empty()) o.signature = (o.signer ? *o.signer : key).sign(o.package, o.trusted, o.form);
    feed.set_package(o.asset, o.served.empty() ? o.package : o.served, o.serve);
    feed.set_manifest(testing::manifest(o.tag, o.asset, feed.url() + "/files/" + o.asset, o.no_digest ? "" : o.digest,
                                        o.no_signature ? "" : o.signature, o.body, o.withdrawn));
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["state"]["status"]);
    return out;
  }
  Json last_state() {
    std::lock_guard lock(mutex);
    return events.empty() ? Json() : events.back()["state"];
  }
  // Nothing of a failed update is left, and the running AppImage is as it was.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(read_file(appimage), old_bytes) << what;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << what;
    EXPECT_FALSE(fs::exists(install::staging_path(appimage))) << what;
  }

  system::testing::TempDir dir;
  std::optional<std::string> saved_tmpdir;
  fs::path appimage;
  std::string old_bytes;
  Feed feed;
  TestKey key = testing::make_key();
  App app;
  std::mutex mutex;
  std::vector<Json> events;
};

TEST_F(UpdateCheck, AGoodUpdateReplacesTheAppImageAndReportsAboutAHundredTimes) {
  Offer o;
  o.package += std::string(4 << 20, '#');
  offer(o);
  // Opened before the check, so it refers to the old file: the rename in install puts a new file
  // at the path and leaves this one alone.
  int before = ::open(appimage.c_str(), O_RDONLY | O_CLOEXEC);
  Updates updates;
  updates.check(app, true);

  std::vector<std::string> seen = statuses();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "checking");
  EXPECT_EQ(events[1]["state"], Json::parse(R"({"status":"downloading","version":"1.1.0","downloaded":0,"total":null})"));
  EXPECT_EQ(seen.back(), "ready");
  EXPECT_EQ(events.back()["state"]["version"], "1.1.0");
  EXPECT_EQ(events.back()["notes"], "- faster");
  // With a known length about a hundred progress reports are expected: 99 to 105 statuses pass,
  // with checking and ready counted in.
  EXPECT_NEAR(static_cast<double>(seen.size()), 102.0, 3.0);
  EXPECT_EQ(events[2]["state"]["total"], o.package.size());

  EXPECT_EQ(read_file(appimage), o.package);
  EXPECT_EQ(system::testing::mode_of(appimage), 0755u);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_FALSE(fs::exists(install::staging_path(appimage)));
  // The running program's file stays readable through what it had open.
  char head[9] = {};
  ASSERT_EQ(::pread(before, head, 8, 0), 8);
  ::close(before);
  EXPECT_EQ(std::string(head), old_bytes.substr(0, 8));

  // Ready is final until the restart: another check neither asks the host nor says anything.
  size_t requests = feed.requests().size(), sent = events.size();
  updates.check(app, true);
  updates.check(app, false);
  EXPECT_EQ(feed.requests().size(), requests);
  EXPECT_EQ(events.size(), sent);
}

// A background check shows no checking status. The package is a little over 3 MiB, so there is one
// report at the start, one for each of 1, 2 and 3 MiB, then ready; the odd bytes at the end bring
// none.
TEST_F(UpdateCheck, ADownloadWithoutALengthReportsOncePerMebibyte) {
  Offer o;
  o.package += std::string(3 * (1 << 20) + 100, '#');
  o.serve = Feed::Serve::NoLength;
  offer(o);
  Updates updates;
  updates.check(app, false);
  ASSERT_EQ(statuses(), (std::vector<std::string>{"downloading", "downloading", "downloading", "downloading", "ready"}));
  // events[0] is the opening report, so event i stands for at least i MiB: 1 << 20 is 1048576 for
  // the first.
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i]["state"]["total"], nullptr);
    EXPECT_GE(events[i]["state"]["downloaded"].get<uint64_t>(), i << 20);
  }
  EXPECT_EQ(read_file(appimage), o.package);
}

// Each case spoils a good offer and gives the message and whether the package is requested at all.
// What the manifest alone can show, such as a missing checksum or a foreign key id, has to fail
// before the download; wrong bytes can only fail after it.
TEST_F(UpdateCheck, EveryFaultEndsInFailedWithTheAppImageUntouched) {
  TestKey other = testing::make_key();
  // A different key under the same key id, so the id matches and only verifying the signature
  // itself can refuse it.
  TestKey impostor = testing::impostor_of(key);
  struct Case {
    const char* name;
    std::function<void(Offer&)> arrange;
    std::string message;  // the whole sentence, or its start when it ends with a space
    bool downloads;
  } cases[] = {
      {"tampered package", [](Offer& o) { o.served = o.package + "evil"; }, "The download does not match its checksum.", true},
      {"tampered package and digest",
       [](Offer& o) {
         o.served = o.package + "evil";
         // The digest now fits the altered bytes while offer signs the original package, which
         // leaves the signature as the only thing that tells.
         o.digest = "sha256:" + sha256_of(o.served);
       },
       "The download is not signed with Quorbelin's release key.", true},
      {"upper-case digest still checked", [](Offer& o) { o.digest = "sha256:" + std::string(64, 'A'); },
       "The download does not match its checksum.", true},
      {"another key id", [&](Offer& o) { o.signer = &other; }, "The release has an unusable signature: the signature is of key ", false},
      {"whole-file signature", [](Offer& o) { o.form = TestKey::Form::WholeFile; },
       "The release has an unusable signature: the signature is of the whole file, not of its BLAKE2b-512 hash", false},
      {"right id, wrong key", [&](Offer& o) { o.signer = &impostor; }, "The download is not signed with Quorbelin's release key.", true},
      {"signature of another version", [](Offer& o) { o.trusted = "version:1.0.1 file:" + o.asset; },
       "The release's signature is for another file or version.", false},
      {"signature of another file", [](Offer& o) { o.trusted = "version:1.1.0 file:Other.AppImage"; },
       "The release's signature is for another file or version.", false},
      {"comment rewritten to match",
       [&](Offer& o) {
         // Signed for 1.0.1, then edited in the text to 1.1.0, 13 characters for 13. The
         // comparison with the offered version passes before the download, but the signature no
         // longer covers the comment as it reads.
         std::string real = key.sign(o.package, "version:1.0.1 file:" + o.asset);
         real.replace(real.find("version:1.0.1"), 13, "version:1.1.0");
         o.signature = real;
       },
       "The download is not signed with Quorbelin's release key.", true},
      {"cut with a length", [](Offer& o) { o.serve = Feed::Serve::CutHalf; o.package += std::string(300000, '#'); },
       "The download stopped: ", true},
      {"cut without a length", [](Offer& o) { o.serve = Feed::Serve::CutHalfNoLength; o.package += std::string(300000, '#'); },
       "The download stopped: ", true},
      {"package not found", [](Offer& o) { o.serve = Feed::Serve::NotFound; },
       "The download did not start: the server answered 404 Not Found", true},
      {"package server error", [](Offer& o) { o.serve = Feed::Serve::ServerError; },
       "The download did not start: the server answered 500 Internal Server Error", true},
      {"no checksum", [](Offer& o) { o.no_digest = true; }, "The release does not publish this download's checksum.", false},
      {"capital SHA256", [](Offer& o) { o.digest = "SHA256:" + sha256_of(o.package); },
       "The release does not publish this download's checksum.", false},
      {"no signature", [](Offer& o) { o.no_signature = true; }, "The release does not publish this download's signature.", false},
      {"unreadable signature", [](Offer& o) { o.signature = "hello"; },
       "The release has an unreadable signature: a signature has 4 lines, this one 1", false},
      {"no AppImage", [](Offer& o) { o.asset = "Quorbelin-1.1.0-x86_64.appimage"; },
       "The release has no download for this system.", false},
  };
  for (const Case& c : cases) {
    Offer o;
    c.arrange(o);
    offer(o);
    events.clear();
    // The feed keeps the requests of earlier cases, so only the difference counts: one for the
    // manifest and one more if the package is fetched.
    size_t asked_before = feed.requests().size();
    // A new object for each case, so none starts from the failed state of the one before.
    Updates updates;
    // Even a background check reports a failure here, because the manifest could be read and
    // offered a newer release.
    updates.check(app, false);
    Json last = last_state();
    ASSERT_EQ(last["status"], "failed") << c.name << ": " << last.dump();
    std::string message = last["message"];
    if (c.message.ends_with(" ")) EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    else EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(feed.requests().size() - asked_before, c.downloads ? 2u : 1u) << c.name;
    expect_untouched(c.name);
  }
}

TEST_F(UpdateCheck, ASlowBodyIsWaitedForUntilTheRequestsTimeLimit) {
  auto person_checks = [&](Feed::Serve how, std::chrono::milliseconds limit) {
    // A successful run installs over the AppImage, so each run first writes the old script again;
    // its text matches old_bytes, which expect_untouched compares with.
    system::testing::write_script(appimage, "echo old");
    Offer o;
    o.package += std::string(160 * 1024, '#');
    o.serve = how;
    offer(o);
    app.download_limit = limit;
    Updates updates;
    updates.check(app, true);
    return std::make_pair(last_state(), o.package);
  };
  // A package that trickles in for a while is taken whole.
  auto [slow, package] = person_checks(Feed::Serve::Slow, std::chrono::seconds(20));
  ASSERT_EQ(slow["status"], "ready") << slow.dump();
  EXPECT_EQ(read_file(appimage), package);

  // One that stops coming is given up at the download's limit, and nothing of it is kept.
  Json last = person_checks(Feed::Serve::Stall, std::chrono::milliseconds(700)).first;
  ASSERT_EQ(last["status"], "failed");
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("The download stopped: ")) << last["message"];
  expect_untouched("stalled package");

  // A manifest that stops coming is given up at its own limit: quietly in the background.
  feed.set_manifest(std::string(64 * 1024, ' '), Feed::Serve::Stall);
  app.manifest_limit = std::chrono::milliseconds(700);
  Updates third;
  events.clear();
  third.check(app, false);
  EXPECT_TRUE(events.empty());
  // The same object checks again: the quiet failure before must not keep a person's request from
  // running and being answered.
  third.check(app, true);
  last = last_state();
  ASSERT_EQ(last["status"], "failed");
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("Could not reach the update server: ")) << last["message"];
}

// A disk that fills up is a tmpfs of 1 MiB that bubblewrap mounts for a second run of this test:
// the download folder while the package downloads, or the AppImage's folder while it is installed.
// The second run is told which by the environment and does the check itself.
constexpr const char* kSmallDisk = "QUORBELIN_TEST_SMALL_DISK";
// Holds "download" or "install". It is unset in the first run, so its mere presence sends the
// second run into the half of the test that does the check.
constexpr const char* kSmallDiskPhase = "QUORBELIN_TEST_SMALL_DISK_PHASE";

TEST_F(UpdateCheck, AFullDiskLeavesTheRunningAppImageAsItWas) {
  const char* phase = std::getenv(kSmallDiskPhase);
  if (phase != nullptr) {
    fs::path small = std::getenv(kSmallDisk);
    Offer big;
    // Over 1.5 MiB cannot fit on the 1 MiB disk, so writing it runs out of space partway.
    big.package += std::string(1536 * 1024, '#');
    if (std::string_view(phase) == "download") {
      setenv("TMPDIR", small.c_str(), 1);
    } else {
      // Here the download fits in the ordinary folder and the staged copy beside the AppImage runs
      // out of space. expect_untouched reads this member, so it has to name the AppImage on the
      // small disk; the script is the same, so old_bytes still applies.
      appimage = small / appimage.filename();
      system::testing::write_script(appimage, "echo old");
      setenv("APPIMAGE", appimage.c_str(), 1);
    }
    offer(big);
    Updates updates;
    updates.check(app, true);
    Json last = last_state();
    ASSERT_EQ(last["status"], "failed") << phase;
    std::string message = last["message"];
    std::string expected = std::string_view(phase) == "download" ? "Could not save the download: "
                                                                  : "Could not replace " + appimage.string() + ": ";
    EXPECT_TRUE(message.starts_with(expected)) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    expect_untouched(phase);
    // An iterator equal to the end iterator means an empty folder: expected for download, but not
    // for install, where the AppImage itself remains.
    EXPECT_EQ(fs::directory_iterator(small) == fs::directory_iterator(),
              std::string_view(phase) == "download") << "only the AppImage is left on the small disk";
    return;
  }

  auto bwrap = system::process::find_executable("bwrap", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!bwrap) GTEST_SKIP() << "bubblewrap (bwrap) is not installed";
  auto in_small_disk = [&](const fs::path& small) {
    fs::create_directories(small);
    // --size applies to the --tmpfs that follows it, so the order of the arguments counts; 1048576
    // bytes are 1 MiB. Binding / with its devices keeps the test executable and the libraries it
    // loads within reach.
    return system::process::Command(bwrap->string()).append({"--dev-bind", "/", "/", "--size", "1048576", "--tmpfs", small.string()});
  };
  // An installed bwrap can still be refused a namespace, so a trial run of true tells that apart
  // from a failing test.
  auto probe = system::process::run(in_small_disk(dir / "probe").append({"true"}));
  if (!probe || !probe->status.success())
    GTEST_SKIP() << "bubblewrap cannot make a mount namespace here (user namespaces off?): "
                 << (probe ? probe->err_text() : probe.error().message);

  // Resolved here because /proc/self/exe names whichever process reads it, and inside the command
  // that would not be this test.
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* which : {"download", "install"}) {
    fs::path small = dir / (std::string("small-") + which);
    auto command = in_small_disk(small).append({self.string(), "--gtest_filter=UpdateCheck.AFullDiskLeavesTheRunningAppImageAsItWas"});
    command.set_env(kSmallDisk, small.string()).set_env(kSmallDiskPhase, which);
    auto run = system::process::run(command, {.timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_TRUE(run->status.success()) << which << ":\n" << run->out_text() << run->err_text();
    // A run that matched no test or skipped it also exits with zero, so the exit status alone does
    // not prove that the check ran.
    EXPECT_NE(run->out_text().find("[  PASSED  ] 1 test."), std::string::npos) << which << ":\n" << run->out_text();
  }
}

TEST_F(UpdateCheck, TheDecisionDecidesWhatIsShownAndWhatIsFetched) {
  // An equal version: up to date for the person, and no change for a background check.
  Offer same;
  same.tag = "v1.0.0";
  offer(same);
  Updates updates;
  // Puts an older status on show, which the background check must leave alone. set emits as well,
  // so events is cleared after it.
  updates.set(app, Available{"0.9"});
  events.clear();
  updates.check(app, false);
  EXPECT_TRUE(events.empty());
  updates.check(app, true);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "upToDate"}));
  EXPECT_EQ(events.back()["notes"], nullptr) << "notes are only stored for an offered release";

  // A build that cannot install shows the release and its notes on every check, and fetches nothing.
  offer(Offer{});
  // can_install needs both the format appimage and a non-empty APPIMAGE: these formats fail the
  // first condition, the unset variable below the second.
  for (const char* format : {"none", "deb"}) {
    app.origin.package_format = format;
    events.clear();
    updates.check(app, false);
    EXPECT_EQ(last_state(), Json::parse(R"({"status":"available","version":"1.1.0"})"));
    EXPECT_EQ(events.back()["notes"], "- faster");
    EXPECT_EQ(events.back()["canInstall"], false);
  }
  app.origin.package_format = "appimage";
  unsetenv("APPIMAGE");
  updates.check(app, false);
  EXPECT_EQ(last_state()["status"], "available");
  for (const std::string& path : feed.requests()) EXPECT_FALSE(path.starts_with("/files/"));
  // install takes its target from this variable, so it has to be back before the next check.
  setenv("APPIMAGE", appimage.c_str(), 1);

  // A withdrawn running version takes an older release, which installs under its own version.
  Offer older;
  // The asset keeps its default name with 1.1.0 in it; the version reported at the end comes from
  // the tag.
  older.tag = "v0.9.0";
  older.withdrawn = {"v1.0.0"};
  offer(older);
  updates.check(app, true);
  EXPECT_EQ(last_state(), Json::parse(R"({"status":"ready","version":"0.9.0"})"));
  EXPECT_EQ(read_file(appimage), older.package);
}

TEST_F(UpdateCheck, AManifestThatCannotBeHadFailsOnlyForThePerson) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Compared as a prefix in every case. The 11 MiB manifest, for example, is 11534336 bytes,
    // above the 10485760 its message names.
    std::string message;
  } cases[] = {
      {"not found", [&] { feed.set_manifest("{}", Feed::Serve::NotFound); },
       "Could not reach the update server: the server answered 404 Not Found"},
      {"server error", [&] { feed.set_manifest("{}", Feed::Serve::ServerError); },
       "Could not reach the update server: the server answered 500 Internal Server Error"},
      {"not JSON", [&] { feed.set_manifest("<html>"); }, "The update server sent an unreadable release:"},
      {"11 MiB", [&] { feed.set_manifest(std::string(11 << 20, ' ')); },
       "The update server sent an unreadable release:the release is larger than 10485760 bytes"},
      {"unreachable", [&] { app.origin.host = "http://127.0.0.1:" + std::to_string(system::testing::free_port()); },
       "Could not reach the update server: "},
      {"plain HTTP elsewhere", [&] { app.origin.host = "http://192.0.2.1"; }, "Could not reach the update server: "},
  };
  system::testing::capture_logs();
  for (const Case& c : cases) {
    c.arrange();
    Updates updates;
    events.clear();
    updates.check(app, false);
    EXPECT_TRUE(events.empty()) << c.name << ": a background check stays quiet";
    auto logs = system::testing::captured_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(logs.back().message.starts_with("update check failed: ")) << logs.back().message;
    updates.check(app, true);
    EXPECT_EQ(statuses().front(), "checking");
    Json last = last_state();
    ASSERT_EQ(last["status"], "failed") << c.name;
    EXPECT_TRUE(last["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << last["message"];
    // Two cases point the host elsewhere; putting it back lets a following case reach the feed.
    app.origin.host = feed.url();
  }
}

TEST_F(UpdateCheck, APersonsRequestDuringACheckIsAlwaysAnswered) {
  Offer same;
  same.tag = "1.0.0";
  offer(same);
  Updates updates;
  // The person asks just after a background check has decided (it has taken the request flag
  // already): that check runs once more for them, so "checking" never stays on show.
  bool asked = false;
  // Takes no lock, unlike the fixture's callback: check is called from inside it, and a status
  // emitted by that call on this thread would lock the std::mutex a second time.
  app.emit = [&](const UpdateStatus& status) {
    events.push_back(json::to_value(status));
    // The flag limits this to one extra request; without it the answer to each check would ask for
    // another.
    if (!asked && std::holds_alternative<UpToDate>(status.state)) {
      asked = true;
      updates.check(app, true);
    }
  };
  // With a failure on show the background check does emit its upToDate, and the callback needs
  // that to make its request.
  updates.set(app, Failed{"earlier"});
  updates.check(app, false);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"failed", "upToDate", "checking", "checking", "upToDate"}));

  // Two requests in quick succession: one check, which reports.
  events.clear();
  size_t before = feed.requests().size();
  app.emit = [&](const UpdateStatus& status) {
    events.push_back(json::to_value(status));
    // The second request joins the check already running: the feed sees one request and no second
    // checking is shown.
    if (events.size() == 1) updates.check(app, true);  // arrives while the first shows "checking"
  };
  updates.check(app, true);
  EXPECT_EQ(feed.requests().size() - before, 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "upToDate"}));
}

TEST_F(UpdateCheck, RestartOnlyFromReadyAndOnlyWhenNoTurnRunsUnlessForced) {
  size_t running = 2, restarts = 0;
  app.running_turns = [&] { return running; };
  app.request_restart = [&] { ++restarts; };
  Updates updates;
  auto result = [&](bool force) { return json::to_value(updates.restart(app, force)); };
  // Force overrides running turns only; it cannot restart when no update is ready.
  EXPECT_EQ(result(true), Json::parse(R"({"result":"nothingReady"})"));
  updates.set(app, Downloading{"1.1.0", 5, std::nullopt});
  EXPECT_EQ(json::to_value(updates.status(app))["state"],
            Json::parse(R"({"status":"downloading","version":"1.1.0","downloaded":5,"total":null})"));
  EXPECT_EQ(result(false), Json::parse(R"({"result":"nothingReady"})"));
  updates.set(app, Available{"1.1.0"});
  EXPECT_EQ(result(true), Json::parse(R"({"result":"nothingReady"})"));
  updates.set(app, Ready{"1.1.0"});
  EXPECT_EQ(result(false), Json::parse(R"({"result":"busy","running":2})"));
  EXPECT_EQ(restarts, 0u);
  EXPECT_EQ(result(true), Json::parse(R"({"result":"restarting"})"));
  running = 0;
  EXPECT_EQ(result(false), Json::parse(R"({"result":"restarting"})"));
  // One from the forced restart and one from the unforced restart with no turn running; the first
  // left the state ready for the second.
  EXPECT_EQ(restarts, 2u);
}

// Works without the fixture: no check has run and emit is not set, so status has to answer from
// the version and an unused Updates.
TEST(UpdateStatus, BeforeAnyCheckItIsIdleWithoutNotes) {
  App app;
  app.origin.version = "1.2.3";
  Updates updates;
  EXPECT_EQ(json::to_value(updates.status(app)),
            Json::parse(R"({"currentVersion":"1.2.3","canInstall":false,"state":{"status":"idle"},"notes":null})"));
}

}  // namespace
}  // namespace quorbelin::desktop::updates
