/*
 * Every function here works from its arguments alone, so a particle can be worked out again from
 * its emitter record and spawn index. spawn_particle makes the birth state, with its direction and
 * speed from local_velocity; event_particle starts from that same birth and replaces the place,
 * velocity and flags. step then carries a particle over a span of time, through exact_step once
 * or, for an emitter with forces, once per substep with the forces asked afresh. The contact and
 * colour packers are separate conversions, though event_particle stores its normal through
 * pack_contact.
 */
#pragma once
// The particle shaders' arithmetic written again in C++, step by step in
// 32-bit floats, for the GPU tests to compare their read-backs with: random
// streams, birth in a shape and a cone, births from events, the forces and
// the exact step, the contact bits and the shared-exponent colour form.

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/particles/records.h"

namespace tarnwick::render::testing::particle_ref {

using particles::Emitter;
using particles::Particle;

inline constexpr float TAU = 6.28318530717959f;

// time is the moment the step ends, not when it starts. wind.x blows along x and wind.y along z;
// floor is the height the wind profile is measured from.
struct Air {
  float time = 0.0f;
  glm::vec2 wind{0.0f};
  float floor = 0.0f;
};

// Each spawn index owns 16 consecutive streams, so index 3 with stream 5 hashes 53. A stream of 16
// or more would repeat the next particle's numbers.
inline float random(std::uint32_t seed, std::uint32_t index, std::uint32_t stream) {
  return noise::hash_to_unit(seed ^ noise::pcg(index * 16u + stream));
}

// Births are spread over the frame at the middles of n equal parts, the lowest index oldest: with
// n = 4 and 0.1 s, i = 0 has lived 0.0875 s and i = 3 has lived 0.0125 s.
inline float spawn_elapsed(std::uint32_t i, std::uint32_t n, float seconds) {
  return seconds * (1.0f - (static_cast<float>(i) + 0.5f) / static_cast<float>(std::max(n, 1u)));
}

// The columns of Duff et al.'s frame around n, the shaders' orthonormal_basis.
inline glm::mat3 basis(glm::vec3 n) {
  // s takes the sign of n.z so that s + n.z stays at least 1 in size and the division holds even
  // for n = (0, 0, -1). n must be of unit length.
  const float s = n.z >= 0.0f ? 1.0f : -1.0f;
  const float a = -1.0f / (s + n.z);
  const float b = n.x * n.y * a;
  return glm::mat3(glm::vec3(1.0f + s * n.x * n.x * a, s * b, -s * n.x), glm::vec3(b, s + n.y * n.y * a, -n.y), n);
}

// Zero counts as positive. With a sign of 0, the direction (0, 0, -1) would encode to (0, 0),
// which is the code of +z, instead of (1, 1).
inline glm::vec2 sign_not_zero(glm::vec2 v) { return {v.x >= 0.0f ? 1.0f : -1.0f, v.y >= 0.0f ? 1.0f : -1.0f}; }

inline glm::vec2 oct_encode(glm::vec3 n) {
  const glm::vec2 p = glm::vec2(n.x, n.y) / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z));
  if (n.z < 0.0f) return (1.0f - glm::abs(glm::vec2(p.y, p.x))) * sign_not_zero(p);
  return p;
}

inline glm::vec3 oct_decode(glm::vec2 e) {
  glm::vec3 n(e, 1.0f - std::abs(e.x) - std::abs(e.y));
  // A negative z means the point lies outside the inner diamond, where the lower half was folded;
  // the same fold undoes it, so (1, 1) gives (0, 0, -1).
  if (n.z < 0.0f) {
    const glm::vec2 folded = (1.0f - glm::abs(glm::vec2(n.y, n.x))) * sign_not_zero(glm::vec2(n.x, n.y));
    n = glm::vec3(folded, n.z);
  }
  return glm::normalize(n);
}

// The low 8 bits are left to flags; x takes bits 8 to 19 and y bits 20 to 31. A component of 0
// maps to 2047.5, between two steps, so a normal can come back slightly tilted.
inline std::uint32_t pack_contact(glm::vec3 n) {
  const glm::vec2 e = glm::round((oct_encode(n) * 0.5f + 0.5f) * 4095.0f);
  return particles::PARTICLE_IN_CONTACT | (static_cast<std::uint32_t>(e.x) << 8) |
         (static_cast<std::uint32_t>(e.y) << 20);
}

