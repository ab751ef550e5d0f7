// The "driving" system's rules over a World without physics (the truck
// stays where the test puts it): the ground limit, controls, the idle and
// flying truck, the toggles, the autopilot switch, the fallen, stuck and
// reset rules; reset_to_track, put_at_rest, the ground limit lookup and the
// autopilot's own answers.

#include "tarnwick/game/drive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driving_fixtures.h"
#include "nan.h"
#include "tarnwick/game/input.h"

namespace tarnwick::game::drive {
namespace {

using physics::car::Car;
using testing::at;
using testing::DriveWorld;
using testing::NaN;
using testing::pressing;
using testing::Transform;
using world::input::Idle;

// Serves both as a bad drive input and as the ground limit's answer for "no limit".
constexpr float INF = std::numeric_limits<float>::infinity();

std::shared_ptr<const track::Track> loop() { return std::make_shared<const track::Track>(testing::circle(50.0f)); }

// A single 2000 m cell centred on the origin, so the whole loop lies on one surface whatever the
// truck's position.
std::shared_ptr<const ground::SurfaceGrid> grid_of(std::uint8_t surface) {
  auto g = std::make_shared<ground::SurfaceGrid>();
  g->columns = 1;
  g->rows = 1;
  g->x0 = -1000.0f;
  g->z0 = -1000.0f;
  g->spacing = 2000.0f;
  g->cells = {surface};
  return g;
}

// On the loop's start, facing along it.
Transform on_loop() { return at({50.0f, 0.0f, 0.0f}); }

TEST(DrivingSystem, AddsItselfAfterTheScriptsInTheFirstStage) {
  world::World w;
  w.schedule().add_system(0, "scripts", [](world::World&) {});
  add_system(w, driving_state(nullptr, std::nullopt, nullptr, nullptr));
  // The order matters: scripts run before driving within the stage, so the driving rules work on
  // what the scripts have just done.
  EXPECT_EQ(w.schedule().names(0), (std::vector<std::string_view>{"scripts", "driving"}));
}

TEST(DrivingSystem, PlaySetUpTuningFollowsTheSurfacesGrid) {
  const auto input = std::make_shared<float>(0.25f);
  const DrivingState track_scene = driving_state(input, std::nullopt, loop(), nullptr);
  // Having a surfaces grid is what selects the off-road numbers and flag; the input and the loop
  // are set up alike in both states.
  EXPECT_EQ(track_scene.tuning, (AutopilotTuning{7.0f, 0.55f, 13.0f, 12.0f, 80.0f}));
  EXPECT_FALSE(track_scene.off_road);
  // Compares the pointers: the state shares the float, so a later write by its owner reaches the
  // driving system without another call.
  EXPECT_EQ(track_scene.drive_input, input);
  EXPECT_FALSE(track_scene.autopilot);
  EXPECT_TRUE(track_scene.saved_automatic);
  EXPECT_EQ(track_scene.stuck_time, 0.0f);
  EXPECT_FALSE(track_scene.locate_hint);
  const DrivingState off_road = driving_state(input, std::nullopt, loop(), grid_of(5));
  EXPECT_EQ(off_road.tuning, (AutopilotTuning{3.6f, 0.42f, 2.4f, 2.8f, 11.0f}));
  EXPECT_TRUE(off_road.off_road);
}

TEST(DrivingSystem, TheDriveInputReachesEveryCarAsItsGroundLimit) {
  struct Case {
    float input;
    float limit;
  };
  // Values that are not finite become 0, not the nearest end of the range: INF gives 0 whereas 1.7
  // gives 1. Finite values are clamped to between 0 and 1.
  for (const Case c : {Case{NaN, 0.0f}, Case{INF, 0.0f}, Case{-INF, 0.0f}, Case{1.7f, 1.0f}, Case{-0.2f, 0.0f},
                       Case{0.4f, 0.4f}}) {
    SCOPED_TRACE(c.input);
    // The limit has to reach the other car even in a world that has no truck for the player.
    for (const bool with_truck : {true, false}) {
      DriveWorld d(nullptr);
      if (with_truck) d.add_truck(on_loop(), testing::truck());
      const auto other = d.world.spawn(at({10, 0, 0}), testing::truck(false));
      *d.state.drive_input = c.input;
      d.step();
      EXPECT_EQ(d.world.get<Car>(other)->vehicle.wetness, c.limit);
      if (with_truck) {
        EXPECT_EQ(d.car().vehicle.wetness, c.limit);
      }
    }
  }
}

TEST(DrivingSystem, ActionsBecomeTheTrucksControlsUnchanged) {
  struct Case {
    world::Actions actions;
    DriveControls controls;
  };
  world::Actions throttle_left;
  throttle_left.values = {{"throttle", 0.7f}, {"steer", -1.0f}};
  world::Actions all;
  // A negative throttle together with a brake goes through as it is, and "walk" has no counterpart
  // in the controls and is ignored.
  all.values = {{"throttle", -0.6f}, {"brake", 0.6f}, {"steer", 0.3f}, {"handbrake", 1.0f}, {"walk", 1.0f}};
  all.pressed = {"shift_up", "shift_down"};
  const Case cases[] = {
      {world::Actions{}, DriveControls{}},
      {throttle_left, DriveControls{0.7f, 0.0f, -1.0f, 0.0f, false, false}},
      {all, DriveControls{-0.6f, 0.6f, 0.3f, 1.0f, true, true}},
      {pressing({"shift_up"}), DriveControls{.shift_up = true}},
  };
  for (const Case& c : cases) {
    // Checked twice: on the conversion alone, and then through a full step of the system.
    EXPECT_EQ(apply_controls(c.actions), c.controls);
    DriveWorld d(nullptr);
    d.add_truck(on_loop(), testing::truck());
    d.step(c.actions);
    EXPECT_EQ(d.car().controls, c.controls);
  }
}

TEST(DrivingSystem, TheTouchStickReachesTheTruckThroughTheBuiltInBindings) {
  input::InputState state;
  // A positive second axis of 0.6 becomes a throttle of -0.6 with a brake of 0.6, so one stick
  // movement feeds both controls.
  state.set_touch_stick(0.0f, 0.6f);
  const world::Actions actions = input::default_bindings(true).evaluate(state, 1.0f / 60.0f);
  DriveWorld d(nullptr);
  d.add_truck(on_loop(), testing::truck());
  d.step(actions);
  EXPECT_EQ(d.car().controls.throttle, -0.6f);
  EXPECT_EQ(d.car().controls.brake, 0.6f);
}

TEST(DrivingSystem, AnIdleTruckHoldsItsHandbrakeAndAFlownOneGetsNothing) {
  // Asks for each toggle, the autopilot and a reset at once, so a single step shows whether any of
  // them gets through.
  world::Actions busy = pressing({"drive_mode", "diff_lock", "tyres", "autopilot", "reset"});
  busy.values = {{"throttle", 1.0f}, {"steer", 0.5f}};
  struct Case {
    const char* what;
    bool idle;
    bool flying;
    DriveControls controls;
  };
  // Idle outranks flying: with both, the handbrake still holds. Flying alone gives controls that
  // are all zero, without the handbrake.
  for (const Case c : {Case{"idle", true, false, DriveControls{.handbrake = 1.0f}},
                       Case{"flying", false, true, DriveControls{}},
                       Case{"idle and flying", true, true, DriveControls{.handbrake = 1.0f}}}) {
    SCOPED_TRACE(c.what);
    DriveWorld d(loop());
    // Placed 10 m off the loop's start, so that a reset would visibly move it.
    const auto e = d.add_truck(at({50.0f, 0.0f, 10.0f}), testing::truck());
    if (c.idle) d.world.insert(e, Idle{});
    d.car().vehicle.drive_mode = 0;
    world::Actions a = busy;
    a.flying = c.flying;
    d.step(a);
    EXPECT_EQ(d.car().controls, c.controls);
    // No toggle was read, and no reset or autopilot asked for.
    EXPECT_EQ(d.car().vehicle.drive_mode, 0);
    EXPECT_FALSE(d.car().vehicle.front_lock);
    EXPECT_FALSE(d.car().vehicle.rear_lock);
    EXPECT_FALSE(d.car().vehicle.aired_down);
    EXPECT_FALSE(d.state.autopilot);
    EXPECT_EQ(d.pose().translation, glm::vec3(50.0f, 0.0f, 10.0f));
  }
}

TEST(DrivingSystem, AnAutopilotThatIsOnKeepsDrivingAnIdleOrFlownTruck) {
  for (const bool flying : {false, true}) {
    SCOPED_TRACE(flying);
    DriveWorld d(loop());
    const auto e = d.add_truck(on_loop(), testing::truck());
    // Switched on while the truck still has its driver, because an idle or flown truck does not
    // read the press.
    d.step(pressing({"autopilot"}));
    ASSERT_TRUE(d.state.autopilot);
    if (!flying) d.world.insert(e, Idle{});
    world::Actions a;
    a.flying = flying;
    // A full brake from the player, which must not show in the controls: the autopilot's answer
    // replaces it.
    a.values = {{"brake", 1.0f}};
    d.step(a);
    // At rest on the loop the autopilot pulls away.
    EXPECT_EQ(d.car().controls.throttle, 1.0f);
    EXPECT_EQ(d.car().controls.brake, 0.0f);
    EXPECT_EQ(d.car().controls.handbrake, 0.0f);
    // The place found on the track is kept for the next step's lookup.
    EXPECT_TRUE(d.state.locate_hint);
  }
}

TEST(DrivingSystem, DriveModeLocksAndTyresToggleOnFourAndTwoWheelDriveTrucks) {
  struct Case {
    const char* action;
    bool four_wheel_drive;
    // The state before, then after each of three presses: drive mode,
    // front lock, rear lock, aired down.
    std::array<std::array<int, 4>, 4> states;
  };
  // The diff lock goes from open to rear, then both, then open again. Front alone is not on that
  // round: a press from there opens both, and the round goes on from rear. Drive mode and locks
  // ignore the press on a two-wheel-drive truck, while the tyres work on either kind.
  const Case cases[] = {
      {"drive_mode", true, {{{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 0}}}},
      {"drive_mode", false, {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}},
      {"diff_lock", true, {{{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}}}},
      {"diff_lock", true, {{{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}}}},
      {"diff_lock", false, {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}},
      {"tyres", true, {{{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}}}},
      {"tyres", false, {{{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << (c.four_wheel_drive ? " 4WD" : " 2WD"));
    DriveWorld d(nullptr);
    d.add_truck(on_loop(), testing::truck(c.four_wheel_drive));
    vehicle::Vehicle& v = d.car().vehicle;
    v.drive_mode = static_cast<std::uint8_t>(c.states[0][0]);
    v.front_lock = c.states[0][1] != 0;
    v.rear_lock = c.states[0][2] != 0;
    v.aired_down = c.states[0][3] != 0;
    for (std::size_t press = 1; press < 4; ++press) {
      d.step(pressing({c.action}));
      // A step without the press changes nothing.
      d.step();
      const vehicle::Vehicle& after = d.car().vehicle;
      // The flags are turned into ints so that one comparison covers the four values and prints
      // them together when it fails.
      EXPECT_EQ((std::array<int, 4>{after.drive_mode, after.front_lock, after.rear_lock, after.aired_down}),
                c.states[press])
          << "press " << press;
    }
  }
}

TEST(DrivingSystem, TheAutopilotSwitchKeepsTheGearboxSettingAndChoosesTheOffRoadDrive) {
  struct Case {
    const char* what;
    bool off_road;
    bool four_wheel_drive;
    bool automatic;
    // Drive mode, front lock, rear lock while on.
    std::array<int, 3> on;
  };
  // The start state is mode 0 with only the front lock on. Off road with four-wheel drive each of
  // the three values changes, to {1, 0, 1}. On a track, or with two-wheel drive, they stay as they
  // were set.
  const Case cases[] = {
      {"manual on a track", false, true, false, {0, 1, 0}},
      {"automatic on a track", false, true, true, {0, 1, 0}},
      {"4WD off road", true, true, false, {1, 0, 1}},
      {"2WD off road", true, false, false, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveWorld d(loop(), false, c.off_road ? grid_of(5) : nullptr);
    d.add_truck(on_loop(), testing::truck(c.four_wheel_drive));
    vehicle::Vehicle& v = d.car().vehicle;
    v.drive_mode = 0;
    v.front_lock = true;
    v.rear_lock = false;
    d.car().driver.automatic = c.automatic;
    d.step(pressing({"autopilot"}));
    EXPECT_TRUE(d.state.autopilot);
    // The player's setting is saved before the automatic gearbox is forced on; in the other order
    // the saved value would always be true.
    EXPECT_EQ(d.state.saved_automatic, c.automatic);
    EXPECT_TRUE(d.car().driver.automatic);
    const vehicle::Vehicle& on = d.car().vehicle;
    EXPECT_EQ((std::array<int, 3>{on.drive_mode, on.front_lock, on.rear_lock}), c.on);
    // Some steps with the autopilot on, to show that the saved setting is not overwritten before
    // it is restored.
    d.steps(3);
    d.step(pressing({"autopilot"}));
    EXPECT_FALSE(d.state.autopilot);
    EXPECT_EQ(d.car().driver.automatic, c.automatic);
    // The player's own controls again.
    d.step();
    EXPECT_EQ(d.car().controls, DriveControls{});
  }
}

TEST(DrivingSystem, WithoutATrackAutopilotAndResetDoNothing) {
  DriveWorld d(nullptr);
  // Lies 100 m down, far past the depth that sends a fallen truck back, so this also shows that
  // the fallen rule needs a track.
  d.add_truck(at({50.0f, -100.0f, 7.0f}), testing::truck());
  // Switching the autopilot on would force this to true, so a false afterwards means that the
  // press had no effect.
  d.car().driver.automatic = false;
  d.steps(2, pressing({"autopilot", "reset"}));
  EXPECT_FALSE(d.state.autopilot);
  EXPECT_FALSE(d.car().driver.automatic);
  EXPECT_EQ(d.pose().translation, glm::vec3(50.0f, -100.0f, 7.0f));
}

// Where a reset from `from` on the loop puts a truck.
glm::vec3 reset_point(const track::Track& track, glm::vec3 from) {
  // Searched without a hint, so the answer depends only on the position.
  const auto loc = track.locate(testing::arr(from), std::nullopt);
  // A reset goes 8 m back along the track from the nearest place on it, and 5 cm up so that the
  // truck starts clear of the surface.
  return testing::vec(track.point_at(loc.along - 8.0f).position) + glm::vec3(0.0f, 0.05f, 0.0f);
}

TEST(DrivingSystem, ATruckFallenFourteenMetresBelowTheTrackGoesBackOnIt) {
  struct Case {
    float below;
    bool reset;
  };
  // The limit lies between 13.5 and 14.5 m. Being above the track, as in the last case, does not
  // count as fallen.
  for (const Case c : {Case{14.5f, true}, Case{13.5f, false}, Case{-3.0f, false}}) {
    SCOPED_TRACE(c.below);
    auto track = loop();
    DriveWorld d(track);
    const glm::vec3 from(50.0f, -c.below, -10.0f);
    d.add_truck(at(from), testing::truck());
    // Set to a value other than zero so that the restart shows.
    d.state.stuck_time = 3.0f;
    d.step();
    if (c.reset) {
      EXPECT_LT(glm::distance(d.pose().translation, reset_point(*track, from)), 1e-4f);
      // After the jump the old place on the track no longer describes the truck, so the hint goes
      // too. A truck that stayed put keeps one.
      EXPECT_FALSE(d.state.locate_hint);
    } else {
      EXPECT_EQ(d.pose().translation, from);
      EXPECT_TRUE(d.state.locate_hint);
    }
    // The timer restarts in either case: the autopilot is off.
    EXPECT_EQ(d.state.stuck_time, 0.0f);
  }
}

TEST(DrivingSystem, ResetPutsTheTruckBackOnTheTrack) {
  auto track = loop();
  DriveWorld d(track);
  // 3 m above the track and off to its side: no fallen rule applies here, so the move comes from
  // the press alone.
  const glm::vec3 from(60.0f, 3.0f, -20.0f);
  d.add_truck(at(from), testing::truck());
  d.step(pressing({"reset"}));
  EXPECT_LT(glm::distance(d.pose().translation, reset_point(*track, from)), 1e-4f);
  EXPECT_FALSE(d.state.locate_hint);
}

TEST(DrivingSystem, AStuckAutopilotLocksTheDiffsOffRoadAndResetsAfterSixSeconds) {
  for (const bool off_road : {false, true}) {
    SCOPED_TRACE(off_road);
    auto track = loop();
    DriveWorld d(track, false, off_road ? grid_of(5) : nullptr);
    const glm::vec3 from = testing::vec(track->point_at(30.0f).position);
    d.add_truck(at(from), testing::truck());
    d.step(pressing({"autopilot"}));
    // Switching the autopilot on off road has already engaged the rear lock. Clearing both lets
    // the later check see the stuck rule engage them itself.
    d.car().vehicle.front_lock = false;
    d.car().vehicle.rear_lock = false;
    // Nothing moves the truck here: every step counts.
    int steps = 1;
    // Runs up to a total time since the autopilot was switched on, not for a further stretch; the
    // step with the press is the first one counted. So 1.95 s is step 117 and 2.05 s is step 123.
    const auto run_to = [&](float seconds) {
      for (; steps < static_cast<int>(std::lround(seconds * 60.0f)); ++steps) d.step();
    };
    run_to(1.95f);
    EXPECT_FALSE(d.car().vehicle.front_lock || d.car().vehicle.rear_lock);
    run_to(2.05f);
    // The locks engage at about 2 s, and only where there is a surfaces grid.
    EXPECT_EQ(d.car().vehicle.front_lock && d.car().vehicle.rear_lock, off_road);
    run_to(5.98f);
    EXPECT_EQ(d.pose().translation, from);
    EXPECT_GT(d.state.stuck_time, 5.9f);
    run_to(6.05f);
    EXPECT_LT(glm::distance(d.pose().translation, reset_point(*track, from)), 1e-4f);
    // The reset comes at about step 360 and restarts the timer, so by step 363 only a few
    // sixtieths of a second have gathered.
    EXPECT_LT(d.state.stuck_time, 0.06f);
    // A reset for being stuck does not switch the autopilot off; it tries again from the new
    // place.
    EXPECT_TRUE(d.state.autopilot);
  }
}

TEST(DrivingSystem, MovingOnOrSwitchingTheAutopilotOffRestartsTheStuckTimer) {
  auto track = loop();
  DriveWorld d(track);
  d.add_truck(on_loop(), testing::truck());
  d.step(pressing({"autopilot"}));
  d.steps(60);
  EXPECT_NEAR(d.state.stuck_time, 1.0f, 0.02f);
  // 1.6 m from where the timer started.
  d.pose().translation += glm::vec3(0.0f, 0.0f, -1.6f);
  d.step();
  EXPECT_EQ(d.state.stuck_time, 0.0f);
  EXPECT_EQ(d.state.anchor, d.pose().translation);
  d.steps(30);
  EXPECT_GT(d.state.stuck_time, 0.45f);
  // Half a second has gathered again by now, so the zero that follows comes from switching off.
  d.step(pressing({"autopilot"}));
  EXPECT_EQ(d.state.stuck_time, 0.0f);
}

TEST(ResetToTrack, FacesAlongTheTrackUprightOnItEightMetresBackAtRest) {
  // A loop that climbs along its first side: the reset tilts the truck with it.
  std::vector<track::TrackPoint> points;
  // Ten points, each 2 m higher and 10 m further along -z, so neighbours are sqrt(104), about 10.2
  // m, apart. The two points after them close the loop.
  for (int i = 0; i < 10; ++i)
    points.push_back(testing::point({0.0f, 2.0f * static_cast<float>(i), -10.0f * static_cast<float>(i)}, {-1, 0, 0}));
  points.push_back(testing::point({-50.0f, 20.0f, -100.0f}, {0, 0, 1}));
  points.push_back(testing::point({-50.0f, 0.0f, 0.0f}, {1, 0, 0}));
  const track::Track track = testing::built(points);

  world::World w;
  // Beside the fifth point, 1 m to the right and 1 m above the climbing side.
  const glm::vec3 climb_up = glm::vec3(0.0f, 10.0f, 2.0f) / std::sqrt(104.0f);
  // The upward metre is taken at right angles to the slope and the sideways one across it, so the
  // nearest place on the centre line is still the fifth point. The roll of 2 rad has to be gone
  // after the reset.
  Transform start = at(glm::vec3(1.0f, 8.0f, -40.0f) + climb_up, glm::angleAxis(2.0f, glm::vec3(0, 0, 1)));
  start.scale = glm::vec3(2.0f);
  const auto e = w.spawn(start, testing::moving_truck(), testing::lap_under_way(track));
  reset_to_track(w, e, track);

  const Transform& t = *w.get<Transform>(e);
  const float slope = std::atan2(2.0f, 10.0f);
  const glm::vec3 forward(0.0f, std::sin(slope), -std::cos(slope));
  const glm::vec3 up(0.0f, std::cos(slope), std::sin(slope));
  // The fifth point is four gaps along, about 40.79 m. Less the 8 m that leaves 32.79 m, still on
  // the climbing side, so one slope serves for position and tilt.
  const float along = std::sqrt(104.0f) * 4.0f - 8.0f;
  // The 5 cm are measured along the track's own up direction, not straight up.
  const glm::vec3 expected = forward * along + up * 0.05f;
  EXPECT_LT(glm::distance(t.translation, expected), 1e-3f);
  EXPECT_LT(glm::distance(t.rotation * glm::vec3(0, 0, -1), forward), 1e-5f);
  EXPECT_LT(glm::distance(t.rotation * glm::vec3(0, 1, 0), up), 1e-5f);
  // The right axis stays level: the truck takes on the track's climb but no lean.
  EXPECT_LT(glm::distance(t.rotation * glm::vec3(1, 0, 0), glm::vec3(1, 0, 0)), 1e-5f);
  EXPECT_NEAR(glm::length(t.rotation), 1.0f, 1e-6f);
  EXPECT_EQ(t.scale, glm::vec3(2.0f));

  testing::expect_put_down(*w.get<Car>(e), *w.get<race::Lap>(e));
}

TEST(PutAtRest, StopsWheelsEngineAndGearboxAndKeepsTheToggles) {
  Car car = testing::truck();
  vehicle::Vehicle& v = car.vehicle;
  for (std::size_t i = 0; i < 4; ++i) {
    vehicle::WheelState& w = v.wheels[i];
    w.longitudinal_force = 100.0f;
    w.lateral_force = -50.0f;
    w.spin = 30.0f;
    // A different angle for each wheel, so a value mixed up between wheels would be noticed.
    w.spin_angle = 0.5f + static_cast<float>(i);
    w.compression = 0.1f;
    w.sink = 0.02f;
    w.steer_angle = 0.3f;
    w.load = 4000.0f;
    w.slip_ratio = 0.2f;
    w.relaxed_slip = 0.1f;
    w.brake_scale = 0.3f;
    w.surface = vehicle::GroundSurface::mud;
    w.contact = true;
  }
  v.engine_speed = 600.0f;
  v.gear = -1;
  v.shift_state = vehicle::Vehicle::SHIFT_UP;
  v.shift_timer = 0.04f;
  v.clutch_torque = 300.0f;
  v.traction_factor = 0.2f;
  v.sideslip = 0.3f;
  v.drive_mode = vehicle::Vehicle::MODE_4L;
  v.front_lock = true;
  v.rear_lock = true;
  v.aired_down = true;
  v.wetness = 0.7f;
  car.driver.automatic = false;
  car.controls = DriveControls{1.0f, 0.5f, -0.5f, 1.0f, true, true};
  // applied is filled as well, since controls left there would outlast the stop if only controls
  // were cleared.
  car.applied = car.controls;

  put_at_rest(car);

  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Expects a default wheel except for the values set below. The spin angle survives so that the
    // wheel does not jump round to another position.
    vehicle::WheelState expected;
    expected.spin_angle = 0.5f + static_cast<float>(i);
    expected.surface = vehicle::GroundSurface::asphalt;
    expected.brake_scale = 1.0f;
    EXPECT_EQ(v.wheels[i], expected);
  }
  // The engine is left idling and not stopped: 1000 rpm times 2 PI / 60 is about 104.7 rad/s.
  EXPECT_EQ(v.engine_speed, 1000.0f * 0.10471976f);
  EXPECT_EQ(v.gear, 0);
  EXPECT_EQ(v.shift_state, 2);
  EXPECT_EQ(v.shift_timer, 0.0f);
  EXPECT_EQ(v.clutch_torque, 0.0f);
  EXPECT_EQ(v.traction_factor, 1.0f);
  EXPECT_EQ(v.sideslip, 0.0f);
  EXPECT_EQ(car.controls, DriveControls{});
  EXPECT_EQ(car.applied, DriveControls{});
  // Kept.
  EXPECT_EQ(v.drive_mode, vehicle::Vehicle::MODE_4L);
  EXPECT_TRUE(v.front_lock && v.rear_lock && v.aired_down);
  // Belongs to the conditions the driving system hands to the car and not to its motion, so
  // stopping the car leaves it alone.
  EXPECT_EQ(v.wetness, 0.7f);
  EXPECT_FALSE(car.driver.automatic);
}

TEST(GroundLimit, CapsBySurfaceAndReadsTheNearestCell) {
  ground::SurfaceGrid g;
  g.x0 = 0.0f;
  g.z0 = 0.0f;
  g.spacing = 1.0f;
  g.columns = 16;
  g.rows = 1;
  // Each cell holds its own column number, so an x of 6.5 reads surface 6 and the table below
  // lists limits by surface.
  for (std::uint8_t s = 0; s < 16; ++s) g.cells.push_back(s);
  struct Case {
    float x;
    float limit;
  };
  // Surfaces 6, 7, 9 and 10 have a limit; the others tried here have none. A place as far off as
  // 1e12 must be brought to the edge before it becomes a cell index, and a NaN place gives no
  // limit.
  const Case cases[] = {
      {0.5f, INF},   {2.5f, INF},  {5.5f, INF},   {6.5f, 5.0f},  {7.5f, 2.6f},  {8.5f, INF},
      {9.5f, 3.2f},  {10.5f, 2.6f}, {11.5f, INF}, {14.5f, INF},  {-40.0f, INF}, {1e12f, INF},
      {NaN, INF},
  };
  for (const Case& c : cases) EXPECT_EQ(ground_limit(g, {c.x, 0.0f, 0.5f}), c.limit) << c.x;
  // Left of the grid reads the first column.
  g.cells[0] = 7;
  // Surface 0 has no limit, so the -40 case above could not tell an edge cell from no cell at all.
  // With surface 7 in the first column the answer has to be 2.6, beyond the edge in x as well as
  // in z.
  EXPECT_EQ(ground_limit(g, {-40.0f, 0.0f, 0.5f}), 2.6f);
  EXPECT_EQ(ground_limit(g, {0.5f, 0.0f, -40.0f}), 2.6f);
  // No columns: no limit anywhere.
  g.columns = 0;
  // The cells are still filled here, so the column count has to be tested before any cell is read.
  EXPECT_EQ(ground_limit(g, {0.5f, 0.0f, 0.5f}), INF);
}

// A straight 400 m side of a long loop, its centre line along -z from the
// origin.
std::shared_ptr<const track::Track> long_loop() {
  return std::make_shared<const track::Track>(testing::rectangle(400.0f, 40.0f, 10.0f));
}

TEST(Autopilot, SteersTowardsItsTargetAhead) {
  const auto track = long_loop();
  struct Case {
    const char* what;
    glm::vec3 position;
    glm::vec3 forward;
    float sign;  // of the steer; 0 straight
  };
  // Positive steer is to the right: a truck left of the line, or turned left on it, gets 1. A
  // forward that points straight up has no level direction to steer from, and the answer is then
  // 0.
  const Case cases[] = {
      {"on the line", {0, 0, -55}, {0, 0, -1}, 0.0f},
      {"left of the line", {-1.0f, 0, -55}, {0, 0, -1}, 1.0f},
      {"right of the line", {1.0f, 0, -55}, {0, 0, -1}, -1.0f},
      {"turned left", {0, 0, -55}, {-0.3f, 0, -1}, 1.0f},
      {"no forward", {0, 0, -55}, {0, 1, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AutopilotDrive a = autopilot(*track, c.position, c.forward, 0.0f, std::nullopt, TRACK_TUNING, {});
    // Zero here means exactly zero, so on the line the steer must not carry even a rounding error.
    EXPECT_EQ(a.controls.steer > 0.0f ? 1.0f : (a.controls.steer < 0.0f ? -1.0f : 0.0f), c.sign) << a.controls.steer;
    // 55 m along is in the sixth piece of the centre line, which counts from 0 and has a point
    // each 10 m.
    EXPECT_EQ(a.segment, 5u);
    EXPECT_EQ(a.controls.handbrake, 0.0f);
    EXPECT_FALSE(a.controls.shift_up || a.controls.shift_down);
  }
  // 1 m off a 7 m look-ahead: the turn's sine, times 3.2.
  const AutopilotDrive a = autopilot(*track, {-1.0f, 0, -55}, {0, 0, -1}, 0.0f, std::nullopt, TRACK_TUNING, {});
  // The target is 7 m ahead and 1 m to the right, sqrt(50) away, so the sine is about 0.141 and
  // the steer about 0.45.
  EXPECT_NEAR(a.controls.steer, 3.2f * 1.0f / std::sqrt(50.0f), 1e-4f);
}

TEST(Autopilot, SlowsForBendsAndForTheGroundLimit) {
  // On a circle of radius r, every bend ahead allows sqrt(A r).
  const auto round = std::make_shared<const track::Track>(testing::circle(50.0f, 720));
  const float bend = std::sqrt(13.0f * 50.0f);
  const auto straight = long_loop();
  const GroundLimit mud = [](glm::vec3) { return 5.0f; };
  struct Case {
    const char* what;
    std::shared_ptr<const track::Track> track;
    AutopilotTuning tuning;
    GroundLimit limit;
    float aim;  // the speed it aims for
  };
  // In each row a different bound is the lowest: the bend, the top speed of either tuning, and the
  // ground's own limit of 5, which is below the off-road 11.
  const Case cases[] = {
      {"a bend", round, TRACK_TUNING, {}, bend},
      {"a straight", straight, TRACK_TUNING, {}, 80.0f},
      {"a straight off road", straight, OFF_ROAD_TUNING, [](glm::vec3) { return INF; }, 11.0f},
      {"mud", straight, OFF_ROAD_TUNING, mud, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const glm::vec3 at = testing::vec(c.track->point_at(20.0f).position);
    const glm::vec3 forward = testing::vec(c.track->point_at(20.0f).forward);
    // One below the aim gives a throttle of 0.6. Half above gives a brake of 0.175 and two above a
    // brake of 0.7, with no throttle in either case.
    for (const float speed : {c.aim - 1.0f, c.aim + 0.5f, c.aim + 2.0f}) {
      const AutopilotDrive a = autopilot(*c.track, at, forward, speed, std::nullopt, c.tuning, c.limit);
      const float throttle = std::clamp((c.aim - speed) * 0.6f, 0.0f, 1.0f);
      const float brake = std::clamp((speed - c.aim) * 0.35f, 0.0f, 1.0f);
      EXPECT_NEAR(a.controls.throttle, throttle, 0.02f) << speed;
      EXPECT_NEAR(a.controls.brake, brake, 0.02f) << speed;
    }
  }
}

TEST(Autopilot, BumpsAheadCapTheSpeedOffRoad) {
  // A straight whose centre line kinks up at 30 m along: a sharp bump.
  struct Case {
    float rise;  // over the 3 m after the kink
    float cap;
  };
  // The rise over 3 m sets how sharp the kink is. 0.5 and 0.25 share the lowest cap of 2.2, 0.15
  // allows 4, and 0.05 is gentle enough to leave the off-road top speed of 11.
  for (const Case c : {Case{0.5f, 2.2f}, Case{0.25f, 2.2f}, Case{0.15f, 4.0f}, Case{0.05f, 11.0f}}) {
    SCOPED_TRACE(c.rise);
    std::vector<track::TrackPoint> points;
    for (int i = 0; i <= 10; ++i) points.push_back(testing::point({0.0f, 0.0f, -3.0f * static_cast<float>(i)}, {-1, 0, 0}));
    // The slope stays constant after the kink, so the climb itself adds no second bump ahead of
    // the truck.
    for (int i = 1; i <= 20; ++i) {
      const float k = static_cast<float>(i);
      points.push_back(testing::point({0.0f, c.rise * k, -30.0f - 3.0f * k}, {-1, 0, 0}));
    }
    // Two points far off to the side close the loop, away from the stretch being tested.
    points.push_back(testing::point({-100.0f, 0.0f, -90.0f}, {0, 0, 1}));
    points.push_back(testing::point({-100.0f, 0.0f, 50.0f}, {1, 0, 0}));
    const track::Track track = testing::built(points);
    // Standing at the kink, at the speed it allows: no throttle, no brake.
    const GroundLimit none = [](glm::vec3) { return INF; };
    const AutopilotDrive at = autopilot(track, {0, 0, -30}, {0, 0, -1}, c.cap, std::nullopt, OFF_ROAD_TUNING, none);
    EXPECT_NEAR(at.controls.throttle, 0.0f, 0.01f);
    EXPECT_NEAR(at.controls.brake, 0.0f, 0.01f);
    const AutopilotDrive slower = autopilot(track, {0, 0, -30}, {0, 0, -1}, c.cap - 1.0f, std::nullopt, OFF_ROAD_TUNING, none);
    // One below the cap should give a throttle of about 0.6. Together with the check at the cap
    // itself this pins the aim from both sides.
    EXPECT_GT(slower.controls.throttle, 0.5f);
  }
}

}  // namespace
}  // namespace tarnwick::game::drive
