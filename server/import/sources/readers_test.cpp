// The three file readers against stores laid out as their programs lay them out, with the exact
// lines each writes to the imports log. Their order follows the file system, so sessions and log
// lines are compared as sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "import/sources/antigravity.h"
#include "import/sources/claude.h"
#include "import/sources/codex.h"
#include "import/sources/files.h"
#include "import/sources/testing.h"
#include "system/time.h"

namespace quorbelin::import {
namespace {

using sessions::Session;
using sessions::SessionMessage;
using testing::ImportHome;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Dereferences the parse result unchecked, so pass only well-formed times.
uint64_t ms(std::string_view rfc3339) { return *system::time::parse_rfc3339_ms(rfc3339); }

using testing::user;
using testing::agent;

// std::sort does not keep the order of equal ids, so a test with two sessions of one id must tell
// them apart by another field.
std::vector<Session> by_id(std::vector<Session> list) {
  std::sort(list.begin(), list.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
  return list;
}

TEST(ClaudeReader, ReadsConversationsAndSubAgentRunsAsTheProgramWritesThem) {
  ImportHome h;
  // The first line is a sidechain, so its id "side" and folder must not be taken; the id, folder
  // and start time come from the line after it, although that line's command text is no message.
  // The later "other" id must not replace "s1". The last line breaks off in the middle of a
  // string, as in a file still being written.
  auto main = h.put(".claude/projects/-work-p/s1.jsonl",
                    R"({"type":"user","isSidechain":true,"sessionId":"side","cwd":"/side","message":{"content":"aside"}}
{"type":"user","sessionId":"s1","cwd":"/work/p","timestamp":"2025-01-02T00:00:00Z","message":{"content":"<command-name>/clear</command-name>"}}
{"type":"assistant","sessionId":"other","cwd":"/other","timestamp":"2025-01-02T00:00:01Z","message":{"content":[{"type":"text","text":" first "},{"type":"tool_use","name":"Bash"}]}}
{"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}}
{"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"}]}}
{"type":"assistant","message":{"content":[{"type":"text","text":"second"}]}}
{"type":"user","timestamp":"2025-01-02T00:00:05Z","message":{"content":[{"type":"text","text":"hello"},{"type":"text","text":"there"}]}}
{"type":"user","isMeta":true,"message":{"content":"meta note"}}
{"type":"user","message":{"content":"Caveat: The messages below were generated"}}
{"type":"ai-title","aiTitle":"Generated"}
{"type":"custom-title","customTitle":"Mine"}
{"type":"custom-title","customTitle":null}
not json at all
{"type":"assistant","message":{"content":[{"type":"text","text":"cut off by a wri)");
  // An agent's run names its parent's id, so two sessions called "s1" are expected, told apart by
  // the subagent flag.
  auto run = h.put(".claude/projects/-work-p/s1/subagents/agent-a.jsonl",
                   R"({"type":"user","isSidechain":true,"sessionId":"s1","cwd":"/work/p","message":{"content":"look around"}}
{"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"found it"}]}})");
  // The same kind of sidechain line, but directly in the project folder rather than under
  // subagents: here it yields no session, just a "skipped" line in the log.
  auto sidechain = h.put(".claude/projects/-work-p/s2.jsonl",
                         R"({"type":"user","isSidechain":true,"sessionId":"s2","cwd":"/work/p","message":{"content":"x"}})");
  auto untimed = h.put(".claude/projects/-work-q/s3.jsonl",
                       R"({"type":"user","sessionId":"s3","cwd":"/work/q","message":{"content":"first"}}
{"type":"user","timestamp":"2025-01-03T00:00:00Z","message":{"content":"second"}})");
  // The upper-case extension here and the .bak ending below are passed over silently: neither file
  // shows up among the sessions or in the log.
  h.put(".claude/projects/-work-q/s4.JSONL", R"({"type":"user","sessionId":"s4","cwd":"/q","message":{"content":"x"}})");
  h.put(".claude/projects/-work-q/s5.jsonl.bak", R"({"type":"user","sessionId":"s5","cwd":"/q","message":{"content":"x"}})");
  // One byte that is not UTF-8 makes the whole file unreadable, even though its first line holds a
  // valid id and folder.
  auto bad = h.put(".claude/projects/-work-q/s6.jsonl", "{\"type\":\"user\",\"sessionId\":\"s6\",\"cwd\":\"/q\"}\n\xff\n");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that merely
  // opened it would hang the test here.
  auto fifo = h.home() / ".claude/projects/-work-q/s7.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto found = by_id(claude::sessions());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "s1");
  EXPECT_EQ(found[1].id, "s1");
  // Both have the id "s1" and may come out of by_id in either order.
  const Session& conversation = found[0].subagent ? found[1] : found[0];
  const Session& subagent = found[0].subagent ? found[0] : found[1];
  EXPECT_EQ(conversation.folder, "/work/p");
  EXPECT_EQ(conversation.created, ms("2025-01-02T00:00:00Z"));
  EXPECT_EQ(conversation.title, "Generated");  // the custom title was cleared
  // "first" is trimmed and joined to "second" across the tool result and the thinking between
  // them, and keeps the time of the earlier line. The two text blocks of the user's line are
  // joined by a single line break instead. The meta note and the caveat leave no message.
  EXPECT_THAT(conversation.messages, ElementsAre(agent("first\n\nsecond", ms("2025-01-02T00:00:01Z")),
                                                 user("hello\nthere", ms("2025-01-02T00:00:05Z"))));
  EXPECT_FALSE(conversation.subagent);
  EXPECT_FALSE(conversation.needs_transcript);
  EXPECT_EQ(conversation.agent, sessions::AgentKind::Claude);
  EXPECT_TRUE(subagent.subagent);
  EXPECT_THAT(subagent.messages, ElementsAre(user("look around"), agent("found it")));
  EXPECT_EQ(found[2].id, "s3");
  EXPECT_EQ(found[2].created, 0u);  // the first message line had no time

  // The matcher also fails on extra lines, so this shows that the broken lines inside s1.jsonl are
  // passed over without a word.
  EXPECT_THAT(h.log(), UnorderedElementsAre(
                           "Claude: reading " + (h.home() / ".claude/projects").string() + " (exists: true)",
                           "Claude: skipped " + sidechain.string() + ": no session id or folder",
                           "Claude: couldn't read " + bad.string() + ": stream did not contain valid UTF-8",
                           "Claude: couldn't read " + fifo.string() + ": not a regular file"));
  (void)main, (void)run, (void)untimed;
}

// Files that are not sessions, or not finished ones, beside good sessions: the good ones are still
// read, nothing waits or holds the big file, and every file keeps its bytes and time.
TEST(ClaudeReader, AHostileStoreNeitherHangsNorStopsTheGoodSessions) {
  ImportHome h;
  auto good = h.put(".claude/projects/p/good.jsonl",
                    R"({"type":"user","sessionId":"good","cwd":"/w","message":{"content":"hello"}})" "\n");
  // The complete first line must survive although the second stops in the middle of its text.
  auto cut = h.put(".claude/projects/p/cut.jsonl",
                   R"({"type":"user","sessionId":"cut","cwd":"/w","message":{"content":"kept"}})" "\n"
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"half a li)");
  auto dir = h.home() / ".claude/projects/p";
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  // A link to itself can never be resolved, which gives the "Too many levels" error expected
  // below.
  std::filesystem::create_symlink(dir / "loop.jsonl", dir / "loop.jsonl");
  // Reading /dev/zero never reaches an end, so it has to be turned away by its file type, as the
  // FIFO is.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jsonl");
  auto huge = h.put(".claude/projects/p/huge.jsonl", "");
  // Growing an empty file this way leaves a hole that reads as zeros, so the test needs no 3 GiB
  // of disk. The off_t operand keeps the shift in 64 bits; 3 << 30 does not fit an int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{3} << 30), 0);  // 3 GiB without a line break
  struct stat before_good {}, before_huge {};
  ::stat(good.c_str(), &before_good);
  ::stat(huge.c_str(), &before_huge);

  auto found = by_id(claude::sessions());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "cut");
  EXPECT_THAT(found[0].messages, ElementsAre(user("kept")));
  EXPECT_EQ(found[1].id, "good");
  auto log = h.log();
  EXPECT_THAT(log, ::testing::Contains("Claude: couldn't read " + (dir / "fifo.jsonl").string() + ": not a regular file"));
  EXPECT_THAT(log, ::testing::Contains("Claude: couldn't read " + (dir / "zero.jsonl").string() + ": not a regular file"));
  EXPECT_THAT(log, ::testing::Contains("Claude: couldn't read " + (dir / "loop.jsonl").string() +
                                       ": Too many levels of symbolic links (os error 40)"));
  // Unlike the special files, the huge one is regular and gets the outcome of a file without a
  // session, not a read error.
  EXPECT_THAT(log, ::testing::Contains("Claude: skipped " + huge.string() + ": no session id or folder"));
  struct stat after_good {}, after_huge {};
  ::stat(good.c_str(), &after_good);
  ::stat(huge.c_str(), &after_huge);
  EXPECT_EQ(after_good.st_mtim.tv_nsec, before_good.st_mtim.tv_nsec);
  EXPECT_EQ(after_good.st_mtim.tv_sec, before_good.st_mtim.tv_sec);
  EXPECT_EQ(after_huge.st_mtim.tv_sec, before_huge.st_mtim.tv_sec);
  // An unchanged block count shows that the hole was not filled in.
  EXPECT_EQ(after_huge.st_blocks, before_huge.st_blocks);
}

// Tool input and output are passed over unbuilt: text in them that looks like the members the
// reader wants is still only text, and escapes count as a full parse reads them.
TEST(ClaudeReader, TextThatLooksLikeSessionMembersIsOnlyText) {
  ImportHome h;
  // In the raw string the backslashes reach the file, so the first line's "sessionId" and
  // "customTitle" lie inside JSON strings. The tool_use input is a real object shaped like a text
  // block, but nested where it must not count. The last line spells the key "type" with an escape
  // for its y, so a reader comparing raw bytes would miss the title.
  h.put(".claude/projects/p/real.jsonl",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"{\"type\":\"user\",\"sessionId\":\"evil\",\"cwd\":\"/evil\"}\n\"text\":\"injected\""}]},"toolUseResult":{"stdout":"\"customTitle\":\"Evil\""}}
{"type":"user","sessionId":"real","cwd":"/w","message":{"content":"say \"hi\" \\"}}
{"type":"assistant","message":{"content":[{"type":"tool_use","input":{"type":"text","text":"not said"}},{"type":"text","text":"said"}]}}
{"t\u0079pe":"custom-title","customTitle":"Esc\u00e9"})");
  auto found = claude::sessions();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "real");
  EXPECT_EQ(found[0].folder, "/w");
  EXPECT_EQ(found[0].title, "Esc\u00e9");
  // Decoded, the user's text has plain quotes and ends in one backslash.
  EXPECT_THAT(found[0].messages, ElementsAre(user("say \"hi\" \\"), agent("said")));
}

