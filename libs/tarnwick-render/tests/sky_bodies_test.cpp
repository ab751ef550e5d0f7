// The sun's disc, the moon, the stars and the Milky Way: the shader
// library's functions probed against the tests' own C++ evaluation, and
// texels of the baked Milky Way map within an 8-bit step.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "environment_testing.h"
#include "shader_math.h"
#include "sky_reference.h"
#include "tarnwick/render/lighting/mod.h"

namespace tarnwick::render {
namespace {

using namespace reference;
using testing::EnvironmentData;
using testing::hash_to_unit;
using testing::Image;
using testing::pcg;
using testing::wgsl;

// ---- The library's noise and patterns in C++ ----

float lattice_hash(glm::ivec3 cell, std::uint32_t salt) {
  // The salt is folded in with z first, then y, then x, each step hashing the last, so swapping
  // coordinates gives another value. Negative cells wrap to large unsigned numbers, which is well
  // defined. The star seeds below use the same nesting, so the order must stay alike in all of
  // them.
  return hash_to_unit(pcg(std::uint32_t(cell.x) ^ pcg(std::uint32_t(cell.y) ^ pcg(std::uint32_t(cell.z) ^ salt))));
}

float value_noise(glm::vec3 p, std::uint32_t salt) {
  const glm::vec3 base = glm::floor(p);
  const glm::ivec3 cell(base);
  const glm::vec3 f = p - base;
  // The cubic weight has zero slope at both ends, so the noise has no crease at cell faces. A
  // fraction of 0.25 gives 0.0625 * 2.5 = 0.156.
  const glm::vec3 s = f * f * (3.0f - 2.0f * f);
  const auto at = [&](int x, int y, int z) { return lattice_hash(cell + glm::ivec3(x, y, z), salt); };
  const float x00 = mix(at(0, 0, 0), at(1, 0, 0), s.x), x10 = mix(at(0, 1, 0), at(1, 1, 0), s.x);
  const float x01 = mix(at(0, 0, 1), at(1, 0, 1), s.x), x11 = mix(at(0, 1, 1), at(1, 1, 1), s.x);
  return mix(mix(x00, x10, s.y), mix(x01, x11, s.y), s.z);
}

float fbm(glm::vec3 p, std::uint32_t octaves, std::uint32_t salt) {
  float sum = 0.0f, amplitudes = 0.0f, amplitude = 0.5f;
  for (std::uint32_t i = 0; i < octaves; ++i) {
    sum += amplitude * value_noise(p, salt + 101u * i);
    amplitudes += amplitude;
    amplitude *= 0.5f;
    // Without the shift the origin would be a lattice corner in every octave, and a factor of
    // exactly 2 would line up the corners of successive octaves.
    p = p * 2.03f + glm::vec3(1.7f, 9.2f, 4.1f);
  }
  return sum / amplitudes;
}

float sq(float x) { return x * x; }

// Builds the glow from a disc and a bulge, takes dust out of it and returns the linear colour,
// with the dust-dimmed disc density in w. The baked map is compared with this after encoding, and
// the density later raises the number of faint stars.
glm::vec4 milky_way(glm::vec3 c) {
  // The three vectors are the axes of the galactic frame: x points at the centre, z at the pole.
  // Latitude and longitude below are in radians, with longitude 0 at the centre.
  const glm::vec3 g(glm::dot(c, glm::vec3(-0.0548756f, -0.8734371f, -0.4838350f)),
                    glm::dot(c, glm::vec3(0.4941094f, -0.4448296f, 0.7469822f)),
                    glm::dot(c, glm::vec3(-0.8676661f, -0.1980764f, 0.4559838f)));
  // Rounding can push the dot product just past 1, where asin would give NaN.
  const float latitude = std::asin(std::clamp(g.z, -1.0f, 1.0f));
  const float longitude = std::atan2(g.y, g.x);
  // Runs from 1 at the centre to 0 on the opposite side, and steers the band's width, brightness
  // and colour.
  const float toward = 0.5f + 0.5f * std::cos(longitude);
  // The band is 0.14 wide at the centre and 0.07 opposite it; a quarter turn away, where toward is
  // 0.5, the fourth power has already brought it down to about 0.074.
  const float width = 0.07f + 0.07f * std::pow(toward, 4.0f);
  const float disc = std::exp(-sq(latitude / width)) * (0.2f + 0.8f * std::pow(toward, 2.5f));
  const float bulge = std::exp(-(sq(longitude / 0.3f) + sq(latitude / 0.2f)));
  const float clouds = fbm(7.0f * g, 7, 71);
  const float grain = 0.75f + 0.5f * value_noise(260.0f * g, 73);
  float glow = (disc * (0.3f + 1.4f * clouds * clouds) + 0.8f * bulge) * grain;
  // Confines the dark lanes to longitudes from -0.5 to 1.6, at full strength between -0.1 and 1.1.
  // The test's rift direction, at atan2(0.5, 1) = 0.46, falls in that full part.
  const float rift = smoothstep(-0.5f, -0.1f, longitude) * (1.0f - smoothstep(1.1f, 1.6f, longitude));
  const float lane_offset = 0.012f + 0.03f * (fbm(5.0f * g, 5, 83) - 0.5f);
  const float lane_width = 0.01f + 0.024f * fbm(8.0f * g, 4, 87);
  // A small shift in latitude shared by the main and the side lane, so the edges of both wander
  // together.
  const float ragged = (fbm(30.0f * g, 5, 89) - 0.5f) * 0.014f;
  const float opacity = smoothstep(0.25f, 0.75f, fbm(11.0f * g, 5, 91));
  const float lane = std::exp(-sq((latitude - lane_offset + ragged) / lane_width)) * rift * mix(0.35f, 0.95f, opacity);
  const float side_offset = -0.035f + 0.04f * (fbm(6.0f * g, 4, 93) - 0.5f);
  const float side =
      std::exp(-sq((latitude - side_offset + ragged) / 0.008f)) * rift * smoothstep(0.5f, 0.8f, fbm(14.0f * g, 4, 95));
  const float filaments = smoothstep(0.52f, 0.78f, fbm(45.0f * g, 5, 97)) * std::exp(-sq(latitude / 0.08f));
  // The cap keeps at least a tenth of the glow, even where the lane, the side lane and the
  // filaments pile up.
  const float dust = std::clamp(lane + 0.6f * side + 0.4f * filaments, 0.0f, 0.9f);
  glow *= 1.0f - dust;
  // The hue goes from bluish far from the centre to warm at it, and dust reddens it further: at
  // the cap of 0.9 blue is multiplied by 0.64 and green by about 0.80.
  const glm::vec3 colour = mix(glm::vec3(0.78f, 0.86f, 1.0f), glm::vec3(1.0f, 0.86f, 0.68f), std::pow(toward, 3.0f)) *
                           mix(glm::vec3(1.0f), glm::vec3(1.0f, 0.78f, 0.6f), dust);
  return {colour * glow, disc * (1.0f - dust)};
}

// Inverse of celestial_uv: u is right ascension with 0 in the middle of the map, v the angle from
// the +z pole. The middle, (0.5, 0.5), gives (1, 0, 0).
glm::vec3 celestial_direction(glm::vec2 uv) {
  const float ra = (uv.x - 0.5f) * TAU, polar = uv.y * PI;
  return {std::sin(polar) * std::cos(ra), std::sin(polar) * std::sin(ra), std::cos(polar)};
}

// Expects a unit vector; the clamp only absorbs rounding before acos. The u seam lies at the -x
// direction, where atan2 jumps between -PI and PI.
glm::vec2 celestial_uv(glm::vec3 c) {
  return {std::atan2(c.y, c.x) / TAU + 0.5f, std::acos(std::clamp(c.z, -1.0f, 1.0f)) / PI};
}

// Evaluates Planck's law at three wavelengths, in micrometres, as red, green and blue. Dividing by
// luminance leaves only the hue, and the mix keeps 35% white; both ends of the mix have luminance
// 1, so temperature never alters a star's brightness.
glm::vec3 star_color(float kelvin) {
  const glm::vec3 w(0.610f, 0.550f, 0.465f);
  const glm::vec3 planck = 1.0f / (w * w * w * w * w * (glm::exp(14388.0f / (w * kelvin)) - 1.0f));
  return mix(glm::vec3(1.0f), planck / luminance(planck), 0.65f);
}

// ---- The bodies over a probe's inputs ----

struct Bodies {
  // Both are references, so the inputs and the map must outlive this struct, and changes made to
  // them show in the next evaluation.
  const EnvironmentData& in;
  const Image& milky_way_map;

