// The environment's shader functions against their C++ evaluation: the
// cloud shadow with its mean past the map, the haze of the air, the
// lightning's glow, the sky with its clouds, and the GI volume's traces over
// a small hand-filled atlas.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <glm/geometric.hpp>

#include <string>
#include <vector>

#include "environment_testing.h"
#include "sky_reference.h"

namespace tarnwick::render {
namespace {

using reference::Environment;
using testing::EnvironmentData;
using testing::Image;
using testing::wgsl;

// A sky-view table whose colour changes across it, so that a wrong lookup shows.
Image varied_sky_view() {
  Image sky = Image::filled(16, 8, 1, glm::vec4(0.0f));
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) sky.at(x, y) = {0.02f + 0.01f * x, 0.05f + 0.02f * y, 0.3f - 0.03f * y, 1.0f};
  return sky;
}

// The shadow map 800 m across, from (-400, -400), darker to the east.
EnvironmentData shadowed() {
  EnvironmentData in;
  in.clouds.enabled = 1.0f;
  in.clouds.shadow_extent = 800.0f;
  in.clouds.shadow_origin = {-400.0f, -400.0f};
  in.shadow_map = Image::filled(8, 8, 1, glm::vec4(0.0f));
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) in.shadow_map.at(x, y) = {0.9f - 0.1f * x + 0.01f * y, 0.0f, 0.0f, 0.0f};
  in.shadow_mean = Image::filled(1, 1, 1, glm::vec4(0.37f, 0.0f, 0.0f, 1.0f));
  in.frame.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, -0.2f));
  return in;
}

TEST(EnvironmentGpu, CloudShadowReadsTheMapAndItsMeanBeyondIt) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  struct Case {
    const char* name;
    glm::vec3 point;
    bool enabled = true;
    float sun_height = 0.8f;  // the sun's y, the rest of it along +x
    float want = -1.0f;       // what it must be besides the C++ value, when exact
  };
  const Case cases[] = {
      {"clouds off: 1 whatever the map holds", {10.0f, 0.0f, 20.0f}, false, 0.8f, 1.0f},
      {"on the ground inside the map", {-130.0f, 0.0f, 75.0f}},
      {"above the ground, along the line to the sun", {40.0f, 120.0f, -60.0f}},
      {"a low sun projects as if at 0.08", {20.0f, 30.0f, 0.0f}, true, 0.02f},
      {"in the edge band", {340.0f, 0.0f, 10.0f}},
      {"at edge 0.75 exactly the map", {300.0f, 0.0f, -100.0f}},
      {"at the map's edge exactly the mean", {400.0f, 0.0f, 0.0f}, true, 0.8f, 0.37f},
      {"far beyond the map the mean", {-9000.0f, 0.0f, 12000.0f}, true, 0.8f, 0.37f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentData in = shadowed();
    in.clouds.enabled = c.enabled ? 1.0f : 0.0f;
    const glm::vec3 sun(std::sqrt(1.0f - c.sun_height * c.sun_height), c.sun_height, 0.0f);
    in.frame.sun_direction = sun;
    // A point above the ground takes the light of the ground point on its
    // line to the sun, the sun never taken below 0.08.
    const glm::vec3 ground = c.point - glm::vec3(sun.x, 0.0f, sun.z) * (c.point.y / std::max(sun.y, 0.08f)) -
                             glm::vec3(0.0f, c.point.y, 0.0f);
    testing::Probe probe;
    probe.body = "out[0] = vec4f(cloud_shadow(" + wgsl(c.point) + "), cloud_shadow(" + wgsl(ground) + "), 0.0, 0.0);";
    const auto got = testing::run_environment_probe(context, in, probe);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].x, Environment{in}.cloud_shadow(c.point), 2e-3f);
    EXPECT_NEAR(got[0].x, got[0].y, 1e-4f);
    if (c.want >= 0.0f) {
      EXPECT_NEAR(got[0].x, c.want, 1e-3f);
    }
  }
}

