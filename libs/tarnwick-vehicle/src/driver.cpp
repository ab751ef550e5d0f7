#include "tarnwick/vehicle/driver.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace tarnwick::vehicle::driver {
namespace {

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
float signf(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// Moves value toward target by at most step.
float approach(float value, float target, float step) { return value + clampf(target - value, -step, step); }

}  // namespace

DriveControls step(DriverState& st, const DriveControls& raw, const Vehicle& vehicle, const BodyState& body,
                   float gravity, float dt) {
  const VehicleSpec& spec = vehicle.spec;
  const float quick = spec.steering_quickness;
  const float wheelbase = spec.front.at + spec.rear.at;
  const float lock = spec.steering_lock;
  const glm::vec3 forward = body.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
  const glm::vec3 right = body.rotation * glm::vec3(1.0f, 0.0f, 0.0f);
  const float v_fwd = glm::dot(forward, body.linear_velocity);

  // Steering.
  const float s = clampf(raw.steer, -1.0f, 1.0f);
  if (s != 0.0f) st.analog_steering = std::fabs(s) < 0.999f;
  float rate = 9.0f * quick;
  if (!st.analog_steering) {
    const bool outward = s != 0.0f && std::fabs(s) > std::fabs(st.steer) && signf(st.steer) != -signf(s);
    rate = (outward ? 3.0f : 5.0f) * quick;
  }
  st.steer = approach(st.steer, s, rate * dt);
  const float grip_angle =
      std::atan(wheelbase * ((spec.downforce * 0.6125f * v_fwd * v_fwd / spec.mass + gravity) * spec.tyre.grip_across) /
                std::max(v_fwd * v_fwd, 1.0f));
  const float limit = (1.25f * spec.tyre.peak_angle + grip_angle) / lock;
  float steer = std::min(limit, 1.0f) * st.steer;
  if (v_fwd > 6.0f) {
    const float beta = std::atan2(glm::dot(right, body.linear_velocity), v_fwd);
    if (std::fabs(beta) > 0.06f) {
      steer = clampf(steer + signf(beta) * (std::fabs(beta) - 0.06f) * 1.3f / lock, -1.0f, 1.0f);
    }
  }

  // Pedals and gears.
  float throttle = clampf(raw.throttle, 0.0f, 1.0f);
  float brake = clampf(raw.brake, 0.0f, 1.0f);
  DriveControls out;
  if (!st.automatic) {
    out.shift_up = raw.shift_up;
    out.shift_down = raw.shift_down;
  } else {
    st.since_shift += dt;
    if (brake > 0.1f && throttle < 0.05f && std::fabs(v_fwd) < 0.6f) {
      st.brake_hold += dt;
    } else {
      st.brake_hold = 0.0f;
    }
    if (st.brake_hold > 0.35f && !st.reverse_mode) {
      st.reverse_mode = true;
      st.brake_hold = 0.0f;
    } else if (throttle > 0.1f && v_fwd > -0.6f) {
      st.reverse_mode = false;
    }
    if (st.reverse_mode) std::swap(throttle, brake);

    const int gear = vehicle.gear;
    if (st.since_shift >= 0.35f && vehicle.shift_state == Vehicle::SHIFT_NONE) {
      bool up = false, down = false;
      if (st.reverse_mode) {
        down = gear >= 0;
      } else if (gear < 1) {
        up = true;
      } else {
        const float limit_rpm = spec.engine_limit;
        const float cruise = spec.cruise;
        const float low = spec.transfer && vehicle.drive_mode == Vehicle::MODE_4L ? spec.transfer->low : 1.0f;
        const float radius = spec.rear.driven ? spec.rear.radius : spec.front.radius;
        const float ratio = spec.gears[static_cast<std::size_t>(gear - 1)];
        const float implied =
            cruise < 1.0f ? std::fabs(v_fwd) * ratio * spec.final_drive * low / (radius * RPM_TO_RAD)
                          : vehicle.engine_speed / RPM_TO_RAD;
        const float n_up = (std::pow(throttle, 1.5f) * (1.0f - cruise) + cruise) * (limit_rpm - 330.0f);
        bool gripping = true;
        for (int i = 0; i < 4; ++i) {
          if (!vehicle.axle_of(i).driven) continue;
          const WheelState& w = vehicle.wheels[static_cast<std::size_t>(i)];
          const float slip_limit = surface_factors(w.surface.value_or(GroundSurface::asphalt)).upshift_slip;
          if (!(std::fabs(w.slip_ratio) < slip_limit)) gripping = false;
        }
        if (gear < vehicle.gear_count() && throttle > 0.05f && gripping && n_up < implied) {
          up = true;
        } else if (gear >= 2) {
          float n_down = 0.0f;
          if (cruise >= 1.0f) {
            n_down = limit_rpm * (brake > 0.1f ? 0.76f : (throttle > 0.9f ? 0.7f : 0.47f));
          } else {
            n_down = brake > 0.1f ? std::max(n_up, 0.5f * limit_rpm) * 0.7f : n_up * 0.7f;
          }
          const float below = implied * (spec.gears[static_cast<std::size_t>(gear - 2)] / ratio);
          down = below < limit_rpm - 900.0f && below < std::max(2.5f * spec.engine_idle, n_down);
        }
      }
      if (up || down) {
        out.shift_up = up;
        out.shift_down = down;
        st.since_shift = 0.0f;
      }
    }
    if (gear == 0) throttle = 0.0f;
  }

  // Pedal smoothing.
  const float throttle_rate = std::fabs(throttle) > std::fabs(st.throttle) ? std::min(quick, 1.0f) * 5.5f : 11.0f;
  st.throttle = approach(st.throttle, throttle, dt * throttle_rate);
  const float brake_rate = std::fabs(brake) > std::fabs(st.brake) ? 8.8f : 11.0f;
  st.brake = approach(st.brake, brake, dt * brake_rate);

  out.throttle = st.throttle;
  out.brake = st.brake;
  out.steer = steer;
  out.handbrake = clampf(raw.handbrake, 0.0f, 1.0f);
  return out;
}

}  // namespace tarnwick::vehicle::driver