  Environment env() const { return Environment{in}; }

  // Takes d.y as the cosine of the angle from the zenith at the viewer's radius, and multiplies by
  // the horizon factor so that nothing shines through the ground. The sun and moon pass their
  // disc's centre here, which gives the whole disc one tint; the stars pass their own direction.
  glm::vec3 air_transmittance(glm::vec3 d) const {
    const float r = env().viewer_radius();
    return env().transmittance(r, d.y) * above_horizon(r, d.y);
  }

  // A linear ramp one pixel wide, centred on the edge. With radius 0.0065 and a pixel of 0.001, an
  // angle of 0.0065 gives 0.5, 0.006 gives 1 and 0.0075 is clamped to 0. The pixel angle must be
  // above zero.
  static float disc_coverage(float angle, float radius, float pixel_angle) {
    return std::clamp((radius - angle) / pixel_angle + 0.5f, 0.0f, 1.0f);
  }

  // Projects onto the axes equinox, pole x equinox and pole. The result is a unit vector only if
  // pole and equinox are perpendicular and of unit length, which the fixture arranges.
  glm::vec3 to_celestial(glm::vec3 d) const {
    const glm::vec3 pole = in.frame.star_pole, equinox = in.frame.star_equinox;
    return {glm::dot(d, equinox), glm::dot(d, glm::cross(pole, equinox)), glm::dot(d, pole)};
  }

  glm::vec3 sun_body(glm::vec3 d, float pixel_angle) const {
    const glm::vec3 toward = in.frame.sun_disc;
    // The chord stands in for the angle. At 0.0065 the two differ by about 1e-8, and a difference
    // of vectors keeps precision where acos near 1 loses it.
    const float angle = glm::length(d - toward);
    const float cover = disc_coverage(angle, 0.0065f, pixel_angle);
    if (cover <= 0.0f) return glm::vec3(0.0f);
    // The cosine between the surface normal and the view on a sphere. The inner min matters in the
    // half pixel outside the radius, where coverage is still above zero but the root's argument
    // would go negative.
    const float mu = std::sqrt(std::max(1.0f - sq(std::min(angle / 0.0065f, 1.0f)), 0.0f));
    const glm::vec3 k(0.55f, 0.62f, 0.72f);
    // The average of 1 - k(1 - mu) over a disc is 1 - k/3, so the division darkens the limb
    // without changing the total light. In red the centre becomes 1 / 0.817 = 1.22 and the edge
    // 0.45 / 0.817 = 0.55.
    const glm::vec3 limb = (1.0f - k * (1.0f - mu)) / (1.0f - k / 3.0f);
    return air_transmittance(toward) * in.frame.sun_color * in.frame.daylight_illuminance * 120.0f * limb * cover;
  }

