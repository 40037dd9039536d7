// The screenshot portal against a stand-in service on a private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "computer/linux/screen.h"
#include "computer/screenshot.h"
#include "computer/testing/portal.h"
#include "computer/testing/xserver.h"

namespace quorbelin::computer {
namespace {

namespace fs = std::filesystem;
using Answer = testing::FakePortal::Answer;

// Each test gets a private bus and a folder of its own. DISPLAY is removed so that linux::portal()
// has no X display to cut the picture to; a test that wants one starts its own server.
class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testing::PrivateBus::start(why);
    if (!bus_) GTEST_SKIP() << why;
    unsetenv("DISPLAY");
    dir_ = fs::temp_directory_path() / ("quorbelin-portal-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    picture_ = dir_ / "shot.png";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<testing::FakePortal> serve(Answer answer, bool impostor = false, fs::path decoy = {}) {
    auto portal = std::make_unique<testing::FakePortal>(bus_->address(), answer, picture_, impostor, decoy);
    EXPECT_TRUE(portal->ready());
    return portal;
  }

  std::unique_ptr<testing::PrivateBus> bus_;
  fs::path dir_, picture_;
};

TEST_F(Portal, EachRefusalHasItsSentence) {
  struct Case {
    Answer answer;
    std::string error;
  };
  // NumberUri sends an int32, whose D-Bus type code "i" appears in the sentence.
  const Case cases[] = {
      {Answer::Denied, "The screenshot was not allowed"},
      {Answer::Failed, "The screenshot portal could not take one"},
      {Answer::NoUri, "The screenshot portal named no file"},
      {Answer::NumberUri, "The screenshot portal named no file: the uri is of type i, not a string"},
      {Answer::Silent, "The screenshot portal did not answer"},
  };
  for (const Case& c : cases) {
    auto portal = serve(c.answer);
    // 300 ms keeps the Silent case from lasting the default minute.
    auto shot = linux::portal(std::chrono::milliseconds(300));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), c.error);
    EXPECT_EQ(portal->calls(), 1);
  }
  // The uri's path names this real file, so its survival shows that a foreign host stops the
  // deletion too.
  testing::write_png(picture_, 4, 4);
  auto portal = serve(Answer::OtherHost);
  EXPECT_EQ(linux::portal().error(), "The screenshot portal named no local file: file://otherhost" + picture_.native());
  EXPECT_TRUE(fs::exists(picture_));
}

TEST_F(Portal, WithoutAnXDisplayThePictureIsWholeAndItsFileGone) {
  testing::write_png(picture_, 30, 20);
  auto portal = serve(Answer::Picture);
  auto shot = linux::portal();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->picture.width, 30u);
  EXPECT_EQ(shot->picture.height, 20u);
  EXPECT_EQ(shot->screen_width, 30u);
  EXPECT_EQ(shot->screen_height, 20u);
  EXPECT_FALSE(fs::exists(picture_));

  // A file that is no PNG is deleted all the same.
  std::ofstream(picture_) << "GIF89a";
  EXPECT_EQ(linux::portal().error(), "Could not read the screenshot: the file is not a PNG picture");
  EXPECT_FALSE(fs::exists(picture_));
}

// A Response from anyone but the portal is passed over: it cannot make us read and delete a file.
TEST_F(Portal, AnImpostorsResponseIsIgnored) {
  fs::path decoy = dir_ / "precious.png";
  // Its 2 × 2 size differs from the true 8 × 6, so the width tells which file was read.
  testing::write_png(decoy, 2, 2);
  testing::write_png(picture_, 8, 6);
  auto portal = serve(Answer::Picture, true, decoy);
  auto shot = linux::portal();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->picture.width, 8u);
  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_FALSE(fs::exists(picture_));

  portal.reset();
  // Here the false Response is the only one sent, so the call has to run into its timeout.
  auto silent = serve(Answer::Silent, true, decoy);
  EXPECT_EQ(linux::portal(std::chrono::milliseconds(300)).error(), "The screenshot portal did not answer");
  EXPECT_TRUE(fs::exists(decoy));
}

TEST_F(Portal, WaylandTakesThePortalAndKeepsThePicturesScale) {
  std::string why;
  auto x = testing::XServer::start({}, why);
  if (!x) GTEST_SKIP() << why;
  // Twice the 640 × 480 screen each way: the monitor's 640 columns become 640 * 1280 / 640 = 1280
  // in the picture, while the screen size stays in logical pixels.
  testing::write_png(picture_, 1280, 960);
  auto portal = serve(Answer::Picture);
  setenv("WAYLAND_DISPLAY", "", 1);
  auto shot = screenshot();
  // Unset before the first assertion that can leave the test, so later tests do not take the
  // portal road by accident.
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(portal->calls(), 1);
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 960u);
  EXPECT_EQ(shot->screen_width, 640u);
  EXPECT_EQ(shot->screen_height, 480u);
}

TEST_F(Portal, NoBusOrNoPortal) {
  // The bus runs but nobody owns the portal's name; below, the address names a socket that does
  // not exist, so not even the connection succeeds.
  EXPECT_TRUE(linux::portal().error().starts_with("The screenshot portal refused: ")) << linux::portal().error();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "none").native()).c_str(), 1);
  EXPECT_TRUE(linux::portal().error().starts_with("Could not reach the screenshot portal: "));
}

// The real road: sway's headless output behind xdg-desktop-portal and its wlroots back end, whose
// screenshot grim takes.
TEST(PortalOnARealDesktop, TheScreenshotShowsTheOutputsBackground) {
  std::string why;
  // Declared before desktop, the bus is destroyed after it, so the portal processes are stopped
  // while it still runs.
  auto bus = testing::PrivateBus::start(why);
  if (!bus) GTEST_SKIP() << why;
  auto desktop = testing::WaylandDesktop::start(*bus, "#d02010", why);
  if (!desktop) GTEST_SKIP() << why;
  unsetenv("DISPLAY");
  auto shot = linux::portal();
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->picture.width, 640u);
  ASSERT_EQ(shot->picture.height, 480u);
  // Byte offset of column 320 in row 240: (240 * 640 + 320) * 4 = 615680.
  size_t middle = (size_t(240) * 640 + 320) * 4;
  EXPECT_EQ(shot->picture.rgba.substr(middle, 4), std::string("\xd0\x20\x10\xff", 4));
}

}  // namespace
}  // namespace quorbelin::computer
