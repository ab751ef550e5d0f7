// The sky's look-up tables: texels read back against the tests' own
// evaluation of the atmosphere's integrals (within half-float precision and
// what a different order of float operations gives), and what
// dispatch_luts records over successive calls.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "environment_testing.h"
#include "pass_log.h"
#include "sky_reference.h"
#include "tarnwick/render/sky/mod.h"

namespace tarnwick::render {
namespace {

using namespace reference;
using testing::Image;

// ---- The model, evaluated as the tables' builders do ----

struct Medium {
  // Scattering and extinction per kilometre, the unit of the radii. Mie scattering is the same in
  // all three channels, so one float holds it.
  glm::vec3 rayleigh;
  float mie;
  glm::vec3 extinction;
};

// Heights below zero count as zero, since a sample beside the ground can round to just under its
// radius. Ozone is a tent around 25 km: full there, half at 17.5, nothing below 10 or above 40.
Medium medium_at(float height) {
  const float h = std::max(height, 0.0f);
  const glm::vec3 rayleigh = glm::vec3(5.802e-3f, 13.558e-3f, 33.1e-3f) * std::exp(-h / 8.0f);
  const float density = std::exp(-h / 1.6f);
  const float mie = 14.0e-3f * density;
  const glm::vec3 ozone = glm::vec3(0.650e-3f, 1.881e-3f, 0.085e-3f) * std::max(0.0f, 1.0f - std::fabs(h - 25.0f) / 15.0f);
  // Mie absorption and ozone go into extinction alone. Callers must therefore take scattering from
  // rayleigh plus mie, never from extinction.
  return {rayleigh, mie, rayleigh + (mie + 4.40e-3f * density) + ozone};
}

float rayleigh_phase(float c) { return 3.0f * (1.0f + c * c) / (16.0f * PI); }

// The lobe points strongly forward. With g = 0.8, d is 0.04 at c = 1 and 3.24 at c = -1, so light
// scattered straight on is 729 times that sent straight back. d never reaches zero for a cosine in
// range.
float mie_phase(float c) {
  const float g = 0.8f, g2 = g * g;
  const float k = 3.0f / (8.0f * PI) * (1.0f - g2) / (2.0f + g2);
  const float d = 1.0f + g2 - 2.0f * g * c;
  return k * (1.0f + c * c) / (d * std::sqrt(d));
}

// Distance to the first crossing ahead of the origin, or -1 when there is none. The direction must
// have unit length, because the quadratic's leading factor is left out. From inside the sphere the
// near root is negative, so the far one, the way out, is returned.
float ray_sphere(glm::vec3 origin, glm::vec3 direction, float radius) {
  const float b = glm::dot(origin, direction);
  const float c = glm::dot(origin, origin) - radius * radius;
  const float disc = b * b - c;
  if (disc < 0.0f) return -1.0f;
  const float s = std::sqrt(disc);
  if (-b - s > 0.0f) return -b - s;
  if (-b + s > 0.0f) return -b + s;
  return -1.0f;
}

struct End {
  float t;
  bool ground;
};

// The ground is tried first: a ray that strikes the planet would also cross the top sphere on the
// far side, and would otherwise be marched straight through the rock.
End ray_end(glm::vec3 origin, glm::vec3 direction) {
  const float ground = ray_sphere(origin, direction, GROUND_RADIUS);
  if (ground > 0.0f) return {ground, true};
  return {ray_sphere(origin, direction, TOP_RADIUS), false};
}

// Sums extinction at the midpoints of 40 equal steps. The planet's centre is the origin and the
// air depends on height alone, so a ray in the xy plane stands for every azimuth.
glm::vec3 transmittance_to_top(float r, float mu) {
  const glm::vec3 origin(0.0f, r, 0.0f);
  const glm::vec3 direction(std::sqrt(std::max(1.0f - mu * mu, 0.0f)), mu, 0.0f);
  if (ray_sphere(origin, direction, GROUND_RADIUS) > 0.0f) return glm::vec3(0.0f);
  const float span = ray_sphere(origin, direction, TOP_RADIUS);
  glm::vec3 depth(0.0f);
  if (span > 0.0f) {
    const float dt = span / 40.0f;
    for (int i = 0; i < 40; ++i) {
      depth += medium_at(glm::length(origin + direction * ((float(i) + 0.5f) * dt)) - GROUND_RADIUS).extinction * dt;
    }
  }
  return glm::exp(-depth);
}

// The tables the later builders read, as the GPU left them.
struct Tables {
  // multi_scatter_texel reads only the transmittance image, while sky_view_texel reads both.
  // Starting from the GPU's own texels keeps an earlier table's rounding out of the comparison for
  // a later one.
  Image transmittance, multi_scatter;