  // Splits the pattern into a part that depends on the bearing from the crater, which makes the
  // streaks, and a fade along the distance, then adds a bright spot on the crater itself. Both p
  // and crater must be unit vectors.
  static float crater_rays(glm::vec3 p, glm::vec3 crater, float reach, std::uint32_t salt) {
    const float distance = std::acos(std::clamp(glm::dot(p, crater), -1.0f, 1.0f));
    // Needs a crater away from the y axis, where the cross product would vanish; the ones passed
    // in keep |y| below 0.7.
    const glm::vec3 east = glm::normalize(glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), crater));
    const glm::vec3 north = glm::cross(crater, east);
    // The tiny x offset keeps normalize from dividing by zero when p is the crater itself.
    const glm::vec2 a = glm::normalize(glm::vec2(glm::dot(p, east), glm::dot(p, north)) + glm::vec2(1e-6f, 0.0f));
    // Noise sampled on a circle instead of on an angle closes without a seam where the bearing
    // wraps.
    const glm::vec3 around(a, 0.0f);
    const float streaks = smoothstep(0.62f, 0.85f, value_noise(16.0f * around, salt)) * 0.7f +
                          smoothstep(0.6f, 0.9f, value_noise(45.0f * around, salt + 7)) * 0.45f;
    const float length = reach * mix(0.35f, 1.4f, value_noise(16.0f * around, salt + 13));
    // The second factor removes the streaks within 0.02 of the crater, where all bearings crowd
    // together; the spot added below fills that place.
    const float fade = std::exp(-distance / length) * smoothstep(0.0f, 0.02f, distance);
    return streaks * fade + std::exp(-sq(distance / 0.025f));
  }

  // Takes a unit point in the disc's frame, x right, y north and z towards the viewer. Returns the
  // albedo in x and the slope that tilts the normal in y and z, which moon_body applies.
  static glm::vec3 moon_surface(glm::vec3 p, float full) {
    // Each entry is an ellipse in degrees: centre latitude, centre longitude, half extent along
    // longitude, half extent along latitude.
    static constexpr std::array<glm::vec4, 17> maria = {{
        {18.0f, -58.0f, 22.0f, 32.0f}, {-4.0f, -43.0f, 14.0f, 16.0f}, {34.0f, -17.0f, 20.0f, 16.0f},
        {27.5f, 17.5f, 12.0f, 11.0f},  {8.0f, 30.0f, 15.0f, 12.0f},   {17.0f, 59.0f, 9.0f, 8.0f},
        {-7.0f, 52.0f, 9.0f, 13.0f},   {-15.0f, 35.0f, 6.0f, 6.0f},   {-20.0f, -15.0f, 12.0f, 9.0f},
        {-10.0f, -23.0f, 6.0f, 5.0f},  {7.5f, -30.0f, 9.0f, 7.0f},    {-24.0f, -39.0f, 7.0f, 6.5f},
        {56.0f, 0.0f, 40.0f, 5.0f},    {13.0f, 4.0f, 5.5f, 4.0f},     {2.0f, 1.0f, 5.0f, 3.5f},
        {45.0f, -31.0f, 5.0f, 4.0f},   {52.0f, -52.0f, 10.0f, 6.0f}}};
    // Latitude and longitude in degrees, zero at the disc's centre, warped by two scales of noise
    // of up to 10 and 3.5 degrees so that the ellipses get irregular outlines.
    const glm::vec2 place = glm::vec2(std::asin(std::clamp(p.y, -1.0f, 1.0f)), std::atan2(p.x, p.z)) * (180.0f / PI) +
                            20.0f * (glm::vec2(fbm(3.0f * p, 3, 5), fbm(3.0f * p, 3, 7)) - 0.5f) +
                            7.0f * (glm::vec2(fbm(9.0f * p, 3, 9), fbm(9.0f * p, 3, 10)) - 0.5f);
    const float lat = place.x, lon = place.y;
    const float shore = (value_noise(40.0f * p, 13) - 0.5f) * 0.08f;
    float dry = 1.0f;
    // Multiplying what each ellipse leaves dry makes the result independent of their order and
    // lets overlaps merge instead of darkening beyond full sea.
    for (const glm::vec4& sea : maria) {
      const float x =
          glm::length(glm::vec2((lon - sea.y) * std::cos(lat * PI / 180.0f) / sea.z, (lat - sea.x) / sea.w)) + shore;
      // Goes from 0 at the ellipse's edge, x = 1, to 1 at x = 0.86 and further in. At x = 0.93 it
      // is 0.5, and so is the factor for dry; two such ellipses together leave 0.25.
      const float t = std::clamp((x - 1.0f) / (0.86f - 1.0f), 0.0f, 1.0f);
      dry *= 1.0f - t * t * (3.0f - 2.0f * t);
    }
    // The weight 1 - dry picks highland at 0 and sea at 1; the last factor adds fine mottling to
    // both.
    float albedo = mix(0.92f + 0.16f * fbm(4.0f * p, 3, 17), 0.33f + 0.2f * fbm(8.0f * p, 4, 19), 1.0f - dry) *
                   (0.9f + 0.2f * fbm(26.0f * p, 4, 23));
    const float rays = 1.4f * crater_rays(p, {-0.1433f, -0.6859f, 0.7134f}, 0.5f, 31) +
                       0.9f * crater_rays(p, {-0.3385f, 0.1671f, 0.9260f}, 0.2f, 37) +
                       0.6f * crater_rays(p, {-0.6096f, 0.1412f, 0.7800f}, 0.14f, 41) +
                       0.8f * std::exp(-sq(std::acos(std::clamp(glm::dot(p, {-0.6748f, 0.4024f, 0.6186f}), -1.0f, 1.0f)) / 0.02f));
    // Rays are five times as strong at full moon as at phases where full is 0.
    albedo += rays * mix(0.12f, 0.6f, full);
    const float h = fbm(34.0f * p, 4, 53);
    // Forward differences of a height field towards right and north, negated so the normal leans
    // away from rising ground. The three samples must share octaves and salt, or they would not
    // belong to the same surface.
    const glm::vec2 bump = -0.6f * glm::vec2(fbm(34.0f * p + glm::vec3(0.4f, 0.0f, 0.0f), 4, 53) - h,
                                             fbm(34.0f * p + glm::vec3(0.0f, 0.4f, 0.0f), 4, 53) - h);
    return {albedo, bump};
  }

