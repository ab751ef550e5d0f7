// The play camera: angles, the car-camera input, each mode's eye, heading
// and pitch, the fitted rig, looking back, the orbit limits, the trailing
// lag and the terrain lift against a fake height query.

#include "tarnwick/game/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

namespace tarnwick::game::camera {
namespace {

constexpr float PI = std::numbers::pi_v<float>;
constexpr float DT = 1.0f / 60.0f;

// A positive angle turns the nose left, from -z towards -x, the same sense that heading_of
// measures.
glm::quat yaw(float radians) { return glm::angleAxis(radians, glm::vec3(0, 1, 0)); }

// The rotation is applied first and the translation second, so p is where the car's origin ends up
// whatever q is.
glm::mat4 pose(glm::vec3 p, glm::quat q) { return glm::translate(glm::mat4(1.0f), p) * glm::mat4_cast(q); }

// Answers "no ground here", which keeps the terrain lift at zero. Tests that use it see the bare
// camera position.
const HeightQuery NO_GROUND = [](glm::vec3) { return std::optional<float>(); };

TEST(CameraAngles, EulerAnglesHeadingsAndWrapping) {
  // Multiplied in the order yaw, pitch, roll. That is the order euler_yxz undoes, giving yaw in x,
  // pitch in y and roll in z; another order would not return these three angles.
  const glm::quat q = yaw(0.5f) * glm::angleAxis(0.2f, glm::vec3(1, 0, 0)) * glm::angleAxis(-0.1f, glm::vec3(0, 0, 1));
  const glm::vec3 e = euler_yxz(q);
  EXPECT_NEAR(e.x, 0.5f, 1e-5f);
  EXPECT_NEAR(e.y, 0.2f, 1e-5f);
  EXPECT_NEAR(e.z, -0.1f, 1e-5f);
  EXPECT_NEAR(heading_of(yaw(0.5f) * glm::vec3(0, 0, -1)), 0.5f, 1e-6f);
  EXPECT_EQ(heading_of({0, 0, -1}), 0.0f);

  struct Case {
    float in, out;
  };
  // The range is half open, from -PI up to but not including PI, so PI itself becomes -PI. For
  // example 3.2 becomes about -3.083 and -4 becomes about 2.283.
  for (const Case c : {Case{0.0f, 0.0f}, Case{1.0f, 1.0f}, Case{PI, -PI}, Case{-PI, -PI}, Case{3.2f, 3.2f - 2 * PI},
                       Case{7.0f, 7.0f - 2 * PI}, Case{-4.0f, -4.0f + 2 * PI}}) {
    EXPECT_NEAR(wrap_angle(c.in), c.out, 1e-5f) << c.in;
    EXPECT_GE(wrap_angle(c.in), -PI);
    EXPECT_LT(wrap_angle(c.in), PI);
  }
}

TEST(CameraModes, TheCameraActionCyclesSixModes) {
  std::uint8_t mode = 0;
  // Mode 5 wraps round to 0, which the last entry checks.
  for (const std::uint8_t expected : {1, 2, 3, 4, 5, 0}) {
    mode = next_mode(mode);
    EXPECT_EQ(mode, expected);
  }
}

TEST(CameraInput, OrbitLookRoundLookOverAndLookBack) {
  struct Case {
    std::map<std::string, float, std::less<>> values;
    float heading, pitch;
    bool back;
  };
  // With 0.5 as the second argument, an orbit of 1 gives 0.5 and an orbit_up of -0.5 gives -0.25.
  // look_round changes sign on its way to the heading. look_back acts as a switch that is on from
  // 0.5 upwards, so 0.49 leaves it off.
  const Case cases[] = {
      {{}, 0.0f, 0.0f, false},
      {{{"orbit", 1.0f}, {"orbit_up", -0.5f}}, 0.5f, -0.25f, false},
      {{{"look_round", 1.0f}, {"look_over", 1.0f}}, -1.7f, 1.02f, false},
      {{{"look_back", 0.5f}}, 0.0f, 0.0f, true},
      {{{"look_back", 0.49f}}, 0.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    world::Actions a;
    a.values = c.values;
    const CarCameraInput in = car_camera_input(a, 0.5f);
    EXPECT_NEAR(in.heading_change, c.heading, 1e-6f);
    EXPECT_NEAR(in.pitch_change, c.pitch, 1e-6f);
    EXPECT_EQ(in.look_back, c.back);
  }
}

TEST(ChaseCameras, EachModeTrailsBehindAtItsHeightAndDistanceLookingAtTheCar) {
  const glm::vec3 p(3.0f, 1.0f, 4.0f);
  const float h = 0.5f;
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(static_cast<int>(mode));
    const ChaseView view = CHASE_VIEWS[mode];
    CameraRig rig;
    rig.mode = mode;
    // A fresh rig has no chase under way, so the first frame takes the car's heading and height at
    // once and no lag enters the expected values.
    const FrameCamera cam = car_camera(rig, pose(p, yaw(h)), 0.0f, {}, DT, NO_GROUND);
    // Forward at heading h is (-sin h, 0, -cos h), so adding sin h and cos h times the distance
    // goes behind the car.
    const glm::vec3 expected(p.x + view.distance * std::sin(h), p.y + view.height, p.z + view.distance * std::cos(h));
    EXPECT_LT(glm::distance(cam.eye, expected), 1e-4f);
    EXPECT_NEAR(cam.heading, h, 1e-5f);
    // The camera looks at a point 0.85 m up and 1.2 m ahead of the car, so the level gap is the
    // distance plus 1.2. In mode 0, with 5.2 m and 1.5 m, that is atan2(-0.65, 6.4), about -0.10
    // rad, slightly downwards.
    EXPECT_NEAR(cam.pitch, std::atan2(0.85f - view.height, view.distance + 1.2f), 1e-5f);
    EXPECT_TRUE(rig.chase_started);
  }
}

TEST(ChaseCameras, BehindAStandingCarLookingAtItsCab) {
  CameraRig rig;
  const HeightQuery flat = [](glm::vec3) { return std::optional<float>(0.0f); };
  const FrameCamera cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, flat);
  EXPECT_NEAR(cam.eye.x, 0.0f, 1e-6f);
  EXPECT_NEAR(cam.eye.z, 5.2f, 1e-5f);
  // A lower bound only: the terrain lift can raise the camera above its 1.5 m but does not lower
  // it.
  EXPECT_GE(cam.eye.y, 1.5f - 1e-5f);
  // The view passes through the point 1.2 m ahead of the car, 0.85 m up.
  const glm::vec3 look(-std::sin(cam.heading) * std::cos(cam.pitch), std::sin(cam.pitch),
                       -std::cos(cam.heading) * std::cos(cam.pitch));
  const glm::vec3 to = glm::vec3(0.0f, 0.85f, -1.2f) - cam.eye;
  // A zero cross product also fits a view pointing exactly away from the target, so the dot
  // product below settles the direction.
  EXPECT_LT(glm::length(glm::cross(look, glm::normalize(to))), 1e-5f);
  EXPECT_GT(glm::dot(look, to), 0.0f);
}

TEST(ChaseCameras, SpeedStretchesTheDistanceByUpToNineTenthsOfAMetre) {
  struct Case {
    float speed, extra;
  };
  // The stretch grows in proportion to the speed and is full at 85: 42.5 gives half of 0.9. Beyond
  // that it is capped, and reversing counts like driving forward.
  for (const Case c : {Case{0.0f, 0.0f}, Case{42.5f, 0.45f}, Case{85.0f, 0.9f}, Case{170.0f, 0.9f}, Case{-85.0f, 0.9f}}) {
    CameraRig rig;
    const FrameCamera cam = car_camera(rig, glm::mat4(1.0f), c.speed, {}, DT, NO_GROUND);
    EXPECT_NEAR(cam.eye.z, 5.2f + c.extra, 1e-5f) << c.speed;
  }
}

TEST(ChaseCameras, OrbitingWrapsTheHeadingAndTiltStaysWithinItsLimits) {
  CameraRig rig;
  // Adding 0.1 gives 3.2, which is past PI and so wraps to about -3.083.
  rig.orbit_yaw = 3.1f;
  car_camera(rig, glm::mat4(1.0f), 0.0f, CarCameraInput{0.1f, 0.0f, false}, DT, NO_GROUND);
  EXPECT_NEAR(rig.orbit_yaw, 3.2f - 2.0f * PI, 1e-5f);

  struct Case {
    float change, pitch;
  };
  // The tilt is held between -0.3 and 1.05; 0.2 lies inside and passes unchanged.
  for (const Case c : {Case{-5.0f, -0.3f}, Case{5.0f, 1.05f}, Case{0.2f, 0.2f}}) {
    CameraRig r;
    const FrameCamera cam = car_camera(r, glm::mat4(1.0f), 0.0f, CarCameraInput{0.0f, c.change, false}, DT, NO_GROUND);
    EXPECT_NEAR(r.orbit_pitch, c.pitch, 1e-6f);
    // Tilted down as far as it goes, the camera stays 0.35 m above the trailing height.
    const float rise = std::max(5.2f * std::sin(c.pitch) + 1.5f * std::cos(c.pitch), 0.35f);
    // The trailing offset of 5.2 back and 1.5 up is turned by the tilt. At 0.2 the eye is about
    // 2.50 up and 4.80 back. At -0.3 the height would come to about -0.10, so the 0.35 floor takes
    // over while the distance still follows the tilt.
    EXPECT_NEAR(cam.eye.y, rise, 1e-5f);
    EXPECT_NEAR(cam.eye.z, 5.2f * std::cos(c.pitch) - 1.5f * std::sin(c.pitch), 1e-5f);
  }
  // No input leaves the orbit alone.
  CameraRig still;
  still.orbit_yaw = 5.0f;
  car_camera(still, glm::mat4(1.0f), 0.0f, {}, DT, NO_GROUND);
  // 5.0 is beyond PI and still stays as it is, so the wrap is applied only when there is orbit
  // input.
  EXPECT_EQ(still.orbit_yaw, 5.0f);
}

TEST(ChaseCameras, LookingBackPutsTheCameraInFront) {
  CameraRig rig;
  // Looking back swings the camera half a turn round the car: the eye goes from z 5.2 to -5.2 and
  // the heading turns with it.
  const FrameCamera cam = car_camera(rig, glm::mat4(1.0f), 0.0f, CarCameraInput{0.0f, 0.0f, true}, DT, NO_GROUND);
  EXPECT_NEAR(cam.eye.z, -5.2f, 1e-5f);
  EXPECT_NEAR(wrap_angle(cam.heading), -PI, 1e-5f);
}

TEST(ChaseCameras, TheHeadingAndHeightTrailTheCarWithEachModesLag) {
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(static_cast<int>(mode));
    CameraRig rig;
    rig.mode = mode;
    car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, NO_GROUND);
    // The first frame started the chase at heading 0 and height 0. This one turns the car by 1 rad
    // and lifts it 2 m at once, so the rig shows exactly one frame of easing.
    car_camera(rig, pose({0.0f, 2.0f, 0.0f}, yaw(1.0f)), 0.0f, {}, DT, NO_GROUND);
    EXPECT_NEAR(rig.chase_heading, 1.0f - std::exp(-DT / CHASE_VIEWS[mode].lag), 1e-5f);
    // The height uses the same 0.09 s in each of these modes: one frame covers about 17 % of the 2
    // m, or 0.34 m. The heading's lag comes from the mode's own view.
    EXPECT_NEAR(rig.chase_height, 2.0f * (1.0f - std::exp(-DT / 0.09f)), 1e-5f);
  }
  // Across the wrap it turns the short way.
  CameraRig rig;
  car_camera(rig, pose({}, yaw(3.0f)), 0.0f, {}, DT, NO_GROUND);
  car_camera(rig, pose({}, yaw(-3.0f)), 0.0f, {}, DT, NO_GROUND);
  // From 3.0 to -3.0 the short way is about 0.28 rad upwards through PI. Easing the plain
  // difference would turn the heading down through 0 instead.
  EXPECT_GT(rig.chase_heading, 3.0f);
}

