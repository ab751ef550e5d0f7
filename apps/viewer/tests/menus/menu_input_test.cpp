#include "menu_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <span>

#include "child.h"
#include "ui_messages.h"

namespace tarnwick::viewer::menus::shell {
namespace {

using game::input::InputDevice;
using game::input::InputState;
using gameplay::gold::Hand;
using gameplay::gold::Left;
using gameplay::gold::Loose;
using gameplay::gold::Nugget;
using gameplay::gold::Slung;

// At the hub, with the ridge beside it.
Shell hub_and_ridge_shell() {
  return Shell({MapEntry{"hub", "hub.tarnwick", "The Hub", "", "", ""},
                MapEntry{"ridge", "ridge.tarnwick", "Red Ridge", "", "", ""}},
               "hub", "");
}

// On foot at `at` while driving, with gold buried half a metre away.
Shell afoot_by_gold(glm::vec3 at) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Drive;
  shell.afoot = true;
  shell.walker_at = at;
  shell.gold.buried = {at + glm::vec3(0.5f, 0.0f, 0.0f)};
  return shell;
}

std::size_t walks(Shell& shell) {
  std::size_t n = 0;
  for (const auto& c : shell.commands) n += std::holds_alternative<ShellCommand::Walk>(c.value);
  shell.commands.clear();
  return n;
}

// One frame on the Drive screen with the Enter key down or up; the pressed
// set is emptied afterwards as the play frame does.
MenuFrame enter_frame(Shell& shell, InputState& input, bool down, float dt) {
  input.set_control(InputDevice::Key, "Enter", down ? 1.0f : 0.0f);
  const MenuFrame frame = menu_input(shell, input, dt);
  input.clear_pressed();
  return frame;
}

void press(InputState& input, InputDevice device, std::string_view control) {
  input.set_control(device, control, 0.0f);
  input.set_control(device, control, 1.0f);
}

std::vector<std::string_view> nav_of(const Shell& shell) { return {shell.nav.begin(), shell.nav.end()}; }

// A control struck within one frame: down, then up again.
struct Stroke {
  InputDevice device;
  const char* control;
  float value = 1.0f;
};
constexpr Stroke key(const char* name) { return {InputDevice::Key, name}; }

void strike(InputState& input, std::initializer_list<Stroke> strokes) {
  for (const Stroke& s : strokes) {
    input.set_control(s.device, s.control, s.value);
    input.set_control(s.device, s.control, 0.0f);
  }
}

TEST(MenuInput, NavigationWordsOnTheMenuScreens) {
  const struct {
    Screen screen;
    MenuFrame result;
  } cases[] = {{Screen::Title, {MenuRun::Orbit, 26.0f * 0.25f}},
               {Screen::Pause, {MenuRun::Hold, 0.25f}},
               {Screen::Offer, {MenuRun::Hold, 0.25f}},
               {Screen::Shed, {MenuRun::Hold, 0.25f}},
               {Screen::Buyer, {MenuRun::Hold, 0.25f}}};
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = c.screen;
    InputState input;
    press(input, InputDevice::Key, "Backspace");
    press(input, InputDevice::Key, "KeyD");
    press(input, InputDevice::Key, "Space");
    press(input, InputDevice::Key, "ArrowUp");
    EXPECT_EQ(menu_input(shell, input, 0.25f), c.result) << screen_name(c.screen);
    EXPECT_EQ(std::vector<std::string_view>(shell.nav.begin(), shell.nav.end()),
              (std::vector<std::string_view>{"back", "right", "accept", "up"}))
        << screen_name(c.screen);
    EXPECT_EQ(input.pressed_count(), 0u) << screen_name(c.screen);
    // Keys still down send nothing more.
    menu_input(shell, input, 0.25f);
    EXPECT_EQ(shell.nav.size(), 4u) << screen_name(c.screen);
  }
}

