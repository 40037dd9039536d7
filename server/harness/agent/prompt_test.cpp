// The system prompt against prompts written out by hand, with the date fixed, and the project's
// instruction file as a cloned repository may set it up.
#include "harness/agent/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "computer/enabled.h"
#include "system/test_support.h"

namespace quorbelin::harness::agent::prompt {
namespace {

namespace stdfs = std::filesystem;
using system::testing::read_file;
using system::testing::TempDir;
using system::testing::write_file;
using namespace std::chrono_literals;

// 2026-03-04T23:59:59.999Z: a local date would already be the next day east of UTC.
const WallClock kFixed = [] { return std::chrono::system_clock::time_point(1'772'668'799'999ms); };

std::string golden(const char* file) {
  const char* source = std::getenv("QUORBELIN_TEST_SOURCE");
  if (!source) return "(QUORBELIN_TEST_SOURCE names the source tree)";
  return read_file(stdfs::path(source) / "server/harness/agent/testdata" / file);
}

// The computer-use switch as a test sets it, put back afterwards.
struct Switch {
  explicit Switch(bool on) : was(computer::ENABLED.load()) { computer::ENABLED = on; }
  ~Switch() { computer::ENABLED = was; }
  bool was;
};

// A project in a temporary folder whose request names it by a fixed path, so the opening is the
// same text in every run.
struct Project {
  TempDir dir;
  turn::Request request{.root = "/home/ana/shop"};
  std::string prompt() const { return system_prompt(request, dir.path().string(), kFixed); }
  std::string bare() const { return golden("prompt-bare.txt"); }
  // What the instruction file adds to the bare prompt.
  static std::string piece(std::string_view name, std::string_view text) {
    return fmt::format("\n\nThe project's instructions, from {}:\n\n{}", name, text);
  }
};

TEST(SystemPrompt, EveryPieceInItsPlaceByteForByte) {
  {
    Switch off(false);
    Project bare;
    EXPECT_EQ(bare.prompt(), golden("prompt-bare.txt"))
        << "the opening alone, ending with the last guideline";
  }
  {
    Switch on(true);
    Project plan;
    stdfs::create_directory(plan.dir / ".git");
    write_file(plan.dir / "AGENTS.md", "Run `make check` before you finish.\n");
    write_file(plan.dir / "CLAUDE.md", "Never used while AGENTS.md reads.\n");
    plan.request.instructions = "Answer in French.\n";
    plan.request.plan = true;
    plan.request.system_prompt = "  Be kind.\n";
    EXPECT_EQ(plan.prompt(), golden("prompt-plan.txt")) << "plan mode wins over computer use";
  }
  {
    Switch on(true);
    Project computer;
    write_file(computer.dir / ".git", "gitdir: /home/ana/shop.git/worktrees/one\n");
    write_file(computer.dir / "CLAUDE.md", "Tabs, not spaces.\n");
    computer.request.system_prompt = " \n \n";
    EXPECT_EQ(computer.prompt(), golden("prompt-computer.txt")) << ".git as a file, CLAUDE.md alone";
  }
}

TEST(SystemPrompt, SmallPiecesAndTheDate) {
  Switch off(false);
  {
    Project p;
    p.request.instructions = "";
    EXPECT_EQ(p.prompt(), p.bare() + "\n\n") << "empty instructions still add their empty line";
  }
  {
    Project p;
    write_file(p.dir / "AGENTS.md", "");
    write_file(p.dir / "CLAUDE.md", "not read");
    EXPECT_EQ(p.prompt(), p.bare() + Project::piece("AGENTS.md", ""))
        << "an empty file is still the one used";
  }
  {
    Project p;
    EXPECT_NE(p.prompt().find("Today is 2026-03-04."), std::string::npos);
    std::string before_epoch = system_prompt(p.request, p.dir.path().string(),
                                             [] { return std::chrono::system_clock::time_point(-5s); });
    EXPECT_NE(before_epoch.find("Today is 1970-01-01."), std::string::npos);
  }
  {
    Project p;
    stdfs::create_directory_symlink(p.dir / "nowhere", p.dir / ".git");
    EXPECT_EQ(p.prompt(), p.bare()) << "a .git link to nothing is no repository";
  }
}

// Which instruction file a project set up by `arrange` gives, and its text.
TEST(SystemPrompt, TheInstructionFileThatIsUsed) {
  Switch off(false);
  TempDir outside;
  write_file(outside / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> arrange;
    std::string piece;  // empty: none
  } cases[] = {
      {"invalid UTF-8 in AGENTS.md",
       [](const stdfs::path& p) {
         write_file(p / "AGENTS.md", "caf\xc3(\n");
         write_file(p / "CLAUDE.md", "Use CLAUDE.md.");
       },
       Project::piece("CLAUDE.md", "Use CLAUDE.md.")},
      {"AGENTS.md a link to a file outside the project",
       [&](const stdfs::path& p) {
         stdfs::create_symlink(outside / "id_ed25519", p / "AGENTS.md");
         write_file(p / "CLAUDE.md", "Use CLAUDE.md.");
       },
       Project::piece("CLAUDE.md", "Use CLAUDE.md.")},
      {"both links out of the project",
       [&](const stdfs::path& p) {
         stdfs::create_symlink(outside / "id_ed25519", p / "AGENTS.md");
         stdfs::create_symlink("../" + outside.path().filename().string() + "/id_ed25519", p / "CLAUDE.md");
       },
       ""},
      {"a link to a device",
       [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p / "AGENTS.md"); }, ""},
      {"a link to a file inside the project",
       [](const stdfs::path& p) {
         stdfs::create_directory(p / "docs");
         write_file(p / "docs/agents.md", "From docs.");
         stdfs::create_symlink("docs/agents.md", p / "AGENTS.md");
       },
       Project::piece("AGENTS.md", "From docs.")},
      {"AGENTS.md a folder",
       [](const stdfs::path& p) {
         stdfs::create_directory(p / "AGENTS.md");
         write_file(p / "CLAUDE.md", "Use CLAUDE.md.");
       },
       Project::piece("CLAUDE.md", "Use CLAUDE.md.")},
  };
  for (const auto& c : cases) {
    Project p;
    c.arrange(p.dir.path());
    EXPECT_EQ(p.prompt(), p.bare() + c.piece) << c.what;
  }
}

TEST(SystemPrompt, AnInstructionFifoIsPassedOverWithoutWaiting) {
  Switch off(false);
  Project p;
  ASSERT_EQ(::mkfifo((p.dir / "AGENTS.md").c_str(), 0600), 0);
  write_file(p.dir / "CLAUDE.md", "Use CLAUDE.md.");
  auto built = std::async(std::launch::async, [&] { return p.prompt(); });
  bool in_time = built.wait_for(system::testing::kStuck) == std::future_status::ready;
  if (!in_time) {
    // Lets a reader stuck opening the FIFO go on, so the test ends.
    int fd = ::open((p.dir / "AGENTS.md").c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  std::string prompt = built.get();
  EXPECT_TRUE(in_time) << "the prompt waited on the FIFO";
  EXPECT_EQ(prompt, p.bare() + Project::piece("CLAUDE.md", "Use CLAUDE.md."));
}

// 25,000 characters of one, two, three and four bytes: exactly the first 20,000 come, never a cut
// character; the four-byte text is longer than what is read of it.
TEST(SystemPrompt, ALongInstructionFileGivesItsFirstCharacters) {
  Switch off(false);
  for (std::string_view character : {"a", "\u00e9", "\u20ac", "\U0001F600"}) {
    Project p;
    std::string text;
    for (int i = 0; i < 25'000; ++i) text += character;
    write_file(p.dir / "AGENTS.md", text);
    std::string first = text.substr(0, 20'000 * character.size());
    EXPECT_EQ(p.prompt(), p.bare() + Project::piece("AGENTS.md", first)) << character.size() << " bytes each";
  }
  // Past what is read, nothing is looked at: invalid bytes there do not refuse the file.
  Project p;
  std::string text(kMostInstructionBytes, 'a');
  write_file(p.dir / "AGENTS.md", text + "\xff\xff");
  EXPECT_EQ(p.prompt(), p.bare() + Project::piece("AGENTS.md", text.substr(0, kInstructionChars)));
}

}  // namespace
}  // namespace quorbelin::harness::agent::prompt