  // Shades the point of the sphere seen in direction d. The colour is already multiplied by the
  // coverage in w, and a result of zero means that the moon neither adds light nor covers anything
  // there.
  glm::vec4 moon_body(glm::vec3 d, float pixel_angle) const {
    if (in.frame.moon_radiance <= 0.0f) return glm::vec4(0.0f);
    const glm::vec3 toward = in.frame.moon_disc, sun = in.frame.sun_disc;
    const glm::vec3 offset = d - toward;
    const float cover = disc_coverage(glm::length(offset), 0.0075f, pixel_angle);
    if (cover <= 0.0f) return glm::vec4(0.0f);
    // The celestial pole made perpendicular to the view of the moon, which fixes how the surface
    // is turned on the sky. With the moon nearly at the pole too little is left to normalise, and
    // a fixed axis is taken instead.
    glm::vec3 north = in.frame.star_pole - toward * glm::dot(in.frame.star_pole, toward);
    north = glm::dot(north, north) <= 1e-8f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::normalize(north);
    const glm::vec3 right = glm::cross(toward, north);
    glm::vec2 q = glm::vec2(glm::dot(offset, right), glm::dot(offset, north)) / 0.0075f;
    // Points in the edge pixel beyond the radius are pulled back to 0.999 of it, so they shade as
    // the limb with a real z of about 0.045. The max guards the division at the centre.
    q *= std::min(1.0f, 0.999f / std::max(glm::length(q), 1e-6f));
    const float z = std::sqrt(std::max(1.0f - glm::dot(q, q), 0.0f));
    // 1 when the sun stands opposite the moon, a full moon; 0 at quarter and -1 at new.
    const float cos_phase = glm::dot(sun, -toward);
    const float full = smoothstep(0.6f, 1.0f, cos_phase);
    const glm::vec3 s = moon_surface({q, z}, full);
    // The visible half faces the viewer, hence the minus on toward. Scaling the bumps by z fades
    // them out at the limb.
    const glm::vec3 normal = glm::normalize(right * (q.x + s.y * z) + north * (q.y + s.z * z) - toward * z);
    const float mu_sun = std::max(glm::dot(normal, sun), 0.0f), mu_view = std::max(glm::dot(normal, -toward), 0.0f);
    // Equals 1 wherever sun and view meet the surface at the same angle, so a full moon looks
    // evenly bright to its edge and not like a shaded ball. The floor on the divisor covers points
    // where both cosines are zero.
    const float sunlit = 2.0f * mu_sun / std::max(mu_sun + mu_view, 1e-4f);
    // Adds a fifth at exactly full and falls off fast: at a cosine of 0.95 the power is 0.046,
    // leaving under 1%. The max keeps the base from going negative, where pow would give NaN.
    const float surge = 1.0f + 0.2f * std::pow(std::max(cos_phase, 0.0f), 60.0f);
    // Largest at new moon with 0.035, a quarter of that at quarter phase, and zero at full.
    const float earthshine = 0.035f * sq(0.5f - 0.5f * cos_phase);
    const glm::vec3 radiance = glm::vec3(1.0f, 0.94f, 0.86f) * s.x * (sunlit * surge + earthshine) *
                               in.frame.moon_radiance * air_transmittance(toward);
    return {radiance * cover, cover};
  }

  // Stars are jittered points in a cubic grid, kept where they fall near a sphere whose radius is
  // the cell count, then projected onto the sky. Everything about a star comes from its cell's
  // seed, so neighbouring pixels agree on it without any stored list. The chance is per cell,
  // before the shell test drops most points.
  glm::vec3 star_layer(glm::vec3 c, float height, float cells, float chance, float brightest, float faintest,
                       std::uint32_t salt, float pixel_angle) const {
    // Picks the 2x2x2 block whose outer faces are all at least 0.5 from the sample: a coordinate
    // of 5.2 gives cells 4 and 5, spanning 4 to 6.
    const glm::ivec3 base(glm::floor(c * cells - 0.5f));
    // A star may lie 0.15 off the shell, so keeping it within 0.35 sideways holds it inside the
    // 0.5 margin of the block. A wider reach would let stars be cut off where the block changes.
    const float reach = std::min(3.5f * pixel_angle, (0.5f - 0.15f) / cells);
    glm::vec3 sum(0.0f);
    for (std::uint32_t i = 0; i < 8; ++i) {
      // The three low bits of i are the x, y and z steps; i = 5 is (1, 0, 1).
      const glm::ivec3 cell = base + glm::ivec3(i & 1u, (i >> 1u) & 1u, i >> 2u);
      const std::uint32_t seed =
          pcg(std::uint32_t(cell.x) ^ pcg(std::uint32_t(cell.y) ^ pcg(std::uint32_t(cell.z) ^ salt)));
      // Each property has its own draw: 0 presence, 1 to 3 position, 4 magnitude, 5 temperature, 6
      // and 7 twinkling. star_points repeats draws 0 to 3, so renumbering those here must be
      // matched there.
      const auto h = [&](std::uint32_t k) { return hash_to_unit(seed + k); };
      if (h(0) > chance) continue;
      const glm::vec3 point = glm::vec3(cell) + glm::vec3(h(1), h(2), h(3));
      const float radius = glm::length(point);
      if (std::fabs(radius - cells) > 0.15f) continue;
      const float angle = glm::length(point / radius - c);
      if (angle > reach) continue;
      // The factor 3.3219 is log2(10), so this is 10 to the power of half the magnitude span.
      const float range = std::exp2((brightest - faintest) * 0.5f * 3.3219f);
      // A draw of 0 gives the brightest magnitude and 1 the faintest, with faint stars far more
      // common. For -1 to 2.5 the range is 0.0178, and a middling draw of 0.5 already gives 2.5 +
      // 2 log10(0.509) = 1.91.
      const float magnitude = faintest + 2.0f * std::log2(mix(range, 1.0f, h(4))) * 0.30103f;
      // This is 10^(-0.16 m), a gentler fall than the astronomical 10^(-0.4 m): magnitude -1 gives
      // 1.45 and 2.5 gives 0.40.
      const float brightness = std::exp2(-magnitude * 0.16f * 3.3219f);
      const float t = h(5);
      const float kelvin = t > 0.85f ? mix(9000.0f, 25000.0f, (t - 0.85f) / 0.15f) : mix(3200.0f, 7500.0f, t / 0.85f);
      const float rate = mix(5.0f, 11.0f, h(6)), phase = h(7) * TAU;
      // Stars low in the sky flicker most, by up to 0.4, settling to 0.1 from a height of 0.6. The
      // two sine weights below add up to 1, so the factor stays positive.
      const float strength = mix(0.4f, 0.1f, smoothstep(0.0f, 0.6f, height));
      const float time = in.frame.time;
      const float twinkle =
          1.0f + strength * (0.6f * std::sin(time * rate + phase) + 0.4f * std::sin(time * rate * 2.3f + phase * 1.7f));
      // Brighter stars spread a little wider. At brightness 1 the spread is 1.05 pixels, so at the
      // reach of 3.5 pixels the Gaussian is down to about 1.5e-5 and its cut-off does not show.
      const float spread = pixel_angle * (0.7f + 0.35f * std::sqrt(brightness));
      sum += star_color(kelvin) * brightness * twinkle * std::exp(-angle * angle / (spread * spread));
    }
    return sum;
  }

