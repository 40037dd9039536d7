// The logos and the launcher entry against a data folder of the test's own holding the repository's
// entry and other programs' icons; a fake "kbuildsycoca6" first on PATH records its runs.
#include "logo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <set>

#include "base/clock.h"
#include "config.h"
#include "logging/core/log.h"
#include "logging/test_support.h"
#include "setup.h"
#include "system/process.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::desktop::logo {
namespace {

namespace fs = std::filesystem;
namespace testing_ = quorbelin::system::testing;
using ::testing::ElementsAre;

const std::string kId(config::kIdentifier);

// The entry as packaged, read from the source tree, so the launcher tests run against the real
// file rather than a copy kept here.
std::string repository_entry() {
  return testing_::read_file(fs::path(QUORBELIN_SOURCE_DIR) / "apps/desktop/packaging" / (kId + ".desktop"));
}

// An unknown name gives the default logo's picture instead of failing, so a misspelt name here
// would go unnoticed.
std::span<const unsigned char> png_of(std::string_view name) { return resolve(std::string(name)).png; }

// A set makes comparisons independent of the order the folder is listed in, and comparing it whole
// also catches files left behind. A missing folder throws.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

TEST(Logo, EveryLogoIsA512SquareRgbaPicture) {
  const auto& logos = table();
  // The number, the first and the last name follow the embedded table, so adding or reordering
  // logos means changing them here. The check stops the test on a mismatch, before front() and
  // back() could meet an empty table.
  ASSERT_EQ(logos.size(), 24u);
  EXPECT_EQ(logos.front().name, "original");
  EXPECT_EQ(logos.back().name, "snow");
  std::set<std::string> pictures;
  for (const Logo& logo : logos) {
    int width = 0, height = 0, channels = 0;
    // The last argument 0 keeps the file's own channels, so the check for 4 below is about the
    // picture as stored and not a conversion.
    stbi_uc* pixels = stbi_load_from_memory(logo.png.data(), int(logo.png.size()), &width, &height, &channels, 0);
    ASSERT_NE(pixels, nullptr) << logo.name;
    EXPECT_EQ(width, 512) << logo.name;
    EXPECT_EQ(height, 512) << logo.name;
    EXPECT_EQ(channels, 4) << logo.name;
    // Byte 3 is the alpha of the first pixel, the top left one.
    EXPECT_EQ(pixels[3], 0) << logo.name << ": the corners are transparent";
    stbi_image_free(pixels);
    // The encoded bytes are the key: two logos with identical files would collapse into one entry
    // and bring the size below 24.
    pictures.emplace(reinterpret_cast<const char*>(logo.png.data()), logo.png.size());
  }
  EXPECT_EQ(pictures.size(), 24u) << "every logo is a picture of its own";
}

// The window starts with the default window icon and keeps it at start when the default logo is
// chosen: the two are one picture.
TEST(Logo, TheDefaultWindowIconIsTheDefaultLogo) {
  const Logo& logo = table()[default_index()];
  config::Icon icon = config::default_window_icon();
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels gives RGBA whatever the file holds, the layout the window icon is
  // compared in.
  stbi_uc* pixels = stbi_load_from_memory(logo.png.data(), int(logo.png.size()), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width, icon.width);
  EXPECT_EQ(height, icon.height);
  // Must stop the test on a mismatch: std::equal below takes no end for `pixels` and would read
  // past it if the icon were larger. For 512 x 512 both sides hold 1,048,576 bytes.
  ASSERT_EQ(icon.rgba.size(), size_t(width) * size_t(height) * 4);
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), pixels));
  stbi_image_free(pixels);
}

TEST(Logo, ResolvesExactNamesAndOtherwiseTheDefault) {
  // Matching is case-sensitive, so "Snow" falls back to the default. An empty string is a name
  // that matches nothing and ends the same way as no name at all.
  struct Case {
    std::optional<std::string> name;
    std::string_view resolved;
  } cases[] = {{"snow", "snow"}, {"mono-blue", "mono-blue"}, {"Snow", "flare"}, {"comet", "flare"}, {"", "flare"}, {std::nullopt, "flare"}};
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name).name, c.resolved) << c.name.value_or("(none)");
}