  // Up is p / r, taken at the sample and not at the viewer, so the sun's angle changes along a
  // long ray as the ground curves away.
  glm::vec3 light_transmittance(glm::vec3 p, glm::vec3 light) const {
    const float r = glm::length(p);
    return glm::vec3(transmittance.sample(transmittance_uv(r, glm::dot(p / r, light))));
  }

  // A diffuse ground that reflects 0.3 of the light reaching it. The clamp leaves the side turned
  // from the sun black instead of negative.
  glm::vec3 ground_light(glm::vec3 p, glm::vec3 light) const {
    return light_transmittance(p, light) * std::max(glm::dot(glm::normalize(p), light), 0.0f) * glm::vec3(0.3f) / PI;
  }

  glm::vec3 multi_scatter_texel(glm::vec2 uv) const {
    const float cos_sun = 2.0f * uv.x - 1.0f;
    // The 0.01 km inset keeps the origin clear of both spheres, where a crossing distance of about
    // zero would be lost to rounding.
    const glm::vec3 origin(0.0f, mix(GROUND_RADIUS + 0.01f, TOP_RADIUS - 0.01f, uv.y), 0.0f);
    const glm::vec3 sun(std::sqrt(std::max(1.0f - cos_sun * cos_sun, 0.0f)), cos_sun, 0.0f);
    glm::vec3 radiance(0.0f), transfer(0.0f);
    for (int a = 0; a < 8; ++a)
      for (int b = 0; b < 8; ++b) {
        // Even steps in the cosine, from 0.875 down to -0.875, give each of the 64 directions the
        // same solid angle, which is why a plain division by 64 averages them.
        const float cos_theta = 1.0f - 2.0f * (float(a) + 0.5f) / 8.0f;
        const float phi = TAU * (float(b) + 0.5f) / 8.0f;
        const float sin_theta = std::sqrt(std::max(1.0f - cos_theta * cos_theta, 0.0f));
        const glm::vec3 direction(sin_theta * std::cos(phi), cos_theta, sin_theta * std::sin(phi));
        const End end = ray_end(origin, direction);
        if (end.t <= 0.0f) continue;
        const float dt = end.t / 20.0f;
        glm::vec3 through(1.0f);
        for (int i = 0; i < 20; ++i) {
          const glm::vec3 p = origin + direction * ((float(i) + 0.5f) * dt);
          const Medium m = medium_at(glm::length(p) - GROUND_RADIUS);
          const glm::vec3 scattering = m.rayleigh + m.mie;
          const glm::vec3 step = glm::exp(-m.extinction * dt);
          // The exact integral of the fading light over a step of constant medium, closer than
          // multiplying by dt where the air is dense. through is multiplied by step only
          // afterwards, since this term already covers the loss inside the step.
          const glm::vec3 integrate = (1.0f - step) / m.extinction;
          radiance += through * scattering * light_transmittance(p, sun) / (4.0f * PI) * integrate;
          transfer += through * scattering * integrate;
          through *= step;
        }
        if (end.ground) radiance += through * ground_light(origin + direction * end.t, sun);
      }
    // transfer / 64 is the share of light that scatters again, so the further bounces form a
    // geometric series: a share of 0.5 doubles the radiance. The share has to stay below one.
    return (radiance / 64.0f) / (1.0f - transfer / 64.0f);
  }