  glm::vec3 night_sky_bodies(glm::vec3 d, float pixel_angle) const {
    // This cut is separate from the horizon factor: from a high viewpoint the horizon dips below
    // -0.02, and the air alone would still let stars through there.
    if (in.frame.stars <= 0.0f || d.y < -0.02f) return glm::vec3(0.0f);
    const glm::vec3 c = to_celestial(d);
    const glm::vec4 baked = milky_way_map.sample(celestial_uv(c), true);
    // Undoes the map's encoding, which stores the root of a quarter of the colour: a stored 0.5 is
    // 0.25 * 4 = 1. The density in w is stored as it is.
    const glm::vec4 galaxy(glm::vec3(baked) * glm::vec3(baked) * 4.0f, baked.w);
    // The magnitude bands meet at 2.5 and 4.5, and each layer has its own salt so their patterns
    // differ. Only the faintest layer follows the band: a density of 0.5 raises its chance from
    // 0.6 to 0.81, and the min holds it at 1 for densities close to 1.
    const glm::vec3 stars = star_layer(c, d.y, 12, 0.28f, -1.0f, 2.5f, 1, pixel_angle) +
                            star_layer(c, d.y, 28, 0.85f, 2.5f, 4.5f, 2, pixel_angle) +
                            star_layer(c, d.y, 60, std::min(0.6f * (1.0f + 0.7f * galaxy.w), 1.0f), 4.5f, 6.5f, 3,
                                       pixel_angle);
    return (stars + glm::vec3(galaxy) * 0.05f) * in.frame.stars * air_transmittance(d);
  }
};

// ---- Fixture ----

// A night sky at 45 degrees north: the transmittance table varies, so the
// air's colour shows; a small Milky Way map stands in for the baked one.
EnvironmentData night_inputs() {
  EnvironmentData in;
  in.transmittance = Image::filled(8, 4, 1, glm::vec4(0.0f));
  // Every colour falls along x by its own amount, and green also rises with y, so a lookup in the
  // wrong column or row changes the result.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      in.transmittance.at(x, y) = {0.95f - 0.1f * x, 0.9f - 0.11f * x + 0.01f * y, 0.85f - 0.1f * x, 1.0f};
  in.frame.camera_position = {0.0f, 30.0f, 0.0f};
  in.frame.sun_color = {1.0f, 0.95f, 0.9f};
  in.frame.daylight_illuminance = 14.0f;
  in.frame.stars = 0.028f;
  in.frame.moon_radiance = 0.034f;
  in.frame.star_pole = glm::normalize(glm::vec3(0.0f, 0.7071f, -0.7071f));
  // Crossing with the pole makes the equinox perpendicular to it, as to_celestial requires.
  in.frame.star_equinox = glm::normalize(glm::cross(glm::vec3(0.3f, 0.1f, 0.9f), in.frame.star_pole));
  in.frame.time = 12.5f;
  in.frame.moon_disc = glm::normalize(glm::vec3(0.3f, 0.6f, 0.5f));
  in.frame.sun_disc = glm::normalize(glm::vec3(-0.5f, -0.4f, -0.3f));
  return in;
}

// Holds values in the baked map's encoded form. Red repeats every five columns while blue and the
// density grow by row, so a mistaken lookup, or a density that never reaches the star chance,
// makes the comparison fail.
Image small_milky_way() {
  Image map = Image::filled(16, 8, 1, glm::vec4(0.0f));
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) map.at(x, y) = {0.05f * float(x % 5), 0.1f, 0.04f * float(y), 0.1f * float(y)};
  return map;
}

// Keeps the texture and its view beside the bind group made from them, so they last as long as the
// group is used.
struct BodiesProbe {
  webgpu::Texture map;
  webgpu::TextureView view;
  testing::ProbeGroup group;
};

BodiesProbe bodies_probe(const gpu::GpuContext& context, const Image& map) {
  BodiesProbe p;
  p.map = map.upload(context, "milky way");
  p.view = testing::view_of(p.map, false);
  p.group.layout = vg::LayoutEntries(WGPUShaderStage_Compute).texture(WGPUTextureSampleType_Float).finish(context, "bodies");
  const std::array<gpu::Resource, 1> resources = {gpu::Resource::of(p.view)};
  p.group.group = gpu::bind_group(context, "bodies", p.group.layout, resources);
  return p;
}

