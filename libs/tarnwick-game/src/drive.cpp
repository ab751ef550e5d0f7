/*
 * Drives the player's truck and reports on it. driving_step is the system that runs it: it reads
 * actions, lets the autopilot replace them if switched on, hands the result to the Car component,
 * and puts a fallen or stuck truck back on the track. DrivingState carries what must last between
 * steps, such as the autopilot switch, the last track segment and the stuck timer. The readout
 * functions copy car state into a CarReadout, which format_car_hud turns into a line of text.
 */
#include "tarnwick/game/drive.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "tarnwick/game/camera.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::drive {

namespace {

using physics::car::Car;
using world::transform::Transform;

// Stands for no speed cap: taking the lesser of it and another speed leaves the other unchanged.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr glm::vec3 FORWARD{0.0f, 0.0f, -1.0f};
// One fixed step as the stuck timer counts it.
constexpr float STEP = 0.016666668f;

glm::vec3 vec(const track::Vec3& v) { return {v[0], v[1], v[2]}; }
track::Vec3 arr(glm::vec3 v) { return {v.x, v.y, v.z}; }

// The smaller, a NaN on either side giving the other.
float lesser(float a, float b) { return std::fmin(a, b); }

// The unit vector along (x, z), or (0, 0) when there is none.
glm::vec2 flat_unit(float x, float z) {
  const float length = std::hypot(x, z);
  const float reciprocal = 1.0f / length;
  // A zero length gives an infinite reciprocal, and a very small one can overflow, so both come
  // back as no direction.
  if (!std::isfinite(reciprocal) || !std::isfinite(x * reciprocal) || !std::isfinite(z * reciprocal))
    return glm::vec2(0.0f);
  return {x * reciprocal, z * reciprocal};
}

}  // namespace

DrivingState driving_state(std::shared_ptr<float> drive_input, std::optional<ecs::Entity> truck,
                           std::shared_ptr<const track::Track> track, std::shared_ptr<const ground::SurfaceGrid> grid) {
  DrivingState s;
  // A null pointer keeps the one DrivingState starts with, as driving_step reads through it
  // without a check.
  if (drive_input) s.drive_input = std::move(drive_input);
  s.truck = truck;
  s.track = std::move(track);
  // Having a surface grid is what makes the drive off-road, and it picks the tuning. This has to
  // be read before grid is moved from below.
  s.off_road = grid != nullptr;
  s.tuning = s.off_road ? OFF_ROAD_TUNING : TRACK_TUNING;
  s.grid = std::move(grid);
  return s;
}

// Pedals, steering and handbrake are held levels, while the two shifts are presses, so holding a
// shift key does not run through the gears.
DriveControls apply_controls(const world::Actions& actions) {
  DriveControls c;
  c.throttle = actions.value("throttle");
  c.brake = actions.value("brake");
  c.steer = actions.value("steer");
  c.handbrake = actions.value("handbrake");
  c.shift_up = actions.is_pressed("shift_up");
  c.shift_down = actions.is_pressed("shift_down");
  return c;
}

// Caps are in metres a second: mud at 5 is 18 km/h. Surfaces without a case have no cap.
float surface_speed_cap(std::uint8_t surface) {
  switch (static_cast<vehicle::GroundSurface>(surface)) {
    case vehicle::GroundSurface::mud: return 5.0f;
    case vehicle::GroundSurface::bog: return 2.6f;
    case vehicle::GroundSurface::rock: return 3.2f;
    case vehicle::GroundSurface::ford: return 2.6f;
    default: return INF;
  }
}

float ground_limit(const ground::SurfaceGrid& grid, glm::vec3 point) {
  // The grid reads codes it does not know, and an empty grid, as asphalt:
  // no limit either way.
  return surface_speed_cap(grid.surface_at(arr(point)));
}

