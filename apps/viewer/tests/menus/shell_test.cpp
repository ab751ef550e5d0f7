/*
 * Runs the menu shell without a window or a physics world. Each test builds a Shell, sets its
 * public fields directly, calls the method under test and reads back the fields and the queue of
 * commands the shell has filled. The play tests feed play_update a hand-made PlayReadout frame by
 * frame; since the shell compares a frame with what it kept from the one before, the order of the
 * updates is part of each test. Item poses go in through set_item_positions before the update that
 * is to judge them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "child.h"
#include "shell.h"

namespace tarnwick::viewer::menus::shell {
namespace {

using gameplay::gold::Aboard;
using gameplay::gold::DetectorState;
using gameplay::gold::Hand;
using gameplay::gold::Left;
using gameplay::gold::Loose;
using gameplay::gold::Nugget;
using gameplay::gold::Slung;
using Command = ShellCommand::Variant;

std::vector<MapEntry> three_maps() {
  return {MapEntry{"hub", "scenes/hub.tarnwick", "The Hub", "", "", ""},
          MapEntry{"ridge", "scenes/ridge.tarnwick", "Red Ridge", "", "", ""},
          MapEntry{"gully", "scenes/gully.tarnwick", "Gully", "", "", ""}};
}

Shell three_map_shell(std::string_view profile = "") { return Shell(three_maps(), "hub", profile); }

// Copies the commands out and empties the queue, so that the next check sees just what was queued
// after this call.
std::vector<Command> take_commands(Shell& shell) {
  std::vector<Command> out;
  for (auto& c : shell.commands) out.push_back(c.value);
  shell.commands.clear();
  return out;
}

// A truck whose wheels stand around `centre`, facing -z, with a tray behind
// its origin, at rest (drawn where the physics has it); the walker stands
// at `walker`.
PlayReadout readout(glm::vec3 centre, bool afoot = false, glm::vec3 walker = {0, 0, 0}) {
  // The four wheel contacts average to `centre`, while the truck's origin lies 0.5 above it, so a
  // test can tell which of the two the shell used. The tray is 1.8 long around z 1.2: it reaches
  // from 0.3 behind the origin to 2.1.
  PlayReadout r;
  r.has_player = true;
  r.afoot = afoot;
  r.walker_at = walker;
  r.truck_at = centre + glm::vec3(0, 0.5f, 0);
  r.truck_step_at = r.truck_at;
  r.wheel_contacts = {centre + glm::vec3(-1, 0, -1.5f), centre + glm::vec3(1, 0, -1.5f),
                      centre + glm::vec3(-1, 0, 1.5f), centre + glm::vec3(1, 0, 1.5f)};
  r.tray = gameplay::gold::TrayBox{{1.6f, 0.5f, 1.8f}, {0.0f, 0.4f, 1.2f}};
  return r;
}

TEST(Shell, StartsOnTheTitleAtTheHub) {
  const Shell shell = three_map_shell();
  EXPECT_EQ(shell.current_map, "hub");
  EXPECT_EQ(shell.screen, Screen::Title);
  EXPECT_EQ(shell.last_screen, NO_SCREEN);
  EXPECT_EQ(shell.random, 0x9e3779b97f4a7c15u);
  EXPECT_EQ(shell.time_choice, 1u);
  EXPECT_EQ(shell.weather_choice, 1u);
  // Kind 3 is none of the kinds that the ShowDetector commands in these tests carry (0, 1 and 2),
  // so the first update on Drive finds a difference and sends the detector.
  EXPECT_EQ(shell.detector_shown.kind, 3u);
  EXPECT_EQ(shell.truck_turn, glm::quat(1, 0, 0, 0));
  EXPECT_FALSE(shell.playing());
  ASSERT_EQ(shell.menu_bindings.lines.size(), 32u);
  EXPECT_EQ(shell.menu_bindings.lines.front().action, "menu_up");
  EXPECT_EQ(shell.menu_bindings.lines.front().control, "ArrowUp");
  EXPECT_EQ(shell.menu_bindings.lines[3].scale, -1.0f);
  EXPECT_EQ(shell.menu_bindings.lines.back().action, "drop");
  EXPECT_EQ(shell.menu_bindings.lines.back().device, game::input::InputDevice::Gamepad);
  EXPECT_EQ(screen_name(Screen::Buyer), "buyer");
  EXPECT_EQ(screen_name(Screen::Loading), "loading");
}

TEST(Shell, StartMapQueuesTheSwitch) {
  struct Case {
    std::string name;
    bool laps;
    std::uint64_t weather, time;
    std::optional<ShellCommand::OpenMap> expected;
  };
  // The hub is opened without a Choice, whatever the weather and time choices are. For the other
  // maps the two indexes pick the values: weather 1 is "fair" and time 1 is 11.0, weather 3 is
  // "storm" and time 3 is 22.5. A map is found by its exact name, so "Ridge" is as unknown as
  // "nowhere".
  const Case cases[] = {
      {"hub", false, 1, 1, ShellCommand::OpenMap{"hub", "scenes/hub.tarnwick", std::nullopt}},
      {"ridge", true, 1, 1, ShellCommand::OpenMap{"ridge", "scenes/ridge.tarnwick", ShellCommand::Choice{"fair", 11.0f, 0.0f}}},
      {"gully", false, 3, 3, ShellCommand::OpenMap{"gully", "scenes/gully.tarnwick", ShellCommand::Choice{"storm", 22.5f, 900.0f}}},
      {"gully", false, 0, 0, ShellCommand::OpenMap{"gully", "scenes/gully.tarnwick", ShellCommand::Choice{"clear", 6.6f, 0.0f}}},
      {"nowhere", true, 1, 1, std::nullopt},
      {"Ridge", true, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    Shell shell = three_map_shell();
    // Leaving the starting map first makes the remembered map "ridge" rather than the default
    // "hub".
    shell.select_map("ridge");
    shell.screen = Screen::Drive;
    shell.weather_choice = c.weather;
    shell.time_choice = c.time;
    shell.start_map(c.name, c.laps);
    const auto commands = take_commands(shell);
    // An unknown name has to leave everything as it was: no command, the same map and screen, and
    // nothing remembered to go back to.
    if (!c.expected) {
      EXPECT_TRUE(commands.empty()) << c.name;
      EXPECT_EQ(shell.current_map, "ridge") << c.name;
      EXPECT_EQ(shell.screen, Screen::Drive) << c.name;
      EXPECT_FALSE(shell.previous_map.has_value()) << c.name;
      continue;
    }
    ASSERT_EQ(commands.size(), 1u) << c.name;
    EXPECT_EQ(commands[0], Command(*c.expected)) << c.name;
    // OpenMap has to stay the first alternative of the command variant.
    EXPECT_EQ(commands[0].index(), 0u);
    EXPECT_EQ(shell.current_map, c.name);
    EXPECT_EQ(shell.laps, c.laps);
    EXPECT_EQ(shell.screen, Screen::Loading);
    EXPECT_EQ(shell.previous_map, "ridge");
    EXPECT_FALSE(shell.previous_laps);
  }
}

TEST(Shell, AFailedSwitchBringsBackTheOldMap) {
  // start_map changes current_map and laps before the new map has loaded, and restore_previous_map
  // undoes both from what start_map remembered. An unknown name given to select_map is ignored.
  Shell shell = three_map_shell();
  shell.select_map("ridge");
  shell.select_map("nowhere");
  EXPECT_EQ(shell.current_map, "ridge");
  shell.laps = true;
  shell.start_map("gully", false);
  EXPECT_EQ(shell.current_map, "gully");
  // Restoring uses up the remembered map, so a second call has nothing left to bring back.
  shell.restore_previous_map();
  EXPECT_EQ(shell.current_map, "ridge");
  EXPECT_TRUE(shell.laps);
  EXPECT_EQ(shell.screen, Screen::Drive);
  EXPECT_TRUE(shell.playing());
  EXPECT_FALSE(shell.previous_map.has_value());
  // nothing remembered: only the screen
  shell.screen = Screen::Loading;
  shell.restore_previous_map();
  EXPECT_EQ(shell.current_map, "ridge");
  EXPECT_EQ(shell.screen, Screen::Drive);
}

std::string track(int points) {
  // Writes a straight track as text, each point 10 further along than the last: two points give "p
  // 0 0 0 0 0 1 2 2" and "p 10 0 0 0 0 1 2 2", each on its own line.
  std::string text;
  for (int i = 0; i < points; ++i) text += "p " + std::to_string(i * 10) + " 0 0 0 0 1 2 2\n";
  return text;
}

TEST(Shell, LoadPlacesSetsUpTheScene) {
  Shell shell = three_map_shell();
  shell.select_map("ridge");
  shell.screen = Screen::Loading;
  // From here down to `shown` the fields are given values left over from an earlier scene, so that
  // each reset done by load_places can be seen.
  shell.truck_left = {{"ridge", {1, 2, 3, 90}}};
  shell.item_positions = {gameplay::gold::ItemPose{1, {}, {}}};
  shell.detector_shown.kind = 1;
  shell.offered_place = 0;
  shell.near_place = 0;
  shell.enter_hold = 0.3f;
  shell.afoot = true;
  shell.gold.shown = {4};
  // The two places files are read one after the other into one list, the last line needing no
  // newline. A chart line whose size is not a number is skipped: a.chart gives nothing, b.chart
  // gives its second line, and c.chart comes too late because a chart has been found by then.
  const std::vector<NamedFile> files = {
      {"ridge.places", "place buyer 10 0 -4 6\nplace ridge 1 2 3 4\n"},
      {"a.chart", "chart ridge-map x\n"},
      {"b.chart", "chart ridge-map x\nchart ridge-map 850\n"},
      {"c.chart", "chart other 1\n"},
      {"d.places", "place shed 5 5 5 5"},
      {"nugget.slots", "slot 0 0\nslot 0 1\n"},
      {"ridge.track", track(5)},
  };
  shell.load_places(files);
  EXPECT_EQ(shell.places, (std::vector<Place>{{"buyer", 10, 0, -4, 6}, {"ridge", 1, 2, 3, 4}, {"shed", 5, 5, 5, 5}}));
  EXPECT_EQ(shell.chart, (Chart{"ridge-map", 850.0f}));
  EXPECT_TRUE(shell.gold.buried.empty());  // a places file: nothing buried
  EXPECT_EQ(shell.gold.slots.size(), 2u);
  EXPECT_TRUE(shell.gold.shown.empty());
  EXPECT_TRUE(shell.item_positions.empty());
  EXPECT_EQ(shell.detector_shown.kind, 3u);
  EXPECT_FALSE(shell.offered_place.has_value());
  EXPECT_FALSE(shell.near_place.has_value());
  EXPECT_EQ(shell.enter_hold, 0.0f);
  EXPECT_FALSE(shell.afoot);
  EXPECT_TRUE(shell.profile_due);
  // Loading gives way to Drive once the places are in. The second load below starts from Pause and
  // stays there.
  EXPECT_EQ(shell.screen, Screen::Drive);
  // The truck was left on this map before, so it is put back at that position and heading.
  EXPECT_EQ(take_commands(shell), (std::vector<Command>{ShellCommand::PlaceTruck{1, 2, 3, 90}}));

  // no places: gold along the track, seeded by the day and the random word;
  // laps mode leaves the truck where the map starts it
  shell.day = 3;
  shell.random = 12345;
  shell.laps = true;
  shell.profile_due = false;
  shell.screen = Screen::Pause;
  const std::vector<NamedFile> no_places = {{"ridge.track", track(5)}};
  shell.load_places(no_places);
  gameplay::gold::Gold expected;
  // The same files and the same seed bury the gold in the same spots, which lets a separate Gold
  // stand as the expected result. The seed is the day times a constant, XORed with the random
  // word.
  expected.new_scene(no_places, (3u * 0x2545f4914f6cdd1dULL) ^ 12345u);
  EXPECT_EQ(shell.gold.buried.size(), gameplay::gold::BURIED_PER_SCENE);
  EXPECT_EQ(shell.gold.buried, expected.buried);
  EXPECT_TRUE(shell.places.empty());
  EXPECT_FALSE(shell.chart.has_value());
  EXPECT_TRUE(take_commands(shell).empty());
  EXPECT_EQ(shell.screen, Screen::Pause);
  EXPECT_TRUE(shell.profile_due);
}

TEST(Shell, EnterPlace) {
  struct Case {
    std::size_t index;
    Screen screen;
    std::optional<std::size_t> offered;
    bool sale_kept;
  };
  // "buyer" and "shed" have screens of their own; another name leads to Offer, with the index kept
  // as the offered place. Going in to the buyer drops the last sale, the other places keep it.
  const Case cases[] = {
      {0, Screen::Buyer, std::nullopt, false},
      {1, Screen::Shed, std::nullopt, true},
      {2, Screen::Offer, 2, true},
      {3, Screen::Offer, 3, true},  // beyond the places: nothing to offer
  };
  for (const Case& c : cases) {
    Shell shell = three_map_shell();
    shell.screen = Screen::Drive;
    shell.places = {{"buyer", 0, 0, 0, 5}, {"shed", 9, 0, 0, 5}, {"ridge", 20, 0, 0, 5}};
    shell.last_sale = Sale{1, 0.5f, 1200};
    shell.enter_place(c.index);
    EXPECT_EQ(shell.screen, c.screen) << c.index;
    EXPECT_EQ(shell.offered_place, c.offered) << c.index;
    EXPECT_EQ(shell.last_sale.has_value(), c.sale_kept) << c.index;
  }
}

TEST(Shell, DetectorSignal) {
  struct Case {
    float distance;
    float expected;
  };
  // The signal falls in two straight stretches: from 1 to 0.88 over the first 1.7 m, then from
  // 0.88 to 0 at 45 m. Halfway along the first, at 0.85, it is 0.94; halfway along the second, at
  // 23.35, it is 0.44. Beyond 45 it stays 0.
  const Case cases[] = {{0.0f, 1.0f}, {0.85f, 0.94f}, {1.7f, 0.88f}, {23.35f, 0.44f}, {45.0f, 0.0f}, {80.0f, 0.0f}};
  for (const Case& c : cases) {
    Shell shell = three_map_shell();
    shell.screen = Screen::Drive;
    shell.afoot = true;
    shell.walker_at = {3, 7, 4};
    // The offsets 0.6 and 0.8 make the level distance equal to c.distance, since 0.36 + 0.64 is 1.
    // The heights, 7 and -5, differ on purpose: they must not count.
    shell.gold.buried = {{3 + c.distance * 0.6f, -5, 4 + c.distance * 0.8f}, {200, 0, 0}};
    const auto signal = shell.detector_signal();
    ASSERT_TRUE(signal.has_value());
    EXPECT_NEAR(*signal, c.expected, 1e-5f) << c.distance;
  }
  Shell shell = three_map_shell();
  shell.screen = Screen::Drive;
  shell.afoot = true;
  EXPECT_EQ(shell.detector_signal(), 0.0f);  // no gold at all
  // a loose nugget counts on its own map and outside the chest only
  shell.current_map = "ridge";
  shell.gold.chest = gameplay::gold::Chest{0, 0, 5, 0};
  // Three of the four must be passed over: the first lies in the chest, the second on another map,
  // the third in the tray. That leaves the fourth, 1.7 away on the level, hence 0.88.
  shell.gold.nuggets = {Nugget{Loose{"ridge", {0, 0, 5}, {}}, 1, 0.1f, 1}, Nugget{Loose{"gully", {0, 0, 1}, {}}, 2, 0.1f, 1},
                        Nugget{Aboard{{0, 0, 0}, {}}, 3, 0.1f, 1}, Nugget{Loose{"ridge", {1.7f, 3, 0}, {}}, 4, 0.1f, 1}};
  EXPECT_NEAR(*shell.detector_signal(), 0.88f, 1e-6f);
  // The last argument is both the reach of the search and the answer when nothing is closer: 1.7
  // is beyond 1.0, so 1.0 comes back.
  EXPECT_EQ(nearest_gold_distance(shell.gold, "ridge", 0, 0, 1.0f), 1.0f);
  // none unless the walker sweeps it on Drive
  shell.gold.detector = Slung{};
  EXPECT_FALSE(shell.detector_signal().has_value());
  shell.gold.detector = Hand{};
  shell.afoot = false;
  EXPECT_FALSE(shell.detector_signal().has_value());
  shell.afoot = true;
  shell.screen = Screen::Pause;
  EXPECT_FALSE(shell.detector_signal().has_value());
}

TEST(ShellPlayUpdate, NothingWithoutAGameOrOffTheDriveScreen) {
  // Each of the three calls lacks one condition: the Drive screen, a readout, a player. A null
  // readout is allowed and does nothing.
  Shell shell = three_map_shell();
  const PlayReadout game = readout({5, 0, 5});
  shell.play_update(&game);  // Title
  shell.screen = Screen::Drive;
  shell.play_update(nullptr);
  PlayReadout no_player = game;
  no_player.has_player = false;
  shell.play_update(&no_player);
  EXPECT_TRUE(shell.commands.empty());
  EXPECT_TRUE(shell.truck_left.empty());
  EXPECT_EQ(shell.truck_at, glm::vec3(0));
}

TEST(ShellPlayUpdate, WhereTheTruckWasLeftAndTheNearestPlace) {
  Shell shell = three_map_shell();
  shell.select_map("ridge");
  shell.screen = Screen::Drive;
  shell.places = {{"far", 50, 0, 0, 5}, {"buyer", 4, 0, 0, 5}, {"shed", 5, 0, 0, 5}};
  PlayReadout game = readout({5, 1, 0});
  game.truck_forward = {1, 0, 0};
  game.truck_velocity = {3, 0, 4};
  shell.play_update(&game);
  // The centre comes from the wheel contacts, at height 1, not from truck_at, which is at 1.5. The
  // height kept in truck_left is that of the centre too.
  EXPECT_EQ(shell.truck_centre, glm::vec3(5, 1, 0));
  EXPECT_EQ(shell.truck_speed, 5.0f);
  ASSERT_EQ(shell.truck_left.count("ridge"), 1u);
  const auto left = shell.truck_left.at("ridge");
  EXPECT_EQ(left[0], 5.0f);
  EXPECT_EQ(left[1], 1.0f);
  // Headings are in degrees with 0 facing -z, and facing +x is -90.
  EXPECT_NEAR(left[3], -90.0f, 1e-4f);
  // The shed is nearer, at 0 against 1 for the buyer, but the order of the list decides, not the
  // distance.
  EXPECT_EQ(shell.near_place, 1u);  // both contain the truck: the first listed

  // on foot no place is near; laps mode keeps no truck position
  game.afoot = true;
  shell.laps = true;
  shell.truck_left.clear();
  shell.play_update(&game);
  EXPECT_FALSE(shell.near_place.has_value());
  EXPECT_TRUE(shell.truck_left.empty());
}

// The gold goes 3 m ahead of the walker at the walker's height: from x 10 facing -x it lands at x
// 7. Frames 7 and 8 show that it is buried once, not on each later frame. Getting into the truck
// sets the count of frames on foot back to 0.
TEST(ShellPlayUpdate, ATrialBuriesGoldOnTheSixthFrameOnFoot) {
  for (const bool trial : {false, true}) {
    Shell shell = three_map_shell();
    shell.screen = Screen::Drive;
    shell.trial = trial;
    PlayReadout game = readout({0, 0, 0}, true, {10, 2, 10});
    game.walker_heading = 1.5707964f;  // facing -x
    for (int frame = 1; frame <= 8; ++frame) {
      shell.play_update(&game);
      EXPECT_EQ(shell.afoot_frames, static_cast<std::uint32_t>(frame));
      EXPECT_EQ(shell.gold.buried.size(), trial && frame >= 6 ? 1u : 0u) << frame;
    }
    if (trial) {
      EXPECT_NEAR(shell.gold.buried[0].x, 7.0f, 1e-5f);
      EXPECT_EQ(shell.gold.buried[0].y, 2.0f);
      EXPECT_NEAR(shell.gold.buried[0].z, 10.0f, 1e-5f);
    }
    game.afoot = false;
    shell.play_update(&game);
    EXPECT_EQ(shell.afoot_frames, 0u);
  }
}

TEST(ShellPlayUpdate, ItemsFollowTheTruckAndATruckJumpPlacesThemAgain) {
  Shell shell = three_map_shell();
  shell.screen = Screen::Drive;
  PlayReadout game = readout({0, 0, 0});
  // The first update gives the shell a truck pose to measure the next move from. Its own commands
  // are thrown away.
  shell.play_update(&game);
  take_commands(shell);

  // a nugget dropped into the tray rides with the truck
  shell.gold.nuggets = {Nugget{Loose{"hub", {0, 9, 0}, {}}, 1, 0.2f, 5}};
  // An id in `shown` counts as already placed, so the update does not send the nugget as new.
  shell.gold.shown = {1};
  // Moves the drawn pose, the step's pose and the wheels together, so that the readout stays
  // consistent.
  const auto move = [&game](glm::vec3 by) {
    game.truck_at += by;
    game.truck_step_at += by;
    for (auto& wheel : game.wheel_contacts) wheel += by;
  };
  move({0, 0, -3});  // 3 m this frame: it follows
  // In the truck's frame this is z 1.0, between the tray's ends at 0.3 and 2.1, so the next update
  // turns the loose nugget into one aboard.
  const glm::vec3 in_tray = game.truck_at + glm::vec3(0.2f, 0.6f, 1.0f);
  shell.set_item_positions({gameplay::gold::ItemPose{1, in_tray, glm::quat(1, 0, 0, 0)}});
  shell.play_update(&game);
  ASSERT_TRUE(std::holds_alternative<Aboard>(shell.gold.nuggets[0].state));
  EXPECT_TRUE(take_commands(shell).empty());

  // 5 m in one frame: the load is taken out and placed at the new pose
  move({5, 0, 0});
  shell.play_update(&game);
  const auto commands = take_commands(shell);
  // The removal has to come before the new placement, as both carry the same id.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], Command(ShellCommand::PlaceItem{gameplay::gold::ItemRecord::removal(1)}));
  const auto& placed = std::get<ShellCommand::PlaceItem>(commands[1]).record;
  EXPECT_EQ(placed.id, 1u);
  EXPECT_NEAR(placed.position.x, game.truck_at.x + 0.2f, 1e-4f);
  EXPECT_NEAR(placed.position.z, game.truck_at.z + 1.0f, 1e-4f);
}

// The placed items' poses are the physics' own, of the last step; the truck
// is drawn where it was a step before. A nugget resting against the tray's
// front wall while the truck drives on, or against its tail while it
// reverses, is still in the tray at the truck's pose of that step.
TEST(ShellPlayUpdate, TheTrayIsJudgedAtTheTrucksPoseOfTheItemsStep) {
  struct Case {
    const char* what;
    float z;        // along the tray, against one end (the truck's frame)
    float trailed;  // how far behind the step's pose the truck is drawn
  };
  // At 60 km/h a step is 0.28 m.
  for (const Case& c : {Case{"against the front, driving on", 0.3f + 0.02f, 0.28f},
                        Case{"against the tail, reversing", 2.1f - 0.02f, -0.28f}}) {
    SCOPED_TRACE(c.what);
    Shell shell = three_map_shell();
    shell.screen = Screen::Drive;
    PlayReadout game = readout({0, 0, -40});
    shell.play_update(&game);
    shell.gold.nuggets = {Nugget{Aboard{{0, 0.45f, 1.2f}, {}}, 1, 0.2f, 5}};
    shell.gold.shown = {1};
    // Only the step's pose moves. Driving on, it is at z -40.28 while the truck is drawn at -40,
    // and the nugget lies at -40.28 + 0.32 = -39.96. Measured from the drawn pose that is 0.04, in
    // front of the tray's wall at 0.3, so the wrong pose would put the nugget out of the tray.
    game.truck_step_at += glm::vec3(0, 0, -c.trailed);
    const glm::vec3 resting = game.truck_step_at + glm::vec3(0.1f, 0.45f, c.z);
    shell.set_item_positions({gameplay::gold::ItemPose{1, resting, glm::quat(1, 0, 0, 0)}});
    shell.play_update(&game);
    const auto* aboard = std::get_if<Aboard>(&shell.gold.nuggets[0].state);
    EXPECT_NE(aboard, nullptr) << shell.gold.nuggets[0].state;
    // A plain `if` rather than an ASSERT, which would leave the test and skip the second case.
    if (aboard) {
      EXPECT_NEAR(glm::distance(aboard->at, glm::vec3(0.1f, 0.45f, c.z)), 0.0f, 1e-5f);
    }
  }
}

// A truck put somewhere else (a reset, or where the profile left it) is
// there at once in the physics, and drawn there a step later: its load
// comes along from the frame the physics has it there, not left behind.
TEST(ShellPlayUpdate, ATruckPutElsewhereTakesItsLoadAlongFromTheStepItIsThere) {
  Shell shell = three_map_shell();
  shell.screen = Screen::Drive;
  PlayReadout game = readout({0, 0, 0});
  shell.play_update(&game);
  // The nugget starts aboard, and its reported position agrees with that, so this update should
  // settle the load before the jump.
  shell.gold.nuggets = {Nugget{Aboard{{0, 0.45f, 1.2f}, {}}, 1, 0.2f, 5}};
  shell.gold.shown = {1};
  const glm::vec3 lying = game.truck_step_at + glm::vec3(0, 0.45f, 1.2f);
  shell.set_item_positions({gameplay::gold::ItemPose{1, lying, glm::quat(1, 0, 0, 0)}});
  shell.play_update(&game);
  take_commands(shell);

  // Put 20 m on: the physics has it there, the drawing not yet.
  game.truck_step_at += glm::vec3(20, 0, 0);
  shell.play_update(&game);
  EXPECT_TRUE(std::holds_alternative<Aboard>(shell.gold.nuggets[0].state)) << shell.gold.nuggets[0].state;
  const auto commands = take_commands(shell);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], Command(ShellCommand::PlaceItem{gameplay::gold::ItemRecord::removal(1)}));
  const auto& placed = std::get<ShellCommand::PlaceItem>(commands[1]).record;
  EXPECT_NEAR(glm::distance(placed.position, game.truck_step_at + glm::vec3(0, 0.45f, 1.2f)), 0.0f, 1e-4f);

  // The drawing catches up the next frame; the load is placed once.
  game.truck_at = game.truck_step_at;
  for (auto& wheel : game.wheel_contacts) wheel += glm::vec3(20, 0, 0);
  shell.set_item_positions({gameplay::gold::ItemPose{1, placed.position, glm::quat(1, 0, 0, 0)}});
  shell.play_update(&game);
  EXPECT_TRUE(std::holds_alternative<Aboard>(shell.gold.nuggets[0].state)) << shell.gold.nuggets[0].state;
  EXPECT_TRUE(take_commands(shell).empty());
}

TEST(ShellPlayUpdate, AHeldNuggetIsStowedOnGettingBackIn) {
  for (const bool with_tray : {true, false}) {
    Shell shell = three_map_shell();
    shell.screen = Screen::Drive;
    shell.gold.nuggets = {Nugget{Hand{}, 4, 0.3f, 9}};
    PlayReadout game = readout({0, 0, 0}, true, {2, 0, 2});
    if (!with_tray) game.tray.reset();
    // This update on foot is needed: stowing is set off by the change from walking to being in the
    // truck, and without it the shell would have seen no change.
    shell.play_update(&game);
    EXPECT_FALSE(shell.profile_due);
    game.afoot = false;
    shell.play_update(&game);
    EXPECT_TRUE(shell.profile_due);
    const auto& state = shell.gold.nuggets[0].state;
    if (with_tray) {
      ASSERT_TRUE(std::holds_alternative<Aboard>(state));
      // With a tray the nugget is put above it in the truck's frame, at y 0.4 + 0.5 + 0.5 = 1.4.
      // Without one it becomes loose in the world, 1 above the truck's centre.
      EXPECT_NEAR(std::get<Aboard>(state).at.y, 0.4f + 0.5f + 0.5f, 1e-5f);
    } else {
      ASSERT_TRUE(std::holds_alternative<Loose>(state));
      EXPECT_EQ(std::get<Loose>(state).at, glm::vec3(0, 1, 0));  // over the truck's centre
    }
    bool placed = false;
    // Other commands may be queued in the same frames, so the nugget's own is looked for by id.
    for (const auto& c : take_commands(shell)) {
      if (const auto* item = std::get_if<ShellCommand::PlaceItem>(&c)) placed = placed || item->record.id == 4;
    }
    EXPECT_TRUE(placed);
  }
}

TEST(ShellPlayUpdate, DetectorAndDisplaySlotCommands) {
  Shell shell = three_map_shell();
  shell.screen = Screen::Drive;
  shell.load_places(std::vector<NamedFile>{{"nugget.slots", "slot 0 0\nslot 0 1\n"}});
  take_commands(shell);
  shell.gold.nuggets = {Nugget{Loose{"hub", {1, 0, 1}, {}}, 1, 0.2f, 5}};
  PlayReadout game = readout({0, 0, 0}, true, {0, 0, 0});
  shell.play_update(&game);
  auto commands = take_commands(shell);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(std::get<ShellCommand::PlaceItem>(commands[0]).record.id, 1u);
  const auto& show = std::get<ShellCommand::ShowNugget>(commands[1]).record;
  EXPECT_EQ(show.slot, 1u);
  EXPECT_EQ(show.visible, 1u);
  EXPECT_EQ(show.seed, 5u);
  // The pose is a position and then a rotation as x, y, z, w, so the final 1 means no turn.
  // glm::quat takes w first, hence quat(1, 0, 0, 0) for the same rotation below. Kind 1 is in the
  // hand, 0 is not drawn and 2 is lying on the ground.
  EXPECT_EQ(commands[2], Command(ShellCommand::ShowDetector{1, {0, 0, 0, 0, 0, 0, 1}}));
  // nothing changed: nothing sent
  shell.play_update(&game);
  EXPECT_TRUE(take_commands(shell).empty());
  // in the truck the detector in the hand is not drawn
  game.afoot = false;
  shell.play_update(&game);
  EXPECT_EQ(take_commands(shell), (std::vector<Command>{ShellCommand::ShowDetector{0, {0, 0, 0, 0, 0, 0, 1}}}));
  // put down, it lies at its pose; moved, it is sent again
  shell.gold.detector = Left{Loose{"hub", {4, 0, 4}, glm::quat(1, 0, 0, 0)}};
  // Marked as placed, so that the update sends just the ShowDetector and no item for it.
  shell.gold.shown.push_back(gameplay::gold::DETECTOR_ID);
  shell.play_update(&game);
  EXPECT_EQ(take_commands(shell), (std::vector<Command>{ShellCommand::ShowDetector{2, {4, 0, 4, 0, 0, 0, 1}}}));
  shell.play_update(&game);
  EXPECT_TRUE(take_commands(shell).empty());
  shell.set_item_positions({gameplay::gold::ItemPose{gameplay::gold::DETECTOR_ID, {4, 0, 5}, glm::quat(1, 0, 0, 0)}});
  shell.play_update(&game);
  EXPECT_EQ(take_commands(shell), (std::vector<Command>{ShellCommand::ShowDetector{2, {4, 0, 5, 0, 0, 0, 1}}}));
}

TEST(ShellPlayUpdate, ABetterLapIsKept) {
  Shell shell = three_map_shell();
  shell.select_map("ridge");
  shell.screen = Screen::Drive;
  shell.laps = true;
  PlayReadout game = readout({0, 0, 0});
  game.lap_timing = true;
  game.lap = LapRecord{};
  struct Step {
    std::optional<double> best;
    bool timing;
    double kept;
    bool due;
  };
  // The steps share one shell, so each time is judged against the best kept so far. 80.0 -
  // 79.99995 is 0.00005, under the 0.0001 a better lap must gain; 79.5 counts once the timer runs.
  const Step steps[] = {
      {80.0, true, 80.0, true},
      {79.99995, true, 80.0, false},  // not better by a tenth of a millisecond
      {79.5, false, 80.0, false},     // the timer is not running
      {std::nullopt, true, 80.0, false},
      {79.5, true, 79.5, true},
  };
  for (const Step& s : steps) {
    game.lap->best = s.best;
    game.lap_timing = s.timing;
    shell.profile_due = false;
    shell.play_update(&game);
    EXPECT_EQ(shell.best_laps.at("ridge"), s.kept);
    EXPECT_EQ(shell.profile_due, s.due);
  }
  // Outside laps mode even a far better time is ignored.
  shell.laps = false;
  game.lap->best = 10.0;
  shell.play_update(&game);
  EXPECT_EQ(shell.best_laps.at("ridge"), 79.5);
}

TEST(ShellSale, PaysForTheTray) {
  struct Case {
    std::vector<float> weights;
    std::uint64_t paid;
  };
  // The price is 2400 a kilo, rounded to a whole sum: 1.0004 kg is 2400.96 and pays 2401, three of
  // 0.04 kg pay 288. A negative weight pays 0 rather than taking money away.
  const Case cases[] = {{{0.5f}, 1200}, {{1.0004f}, 2401}, {{0.04f, 0.04f, 0.04f}, 288}, {{-1.0f}, 0}};
  for (const Case& c : cases) {
    Shell shell = three_map_shell();
    shell.screen = Screen::Buyer;
    shell.last_screen = static_cast<std::uint8_t>(Screen::Buyer);
    shell.money = 100;
    // Added up one by one in float, since that sum need not equal 0.12f written out.
    float kilos = 0.0f;
    for (std::uint32_t i = 0; i < c.weights.size(); ++i) {
      shell.gold.nuggets.push_back(Nugget{Aboard{{0, 1, 1}, {}}, i, c.weights[i], i});
      kilos += c.weights[i];
    }
    shell.gold.chest = gameplay::gold::Chest{0, 0, 0, 0};
    shell.gold.nuggets.push_back(Nugget{Loose{"hub", {0, 0.1f, 0}, {}}, 99, 5.0f, 1});  // in the chest
    // Just the first of the tray's nuggets is marked as placed, so one removal is expected even
    // when three are sold. Number 99 lies in the chest and must survive the sale.
    shell.gold.shown = {0, 99};
    shell.sell();
    EXPECT_EQ(shell.money, 100 + c.paid);
    EXPECT_EQ(shell.last_sale, (Sale{c.weights.size(), kilos, c.paid}));
    EXPECT_TRUE(shell.profile_due);
    // last_screen was set to Buyer above so that this reset can be seen.
    EXPECT_EQ(shell.last_screen, NO_SCREEN);
    EXPECT_EQ(take_commands(shell), (std::vector<Command>{ShellCommand::PlayCue{"coins"},
                                                          ShellCommand::PlaceItem{gameplay::gold::ItemRecord::removal(0)}}));
    ASSERT_EQ(shell.gold.nuggets.size(), 1u);
    EXPECT_EQ(shell.gold.nuggets[0].id, 99u);
  }
}

TEST(ShellSale, NothingInTheTrayChangesNothing) {
  Shell shell = three_map_shell();
  shell.money = 7;
  shell.last_sale = Sale{1, 0.5f, 1200};
  // A nugget in the hand is not in the tray, so there is nothing to sell: the money, the last sale
  // and the queue stay as they are.
  shell.gold.nuggets = {Nugget{Hand{}, 1, 1.0f, 1}};
  shell.sell();
  EXPECT_EQ(shell.money, 7u);
  EXPECT_EQ(shell.last_sale, (Sale{1, 0.5f, 1200}));
  EXPECT_FALSE(shell.profile_due);
  EXPECT_TRUE(shell.commands.empty());
  // the purse never wraps
  shell.money = UINT64_MAX - 5;
  shell.gold.nuggets = {Nugget{Aboard{}, 1, 1.0f, 1}};
  shell.sell();
  EXPECT_EQ(shell.money, UINT64_MAX);
}

TEST(ShellSale, LogsTheSale) {
  // Runs in a child so that its error output can be read as text. The first sell finds an empty
  // tray and must log nothing.
  const auto outcome = testing_support::in_child([] {
    Shell shell = three_map_shell();
    shell.sell();
    for (std::uint32_t i = 0; i < 3; ++i) shell.gold.nuggets.push_back(Nugget{Aboard{}, i, 0.04f, i});
    shell.sell();
    return 0;
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(outcome.err.find("tarnwick_viewer::shell] gold: sold 3 nuggets, 0.12 kg, for $288\n"), std::string::npos)
      << outcome.err;
  // The first and the last "gold:" being the same one means the line was written once.
  EXPECT_EQ(outcome.err.find("gold:"), outcome.err.rfind("gold:")) << outcome.err;
}

}  // namespace
}  // namespace tarnwick::viewer::menus::shell