// The body must write out[0] to out[count - 1]; the map's declaration has to match the single
// texture entry of the layout in bodies_probe.
testing::Probe bodies(const std::string& body, std::size_t count) {
  testing::Probe probe;
  probe.includes = {"sky/bodies.wgsl"};
  probe.declarations = "@group(0) @binding(0) var milky_way_tex: texture_2d<f32>;\n";
  probe.body = body;
  probe.count = count;
  return probe;
}

// Sets up the map, group and probe anew on each call. The moon test, which runs one body over
// several inputs, holds on to its probe instead.
std::vector<glm::vec4> run_bodies(const gpu::GpuContext& context, const EnvironmentData& in, const Image& map,
                                  const std::string& body, std::size_t count) {
  const BodiesProbe p = bodies_probe(context, map);
  return testing::run_environment_probe(context, in, bodies(body, count), p.group);
}

// A direction at a small angle from `toward`, in the plane with `side`.
glm::vec3 beside(glm::vec3 toward, float angle, glm::vec3 side = {0.0f, 1.0f, 0.0f}) {
  // Removes from side its part along toward, leaving a perpendicular direction to turn into. Side
  // must not be parallel to toward.
  const glm::vec3 across = glm::normalize(side - toward * glm::dot(side, toward));
  return glm::normalize(toward * std::cos(angle) + across * std::sin(angle));
}

// ---- Tests ----

TEST(SkyBodiesGpu, SunDiscCoverageAndLimb) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  EnvironmentData in = night_inputs();
  // The fixture's sun is below the horizon, where the air would turn both results black and the
  // comparison would show nothing.
  in.frame.sun_disc = glm::normalize(glm::vec3(0.2f, 0.3f, -0.9f));
  const Image map = small_milky_way();
  const Bodies cpu{in, map};
  const float pixel = 0.001f;
  // Chord lengths equal to the angle: the direction is placed by its chord.
  const auto at_chord = [&](float chord) { return beside(in.frame.sun_disc, 2.0f * std::asin(chord / 2.0f)); };
  // With a pixel of 0.001 these have coverages of 1, 1, 0.5, 0.2 and 0: the middle, inside, the
  // edge itself, the outer half of the edge pixel and just past it.
  const float chords[] = {0.0f, 0.003f, 0.0065f, 0.0068f, 0.0080f};
  std::string body;
  for (std::size_t i = 0; i < std::size(chords); ++i) {
    body += fmt::format("out[{}] = vec4f(sun_body({}, {}), 0.0);\n", i, wgsl(at_chord(chords[i])), wgsl(pixel));
  }
  // One more output after the chords, so the count passed below is their number plus one.
  body += fmt::format("out[{}] = vec4f(disc_coverage(0.0065, 0.0065, 0.001), disc_coverage(0.0, 0.0065, 0.001), "
                      "disc_coverage(0.0075, 0.0065, 0.001), 0.0);\n",
                      std::size(chords));
  const auto got = run_bodies(context, in, map, body, std::size(chords) + 1);
  ASSERT_EQ(got.size(), std::size(chords) + 1);
  for (std::size_t i = 0; i < std::size(chords); ++i) {
    testing::expect_near(got[i], glm::vec4(cpu.sun_body(at_chord(chords[i]), pixel), 0.0f), 2e-3f, 1e-4f,
                         fmt::format("chord {}", chords[i]));
  }
  // At the centre the limb factor is 1 / (1 - k / 3) per channel.
  const glm::vec3 full = cpu.air_transmittance(in.frame.sun_disc) * in.frame.sun_color * 14.0f * 120.0f;
  // At the centre mu and the coverage are both 1, which reduces the limb formula to this and
  // checks the shader without going through sun_body's C++ twin.
  testing::expect_near(got[0], glm::vec4(full / (1.0f - glm::vec3(0.55f, 0.62f, 0.72f) / 3.0f), 0.0f), 3e-3f, 0.0f,
                       "centre");
  EXPECT_EQ(glm::vec3(got[4]), glm::vec3(0.0f)) << "beyond the edge's pixel";
  EXPECT_EQ(got[5], glm::vec4(0.5f, 1.0f, 0.0f, 0.0f)) << "half covered at the edge";
}