TEST(EnvironmentGpu, AerialPerspectiveFlashGlowAndSkyRadiance) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  EnvironmentData in = shadowed();
  in.sky_view = varied_sky_view();
  in.frame.camera_position = {5.0f, 12.0f, -7.0f};
  in.frame.sun_illuminance = 3.0f;
  in.frame.sky_intensity = 1.5f;
  in.frame.night_sky = 0.02f;
  in.clouds.flash = {glm::normalize(glm::vec3(0.6f, 0.3f, 0.2f)), 2.5f};
  const Environment cpu{in};

  struct Haze {
    const char* name;
    glm::vec3 colour, world;
    float distance;
    float rain;
  };
  const Haze hazes[] = {
      {"at distance 0 the colour itself", {0.4f, 0.2f, 0.1f}, {5.0f, 12.0f, -7.0f}, 0.0f, 0.0f},
      {"a few hundred metres off", {0.4f, 0.2f, 0.1f}, {205.0f, 2.0f, 93.0f}, 0.0f, 0.0f},
      {"far away, the horizon's colour", {0.1f, 0.5f, 0.1f}, {-3000.0f, 40.0f, 2500.0f}, 0.0f, 0.0f},
      {"in heavy rain", {0.4f, 0.2f, 0.1f}, {205.0f, 2.0f, 93.0f}, 0.0f, 1.0f},
  };
  const glm::vec3 directions[] = {
      glm::normalize(glm::vec3(0.6f, 0.3f, 0.2f)),     // towards the flash
      glm::normalize(glm::vec3(-0.5f, 0.4f, 0.7f)),    // away from it
      glm::normalize(glm::vec3(0.3f, -0.2f, -0.9f)),   // below -0.1: no glow
      glm::normalize(glm::vec3(0.9f, 0.05f, -0.1f)),   // near the horizon
  };

  for (const Haze& h : hazes) {
    SCOPED_TRACE(h.name);
    EnvironmentData rainy = in;
    rainy.clouds.rain = h.rain;
    const glm::vec3 to_camera = rainy.frame.camera_position - h.world;
    const float distance = h.distance > 0.0f || glm::length(to_camera) == 0.0f ? h.distance : glm::length(to_camera);
    const glm::vec3 view = glm::length(to_camera) > 0.0f ? glm::normalize(to_camera) : glm::vec3(0.0f, 1.0f, 0.0f);
    testing::Probe probe;
    probe.body = fmt::format("out[0] = vec4f(aerial_perspective({}, {}, {}, {}), 0.0);", wgsl(h.colour),
                             wgsl(h.world), wgsl(view), wgsl(distance));
    const auto got = testing::run_environment_probe(context, rainy, probe);
    ASSERT_EQ(got.size(), 1u);
    const glm::vec3 want = Environment{rainy}.aerial_perspective(h.colour, h.world, view, distance);
    testing::expect_near(got[0], glm::vec4(want, 0.0f), 3e-3f, 1e-5f, "aerial perspective");
    if (distance == 0.0f) testing::expect_near(got[0], glm::vec4(h.colour, 0.0f), 0.0f, 1e-6f, "unchanged");
  }
  // Rain thickens the haze three and a half times: what shows through at a
  // distance d in heavy rain is what shows through at 3.5 d in dry air.
  {
    EnvironmentData rainy = in;
    rainy.clouds.rain = 1.0f;
    const glm::vec3 view = glm::normalize(glm::vec3(-1.0f, 0.1f, 0.0f));
    const float d = 150.0f;
    const glm::vec3 world = rainy.frame.camera_position - view * d;
    testing::Probe probe;
    probe.body = fmt::format(
        "out[0] = vec4f(aerial_perspective(vec3f(1.0), {0}, {1}, {2}) - aerial_perspective(vec3f(0.0), {0}, {1}, {2}), 0.0);",
        wgsl(world), wgsl(view), wgsl(d));
    EXPECT_NEAR(testing::run_environment_probe(context, rainy, probe).at(0).x, std::exp(-d * 0.0011f * 3.5f), 1e-4f);
  }

  // The glow and the sky, in the cloud passes' variant: no cloud in the way.
  std::string body;
  for (std::size_t i = 0; i < std::size(directions); ++i) {
    body += fmt::format("out[{}] = vec4f(flash_glow({}), 0.0);\n", 2 * i, wgsl(directions[i]));
    body += fmt::format("out[{}] = vec4f(sky_radiance({}), 0.0);\n", 2 * i + 1, wgsl(directions[i]));
  }
  testing::Probe probe;
  probe.body = body;
  probe.count = 2 * std::size(directions);
  const auto got = testing::run_environment_probe(context, in, probe);
  ASSERT_EQ(got.size(), probe.count);
  for (std::size_t i = 0; i < std::size(directions); ++i) {
    SCOPED_TRACE(fmt::format("direction {}", i));
    const glm::vec3 d = directions[i];
    testing::expect_near(got[2 * i], glm::vec4(cpu.flash_glow(d), 0.0f), 2e-3f, 1e-5f, "flash glow");
    testing::expect_near(got[2 * i + 1], glm::vec4(cpu.clear_sky_radiance(d) + cpu.flash_glow(d), 0.0f), 3e-3f, 1e-5f,
                         "sky radiance without clouds");
  }
  EXPECT_EQ(glm::vec3(got[4]), glm::vec3(0.0f)) << "no glow below -0.1";
  EXPECT_GT(got[0].x, 5.0f * got[2].x) << "brightest towards the flash";

  // With no flash there is no glow at all.
  EnvironmentData dark = in;
  dark.clouds.flash = glm::vec4(glm::vec3(directions[0]), 0.0f);
  testing::Probe glow;
  glow.body = "out[0] = vec4f(flash_glow(" + wgsl(directions[0]) + "), 1.0);";
  EXPECT_EQ(testing::run_environment_probe(context, dark, glow).at(0), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));

  // In the lighting variant the panorama's clouds stand in front of the sky.
  EnvironmentData clouded = in;
  clouded.cloud_sky = Image::filled(4, 4, 1, glm::vec4(0.2f, 0.25f, 0.3f, 0.4f));
  testing::Probe sky;
  sky.body = "out[0] = vec4f(sky_radiance(" + wgsl(directions[1]) + "), 0.0);";
  const Environment behind{clouded};
  testing::expect_near(testing::run_environment_probe(context, clouded, sky).at(0),
                       glm::vec4(behind.sky_radiance(directions[1]), 0.0f), 3e-3f, 1e-5f, "clouded sky");
}

