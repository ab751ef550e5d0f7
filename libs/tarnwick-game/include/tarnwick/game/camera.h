#pragma once
// The play camera: the walker's eyes on foot, and in a car one of six views
// that the "camera" action cycles through (four chase cameras that trail the
// car's heading, the driver's eye and the bumper).
//
// Conventions: y is up; a heading is a turn about +y, heading 0 looking
// along -z; a pitch is positive looking up. Euler angles are the Y-X-Z
// decomposition: heading, then pitch, then roll.

#include <cstdint>
#include <functional>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "tarnwick/vehicle/vehicle_spec.h"
#include "tarnwick/world/input.h"

namespace tarnwick::game::camera {

inline constexpr std::uint8_t MODE_COUNT = 6;
inline constexpr std::uint8_t DRIVER_EYE = 4;
inline constexpr std::uint8_t BUMPER = 5;

inline constexpr float ORBIT_PITCH_LOW = -0.3f;
inline constexpr float ORBIT_PITCH_HIGH = 1.05f;

// Where an unfitted rig puts the in-car eyes, in the car's frame.
inline constexpr glm::vec3 DEFAULT_DRIVER_EYE{0.0f, 1.02f, -0.45f};
inline constexpr glm::vec3 DEFAULT_BUMPER_EYE{0.0f, 0.52f, -2.05f};

struct FrameCamera {
  glm::vec3 eye{0.0f};
  float heading = 0.0f;  // rad
  float pitch = 0.0f;    // rad
  friend bool operator==(const FrameCamera&, const FrameCamera&) = default;
};

// The car camera's state, kept for the whole scene. All zero after set-up:
// mode 0 is the nearest chase camera.
struct CameraRig {
  bool fitted = false;  // the in-car eyes follow the car's size
  glm::vec3 driver_eye{0.0f};
  glm::vec3 bumper_eye{0.0f};
  float chase_heading = 0.0f;  // the trailing heading and height
  float chase_height = 0.0f;
  float orbit_yaw = 0.0f;    // added by the player, within [-pi, pi)
  float orbit_pitch = 0.0f;  // within [-0.3, 1.05]
  float lift = 0.0f;         // smoothed rise over terrain, m
  float distance_factor = 0.0f;  // 0 or less counts as 1
  bool chase_started = false;    // the trailing values are valid
  std::uint8_t mode = 0;
  friend bool operator==(const CameraRig&, const CameraRig&) = default;
};

// One chase camera: how fast its heading trails the car's (s), its height
// and its distance (m).
struct ChaseView {
  float lag = 0.0f;
  float height = 0.0f;
  float distance = 0.0f;
};
inline constexpr ChaseView CHASE_VIEWS[4] = {
    {0.11f, 1.5f, 5.2f}, {0.16f, 2.3f, 7.8f}, {0.2f, 4.0f, 12.5f}, {0.26f, 11.0f, 22.0f}};

// What the player does to the car camera this frame.
struct CarCameraInput {
  float heading_change = 0.0f;  // rad
  float pitch_change = 0.0f;    // rad
  bool look_back = false;
};

// The frame's car-camera input from its actions ("orbit", "look_round",
// "orbit_up", "look_over", "look_back"); dt is the frame time.
CarCameraInput car_camera_input(const world::Actions& actions, float dt);

// 0 to 1 to ... to 5 to 0.
std::uint8_t next_mode(std::uint8_t mode);

// The heading, pitch and roll of a rotation (radians).
glm::vec3 euler_yxz(const glm::quat& rotation);

// The heading of a direction: atan2(-d.x, -d.z).
float heading_of(glm::vec3 direction);

// x wrapped into [-pi, pi).
float wrap_angle(float x);

// A large car (long, or with a high centre of mass) gets eyes and chase
// distances to its size; any other car leaves the rig as it is.
void fit_rig(CameraRig& rig, const vehicle::VehicleSpec& spec);

// The walker's eyes: `offset` from the followed actor's origin, turned with
// it; the heading follows the actor, the pitch is the player's.
FrameCamera walking_camera(glm::vec3 offset, const glm::mat4& world, float pitch);

// The terrain's height under a point, or none: the physics world's surface
// height in play.
using HeightQuery = std::function<std::optional<float>(glm::vec3)>;

// The car camera for this frame; updates the rig's trailing values, orbit
// and lift. `world` is the car's interpolated world matrix, speed its
// signed forward speed, dt the frame time.
FrameCamera car_camera(CameraRig& rig, const glm::mat4& world, float speed, const CarCameraInput& input, float dt,
                       const HeightQuery& height);

}  // namespace tarnwick::game::camera
