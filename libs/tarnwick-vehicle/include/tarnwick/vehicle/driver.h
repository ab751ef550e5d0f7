#pragma once
// Between the player's raw controls and the vehicle: smoothed pedals and
// steering, steering limited at speed, counter-steer, and the automatic
// gearbox with reverse selected by holding the brake at a standstill.

#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::vehicle {

struct DriverState {
  float steer = 0.0f;
  float throttle = 0.0f;
  float brake = 0.0f;
  float since_shift = 0.0f;  // s since the last automatic gear request
  float brake_hold = 0.0f;   // s the brake has been held at a standstill
  bool automatic = true;
  bool analog_steering = false;
  bool reverse_mode = false;
  bool operator==(const DriverState&) const = default;
};

namespace driver {

// One step of the driver: returns the controls the vehicle step reads. Reads
// the vehicle and the body (rotation and linear velocity); changes only the
// driver state. dt must be positive and finite.
DriveControls step(DriverState& state, const DriveControls& raw, const Vehicle& vehicle, const BodyState& body,
                   float gravity, float dt);

}  // namespace driver
}  // namespace tarnwick::vehicle