// Finds the car on the track, steers at a point ahead, and takes the lowest speed that the bends,
// bumps and surfaces ahead allow. The segment it returns is the hint for the next call's search.
AutopilotDrive autopilot(const track::Track& track, glm::vec3 position, glm::vec3 forward, float speed,
                         std::optional<std::uint64_t> locate_hint, const AutopilotTuning& tuning,
                         const GroundLimit& limit) {
  const track::TrackLocation loc = track.locate(arr(position), locate_hint);
  const float s = loc.along;
  // Twice the braking, for v² = u² + 2ad: the speed from which the car can still slow to u over
  // the distance d.
  const float brake2 = 2.0f * tuning.braking;
  // The aim point moves further off as speed grows, which keeps the steering calm when fast.
  const glm::vec3 target = vec(track.point_at(s + tuning.lookahead + std::fabs(speed) * tuning.lookahead_per_speed).position);

  // Speed by curvature: slow enough at each bend ahead to take it at the
  // allowed lateral acceleration, braking for it from where it is.
  float e = tuning.top_speed;
  const auto flat = [&](float d) {
    glm::vec3 p = vec(track.point_at(d).position);
    // Height is dropped so that a crest or dip does not count as a bend.
    p.y = 0.0f;
    return p;
  };
  for (int g = 0; g <= 256; g += 8) {
    const float gf = static_cast<float>(g);
    const glm::vec3 p1 = flat(s + gf - 6.0f), p2 = flat(s + gf), p3 = flat(s + gf + 6.0f);
    const glm::vec3 a = p2 - p1, b = p3 - p2, c = p3 - p1;
    // Curvature, one over the radius, of the circle through three points about 6 m apart: twice
    // the cross product over the product of the three sides. The 1e-6 floor covers points that
    // coincide.
    float k = 2.0f * glm::length(glm::cross(a, b)) /
              std::max(glm::length(a) * glm::length(b) * glm::length(c), 1e-6f);
    // A straight has curvature 0; this floor treats it as a 10 km radius and keeps the division
    // below finite.
    k = std::max(k, 1e-4f);
    const float v = std::sqrt(tuning.lateral_accel / k);
    // The speed allowed here for a bend gf metres ahead, keeping 10 m in hand. With braking 5, a
    // bend at 48 m taken at 20 m/s allows sqrt(38 * 10 + 400), about 27.9 m/s.
    e = lesser(e, std::sqrt(std::max(gf - 10.0f, 0.0f) * brake2 + v * v));
  }

  // Speed by ground: sharp bumps and the grid's surfaces.
  if (limit) {
    for (int g = 0; g <= 24; g += 3) {
      const float gf = static_cast<float>(g);
      const float y1 = track.point_at(s + gf - 3.0f).position[1];
      const glm::vec3 here = vec(track.point_at(s + gf).position);
      const float y3 = track.point_at(s + gf + 3.0f).position[1];
      // How far the middle point departs from a straight slope between its neighbours, doubled. A
      // steady climb gives 0; heights 0, 0.15, 0 give 0.3, which is over 0.22 and caps the speed
      // at 2.2.
      const float bump = std::fabs(y1 + y3 - 2.0f * here.y);
      float cap = limit(here);
      if (bump > 0.22f) {
        cap = lesser(cap, 2.2f);
      } else if (bump > 0.1f) {
        cap = lesser(cap, 4.0f);
      }
      // The same braking rule with 5 m in hand. An uncapped spot gives infinity here and leaves e
      // alone.
      e = lesser(e, std::sqrt(std::max(gf - 5.0f, 0.0f) * brake2 + cap * cap));
    }
  }

  AutopilotDrive out;
  // Throttle and brake are never both on, as one needs e above the speed and the other below it.
  // At 1 m/s under the target the throttle is 0.6; at 1 m/s over, the brake is 0.35.
  out.controls.throttle = std::clamp((e - speed) * 0.6f, 0.0f, 1.0f);
  out.controls.brake = std::clamp((speed - e) * 0.35f, 0.0f, 1.0f);
  const glm::vec2 f = flat_unit(forward.x, forward.z);
  // The cross product of the two unit vectors is the sine of the angle between them, so at a gain
  // of 3.2 the steering reaches full lock about 18 degrees off the target. If either vector is (0,
  // 0) the steer is 0.
  const glm::vec2 d = flat_unit(target.x - position.x, target.z - position.z);
  // A target to the right steers right (positive).
  out.controls.steer = std::clamp(-3.2f * (d.x * f.y - d.y * f.x), -1.0f, 1.0f);
  out.segment = loc.segment;
  return out;
}