TEST(InCarCameras, DriversEyeAndBumperWithLookingBack) {
  const glm::vec3 p(1.0f, 2.0f, 3.0f);
  const glm::quat q = yaw(0.4f) * glm::angleAxis(0.1f, glm::vec3(1, 0, 0));
  struct Case {
    std::uint8_t mode;
    bool fitted;
    glm::vec3 eye;
  };
  // The unfitted rows expect the built-in eye positions, the fitted ones those stored in the rig.
  // They are in the car's own space, with -z forward.
  const Case cases[] = {
      {DRIVER_EYE, false, {0.0f, 1.02f, -0.45f}},
      {BUMPER, false, {0.0f, 0.52f, -2.05f}},
      {DRIVER_EYE, true, {0.0f, 1.5f, -0.25f}},
      {BUMPER, true, {0.0f, 0.6f, -2.85f}},
  };
  for (const Case& c : cases) {
    for (const bool back : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int(c.mode) << " fitted " << c.fitted << " back " << back);
      CameraRig rig;
      rig.mode = c.mode;
      // Set beforehand so that the last check can see an in-car frame clear it.
      rig.chase_started = true;
      if (c.fitted) {
        rig.fitted = true;
        rig.driver_eye = {0.0f, 1.5f, -0.25f};
        rig.bumper_eye = {0.0f, 0.6f, -2.85f};
      }
      const FrameCamera cam = car_camera(rig, pose(p, q), 0.0f, CarCameraInput{0.0f, 0.0f, back}, DT, NO_GROUND);
      // The whole rotation carries the eye, pitch included, unlike the chase views, which follow
      // the heading.
      EXPECT_LT(glm::distance(cam.eye, p + q * c.eye), 1e-5f);
      EXPECT_NEAR(cam.heading, 0.4f + (back ? PI : 0.0f), 1e-5f);
      // Facing backwards in a car whose nose points up by 0.1 means looking down by 0.1, so the
      // pitch changes sign while the heading gains PI.
      EXPECT_NEAR(cam.pitch, back ? -0.1f : 0.1f, 1e-5f);
      EXPECT_FALSE(rig.chase_started);
    }
  }
}

