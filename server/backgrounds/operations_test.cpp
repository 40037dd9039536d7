/*
 * Exercises setting, clearing and serialising a thread's background, and importing pictures. The
 * thread tests go through an in-memory store that counts writes, which tells an applied update
 * from an ignored one. The import tests use real files under a temporary root made for each test:
 * sources lie in one folder and copies go to another that the import has to create. Failure tests
 * look at the error texts and at what is left in that folder.
 */
#include "backgrounds/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/uuid.h"

namespace quorbelin::backgrounds {
namespace {

namespace fs = std::filesystem;

// A store of thread backgrounds by thread id that writes only for threads it knows.
class FakeThreads final : public ThreadBackgroundStore {
 public:
  std::map<std::string, std::optional<ChatBackground>, std::less<>> threads;
  int writes = 0;
  // Follows the store's contract without a lock or database: `change` works on a copy, which then
  // replaces the entry. An unknown id returns success before `change` is called, so it neither
  // adds an entry nor counts as a write.
  Status update_background(std::string_view id,
                           const std::function<void(std::optional<ChatBackground>&)>& change) override {
    auto it = threads.find(id);
    if (it == threads.end()) return {};
    auto copy = it->second;
    change(copy);
    it->second = std::move(copy);
    ++writes;
    return {};
  }
};

TEST(ThreadBackground, SetsClearsAndIgnoresUnknownThreads) {
  FakeThreads store;
  // The thread has to be registered first, even with no background, because an update for an id
  // missing from the map is ignored.
  store.threads["t1"] = std::nullopt;
  ASSERT_TRUE(set_thread_background(store, "t1", ChatBackground::preset("dunes")));
  EXPECT_EQ(store.threads["t1"], ChatBackground::preset("dunes"));
  ASSERT_TRUE(set_thread_background(store, "t1", ChatBackground::none()));
  EXPECT_EQ(store.threads["t1"], ChatBackground::none());  // "none" is a value, not the absence of one
  ASSERT_TRUE(set_thread_background(store, "t1", std::nullopt));
  EXPECT_EQ(store.threads["t1"], std::nullopt);
  ASSERT_TRUE(set_thread_background(store, "unknown", ChatBackground::none()));
  // Looks with count, since operator[] would insert the very entry that must be absent.
  EXPECT_EQ(store.threads.count("unknown"), 0u);
  // The preset, the "none" value and the clearing each write once; the unknown thread adds
  // nothing.
  EXPECT_EQ(store.writes, 3);
}

TEST(ThreadBackground, StoredForm) {
  EXPECT_EQ(state_key("3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70"),
            "chat-background:3f0c2c1e-9a4b-4d6e-8f10-2b3c4d5e6f70");
  EXPECT_EQ(stored_value(std::nullopt), std::nullopt);
  EXPECT_EQ(stored_value(ChatBackground::none()), R"({"kind":"none"})");
  EXPECT_EQ(stored_value(ChatBackground::image("/b/1.png")), R"({"kind":"image","path":"/b/1.png"})");
  EXPECT_EQ(read_stored_value(R"({"kind":"none"})"), ChatBackground::none());
  EXPECT_EQ(read_stored_value(R"({"kind":"preset","id":"d"})"), ChatBackground::preset("d"));
  // "plain words" is not JSON at all, while the unknown kind and null are valid JSON that
  // describes no background; the reader drops the error in either case.
  for (const char* unreadable : {"plain words", R"({"kind":"video"})", "", "null"})
    EXPECT_EQ(read_stored_value(unreadable), std::nullopt) << unreadable;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("backgrounds_" + uuid::v4());
    fs::create_directories(root_ / "pictures");
    // Only named here, not created: the import must make both missing levels, and the refusal test
    // relies on the folder being absent.
    folder_ = root_ / "data" / "backgrounds";
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is destroyed at the end of its statement, so the content is flushed and
  // the file closed before the path is returned.
  std::string picture(const std::string& name, const std::string& content = "picture bytes") {
    auto p = root_ / "pictures" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  size_t files_in_folder() const {
    // directory_iterator throws on a missing folder, so one that was never created counts as zero
    // files.
    if (!fs::exists(folder_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(ImportTest, CopiesUnderAFreshUuidNameWithTheLowerCasedExtension) {
  // Only the text after the last dot counts: "notes.txt.png" gives png, and ".hidden.png" passes
  // because its last dot is not the leading one.
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"holiday.JPG", "jpg"}, {"a.png", "png"},       {"b.jpeg", "jpeg"},      {"c.WebP", "webp"},
               {"d.gif", "gif"},       {".hidden.png", "png"}, {"notes.txt.png", "png"}};
  for (const auto& c : cases) {
    std::string source = picture(c.name, "not really a picture");  // only the name is tested
    auto copy = import_background_image(folder_, source);
    ASSERT_TRUE(copy) << c.name << ": " << copy.error();
    fs::path path(*copy);
    EXPECT_EQ(path.parent_path(), folder_);
    EXPECT_EQ(path.extension().string(), std::string(".") + c.ext);
    EXPECT_TRUE(uuid::is_v4(path.stem().string())) << *copy;
    EXPECT_EQ(read_all(*copy), "not really a picture");
    EXPECT_EQ(read_all(source), "not really a picture");  // the source stays
  }
  // The same picture twice gives two copies.
  std::string source = picture("twice.png");
  EXPECT_NE(*import_background_image(folder_, source), *import_background_image(folder_, source));
  EXPECT_EQ(files_in_folder(), std::size(cases) + 2);
}

TEST_F(ImportTest, RefusesNamesThatAreNotPictures) {
  // In order: an unlisted extension, no dot, only a leading dot, nothing after the dot, a picture
  // extension that is not last, a mere prefix of one, and bytes that are not UTF-8. None of these
  // files exists, as the name is refused before the source is opened.
  for (std::string name : {"notes.txt", "png", ".png", "shot.", "archive.png.zip", "x.pn", "x.\xff\xfe"}) {
    std::string source = (root_ / "pictures" / name).string();
    auto copy = import_background_image(folder_, source);
    ASSERT_FALSE(copy) << name;
    EXPECT_EQ(copy.error(), source + " is not a PNG, JPEG, WebP or GIF picture");
  }
  EXPECT_FALSE(fs::exists(folder_));  // refused before anything is created
}

TEST_F(ImportTest, ReportsCopyAndFolderFailures) {
  std::string missing = (root_ / "pictures" / "missing.png").string();
  EXPECT_EQ(import_background_image(folder_, missing).error(),
            "couldn't copy " + missing + ": No such file or directory (os error 2)");
  // The folder exists by now but stays empty, because the source is opened before the destination
  // is created.
  EXPECT_EQ(files_in_folder(), 0u);

  // A directory can be opened for reading, so it is the file type check after the open that
  // refuses it, despite the picture name.
  std::string dir = (root_ / "pictures" / "folder.png").string();
  fs::create_directory(dir);
  EXPECT_EQ(
      import_background_image(folder_, dir).error(),
      "couldn't copy " + dir + ": the source path is neither a regular file nor a symlink to a regular file");

  // The pipe has no writer, so a blocking open for reading would hang the test here.
  std::string fifo = (root_ / "pictures" / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(import_background_image(folder_, fifo));  // refused, not waited on

  // A regular file where the data folder should be: the folder cannot be created.
  std::ofstream(root_ / "blocked") << "x";
  // The source is a valid picture so that the import gets past the name check to creating the
  // folder; that error comes back without the "couldn't copy" prefix.
  auto r = import_background_image(root_ / "blocked" / "backgrounds", picture("ok.png"));
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(ImportTest, RemovesACopyThatFailedPartWay) {
  // /proc/self/mem opens as a regular file but fails on the first read, after the copy exists.
  std::string source = (root_ / "pictures" / "mem.png").string();
  // The link supplies the .png name that the import demands, while opening it reaches the target.
  fs::create_symlink("/proc/self/mem", source);
  struct stat st {};
  // stat follows the link, so this tests the target's type, the same condition the copy checks
  // before it creates the destination.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no /proc/self/mem here";
  auto copy = import_background_image(folder_, source);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "couldn't copy " + source + ": Input/output error (os error 5)");
  EXPECT_EQ(files_in_folder(), 0u);
}

}  // namespace
}  // namespace quorbelin::backgrounds
