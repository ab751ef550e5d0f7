/*
 * Works out where the camera sits and which way it looks, for a walker and for a car. Car views
 * run through a CameraRig that the caller keeps between frames: fit_rig sizes it to the vehicle,
 * car_camera_input turns actions into orbit changes, and car_camera updates the rig and returns
 * the frame's camera. Heading 0 looks along -z and grows to the left.
 */
#define GLM_ENABLE_EXPERIMENTAL
#include "tarnwick/game/camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>
#include <glm/gtx/euler_angles.hpp>

namespace tarnwick::game::camera {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

struct Split {
  glm::quat rotation;
  glm::vec3 translation;
};

// A world matrix as a rotation (its axes without their scale) and a
// translation.
Split split(const glm::mat4& m) {
  // quat_cast needs a pure rotation, so the scale has to come off each axis first.
  const glm::mat3 axes(glm::normalize(glm::vec3(m[0])), glm::normalize(glm::vec3(m[1])),
                       glm::normalize(glm::vec3(m[2])));
  return {glm::normalize(glm::quat_cast(axes)), glm::vec3(m[3])};
}

// The share of the way to a target that smoothing with time constant tau
// covers in dt.
float approach(float dt, float tau) { return 1.0f - std::exp(-dt / tau); }

}  // namespace

CarCameraInput car_camera_input(const world::Actions& actions, float dt) {
  CarCameraInput in;
  in.look_back = actions.value("look_back") >= 0.5f;
  // Both actions are rates in radians a second, so dt turns them into this frame's angle. A full
  // look_round for 0.1 s gives -0.34.
  in.heading_change = (actions.value("orbit") - 3.4f * actions.value("look_round")) * dt;
  in.pitch_change = (actions.value("orbit_up") + 3.4f * 0.6f * actions.value("look_over")) * dt;
  return in;
}

std::uint8_t next_mode(std::uint8_t mode) { return static_cast<std::uint8_t>((mode + 1) % MODE_COUNT); }

glm::vec3 euler_yxz(const glm::quat& rotation) {
  float heading = 0.0f, pitch = 0.0f, roll = 0.0f;
  glm::extractEulerAngleYXZ(glm::mat4_cast(rotation), heading, pitch, roll);
  return {heading, pitch, roll};
}

float heading_of(glm::vec3 d) { return std::atan2(-d.x, -d.z); }

// Gives the same angle in [-pi, pi). For 3.5: 3.5 + pi is 6.642, the remainder is 0.358, and the
// result is -2.783. fmod keeps the sign of its input, so a negative remainder needs a full turn
// added.
float wrap_angle(float x) {
  float r = std::fmod(x + PI, 2.0f * PI);
  if (r < 0.0f) r += 2.0f * PI;
  // Rounding can land the remainder on 2 pi itself.
  if (r >= 2.0f * PI) r = 0.0f;
  return r - PI;
}

void fit_rig(CameraRig& rig, const vehicle::VehicleSpec& spec) {
  const float length = spec.body_size.z;
  const float centre_height = spec.centre.y;
  if (!(length > 4.8f || centre_height > 0.55f)) return;
  // Longer and taller vehicles push the chase camera back. With length 5.4 and centre height 0.65
  // the factor is 1.2 * 1.2 = 1.44. Smaller cars return above and keep the rig's defaults.
  rig.distance_factor = std::max(length / 4.5f, 1.0f) * (std::max(centre_height - 0.4f, 0.0f) * 0.8f + 1.0f);
  rig.fitted = true;
  rig.driver_eye = glm::vec3(0.0f, 0.42f * spec.body_size.y + spec.body_middle.y, -0.25f);
  rig.bumper_eye = glm::vec3(0.0f, spec.body_middle.y - 0.2f, -(0.5f * length + 0.35f));
}

FrameCamera walking_camera(glm::vec3 offset, const glm::mat4& world, float pitch) {
  const Split s = split(world);
  return FrameCamera{s.translation + s.rotation * offset, euler_yxz(s.rotation).x, pitch};
}