TEST(MenuInput, KeysOfOneFrameActInTheOrderStruck) {
  const struct {
    const char* what;
    Screen screen;
    std::initializer_list<Stroke> strokes;
    std::vector<std::string_view> nav;
    Screen after;
  } cases[] = {
      {"Return then Up on the pause", Screen::Pause, {key("Enter"), key("ArrowUp")}, {"accept", "up"}, Screen::Pause},
      {"Enter then W on the title", Screen::Title, {key("Enter"), key("KeyW")}, {"accept", "up"}, Screen::Title},
      {"Up then Return", Screen::Pause, {key("ArrowUp"), key("Enter")}, {"up", "accept"}, Screen::Pause},
      {"one key struck twice", Screen::Offer, {key("ArrowDown"), key("Enter"), key("ArrowDown")},
       {"down", "accept", "down"}, Screen::Offer},
      {"a stick let go within the frame keeps its direction", Screen::Shed,
       {{InputDevice::Gamepad, "left_y", 0.9f}, key("ArrowUp"), {InputDevice::Gamepad, "left_x", -0.8f}},
       {"down", "up", "left"}, Screen::Shed},
      {"keys after a pause are the pause menu's", Screen::Drive, {key("Escape"), key("ArrowDown"), key("Escape")},
       {"down", "back"}, Screen::Pause},
      {"keys before a pause are the drive's", Screen::Drive, {key("ArrowDown"), key("Enter"), key("Escape")}, {},
       Screen::Pause},
  };
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = c.screen;
    InputState input;
    strike(input, c.strokes);
    menu_input(shell, input, 0.5f);
    EXPECT_EQ(nav_of(shell), c.nav) << c.what;
    EXPECT_EQ(shell.screen, c.after) << c.what;
    EXPECT_TRUE(shell.commands.empty()) << c.what;
  }
}

TEST(MenuInput, GoldActionsOfOneFrameActInTheOrderStruck) {
  // With a nugget in the hand: drop then use puts it down and picks it up
  // again; use then drop puts it down and leaves the slung detector be.
  const struct {
    std::initializer_list<Stroke> strokes;
    std::size_t cues;
    bool in_hand;
  } cases[] = {{{key("KeyG"), key("KeyE")}, 2, true}, {{key("KeyE"), key("KeyG")}, 1, false}};
  for (const auto& c : cases) {
    Shell shell = afoot_by_gold({10, 0, 10});
    InputState input;
    for (int use = 0; use < 2; ++use) {  // dig, then pick up
      strike(input, {key("KeyE")});
      menu_input(shell, input, 0.1f);
      input.clear_pressed();
    }
    ASSERT_EQ(shell.gold.nuggets.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Hand>(shell.gold.nuggets[0].state));
    shell.commands.clear();

    strike(input, c.strokes);
    menu_input(shell, input, 0.1f);
    EXPECT_EQ(shell.commands.size(), c.cues) << c.strokes.begin()->control;
    EXPECT_EQ(std::holds_alternative<Hand>(shell.gold.nuggets[0].state), c.in_hand) << c.strokes.begin()->control;
  }
}

TEST(MenuInput, KeysTheGameTakesAreNoMenuKeys) {
  constexpr std::array<std::string_view, 7> FLYING{"KeyW", "KeyS", "KeyD", "KeyA", "KeyE", "KeyQ", "ShiftLeft"};
  const struct {
    const char* what;
    Screen screen;
    std::initializer_list<Stroke> strokes;
    std::vector<std::string_view> nav;
  } cases[] = {
      {"the letters fly", Screen::Title, {key("KeyW"), key("KeyS"), key("KeyA"), key("KeyD")}, {}},
      {"W then Enter starts", Screen::Title, {key("KeyW"), key("Enter")}, {"accept"}},
      {"the arrows and the pad still move the focus", Screen::Title,
       {key("ArrowUp"), key("KeyW"), {InputDevice::Gamepad, "down"}, key("ArrowRight")}, {"up", "down", "right"}},
      {"on the pause too", Screen::Pause, {key("KeyS"), key("Escape")}, {"back"}},
  };
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = c.screen;
    InputState input;
    strike(input, c.strokes);
    menu_input(shell, input, 0.1f, FLYING);
    EXPECT_EQ(nav_of(shell), c.nav) << c.what;
  }

  // On foot beside the truck, E held to fly up neither gets in nor digs,
  // and Q to fly down does not swap the detector.
  for (const bool taken : {false, true}) {
    Shell shell = afoot_by_gold({1, 0, 1});
    InputState input;
    const std::span<const std::string_view> keys = taken ? std::span<const std::string_view>(FLYING) : std::span<const std::string_view>();
    press(input, InputDevice::Key, "KeyQ");
    menu_input(shell, input, 0.1f, keys);
    input.clear_pressed();
    EXPECT_EQ(shell.gold.detector_in_hand(), taken) << taken;
    for (int frame = 0; frame < 3; ++frame) {
      input.set_control(InputDevice::Key, "KeyE", 1.0f);
      menu_input(shell, input, 0.25f, keys);
      input.clear_pressed();
    }
    EXPECT_EQ(walks(shell), taken ? 0u : 1u) << taken;
  }
}