TEST(Logo, TheNotificationIconIsWrittenAtEveryCall) {
  testing_::SavedEnv saved{"XDG_CACHE_HOME"};
  testing_::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  fs::path expected = cache / kId / "logos" / "midnight.png";
  EXPECT_EQ(notification_icon("midnight"), expected.string());
  // With the file gone, the second call can only succeed by writing it again, not by returning a
  // path it remembers.
  fs::remove(expected);
  EXPECT_EQ(notification_icon("midnight"), expected.string());
  auto bytes = testing_::read_file(expected);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(png_of("midnight").data()), png_of("midnight").size()));

  // A cache that cannot hold the folder: none, and a warning.
  ::setenv("XDG_CACHE_HOME", (cache / "midnight-file").c_str(), 1);
  // The cache path is now a regular file, so creating the "logos" folder below it must fail.
  testing_::write_file(cache / "midnight-file", "");
  auto capture = std::make_shared<logging::testing::Capture>();
  logging::set_sink(capture);
  EXPECT_EQ(notification_icon("midnight"), std::nullopt);
  // The sink is taken off before the ASSERT, which may leave the test early.
  logging::set_sink(nullptr);
  ASSERT_EQ(capture->taken().size(), 1u);
  EXPECT_THAT(capture->taken()[0].text, ::testing::StartsWith("notification icon could not be written: "));
}

// `data` has to be declared first: the place and both paths are built from it, in declaration
// order.
struct Launcher : ::testing::Test {
  testing_::TempDir data;
  launcher::Place place{data.path(), kId};
  fs::path entry = data / "applications" / (kId + ".desktop");
  fs::path icons = data / "icons/hicolor/512x512/apps";

  void SetUp() override {
    testing_::write_file(entry, repository_entry());
    // Neither name starts with the application's "-logo-" prefix, so the removal of older icons
    // has to pass both over.
    testing_::write_file(icons / "org.other.Editor.png", "other");
    testing_::write_file(icons / "firefox.png", "other");
  }
  // Matches "Icon" without the equals sign, so a localised "Icon[de]=" line would be listed too
  // and an ElementsAre on the result would notice it.
  std::vector<std::string> icon_lines() {
    std::vector<std::string> lines;
    for (const auto& line : logging::testing::lines_of(entry))
      if (line.starts_with("Icon")) lines.push_back(line);
    return lines;
  }
  // desktop-file-validate's verdict, or a skip reason when it is not installed.
  void expect_valid(const fs::path& file) {
    // No result means the program could not be run, which is let pass with a note. A run that ends
    // with a failure status fails the test and shows its output.
    auto run = system::process::run(system::process::Command("desktop-file-validate").append({file.string()}));
    if (!run) {
      std::cout << "desktop-file-validate is not installed (package desktop-file-utils); not validated\n";
      return;
    }
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
  }
};

TEST_F(Launcher, AChangeLeavesOnlyTheNewIconAndTheEntryNamingIt) {
  expect_valid(entry);
  // Comparing the result with true rejects both an error and a false "nothing to do". The last
  // argument is the time in milliseconds, which becomes the end of the icon's name.
  ASSERT_EQ(launcher::install(place, "gold", png_of("gold"), 1000), true);
  EXPECT_THAT(icon_lines(), ElementsAre("Icon=" + kId + "-logo-gold-1000"));
  ASSERT_EQ(launcher::install(place, "snow", png_of("snow"), 2000), true);
  // The second change removed the gold-1000 icon by its prefix, while the other programs' icons
  // stayed.
  EXPECT_EQ(files_in(icons), (std::set<std::string>{"firefox.png", "org.other.Editor.png", kId + "-logo-snow-2000.png"}));
  EXPECT_THAT(icon_lines(), ElementsAre("Icon=" + kId + "-logo-snow-2000"));
  EXPECT_EQ(testing_::read_file(icons / "firefox.png"), "other");
  // Both files are written under a temporary name and renamed, so neither temporary may remain
  // after a success.
  EXPECT_FALSE(fs::exists(icons / (kId + "-logo-snow-2000.png.tmp")));
  EXPECT_FALSE(fs::exists(data / "applications" / (kId + ".desktop.tmp")));
  expect_valid(entry);
}

TEST_F(Launcher, TheLogoAlreadyShownWritesNothingUntilItsIconIsGone) {
  ASSERT_EQ(launcher::install(place, "gold", png_of("gold"), 1000), true);
  auto written = fs::last_write_time(entry);
  // The entry names an icon starting with the gold stem and that file holds the same bytes, so
  // install returns before writing and the new time 3000 goes unused.
  EXPECT_EQ(launcher::install(place, "gold", png_of("gold"), 3000), false);
  EXPECT_EQ(fs::last_write_time(entry), written);
  EXPECT_TRUE(fs::exists(icons / (kId + "-logo-gold-1000.png")));
  // A different picture under the same name is no match either, of another size or of the same.
  std::string same_size(png_of("gold").size(), 'x');
  // Equal size gets past the size check, so only the byte comparison can tell this file apart. The
  // seven bytes of "changed" below are refused by size alone.
  testing_::write_file(icons / (kId + "-logo-gold-1000.png"), same_size);
  EXPECT_EQ(launcher::install(place, "gold", png_of("gold"), 3500), true);
  testing_::write_file(icons / (kId + "-logo-gold-3500.png"), "changed");
  EXPECT_EQ(launcher::install(place, "gold", png_of("gold"), 4000), true);
  // The entry still names the gold icon, but a file that cannot be opened counts as no match, so
  // the logo is installed again.
  fs::remove(icons / (kId + "-logo-gold-4000.png"));
  EXPECT_EQ(launcher::install(place, "gold", png_of("gold"), 5000), true);
  // Each of the repeated installs removed the icon before it, leaving just the last.
  EXPECT_EQ(files_in(icons), (std::set<std::string>{"firefox.png", "org.other.Editor.png", kId + "-logo-gold-5000.png"}));
}

