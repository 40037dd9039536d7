// Attribution of watched changes to turns, with clocks the tests move by hand.
#include "orchestration/changes/attribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "workspace/git.h"
#include "workspace/test_repo.h"

namespace quorbelin::orchestration::changes::attribution {
namespace {

using namespace std::chrono_literals;
using threads::messages::ToolCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both clocks, moved by the test. The monotonic one starts an hour after its origin.
struct Clock {
  // The hour leaves room to move a start back by a few seconds, yet is far shorter than the age of
  // a call said to start at 0.
  Instant now = Instant{} + 1h;
  int64_t wall = 1'700'000'000'000;
  void advance(std::chrono::milliseconds d) {
    now += d;
    wall += d.count();
  }
  // The functions read this object through `this`, so it must outlive the record and stay where it
  // is; in return a record sees every later `advance`.
  Clocks clocks() {
    return {[this] { return now; }, [this] { return wall; }};
  }
};

// Deletions are fixed at 0 and the content isn't varied, so two entries for one path can differ
// only in additions and status.
FileChange change(std::string path, uint32_t additions = 1, std::string status = "modified") {
  return {std::move(path), std::move(status), additions, 0, false};
}

// The id is the same for every call because `Reach::of` looks only at the name and the summary.
ToolCall tool(std::string name, std::string summary) {
  return ToolCall{.id = "t", .name = std::move(name), .summary = std::move(summary)};
}

TEST(Reach, FollowsTheToolsName) {
  struct Case {
    ToolCall call;
    Reach reach;
  };
  // The MultiEdit case pins the exact separator: "b.rs,c.rs" stays one path, and of the two spaces
  // before "d.rs" one is left in the path. The empty Write shows the fallback to a text.
  const Case cases[] = {
      {tool("Read", "src/a.rs"), Reach::of_paths({})},
      {tool("NotebookRead", "n.ipynb"), Reach::of_paths({})},
      {tool("Edit", "src/a.rs"), Reach::of_paths({"src/a.rs"})},
      {tool("MultiEdit", "a.rs, b.rs,c.rs,  d.rs"), Reach::of_paths({"a.rs", "b.rs,c.rs", " d.rs"})},
      {tool("Write", ""), Reach::of_text("")},
      {tool("Bash", "cargo fmt"), Reach::of_text("cargo fmt")},
      {tool("read", "x"), Reach::of_text("x")},  // names compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(Reach::of(c.call), c.reach) << c.call.name << " " << c.call.summary;
}

TEST(Reach, NamesAPathOrItsFileName) {
  EXPECT_TRUE(Reach::of_text("sed -i s/x/y/ src/a.rs").names("src/a.rs"));
  EXPECT_TRUE(Reach::of_text("cd src && vim a.rs").names("src/a.rs"));
  EXPECT_FALSE(Reach::of_text("cargo test").names("src/a.rs"));
  EXPECT_TRUE(Reach::of_paths({"a.rs"}).names("a.rs"));
  // Listed paths are compared whole; the fallback to the bare file name applies to texts only.
  EXPECT_FALSE(Reach::of_paths({"a.rs"}).names("src/a.rs"));
  EXPECT_TRUE(Reach::of_text("anything").may_change("b.rs"));
  EXPECT_FALSE(Reach::of_paths({"a.rs"}).may_change("b.rs"));
}

TEST(Attribution, AFinishedCallCoversChangesForOneSecondMore) {
  Clock clock;
  Attribution record({}, clock.clocks());
  Instant start = clock.now;
  record.tool_started("t1", std::nullopt, Reach::of_paths({"a.rs"}));
  EXPECT_EQ(record.cover("a.rs", start - 1ms), Cover::None);
  EXPECT_EQ(record.cover("a.rs", start), Cover::Named);
  EXPECT_EQ(record.cover("b.rs", start), Cover::None);  // not among its paths
  clock.advance(5s);
  Instant end = clock.now;
  // Nothing was pending, so finishing releases nothing, but it still closes the range at `end`
  // plus one second, which the next two checks straddle.
  EXPECT_THAT(record.tool_finished("t1"), IsEmpty());
  EXPECT_EQ(record.cover("a.rs", end + 900ms), Cover::Named);
  EXPECT_EQ(record.cover("a.rs", end + 1100ms), Cover::None);
  EXPECT_THAT(record.tool_finished("t1"), IsEmpty());  // no longer open
}

TEST(Attribution, AStartTimeMovesTheStartBackByItsAge) {
  Clock clock;
  Attribution record({}, clock.clocks());
  record.tool_started("old", clock.wall - 3000, Reach::of_text("x"));
  record.tool_started("future", clock.wall + 3000, Reach::of_paths({"f"}));
  // Its age is the whole wall time of 1.7 trillion ms, far more than the hour since the monotonic
  // origin, so the start is not moved at all.
  record.tool_started("ancient", 0, Reach::of_paths({"g"}));  // older than the monotonic origin
  EXPECT_EQ(record.open.at("old").first, clock.now - 3s);
  EXPECT_EQ(record.open.at("future").first, clock.now);
  EXPECT_EQ(record.open.at("ancient").first, clock.now);
  clock.wall = -5;  // a wall clock before the epoch counts no age
  // Cast to unsigned, -5 would be a huge number and pass for a time long after 1000; the sign
  // check turns it into age 0.
  record.tool_started("early", 1000, Reach::of_text("x"));
  EXPECT_EQ(record.open.at("early").first, clock.now);
}

TEST(Attribution, ARepeatedStartKeepsTheFirst) {
  Clock clock;
  Attribution record({}, clock.clocks());
  Instant first = clock.now;
  record.tool_started("t1", std::nullopt, Reach::of_text("touch a.rs"));
  clock.advance(2s);
  // Had this call replaced the entry, the empty path list would cover nothing and the range would
  // start a second after the moment checked below. The Named result therefore proves that both the
  // first start and the first reach survive.
  record.tool_started("t1", std::nullopt, Reach::of_paths({}));
  EXPECT_EQ(record.cover("a.rs", first + 1s), Cover::Named);
}

TEST(Attribution, CandidatesTakeTheirTimesFromTheBatch) {
  Clock clock;
  // Against the list below, "same.rs" is equal and drops out, "counts.rs" goes from 1 to 2
  // additions, and "undone.rs" is missing there, which also counts as a change.
  Attribution record({change("same.rs"), change("counts.rs", 1), change("undone.rs")}, clock.clocks());
  record.tool_started("t1", std::nullopt, Reach::of_text("make"));
  Instant t0 = clock.now, t1 = clock.now + 10ms, t2 = clock.now + 20ms;
  std::vector<FileChange> now{change("counts.rs", 2), change("src/deep/a.rs"), change("other.rs"), change("skip.rs"),
                              change("same.rs"), change("away.rs")};
  std::vector<watch::Change> batch{{"src", t0}, {"src/deep/a.rs", t1}, {"unrelated", t2}};
  // Set by hand in place of an earlier `resolve` with Other; "away.rs" must then be left out
  // although it is new in the list.
  record.foreign.insert("away.rs");
  auto found = record.candidates(now, batch, {"skip.rs"});
  // A path named by the batch (or below a folder it names) takes those times; any other the
  // whole batch's; line counts and leaving the list count as changes.
  EXPECT_THAT(found, ElementsAre(Candidate{"counts.rs", {t0, t1, t2}, Cover::Possible},
                                 Candidate{"src/deep/a.rs", {t0, t1}, Cover::Possible},
                                 Candidate{"other.rs", {t0, t1, t2}, Cover::Possible},
                                 Candidate{"undone.rs", {t0, t1, t2}, Cover::Possible}));
  // A pending path the batch does not name is left for a batch that does.
  record.pending["other.rs"] = {t0};
  // `candidates` changes nothing in the record, so the second call starts from the same state plus
  // the pending entry. "other.rs" drops out of the four, while "src/deep/a.rs" stays: the batch
  // doesn't name it either, but it isn't pending.
  found = record.candidates(now, {{"counts.rs", t0}}, {"skip.rs"});
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].path, "src/deep/a.rs");
}

TEST(Attribution, ClaimsGoToTheTurnThatNamesTheFileAndToNobodyWhenSeveralCould) {
  using O = Outcome;
  // Times are left empty because `claims` decides by path and cover alone.
  auto cand = [](std::string path, Cover cover) { return Candidate{std::move(path), {}, cover}; };
  struct Case {
    const char* what;
    std::vector<std::vector<Candidate>> turns;
    std::vector<std::vector<Outcome>> outcomes;
  };
  // A None cover is no rival: in the third case the lone possible cover still wins its path. When
  // two turns both name a file, each of them claims it.
  const Case cases[] = {
      {"named over possible",
       {{cand("a", Cover::Named)}, {cand("a", Cover::Possible)}},
       {{O::Mine}, {O::Other}}},
      {"two possible: foreign to both", {{cand("a", Cover::Possible)}, {cand("a", Cover::Possible)}}, {{O::Other}, {O::Other}}},
      {"one possible alone", {{cand("a", Cover::Possible)}, {cand("b", Cover::None)}}, {{O::Mine}, {O::Later}}},
      {"both named", {{cand("a", Cover::Named)}, {cand("a", Cover::Named)}}, {{O::Mine}, {O::Mine}}},
      {"no turns", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(claims(c.turns), c.outcomes) << c.what;
}

// Two turns of one project, as the watcher's handler drives them.
struct TwoTurns {
  // Declared before the records because members are initialised in order and both records take
  // their clocks from it.
  Clock clock;
  Attribution a{{}, clock.clocks()}, b{{}, clock.clocks()};
  // The candidates of both turns, decided together and resolved; the paths each one claimed.
  std::pair<std::vector<std::string>, std::vector<std::string>> batch(const std::vector<FileChange>& changes,
                                                                     const std::vector<watch::Change>& seen) {
    // Both lists are needed at once: judged alone, each turn with a possible cover would claim the
    // path for itself.
    std::vector<std::vector<Candidate>> lists{a.candidates(changes, seen, {}), b.candidates(changes, seen, {})};
    auto outcomes = claims(lists);
    std::pair<std::vector<std::string>, std::vector<std::string>> mine;
    for (size_t i = 0; i < 2; ++i)
      for (size_t j = 0; j < lists[i].size(); ++j) {
        if (outcomes[i][j] == Outcome::Mine) (i == 0 ? mine.first : mine.second).push_back(lists[i][j].path);
        (i == 0 ? a : b).resolve(lists[i][j], outcomes[i][j]);
      }
    return mine;
  }
};

// The Write lists the path and gets Named, the Bash text doesn't mention it and gets Possible, so
// the second turn's record marks the path foreign.
TEST(Attribution, AWriteNamingTheFileClaimsItOverAShellCommand) {
  TwoTurns turns;
  turns.a.tool_started("w", std::nullopt, Reach::of(tool("Write", "src/a.rs")));
  turns.b.tool_started("s", std::nullopt, Reach::of(tool("Bash", "npm test")));
  auto [a, b] = turns.batch({change("src/a.rs")}, {{"src/a.rs", turns.clock.now}});
  EXPECT_THAT(a, ElementsAre("src/a.rs"));
  EXPECT_THAT(b, IsEmpty());
  EXPECT_TRUE(turns.b.foreign.contains("src/a.rs"));
}

TEST(Attribution, TwoShellTurnsMakeAPathForeignToBoth) {
  TwoTurns turns;
  turns.a.tool_started("s1", std::nullopt, Reach::of_text("make"));
  turns.b.tool_started("s2", std::nullopt, Reach::of_text("npm test"));
  auto [a, b] = turns.batch({change("out.txt")}, {{"out.txt", turns.clock.now}});
  EXPECT_THAT(a, IsEmpty());
  EXPECT_THAT(b, IsEmpty());
  // The path differs from the empty baseline, so only its entry in `foreign` keeps it out of both
  // results.
  EXPECT_THAT(turns.a.settle({change("out.txt")}), IsEmpty());
  EXPECT_THAT(turns.b.settle({change("out.txt")}), IsEmpty());
}

// Both reaches are texts here; the file name inside the sed command is what lifts the first turn
// from Possible to Named.
TEST(Attribution, AShellCommandNamingTheFileClaimsItOverAnother) {
  TwoTurns turns;
  turns.a.tool_started("s1", std::nullopt, Reach::of_text("sed -i s/a/b/ notes.md"));
  turns.b.tool_started("s2", std::nullopt, Reach::of_text("npm test"));
  auto [a, b] = turns.batch({change("notes.md")}, {{"notes.md", turns.clock.now}});
  EXPECT_THAT(a, ElementsAre("notes.md"));
  EXPECT_THAT(b, IsEmpty());
}

TEST(Attribution, APendingChangeIsReleasedByALaterCallThatCoversIt) {
  Clock clock;
  Attribution record({}, clock.clocks());
  // A Read has an empty path list, so its open range can't cover the change and `claims` answers
  // Later.
  record.tool_started("read", std::nullopt, Reach::of(tool("Read", "a.rs")));
  Instant seen = clock.now;
  auto found = record.candidates({change("a.rs")}, {{"a.rs", seen}}, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(claims({found}), (std::vector<std::vector<Outcome>>{{Outcome::Later}}));
  record.resolve(found[0], Outcome::Later);
  EXPECT_THAT(record.tool_finished("read"), IsEmpty());  // a Read covers nothing
  // A shell call whose start time lies before the change is reported late, then finishes.
  clock.advance(2s);
  // The clock stands 2 s after the change and the call is 3 s old, so its range starts 1 s before
  // the change. Without the start time it would begin 2 s too late and the path would stay
  // pending.
  record.tool_started("sh", static_cast<uint64_t>(clock.wall - 3000), Reach::of_text("./gen"));
  EXPECT_THAT(record.tool_finished("sh"), ElementsAre("a.rs"));
  EXPECT_THAT(record.pending, IsEmpty());
}

TEST(Attribution, ApendingChangeIsNotReportedAtTheReplysEnd) {
  Clock clock;
  Attribution record({change("old.rs")}, clock.clocks());
  record.tool_started("read", std::nullopt, Reach::of_paths({}));
  // "old.rs" equals its baseline entry and yields no candidate, so only "a.rs" and "b.rs" are
  // found.
  auto found = record.candidates({change("old.rs"), change("a.rs"), change("b.rs")}, {{"a.rs", clock.now}}, {});
  // The outcomes are chosen by hand, not by `claims`: `resolve` records what it is told without
  // looking at the cover.
  for (const auto& c : found) record.resolve(c, c.path == "a.rs" ? Outcome::Later : Outcome::Mine);
  EXPECT_THAT(record.settle({change("old.rs"), change("a.rs"), change("b.rs")}), ElementsAre("b.rs"));
  // The record starts afresh on the changes of now.
  EXPECT_THAT(record.open, IsEmpty());
  EXPECT_THAT(record.pending, IsEmpty());
  EXPECT_EQ(record.baseline.size(), 3u);
  // The new baseline already holds all three files, so the same list shows no change, not even for
  // "a.rs", whose pending mark was cleared unreported.
  EXPECT_THAT(record.settle({change("old.rs"), change("a.rs"), change("b.rs")}), IsEmpty());
}

TEST(Attribution, AnEmptyBatchLeavesChangesPendingWithoutTimes) {
  Clock clock;
  Attribution record({}, clock.clocks());
  record.tool_started("sh", std::nullopt, Reach::of_text("make"));
  // With no batch entry there is neither a matching moment nor a whole batch to borrow from, so
  // the cover stays None although a shell call is running.
  auto found = record.candidates({change("a.rs")}, {}, {});
  EXPECT_THAT(found, ElementsAre(Candidate{"a.rs", {}, Cover::None}));
  record.resolve(found[0], claims({found})[0][0]);
  EXPECT_THAT(record.pending.at("a.rs"), IsEmpty());
  // The call may change any file, but with no stored moment there is nothing to test against its
  // range, so the path remains pending and `settle` below leaves it out.
  EXPECT_THAT(record.tool_finished("sh"), IsEmpty());
  EXPECT_THAT(record.settle({change("a.rs")}), IsEmpty());
}

TEST(Attribution, ChangedPathsComparesWholeEntries) {
  std::vector<FileChange> before{change("a"), change("b", 1), change("c"), change("d", 1, "untracked")};
  std::vector<FileChange> after{change("new"), change("a"), change("b", 2), change("d", 1, "added")};
  // Paths of the second list come first in its order, then those gone from it, which puts "c"
  // last. "d" is reported for its status alone, as its counts are equal.
  EXPECT_THAT(changed_paths(before, after), ElementsAre("new", "b", "d", "c"));
  EXPECT_THAT(changed_paths({}, {}), IsEmpty());
}

TEST(Attribution, AFileEditedAgainWithTheSameCountsIsChanged) {
  workspace::testing::Repo repo;
  repo.write("a.txt", "one\ntwo\n");
  repo.write("b.txt", "bee\n");
  repo.commit_all();
  // Both already changed before the turn: a.txt one line for one, u.txt new with one line.
  repo.write("a.txt", "one\nTWO\n");
  repo.write("u.txt", "you\n");
  auto changes = [&] { return workspace::git::git_changes(repo.root()).value(); };
  auto before = changes();
  // Two readings with no edit between them must compare equal, otherwise the differences found
  // further down would prove nothing.
  EXPECT_THAT(changed_paths(before, changes()), IsEmpty());
  // The turn edits both again, keeping status, counts and even sizes.
  repo.write("a.txt", "one\nTOO\n");
  repo.write("u.txt", "yew\n");
  auto after = changes();
  // Path, status and counts all match the earlier entries, so only the comparison of the content
  // can report these two.
  EXPECT_THAT(changed_paths(before, after), ElementsAre("a.txt", "u.txt"));
  // No clocks are passed, so the record gets the real ones; `settle` doesn't read them, which
  // keeps the result independent of time.
  Attribution record(before);
  EXPECT_THAT(record.settle(after), ElementsAre("a.txt", "u.txt"));
}

TEST(Attribution, FeedOpensAndClosesRangesFromReplyEvents) {
  namespace events = output::events;
  using threads::messages::BackgroundTask;
  Clock clock;
  Attribution record({}, clock.clocks());
  ToolCall edit{.id = "t1", .name = "Edit", .summary = "a.rs", .status = threads::messages::StepStatus::Running};
  // The start time of 1 has no effect on the range: `feed` passes no start time for background
  // tasks, so the range opens at the moment of the event.
  BackgroundTask server{.tool_id = "b1", .kind = "shell", .description = "npm run dev",
                        .status = threads::messages::TaskStatus::Running, .started_at = 1};
  EXPECT_THAT(feed(record, events::ToolStarted{"r", edit}), IsEmpty());
  EXPECT_THAT(feed(record, events::BackgroundTaskStarted{"r", server}), IsEmpty());
  ASSERT_EQ(record.open.size(), 2u);
  EXPECT_EQ(record.open.at("t1").second, Reach::of_paths({"a.rs"}));
  EXPECT_EQ(record.open.at("background:b1").second, Reach::of_text("npm run dev"));
  // Placed by hand at the instant the edit's range starts, which the range includes, so finishing
  // "t1" releases the path.
  record.pending["a.rs"] = {clock.now};
  EXPECT_THAT(feed(record, events::ToolFinished{"r", "t1", false, std::nullopt}), ElementsAre("a.rs"));
  // Ending needs only the id, from which `feed` rebuilds the key "background:b1".
  EXPECT_THAT(feed(record, events::BackgroundTaskEnded{"r", BackgroundTask{.tool_id = "b1"}}), IsEmpty());
  EXPECT_THAT(record.open, IsEmpty());
  EXPECT_EQ(record.closed.size(), 2u);
  EXPECT_THAT(feed(record, events::TextDelta{"r", "x"}), IsEmpty());
  // The task has already ended, so an update that opened a range would show up in `open` again.
  EXPECT_THAT(feed(record, events::BackgroundTaskUpdated{"r", server}), IsEmpty()) << "only a start opens a range";
  EXPECT_THAT(record.open, IsEmpty());
}

}  // namespace
}  // namespace quorbelin::orchestration::changes::attribution
