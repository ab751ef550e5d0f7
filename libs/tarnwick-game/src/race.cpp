#include "tarnwick/game/race.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/base/saturate.h"
#include "tarnwick/game/drive.h"
#include "tarnwick/game/ground.h"
#include "tarnwick/physics/car.h"
#include "tarnwick/world/world.h"

namespace tarnwick::game::race {

Lap::Lap(const track::Track& track) : best_splits(track.sectors.size() + 1) {}

float line_position(const track::Track& track, std::uint64_t line) {
  if (line == 0 || line > track.sectors.size()) return 0.0f;
  const std::uint64_t point = track.sectors[line - 1];
  return point < track.distances.size() ? track.distances[point] : 0.0f;
}

void Lap::record_split(double t, std::vector<LapEvent>& events) {
  if (best_splits.size() <= sector) best_splits.resize(sector + 1);
  const double split = t - split_time;
  const std::optional<double> prev_best = best_splits[sector];
  events.push_back(LapSplit{sector, split, prev_best});
  splits.push_back(split);
  if (valid && (!prev_best || *prev_best > split)) best_splits[sector] = split;
}

void Lap::moved_away() {
  valid = false;
  previous_along.reset();
  locate_hint.reset();
}

std::vector<LapEvent> Lap::update(const track::Track& track, const track::Vec3& position, bool off_track,
                                  double dt) {
  std::vector<LapEvent> events;
  const track::TrackLocation loc = track.locate(position, locate_hint);
  locate_hint = loc.segment;
  along = loc.along;
  if (running) time += dt;
  if (off_track) valid = false;

  const std::optional<float> prev = previous_along;
  previous_along = along;
  if (!prev) return events;

  // The signed distance moved along the loop, in (-L/2, L/2].
  const float length = track.length;
  const float half = length / 2.0f;
  float step = std::fmod(along - *prev + half, length);
  if (step < 0.0f) step += std::fabs(length);
  step -= half;
  // Backwards, standing still, or a jump: no line is crossed.
  if (step <= 0.0f || step > LONGEST_STEP) return events;
  driven += step;

  float gap = std::fmod(line_position(track, next_line) - *prev, length);
  if (gap < 0.0f) gap += std::fabs(length);
  if (!(gap > 0.0f && gap <= step)) return events;

  if (next_line != 0) {
    if (running) {
      record_split(time, events);
      sector = next_line;
      split_time = time;
    }
  } else {
    // Rocking back and forth over the line completes nothing.
    if (running && driven < half) return events;
    driven = 0.0f;
    if (running) {
      record_split(time, events);
      events.push_back(LapFinished{valid, laps + 1, time, best});
      ++laps;
      last = time;
      last_valid = valid;
      if (valid && (!best || *best > time)) best = time;
    } else {
      events.push_back(LapStarted{});
    }
    running = true;
    time = 0.0;
    valid = !off_track;
    splits.clear();
    sector = 0;
    split_time = 0.0;
  }
  next_line = (next_line + 1) % (track.sectors.size() + 1);
  return events;
}

std::string lap_time_text(double seconds) {
  const auto ms = saturating_cast<std::uint64_t>(std::round(std::fmax(seconds, 0.0) * 1000.0));
  return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

std::optional<std::string> lap_line(const LapEvent& event) {
  if (std::holds_alternative<LapStarted>(event)) return std::string("lap 1 started");
  const auto* finished = std::get_if<LapFinished>(&event);
  if (!finished) return std::nullopt;
  std::string suffix;
  if (!finished->valid) {
    suffix = "  (off track: doesn't count)";
  } else if (finished->best_before && *finished->best_before > finished->time) {
    suffix = fmt::format("  best, by {:.3f}", *finished->best_before - finished->time);
  } else if (finished->best_before) {
    suffix = fmt::format("  +{:.3f}", finished->time - *finished->best_before);
  }
  return fmt::format("lap {}: {}{}", finished->lap, lap_time_text(finished->time), suffix);
}

bool off_the_track(const std::array<vehicle::WheelState, 4>& wheels) {
  bool touching = false;
  for (const vehicle::WheelState& w : wheels) {
    if (!w.contact) continue;
    touching = true;
    const auto surface = static_cast<std::uint8_t>(w.surface.value_or(vehicle::GroundSurface::asphalt));
    if (surface == static_cast<std::uint8_t>(vehicle::GroundSurface::asphalt) ||
        surface == static_cast<std::uint8_t>(vehicle::GroundSurface::kerb))
      return false;
  }
  return touching;
}

void racing_step(RacingState& state, world::World& world) {
  using world::transform::Transform;
  world.each<Transform, drive::Wheels, physics::car::Car, world::Optional<Lap>>(
      [&](Transform& t, drive::Wheels& wheels, physics::car::Car& car, Lap* lap) {
        wheels.previous = wheels.current;
        wheels.current = drive::Wheels::poses(car);
        if (!lap || !state.track) return;
        const bool off_track = !state.off_road && off_the_track(car.vehicle.wheels);
        const track::Vec3 at{t.translation.x, t.translation.y, t.translation.z};
        for (const LapEvent& event : lap->update(*state.track, at, off_track, STEP_SECONDS))
          if (auto line = lap_line(event)) state.laps->push_back(std::move(*line));
      });
}

void add_system(world::World& world, RacingState state) {
  world.schedule().add_system(2, SYSTEM_NAME, [s = std::move(state)](world::World& w) mutable { racing_step(s, w); });
}

}  // namespace tarnwick::game::race