TEST(InCarCameras, LeavingAnInCarViewStartsTheChaseFromTheCarsOwnHeading) {
  CameraRig rig;
  rig.chase_started = true;
  // Stale values that a chase could otherwise ease away from. The in-car frame ends that chase, so
  // the next chase frame takes the car's 0.3 and 1.0 directly.
  rig.chase_heading = 2.5f;
  rig.chase_height = 40.0f;
  rig.mode = DRIVER_EYE;
  car_camera(rig, pose({0, 1, 0}, yaw(0.3f)), 0.0f, {}, DT, NO_GROUND);
  rig.mode = 0;
  car_camera(rig, pose({0, 1, 0}, yaw(0.3f)), 0.0f, {}, DT, NO_GROUND);
  EXPECT_NEAR(rig.chase_heading, 0.3f, 1e-6f);
  EXPECT_NEAR(rig.chase_height, 1.0f, 1e-6f);
}

TEST(FittedRig, LargeCarsGetEyesAndDistancesToTheirSize) {
  struct Case {
    const char* what;
    float length, centre_height, body_height, body_y;
    bool fitted;
    float factor;
  };
  // Either a length or a centre height above the last row's values is enough to fit the rig. The
  // factor is the length over 4.5, times 1 plus 0.8 for each metre of centre height above 0.4. The
  // 6 m car gets 1.333 times 1.4, about 1.87.
  const Case cases[] = {
      {"5 m long", 5.0f, 0.4f, 0.9f, 0.65f, true, 5.0f / 4.5f},
      {"high", 4.5f, 0.7f, 1.2f, 0.9f, true, 1.0f * (0.3f * 0.8f + 1.0f)},
      {"long and high", 6.0f, 0.9f, 1.5f, 1.0f, true, (6.0f / 4.5f) * (0.5f * 0.8f + 1.0f)},
      {"just 4.8 m and 0.55 m", 4.8f, 0.55f, 0.9f, 0.65f, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vehicle::VehicleSpec spec;
    spec.body_size = {1.9f, c.body_height, c.length};
    spec.body_middle = {0.0f, c.body_y, 0.0f};
    spec.centre = {0.0f, c.centre_height, 0.0f};
    CameraRig rig;
    fit_rig(rig, spec);
    EXPECT_EQ(rig.fitted, c.fitted);
    EXPECT_NEAR(rig.distance_factor, c.factor, 1e-5f);
    if (!c.fitted) {
      // A car of ordinary size must leave the rig exactly as it was, distance factor 0 included.
      EXPECT_EQ(rig, CameraRig{});
      continue;
    }
    // For the 5 m car the driver's eye is 0.378 + 0.65 = 1.028 m up, and the bumper eye sits 0.35
    // m beyond half the length, at -2.85.
    EXPECT_LT(glm::distance(rig.driver_eye, glm::vec3(0.0f, 0.42f * c.body_height + c.body_y, -0.25f)), 1e-6f);
    EXPECT_LT(glm::distance(rig.bumper_eye, glm::vec3(0.0f, c.body_y - 0.2f, -(0.5f * c.length + 0.35f))), 1e-6f);
    // The chase camera keeps its distance and height in proportion.
    const FrameCamera cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, NO_GROUND);
    EXPECT_LT(glm::distance(cam.eye, glm::vec3(0.0f, 1.5f * c.factor, 5.2f * c.factor)), 1e-4f);
    // The height of the point looked at grows with the factor, but its 1.2 m lead ahead of the car
    // does not.
    EXPECT_NEAR(cam.pitch, std::atan2(0.85f * c.factor - 1.5f * c.factor, 5.2f * c.factor + 1.2f), 1e-5f);
  }
  vehicle::VehicleSpec five;
  five.body_size.z = 5.0f;
  CameraRig rig;
  fit_rig(rig, five);
  EXPECT_NEAR(rig.bumper_eye.z, -2.85f, 1e-6f);
  // A rig with no factor yet counts as 1.
  CameraRig zero;
  // Taken literally, a factor of -2 would put the camera 10.4 m in front of the car.
  zero.distance_factor = -2.0f;
  EXPECT_NEAR(car_camera(zero, glm::mat4(1.0f), 0.0f, {}, DT, NO_GROUND).eye.z, 5.2f, 1e-5f);
}