  glm::vec3 sky_view_texel(glm::vec2 uv, glm::vec3 sun, float viewer_radius) const {
    const glm::vec3 direction = sky_view_direction(uv);
    const glm::vec3 origin(0.0f, viewer_radius, 0.0f);
    const End end = ray_end(origin, direction);
    const float c = glm::dot(direction, sun);
    glm::vec3 radiance(0.0f), through(1.0f);
    float previous = 0.0f;
    for (int i = 0; i < 32; ++i) {
      const float f = (float(i) + 0.5f) / 32.0f;
      // Squaring f crowds the samples near the viewer, where the air is densest for a camera close
      // to the ground. The first lies at about 0.0002 of the ray's length and the second at
      // 0.0022.
      const float t = f * f * end.t;
      const float dt = t - previous;
      previous = t;
      const glm::vec3 p = origin + direction * t;
      const float r = glm::length(p);
      const Medium m = medium_at(r - GROUND_RADIUS);
      const glm::vec3 single = m.rayleigh * rayleigh_phase(c) + m.mie * mie_phase(c);
      // Follows the table's axes in multi_scatter_texel: the sun's cosine across, so a level sun
      // reads at 0.5, and height up. No phase function is applied to the result, as the table
      // already assumes even scattering.
      const glm::vec2 multi_uv(glm::dot(p / r, sun) * 0.5f + 0.5f, (r - GROUND_RADIUS) / (TOP_RADIUS - GROUND_RADIUS));
      const glm::vec3 multi = glm::vec3(multi_scatter.sample(multi_uv)) * (m.rayleigh + m.mie);
      const glm::vec3 step = glm::exp(-m.extinction * dt);
      const glm::vec3 integrate = (1.0f - step) / m.extinction;
      radiance += through * (single * light_transmittance(p, sun) + multi) * integrate;
      through *= step;
    }
    if (end.ground) radiance += through * ground_light(origin + direction * end.t, sun);
    return radiance;
  }
};

glm::vec2 centre(glm::uvec2 texel, glm::uvec2 size) { return (glm::vec2(texel) + 0.5f) / glm::vec2(size); }

// The small absolute term matters where a channel is close to zero and a relative bound would
// allow nearly no error. Alpha must be exactly one.
void expect_texel(glm::vec4 got, glm::vec3 want, float relative, const std::string& what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], relative * std::fabs(want[c]) + 2e-6f) << what << " " << c;
  EXPECT_EQ(got.w, 1.0f) << what;
}

// Each call gets its own encoder and is submitted at once. What carries over from call to call
// lives in luts.
void record(sky::SkyLuts& luts, const gpu::GpuContext& context, glm::vec3 light, float height) {
  const auto commands = render::testing::encoder(context);
  sky::dispatch_luts(luts, context, commands, light, height);
  render::testing::submit(context, commands);
}

TEST(SkyLutsGpu, TablesHoldTheAtmosphereIntegrals) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  sky::SkyLuts luts = sky::build_luts(context);
  const glm::vec3 sun = glm::normalize(glm::vec3(0.4f, 0.35f, -0.6f));
  const float height = 250.0f;
  record(luts, context, sun, height);
  const Tables tables{render::testing::read_image(context, luts.transmittance),
                      render::testing::read_image(context, luts.multi_scatter)};
  const Image view = render::testing::read_image(context, luts.sky_view);
  // Checked before any texel is read, since the coordinates below assume this size.
  ASSERT_EQ(view.texels.size(), std::size_t{256} * 144);

  struct Texel {
    const char* name;
    glm::uvec2 at;
  };
  const glm::uvec2 t_size(256, 64);
  // Column 0 holds the shortest way out, straight up, and column 255 the longest, past the
  // horizon. Rows climb from the ground to the top; row 63 is about 98.5 km up.
  const Texel transmittance[] = {
      {"grazing the ground at the horizon", {255, 0}},
      {"up from near the ground", {0, 0}},
      {"upward from high up", {2, 63}},
      {"middle", {128, 32}},
      {"low and level from halfway up", {250, 40}},
  };
  for (const Texel& t : transmittance) {
    const glm::vec2 params = transmittance_params(centre(t.at, t_size));
    expect_texel(tables.transmittance.texel(int(t.at.x), int(t.at.y), 0), transmittance_to_top(params.x, params.y),
                 2e-3f, t.name);
  }
  // These two bounds don't use the reference, so they still catch a mistake made alike in the
  // shader and in the C++ above.
  EXPECT_GT(tables.transmittance.texel(2, 63, 0).x, 0.99f) << "little air above the top row";
  EXPECT_LT(tables.transmittance.texel(255, 0, 0).z, 1e-3f) << "the whole atmosphere along the ground";

  const Texel multi[] = {{"sun overhead, ground", {31, 0}}, {"sun below, mid height", {3, 16}},
                         {"sun at the horizon, top", {16, 31}}, {"low sun, low down", {20, 4}}};
  for (const Texel& t : multi) {
    expect_texel(tables.multi_scatter.texel(int(t.at.x), int(t.at.y), 0),
                 tables.multi_scatter_texel(centre(t.at, {32, 32})), 5e-3f, t.name);
  }

  // Rows 70 and 74 straddle level, at about 0.04 degrees above and 0.11 below. From 250 m the
  // ground starts some 0.5 degrees down, so row 74 still looks through air alone.
  const Texel sky[] = {{"zenith", {10, 0}}, {"towards the sun", {0, 0}}, {"just above level", {40, 70}},
                       {"just below level", {40, 74}}, {"lit ground below", {200, 120}}, {"nadir", {128, 143}}};
  const float radius = sky::viewer_radius(height);
  // Taken by value so the entry for the sun can be given its real texel. The cast truncates to the
  // texel holding the sun's direction, and the reference is then evaluated at that texel's centre.
  for (Texel t : sky) {
    if (std::string(t.name) == "towards the sun") {
      const glm::vec2 uv = sky_view_uv(sun);
      t.at = glm::uvec2(glm::vec2(uv.x * 256.0f, uv.y * 144.0f));
    }
    expect_texel(view.texel(int(t.at.x), int(t.at.y), 0), tables.sky_view_texel(centre(t.at, {256, 144}), sun, radius),
                 5e-3f, t.name);
  }
  // Below the horizon the lit ground, not black.
  EXPECT_GT(view.texel(200, 120, 0).x, 1e-3f);
  // Ties the brightness check to the ground: row 120 looks about 41 degrees down, a sine near
  // -0.65. A changed mapping would fail here instead of quietly testing sky.
  EXPECT_LT(sky_view_direction(centre({200, 120}, {256, 144})).y, -0.5f);
  EXPECT_TRUE(errors.take().empty());
}

