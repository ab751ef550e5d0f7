// One frame of play turned into the mixer's parameters.
#include <algorithm>
#include <cmath>

#include "sound.h"
#include "tarnwick/vehicle/vehicle.h"

namespace tarnwick::viewer::sound {

namespace {

using vehicle::GroundSurface;

// The values index CueFrame::tyres and TYRE_LOOPS, so the orders must agree: MUD is 2, as is
// "tyre_mud". NONE is one past the end and must not be used as an index.
enum Tyre : std::uint8_t { DIRT, GRAVEL, MUD, LITTER, ROCK, WATER, SPIN_DIRT, SPIN_MUD, NONE };

struct SurfaceTyres {
  Tyre rolling;
  Tyre spinning;
};

// The rolling and spinning loops of each ground surface.
SurfaceTyres tyres_of(std::uint8_t surface) {
  switch (static_cast<GroundSurface>(surface)) {
    case GroundSurface::dirt: return {DIRT, SPIN_DIRT};
    case GroundSurface::gravel:
    case GroundSurface::sand: return {GRAVEL, SPIN_DIRT};
    case GroundSurface::mud:
    case GroundSurface::bog: return {MUD, SPIN_MUD};
    case GroundSurface::grass:
    case GroundSurface::litter: return {LITTER, SPIN_DIRT};
    case GroundSurface::ford: return {WATER, SPIN_MUD};
    case GroundSurface::asphalt:
    case GroundSurface::kerb:
    case GroundSurface::concrete:
    case GroundSurface::rock: return {ROCK, SPIN_DIRT};
  }
  // Reached by a surface number with no case above. Both loops are NONE together, so the caller
  // tests only the rolling one.
  return {NONE, NONE};
}

constexpr auto FORD = static_cast<std::uint8_t>(GroundSurface::ford);

}  // namespace

// A xorshift step: a nonzero state never becomes zero, while a zero one would stay there. The top
// 24 bits fit a float exactly, so the result is at least 0 and stays below 1.
float Sound::draw() {
  std::uint32_t x = random;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  random = x;
  return static_cast<float>(x >> 8) * 0x1p-24f;
}

CueFrame Sound::surface_frame(const PlayReadout* game, std::uint32_t plants_hit, float largest_plant,
                              float wind_speed, float rain_rate, float dt) {
  // The timers start at 1, past each cue's minimum gap, so the first cue needn't wait.
  splash_timer += dt;
  brush_timer += dt;
  thud_timer += dt;

  CueFrame frame;
  // A wind speed of 9.5 gives 0.5; a rain rate of 3 is a quarter of full and gives 0.5 through the
  // root.
  frame.wind = std::clamp((wind_speed - 3.0f) / 13.0f, 0.0f, 1.0f);
  frame.rain = std::sqrt(std::clamp(rain_rate / 12.0f, 0.0f, 1.0f));

  if (game == nullptr) {
    wheel_in_water = {};
  } else {
    const float target = game->on_foot ? 0.0f : 1.0f;
    // A full fade takes about 0.45 s on leaving the truck and 0.63 s on returning. The floor of 0
    // keeps the clamp's bounds in order if dt is negative.
    const float most = std::max((game->on_foot ? 2.2f : 1.6f) * dt, 0.0f);
    engine_presence += std::clamp(target - engine_presence, -most, most);
    const float p = engine_presence;
    // Halfway through the fade, 2000 rpm is heard as 1350, with half the load and a volume near
    // 0.32.
    frame.engine.rpm = game->rpm * (0.35f + 0.65f * p);
    frame.engine.load = game->load * p;
    frame.engine.volume = std::pow(p, 1.5f) * 0.9f;
    frame.engine.limiter = game->rev_limiter;

    const auto& vel = game->velocity;
    const float v = std::sqrt(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
    const std::string_view splash = v > 5.0f ? "splash_big" : "splash_small";
    const float splash_gain = std::min(v / 10.0f + 0.45f, 1.2f);
    const float rolling_level = std::pow(std::min(v / 9.0f, 1.0f), 0.7f);
    const float rolling_pitch = 0.7f + 0.6f * std::min(v / 14.0f, 1.5f);

    for (std::size_t k = 0; k < 4; ++k) {
      const WheelContact& c = game->wheels[k];
      if (c.contact == 0) {
        wheel_in_water[k] = 0;
        continue;
      }
      if (c.surface == FORD) {
        // A splash on entering the water, not while wading.
        if (wheel_in_water[k] == 0 && v > 1.5f && splash_timer > 0.35f) {
          // The timer is shared by the wheels, so an axle entering together splashes once.
          splash_timer = 0;
          const float u = draw();
          frame.cues.push_back({splash, splash_gain, 0.9f + 0.2f * u});
        }
        // Marked even when no splash sounded, so speeding up in the water later doesn't set one
        // off.
        wheel_in_water[k] = 1;
      } else {
        wheel_in_water[k] = 0;
      }
      const SurfaceTyres tyres = tyres_of(c.surface);
      if (tyres.rolling == NONE) continue;
      // Four wheels at rest load add up to 1, and to 1.3 at the clamp's top.
      const float l = std::clamp(c.load, 0.0f, 1.3f) * 0.25f;
      frame.tyres[tyres.rolling].gain += rolling_level * l;
      frame.tyres[tyres.rolling].pitch = rolling_pitch;
      // Slip up to 0.6 is silent; 3.1 gives half the spin gain.
      const float spin = std::max(std::abs(c.slip) - 0.6f, 0.0f);
      frame.tyres[tyres.spinning].gain += l * std::min(spin / 5.0f, 1.0f);
      // Gains add up across wheels, but the pitch is that of the last wheel on this loop.
      frame.tyres[tyres.spinning].pitch = 0.8f + 0.5f * std::min(spin / 8.0f, 1.0f);
    }

    if (game->bump > 2.3f && thud_timer > 0.4f) {
      thud_timer = 0;
      const float u = draw();
      frame.cues.push_back({"suspension_thud", std::min((game->bump - 2.3f) * 0.5f + 0.4f, 1.2f), 0.9f + 0.2f * u});
    }

    if (plants_hit > 0 && brush_timer > 0.12f) {
      brush_timer = 0;
      std::string_view name = "brush_snap";
      // The draw happens only for a large plant; half of those crack.
      if (largest_plant > 0.5f && draw() < 0.5f) name = "sapling_crack";
      const float u = draw();
      frame.cues.push_back(
          {name, std::min(0.15f * static_cast<float>(plants_hit) + 0.5f, 1.0f), 0.85f + 0.3f * u});
    }
  }

  frame.detector_on = detector_on;
  if (detector_on) {
    const float u = draw();
    // The decay holds the wobble within about 0.069 either way. It advances per call, not by dt.
    tone_wobble = ((u - 0.5f) * 0.012f + tone_wobble) * 0.92f;
    frame.tone_gain = 0.2f;
    frame.tone_pitch = 1.0f + tone_wobble;
    const float s = detector_signal;
    if (s > 0.0f) {
      const float a = std::min(s / 0.88f, 1.0f);
      const float h = std::pow(a, 1.5f) * 0.93f + 0.07f;
      // -0.5..0.5, 0 in the middle of a sweep of the coil.
      const float l = sweep_phase >= 0.5f ? sweep_phase - 1.0f : sweep_phase;
      // A stronger signal widens the peak around the sweep's middle, from 0.07 towards 0.24.
      const float w = 0.17f * a + 0.07f;
      const float m = std::exp(-(l / w) * (l / w));
      // Zero at l = -1.7w, so the pitch dips slightly on one side of the peak only.
      const float q = (1.7f * w + l) / (0.8f * w);
      const float o = std::exp(-q * q);
      // Right over the gold the tone holds.
      const float f = s >= 0.88f ? std::max(m, 0.72f) : m;
      // At full signal in mid-sweep the gain is 0.92 and the pitch about 2.2, before wobble.
      frame.tone_gain = 0.72f * h * f + 0.2f;
      frame.tone_pitch = 1.0f + tone_wobble + 1.2f * h * f - 0.1f * h * o;
    }
  }
  return frame;
}

void Sound::play_surface_cues(const PlayReadout* game, std::uint32_t plants_hit, float largest_plant,
                              float wind_speed, float rain_rate, float dt) {
  const CueFrame frame = surface_frame(game, plants_hit, largest_plant, wind_speed, rain_rate, dt);
  update(frame.cues, frame.engine, frame.wind, frame.rain, frame.tyres, frame.detector_on, frame.tone_gain,
         frame.tone_pitch);
}

}  // namespace tarnwick::viewer::sound