TEST(TerrainLift, AHillBetweenCameraAndCarRaisesTheCameraFastAndLetsItDownSlowly) {
  // Car at the origin facing -z, mode 0: the camera at (0, 1.5, 5.2), the
  // target at (0, 0.85, -1.2). A 3 m hill under one probe point at a time.
  struct Case {
    const char* probe;
    float z_lo, z_hi;
    float needed;
  };
  // Each probe lies on the line from target g to camera c. The first is at z 1.04 and height 0.65
  // * 0.85 + 0.35 * 1.5 = 1.0775. The hill plus a clearance of 0.25 sets how far that point must
  // rise. Lifting the camera by 1 m moves it by only 0.35 m, hence the division, which gives about
  // 6.21 m. The clearance grows towards the camera, where it is 0.7.
  const Case cases[] = {
      {"first, 0.65 g + 0.35 c", 0.9f, 1.2f, (3.0f + 0.25f - 1.0775f) / 0.35f},
      {"second, 0.4 g + 0.6 c", 2.5f, 2.8f, (3.0f + 0.3f - 1.24f) / 0.6f},
      {"third, 0.18 g + 0.82 c", 3.9f, 4.2f, (3.0f + 0.4f - 1.383f) / 0.82f},
      {"the camera", 5.0f, 5.4f, 3.0f + 0.7f - 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    bool hill = true;
    std::vector<glm::vec3> asked;
    // Captures by reference, so clearing hill later on removes the hill from the running query.
    const HeightQuery height = [&](glm::vec3 at) {
      asked.push_back(at);
      return std::optional<float>(hill && at.z >= c.z_lo && at.z <= c.z_hi ? 3.0f : 0.0f);
    };
    CameraRig rig;
    FrameCamera cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, height);
    // One frame asks four times, with the camera's own place last. This has to be checked here,
    // because the list keeps growing in the loops below.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_NEAR(asked[3].y, 1.5f + 40.0f, 1e-5f) << "asked from 40 m above";
    // Rising eases with a time constant of 0.07 s, so one frame covers about 21 % of the lift
    // needed.
    const float first = c.needed * (1.0f - std::exp(-DT / 0.07f));
    EXPECT_NEAR(rig.lift, first, 1e-3f);
    EXPECT_NEAR(cam.eye.y, 1.5f + first, 1e-3f);
    for (int i = 0; i < 30; ++i) cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, height);
    EXPECT_NEAR(rig.lift, c.needed, 1e-3f * c.needed) << "risen within half a second";
    hill = false;
    for (int i = 0; i < 36; ++i) cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, height);
    // 36 frames are 0.6 s, one time constant for coming down, so about 37 % of the lift is left.
    EXPECT_NEAR(rig.lift, c.needed * std::exp(-0.6f / 0.6f), 1e-2f) << "down by 1/e over 0.6 s";
  }
  // No ground below, or ground well below: no lift.
  for (const HeightQuery& q : {NO_GROUND, HeightQuery([](glm::vec3) { return std::optional<float>(-20.0f); })}) {
    CameraRig rig;
    const FrameCamera cam = car_camera(rig, glm::mat4(1.0f), 0.0f, {}, DT, q);
    EXPECT_EQ(rig.lift, 0.0f);
    EXPECT_NEAR(cam.eye.y, 1.5f, 1e-6f);
  }
}

TEST(WalkingCamera, TheActorsEyesTurnWithItAndThePlayersPitch) {
  const glm::vec3 p(5.0f, 1.0f, -2.0f);
  // The scale of 2 checks that the eye offset is turned but not scaled: it stays 1.6 m up and not
  // 3.2 m.
  const glm::mat4 world = pose(p, yaw(PI / 2)) * glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
  const FrameCamera cam = walking_camera({0.0f, 1.6f, 0.2f}, world, -0.3f);
  // Turned a quarter left, the offset's +z points along +x.
  EXPECT_LT(glm::distance(cam.eye, p + glm::vec3(0.2f, 1.6f, 0.0f)), 1e-5f);
  EXPECT_NEAR(cam.heading, PI / 2, 1e-5f);
  // The pitch is the player's own and is passed through unchanged, hence the exact comparison.
  EXPECT_EQ(cam.pitch, -0.3f);
}

}  // namespace
}  // namespace tarnwick::game::camera
