#pragma once
// A driven car in the physics world: its component, the boxes its body is
// made of, and the conversions between the car's own frame (its origin) and
// the engine body, whose frame sits at the centre of mass.

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <vector>

#include "tarnwick/vehicle/driver.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::physics::car {

struct Car {
  explicit Car(vehicle::Vehicle v) : vehicle(std::move(v)) {}

  vehicle::Vehicle vehicle;         // keeps the VehicleSpec it was built from
  vehicle::DriveControls controls;  // the driver's raw input
  vehicle::DriverState driver;
  vehicle::DriveControls applied;  // what the driver handed the vehicle last step
};

inline constexpr float BORDER_RADIUS = 0.08f;
inline constexpr float TRAY_WALL = 0.1f;
// Above this mass a car is a heavy truck: more friction, less bounce.
inline constexpr float HEAVY_MASS = 2000.0f;

// One box of the body, in the car's frame, axis-aligned.
struct CarBox {
  glm::vec3 lo{0.0f};
  glm::vec3 hi{0.0f};
  bool rounded = false;

  glm::vec3 centre() const { return (lo + hi) * 0.5f; }
  glm::vec3 half_extents() const { return (hi - lo) * 0.5f; }
};

// The rounded body box, or with a tray: cab, floor, left and right sides
// and tail, in that order. The sides and the tail reach down through the
// floor, and the cab stands at least as high as they do.
std::vector<CarBox> car_boxes(const vehicle::VehicleSpec& spec);

struct Material {
  float friction = 0.0f;
  float restitution = 0.0f;
};
Material car_material(float mass);

// The velocities that carry the centre of mass `centre` (car frame) from
// pose (q0, p0) to (q1, p1) in dt.
struct Velocities {
  glm::vec3 linear{0.0f};
  glm::vec3 angular{0.0f};
};
Velocities velocities_between(glm::quat q0, glm::vec3 p0, glm::quat q1, glm::vec3 p1, glm::vec3 centre, float dt);

}  // namespace tarnwick::physics::car