// ---- The GI volume's traces ----

// Five levels of 8 voxels a side, 1, 2, 4, 8 and 16 m voxels, all centred
// on the origin; a floor at y = FLOOR; each level its own colour.
constexpr float FLOOR = -1.3f;
constexpr std::uint32_t LEVEL_SIDE = 8;

glm::vec3 level_colour(std::uint32_t level) { return {0.1f * float(level + 1), 0.5f, 1.0f - 0.1f * float(level)}; }

EnvironmentData floored_volume() {
  EnvironmentData in;
  in.volume.resolution = float(LEVEL_SIDE);
  in.volume.inv_resolution = 1.0f / float(LEVEL_SIDE);
  in.atlas = Image::filled(LEVEL_SIDE, LEVEL_SIDE, LEVEL_SIDE * 5, glm::vec4(0.0f));
  for (std::uint32_t level = 0; level < 5; ++level) {
    const float voxel = float(1u << level);
    const glm::vec3 corner(-0.5f * LEVEL_SIDE * voxel);
    in.volume.levels[level] = glm::vec4(corner, voxel);
    for (std::uint32_t z = 0; z < LEVEL_SIDE; ++z)
      for (std::uint32_t y = 0; y < LEVEL_SIDE; ++y)
        for (std::uint32_t x = 0; x < LEVEL_SIDE; ++x) {
          const float centre_y = corner.y + (float(y) + 0.5f) * voxel;
          in.atlas.at(x, y, level * LEVEL_SIDE + z) = glm::vec4(level_colour(level), std::fabs(centre_y - FLOOR));
        }
  }
  return in;
}