TEST(SkyBodiesGpu, MoonFollowsItsPhaseAndIsAbsentWithoutRadiance) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const Image map = small_milky_way();
  struct Phase {
    const char* name;
    float cos_phase;
  };
  // For full, the cosine 1 gives an angle of 0, so the sun is set to the reverse of the moon's
  // direction and moon_body finds a cos_phase of 1 again. For new, the angle of PI puts the sun in
  // the moon's own direction.
  const Phase phases[] = {{"full", 1.0f}, {"gibbous", 0.5f}, {"quarter", 0.0f}, {"crescent", -0.7f}, {"new", -1.0f}};
  // Points across the disc: centre, near the limb on four sides, and the
  // edge pixel; the same for every phase, which moves only the sun.
  const float offsets[][2] = {{0.0f, 0.0f}, {0.006f, 0.0f}, {-0.006f, 0.0f}, {0.0f, 0.005f}, {0.002f, -0.0065f}};
  const EnvironmentData base = night_inputs();
  const glm::vec3 moon = base.frame.moon_disc;
  const glm::vec3 north = glm::normalize(base.frame.star_pole - moon * glm::dot(base.frame.star_pole, moon));
  const glm::vec3 right = glm::cross(moon, north);
  std::vector<glm::vec3> directions;
  for (const auto& o : offsets) directions.push_back(glm::normalize(moon + right * o[0] + north * o[1]));
  std::string body;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    body += fmt::format("out[{}] = moon_body({}, 0.0005);\n", i, wgsl(directions[i]));
  }
  // Built once outside the loop: the directions are fixed in the shader text, and a phase changes
  // nothing but the frame data handed to run.
  const BodiesProbe group = bodies_probe(context, map);
  const testing::EnvironmentProbe probe(context, bodies(body, directions.size()), group.group.layout);
  for (const Phase& ph : phases) {
    SCOPED_TRACE(ph.name);
    EnvironmentData in = base;
    // The sun at that phase angle from the moon's far side.
    in.frame.sun_disc = -beside(moon, std::acos(ph.cos_phase), glm::vec3(1.0f, 0.0f, 0.0f));
    const Bodies cpu{in, map};
    const auto got = probe.run(in, group.group.group);
    ASSERT_EQ(got.size(), directions.size());
    for (std::size_t i = 0; i < directions.size(); ++i) {
      testing::expect_near(got[i], cpu.moon_body(directions[i], 0.0005f), 5e-3f, 1e-6f, fmt::format("point {}", i));
    }
    // At the centre the coverage ramp gives 0.0075 / 0.0005 + 0.5, far above 1, so it is clamped
    // to full at every phase.
    EXPECT_FLOAT_EQ(got[0].w, 1.0f);
    if (ph.cos_phase == 1.0f) {
      // Fully lit: the centre faces the sun and the view alike, with the surge.
      EXPECT_GT(got[0].x, 0.5f * 0.034f);
    }
    if (ph.cos_phase == -1.0f) {
      // Only earthshine: 0.035 of the albedo's light.
      EXPECT_LT(got[0].x, 0.035f * 1.5f * 0.034f);
      EXPECT_GT(got[0].x, 0.0f);
    }
  }

  // Without radiance no moon is drawn, and the stars behind it still show.
  EnvironmentData dark = night_inputs();
  dark.frame.moon_radiance = 0.0f;
  const glm::vec3 at_moon = dark.frame.moon_disc;
  const std::string dark_body = fmt::format(
      "out[0] = moon_body({0}, 0.01);\nout[1] = vec4f(sky_bodies({0}, 0.01), 0.0);\n"
      "out[2] = vec4f(night_sky_bodies({0}, 0.01), 0.0);",
      wgsl(at_moon));
  const auto got = run_bodies(context, dark, map, dark_body, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], glm::vec4(0.0f));
  EXPECT_GT(got[2].x, 0.0f) << "the Milky Way's glow at least";
  // Compares the shader's combined function with its night sky part, since a leftover moon
  // coverage would dim the stars behind it.
  testing::expect_near(got[1], got[2], 1e-5f, 1e-9f, "the bodies are the night sky alone");
}

// The directions at which the C++ field places a star of a layer, near the
// start of a search from the given celestial directions.
std::vector<glm::vec3> star_points(float cells, float chance, std::uint32_t salt, std::size_t wanted) {
  // Walks the grid with the seeds and draws of star_layer. The strides in x and y spread the finds
  // out, z starts at 0 so they come from the pole's side, and each loop tests the count so that
  // all three end once enough are found.
  std::vector<glm::vec3> found;
  for (int x = -int(cells); x <= int(cells) && found.size() < wanted; x += 3)
    for (int y = -int(cells); y <= int(cells) && found.size() < wanted; y += 2)
      for (int z = 0; z <= int(cells) && found.size() < wanted; ++z) {
        const glm::ivec3 cell(x, y, z);
        const std::uint32_t seed =
            pcg(std::uint32_t(cell.x) ^ pcg(std::uint32_t(cell.y) ^ pcg(std::uint32_t(cell.z) ^ salt)));
        if (hash_to_unit(seed) > chance) continue;
        const glm::vec3 point =
            glm::vec3(cell) + glm::vec3(hash_to_unit(seed + 1), hash_to_unit(seed + 2), hash_to_unit(seed + 3));
        // Tighter than the 0.15 of star_layer, so a point found here passes the shell test there
        // despite rounding.
        if (std::fabs(glm::length(point) - cells) > 0.1f) continue;
        found.push_back(glm::normalize(point));
      }
  return found;
}

