#include "tarnwick/vehicle/vehicle.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/vehicle/drivetrain.h"

namespace tarnwick::vehicle {
namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr int SUBSTEPS = 10;

// Rows by GroundSurface.
constexpr SurfaceFactors SURFACES[GROUND_SURFACE_COUNT] = {
    // grip, wet, roll0, roll14, stretch, flat, bump A, cell, dig, settle, upshift slip
    {1.0f, -0.22f, 0.012f, 0.012f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.2f},         // asphalt
    {0.9f, -0.4f, 0.015f, 0.015f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.2f},          // kerb
    {0.45f, -0.3f, 0.05f, 0.07f, 1.0f, 0.0f, 0.018f, 1.3f, 0.0f, 0.0f, 0.2f},         // grass
    {0.42f, -0.08f, 0.14f, 0.55f, 1.0f, 0.0f, 0.025f, 0.9f, 0.0f, 0.0f, 0.2f},        // gravel
    {0.93f, -0.2f, 0.013f, 0.013f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.2f},         // concrete
    {0.74f, -0.4f, 0.028f, 0.05f, 1.7f, 0.7f, 0.022f, 1.1f, 0.012f, 0.004f, 0.34f},   // dirt
    {0.46f, -0.15f, 0.06f, 0.2f, 2.6f, 0.9f, 0.035f, 0.8f, 0.05f, 0.07f, 0.52f},      // mud
    {0.38f, -0.12f, 0.09f, 0.32f, 3.0f, 0.9f, 0.03f, 0.9f, 0.05f, 0.14f, 0.6f},       // bog
    {0.58f, -0.25f, 0.055f, 0.1f, 1.9f, 0.75f, 0.04f, 0.75f, 0.03f, 0.015f, 0.38f},   // litter
    {0.86f, -0.22f, 0.02f, 0.025f, 1.15f, 0.25f, 0.05f, 0.55f, 0.0f, 0.0f, 0.23f},    // rock
    {0.52f, 0.0f, 0.1f, 0.6f, 1.6f, 0.7f, 0.045f, 0.5f, 0.03f, 0.03f, 0.32f},         // ford
    {0.5f, 0.15f, 0.11f, 0.3f, 2.4f, 0.9f, 0.02f, 1.4f, 0.09f, 0.055f, 0.48f},        // sand
};

constexpr std::string_view SURFACE_NAMES[GROUND_SURFACE_COUNT] = {
    "asphalt", "kerb", "grass", "gravel", "concrete", "dirt", "mud", "bog", "litter", "rock", "ford", "sand"};

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
float signf(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }
int sign_of(std::int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
float clamp01(float v) { return clampf(v, 0.0f, 1.0f); }

float load_factor(const TyreSpec& t, float load) {
  return clampf(1.0f - (load / t.load - 1.0f) * t.sensitivity, 0.55f, 1.2f);
}

// Slip ratio flattened past the peak on soft ground.
float flatten(float kappa, float kappa_peak, float flattening) {
  const float a = std::fabs(kappa);
  if (a > kappa_peak) return signf(kappa) * (kappa_peak + (1.0f - flattening) * (a - kappa_peak));
  return kappa;
}

std::int32_t floor_cell(float v) { return saturating_cast<std::int32_t>(std::floor(v)); }
std::int32_t floor_cell_next(float v) { return saturating_cast<std::int32_t>(std::floor(v) + 1.0f); }

float corner(std::int32_t i, std::int32_t j) {
  std::uint32_t h = (static_cast<std::uint32_t>(i) * 0x9E3779B1u) ^ (static_cast<std::uint32_t>(j) * 0x85EBCA77u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<float>(h & 0xFFFFu) / 32767.5f - 1.0f;
}

float smoothstep(float t) { return (3.0f - 2.0f * t) * t * t; }

}  // namespace

std::optional<GroundSurface> ground_surface_from_name(std::string_view name) {
  for (int i = 0; i < GROUND_SURFACE_COUNT; ++i) {
    if (SURFACE_NAMES[i] == name) return static_cast<GroundSurface>(i);
  }
  return std::nullopt;
}

bool is_soft(GroundSurface s) {
  switch (s) {
    case GroundSurface::dirt:
    case GroundSurface::mud:
    case GroundSurface::bog:
    case GroundSurface::litter:
    case GroundSurface::ford:
    case GroundSurface::sand:
      return true;
    default:
      return false;
  }
}

const SurfaceFactors& surface_factors(GroundSurface s) {
  const auto i = static_cast<std::size_t>(s);
  return SURFACES[i < GROUND_SURFACE_COUNT ? i : 0];
}

float bump_noise(float x, float z, float cell) {
  const float fx = x / cell, fz = z / cell;
  const std::int32_t ix = floor_cell(fx), iz = floor_cell(fz);
  const std::int32_t ix1 = floor_cell_next(fx), iz1 = floor_cell_next(fz);
  const float sx = smoothstep(fx - static_cast<float>(ix));
  const float sz = smoothstep(fz - static_cast<float>(iz));
  const float b0 = corner(ix, iz) + sx * (corner(ix1, iz) - corner(ix, iz));
  const float b1 = corner(ix, iz1) + sx * (corner(ix1, iz1) - corner(ix, iz1));
  return b0 + sz * (b1 - b0);
}

void tyre_surface(TyreContact& c, GroundSurface surface, float longitudinal_speed, float load, float sink,
                  float radius, float axle_grip, float wetness, bool aired_down) {
  const SurfaceFactors& f = surface_factors(surface);
  const bool soft = is_soft(surface);
  const float grip_pressure = aired_down ? (soft ? 1.17f : 0.93f) : 1.0f;
  const float rolling_pressure = aired_down ? (soft ? 1.0f : 1.6f) : 1.0f;
  const float speed = std::fabs(longitudinal_speed);
  c.longitudinal_speed = longitudinal_speed;
  c.reference_speed = std::max(speed, 2.0f);
  const float rolling =
      (f.rolling_rest + std::min(speed / 14.0f, 1.0f) * (f.rolling_speed - f.rolling_rest)) * rolling_pressure +
      0.35f * sink / radius;
  c.grip = f.grip * (1.0f + f.wet_change * clamp01(wetness)) * axle_grip * grip_pressure;
  c.peak_stretch = f.peak_stretch;
  c.flattening = f.flattening;
  c.rolling_force = -load * rolling * std::tanh(2.0f * longitudinal_speed);
}

float relax_slip(float relaxed_slip, float target, float longitudinal_speed, float relaxation, float h) {
  return relaxed_slip + (1.0f - std::exp(-(std::fabs(longitudinal_speed) + 3.0f) * h / relaxation)) *
                            (target - relaxed_slip);
}

float tyre_longitudinal_force(const TyreModel& tyre, const TyreContact& c, float load, float relaxed_slip,
                              float radius, float spin) {
  const float kappa_peak = tyre.spec.peak_ratio * c.peak_stretch;
  const float kappa =
      flatten((radius * spin - c.longitudinal_speed) / c.reference_speed, kappa_peak, c.flattening);
  if (!(load > 0.0f)) return 0.0f;
  const float kn = kappa / kappa_peak;
  const float an = relaxed_slip / c.peak_stretch / std::tan(tyre.spec.peak_angle);
  const float rho = std::hypot(kn, an);
  if (!(rho >= 1e-6f)) return 0.0f;
  const float l = load_factor(tyre.spec, load) * load * c.grip;
  return (kn / rho) * l * tyre.spec.grip_along * tyre.along.curve(rho);
}

TyreForces tyre_final_forces(const TyreModel& tyre, const TyreContact& c, float load, float relaxed_slip,
                             float radius, float new_spin, float longitudinal) {
  TyreForces out;
  const float raw = (radius * new_spin - c.longitudinal_speed) / c.reference_speed;
  out.slip_ratio = raw;
  out.longitudinal = longitudinal;
  const float kappa_peak = tyre.spec.peak_ratio * c.peak_stretch;
  const float kn = flatten(raw, kappa_peak, c.flattening) / kappa_peak;
  const float an = relaxed_slip / c.peak_stretch / std::tan(tyre.spec.peak_angle);
  const float rho = std::hypot(kn, an);
  const float l = load_factor(tyre.spec, load) * load * c.grip;
  if (load > 0.0f && rho >= 1e-6f) {
    out.lateral = (an / rho) * l * tyre.spec.grip_across * tyre.across.curve(rho);
  }
  const float u = std::hypot(out.longitudinal / (tyre.spec.grip_along * l), out.lateral / (tyre.spec.grip_across * l));
  if (u > 1.0f) {
    out.longitudinal /= u;
    out.lateral /= u;
  }
  return out;
}

Vehicle::Vehicle(VehicleSpec s, float g) : spec(std::move(s)) {
  if (auto v = spec::validate(spec); !v) fatal("an unsound vehicle: {}", v.error());
  along_shape = TyreShape::make(spec.tyre.along_c, spec.tyre.along_e);
  across_shape = TyreShape::make(spec.tyre.across_c, spec.tyre.across_e);
  const float share = (spec.rear.at - spec.centre.z) / (spec.rear.at + spec.front.at);
  static_load_front = share * spec.mass * g / 2.0f;
  static_load_rear = (1.0f - share) * spec.mass * g / 2.0f;
  mass = spec.mass;
  gravity = g;
  engine_speed = spec.engine_idle * RPM_TO_RAD;
  drive_mode = spec.transfer ? MODE_4H : MODE_2H;
}

glm::vec3 Vehicle::mount_point(int wheel) const {
  const AxleSpec& a = axle_of(wheel);
  const float x = (wheel % 2 == 0 ? -a.track : a.track) / 2.0f;
  const float z = wheel < 2 ? -a.at : a.at;
  return {x, a.radius, z};
}

WheelPose Vehicle::wheel_pose(int wheel) const {
  const AxleSpec& a = axle_of(wheel);
  const WheelState& w = wheels[static_cast<std::size_t>(wheel)];
  const float c = clampf(w.compression, -a.travel_down, a.travel_up + 0.02f);
  WheelPose pose;
  pose.translation = mount_point(wheel) + glm::vec3(0.0f, c, 0.0f);
  const glm::quat spin = glm::angleAxis(-w.spin_angle, glm::vec3(1.0f, 0.0f, 0.0f));
  const glm::quat steer = glm::angleAxis(-w.steer_angle, glm::vec3(0.0f, 1.0f, 0.0f));
  pose.rotation = steer * spin;
  return pose;
}

Vehicle::DriveSplit Vehicle::drive_split() const {
  DriveSplit d;
  if (spec.transfer) {
    if (drive_mode == MODE_4H || drive_mode == MODE_4L) {
      d.front = spec.transfer->front / 2.0f;
      d.rear = 0.5f - d.front;
    } else {
      d.front = 0.0f;
      d.rear = 0.5f;
    }
    if (drive_mode == MODE_4L) d.low = spec.transfer->low;
  } else {
    d.front = spec.front.driven ? 0.5f : 0.0f;
    d.rear = spec.front.driven ? 0.0f : 0.5f;
  }
  return d;
}

float Vehicle::driveshaft_speed() const {
  const DriveSplit d = drive_split();
  return d.front * (wheels[0].spin + wheels[1].spin) + d.rear * (wheels[2].spin + wheels[3].spin);
}

float Vehicle::overall_ratio(std::int32_t g, float low) const {
  if (g > 0) return spec.gears[static_cast<std::size_t>(g - 1)] * spec.final_drive * low;
  if (g < 0) return -spec.reverse * spec.final_drive * low;
  return 0.0f;
}

void Vehicle::request_gear(const DriveControls& controls, float v_fwd) {
  if (shift_state != SHIFT_NONE) return;
  const bool up = controls.shift_up;
  if (!up && !controls.shift_down) return;
  const std::int32_t next = up ? gear + 1 : gear - 1;
  if (up && next > gear_count()) return;
  if (!up && gear == -1) return;
  if (next == -1 && v_fwd > 1.5f) return;
  if (next >= 1 && gear >= 0 && v_fwd < -1.5f) return;
  if (!up && next >= 1) {
    const float low = drive_split().low;
    const float implied = spec.gears[static_cast<std::size_t>(next - 1)] * spec.final_drive * low * driveshaft_speed();
    if (implied > (spec.engine_limit + 300.0f) * RPM_TO_RAD) return;
  }
  gear = next;
  const float time = up ? spec.shift_time : 2.0f * spec.shift_time;
  shift_timer = time;
  shift_state = time > 0.0f ? (up ? SHIFT_UP : SHIFT_DOWN) : SHIFT_NONE;
}

void Vehicle::set_steering(float steer) {
  const float delta = clampf(steer, -1.0f, 1.0f) * spec.steering_lock;
  float left = delta, right = delta;
  if (std::fabs(delta) >= 1e-5f) {
    const float wheelbase = spec.front.at + spec.rear.at;
    const float half_track = spec.front.track / 2.0f;
    const float turn = wheelbase / std::tan(delta);
    left = delta + spec.ackermann * (std::atan(wheelbase / (turn + half_track)) - delta);
    right = delta + spec.ackermann * (std::atan(wheelbase / (turn - half_track)) - delta);
  }
  wheels[0].steer_angle = left;
  wheels[1].steer_angle = right;
  wheels[2].steer_angle = 0.0f;
  wheels[3].steer_angle = 0.0f;
}

void Vehicle::step(BodyState& body, const DriveControls& controls, const GroundQuery& ground, float dt) {
  const glm::vec3 X(1.0f, 0.0f, 0.0f), Y(0.0f, 1.0f, 0.0f), FWD(0.0f, 0.0f, -1.0f);
  const glm::vec3 entry_velocity = body.linear_velocity;
  const float v_fwd_entry = glm::dot(body.rotation * FWD, body.linear_velocity);

  request_gear(controls, v_fwd_entry);
  set_steering(controls.steer);

  const float throttle_in = clamp01(controls.throttle);
  float brake_in = clamp01(controls.brake);
  readout.descent = false;
  if (spec.descent && drive_mode == MODE_4L && throttle_in < 0.05f && std::fabs(v_fwd_entry) > 1.7f) {
    brake_in = std::max(brake_in, std::min((std::fabs(v_fwd_entry) - 1.7f) * 0.55f, 0.75f));
    readout.descent = true;
  }
  const float h = dt / static_cast<float>(SUBSTEPS);
  const float handbrake = clamp01(controls.handbrake) * 3000.0f;
  readout.anti_lock = readout.traction = readout.stability = false;

  const TyreModel tyre{spec.tyre, along_shape, across_shape};
  const float wet = clamp01(wetness);
  const float inertia_local[3] = {spec.pitch_inertia, spec.yaw_inertia, spec.roll_inertia};

  for (int sub = 0; sub < SUBSTEPS; ++sub) {
    const glm::quat q = body.rotation;
    const glm::vec3 up = q * Y;
    const glm::vec3 forward_axis = q * FWD;
    const glm::vec3 com = body.position + q * spec.centre;
    const DriveSplit split = drive_split();

    // Wheel contact.
    struct Contact {
      bool hit = false;
      glm::vec3 point{0.0f}, normal{0.0f};
      GroundSurface surface = GroundSurface::asphalt;
    };
    std::array<Contact, 4> contact;
    std::array<float, 4> x{};
    for (int i = 0; i < 4; ++i) {
      WheelState& w = wheels[i];
      const AxleSpec& a = axle_of(i);
      const float s_load = i < 2 ? static_load_front : static_load_rear;
      const float above = a.travel_up + 0.15f;
      const glm::vec3 origin = body.position + q * mount_point(i) + up * above;
      const float length = above + a.travel_down + a.radius + w.sink;
      x[i] = -a.travel_down;
      const std::optional<GroundHit> hit = ground.cast(origin, -up, length);
      const bool finite_normal =
          hit && std::isfinite(hit->normal.x) && std::isfinite(hit->normal.y) && std::isfinite(hit->normal.z);
      if (!hit || !finite_normal || !(glm::dot(hit->normal, up) >= 0.3f)) {
        w.sink *= std::exp(-2.0f * h);
        continue;
      }
      const SurfaceFactors& f = surface_factors(hit->surface);
      float target = 0.0f;
      if (f.dig_rate > 0.0f) {
        const float r = std::min(std::max(0.0f, w.load / s_load), 2.5f);
        const float e = clamp01(std::fabs(w.slip_ratio) - 0.15f);
        const float p = aired_down ? 0.62f : 1.0f;
        target = std::min(r, 1.0f) * f.dig_rate * e +
                 std::sqrt(r) * (f.settle_rate * (1.0f + 0.3f * wet) + 0.012f * wet) * p;
      }
      const float tau = target > w.sink ? 0.22f : 0.5f;
      w.sink += (1.0f - std::exp(-h / tau)) * (target - w.sink);
      const glm::vec3 point = origin - up * hit->distance;
      const float bump = f.bump_amplitude > 0.0f ? f.bump_amplitude * bump_noise(point.x, point.z, f.bump_cell) : 0.0f;
      const float comp = above + a.radius - (hit->distance + w.sink - bump);
      if (comp > -a.travel_down) {
        x[i] = comp;
        contact[i] = {true, point, hit->normal, hit->surface};
      }
    }

    // Suspension loads and bookkeeping.
    std::array<TyreContact, 4> tc{};
    std::array<float, 4> fx{}, slope{};
    for (int i = 0; i < 4; ++i) {
      WheelState& w = wheels[i];
      const AxleSpec& a = axle_of(i);
      const float s_load = i < 2 ? static_load_front : static_load_rear;
      float load = 0.0f;
      if (contact[i].hit) {
        const glm::vec3 r = contact[i].point - com;
        const float vn = glm::dot(body.linear_velocity + glm::cross(body.angular_velocity, r), contact[i].normal);
        float d = -vn;
        if (std::fabs(vn) >= 0.13f) d = signf(-vn) * ((std::fabs(vn) - 0.13f) * 0.45f + 0.13f);
        const float coefficient = vn >= 0.0f ? a.rebound : a.bump;
        const int j = i ^ 1;
        load = s_load + a.spring * x[i] + coefficient * d + a.bar * (x[i] - x[j]) +
               600000.0f * std::max(0.0f, x[i] - a.travel_up);
        load = std::min(9.0f * s_load, std::max(0.0f, load));
      }
      w.compression = x[i];
      w.load = load;
      w.contact = contact[i].hit;
      w.surface = contact[i].hit ? std::optional<GroundSurface>(contact[i].surface) : std::nullopt;

      TyreContact& t = tc[i];
      t.valid = false;
      if (contact[i].hit && load > 0.0f) {
        const glm::vec3 heading = q * glm::vec3(std::sin(w.steer_angle), 0.0f, -std::cos(w.steer_angle));
        const glm::vec3 n = contact[i].normal;
        const glm::vec3 f = heading - n * glm::dot(n, heading);
        const float inv = 1.0f / glm::length(f);
        if (std::isnormal(inv) && inv > 0.0f) {
          t.valid = true;
          t.point = contact[i].point;
          t.normal = n;
          t.forward = f * inv;
          t.side = glm::cross(t.forward, n);
          const glm::vec3 v = body.linear_velocity + glm::cross(body.angular_velocity, t.point - com);
          const float vl = glm::dot(v, t.forward);
          const float vs = glm::dot(v, t.side);
          const float vref = std::max(std::fabs(vl), 2.0f);
          const float target = -vs / vref;
          w.relaxed_slip = relax_slip(w.relaxed_slip, target, vl, spec.tyre.relaxation, h);
          tyre_surface(t, contact[i].surface, vl, load, w.sink, a.radius, a.grip, wet, aired_down);
        }
      }
      if (!t.valid) {
        w.longitudinal_force = w.lateral_force = 0.0f;
        w.slip_ratio = 0.0f;
        w.relaxed_slip = 0.0f;
      }
    }

    // Linearised longitudinal forces.
    for (int i = 0; i < 4; ++i) {
      if (!tc[i].valid) continue;
      const WheelState& w = wheels[i];
      const float r = axle_of(i).radius;
      fx[i] = tyre_longitudinal_force(tyre, tc[i], w.load, w.relaxed_slip, r, w.spin);
      const float f2 = tyre_longitudinal_force(tyre, tc[i], w.load, w.relaxed_slip, r, w.spin + 0.25f);
      slope[i] = std::max(0.0f, (f2 - fx[i]) * 4.0f);
    }

    // Anti-lock brakes.
    for (int i = 0; i < 4; ++i) {
      WheelState& w = wheels[i];
      if (spec.abs && brake_in > 0.0f) {
        if (!tc[i].valid) continue;
        const float vl = tc[i].longitudinal_speed;
        if (std::fabs(vl) > 2.5f && signf(vl) * w.slip_ratio < -0.13f * tc[i].peak_stretch) {
          w.brake_scale = std::max(w.brake_scale - 22.0f * h, 0.05f);
          readout.anti_lock = true;
        } else {
          w.brake_scale = std::min(w.brake_scale + 9.0f * h, 1.0f);
        }
      } else {
        w.brake_scale = std::min(w.brake_scale + 9.0f * h, 1.0f);
      }
    }

    // Traction control.
    const float gear_sign = static_cast<float>(sign_of(gear));
    const float v_fwd = glm::dot(forward_axis, body.linear_velocity);
    std::array<float, 4> traction_brake{};
    {
      float slip = 0.0f;
      for (int i = 0; i < 4; ++i) {
        const float share = i < 2 ? split.front : split.rear;
        if (!(share > 0.0f) || !wheels[i].contact) continue;
        const float e = tc[i].valid ? tc[i].peak_stretch : 1.0f;
        float m = 0.0f;
        if (spec.transfer) {
          const float r = axle_of(i).radius;
          const float faster = (wheels[i].spin - wheels[i ^ 1].spin) * r * gear_sign;
          if (faster > 0.5f) continue;
          m = gear_sign * (r * wheels[i].spin - v_fwd) / std::max(std::fabs(v_fwd), 2.0f) / e;
        } else {
          m = wheels[i].slip_ratio * gear_sign / e;
        }
        slip = std::max(slip, m);
      }
      const float threshold = std::max(1.15f * spec.tyre.peak_ratio, 0.11f);
      if (throttle_in > 0.0f && spec.traction && slip > threshold) {
        const float e = (slip - threshold) / 0.12f;
        traction_factor = std::max(0.0f, std::min(traction_factor - 14.0f * h * e, 1.0f - e));
        readout.traction = true;
      } else {
        traction_factor = std::min(traction_factor + 3.5f * h, 1.0f);
      }
      if (spec.transfer && spec.traction && throttle_in > 0.0f) {
        for (int i = 0; i < 4; ++i) {
          const float share = i < 2 ? split.front : split.rear;
          if (!(share > 0.0f)) continue;
          const AxleSpec& a = axle_of(i);
          const float excess = (wheels[i].spin - wheels[i ^ 1].spin) * a.radius * gear_sign;
          traction_brake[i] = clamp01((excess - 0.5f) / 1.5f) * a.brake * 0.3f;
        }
      }
    }

    // Sideslip and stability control.
    float s0 = 0.0f, s1 = 0.0f;
    {
      const glm::vec3 rear_point = body.position + q * glm::vec3(0.0f, 0.0f, spec.rear.at);
      const glm::vec3 v = body.linear_velocity + glm::cross(body.angular_velocity, rear_point - com);
      const glm::vec3 local = glm::conjugate(q) * v;
      const float along = -local.z;
      const float beta = along > 7.0f ? std::atan2(local.x, along) : 0.0f;
      const float beta_prev = sideslip;
      sideslip = beta;
      if (spec.stability) {
        const float xs = std::fabs(beta) + 0.16f * std::max(0.0f, (std::fabs(beta) - std::fabs(beta_prev)) / h);
        const float ap = spec.tyre.peak_angle;
        s0 = clamp01((xs - 0.55f * ap) / (1.35f * ap));
        s1 = clamp01((xs - 0.95f * ap) / (0.95f * ap));
        if (s1 > 0.02f || (s0 > 0.02f && brake_in > 0.0f)) readout.stability = true;
      }
    }

    // Engine and clutch inputs.
    const float rpm = engine_speed / RPM_TO_RAD;
    limiter = rpm > (limiter ? spec.engine_limit - 150.0f : spec.engine_limit);
    const float ratio = overall_ratio(gear, split.low);
    const float shaft = split.front * (wheels[0].spin + wheels[1].spin) + split.rear * (wheels[2].spin + wheels[3].spin);
    float throttle = 0.0f;
    if (shift_state == SHIFT_UP) {
      throttle = 0.0f;
    } else if (shift_state == SHIFT_DOWN) {
      throttle = (gear != 0 && 0.97f * ratio * shaft > engine_speed) ? 1.0f : 0.0f;
    } else {
      throttle = traction_factor * throttle_in * (1.0f - s1);
    }
    if (limiter) throttle = 0.0f;
    const float idle = spec.engine_idle;
    throttle = std::max(throttle, clamp01((1.03f * idle - rpm) / 150.0f) * 0.6f);
    readout.throttle = throttle;
    const float full_torque = spec.torque_at(rpm);
    float engagement = 0.0f;
    if (gear != 0 && shift_state == SHIFT_NONE) {
      const float driven_rpm = ratio * shaft / RPM_TO_RAD;
      if (driven_rpm >= rpm - 150.0f && driven_rpm > 1.15f * idle) {
        engagement = 1.0f;
      } else {
        const float k = spec.cruise < 1.0f ? 1040.0f : 2600.0f;
        engagement = clamp01((rpm - (1.05f * idle + k * throttle_in)) / 1500.0f) * traction_factor;
      }
    }
    const float clutch_capacity = std::max(0.0f, engagement * spec.clutch_torque);
    const float friction = spec.engine_friction_constant + spec.engine_friction_per_rpm * std::max(rpm, 0.0f);
    const float engine_torque = full_torque * throttle - friction * (1.0f - throttle);
    const float axle_torque = std::fabs(ratio * clutch_torque * spec.gearbox_efficiency);
    const bool driving = clutch_torque >= 0.0f;
    auto lock_share = [&](const DiffSpec& d) { return driving ? d.power : d.coast; };
    auto number_or_zero = [](float v) { return std::isnan(v) ? 0.0f : v; };
    float front_diff_capacity = 0.0f, rear_diff_capacity = 0.0f, centre_capacity = 0.0f;
    const bool four = drive_mode == MODE_4H || drive_mode == MODE_4L;
    if (spec.transfer) {
      const float s = four ? spec.transfer->front : 0.0f;
      front_diff_capacity = (front_lock && four)
                                ? spec.transfer->locker
                                : spec.front_diff.preload + s * lock_share(spec.front_diff) * axle_torque;
      rear_diff_capacity =
          rear_lock ? spec.transfer->locker : spec.diff.preload + (1.0f - s) * lock_share(spec.diff) * axle_torque;
      centre_capacity = four ? spec.transfer->lock : 0.0f;
    } else {
      const float c = spec.diff.preload + lock_share(spec.diff) * axle_torque;
      (spec.front.driven ? front_diff_capacity : rear_diff_capacity) = c;
    }
    front_diff_capacity = number_or_zero(front_diff_capacity);
    rear_diff_capacity = number_or_zero(rear_diff_capacity);

    // Brake capacities.
    std::array<float, 4> brake{};
    for (int i = 0; i < 4; ++i) {
      const AxleSpec& a = axle_of(i);
      const float service = wheels[i].brake_scale * brake_in * a.brake + traction_brake[i];
      brake[i] = i < 2 ? service : service * (1.0f - 0.92f * s0) + handbrake;
    }
    if (s1 > 0.0f) {
      const int side = sideslip > 0.0f ? 1 : 0;
      const float add = 0.6f * s1 * spec.front.brake * wheels[side].brake_scale;
      brake[side] = std::min(brake[side] + add, std::max(brake[side], spec.front.brake));
    }

    // Drivetrain.
    auto wheel_input = [&](int i) {
      const AxleSpec& a = axle_of(i);
      return drivetrain::WheelInput{wheels[i].spin, a.inertia, a.radius, fx[i], slope[i], brake[i]};
    };
    const drivetrain::EngineInput engine{engine_speed, spec.engine_inertia, engine_torque};
    std::array<float, 4> new_spin{};
    float new_engine = engine_speed;
    if (spec.transfer) {
      drivetrain::FourWheelInputs in;
      in.engine = engine;
      in.ratio = ratio;
      in.efficiency = spec.gearbox_efficiency;
      in.front_share = four ? spec.transfer->front : 0.0f;
      in.clutch_capacity = clutch_capacity;
      in.centre_capacity = centre_capacity;
      in.front_diff_capacity = front_diff_capacity;
      in.rear_diff_capacity = rear_diff_capacity;
      for (int i = 0; i < 4; ++i) in.wheels[i] = wheel_input(i);
      const auto r = drivetrain::solve_four_wheel(in, h);
      new_spin = r.wheel_spin;
      new_engine = r.engine_spin;
      clutch_torque = r.clutch_torque;
    } else {
      const int first = spec.front.driven ? 0 : 2;
      const int other = spec.front.driven ? 2 : 0;
      drivetrain::TwoWheelInputs in;
      in.engine = engine;
      in.ratio = ratio;
      in.efficiency = spec.gearbox_efficiency;
      in.clutch_capacity = clutch_capacity;
      in.diff_capacity = spec.front.driven ? front_diff_capacity : rear_diff_capacity;
      in.wheels = {wheel_input(first), wheel_input(first + 1)};
      const auto r = drivetrain::solve_two_wheel(in, h);
      new_spin[first] = r.wheel_spin[0];
      new_spin[first + 1] = r.wheel_spin[1];
      new_spin[other] = drivetrain::solve_single_wheel(wheel_input(other), h);
      new_spin[other + 1] = drivetrain::solve_single_wheel(wheel_input(other + 1), h);
      new_engine = r.engine_spin;
      clutch_torque = r.clutch_torque;
    }
    engine_speed = std::max(0.0f, new_engine);

    // Tyre forces onto the chassis.
    glm::vec3 force(0.0f), torque(0.0f);
    auto apply = [&](glm::vec3 f, glm::vec3 at) {
      force += f;
      torque += glm::cross(at - com, f);
    };
    for (int i = 0; i < 4; ++i) {
      WheelState& w = wheels[i];
      const AxleSpec& a = axle_of(i);
      const float old_spin = w.spin;
      w.spin = new_spin[i];
      w.spin_angle = std::fmod(w.spin_angle + h * w.spin, TWO_PI);
      if (!tc[i].valid) continue;
      const TyreContact& t = tc[i];
      const float linear = fx[i] + slope[i] * (w.spin - old_spin);
      const TyreForces f = tyre_final_forces(tyre, t, w.load, w.relaxed_slip, a.radius, w.spin, linear);
      w.slip_ratio = f.slip_ratio;
      w.longitudinal_force = f.longitudinal;
      w.lateral_force = f.lateral;
      apply(t.normal * w.load, t.point);
      const float lift = i < 2 ? spec.anti_dive : (f.longitudinal >= 0.0f ? spec.anti_squat : spec.anti_dive);
      apply(t.forward * (f.longitudinal + t.rolling_force), t.point + up * (lift * spec.centre.y));
      apply(t.side * f.lateral, t.point + up * a.roll_centre);
    }

    // Gravity and air.
    const glm::vec3 v = body.linear_velocity;
    force += glm::vec3(0.0f, -mass * gravity, 0.0f);
    force += -0.6125f * spec.drag * glm::length(v) * v;
    const float v_along = glm::dot(forward_axis, v);
    const float down = 0.6125f * spec.downforce * v_along * v_along;
    apply(-up * (spec.aero_balance * down), body.position + q * glm::vec3(0.0f, spec.centre.y, -spec.front.at));
    apply(-up * ((1.0f - spec.aero_balance) * down),
          body.position + q * glm::vec3(0.0f, spec.centre.y, spec.rear.at));

    // Integration.
    body.linear_velocity += h * force / mass;
    const glm::quat qc = glm::conjugate(q);
    const glm::vec3 tl = qc * torque;
    glm::vec3 wl = qc * body.angular_velocity;
    const glm::vec3 iw(inertia_local[0] * wl.x, inertia_local[1] * wl.y, inertia_local[2] * wl.z);
    const glm::vec3 gyro = glm::cross(wl, iw);
    for (int k = 0; k < 3; ++k) wl[k] += h * (tl[k] - gyro[k]) / inertia_local[k];
    body.angular_velocity = q * wl;
    const glm::vec3 new_com = com + h * body.linear_velocity;
    const float spin_rate = glm::length(body.angular_velocity);
    glm::quat rotation = q;
    const float theta = spin_rate * h;
    if (theta != 0.0f) {
      const glm::vec3 axis = body.angular_velocity / spin_rate;
      const float s = std::sin(theta / 2.0f);
      rotation = glm::normalize(glm::quat(std::cos(theta / 2.0f), s * axis.x, s * axis.y, s * axis.z) * q);
    }
    body.rotation = rotation;
    body.position = new_com - rotation * spec.centre;

    // Shift timer.
    if (shift_state != SHIFT_NONE) {
      shift_timer -= h;
      if (shift_timer <= 0.0f) shift_state = SHIFT_NONE;
    }
  }

  const glm::quat q = body.rotation;
  readout.speed = glm::dot(q * FWD, body.linear_velocity);
  readout.rpm = engine_speed / RPM_TO_RAD;
  readout.gear = gear;
  const glm::vec3 a = (body.linear_velocity - entry_velocity) / dt + glm::vec3(0.0f, gravity, 0.0f);
  readout.felt_acceleration =
      glm::vec3(glm::dot(a, q * FWD), glm::dot(a, q * X), glm::dot(a, q * Y)) / gravity;
  readout.drive_mode = drive_mode;
  readout.limiter = limiter;
  readout.front_locked = front_lock && (drive_mode == MODE_4H || drive_mode == MODE_4L);
  readout.rear_locked = rear_lock;
  readout.aired_down = aired_down;
}

}  // namespace tarnwick::vehicle