TEST(MenuInput, AStickPushGivesTheWordOfItsDirectionOnly) {
  const struct {
    const char* axis;
    float value;
    std::string_view word;
  } cases[] = {{"left_y", 0.9f, "down"}, {"left_y", -0.9f, "up"}, {"left_x", 0.9f, "right"}, {"left_x", -0.6f, "left"}};
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    InputState input;
    input.set_gamepad_axis(c.axis, c.value);
    menu_input(shell, input, 0.1f);
    EXPECT_EQ(std::vector<std::string_view>(shell.nav.begin(), shell.nav.end()), std::vector<std::string_view>{c.word})
        << c.axis << " " << c.value;
  }
  // A key pressed and let go within the frame still counts.
  Shell shell = hub_and_ridge_shell();
  InputState input;
  press(input, InputDevice::Key, "ArrowUp");
  input.set_control(InputDevice::Key, "ArrowUp", 0.0f);
  menu_input(shell, input, 0.1f);
  EXPECT_EQ(std::vector<std::string_view>(shell.nav.begin(), shell.nav.end()), std::vector<std::string_view>{"up"});
}

TEST(MenuInput, EscapePausesTheDriveAndIsBackOnThePause) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Drive;
  InputState input;
  press(input, InputDevice::Key, "Escape");
  input.add_mouse_motion(4.0f, 2.0f);
  EXPECT_EQ(menu_input(shell, input, 0.1f), (MenuFrame{MenuRun::Hold, 0.1f}));
  EXPECT_EQ(shell.screen, Screen::Pause);
  EXPECT_TRUE(shell.nav.empty());
  EXPECT_EQ(input.pressed_count(), 0u);
  EXPECT_FALSE(input.entry(InputDevice::Mouse, "x"));

  input.set_control(InputDevice::Key, "Escape", 0.0f);
  press(input, InputDevice::Key, "Escape");
  menu_input(shell, input, 0.1f);
  EXPECT_EQ(shell.screen, Screen::Pause);
  EXPECT_EQ(std::vector<std::string_view>(shell.nav.begin(), shell.nav.end()), std::vector<std::string_view>{"back"});
}

TEST(MenuInput, AGamepadPressRaisesPad) {
  const struct {
    InputDevice device;
    const char* control;
    bool pad;
  } cases[] = {{InputDevice::Gamepad, "south", true}, {InputDevice::Gamepad, "start", true},
               {InputDevice::Gamepad, "left_y", true}, {InputDevice::Key, "Enter", false},
               {InputDevice::Gamepad, "north", false}};
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = Screen::Loading;
    InputState input;
    press(input, c.device, c.control);
    menu_input(shell, input, 0.1f);
    EXPECT_EQ(shell.pad, c.pad) << c.control;
  }
}