TEST_F(Launcher, EveryIconLineIsRewrittenAndLineEndsBecomeLf) {
  // The sample mixes the awkward cases: CRLF ends, two CRs before one LF, two "Icon=" lines, and a
  // last line ending in a CR with no LF.
  testing_::write_file(entry, "[Desktop Entry]\r\nType=Application\r\nName=Quorbelin\r\nIcon=old\r\nIcon[de]=alt\r\n"
                              "Exec=quorbelin\r\r\nIcon=again\r\nX-Last=1\r");
  ASSERT_EQ(launcher::install(place, "lime-pop", png_of("lime-pop"), 7), true);
  std::string icon = kId + "-logo-lime-pop-7";
  // Both CRs after Exec are gone and the last line gained its LF. "Icon[de]=alt" survives because
  // it does not start with "Icon=".
  EXPECT_EQ(testing_::read_file(entry), "[Desktop Entry]\nType=Application\nName=Quorbelin\nIcon=" + icon +
                                            "\nIcon[de]=alt\nExec=quorbelin\nIcon=" + icon + "\nX-Last=1\n");
}

TEST_F(Launcher, WithoutAnEntryNothingIsWritten) {
  // A missing entry is the one read error that gives false; other read errors are failures.
  fs::remove(entry);
  EXPECT_EQ(launcher::install(place, "gold", png_of("gold"), 1000), false);
  EXPECT_EQ(files_in(icons), (std::set<std::string>{"firefox.png", "org.other.Editor.png"}));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Launcher, AnUnreadableEntryOrIconFolderFails) {
  fs::remove(entry);
  // Opening a folder for reading succeeds and the read then fails, so this is not mistaken for a
  // missing entry.
  fs::create_directories(entry);  // a folder where the entry should be
  // This asks for an error, not for a result holding false.
  EXPECT_FALSE(launcher::install(place, "gold", png_of("gold"), 1000));
  fs::remove(entry);
  testing_::write_file(entry, repository_entry());
  fs::remove_all(data / "icons");
  testing_::write_file(data / "icons", "a file");
  auto failed = launcher::install(place, "gold", png_of("gold"), 1000);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not create "));
  // The entry is rewritten only after the icon is in place, so a failure in the icon folder leaves
  // it as it was.
  EXPECT_EQ(testing_::read_file(entry), repository_entry());
}

// The whole change through the shell's services: the counter, the desktop's cache and the remap.
struct LauncherChanges : Launcher {
  testing_::SavedEnv saved{"XDG_DATA_HOME", "XDG_CACHE_HOME", "PATH"};
  testing_::TempDir bin, cache;
  fs::path runs = bin / "runs";
  shell::ThreadPool pool{"test", 1, 1};
  shell::SharedState state;
  shell::PreviewScope previews;
  shell::Services services{pool, state, previews, std::make_shared<shell::Outbox>(), {}, {}, {}, {}};
  std::atomic<int> remaps{0};
  std::vector<std::string> window_icons;
  std::vector<std::string> tray_icons;

  void SetUp() override {
    Launcher::SetUp();
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    testing_::write_script(bin / "kbuildsycoca6", fmt::format("echo run >> '{}'", runs.string()));
    testing_::prepend_path(bin.path());
    // The launcher change starts no refresh without this counter in the state, and the tray is
    // skipped unless TrayAvailable holds true.
    state.manage(std::make_shared<LogoChanges>());
    state.manage(std::make_shared<TrayAvailable>(TrayAvailable{true}));
    // Called from the refresh thread, hence the atomic counter.
    services.remap_main_window = [this] { ++remaps; };
    services.set_window_icon = [this](std::string name, std::span<const unsigned char> png) {
      // Comparing addresses shows that the embedded picture itself is handed over, not a copy.
      EXPECT_EQ(png.data(), png_of(name).data());
      window_icons.push_back(std::move(name));
    };
    services.set_tray_icon = [this](std::string file) { tray_icons.push_back(std::move(file)); };
  }
  uint64_t changes() { return state.get<LogoChanges>()->count.load(); }
  // The fake script creates the file at its first run, so no file means no runs.
  size_t cache_runs() { return fs::exists(runs) ? logging::testing::lines_of(runs).size() : 0; }
};