inline glm::vec3 unpack_contact(std::uint32_t flags) {
  const glm::vec2 e(static_cast<float>((flags >> 8) & 0xfffu) / 4095.0f, static_cast<float>(flags >> 20) / 4095.0f);
  return oct_decode(e * 2.0f - 1.0f);
}

inline glm::vec3 local_velocity(const Emitter& e, std::uint32_t index) {
  const glm::vec3 base(e.velocity_spread);
  const float u5 = random(e.seed, index, 5);
  // The spread is a fraction either way: a speed of 4 with a spread of 0.3 runs from 2.8 to 5.2.
  const float speed = glm::length(base) * (1.0f + e.velocity_spread.w * (2.0f * u5 - 1.0f));
  const glm::vec3 axis = speed > 0.0f ? glm::normalize(base) : glm::vec3(0.0f, 1.0f, 0.0f);
  // Drawing the cosine evenly, not the angle, spreads directions evenly over the cone's cap of the
  // sphere. An angle of pi covers the whole sphere.
  const float cos_theta = 1.0f - random(e.seed, index, 3) * (1.0f - std::cos(e.offset_cone.w));
  const float sin_theta = std::sqrt(std::max(1.0f - cos_theta * cos_theta, 0.0f));
  const float phi = TAU * random(e.seed, index, 4);
  return basis(axis) * glm::vec3(std::cos(phi) * sin_theta, std::sin(phi) * sin_theta, cos_theta) * speed;
}

inline Particle spawn_particle(const Emitter& e, std::uint32_t index) {
  const float u0 = random(e.seed, index, 0);
  const float u1 = random(e.seed, index, 1);
  const float u2 = random(e.seed, index, 2);
  glm::vec3 local(0.0f);
  if (e.shape_kind == particles::SHAPE_SPHERE) {
    // An even z with an even angle around it covers the sphere's surface evenly, without crowding
    // at the poles.
    const float z = 2.0f * u0 - 1.0f;
    const float phi = TAU * u1;
    const float ring = std::sqrt(std::max(1.0f - z * z, 0.0f));
    float radius = e.shape_size.x;
    // The cube root fills the volume evenly: half the radius encloses an eighth of it, and u2 =
    // 0.125 gives just that half. Surface births keep the full radius.
    if ((e.flags & particles::FLAG_SURFACE) == 0) radius *= std::pow(u2, 1.0f / 3.0f);
    local = glm::vec3(ring * std::cos(phi), ring * std::sin(phi), z) * radius;
  } else if (e.shape_kind == particles::SHAPE_BOX) {
    local = (glm::vec3(u0, u1, u2) - 0.5f) * glm::vec3(e.shape_size);
  }
  // For other shapes local is still zero here, so they are born at the offset itself.
  local += glm::vec3(e.offset_cone);
  Particle p;
  p.position = glm::vec3(e.transform * glm::vec4(local, 1.0f));
  // The w of 0 keeps the transform's translation out of the velocity, while its rotation and scale
  // still apply.
  p.velocity = glm::vec3(e.transform * glm::vec4(local_velocity(e, index), 0.0f));
  const glm::vec4 life = e.lifetime_size;
  p.lifetime = life.x + (life.y - life.x) * random(e.seed, index, 7);
  p.size = (life.z + (life.w - life.z) * random(e.seed, index, 6)) * e.scale;
  p.rotation = TAU * random(e.seed, index, 8);
  p.temperature = e.temperature_glow.x + (e.temperature_glow.y - e.temperature_glow.x) * random(e.seed, index, 9);
  p.previous = p.position;
  p.index = index;
  return p;
}