// Clears the motion held in the wheels and drivetrain after a car has been moved. Drive mode,
// differential locks and tyre pressure are left as set, and the pose is the caller's business.
void put_at_rest(Car& car) {
  vehicle::Vehicle& v = car.vehicle;
  for (vehicle::WheelState& w : v.wheels) {
    // The angle a wheel has turned to is kept, so the drawn wheel does not jump.
    const float spin_angle = w.spin_angle;
    w = vehicle::WheelState{};
    w.spin_angle = spin_angle;
    w.brake_scale = 1.0f;
    w.surface = vehicle::GroundSurface::asphalt;
    w.contact = false;
  }
  // The engine is left idling in neutral, not stopped.
  v.engine_speed = v.spec.engine_idle * vehicle::RPM_TO_RAD;
  v.gear = 0;
  v.shift_state = vehicle::Vehicle::SHIFT_NONE;
  v.shift_timer = 0.0f;
  v.clutch_torque = 0.0f;
  v.traction_factor = 1.0f;
  v.sideslip = 0.0f;
  // Both copies are cleared so that pedals held before the move do not carry over.
  car.controls = DriveControls{};
  car.applied = DriveControls{};
}

void reset_to_track(world::World& world, ecs::Entity entity, const track::Track& track) {
  Transform* t = world.get<Transform>(entity);
  if (!t) return;
  // No hint here: the car may be far from the segment it was last on, so the whole track is open
  // to the search.
  const track::TrackLocation loc = track.locate(arr(t->translation), std::nullopt);
  const track::TrackPose pose = track.point_at(loc.along - RESET_BEHIND);
  const glm::vec3 forward = vec(pose.forward);
  const glm::vec3 left = vec(pose.left);
  glm::vec3 up = glm::cross(forward, left);
  const float length = glm::length(up);
  // If forward and left are parallel or not finite there is no usable normal, and the world's up
  // stands in for it.
  up = (length > 0.0f && std::isfinite(length)) ? up / length : glm::vec3(0.0f, 1.0f, 0.0f);
  // Upright on the track, facing along it: the car's +x is the track's
  // right, its -z the track's forward.
  const glm::mat3 axes(-left, up, -forward);
  t->rotation = glm::normalize(glm::quat_cast(axes));
  // The lift goes along the track's own up, so on banked ground the car is raised square to the
  // surface.
  t->translation = vec(pose.position) + RESET_LIFT * up;
  if (Car* car = world.get<Car>(entity)) put_at_rest(*car);
  if (race::Lap* lap = world.get<race::Lap>(entity)) lap->moved_away();
}

