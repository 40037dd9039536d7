/*
 * Runs whole exports over a temporary logs folder and checks the resulting zip, its file mode and
 * the error texts. The fixture lays out launch folders with known contents, export_logs packs
 * them, and read_back reopens the archive through libzip and adds the raw date fields. The last
 * test stands outside the fixture because it passes only while session() yields no launch folder
 * with a parent.
 */
#include "logging/export.h"

#include <signal.h>
#include <sys/resource.h>
#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "logging/files.h"
#include "logging/test_support.h"

namespace quorbelin::logging::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Entry = testing::ZipEntry;

// Little-endian. The unsigned casts keep a byte of 0x80 or more from sign-extending over the other
// half: bytes 21 00 give 33, the DOS date the export writes.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The high half is widened before the shift, since a promoted int could overflow: 50 4b 01 02
// gives 0x4b50 | 0x0201 << 16 = 0x02014b50.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// The archive read back through libzip, with each entry's MS-DOS time and date taken from the
// central directory's own bytes.
std::vector<Entry> read_back(const fs::path& path) {
  auto read = testing::unzip(path);
  EXPECT_TRUE(read) << "libzip cannot open " << path;
  if (!read) return {};
  std::vector<Entry> entries = std::move(*read);

  std::string bytes = testing::read_file(path);
  size_t end = bytes.size() - 22;  // no archive comment
  EXPECT_EQ(u32(bytes, end), 0x06054b50u);
  // The end record keeps the central directory's offset at byte 16.
  size_t at = u32(bytes, end + 16);
  // Pairs headers with entries by position, so unzip must return them in central directory order.
  for (auto& e : entries) {
    EXPECT_EQ(u32(bytes, at), 0x02014b50u);
    e.dos_time = u16(bytes, at + 12);
    e.dos_date = u16(bytes, at + 14);
    // A header is 46 fixed bytes plus name, extra field and comment: "system.json" with neither of
    // the last two advances by 57.
    at += 46 + u16(bytes, at + 28) + u16(bytes, at + 30) + u16(bytes, at + 32);
  }
  return entries;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launch = session_dir(logs.path());
    for (auto [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
             {"20240101T000001/agents.log", "older agents\n"},
             {"20240101T000001/chat-t1.log", "a chat\n"},
             {"20240102T000001/main.log", "2024-01-02 [warning] password=hunter2222 leaked\n"},
             {"20240102T000001/sub/inner.log", "nested\n"},
             {"not-a-launch/other.log", "left out\n"},
         }) {
      fs::create_directories((logs.path() / name).parent_path());
      testing::write_file(logs.path() / name, content);
    }
    // An empty folder must leave no trace in the expected names.
    fs::create_directories(logs.path() / "20240101T000001" / "empty");
    testing::write_file(launch / "main.log", "now\n");
    testing::write_file(launch / "system.json", "{\n  \"apiKey\": \"abcd1234efgh\"\n}");
  }
  std::string in_launch(std::string_view file) { return fmt::format("{}/{}", launch.filename().string(), file); }

  TempDir logs;
  TempDir out;
  fs::path launch;
};

TEST_F(ExportTest, HoldsTheScrubbedDocumentThenEveryLaunchOldestFirst) {
  fs::path target = out.path() / "logs.zip";
  // An existing target with a wider mode matters here, because the mode passed to open applies
  // only to a file it creates.
  testing::write_file(target, "an older file that is replaced");
  ::chmod(target.c_str(), 0644);
  Json document = Json::parse(R"({"version":"26.11.10","env":{},"settings":{"apiKey":"sk-live-secret","note":
      "password=hunter2222","fontSize":13},"agents":{}})");
  ASSERT_EQ(export_logs(target, document), Status());
  EXPECT_EQ(testing::mode_of(target), 0600u);

  auto entries = read_back(target);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"system.json", "20240101T000001/agents.log",
                                             "20240101T000001/chat-t1.log", "20240102T000001/main.log",
                                             "20240102T000001/sub/inner.log", in_launch("main.log"),
                                             in_launch("system.json")}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name;  // 1980-01-01
    EXPECT_EQ(e.dos_time, 0) << e.name;                          // 00:00:00
    EXPECT_EQ(e.opsys, ZIP_OPSYS_DOS) << e.name;
    EXPECT_EQ(e.attributes, 0u) << e.name;
  }

  // Keys come out sorted although the input starts with "version". "apiKey" is redacted for its
  // key, "note" for the text inside its value.
  EXPECT_EQ(entries[0].content, R"({
  "agents": {},
  "env": {},
  "settings": {
    "apiKey": "[REDACTED]",
    "fontSize": 13,
    "note": "password=[REDACTED]"
  },
  "version": "26.11.10"
})");
  EXPECT_EQ(entries[1].content, "older agents\n");
  EXPECT_EQ(entries[3].content, "2024-01-02 [warning] password=[REDACTED] leaked\n");
  EXPECT_EQ(entries[6].content, "{\n  \"apiKey\": \"[REDACTED]\"\n}");
}

TEST_F(ExportTest, AnArchiveSavedIntoALaunchFolderLeavesItselfOut) {
  fs::path target = launch / "export.zip";
  ASSERT_EQ(export_logs(target, Json::object()), Status());
  for (const auto& e : read_back(target)) EXPECT_FALSE(e.name.ends_with("export.zip"));
}

TEST_F(ExportTest, ATargetThatCannotBeCreatedIsNamedInTheError) {
  // A regular file in the folder's place makes open fail with ENOTDIR.
  testing::write_file(out.path() / "file", "");
  fs::path target = out.path() / "file" / "logs.zip";
  EXPECT_EQ(export_logs(target, Json::object()),
            Status(fail(fmt::format("Could not create {}: Not a directory (os error 20)", target.string()))));
}

TEST_F(ExportTest, APartlyWrittenArchiveIsRemoved) {
  // Incompressible content larger than the size files may grow to in this process.
  std::string noise(256 * 1024, '\0');
  uint32_t state = 12345;
  // Unsigned wraparound is intended; the top byte is taken because the low bits of such a
  // generator repeat quickly.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  testing::write_file(launch / "agents.log", noise);

  ::signal(SIGXFSZ, SIG_IGN);
  // The 256 KiB log is written before the 64 KiB limit applies. With SIGXFSZ ignored, pwrite
  // returns an error instead of the signal ending the process. Only the soft limit drops, so it
  // can be raised again.
  struct rlimit limit {64 * 1024, RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  fs::path target = out.path() / "logs.zip";
  Status result = export_logs(target, Json::object());
  // Restored before the assertions, as a failing ASSERT leaves the test at once and the limit
  // covers the whole process.
  limit.rlim_cur = RLIM_INFINITY;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not write the logs: ")) << result.error();
  EXPECT_FALSE(fs::exists(target));
}

TEST(ExportBeforeLaunch, ThereAreNoLogsYet) {
  TempDir out;
  EXPECT_EQ(export_logs(out.path() / "logs.zip", Json::object()), Status(fail("There are no logs yet")));
  // The session check precedes open, so the refusal creates no file.
  EXPECT_FALSE(fs::exists(out.path() / "logs.zip"));
}

}  // namespace
}  // namespace quorbelin::logging::files