// Lifetime, size, rotation and temperature stay as spawn_particle drew them. The normal need not
// be of unit length but must not be zero.
inline Particle event_particle(const Emitter& e, std::uint32_t index, glm::vec3 position, glm::vec3 normal) {
  Particle p = spawn_particle(e, index);
  const glm::vec3 up = glm::normalize(normal);
  p.position = position + up * 0.01f;
  p.previous = p.position;
  const glm::vec3 v = local_velocity(e, index);
  // basis puts the normal in its third column, so swapping y and z turns the emitter's local up
  // into the direction away from the surface.
  p.velocity = basis(up) * glm::vec3(v.x, v.z, v.y);
  p.flags = pack_contact(up);
  return p;
}

// Cooling runs exponentially towards 300: from 900 at a rate of 0.5, age 2 gives about 521. A
// start of 0 or less means no temperature, and forces then leaves out buoyancy.
inline float temperature(const Particle& p, const Emitter& e) {
  if (p.temperature <= 0.0f) return 0.0f;
  return 300.0f + (p.temperature - 300.0f) * std::exp(-e.temperature_glow.z * p.age);
}

// Takes the curl of three independent noises, which gives a flow without divergence, so it swirls
// particles and does not gather them at points.
inline glm::vec3 curl_noise(glm::vec3 p) {
  const glm::vec4 ga = noise::gradient_noise(p, 0x68bc21ebu);
  const glm::vec4 gb = noise::gradient_noise(p, 0x02e5be93u);
  const glm::vec4 gc = noise::gradient_noise(p, 0x967a889bu);
  // Each gradient is y, z, w of its noise.
  return {gc.z - gb.w, ga.w - gc.y, gb.y - ga.z};
}

// air is a velocity that step multiplies by the drag, so an emitter without drag feels no wind,
// curl or vortex; acceleration acts whatever the drag.
struct Forces {
  glm::vec3 air{0.0f};
  glm::vec3 acceleration{0.0f};
};

inline Forces forces(const Particle& p, const Emitter& e, const Air& air, float time) {
  Forces f;
  const glm::vec3 x = p.position;
  const glm::vec3 origin(e.transform[3]);
  if (e.wind_curl.x != 0.0f) {
    // The profile is 1 at 10 above the floor. Holding the height at 0.5 or more keeps the
    // logarithm positive, with a least profile of about 0.48.
    const float height = std::max(x.y - air.floor, 0.5f);
    const float profile = std::log(height / 0.03f) / std::log(10.0f / 0.03f);
    const float gust = noise::gradient_noise(x * 0.02f + glm::vec3(time * 0.3f, 0.0f, 0.0f), 0x1b873593u).x;
    f.air += glm::vec3(air.wind.x, 0.0f, air.wind.y) * profile * (1.0f + 0.3f * gust) * e.wind_curl.x;
  }
  if (e.wind_curl.y != 0.0f) {
    const glm::vec3 q = x / std::max(e.wind_curl.z, 0.001f) + glm::vec3(time * e.wind_curl.w);
    f.air += curl_noise(q) * e.wind_curl.y;
  }
  if (e.buoyancy_attract_vortex.z != 0.0f) {
    const glm::vec3 column(e.transform[1]);
    const glm::vec3 axis = glm::length(column) > 0.0f ? glm::normalize(column) : glm::vec3(0.0f, 1.0f, 0.0f);
    // The air turns about the emitter's local y axis, faster with distance: a strength of 0.7
    // gives 1.4 at 2 from the axis.
    f.air += glm::cross(axis, x - origin) * e.buoyancy_attract_vortex.z;
  }
  // The pull is equally strong at any distance. At the origin itself it has no direction, and
  // normalizing zero would give NaN.
  if (e.buoyancy_attract_vortex.y != 0.0f && x != origin) {
    f.acceleration += glm::normalize(origin - x) * e.buoyancy_attract_vortex.y;
  }
  const float kelvin = temperature(p, e);
  if (e.buoyancy_attract_vortex.x != 0.0f && kelvin > 0.0f) {
    f.acceleration.y += 9.81f * e.buoyancy_attract_vortex.x * (kelvin - 300.0f) / kelvin;
  }
  return f;
}