// One step of driving. The order matters: player controls are read first so the autopilot can
// replace them, controls reach the car before the fall and stuck checks, and the return to the
// track comes last because it clears the car's controls.
void driving_step(DrivingState& state, world::World& world) {
  // 1. The ground limit reaches every car.
  float d = *state.drive_input;
  // A reading that is not finite counts as 0, so wetness stays between 0 and 1. It is set on every
  // car before the truck is looked up, so it also applies when there is no truck.
  d = std::isfinite(d) ? std::clamp(d, 0.0f, 1.0f) : 0.0f;
  world.each<Car>([&](Car& car) { car.vehicle.wetness = d; });

  // 2.
  if (!state.truck || !world.alive(*state.truck)) return;
  const ecs::Entity truck = *state.truck;
  const world::Actions& actions = world.actions();

  // 3. Controls.
  DriveControls controls;
  // Stays false unless the player is at the wheel; the truck's toggles further down depend on
  // listening, so presses made on foot or while flying do not change it.
  bool reset = false;
  bool listening = false;
  if (world.has<world::input::Idle>(truck)) {
    // The player is out: the truck waits on its handbrake.
    controls.handbrake = 1.0f;
  } else if (actions.flying) {
    // The player flies the camera: nothing reaches the truck.
  } else {
    listening = true;
    controls = apply_controls(actions);
    reset = actions.is_pressed("reset");
    // 4. The autopilot toggle.
    if (state.track && actions.is_pressed("autopilot")) {
      state.autopilot = !state.autopilot;
      // The hint may date from an earlier run elsewhere on the track, so the next search starts
      // afresh.
      state.locate_hint.reset();
      if (Car* car = world.get<Car>(truck)) {
        if (state.autopilot) {
          // The player's gearbox choice is saved here and restored on switching off. The transfer
          // case and lock settings made below are not saved.
          state.saved_automatic = car->driver.automatic;
          car->driver.automatic = true;
          if (state.off_road && has_transfer(*car)) {
            car->vehicle.drive_mode = vehicle::Vehicle::MODE_4H;
            car->vehicle.front_lock = false;
            car->vehicle.rear_lock = true;
          }
        } else {
          car->driver.automatic = state.saved_automatic;
        }
      }
    }
  }

  // 5. The autopilot drives, also an empty truck.
  if (state.autopilot && state.track) {
    const Transform* t = world.get<Transform>(truck);
    const Car* car = world.get<Car>(truck);
    if (t && car) {
      GroundLimit limit;
      // The closure holds its own share of the grid, so the grid lives as long as the limit does.
      if (state.grid) limit = [grid = state.grid](glm::vec3 p) { return ground_limit(*grid, p); };
      const AutopilotDrive drive = autopilot(*state.track, t->translation, t->rotation * FORWARD,
                                             car->vehicle.readout.speed, state.locate_hint, state.tuning, limit);
      // Replaces the whole set, including the handbrake given above to a truck whose player is
      // out, which is how an empty truck drives on.
      controls = drive.controls;
      state.locate_hint = drive.segment;
    }
  }

  // 6. and 7. Controls and toggles to the truck.
  if (Car* car = world.get<Car>(truck)) {
    car->controls = controls;
    vehicle::Vehicle& v = car->vehicle;
    if (listening && actions.is_pressed("drive_mode") && has_transfer(*car))
      v.drive_mode = static_cast<std::uint8_t>((v.drive_mode + 1) % 3);
    if (listening && actions.is_pressed("diff_lock") && has_transfer(*car)) {
      // Steps through neither, rear, both, neither. From neither, front takes rear's false and
      // rear becomes true; from rear only, front takes true and rear stays true; from both, each
      // becomes false. front is worked out first because it needs the old rear_lock.
      const bool front = v.front_lock ? false : v.rear_lock;
      v.rear_lock = !v.front_lock;
      v.front_lock = front;
    }
    if (listening && actions.is_pressed("tyres")) v.aired_down = !v.aired_down;
  }

  // 8. Fallen below the track.
  bool fallen = false;
  const Transform* t = world.get<Transform>(truck);
  if (state.track && t) {
    // Runs with or without the autopilot, and the hint it leaves keeps the next search near the
    // truck.
    const track::TrackLocation loc = state.track->locate(arr(t->translation), state.locate_hint);
    state.locate_hint = loc.segment;
    const std::size_t segment = static_cast<std::size_t>(loc.segment);
    // Compared with the height of the segment's own point, once the index is known to lie within
    // the points.
    if (segment < state.track->points.size())
      fallen = state.track->points[segment].position[1] - FALLEN_DEPTH > t->translation.y;
  }

  // 9. The stuck timer.
  const glm::vec3 p = t ? t->translation : glm::vec3(0.0f);
  // The anchor is where the truck was when it last got clear of STUCK_RADIUS, so creeping about
  // inside that circle still counts as stuck. Without the autopilot the timer stays at 0, and a
  // parked player is left alone.
  if (!state.autopilot || glm::distance(p, state.anchor) > STUCK_RADIUS) {
    state.anchor = p;
    state.stuck_time = 0.0f;
  } else {
    state.stuck_time += STEP;
    if (state.stuck_time > STUCK_LOCKS_AFTER && state.off_road) {
      // Locking both differentials gives a four-wheel drive a chance to pull itself free.
      if (Car* car = world.get<Car>(truck); car && has_transfer(*car)) {
        car->vehicle.front_lock = true;
        car->vehicle.rear_lock = true;
      }
    }
  }

  // 10. Back on the track.
  if ((reset || fallen || state.stuck_time > STUCK_RESET_AFTER) && state.track) {
    reset_to_track(world, truck, *state.track);
    // The truck has just moved, so the old segment no longer describes it, and a timer left
    // running would send it back again on the next step.
    state.locate_hint.reset();
    state.stuck_time = 0.0f;
  }
}