TEST(EnvironmentGpu, VolumeTracesMatchTheirEvaluationOverAHandFilledAtlas) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const EnvironmentData in = floored_volume();
  const Environment cpu{in};
  struct Case {
    const char* name;
    glm::vec3 origin, direction;
    float start, max_t;
    std::uint32_t max_steps;
    float hit_voxels;
    bool any_level;
  };
  const glm::vec3 down(0.0f, -1.0f, 0.0f);
  const Case cases[] = {
      {"straight down, keeping to coarser levels", {0.3f, 3.4f, 0.2f}, down, 0.0f, 40.0f, 32, 0.85f, false},
      {"straight down, finest level at every step", {0.3f, 3.4f, 0.2f}, down, 0.0f, 40.0f, 32, 0.85f, true},
      {"slanting down from a coarse level", {-20.0f, 17.0f, 6.0f}, glm::normalize(glm::vec3(0.8f, -0.6f, -0.1f)), 0.5f,
       100.0f, 64, 0.85f, false},
      {"a thinner hit threshold", {1.0f, 2.2f, -0.5f}, glm::normalize(glm::vec3(0.1f, -1.0f, 0.2f)), 0.0f, 40.0f, 32,
       0.5f, false},
      {"upwards out of the volume", {0.5f, 0.0f, 0.5f}, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f)), 0.0f, 500.0f, 64,
       0.85f, false},
      {"starting outside every level", {500.0f, 0.0f, 0.0f}, down, 0.0f, 40.0f, 32, 0.85f, true},
      {"reaching max_t first", {0.3f, 3.4f, 0.2f}, down, 0.0f, 1.0f, 32, 0.85f, false},
      {"out of steps among surfaces", {0.0f, 0.5f, 0.0f}, glm::normalize(glm::vec3(1.0f, -0.05f, 0.0f)), 0.0f, 40.0f,
       2, 0.85f, false},
  };
  std::string body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    body += fmt::format(
        "{{ let h = trace_volume_levels({}, {}, {}, {}, {}u, {}, {}); out[{}] = vec4f(select(0.0, 1.0, h.hit), h.t, "
        "h.escaped, 0.0); out[{}] = vec4f(h.radiance, 0.0); }}\n",
        wgsl(c.origin), wgsl(c.direction), wgsl(c.start), wgsl(c.max_t), c.max_steps, wgsl(c.hit_voxels),
        c.any_level ? "true" : "false", 2 * i, 2 * i + 1);
  }
  // The three entry points through their shared trace.
  const std::size_t wrappers = 2 * std::size(cases);
  body += fmt::format(
      "out[{}] = vec4f(trace_volume({}, {}, 0.0, 40.0, 32u).radiance, 0.0);\n"
      "out[{}] = vec4f(trace_volume_inwards({}, {}, 0.0, 40.0, 32u).radiance, 0.0);\n"
      "out[{}] = vec4f(trace_volume_with({}, {}, 0.0, 40.0, 32u, 0.5).t);\n"
      "out[{}] = vec4f(volume_visibility({}, {}, 0.0, 40.0, 32u), volume_visibility({}, {}, 0.0, 40.0, 32u), 0.0, 0.0);\n",
      wrappers, wgsl(cases[0].origin), wgsl(down), wrappers + 1, wgsl(cases[0].origin), wgsl(down), wrappers + 2,
      wgsl(cases[3].origin), wgsl(cases[3].direction), wrappers + 3, wgsl(cases[0].origin), wgsl(down),
      wgsl(cases[4].origin), wgsl(cases[4].direction));
  testing::Probe probe;
  probe.body = body;
  probe.count = wrappers + 4;
  const auto got = testing::run_environment_probe(context, in, probe);
  ASSERT_EQ(got.size(), probe.count);

  std::vector<Environment::Hit> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Environment::Hit h = cpu.trace(c.origin, c.direction, c.start, c.max_t, c.max_steps, c.hit_voxels, c.any_level);
    want.push_back(h);
    EXPECT_EQ(got[2 * i].x == 1.0f, h.hit);
    EXPECT_NEAR(got[2 * i].y, h.t, 1e-3f * std::max(1.0f, h.t));
    EXPECT_NEAR(got[2 * i].z, h.escaped, 1e-3f);
    testing::expect_near(got[2 * i + 1], glm::vec4(h.radiance, 0.0f), 1e-3f, 1e-4f, "radiance");
    if (h.hit) {
      // A hit lies within the threshold of the floor in the voxels of the
      // level it was measured in (its colour tells which): filtering only
      // ever lengthens the distance to a plane.
      const float y = (c.origin + c.direction * h.t).y;
      const float voxel = std::exp2(std::round(h.radiance.x * 10.0f) - 1.0f);
      EXPECT_LT(std::fabs(y - FLOOR), voxel * c.hit_voxels);
    }
  }
  // What the cases are there for.
  EXPECT_TRUE(want[0].hit && want[1].hit && want[2].hit && want[3].hit);
  EXPECT_NE(want[0].radiance, want[1].radiance) << "the inward trace ends in a finer level";
  EXPECT_EQ(want[1].radiance, glm::vec3(testing::half_of(glm::vec4(level_colour(0), 0.0f))));
  EXPECT_EQ(want[4].escaped, 1.0f);
  EXPECT_EQ(want[4].radiance, glm::vec3(0.0f));
  EXPECT_EQ(want[5].escaped, 1.0f);
  EXPECT_FLOAT_EQ(want[5].t, 0.0f) << "returned at once";
  EXPECT_EQ(want[6].escaped, 1.0f);
  EXPECT_FALSE(want[7].hit);
  EXPECT_LT(want[7].escaped, 1.0f) << "out of steps near the floor";
  EXPECT_GT(glm::length(want[7].radiance), 0.0f);

  testing::expect_near(got[wrappers], got[1], 0.0f, 0.0f, "trace_volume is the outward trace");
  testing::expect_near(got[wrappers + 1], got[3], 0.0f, 0.0f, "trace_volume_inwards looks at every level");
  EXPECT_FLOAT_EQ(got[wrappers + 2].x, got[6].y) << "trace_volume_with takes its threshold";
  EXPECT_EQ(got[wrappers + 3].x, 0.0f) << "the floor hides what is below it";
  EXPECT_EQ(got[wrappers + 3].y, 1.0f) << "nothing hides the open sky";
}