// Solves dv/dt = a - k v exactly for an acceleration held constant over h, so a large k settles at
// a / k instead of overshooting.
inline Particle exact_step(Particle p, glm::vec3 a, float k, float h) {
  const float kh = k * h;
  float decay, f, g;
  // For small kh, 1 - decay loses its digits in 32 bits, and k = 0 would divide by zero. The
  // series avoids both: at k = 0 it gives f = h and g = h * h / 2, plain motion without drag.
  if (kh < 0.01f) {
    decay = 1.0f - kh + kh * kh / 2.0f;
    f = h * (1.0f - kh / 2.0f + kh * kh / 6.0f);
    g = h * h * (0.5f - kh / 6.0f + kh * kh / 24.0f);
  } else {
    decay = std::exp(-kh);
    f = (1.0f - decay) / k;
    g = (h - f) / k;
  }
  const glm::vec3 v = p.velocity;
  p.position = p.position + v * f + a * g;
  p.velocity = v * decay + a * f;
  return p;
}

// The substeps a step of `seconds` takes with forces.
inline std::uint32_t substeps(float seconds) {
  // 0.08 s is 2.4 thirtieths and takes 3 substeps. The least of 1 keeps step from dividing by zero
  // for an empty span.
  return std::max(static_cast<std::uint32_t>(std::ceil(seconds / (1.0f / 30.0f))), 1u);
}

inline Particle step(const Particle& p, const Emitter& e, float seconds, const Air& air) {
  Particle q = p;
  const glm::vec3 gravity(e.acceleration_drag);
  const float drag = e.acceleration_drag.w;
  if ((p.flags & particles::PARTICLE_STUCK) != 0) {
    q.velocity = glm::vec3(0.0f);
  } else if ((e.flags & particles::FLAG_FORCES) == 0) {
    q = exact_step(q, gravity, drag, seconds);
  } else {
    const std::uint32_t n = substeps(seconds);
    const float h = seconds / static_cast<float>(n);
    // Starts from the span's beginning, so a newborn stepped for only part of a frame still ends
    // at air.time.
    float time = air.time - seconds;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Forces f = forces(q, e, air, time);
      q = exact_step(q, gravity + f.acceleration + f.air * drag, drag, h);
      time += h;
    }
  }
  // previous is the place before the whole step, not before the last substep. Age also moves on
  // only here, so the substeps share the temperature of the step's start.
  q.previous = p.position;
  q.age = p.age + seconds;
  return q;
}

// ---- The shared-exponent colour form ----

inline std::uint32_t pack_rgb9e5(glm::vec3 colour, float bias) {
  // 65408 is 511 x 128, the largest mantissa at the largest exponent, so the exponent below cannot
  // pass its 5 bits.
  const glm::vec3 c = glm::clamp(colour, glm::vec3(0.0f), glm::vec3(65408.0f));
  const float largest = std::max(std::max(c.x, c.y), std::max(c.z, 1.0e-9f));
  int exponent = std::max(-16, static_cast<int>(std::floor(std::log2(largest)))) + 16;
  float unit = std::exp2(static_cast<float>(exponent - 24));
  // Rounding can reach 512, which needs a tenth bit: 1.999 at a unit of 1/256 rounds to 512, so
  // the unit doubles and the mantissa becomes about 256.
  if (std::floor(largest / unit + 0.5f) >= 512.0f) {
    exponent += 1;
    unit *= 2.0f;
  }
  // A bias of 0.5 rounds to the nearest and 0 rounds down. The cap catches larger biases: 511.4
  // with a bias of 0.9 would otherwise spill into the next channel.
  const auto mantissa = [&](float v) { return static_cast<std::uint32_t>(std::min(std::floor(v / unit + bias), 511.0f)); };
  return mantissa(c.x) | (mantissa(c.y) << 9) | (mantissa(c.z) << 18) | (static_cast<std::uint32_t>(exponent) << 27);
}

inline glm::vec3 unpack_rgb9e5(std::uint32_t word) {
  const float unit = std::exp2(static_cast<float>(word >> 27) - 24.0f);
  return glm::vec3(static_cast<float>(word & 511u), static_cast<float>((word >> 9) & 511u),
                   static_cast<float>((word >> 18) & 511u)) *
         unit;
}

}  // namespace tarnwick::render::testing::particle_ref