TEST_F(LauncherChanges, TwoQuickChangesRebuildTheCacheTwiceAndRemapOnce) {
  clock::testing::Manual time;
  apply(services, "gold");
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(window_icons, (std::vector<std::string>{"gold"}));
  EXPECT_EQ(tray_icons, (std::vector<std::string>{(cache / kId / "logos" / "gold.png").string()}));
  // A refresh sleeps only after its cache rebuild, so once it is asleep the first run is recorded
  // and the second change falls within its delay.
  ASSERT_TRUE(time.wait_for_sleepers(1));
  apply(services, "snow");
  EXPECT_EQ(changes(), 2u);
  ASSERT_TRUE(time.wait_for_sleepers(2));
  EXPECT_EQ(cache_runs(), 2u);
  // The full remap delay. The first refresh kept the number 1 and finds the counter at 2, so it
  // does nothing; the second kept 2 and remaps.
  time.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(remaps.load(), 1);

  // The same logo again: nothing written, no refresh, the counter left alone; the window still
  // gets its icon.
  apply(services, "snow");
  EXPECT_EQ(changes(), 2u);
  // The launcher change ended before a thread was started, so nothing new waits on the clock.
  EXPECT_EQ(time.sleepers(), 0u);
  EXPECT_EQ(window_icons.size(), 3u);
}

// At start the window already shows the default logo: only another one is handed to it, while the
// tray and the launcher get theirs either way.
TEST_F(LauncherChanges, AtStartTheWindowKeepsTheDefaultLogoItShows) {
  clock::testing::Manual time;
  apply(services, std::nullopt, /*window_shows_default=*/true);
  // No name and the default's own name resolve to the same table entry, so both calls must leave
  // the window alone.
  apply(services, std::string(table()[default_index()].name), /*window_shows_default=*/true);
  EXPECT_TRUE(window_icons.empty());
  EXPECT_EQ(tray_icons.size(), 2u);
  // The second call found the icon already installed and did not count.
  EXPECT_EQ(changes(), 1u);  // the launcher took the default logo
  ASSERT_TRUE(time.wait_for_sleepers(1));

  apply(services, "gold", /*window_shows_default=*/true);
  EXPECT_EQ(window_icons, (std::vector<std::string>{"gold"}));
  // The first refresh is still asleep because the clock has not moved, so gold's makes two.
  ASSERT_TRUE(time.wait_for_sleepers(2));
  // Lets both detached threads past their delay; the remap callback they hold captures this
  // fixture.
  time.advance(std::chrono::milliseconds(1500));
}

TEST_F(LauncherChanges, ARefusedRefreshThreadIsAWarning) {
  auto capture = std::make_shared<logging::testing::Capture>();
  logging::set_sink(capture);
  // Calls the launcher's own apply, which takes a thread starter; this one throws the error
  // std::thread gives when the system refuses a thread.
  launcher::apply(services, "gold", png_of("gold"), [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  logging::set_sink(nullptr);
  // The count and the entry change before the thread is started, so a refusal costs only the
  // refresh.
  EXPECT_EQ(changes(), 1u);
  EXPECT_THAT(icon_lines(), ElementsAre(::testing::StartsWith("Icon=" + kId + "-logo-gold-")));
  ASSERT_EQ(capture->taken().size(), 1u);
  EXPECT_EQ(capture->taken()[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(capture->taken()[0].target, "quorbelin_lib::logo::launcher");
  EXPECT_EQ(cache_runs(), 0u);
}

TEST_F(LauncherChanges, AFailedChangeIsAWarning) {
  fs::remove_all(data / "icons");
  testing_::write_file(data / "icons", "a file");
  auto capture = std::make_shared<logging::testing::Capture>();
  logging::set_sink(capture);
  apply(services, "gold");
  logging::set_sink(nullptr);
  // A failed install returns before the counter is raised, so it cannot cancel the remap of an
  // earlier change.
  EXPECT_EQ(changes(), 0u);
  // The window and tray icons do not depend on the data folder, so the launcher's warning is the
  // only one.
  ASSERT_EQ(capture->taken().size(), 1u);
  EXPECT_THAT(capture->taken()[0].text, ::testing::StartsWith("launcher icon could not change: could not create "));
}

}  // namespace
}  // namespace quorbelin::desktop::logo