// The optical depth through the planet is taken as 1e9: nothing gets through.
TEST(SkyLutsGpu, RaysIntoTheGroundLetNothingThrough) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  testing::Probe probe;
  probe.includes = {"sky/luts.wgsl"};
  probe.body =
      "out[0] = vec4f(transmittance_to_top(6360.5, -0.3), 1.0);\n"
      "out[1] = vec4f(transmittance_to_top(6400.0, -0.5), 1.0);\n"
      "out[2] = vec4f(transmittance_to_top(6400.0, 0.2), 1.0);";
  probe.count = 3;
  const auto got = testing::run_environment_probe(context, testing::EnvironmentData{}, probe);
  ASSERT_EQ(got.size(), 3u);
  // Exact equality is meant, because exp(-1e9) underflows to zero. The third ray goes upward and
  // shows that the function doesn't return zero for everything.
  EXPECT_EQ(got[0], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(got[1], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  testing::expect_near(got[2], glm::vec4(transmittance_to_top(6400.0f, 0.2f), 1.0f), 1e-4f, 1e-6f, "upwards");
}

// Heights come in metres and radii in kilometres. Near 6360 a float's step is about 0.0005, so one
// metre is only some two steps.
TEST(SkyLuts, ViewerRadiusKeepsTheCameraAMetreAboveTheGround) {
  EXPECT_FLOAT_EQ(sky::viewer_radius(-30.0f), 6360.001f);
  EXPECT_EQ(sky::viewer_radius(0.2f), sky::viewer_radius(1.0f));
  EXPECT_FLOAT_EQ(sky::viewer_radius(2500.0f), 6362.5f);
}

TEST(SkyLutsGpu, RecordsTheTablesOnceAndTheSkyViewOnlyWhenItsBytesChange) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  sky::SkyLuts luts = sky::build_luts(context);
  const glm::vec3 sun = glm::normalize(glm::vec3(0.2f, 0.7f, 0.3f));
  // Workgroup counts for groups of 8 by 8 texels: 256 by 64 gives 32 by 8, 32 by 32 gives 4 by 4,
  // and 256 by 144 gives 32 by 18.
  const glm::uvec3 transmittance(32, 8, 1), multi(4, 4, 1), view(32, 18, 1);
  struct Step {
    const char* name;
    glm::vec3 light;
    float height;
    std::vector<glm::uvec3> dispatches;  // of the one "sky" pass, none: no pass
  };
  // The order matters, as each step is judged against the inputs left by the one before. The last
  // two go together: 0.5 and -40 are both raised to one metre, so the second of them records
  // nothing.
  const Step steps[] = {
      {"the first call builds all three", sun, 2.0f, {transmittance, multi, view}},
      {"the same bytes: nothing", sun, 2.0f, {}},
      {"a metre higher: the sky view", sun, 3.0f, {view}},
      {"the light moved: the sky view", glm::normalize(glm::vec3(0.2f, 0.69f, 0.3f)), 3.0f, {view}},
      {"under a metre counts as one", sun, 0.5f, {view}},
      {"lower still: the same bytes", sun, -40.0f, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // A fresh log for each step, made before recording, so that it holds this step's passes alone.
    render::testing::PassLog log;
    record(luts, context, s.light, s.height);
    if (s.dispatches.empty()) {
      EXPECT_TRUE(log.passes().empty());
    } else {
      ASSERT_EQ(log.passes().size(), 1u);
      EXPECT_EQ(log.passes()[0].label, "sky");
      EXPECT_EQ(log.passes()[0].dispatches, s.dispatches);
    }
  }
  EXPECT_TRUE(luts.tables_built);
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
}

}  // namespace
}  // namespace tarnwick::render