// A store big enough to be read side by side still gives its sessions and its log's lines in the
// order of the listing, as one reader going through it file by file would.
TEST(ClaudeReader, ManyFilesComeOutInTheListingsOrder) {
  // The 120 files repeat a pattern of five: f % 5 == 1 is not UTF-8, f % 5 == 2 has no session id,
  // and the rest are good. That makes 24 read errors, 24 skipped files and 72 sessions, mixed
  // together so that a result out of place shows up.
  ImportHome h;
  for (int p = 0; p < 3; ++p)
    for (int f = 0; f < 40; ++f) {
      std::string id = fmt::format("s{}-{}", p, f);
      std::string text = f % 5 == 1   ? std::string("{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n")
                         : f % 5 == 2 ? std::string("{\"type\":\"user\",\"message\":{\"content\":\"no id\"}}\n")
                                      : fmt::format(R"({{"type":"user","sessionId":"{}","cwd":"/w","message":{{"content":"hi"}}}})"
                                                    "\n", id);
      h.put(fmt::format(".claude/projects/p{}/{}.jsonl", p, id), text);
    }
  std::vector<std::string> ids, lines;
  auto projects = h.home() / ".claude/projects";
  lines.push_back("Claude: reading " + projects.string() + " (exists: true)");
  // The listing's order is unspecified, so the expected order is taken from the same kind of
  // directory walk instead of being sorted. Nothing may change in these folders between this walk
  // and the reader's.
  for (const auto& project : std::filesystem::directory_iterator(projects))
    for (const auto& file : std::filesystem::directory_iterator(project.path())) {
      std::string id = file.path().stem().string();
      // The file's number is recovered from its name: "s2-17" gives 17, and 17 % 5 is 2, so a
      // "skipped" line is expected.
      int f = std::stoi(id.substr(id.find('-') + 1));
      if (f % 5 == 1) lines.push_back("Claude: couldn't read " + file.path().string() + ": " + std::string(files::kNotUtf8));
      else if (f % 5 == 2) lines.push_back("Claude: skipped " + file.path().string() + ": no session id or folder");
      else ids.push_back(id);
    }
  std::vector<std::string> found;
  for (const auto& s : claude::sessions()) found.push_back(s.id);
  // Plain equality here and on the log below checks the order too, which the unordered matchers
  // elsewhere leave out.
  EXPECT_EQ(found, ids);
  EXPECT_EQ(h.log(), lines);
}