FrameCamera car_camera(CameraRig& rig, const glm::mat4& world, float speed, const CarCameraInput& input, float dt,
                       const HeightQuery& height) {
  const Split s = split(world);
  const glm::quat q = s.rotation;
  const glm::vec3 p = s.translation;
  const float h = heading_of(q * glm::vec3(0.0f, 0.0f, -1.0f));
  const glm::vec3 angles = euler_yxz(q);

  if (input.heading_change != 0.0f || input.pitch_change != 0.0f) {
    // The orbit stays in the rig until changed again. Yaw may go all the way round, so it wraps,
    // while pitch stops at its limits.
    rig.orbit_yaw = wrap_angle(rig.orbit_yaw + input.heading_change);
    rig.orbit_pitch = std::clamp(rig.orbit_pitch + input.pitch_change, ORBIT_PITCH_LOW, ORBIT_PITCH_HIGH);
  }

  if (rig.mode >= DRIVER_EYE) {
    // Forgetting the chase state makes a later chase view start behind the car instead of swinging
    // in from an old heading.
    rig.chase_started = false;
    const glm::vec3 e = rig.mode == DRIVER_EYE ? (rig.fitted ? rig.driver_eye : DEFAULT_DRIVER_EYE)
                                               : (rig.fitted ? rig.bumper_eye : DEFAULT_BUMPER_EYE);
    // Looking back flips the pitch too: with the nose up, the view behind points down.
    return FrameCamera{p + q * e, angles.x + (input.look_back ? PI : 0.0f),
                       input.look_back ? -angles.y : angles.y};
  }

  const ChaseView& view = CHASE_VIEWS[rig.mode];
  const float f = rig.distance_factor > 0.0f ? rig.distance_factor : 1.0f;
  if (!rig.chase_started) {
    rig.chase_started = true;
    rig.chase_heading = h;
    rig.chase_height = p.y;
  }
  // The wrapped difference turns the short way round, and the share depends on dt, so smoothing
  // keeps its pace at different frame rates: a dt equal to the lag covers about 63% of the gap.
  rig.chase_heading += wrap_angle(h - rig.chase_heading) * approach(dt, view.lag);
  rig.chase_height += (p.y - rig.chase_height) * approach(dt, 0.09f);

  const float a = rig.chase_heading + rig.orbit_yaw + (input.look_back ? PI : 0.0f);
  const float b = rig.orbit_pitch;
  const float distance = view.distance * f + 0.9f * std::min(std::fabs(speed) / 85.0f, 1.0f);
  const float k = view.height * f;
  // Distance and height are turned together by the orbit pitch. At pitch 0 reach is the distance
  // and rise is the height; the floor of 0.35 keeps the camera above the smoothed car height when
  // the pitch tips it low.
  const float reach = distance * std::cos(b) - k * std::sin(b);
  const float rise = std::max(distance * std::sin(b) + k * std::cos(b), 0.35f);
  glm::vec3 c(p.x + reach * std::sin(a), rig.chase_height + rise, p.z + reach * std::cos(a));
  const glm::vec3 g(p.x - 1.2f * std::sin(a), p.y + 0.85f * f, p.z - 1.2f * std::cos(a));

  // Terrain between the car and the camera lifts the camera so the car
  // stays in view: each probe asks how much higher the camera must be for
  // the line of sight to clear the ground there.
  float needed = 0.0f;
  struct Probe {
    float target_share;  // of g
    float camera_share;  // of c
    float clearance;
  };
  // The two shares of a probe add up to 1. Raising the camera by d raises the sight line at the
  // probe by camera_share * d, hence the division below: ground 0.3 too high at share 0.6 asks for
  // 0.5 more camera height.
  constexpr Probe PROBES[3] = {{0.65f, 0.35f, 0.25f}, {0.4f, 0.6f, 0.3f}, {0.18f, 0.82f, 0.4f}};
  for (const Probe& probe : PROBES) {
    const glm::vec3 at = probe.target_share * g + probe.camera_share * c;
    if (const auto ground = height ? height(at + glm::vec3(0.0f, 40.0f, 0.0f)) : std::nullopt)
      needed = std::max(needed, (*ground + probe.clearance - at.y) / probe.camera_share);
  }
  if (const auto ground = height ? height(c + glm::vec3(0.0f, 40.0f, 0.0f)) : std::nullopt)
    needed = std::max(needed, *ground + 0.7f - c.y);
  // The lift goes up quickly, to clear a ridge in time, and sinks slowly, so the view does not bob
  // over rough ground.
  rig.lift += (needed - rig.lift) * approach(dt, needed > rig.lift ? 0.07f : 0.6f);
  c.y += std::max(rig.lift, 0.0f);

  const glm::vec3 to = g - c;
  return FrameCamera{c, std::atan2(-to.x, -to.z), std::atan2(to.y, std::hypot(to.x, to.z))};
}

}  // namespace tarnwick::game::camera