// Past the volume the sky comes in, except a ray heading well down with no
// sea: that one has passed under the ground.
TEST(EnvironmentGpu, MissRadianceBringsTheSkyUnlessTheRayWentUnderground) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  struct Case {
    float sea_level;
    float direction_y;
    float escaped;
    float want;  // red of mix(hit 0.2, sky 1.0 x above ground, escaped)
  };
  const Case cases[] = {
      {-1.0e30f, 0.5f, 1.0f, 1.0f},  {-1.0e30f, -0.35f, 1.0f, 0.0f}, {-1.0e30f, -0.6f, 1.0f, 0.0f},
      {0.0f, -0.6f, 1.0f, 1.0f},     {-1.0e30f, 0.2f, 0.5f, 0.6f},  {-1.0e30f, -0.225f, 1.0f, 0.5f},
  };
  for (const Case& c : cases) {
    EnvironmentData in;
    in.frame.sea_level = c.sea_level;
    testing::Probe probe;
    // Only the direction's height matters here.
    probe.body = fmt::format(
        "out[0] = vec4f(miss_radiance(VolumeHit(false, 1.0, vec3f(0.2), {}), vec3f(0.0, {}, 0.0), vec3f(1.0)), 0.0);",
        wgsl(c.escaped), wgsl(c.direction_y));
    EXPECT_NEAR(testing::run_environment_probe(context, in, probe).at(0).x, c.want, 1e-5f)
        << c.sea_level << " " << c.direction_y << " " << c.escaped;
  }
}

}  // namespace
}  // namespace tarnwick::render