TEST(MenuInput, EnterHeldInAPlaceEntersItOncePerHold) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Drive;
  shell.places = {Place{"ridge", 0, 0, 0, 10}};
  shell.near_place = 0;
  InputState input;

  // 0.3 s, let go, 0.3 s: the hold starts over.
  for (bool down : {true, true, true, false, true, true, true}) enter_frame(shell, input, down, 0.1f);
  EXPECT_EQ(shell.screen, Screen::Drive);
  EXPECT_FLOAT_EQ(shell.enter_hold, 0.3f);

  enter_frame(shell, input, false, 0.1f);
  enter_frame(shell, input, true, 0.25f);
  EXPECT_EQ(shell.screen, Screen::Drive);
  enter_frame(shell, input, true, 0.25f);
  EXPECT_EQ(shell.screen, Screen::Offer);
  EXPECT_EQ(shell.offered_place, 0u);
  EXPECT_TRUE(shell.enter_latch);
  EXPECT_EQ(shell.enter_hold, 0.0f);

  // Back on the drive with enter still down: nothing until it is let go.
  shell.screen = Screen::Drive;
  for (int i = 0; i < 10; ++i) enter_frame(shell, input, true, 0.25f);
  EXPECT_EQ(shell.screen, Screen::Drive);
  enter_frame(shell, input, false, 0.25f);
  EXPECT_FALSE(shell.enter_latch);
  enter_frame(shell, input, true, 0.25f);
  enter_frame(shell, input, true, 0.25f);
  EXPECT_EQ(shell.screen, Screen::Offer);
}

TEST(MenuInput, GettingOutBelowTheSpeedGateInRoamOnly) {
  const struct {
    float speed;
    bool laps;
    std::size_t walks;
  } cases[] = {{1.49f, false, 1}, {1.5f, false, 0}, {0.0f, true, 0}};
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = Screen::Drive;
    shell.truck_speed = c.speed;
    shell.laps = c.laps;
    InputState input;
    for (int i = 0; i < 4; ++i) enter_frame(shell, input, true, 0.25f);
    EXPECT_EQ(walks(shell), c.walks) << c.speed << " " << c.laps;
    EXPECT_EQ(shell.screen, Screen::Drive);
  }
}

TEST(MenuInput, GettingBackInWithinTheDistanceGate) {
  const struct {
    glm::vec3 walker;
    std::size_t walks;
  } cases[] = {{{4.19f, 0, 0}, 1}, {{4.2f, 0, 0}, 0}, {{0, 30, 4.1f}, 1}, {{0, 0, -4.2f}, 0}};
  for (const auto& c : cases) {
    Shell shell = hub_and_ridge_shell();
    shell.screen = Screen::Drive;
    shell.afoot = true;
    shell.walker_at = c.walker;
    InputState input;
    for (int i = 0; i < 2; ++i) enter_frame(shell, input, true, 0.25f);
    EXPECT_EQ(walks(shell), c.walks) << c.walker.x << " " << c.walker.z;
  }
}

