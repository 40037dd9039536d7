// Actions carried out on a private Xvfb, seen by a window of the test's own.
#include <gtest/gtest.h>

#include "computer/action.h"
#include "computer/testing/xserver.h"

namespace quorbelin::computer {
namespace {

using testing::Event;

constexpr uint32_t kControl = 0xffe3, kShift = 0xffe1, kPageDown = 0xff56;
constexpr uint16_t kShiftMask = XCB_MOD_MASK_SHIFT, kControlMask = XCB_MOD_MASK_CONTROL;

class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = testing::XServer::start({}, why);
    if (!x_) GTEST_SKIP() << why;
    window_ = testing::Recorder::open(x_->display());
    ASSERT_TRUE(window_);
  }
  // Performs the action and returns what the window saw of it.
  std::vector<Event> run(const Action& action, Status* outcome = nullptr) {
    size_t before = window_->settle().size();
    Status done = perform(action);
    if (outcome) *outcome = done;
    else EXPECT_TRUE(done) << done.error();
    auto all = window_->settle();
    return {all.begin() + static_cast<ptrdiff_t>(before), all.end()};
  }
  std::vector<std::pair<uint8_t, uint8_t>> kinds(const std::vector<Event>& events) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const Event& e : events) out.push_back({e.type, e.detail});
    return out;
  }

  std::unique_ptr<testing::XServer> x_;
  std::unique_ptr<testing::Recorder> window_;
};

TEST_F(Input, PointerMovesClicksAndScrolls) {
  EXPECT_TRUE(run(Move{123, 45}).empty());
  EXPECT_EQ(window_->pointer(), (std::pair<int16_t, int16_t>{123, 45}));

  // A double click of a trimmed, capitalised button name: two clicks of button 3 in one place.
  auto events = run(Click{30, 40, "  Right ", true});
  ASSERT_EQ(kinds(events), (std::vector<std::pair<uint8_t, uint8_t>>{
                               {XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3}, {XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3}}));
  for (const Event& e : events) EXPECT_EQ(std::pair(e.x, e.y), (std::pair<int16_t, int16_t>{30, 40}));

  EXPECT_EQ(kinds(run(Click{1, 2})), (std::vector<std::pair<uint8_t, uint8_t>>{{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}}));
  EXPECT_EQ(kinds(run(Click{1, 2, "middle"})).at(0), (std::pair<uint8_t, uint8_t>{XCB_BUTTON_PRESS, 2}));

  // An unknown button moves nothing.
  Status outcome;
  EXPECT_TRUE(run(Click{200, 200, "Wheel"}, &outcome).empty());
  EXPECT_EQ(outcome.error(), "Unknown mouse button: wheel");
  EXPECT_EQ(window_->pointer(), (std::pair<int16_t, int16_t>{1, 2}));

  // Notches are buttons 4 (up), 5 (down), 6 (left) and 7 (right); none for zero.
  EXPECT_TRUE(run(Scroll{0, false}).empty());
  using Kinds = std::vector<std::pair<uint8_t, uint8_t>>;
  Kinds left;
  for (int i = 0; i < 3; ++i) left.insert(left.end(), {{XCB_BUTTON_PRESS, 6}, {XCB_BUTTON_RELEASE, 6}});
  EXPECT_EQ(kinds(run(Scroll{-3, true})), left);
  EXPECT_EQ(kinds(run(Scroll{1, false})), (Kinds{{XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5}}));
  EXPECT_EQ(kinds(run(Scroll{-1, false})), (Kinds{{XCB_BUTTON_PRESS, 4}, {XCB_BUTTON_RELEASE, 4}}));
  EXPECT_EQ(kinds(run(Scroll{2, true})).at(0), (std::pair<uint8_t, uint8_t>{XCB_BUTTON_PRESS, 7}));
}

TEST_F(Input, KeysWithModifiersAreHeldAndReleasedInReverse) {
  uint8_t control = window_->code_of(kControl), shift = window_->code_of(kShift), t = window_->code_of('t');
  ASSERT_TRUE(control && shift && t);
  auto events = run(Key{"t", {"ctrl", "Shift"}});
  ASSERT_EQ(kinds(events), (std::vector<std::pair<uint8_t, uint8_t>>{{XCB_KEY_PRESS, control},
                                                                     {XCB_KEY_PRESS, shift},
                                                                     {XCB_KEY_PRESS, t},
                                                                     {XCB_KEY_RELEASE, t},
                                                                     {XCB_KEY_RELEASE, shift},
                                                                     {XCB_KEY_RELEASE, control}}));
  EXPECT_EQ(events[2].state & (kShiftMask | kControlMask), kShiftMask | kControlMask);

  // A capital names the key of its small letter; named keys are found however they are written.
  EXPECT_EQ(run(Key{"A"}).at(0).keysym, uint32_t('a'));
  for (std::string name : {"PageDown", "page_down", " pagedown "}) EXPECT_EQ(run(Key{name}).at(0).keysym, kPageDown) << name;
}

TEST_F(Input, UnknownKeysAndModifiersPressNothing) {
  struct Case {
    Key key;
    std::string error;
  };
  const Case cases[] = {
      {{"F5"}, "Unknown key: F5"},
      {{"  "}, "Unknown key:   "},
      {{"shift", {}}, "Unknown key: shift"},
      {{"F5", {"ctrl", "Hyper"}}, "Unknown modifier: Hyper"},
  };
  for (const Case& c : cases) {
    Status outcome;
    EXPECT_TRUE(run(c.key, &outcome).empty()) << c.key.key;
    EXPECT_EQ(outcome.error(), c.error);
  }
}

// Characters the keyboard map lacks go on a spare key for their press; the map is as before after.
TEST_F(Input, CharactersOutsideTheMapAreTypedAndTheMapRestored) {
  auto map = window_->keyboard_map();
  auto events = run(Key{"é"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].keysym, 0xe9u);
  EXPECT_EQ(window_->keyboard_map(), map);

  events = run(Type{"hé∑A"});
  std::vector<uint32_t> typed;
  for (const Event& e : events)
    if (e.type == XCB_KEY_PRESS) typed.push_back(e.keysym);
  // "A" comes from the shifted level of the key of "a", with Shift held around it.
  EXPECT_EQ(typed, (std::vector<uint32_t>{'h', 0xe9, 0x01002211, kShift, 'a'}));
  EXPECT_EQ(events.back().type, XCB_KEY_RELEASE);
  EXPECT_EQ(events.back().keysym, kShift);
  EXPECT_EQ(window_->keyboard_map(), map);
}

}  // namespace
}  // namespace quorbelin::computer