void add_system(world::World& world, DrivingState state) {
  // The state moves into the closure and lives in the schedule; mutable lets each step change it
  // for the next one.
  world.schedule().add_system(0, SYSTEM_NAME,
                              [s = std::move(state)](world::World& w) mutable { driving_step(s, w); });
}

// ---- Wheels ----------------------------------------------------------------

std::array<WheelPose, 4> Wheels::poses(const Car& car) {
  std::array<WheelPose, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const vehicle::WheelState& w = car.vehicle.wheels[static_cast<std::size_t>(i)];
    out[static_cast<std::size_t>(i)] =
        WheelPose{car.vehicle.wheel_pose(i).translation, w.steer_angle, w.spin_angle, w.spin};
  }
  return out;
}

// ---- The car readout -------------------------------------------------------

CarReadout new_readout(std::string track_name, std::uint8_t camera_mode) {
  CarReadout r;
  r.track_name = std::move(track_name);
  r.camera_mode = camera_mode;
  return r;
}

// Copies one frame's car state. Simulation values come from the vehicle's readout, while the pose
// comes from the matrix passed in, so that points worked out here match what is drawn.
void refresh_from_car(CarReadout& r, const Car& car, const glm::mat4& world, std::uint8_t camera_mode,
                      const race::Lap* lap) {
  const vehicle::Vehicle& v = car.vehicle;
  const vehicle::VehicleSpec& spec = v.spec;
  const vehicle::VehicleReadout& s = v.readout;
  r.on_foot = false;
  r.camera_mode = camera_mode;
  r.speed = s.speed;
  r.rpm = s.rpm;
  r.gear = s.gear;
  r.throttle = s.throttle;
  r.felt_acceleration = s.felt_acceleration;
  r.drive = s.drive_mode;
  r.abs = s.anti_lock;
  r.traction = s.traction;
  r.stability = s.stability;
  r.limiter = s.limiter;
  r.front_locked = s.front_locked;
  r.rear_locked = s.rear_locked;
  r.aired_down = s.aired_down;
  r.descent = s.descent;
  // Cleared first, so a tray from a previously shown vehicle does not linger.
  r.tray.reset();
  if (spec.tray) r.tray = TrayBox{{spec.tray->width, spec.tray->depth, spec.tray->length}, spec.tray->position};
  r.rev_limit = spec.engine_limit;
  r.driver_steer = car.driver.steer;
  r.driver_throttle = car.driver.throttle;
  r.driver_brake = car.driver.brake;
  r.four_wheel_drive = has_transfer(car);

  // The pose from the interpolated matrix, its axes without their scale.
  const glm::mat3 axes(glm::normalize(glm::vec3(world[0])), glm::normalize(glm::vec3(world[1])),
                       glm::normalize(glm::vec3(world[2])));
  const glm::quat q = glm::normalize(glm::quat_cast(axes));
  r.position = glm::vec3(world[3]);
  r.rotation = q;
  const glm::vec3 angles = camera::euler_yxz(q);
  // + 0 turns a level truck's -0 into 0, so the text shows "+0".
  r.pitch = angles.y * 57.29578f + 0.0f;
  // The sign is turned so that a positive roll means the right side is down.
  r.roll = angles.z * -57.29578f + 0.0f;
  r.forward = q * FORWARD;
  r.velocity = r.forward * r.speed;

  // Each wheel's load against its share of the truck's weight at rest.
  const float front_share = (spec.rear.at - spec.centre.z) / (spec.rear.at + spec.front.at);
  // With both axles 1.5 from the origin and the centre of mass 0.1 ahead of it, front_share is 1.6
  // / 3 = 0.533. At 1500 kg the weight is 14715 N, and each front wheel's share at rest is about
  // 3924 N.
  const float weight = spec.mass * 9.81f;
  for (int i = 0; i < 4; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const vehicle::WheelState& w = v.wheels[k];
    const float radius = v.axle_of(i).radius;
    // Wheels 0 and 1 are the front pair.
    const float share = i < 2 ? front_share : 1.0f - front_share;
    WheelReadout& out = r.wheels[k];
    // The radius is taken off in the car's own frame and then turned with it, so the point stays
    // under the wheel when the truck leans.
    out.contact_point = r.position + q * (v.wheel_pose(i).translation - glm::vec3(0.0f, radius, 0.0f));
    // Rim speed less road speed: 0 when rolling cleanly, above 0 when spinning, below 0 when
    // dragging. Radius 0.35 at 60 rad/s is 21 m/s, so at 20 m/s the difference is 1.
    out.surface_speed_difference = radius * w.spin - r.speed;
    // Half an axle's share is one wheel's, so 1 means the load carried standing level, and 0 a
    // wheel in the air.
    out.load_ratio = w.load / (share * weight * 0.5f);
    out.sink = w.sink;
    // A wheel with no known surface is reported as asphalt.
    out.surface = static_cast<std::uint8_t>(w.surface.value_or(vehicle::GroundSurface::asphalt));
    out.contact = w.contact;
  }

  if (lap) {
    if (r.lap) {
      *r.lap = *lap;  // keeps the copy's lists
    } else {
      r.lap = *lap;
    }
  } else {
    r.lap.reset();
  }
}