TEST(SkyBodiesGpu, StarsTheirColoursAndNoneBelowTheHorizon) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  EnvironmentData in = night_inputs();
  // High up, where the horizon dips well below -0.02.
  in.frame.camera_position.y = 5000.0f;
  const Image map = small_milky_way();
  const Bodies cpu{in, map};
  const glm::vec3 pole = in.frame.star_pole, equinox = in.frame.star_equinox;
  // Together with to_world this is the inverse of to_celestial: the celestial y axis is pole x
  // equinox in both, and a change of sign in one would send the search to the wrong stars.
  const glm::vec3 six_hours = glm::cross(pole, equinox);
  const auto to_world = [&](glm::vec3 c) { return glm::normalize(equinox * c.x + six_hours * c.y + pole * c.z); };

  // Bright stars of the first layer, seen above the horizon.
  std::vector<glm::vec3> directions;
  // Forty candidates are searched since those near or below the horizon are dropped; the first six
  // that remain are used, and the test needs at least three.
  for (const glm::vec3& c : star_points(12.0f, 0.28f, 1, 40)) {
    const glm::vec3 d = to_world(c);
    if (d.y > 0.05f && directions.size() < 6) directions.push_back(d);
  }
  ASSERT_GE(directions.size(), 3u);
  // A direction a little away from a star, and plain sky.
  directions.push_back(beside(directions[0], 0.0015f));
  // This goes last on purpose: the checks below find plain sky at n - 1 and the direction beside
  // the first star at n - 2.
  directions.push_back(glm::normalize(glm::vec3(0.1f, 0.8f, 0.3f)));
  const float pixel = 0.002f;
  std::string body;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    body += fmt::format("out[{}] = vec4f(night_sky_bodies({}, {}), 0.0);\n", i, wgsl(directions[i]), wgsl(pixel));
  }
  // None below -0.02, whatever lies there; the sun and moon still go
  // through the air (nothing below the horizon's dip).
  const glm::vec3 below = glm::normalize(glm::vec3(0.6f, -0.021f, 0.8f));
  const glm::vec3 just_above = glm::normalize(glm::vec3(0.6f, -0.019f, 0.8f));
  // Output layout from here: n is below the cut, n + 1 just above it, n + 2 the air below the
  // horizon, and the star colours start at n + 3.
  const std::size_t n = directions.size();
  body += fmt::format("out[{}] = vec4f(night_sky_bodies({}, 0.05), 0.0);\n", n, wgsl(below));
  body += fmt::format("out[{}] = vec4f(night_sky_bodies({}, 0.05), 0.0);\n", n + 1, wgsl(just_above));
  body += fmt::format("out[{}] = vec4f(air_transmittance(vec3f(0.0, -0.3, 0.95)), 0.0);\n", n + 2);
  const float kelvins[] = {3200.0f, 5800.0f, 9000.0f, 25000.0f};
  for (std::size_t i = 0; i < std::size(kelvins); ++i) {
    body += fmt::format("out[{}] = vec4f(star_color({}), 0.0);\n", n + 3 + i, wgsl(kelvins[i]));
  }
  const auto got = run_bodies(context, in, map, body, n + 3 + std::size(kelvins));
  ASSERT_EQ(got.size(), n + 3 + std::size(kelvins));

  for (std::size_t i = 0; i < n; ++i) {
    testing::expect_near(got[i], glm::vec4(cpu.night_sky_bodies(directions[i], pixel), 0.0f), 5e-3f, 1e-7f,
                         fmt::format("direction {}", i));
  }
  // A star's centre outshines the plain sky, and falls off a pixel away.
  EXPECT_GT(got[0].x, 5.0f * got[n - 1].x);
  EXPECT_LT(got[n - 2].x, got[0].x);
  EXPECT_EQ(glm::vec3(got[n]), glm::vec3(0.0f));
  EXPECT_GT(got[n + 1].x, 0.0f) << "the Milky Way's glow just above -0.02";
  EXPECT_EQ(glm::vec3(got[n + 2]), glm::vec3(0.0f));

  for (std::size_t i = 0; i < std::size(kelvins); ++i) {
    SCOPED_TRACE(kelvins[i]);
    const glm::vec3 c(got[n + 3 + i]);
    testing::expect_near(glm::vec4(c, 0.0f), glm::vec4(star_color(kelvins[i]), 0.0f), 1e-4f, 1e-5f, "star colour");
    EXPECT_NEAR(luminance(c), 1.0f, 1e-4f);
  }
  // Output n + 3 is the 3200 K colour and n + 6 the 25000 K one, so reordering the temperatures
  // breaks these two checks.
  EXPECT_GT(got[n + 3].x, got[n + 3].z) << "cool stars are red";
  EXPECT_LT(got[n + 6].x, got[n + 6].z) << "hot stars are blue";
}

TEST(SkyBodiesGpu, MilkyWayMapHoldsThePatternWithinAnEightBitStep) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const auto environment = environment::bind_group_layout(context);
  const lighting::DeferredPipeline deferred = lighting::build_deferred_pipeline(context, environment);
  const glm::uvec2 size(lighting::MILKY_WAY_WIDTH, lighting::MILKY_WAY_HEIGHT);
  // Converting to unsigned drops the fraction, which gives the texel that contains the direction.
  const auto texel_of = [&](glm::vec3 c) { return glm::uvec2(celestial_uv(c) * glm::vec2(size)); };
  struct Place {
    const char* name;
    glm::uvec2 at;
  };
  // The order matters at the end of the test, which takes entry 0 as the bright centre and entry 3
  // as the dark pole.
  const Place places[] = {
      {"the galactic centre", texel_of({-0.0548756f, -0.8734371f, -0.4838350f})},
      {"the disc at longitude 90", texel_of({0.4941094f, -0.4448296f, 0.7469822f})},
      {"the rift", texel_of(glm::normalize(glm::vec3(-0.0548756f, -0.8734371f, -0.4838350f) +
                                           0.5f * glm::vec3(0.4941094f, -0.4448296f, 0.7469822f)))},
      {"the galactic pole", texel_of({-0.8676661f, -0.1980764f, 0.4559838f})},
      {"the first texel", {0, 0}},
      {"the last texel", {size.x - 1, size.y - 1}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    const Image got = render::testing::read_image(context, deferred.milky_way.view.get(), false,
                                                   glm::uvec3(p.at, 0), glm::uvec3(2, 2, 1));
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) {
        // The window at the last texel would run past the map, so its expected texels are held at
        // the last row and column.
        const glm::uvec2 t = glm::min(p.at + glm::uvec2(x, y), size - 1u);
        // The half texel evaluates the pattern at the texel's centre; without it the fine grain
        // would be compared at a shifted place.
        const glm::vec4 galaxy = milky_way(celestial_direction((glm::vec2(t) + 0.5f) / glm::vec2(size)));
        // The encoding that night_sky_bodies reverses: a colour of 1 becomes 0.5, and anything
        // above 4 is clamped. The root gives dark parts of the band more of the 8-bit steps.
        const glm::vec4 want(glm::sqrt(glm::clamp(glm::vec3(galaxy) / 4.0f, 0.0f, 1.0f)),
                             std::clamp(galaxy.w, 0.0f, 1.0f));
        const glm::vec4 texel = got.texels[y * 2 + x];
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(texel[c], want[c], 1.01f / 255.0f) << t.x << ", " << t.y << " " << c;
      }
  }
  // The centre glows; the pole is dark.
  const Image centre = render::testing::read_image(context, deferred.milky_way.view.get(), false,
                                                    glm::uvec3(places[0].at, 0), glm::uvec3(1));
  const Image pole = render::testing::read_image(context, deferred.milky_way.view.get(), false,
                                                  glm::uvec3(places[3].at, 0), glm::uvec3(1));
  // Stored values are compared, so 0.3 stands for a decoded red of 4 * 0.09 = 0.36. At the pole
  // the latitude is many band widths away and both Gaussians are practically zero.
  EXPECT_GT(centre.texels[0].x, 0.3f);
  EXPECT_LT(pole.texels[0].x, 0.02f);
}

}  // namespace
}  // namespace tarnwick::render
