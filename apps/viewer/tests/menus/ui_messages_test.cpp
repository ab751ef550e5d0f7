/*
 * Feeds text messages, as the page sends them, to handle_page_message and checks what they change:
 * the InputState for keys, pad, touch and mouse, and the Shell for menu actions and choices. Menu
 * actions depend on the current screen, so the tests set `screen` directly before sending. Work
 * meant for the app is read from the shell's command queue, mostly by tag. A message that is
 * malformed or out of place is expected to leave the values it names alone.
 */
#include "ui_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "child.h"
#include "hud_state.h"

namespace tarnwick::viewer::menus::shell {
namespace {

using game::input::InputDevice;
using game::input::InputState;
using gameplay::gold::Aboard;
using gameplay::gold::Hand;
using gameplay::gold::Loose;
using gameplay::gold::Nugget;
using Command = ShellCommand::Variant;

std::vector<MapEntry> two_maps() {
  return {MapEntry{"hub", "scenes/hub.tarnwick", "The Hub", "", "", ""},
          MapEntry{"ridge", "scenes/ridge.tarnwick", "Red Ridge", "", "", ""}};
}

Shell two_map_shell(std::string_view profile = "") { return Shell(two_maps(), "hub", profile); }

// Reads the tags in queue order and empties the queue, so a second call sees just newer commands.
std::vector<std::size_t> command_tags(Shell& shell) {
  std::vector<std::size_t> tags;
  for (const auto& c : shell.commands) tags.push_back(c.tag());
  shell.commands.clear();
  return tags;
}

// These must agree with what tag() returns; the list has gaps because it holds just the tags
// tested here.
constexpr std::size_t OPEN_MAP = 0, QUIT = 1, GRAB = 2, SLEEP = 3, PLAY_CUE = 7, WALK = 8;

TEST(PageMessages, InputMessages) {
  // An empty `entry` means that the control was not set at all, which is different from being set
  // to 0.
  struct Value {
    InputDevice device;
    const char* control;
    std::optional<float> entry;
  };
  // A message with two numbers sets neither if one is bad: "touch 0.5 x" leaves stick_x unset.
  // Touch sticks are held to -1..1, so -2 becomes -1, while look and mouse values pass as they
  // are. "key Space 1.0" does not press the key but still lowers `pad`; an ill-formed message such
  // as "key Space 1 now" leaves `pad` alone. U+3000 counts as a space.
  const struct {
    const char* message;
    std::vector<Value> values;
    bool pad_after;  // pad is true before each message
  } cases[] = {
      {"key Space 1", {{InputDevice::Key, "Space", 1.0f}}, false},
      {"key Space 1.0", {{InputDevice::Key, "Space", std::nullopt}}, false},
      {" \t key\u3000KeyW  1 ", {{InputDevice::Key, "KeyW", 1.0f}}, false},
      {"pad axis left_x -0.7", {{InputDevice::Gamepad, "left_x", game::input::dead_zone(-0.7f)}}, true},
      {"pad button south 0.3", {{InputDevice::Gamepad, "south", 0.3f}}, true},
      {"touch 0.5 -2", {{InputDevice::Touch, "stick_x", 0.5f}, {InputDevice::Touch, "stick_y", -1.0f}}, false},
      {"touch 0.5 x", {{InputDevice::Touch, "stick_x", std::nullopt}}, true},
      {"mouse 3 -4e0", {{InputDevice::Mouse, "x", 3.0f}, {InputDevice::Mouse, "y", -4.0f}}, true},
      {"mouse 3 inf", {{InputDevice::Mouse, "x", std::nullopt}}, true},
      {"look 1e1 .5", {{InputDevice::Touch, "look_x", 10.0f}, {InputDevice::Touch, "look_y", 0.5f}}, true},
      {"Key Space 1", {{InputDevice::Key, "Space", std::nullopt}}, true},
      {"key Space 1 now", {{InputDevice::Key, "Space", std::nullopt}}, true},
      {"touched", {}, false},
      {"pad gone", {}, false},
  };
  for (const auto& c : cases) {
    Shell shell = two_map_shell();
    shell.pad = true;
    InputState input;
    handle_page_message(shell, c.message, input);
    for (const Value& v : c.values) EXPECT_EQ(input.entry(v.device, v.control), v.entry) << c.message << " " << v.control;
    EXPECT_EQ(shell.pad, c.pad_after) << c.message;
    // Reading one control could miss a value stored under another name, so a refused message must
    // leave no values at all.
    if (c.values.empty() || !c.values[0].entry) {
      EXPECT_EQ(input.value_count(), 0u) << c.message;
    }
  }
}

TEST(PageMessages, TheGamepadRaisesPadOnlyBeyondHalf) {
  // The limit is strict: 0.5 does not raise `pad`, 0.51 does. An axis counts in both directions,
  // so -0.7 raises it, but a button at -0.9 does not. "pad here" raises it without a value.
  const struct {
    const char* message;
    bool pad;
  } cases[] = {{"pad axis left_x -0.7", true}, {"pad axis left_x 0.5", false}, {"pad button south 0.3", false},
               {"pad button south 0.51", true}, {"pad button south -0.9", false}, {"pad here", true},
               {"pad button south x", false}, {"pad axis left_x", false}};
  for (const auto& c : cases) {
    Shell shell = two_map_shell();
    InputState input;
    handle_page_message(shell, c.message, input);
    EXPECT_EQ(shell.pad, c.pad) << c.message;
  }
}

TEST(PageMessages, BlurAndPadGoneLetGoOfEverything) {
  // Both messages let go of the keyboard and the gamepad alike, so a lost pad also releases held
  // keys.
  for (const char* message : {"blur", "pad gone"}) {
    Shell shell = two_map_shell();
    InputState input;
    input.set_control(InputDevice::Key, "KeyW", 1.0f);
    input.set_control(InputDevice::Gamepad, "south", 1.0f);
    handle_page_message(shell, message, input);
    EXPECT_EQ(input.value_count(), 0u) << message;
    EXPECT_EQ(input.pressed_count(), 0u) << message;
  }
}

TEST(PageMessages, Choices) {
  // Both choices start at 1, so a 1 after the message means that it was refused. Whole numbers
  // from 0 to 3 are taken, a leading plus included; 4, -1, 2.0, a number too large to hold and a
  // trailing word are not.
  const struct {
    const char* message;
    std::uint64_t weather, time;
  } cases[] = {{"set weather 3", 3, 1},  {"set weather +2", 2, 1}, {"set weather 4", 1, 1},
               {"set weather -1", 1, 1}, {"set weather 2.0", 1, 1}, {"set time 0", 1, 0},
               {"set time 3", 1, 3},     {"set time 99999999999999999999", 1, 1}, {"set time 2 now", 1, 1},
               {"set hour 2", 1, 1}};
  for (const auto& c : cases) {
    Shell shell = two_map_shell();
    InputState input;
    handle_page_message(shell, c.message, input);
    EXPECT_EQ(shell.weather_choice, c.weather) << c.message;
    EXPECT_EQ(shell.time_choice, c.time) << c.message;
  }
}

TEST(PageMessages, MenuActionsByScreen) {
  // An action that the screen does not offer changes nothing and queues nothing: "quit" works on
  // Title and Pause but not on Drive or Loading.
  const struct {
    Screen screen;
    const char* action;
    Screen after;
    std::vector<std::size_t> commands;
  } cases[] = {
      {Screen::Title, "quit", Screen::Title, {QUIT}},
      {Screen::Title, "pause", Screen::Title, {}},
      {Screen::Drive, "quit", Screen::Drive, {}},
      {Screen::Drive, "pause", Screen::Pause, {}},
      {Screen::Drive, "enter", Screen::Drive, {}},  // no place near
      {Screen::Pause, "resume", Screen::Drive, {}},
      {Screen::Pause, "title", Screen::Title, {}},
      {Screen::Pause, "hub", Screen::Loading, {OPEN_MAP}},
      {Screen::Pause, "restart", Screen::Loading, {OPEN_MAP}},
      {Screen::Pause, "quit", Screen::Pause, {QUIT}},
      {Screen::Offer, "leave", Screen::Drive, {}},
      {Screen::Offer, "roam", Screen::Offer, {}},  // nothing on offer
      {Screen::Shed, "sleep", Screen::Sleep, {SLEEP}},
      {Screen::Shed, "walk", Screen::Drive, {WALK}},
      {Screen::Shed, "leave", Screen::Drive, {}},
      {Screen::Shed, "sell", Screen::Shed, {}},
      {Screen::Buyer, "walk", Screen::Drive, {WALK}},
      {Screen::Buyer, "leave", Screen::Drive, {}},
      {Screen::Buyer, "sell", Screen::Buyer, {}},  // an empty tray
      {Screen::Loading, "quit", Screen::Loading, {}},
      {Screen::Sleep, "leave", Screen::Sleep, {}},
  };
  for (const auto& c : cases) {
    Shell shell = two_map_shell();
    // Away from the hub, since "do hub" opens no map when the shell is there already.
    shell.current_map = "ridge";
    shell.screen = c.screen;
    InputState input;
    handle_page_message(shell, std::string("do ") + c.action, input);
    EXPECT_EQ(shell.screen, c.after) << screen_name(c.screen) << " " << c.action;
    EXPECT_EQ(command_tags(shell), c.commands) << screen_name(c.screen) << " " << c.action;
  }
}

TEST(PageMessages, SleepWalkAndTheHubInDetail) {
  Shell shell = two_map_shell();
  InputState input;
  shell.screen = Screen::Shed;
  // A timer left over from before has to start again at 0 with the new sleep.
  shell.sleep_timer = 2.0f;
  handle_page_message(shell, "do sleep", input);
  EXPECT_EQ(shell.day, 2u);
  EXPECT_TRUE(shell.profile_due);
  EXPECT_EQ(shell.sleep_timer, 0.0f);

  shell.screen = Screen::Buyer;
  handle_page_message(shell, "do walk", input);
  EXPECT_TRUE(shell.enter_latch);

  // On the hub already, do hub does nothing; restart keeps the mode.
  shell.screen = Screen::Pause;
  // Sleep and walk above have left their commands in the queue, which would hide whether "do hub"
  // adds one.
  shell.commands.clear();
  handle_page_message(shell, "do hub", input);
  EXPECT_TRUE(shell.commands.empty());
  EXPECT_EQ(shell.screen, Screen::Pause);
  shell.current_map = "ridge";
  shell.laps = true;
  handle_page_message(shell, "do restart", input);
  ASSERT_EQ(shell.commands.size(), 1u);
  EXPECT_EQ(std::get<ShellCommand::OpenMap>(shell.commands[0].value).map, "ridge");
  EXPECT_TRUE(shell.laps);
}

// A map on offer is gone to when it is here; one not yet here is no
// choice: the page is told why, and the offer stays as it was.
TEST(PageMessages, OfferStartsTheOfferedMapWhenItIsHere) {
  testing_support::TempDir dir;
  // Ridge alone gets a file, and an empty one is enough to count as here. The hub has none either,
  // which does no harm as it is not on offer.
  testing_support::write_file(dir / "ridge.tarnwick", "");
  const std::vector<MapEntry> maps = {MapEntry{"hub", (dir / "hub.tarnwick").string(), "The Hub", "", "", ""},
                                      MapEntry{"ridge", (dir / "ridge.tarnwick").string(), "Red Ridge", "", "", ""},
                                      MapEntry{"gully", (dir / "gully.tarnwick").string(), "Far Gully", "", "", ""}};
  const std::string gone = "Far Gully is not here yet: its map is not on this computer.";
  // A place whose name matches no map opens nothing and gives no alert; the alert is for a map
  // that is listed but has no file.
  const struct {
    const char* action;
    const char* place;
    bool opens;
    bool laps;
    std::string alert;
  } cases[] = {{"roam", "ridge", true, false, ""},
               {"laps", "ridge", true, true, ""},
               {"laps", "nowhere", false, false, ""},
               {"roam", "gully", false, false, gone},
               {"laps", "gully", false, false, gone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.place);
    Shell shell(maps, "hub", "");
    shell.places = {Place{"buyer", 0, 0, 0, 5}, Place{c.place, 1, 0, 1, 5}};
    // The index counts places, not maps: place 0 is the buyer, so 1 is the place on offer.
    shell.offered_place = 1;
    shell.screen = Screen::Offer;
    InputState input;
    handle_page_message(shell, std::string("do ") + c.action, input);
    EXPECT_EQ(shell.commands.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(shell.screen, c.opens ? Screen::Loading : Screen::Offer);
    EXPECT_EQ(shell.current_map, c.opens ? "ridge" : "hub");
    EXPECT_EQ(shell.laps, c.laps);
    EXPECT_EQ(shell.offered_place, std::optional<std::size_t>(1));
    EXPECT_EQ(shell.alert.value_or(""), c.alert);
    if (!c.alert.empty()) {
      // Sent at once, with the offer that says the map is not here.
      const std::optional<std::string> doc = ui_state_json(shell, nullptr, 1.0f / 60.0f);
      ASSERT_TRUE(doc.has_value());
      EXPECT_THAT(*doc, ::testing::HasSubstr("\"alert\":\"" + c.alert + "\""));
      EXPECT_THAT(*doc, ::testing::HasSubstr("\"built\":false"));
      EXPECT_THAT(*doc, ::testing::HasSubstr("\"title\":\"Far Gully\""));
    }
  }
  Shell shell = two_map_shell();
  // An index past the end is ignored by "roam", and "leave" still clears it.
  shell.offered_place = 4;  // beyond the places
  shell.screen = Screen::Offer;
  InputState input;
  handle_page_message(shell, "do roam", input);
  EXPECT_TRUE(shell.commands.empty());
  handle_page_message(shell, "do leave", input);
  EXPECT_FALSE(shell.offered_place);
  EXPECT_EQ(shell.screen, Screen::Drive);
}

TEST(PageMessages, StartTurnsTheCameraBackAndOpensTheProfilesMap) {
  // The profile's map is opened if it is known and not the current one; otherwise play starts at
  // once on the hub. The remembered map is used up in each case, so a later start won't switch
  // again.
  const struct {
    const char* profile;
    bool opens;
  } cases[] = {{"map ridge\n", true}, {"map hub\n", false}, {"", false}, {"map atlantis\n", false}};
  for (const auto& c : cases) {
    Shell shell = two_map_shell(c.profile);
    shell.title_orbit = 12.5f;
    InputState input;
    handle_page_message(shell, "do start", input);
    // The turn is the orbit with its sign changed, which takes back what the title screen added.
    EXPECT_EQ(shell.camera_turn, -12.5f);
    EXPECT_EQ(shell.title_orbit, 0.0f);
    EXPECT_FALSE(shell.profile_map);
    EXPECT_EQ(shell.commands.size(), c.opens ? 1u : 0u) << c.profile;
    EXPECT_EQ(shell.screen, c.opens ? Screen::Loading : Screen::Drive) << c.profile;
    EXPECT_EQ(shell.current_map, c.opens ? "ridge" : "hub") << c.profile;
  }
}

TEST(PageMessages, SellSellsTheTrayOnly) {
  Shell shell = two_map_shell();
  shell.screen = Screen::Buyer;
  // Neither nugget is in the tray: one is in the hand and one on the ground, so the first sale
  // must leave both.
  shell.gold.nuggets = {Nugget{Hand{}, 1, 1.0f, 1}, Nugget{Loose{"hub", {0, 0, 0}, {1, 0, 0, 0}}, 2, 1.0f, 2}};
  InputState input;
  handle_page_message(shell, "do sell", input);
  EXPECT_EQ(shell.money, 0u);
  EXPECT_TRUE(shell.commands.empty());
  EXPECT_EQ(shell.gold.nuggets.size(), 2u);

  // Half a kilo at 2400 a kilo pays 1200, and the two others remain.
  shell.gold.nuggets.push_back(Nugget{Aboard{}, 3, 0.5f, 3});
  handle_page_message(shell, "do sell", input);
  EXPECT_EQ(shell.money, 1200u);
  EXPECT_EQ(shell.gold.nuggets.size(), 2u);
  EXPECT_EQ(command_tags(shell).front(), PLAY_CUE);
}

TEST(PageMessages, HelloAndGrab) {
  Shell shell = two_map_shell();
  // Any value but NO_SCREEN will do here, so that the reset by "hello" can be seen.
  shell.last_screen = 1;
  InputState input;
  handle_page_message(shell, "hello", input);
  EXPECT_EQ(shell.last_screen, NO_SCREEN);
  // Still on Title, where "grab" is ignored; it queues its command on Drive.
  handle_page_message(shell, "grab", input);
  EXPECT_TRUE(shell.commands.empty());
  shell.screen = Screen::Drive;
  handle_page_message(shell, "grab", input);
  EXPECT_EQ(command_tags(shell), std::vector<std::size_t>{GRAB});
}

TEST(PageMessages, KeyMessageWithoutAShell) {
  // The key handler works on the input alone and returns whether the message was a whole key
  // message. False tells the caller that nothing was taken: another kind of message, or a key
  // without a value.
  InputState input;
  EXPECT_TRUE(handle_key_message("key Enter 1", input));
  EXPECT_EQ(input.value(InputDevice::Key, "Enter"), 1.0f);
  EXPECT_TRUE(handle_key_message("key Enter 0", input));
  EXPECT_EQ(input.value(InputDevice::Key, "Enter"), 0.0f);
  EXPECT_FALSE(handle_key_message("do start", input));
  EXPECT_FALSE(handle_key_message("key Enter", input));
}

TEST(PageMessages, LogLines) {
  const auto outcome = testing_support::in_child([] {
    Shell shell = two_map_shell();
    InputState input;
    // Spaces around the logged text are dropped but those inside it stay, and a bare "log" gives
    // an empty line. From "logs x" on, the messages are malformed or unknown and must log nothing.
    for (const char* message : {"do quit", "log   hello   ", "log", "log a  b", "logs x", "nonsense", "touch 1 x",
                                "set weather 9", "do"}) {
      handle_page_message(shell, message, input);
    }
    shell.screen = Screen::Drive;
    // Quitting does nothing on Drive, yet the action is logged, as the second "menu: quit" below
    // shows.
    handle_page_message(shell, "do quit", input);
    // A map not here on offer: the choice is not made (no switch for the
    // app to fail at), and the page is told why; the log has only the menu
    // line.
    shell.screen = Screen::Offer;
    // The path of ridge is a relative one, so the test relies on there being no such file where it
    // runs.
    shell.places = {Place{"ridge", 1, 0, 1, 5}};
    shell.offered_place = 0;
    shell.commands.clear();
    handle_page_message(shell, "do roam", input);
    // The child's findings come back as its exit code: 0 when the alert is set and no command was
    // queued.
    return shell.alert && shell.commands.empty() ? 0 : 1;
  });
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const std::string& err = outcome.err;
  std::vector<std::string> lines;
  // Each pass moves `at` past the prefix, so the next search finds the following one. If the last
  // line has no newline, substr stops at the end of the text.
  for (std::size_t at = 0; (at = err.find("tarnwick_viewer::shell] ", at)) != std::string::npos;) {
    at += std::string_view("tarnwick_viewer::shell] ").size();
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"menu: quit", "page: hello", "page: ", "page: a  b", "menu: quit",
                                             "menu: roam"}))
      << err;
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