TEST(ClaudeReader, WithoutAHomeFolderReadsNothing) {
  ImportHome h;
  ::unsetenv("HOME");
  // The reader must stop before its "reading" line, so the log holds just the one below.
  EXPECT_TRUE(claude::sessions().empty());
  EXPECT_THAT(h.log(), ElementsAre("Claude: no home folder"));
}

TEST(CodexReader, ReadsRolloutsWithTheirNames) {
  ImportHome h;
  // The later entry for "a" wins, the broken line is passed over, and "b" has no name, so its
  // title stays unset.
  h.put(".codex/session_index.jsonl", R"({"id":"a","thread_name":"Old name"}
{"id":"a","thread_name":"New name"}
not json
{"id":"b"})");
  // The slots are the id, the end of the folder, and extra members. The last lands inside the
  // payload right after the timestamp, so extra text has to begin with a comma.
  const char* meta = R"({"type":"session_meta","payload":{"id":"%s","cwd":"/w/%s","timestamp":"2025-02-01T00:00:00Z"%s}})";
  auto header = [&](const char* id, const char* extra = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf, meta, id, id, extra);
    return std::string(buf) + "\n";
  };
  // Where a file has item_completed events, its user_message event must not be counted as well:
  // "twice told" is absent from the expected messages. The image is dropped, and both "text" and
  // "Text" are accepted as block types. The items have no time of their own and get the header's.
  h.put(".codex/sessions/2025/02/01/rollout-a.jsonl",
        header("a") +
            R"({"type":"event_msg","timestamp":"2025-02-01T00:00:01Z","payload":{"type":"user_message","message":"twice told"}}
{"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"fix"},{"type":"image"},{"type":"text","text":"it"}]}}}
{"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"Text","text":"done"}]}}}
{"type":"response_item","payload":{"type":"message","content":"not an event_msg line"}})");
  auto b = h.put(".codex/sessions/2025/02/01/rollout-b.jsonl",
                 header("b") +
                     R"({"type":"event_msg","timestamp":"2025-02-01T00:00:02Z","payload":{"type":"user_message","message":"go"}}
{"type":"event_msg","payload":{"type":"agent_message","message":"one"}}
{"type":"event_msg","payload":{"type":"agent_message","message":"bad )" "\xff" R"(byte"}}
{"type":"event_msg","payload":{"type":"agent_message","message":"two"}})");
  // A first line that is not JSON does not keep the header on the second from being found.
  h.put(".codex/sessions/2025/02/01/rollout-c.jsonl",
        "garbage first line\n" + header("c", R"(,"thread_source":"subagent")") +
            R"({"type":"event_msg","payload":{"type":"user_message","message":"sub"}})");
  // The subagent member of source marks this as a subagent run although thread_source says "user".
  // In rollout-e the source is a plain string, which does not.
  h.put(".codex/sessions/2025/02/01/rollout-d.jsonl",
        header("d", R"(,"thread_source":"user","source":{"subagent":"review"})"));
  h.put(".codex/sessions/2025/02/01/rollout-e.jsonl", header("e", R"(,"thread_source":"user","source":"cli")"));
  // The first line is valid JSON of another type, and that rules the file out although a good
  // header follows, unlike the garbage before rollout-c's header.
  auto f = h.put(".codex/sessions/2025/02/01/rollout-f.jsonl", "{\"type\":\"turn_context\"}\n" + header("f"));

  auto found = by_id(codex::sessions());
  // The six rollouts less f, sorted as a, b, c, d, e; the indexes below rely on that order.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].title, "New name");
  EXPECT_EQ(found[0].folder, "/w/a");
  EXPECT_EQ(found[0].created, ms("2025-02-01T00:00:00Z"));
  EXPECT_THAT(found[0].messages,
              ElementsAre(user("fix\nit", ms("2025-02-01T00:00:00Z")), agent("done", ms("2025-02-01T00:00:00Z"))));
  EXPECT_EQ(found[1].title, std::nullopt);
  EXPECT_THAT(found[1].messages, ElementsAre(user("go", ms("2025-02-01T00:00:02Z")),
                                             agent("one\n\ntwo", ms("2025-02-01T00:00:00Z"))));
  EXPECT_TRUE(found[2].subagent);
  EXPECT_TRUE(found[3].subagent);
  EXPECT_FALSE(found[4].subagent);
  for (const auto& s : found) EXPECT_EQ(s.agent, sessions::AgentKind::Codex);

  EXPECT_THAT(h.log(), UnorderedElementsAre("Codex: reading " + (h.home() / ".codex/sessions").string() +
                                                " (exists: true), 6 rollout files",
                                            "Codex: skipped line 4 of " + b.string() + ": not UTF-8",
                                            "Codex: skipped " + f.string() + ": no session_meta with an id and folder"));
}

TEST(AntigravityReader, FindsEachProjectsFolderAndReadsBothLayouts) {
  ImportHome h;
  // The file maps folders to names. Two folders share "dup" and the number 5 is no name, so the
  // log counts 2 projects.
  h.put(".gemini/projects.json", R"({"projects":{"/w/one":"proj","/w/z-two":"dup","/w/a-two":"dup","/w/n":5}})");
  // projects.json takes precedence over this file: the session's folder is expected to be /w/one.
  h.put(".gemini/tmp/proj/.project_root", "/elsewhere");
  // Messages without a timestamp get startTime. The "gemini" blocks are joined without a separator
  // to "ab", then merged with the next reply as "ab\n\nc". The info entry and the blank text are
  // dropped, and the two user messages at the end stay separate.
  h.put(".gemini/tmp/proj/chats/s.json", R"({"sessionId":"g1","startTime":"2025-03-01T00:00:00Z","messages":[
    {"type":"user","content":"hi"},
    {"type":"gemini","timestamp":"2025-03-01T00:00:09Z","content":[{"text":"a"},{"kind":"x"},{"text":"b"}]},
    {"type":"gemini","content":"c"},
    {"type":"info","content":"not a message"},
    {"type":"user","content":"   "},
    {"type":"user","content":"again"},
    {"type":"user","content":"and again"}]})");
  // The extension is matched in any case here, unlike in the Claude reader. The content is not one
  // JSON document, so it is read line by line, and the lines that do not parse are passed over.
  h.put(".gemini/tmp/dup/chats/l.JSON", R"(not json
{"sessionId":"g2"}
{"type":"user","content":"from lines"}
broken line
{"type":"gemini","content":"reply"})");
  // This folder is not in projects.json, so its own root file has to name the project. Neither
  // chat in it is usable, but the log blames the chats and not the folder, which shows that the
  // root was accepted.
  h.put(".gemini/tmp/other/.project_root", "  /from/root \n");
  // The id must be a string; a number makes the chat unrecognized even though it has a message.
  auto numeric = h.put(".gemini/tmp/other/chats/n.json", R"({"sessionId":5,"messages":[{"type":"user","content":"x"}]})");
  auto empty = h.put(".gemini/tmp/other/chats/e.jsonl", "no\njson\n");
  // A root of nothing but white space counts as none, so the whole folder is skipped with one log
  // line and its chat is never reported.
  h.put(".gemini/tmp/blank/.project_root", " \n ");
  h.put(".gemini/tmp/blank/chats/x.json", R"({"sessionId":"never"})");

  auto found = by_id(antigravity::sessions());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "g1");
  EXPECT_EQ(found[0].folder, "/w/one");
  EXPECT_EQ(found[0].created, ms("2025-03-01T00:00:00Z"));
  EXPECT_THAT(found[0].messages,
              ElementsAre(user("hi", ms("2025-03-01T00:00:00Z")), agent("ab\n\nc", ms("2025-03-01T00:00:09Z")),
                          user("again", ms("2025-03-01T00:00:00Z")), user("and again", ms("2025-03-01T00:00:00Z"))));
  EXPECT_EQ(found[1].id, "g2");
  EXPECT_EQ(found[1].folder, "/w/z-two");  // of two folders named alike, the last in byte order
  EXPECT_EQ(found[1].created, 0u);
  EXPECT_THAT(found[1].messages, ElementsAre(user("from lines"), agent("reply")));
  EXPECT_EQ(found[1].agent, sessions::AgentKind::Antigravity);

  EXPECT_THAT(h.log(), UnorderedElementsAre("Antigravity: reading " + (h.home() / ".gemini/tmp").string() +
                                                " (exists: true), 2 projects in projects.json",
                                            "Antigravity: skipped " + numeric.string() + ": unrecognized chat file",
                                            "Antigravity: skipped " + empty.string() + ": unrecognized chat file",
                                            "Antigravity: skipped folder blank: no project folder recorded for it"));
}

TEST(AntigravityReader, SkipsASingleJsonChatFileTooLargeToHold) {
  ImportHome h;
  h.put(".gemini/tmp/p/.project_root", "/w/p");
  auto big = h.put(".gemini/tmp/p/chats/big.json", "");
  // One byte over the limit, the smallest size that must be refused; as a hole it takes next to no
  // disk space.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(antigravity::kChatFileLimit + 1)), 0);
  h.put(".gemini/tmp/p/chats/ok.json", R"({"sessionId":"ok","messages":[{"type":"user","content":"hi"}]})");
  auto found = antigravity::sessions();
  // The oversized file costs itself alone, and the chat beside it is still read.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "ok");
  EXPECT_THAT(h.log(), ::testing::Contains("Antigravity: couldn't read " + big.string() + ": larger than " +
                                           std::to_string(antigravity::kChatFileLimit) + " bytes"));
}

}  // namespace
}  // namespace quorbelin::import