// Only the walker's fields change here; the car's fields keep their last values, and on_foot says
// which set applies.
void refresh_on_foot(CarReadout& r, glm::vec3 walker_position, float walker_heading) {
  r.on_foot = true;
  r.walker_position = walker_position;
  r.walker_heading = walker_heading;
}

namespace {

std::string gear_text(std::int32_t gear) {
  if (gear == -1) return "R";
  if (gear == 0) return "N";
  return fmt::format("{}", gear);
}

std::string_view drive_text(std::uint8_t drive) {
  if (drive == vehicle::Vehicle::MODE_2H) return "2H";
  if (drive == vehicle::Vehicle::MODE_4H) return "4H";
  return "4L";
}

}  // namespace

std::string format_car_hud(const CarReadout& r) {
  // Whole numbers are rounded to nearest, halves to even, as {:.0f} does.
  std::string out = fmt::format("{:3.0f} km/h   {}   {:4.0f} rpm", std::fabs(r.speed) * 3.6f, gear_text(r.gear), r.rpm);
  if (r.abs) out += "   ABS";
  if (r.traction) out += "   TC";
  if (r.stability) out += "   ESC";
  // Transfer case, locks, descent control, tyres and angles are shown just for vehicles with a
  // transfer case, which keeps a road car's line short.
  if (r.four_wheel_drive) {
    out += "   ";
    out += drive_text(r.drive);
    if (r.front_locked && r.rear_locked) {
      out += "  diffs locked";
    } else if (r.front_locked) {
      out += "  front diff locked";
    } else if (r.rear_locked) {
      out += "  rear diff locked";
    }
    if (r.descent) out += "  HDC";
    if (r.aired_down) out += "  tyres down";
    out += fmt::format("   pitch {:+3.0f}°  roll {:+3.0f}°", r.pitch, r.roll);
  }
  if (r.lap) {
    const race::Lap& lap = *r.lap;
    const auto time_or_dashes = [](std::optional<double> t) {
      return t ? race::lap_time_text(*t) : std::string("-:--.---");
    };
    // laps counts finished laps, so 1 is added to show the lap being driven: after 2 laps it reads
    // "lap 3". Times that do not exist yet show as dashes.
    out += fmt::format("   |   lap {}  {}{}   last {}   best {}", std::uint64_t{lap.laps} + 1,
                       lap.running ? race::lap_time_text(lap.time) : std::string("-:--.---"),
                       lap.valid ? "" : " (off track)", time_or_dashes(lap.last), time_or_dashes(lap.best));
  }
  return out;
}

}  // namespace tarnwick::game::drive