// Enter beside the truck, at the origin with its tray behind the cab, where
// holding it gets back in: let go before the hold's time, it does what the
// box on foot names, as it comes up; held to that time, it gets in and does
// nothing else (a nugget in the hand goes into the tray with the driver).
// Away from the truck, where no hold gets in, the press acts at once; in the
// truck a short press does nothing.
TEST(MenuInput, EnterBesideTheTruckActsOnItsReleaseOrGetsInAlone) {
  using gameplay::gold::Aboard;
  // Where the nugget is.
  using At = std::string_view;
  constexpr At HAND = "hand", ABOARD = "aboard", LOOSE = "loose";
  constexpr glm::vec3 FRONT{0, 0, -3}, TRAY{1.5f, 0, 1.5f}, AWAY{0, 0, -6};
  constexpr Stroke PAD{InputDevice::Gamepad, "south"};
  const struct {
    const char* what;
    bool afoot;
    glm::vec3 walker;
    At nugget;                  // where the nugget is first
    Stroke control;             // what is held
    std::vector<float> frames;  // held for this long each frame, then let go for one frame of 0.1 s
    At after_press;             // the nugget after the first frame
    At after;                   // and after the release
    std::size_t walks, cues;
  } cases[] = {
      {"a nugget in the hand, tapped in front of the truck", true, FRONT, HAND, key("Enter"), {0.1f}, HAND,
       LOOSE, 0, 1},
      {"held a little, too short", true, FRONT, HAND, key("KeyF"), {0.3f, 0.1f}, HAND, LOOSE, 0, 1},
      {"held in front of the truck", true, FRONT, HAND, key("Enter"), {0.25f, 0.25f}, HAND, HAND, 1, 0},
      {"held just to the hold's time", true, FRONT, HAND, key("KeyE"), {ENTER_HOLD}, HAND, HAND, 1, 0},
      {"tapped at the tray", true, TRAY, HAND, key("Enter"), {0.1f}, HAND, ABOARD, 0, 1},
      {"held at the tray", true, TRAY, HAND, key("Enter"), {0.25f, 0.25f}, HAND, HAND, 1, 0},
      {"one in the tray, tapped at it", true, TRAY, ABOARD, key("Enter"), {0.1f}, ABOARD, HAND, 0, 1},
      {"one in the tray, held at it", true, TRAY, ABOARD, key("Enter"), {0.25f, 0.25f}, ABOARD, ABOARD, 1,
       0},
      {"the pad's south tapped at the tray", true, TRAY, ABOARD, PAD, {0.2f}, ABOARD, HAND, 0, 1},
      {"the pad's south held at the tray", true, TRAY, ABOARD, PAD, {0.3f, 0.3f}, ABOARD, ABOARD, 1, 0},
      {"held away from the truck", true, AWAY, HAND, key("Enter"), {0.25f, 0.25f}, LOOSE, LOOSE, 0, 1},
      {"in the truck, tapped", false, {}, ABOARD, key("Enter"), {0.1f}, ABOARD, ABOARD, 0, 0},
  };
  const auto at = [&](const Shell& shell) {
    const auto& state = shell.gold.nuggets.at(0).state;
    if (std::holds_alternative<Hand>(state)) return HAND;
    return std::holds_alternative<Aboard>(state) ? ABOARD : LOOSE;
  };
  const auto cues = [](const Shell& shell) {
    return static_cast<std::size_t>(std::ranges::count_if(shell.commands, [](const ShellCommand& c) {
      return std::holds_alternative<ShellCommand::PlayCue>(c.value);
    }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell shell = hub_and_ridge_shell();
    shell.screen = Screen::Drive;
    shell.afoot = c.afoot;
    shell.walker_at = c.walker;
    shell.truck_tray = gameplay::gold::TrayBox{{1.5f, 0.4f, 1.6f}, {0.0f, 0.8f, 1.5f}};
    shell.gold.nuggets.push_back(Nugget{Hand{}, 1, 0.2f, 7});
    if (c.nugget == ABOARD) shell.gold.nuggets[0].state = Aboard{{0.0f, 1.0f, 1.5f}, {0, 0, 0, 1}};
    InputState input;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      input.set_control(c.control.device, c.control.control, 1.0f);
      menu_input(shell, input, c.frames[i]);
      input.clear_pressed();
      if (i == 0) {
        EXPECT_EQ(at(shell), c.after_press);
      }
    }
    input.set_control(c.control.device, c.control.control, 0.0f);
    menu_input(shell, input, 0.1f);
    EXPECT_EQ(at(shell), c.after);
    EXPECT_EQ(cues(shell), c.cues);
    EXPECT_EQ(walks(shell), c.walks);
    EXPECT_FALSE(shell.short_press);
  }
}

// The nugget the held enter kept in the hand goes into the tray as the
// driver gets in; without a tray it is put down by the truck.
TEST(MenuInput, GettingBackInWithANuggetStowsIt) {
  using gameplay::gold::Aboard;
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    const auto outcome = testing_support::in_child([tray] {
      Shell shell = hub_and_ridge_shell();
      shell.screen = Screen::Drive;
      shell.afoot = true;
      shell.gold.nuggets.push_back(Nugget{Hand{}, 1, 0.2f, 7});
      PlayReadout game;
      game.has_player = true;
      game.afoot = false;
      if (tray) game.tray = gameplay::gold::TrayBox{{1.5f, 0.4f, 1.6f}, {0.0f, 0.8f, 1.5f}};
      shell.play_update(&game);
      return std::holds_alternative<Aboard>(shell.gold.nuggets[0].state) == tray ? 0 : 1;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_THAT(outcome.err, ::testing::HasSubstr(tray ? "shell] gold: into the tray with the driver\n"
                                                       : "shell] gold: put down by the truck\n"));
  }
}

// A press of enter the pause took keeps the nugget in the hand.
TEST(MenuInput, APauseInTheSameFrameKeepsTheNuggetInTheHand) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Drive;
  shell.afoot = true;
  shell.walker_at = {0, 0, -3};
  shell.gold.nuggets.push_back(Nugget{Hand{}, 1, 0.2f, 7});
  InputState input;
  strike(input, {key("Enter"), key("Escape")});
  menu_input(shell, input, 0.1f);
  EXPECT_EQ(shell.screen, Screen::Pause);
  EXPECT_FALSE(shell.short_press);
  EXPECT_TRUE(std::holds_alternative<Hand>(shell.gold.nuggets[0].state));
}

// Without a world (no shell at all) the enter keys and the pad's south
// button held for 0.45 s get out of a truck going slower than 1.5 m/s, and
// back in within 4.2 m of it, once a hold; nothing while nobody is played.
TEST(BareBoarding, EnterHeldGetsOutOfTheStoppedTruckAndBackInBesideIt) {
  const struct {
    const char* what;
    Stroke control;
    std::optional<BoardingView> view;
    std::size_t fires;
  } cases[] = {
      {"Return in a truck at rest", key("Enter"), BoardingView{false, {}, {}, 0.0f}, 1},
      {"F just below the speed", key("KeyF"), BoardingView{false, {}, {}, 1.49f}, 1},
      {"E at the speed", key("KeyE"), BoardingView{false, {}, {}, 1.5f}, 0},
      {"the pad on foot beside the truck", {InputDevice::Gamepad, "south"}, BoardingView{true, {4.19f, 9, 0}, {}, 9.0f}, 1},
      {"on foot at the distance", key("Enter"), BoardingView{true, {0, 0, 4.2f}, {}, 0.0f}, 0},
      {"nobody played, or flying", key("Enter"), std::nullopt, 0},
      {"Space", key("Space"), BoardingView{false, {}, {}, 0.0f}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BareBoarding boarding;
    InputState input;
    input.set_control(c.control.device, c.control.control, 1.0f);
    std::size_t fires = 0;
    // Held for two seconds: one hold.
    for (int frame = 0; frame < 20; ++frame) fires += bare_boarding(boarding, input, c.view, 0.1f);
    EXPECT_EQ(fires, c.fires);
  }
  // Let go after 0.3 s and held again for 0.3 s: no hold; a second full hold
  // fires again.
  BareBoarding boarding;
  InputState input;
  const std::optional<BoardingView> stopped = BoardingView{};
  std::size_t fires = 0;
  for (const bool down : {true, true, true, false, true, true, true, false, true, true, true, true, true}) {
    input.set_control(InputDevice::Key, "Enter", down ? 1.0f : 0.0f);
    fires += bare_boarding(boarding, input, stopped, 0.1f);
  }
  EXPECT_EQ(fires, 1u);
  input.set_control(InputDevice::Key, "Enter", 0.0f);
  (void)bare_boarding(boarding, input, stopped, 0.1f);
  input.set_control(InputDevice::Key, "Enter", 1.0f);
  for (int frame = 0; frame < 5; ++frame) fires += bare_boarding(boarding, input, stopped, 0.1f);
  EXPECT_EQ(fires, 2u);
}

TEST(MenuInput, GoldActionsOnFoot) {
  Shell shell = afoot_by_gold({10, 0, 10});
  InputState input;

  // Digging turns up a nugget in front of the walker; the next use picks it
  // up, slinging the detector.
  for (const std::string_view cue : {"dig", "nugget"}) {
    shell.commands.clear();
    shell.last_screen = 1;
    shell.profile_due = false;
    input.set_control(InputDevice::Key, "KeyE", 0.0f);
    press(input, InputDevice::Key, "KeyE");
    menu_input(shell, input, 0.1f);
    input.clear_pressed();
    ASSERT_EQ(shell.commands.size(), 1u) << cue;
    EXPECT_EQ(std::get<ShellCommand::PlayCue>(shell.commands[0].value).cue, cue);
    EXPECT_TRUE(shell.profile_due);
    EXPECT_EQ(shell.last_screen, NO_SCREEN);
  }
  ASSERT_EQ(shell.gold.nuggets.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Hand>(shell.gold.nuggets[0].state));
  EXPECT_TRUE(std::holds_alternative<Slung>(shell.gold.detector));

  // With a nugget in the hand the detector stays where it is.
  shell.last_screen = 1;
  press(input, InputDevice::Key, "KeyQ");
  menu_input(shell, input, 0.1f);
  input.clear_pressed();
  input.set_control(InputDevice::Key, "KeyQ", 0.0f);
  EXPECT_TRUE(std::holds_alternative<Slung>(shell.gold.detector));
  EXPECT_EQ(shell.last_screen, 1);

  // Drop puts the nugget down.
  shell.commands.clear();
  press(input, InputDevice::Key, "KeyG");
  menu_input(shell, input, 0.1f);
  input.clear_pressed();
  EXPECT_TRUE(std::holds_alternative<Loose>(shell.gold.nuggets[0].state));
  ASSERT_EQ(shell.commands.size(), 1u);
  EXPECT_EQ(std::get<ShellCommand::PlayCue>(shell.commands[0].value).cue, "nugget");

  // Now swap brings the detector out and back.
  for (const bool in_hand : {true, false}) {
    press(input, InputDevice::Gamepad, "west");
    menu_input(shell, input, 0.1f);
    input.clear_pressed();
    input.set_control(InputDevice::Gamepad, "west", 0.0f);
    EXPECT_EQ(shell.gold.detector_in_hand(), in_hand);
  }

  // A detector lying somewhere does not swap; in the truck nothing is done.
  shell.gold.detector = Left{Loose{"hub", {0, 0, 0}, {1, 0, 0, 0}}};
  press(input, InputDevice::Key, "KeyQ");
  menu_input(shell, input, 0.1f);
  input.clear_pressed();
  EXPECT_TRUE(std::holds_alternative<Left>(shell.gold.detector));
  shell.afoot = false;
  shell.gold.detector = Hand{};
  press(input, InputDevice::Key, "KeyG");
  menu_input(shell, input, 0.1f);
  EXPECT_TRUE(shell.gold.detector_in_hand());
}

TEST(MenuInput, GoldLogLines) {
  const auto outcome = testing_support::in_child([] {
    Shell shell = hub_and_ridge_shell();
    shell.screen = Screen::Drive;
    shell.afoot = true;
    InputState input;
    for (const char* key : {"KeyQ", "KeyQ", "KeyG"}) {
      input.set_control(InputDevice::Key, key, 0.0f);
      press(input, InputDevice::Key, key);
      menu_input(shell, input, 0.1f);
      input.clear_pressed();
    }
    return 0;
  });
  ASSERT_EQ(outcome.exit_code, 0);
  const std::string& err = outcome.err;
  const auto slung = err.find("shell] gold: the detector is Slung\n");
  const auto hand = err.find("shell] gold: the detector is Hand\n");
  const auto drop = err.find("shell] gold: put down, drop\n");
  EXPECT_NE(slung, std::string::npos) << err;
  EXPECT_LT(slung, hand) << err;
  EXPECT_LT(hand, drop) << err;
}

TEST(MenuInput, TheTitleOrbitIsTurnedBackOnTheDrive) {
  Shell shell = hub_and_ridge_shell();
  InputState input;
  EXPECT_EQ(menu_input(shell, input, 0.5f), (MenuFrame{MenuRun::Orbit, 13.0f}));
  EXPECT_EQ(menu_input(shell, input, 0.25f), (MenuFrame{MenuRun::Orbit, 6.5f}));
  EXPECT_EQ(shell.title_orbit, 19.5f);
  handle_page_message(shell, "do start", input);
  EXPECT_EQ(menu_input(shell, input, 0.1f), (MenuFrame{MenuRun::Play, 0.1f}));
  EXPECT_EQ(input.value(InputDevice::Mouse, "x"), -19.5f);
  EXPECT_EQ(shell.camera_turn, 0.0f);
  menu_input(shell, input, 0.1f);
  EXPECT_EQ(input.value(InputDevice::Mouse, "x"), -19.5f);
}

// Without the page nobody sees the title: its accept keys start play, on
// the profile's last map when it names another, and the key still down
// does not go on to get the driver out. Other keys do nothing there.
TEST(MenuInputWithoutThePage, AcceptOnTheTitleStartsPlay) {
  const struct {
    const char* what;
    Stroke stroke;
    std::string profile;
    Screen screen;
    std::optional<std::string> going_to;
  } cases[] = {
      {"Return", key("Enter"), "", Screen::Drive, std::nullopt},
      {"Space", key("Space"), "", Screen::Drive, std::nullopt},
      {"the pad's south button", {InputDevice::Gamepad, "south"}, "", Screen::Drive, std::nullopt},
      {"Return, with the profile on another map", key("Enter"), "map ridge\n", Screen::Loading, "ridge"},
      {"Escape", key("Escape"), "", Screen::Title, std::nullopt},
      {"W", key("KeyW"), "", Screen::Title, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell shell({MapEntry{"hub", "hub.tarnwick", "The Hub", "", "", ""},
                 MapEntry{"ridge", "ridge.tarnwick", "Red Ridge", "", "", ""}},
                "hub", c.profile);
    InputState input;
    strike(input, {c.stroke});
    menu_input(shell, input, 0.1f, {}, false);
    EXPECT_EQ(shell.screen, c.screen);
    EXPECT_TRUE(shell.nav.empty()) << "words for a page that is not there";
    std::optional<std::string> going_to;
    for (const ShellCommand& command : shell.commands) {
      if (const auto* open = std::get_if<ShellCommand::OpenMap>(&command.value)) going_to = open->map;
    }
    EXPECT_EQ(going_to, c.going_to);
    EXPECT_EQ(shell.enter_latch, c.screen != Screen::Title);
  }
}

// In play without the page no screen is entered that only the page can
// leave: Escape does not pause, and enter held in a place gets the driver
// out as anywhere else.
TEST(MenuInputWithoutThePage, NoScreenIsEnteredThatOnlyThePageCanLeave) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Drive;
  InputState input;
  press(input, InputDevice::Key, "Escape");
  EXPECT_EQ(menu_input(shell, input, 0.1f, {}, false), (MenuFrame{MenuRun::Play, 0.1f}));
  EXPECT_EQ(shell.screen, Screen::Drive);

  shell.places = {Place{"buyer", 0, 0, 0, 10}};
  shell.near_place = 0;
  for (int frame = 0; frame < 5; ++frame) {
    input.set_control(InputDevice::Key, "Enter", 1.0f);
    menu_input(shell, input, 0.1f, {}, false);
    input.clear_pressed();
  }
  EXPECT_EQ(shell.screen, Screen::Drive);
  EXPECT_EQ(walks(shell), 1u);
}

TEST(MenuInput, SleepEndsOnceItsTimeHasGathered) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Sleep;
  shell.camera_turn = 5.0f;
  InputState input;
  EXPECT_EQ(menu_input(shell, input, 1.7f), (MenuFrame{MenuRun::Hold, 1.7f}));
  EXPECT_EQ(shell.screen, Screen::Sleep);
  EXPECT_EQ(menu_input(shell, input, 1.7f), (MenuFrame{MenuRun::Play, 1.7f}));
  EXPECT_EQ(shell.screen, Screen::Drive);
  EXPECT_EQ(input.value(InputDevice::Mouse, "x"), 5.0f);
}

TEST(MenuInput, LoadingDropsEveryPressAndMotion) {
  Shell shell = hub_and_ridge_shell();
  shell.screen = Screen::Loading;
  InputState input;
  for (int frame = 0; frame < 3; ++frame) {
    press(input, InputDevice::Key, "ArrowDown");
    input.add_mouse_motion(3.0f, 1.0f);
    input.add_touch_look(1.0f, 1.0f);
    EXPECT_EQ(menu_input(shell, input, 0.1f), (MenuFrame{MenuRun::Hold, 0.1f}));
    EXPECT_EQ(input.pressed_count(), 0u);
    EXPECT_FALSE(input.entry(InputDevice::Mouse, "x"));
    EXPECT_FALSE(input.entry(InputDevice::Touch, "look_x"));
    EXPECT_EQ(input.value(InputDevice::Key, "ArrowDown"), 1.0f);
    input.set_control(InputDevice::Key, "ArrowDown", 0.0f);
  }
  EXPECT_TRUE(shell.nav.empty());
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
