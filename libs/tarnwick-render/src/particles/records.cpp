/*
 * Turns an authored particle emitter and the current effect values into a flat record, a spawn
 * count and a lookup table. The record builder cleans numbers as it copies them, mostly by
 * clamping, and derives several flags from the cleaned results. It takes the spawn count from its
 * inputs, so that count has to be settled first. Counting spawns is the stateful part: it carries
 * fractions and burst timing in the placement between calls.
 */
#include "tarnwick/render/particles/records.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>

#include "tarnwick/render/common/noise.h"

namespace tarnwick::render::particles {

namespace {

// At least `low`; not-a-number gives `low`.
float at_least(float v, float low) { return v >= low ? v : low; }

// The lower bound is applied first, so not-a-number has already become `low` when std::min sees
// it.
float within(float v, float low, float high) { return std::min(at_least(v, low), high); }

}  // namespace

// Clamping comes before the cast because converting a negative or too large float to unsigned is
// undefined; both bounds must therefore fit in 32 bits.
std::uint32_t rounded_within(float v, float low, float high) {
  return static_cast<std::uint32_t>(within(std::round(v), low, high));
}

// Index 3 with serial 2 mixes 19. Sums stay distinct across serials only while indexes are below
// 8: index 8, serial 0 equals index 0, serial 1.
std::uint32_t emitter_seed(std::uint32_t emitter_index, std::uint32_t serial) {
  return noise::pcg((emitter_index + 8u * serial) ^ 0x2545f491u);
}

Emitter emitter_record(const ParticleEmitter& emitter, const RecordInputs& in) {
  const auto value = [&](const EffectValue& v) { return v.evaluate(in.values); };
  Emitter r;
  // The camera translation is multiplied on the left, so the rotation and scale in `in.transform`
  // do not affect it.
  r.transform = emitter.follow_camera ? glm::translate(glm::mat4(1.0f), in.camera) * in.transform : in.transform;
  std::uint32_t flags = FLAG_LIVE;
  if (const auto* sphere = std::get_if<SphereShape>(&emitter.shape)) {
    r.shape_kind = SHAPE_SPHERE;
    r.shape_size = {at_least(value(sphere->radius), 0.0f), 0.0f, 0.0f, 0.0f};
    if (sphere->surface) flags |= FLAG_SURFACE;
  } else if (const auto* box = std::get_if<BoxShape>(&emitter.shape)) {
    r.shape_kind = SHAPE_BOX;
    for (int axis = 0; axis < 3; ++axis) r.shape_size[axis] = at_least(value(box->size[axis]), 0.0f);
  }
  // A full 180 degrees takes the pi constant directly, avoiding any rounding in the conversion.
  const float cone_degrees = within(value(emitter.cone), 0.0f, 180.0f);
  r.offset_cone = {value(emitter.offset[0]), value(emitter.offset[1]), value(emitter.offset[2]),
                   cone_degrees == 180.0f ? std::numbers::pi_v<float> : glm::radians(cone_degrees)};
  r.velocity_spread = {value(emitter.velocity[0]), value(emitter.velocity[1]), value(emitter.velocity[2]),
                       within(value(emitter.spread), 0.0f, 1.0f)};
  r.acceleration_drag = {0.0f, -value(emitter.gravity), 0.0f, at_least(value(emitter.drag), 0.0f)};
  // The high end is raised to the low end, so the range never inverts: low 2 and high 1 give 2 and
  // 2.
  const float life_low = at_least(value(emitter.lifetime.low), 0.001f);
  const float size_low = at_least(value(emitter.size.low), 0.0f);
  r.lifetime_size = {life_low, at_least(value(emitter.lifetime.high), life_low), size_low,
                     at_least(value(emitter.size.high), size_low)};
  const float brightness = at_least(value(emitter.brightness), 0.0f);
  // Colour has no upper limit, so red 0.5 at brightness 4 stores 2; only alpha is capped at 1.
  r.color = {at_least(value(emitter.color[0]), 0.0f) * brightness, at_least(value(emitter.color[1]), 0.0f) * brightness,
             at_least(value(emitter.color[2]), 0.0f) * brightness,
             within(value(emitter.color[3]) * value(emitter.opacity), 0.0f, 1.0f)};
  r.base = in.placement.start;
  r.budget = in.placement.count;
  r.spawn_request = in.spawn_request;
  r.seed = emitter_seed(in.emitter_index, in.serial);
  r.soft = at_least(value(emitter.soft), 0.0f);
  // Only the x axis is measured, so a scale of (2, 1, 1) gives 2.
  r.scale = glm::length(glm::vec3(r.transform[0]));
  const float hot_low = at_least(value(emitter.temperature.low), 0.0f);
  r.temperature_glow = {hot_low, at_least(value(emitter.temperature.high), hot_low),
                        at_least(value(emitter.cooling), 0.0f), within(value(emitter.glow), 0.0f, 1.0f)};
  r.phase = {within(value(emitter.phase), -0.95f, 0.95f), 0.0f, 0.0f, 0.0f};
  r.wind_curl = {value(emitter.wind), value(emitter.curl), at_least(value(emitter.curl_scale), 0.001f),
                 value(emitter.curl_change)};
  r.buoyancy_attract_vortex = {value(emitter.buoyancy), value(emitter.attract), value(emitter.vortex), 0.0f};
  if (emitter.collision) {
    r.restitution_friction = {within(value(emitter.collision->restitution), 0.0f, 1.0f),
                              within(value(emitter.collision->friction), 0.0f, 1.0f), 0.0f, 0.0f};
    r.collide_against = emitter.collision->against;
    r.response = emitter.collision->response;
    flags |= FLAG_COLLIDE;
  }
  r.event_target = in.event_target;
  r.event_spawn = emitter.on_event ? rounded_within(value(emitter.on_event->count), 0.0f, 64.0f) : 0;

  if (emitter.additive) flags |= FLAG_ADD;
  if (!emitter.unlit) flags |= FLAG_LIT;
  if (r.temperature_glow.y > 0.0f && r.temperature_glow.w > 0.0f) flags |= FLAG_GLOW;
  if (emitter.solid) flags |= FLAG_SOLID;
  // A budget above MOST_SORTED drops the sort request silently.
  if (emitter.sort && r.budget <= MOST_SORTED) flags |= FLAG_SORT;
  // Not-a-number counts as a force, as any non-zero value does.
  const auto moves = [](float v) { return v != 0.0f; };
  if (moves(r.wind_curl.x) || moves(r.wind_curl.y) || moves(r.buoyancy_attract_vortex.x) ||
      moves(r.buoyancy_attract_vortex.y) || moves(r.buoyancy_attract_vortex.z)) {
    flags |= FLAG_FORCES;
  }
  r.flags = flags;
  return r;
}

std::uint32_t spawn_request(Placement& placement, const ParticleEmitter& emitter, std::span<const float> values,
                            float seconds, float rate_scale) {
  // The fraction left over is carried forward: rate 10 over 0.25 s gives 2.5, so 2 spawn now and
  // the next equal step reaches 3.
  const float total = placement.remainder + at_least(emitter.rate.evaluate(values), 0.0f) * rate_scale * seconds;
  double request = 0.0;
  if (std::isfinite(total) && total > 0.0f) {
    const float whole = std::floor(total);
    placement.remainder = total - whole;
    request = whole;
  } else {
    placement.remainder = 0.0f;
  }
  const float burst = emitter.burst.evaluate(values);
  const float every = emitter.every.evaluate(values);
  double burst_size = 0.0;
  // A positive burst never scales away: 3 at scale 0.1 rounds to 0 and becomes 1.
  if (burst > 0.0f) burst_size = std::max(static_cast<double>(std::round(burst * rate_scale)), 1.0);
  if (!(burst_size >= 0.0)) burst_size = 1.0;  // not-a-number scale
  int bursts = 0;
  // The first call fires one burst whatever the interval; without a positive interval no other
  // follows.
  if (!placement.started) {
    placement.started = true;
    placement.burst_timer = every;
    bursts = 1;
  } else if (every > 0.0f) {
    placement.burst_timer -= seconds;
    // At most four bursts catch up per call, and the remaining debt is dropped below. With
    // interval and timer at 0.5, a 3 s step fires four and leaves the timer at 0.
    while (placement.burst_timer <= 0.0f && bursts < 4) {
      placement.burst_timer += every;
      ++bursts;
    }
    placement.burst_timer = at_least(placement.burst_timer, 0.0f);
  }
  request += bursts * burst_size;
  return static_cast<std::uint32_t>(std::clamp(request, 0.0, 4294967295.0));
}

std::array<glm::vec4, CURVE_STRIDE> curve_table(const ParticleEmitter& emitter) {
  std::array<glm::vec4, CURVE_STRIDE> table{};
  for (std::uint32_t i = 0; i < CURVE_ENTRIES; ++i) {
    // Dividing by one less than the count makes the last entry land exactly on 1.
    const float t = static_cast<float>(i) / static_cast<float>(CURVE_ENTRIES - 1);
    const std::array<float, 4> c = emitter.color_at(t);
    table[i] = {c[0], c[1], c[2], c[3]};
    // Sizes follow the colours, packed four to a vector: entry 6 goes to component 2 of vector
    // CURVE_ENTRIES + 1.
    table[CURVE_ENTRIES + i / 4][static_cast<int>(i % 4)] = emitter.size_at(t);
  }
  return table;
}

// The w of 1 lets the transform's translation apply, including any camera shift already in the
// record.
glm::vec3 emitter_centre(const Emitter& record) {
  return glm::vec3(record.transform * glm::vec4(glm::vec3(record.offset_cone), 1.0f));
}

}  // namespace tarnwick::render::particles
