// The sea's surface and shading and the ponds over synthetic lit scenes:
// the calm surface's layer, a C++ evaluation of flat water with one ray,
// the shore, pixels in front of the water, debug views, the shading's
// depth-from-pyramid form, and the ponds' rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <numbers>

#include "tarnwick/render/shaders.h"
#include "shader_math.h"
#include "water_testing.h"

namespace tarnwick::render {
namespace {

using testing::depth_of;
using testing::smoothstep;
using testing::SyntheticScene;
using testing::WATER_H;
using testing::WATER_W;
using testing::water_frame;
using testing::WaterStage;
using testing::world_at;
using webgpu::gpu_testing::CapturedErrors;

constexpr float SEA = 0.5f;

Camera sea_camera() {
  Camera camera;
  camera.position = {3.0f, 6.0f, 5.0f};
  camera.yaw = 0.3f;
  camera.pitch = -0.5f;
  camera.fov_y = 1.0f;
  camera.near = 0.05f;
  return camera;
}

// Where the pixel's ray meets the calm sea, if it does.
std::optional<glm::vec3> on_sea(const FrameUniform& frame, glm::vec2 position, float level) {
  const glm::vec3 eye = frame.camera_position;
  const glm::vec3 ray = glm::normalize(world_at(frame, position, 1.0f) - eye);
  if (ray.y >= -1e-5f) return std::nullopt;
  return eye + ray * ((eye.y - level) / -ray.y);
}

struct Outputs {
  std::vector<glm::vec4> colour, depth, motion, calm, water_depth;
};

// One frame of the sea over `scene` with `waves`, read back.
Outputs run_sea(WaterStage& stage, const SyntheticScene& scene, const FrameUniform& frame,
                const ocean::spectrum::Ocean& ocean, const ocean::OceanPreset& preset) {
  const gpu::GpuContext& context = stage.context;
  testing::EnvironmentData inputs;
  inputs.frame = frame;
  const testing::EnvironmentGroup environment(context, stage.environment_layout, inputs);
  const auto targets = ocean::surface::create_targets(context, WATER_W, WATER_H, true);
  ocean::surface::update_patches(stage.surface, context, frame.camera_position, SEA, preset, ocean,
                                 wind::WindSnapshot{});
  const auto commands = testing::encoder(context);
  ocean::surface::encode(stage.surface, context, commands, environment.frame, environment.group, ocean,
                         stage.shadows, scene.views(), targets);
  testing::submit(context, commands);
  using testing::TexelKind;
  const glm::uvec3 size(WATER_W, WATER_H, 1);
  Outputs o;
  o.colour = testing::read_texels(context, targets.scene.view.get(), TexelKind::Float2D, size);
  o.depth = testing::read_texels(context, targets.scene_depth.view.get(), TexelKind::Float2D, size);
  o.motion = testing::read_texels(context, targets.scene_motion.view.get(), TexelKind::Float2D, size);
  o.calm = testing::read_texels(context, targets.water_calm->view.get(), TexelKind::Float2D, size);
  o.water_depth = testing::read_texels(context, targets.water_depth->view.get(), TexelKind::Depth2D, size);
  return o;
}

ocean::spectrum::Ocean calm_sea(const gpu::GpuContext& context) {
  ocean::spectrum::Ocean calm;
  calm.waves = ocean::waves::build(context, 16);  // never run: every texel zero
  return calm;
}

// Flat water under a black sky with the sun of water_frame, no wind or
// rain, reflections finding nothing: the body, the sun's highlight and the
// bed seen through the water, hazed, faded into the shore.
glm::vec3 flat_water(const FrameUniform& frame, const SyntheticScene& scene, std::uint32_t x, std::uint32_t y,
                     float water, const ocean::OceanPreset& preset) {
  const glm::vec2 center(x + 0.5f, y + 0.5f);
  const glm::vec3 world = world_at(frame, center, water);
  const float distance = glm::length(frame.camera_position - world);
  const glm::vec3 view = (frame.camera_position - world) / distance;
  glm::vec3 n(0.0f, 1.0f, 0.0f);
  // Seen at a grazing angle the normal leans towards the camera.
  if (view.y < 0.02f) n = glm::normalize(n + view * (0.02f - view.y));
  const float n_dot_v = std::max(glm::dot(n, view), 0.001f);
  const float fresnel = 0.02f + 0.98f * std::pow(1.0f - n_dot_v, 5.0f);
  const float a = 0.02f;  // the smoothest water: no slopes in the table
  const glm::vec3 sun = frame.sun_direction;
  const glm::vec3 sun_light = frame.sun_color * frame.sun_illuminance;
  glm::vec3 highlight(0.0f);
  const float n_dot_l = glm::dot(n, sun);
  if (n_dot_l > 0.0f) {
    const glm::vec3 h = glm::normalize(view + sun);
    const float nh = std::max(glm::dot(n, h), 0.0f);
    const float d2 = nh * nh * (a * a - 1.0f) + 1.0f;
    const float d = a * a / std::max(std::numbers::pi_v<float> * d2 * d2, 1e-7f);
    const float v = 0.5f / std::max(n_dot_l * (n_dot_v * (1 - a) + a) + n_dot_v * (n_dot_l * (1 - a) + a), 1e-5f);
    const float m = 1.0f - std::max(glm::dot(view, h), 0.0f);
    const float f = 0.02f + 0.98f * m * m * m * m * m;
    highlight = d * v * f * n_dot_l * sun_light;
  }
  const glm::vec3 extinction = preset.absorption + preset.scattering;
  const glm::vec3 albedo = preset.scattering / glm::max(extinction, glm::vec3(0.0001f));
  const glm::vec3 body = albedo * (sun_light * std::max(sun.y, 0.0f)) / std::numbers::pi_v<float> * 0.5f;
  const float scene_depth = scene.depth[y * WATER_W + x];
  glm::vec3 under = body;
  if (scene_depth > 0.0f) {
    const glm::vec3 straight = world_at(frame, center, scene_depth);
    const glm::vec3 bent = glm::refract(-view, n, 1.0f / 1.33f);
    const float deep = std::max(world.y - straight.y, 0.0f);
    glm::vec2 pixel = center;
    const glm::vec4 reached = frame.view_proj * glm::vec4(world + bent * deep / std::max(-bent.y, 0.1f), 1.0f);
    if (reached.w > 0.0f) {
      const glm::vec2 ndc = glm::vec2(reached) / reached.w;
      const glm::vec2 viewport(WATER_W, WATER_H);
      const glm::vec2 shift = glm::vec2(ndc.x * 0.5f + 0.5f, 0.5f - ndc.y * 0.5f) * viewport - center;
      glm::vec2 fits;
      for (int i = 0; i < 2; ++i) {
        const float room = (shift[i] > 0.0f ? viewport[i] - center[i] : center[i]) - 0.5f;
        fits[i] = std::clamp(0.5f * std::max(room, 0.0f) / std::max(std::abs(shift[i]), 0.001f), 0.0f, 1.0f);
      }
      pixel = center + shift * std::min(fits.x, fits.y);
    }
    const glm::ivec2 texel = glm::clamp(glm::ivec2(glm::floor(pixel)), glm::ivec2(0),
                                        glm::ivec2(WATER_W - 1, WATER_H - 1));
    float bed_depth = scene.depth[texel.y * WATER_W + texel.x];
    if (bed_depth <= 0.0f || bed_depth >= water) {
      pixel = center;
      bed_depth = scene_depth;
    }
    const glm::vec3 bed = world_at(frame, pixel, bed_depth);
    const float path = glm::length(bed - world);
    const glm::vec3 sun_in = glm::refract(-sun, glm::vec3(0.0f, 1.0f, 0.0f), 1.0f / 1.33f);
    const float down = std::max(world.y - bed.y, 0.0f) / std::max(-sun_in.y, 0.2f);
    // The scene is one colour: what is seen is that colour.
    const glm::vec3 seen = glm::vec3(scene.colour[0]);
    under = seen * glm::exp(-extinction * (path + down)) + body * (1.0f - glm::exp(-extinction * path));
  }
  glm::vec3 colour = (under * (1.0f - fresnel) + highlight) * std::exp(-distance * 0.0011f);
  if (scene_depth > 0.0f) {
    const glm::vec3 bed = world_at(frame, center, scene_depth);
    colour = glm::mix(glm::vec3(scene.colour[y * WATER_W + x]), colour,
                      smoothstep(0.0f, 0.3f, std::max(world.y - bed.y, 0.0f)));
  }
  return colour;
}

TEST(OceanWater, CalmSurfaceHoldsWorldPlacesAndFlatWaterMatchesItsEvaluation) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const ocean::spectrum::Ocean calm = calm_sea(stage.context);
  FrameUniform frame = water_frame(sea_camera());
  ASSERT_EQ(frame.night_sky, 0.0f);
  // Last frame the camera stood half a metre to the left.
  Camera before = sea_camera();
  before.position.x -= 0.5f;
  frame.prev_view_proj = water_frame(before).unjittered_view_proj;
  const ocean::OceanPreset preset = *ocean::OceanPreset::built_in("coastal");

  // The left half of the screen sees the sky behind the water; on the right
  // a bed lies under it, 0.15 m down in the top rows (the shore's half-way
  // point), 1 m down below them; a post stands in front of the water in
  // the last columns.
  SyntheticScene scene;
  std::vector<int> kind(WATER_W * WATER_H, 0);  // 0 sky, 1 shallow, 2 deep bed, 3 in front
  for (std::uint32_t y = 0; y < WATER_H; ++y) {
    for (std::uint32_t x = 0; x < WATER_W; ++x) {
      const std::size_t i = y * WATER_W + x;
      scene.colour[i] = glm::vec4(0.6f, 0.5f, 0.3f, 1.0f);
      scene.motion[i] = glm::vec2(0.01f * x, -0.02f * y);
      const auto at = on_sea(frame, {x + 0.5f, y + 0.5f}, SEA);
      if (!at || x < WATER_W / 2) continue;
      const glm::vec3 ray = glm::normalize(*at - frame.camera_position);
      if (x >= WATER_W - 3) {
        kind[i] = 3;
        scene.depth[i] = depth_of(frame, *at - ray * 1.0f);
        continue;
      }
      const float down = y < 8 ? 0.15f : 1.0f;
      kind[i] = y < 8 ? 1 : 2;
      scene.depth[i] = depth_of(frame, *at + ray * (down / -ray.y));
    }
  }
  scene.upload(stage.context);
  const Outputs out = run_sea(stage, scene, frame, calm, preset);

  int water_pixels = 0;
  for (std::uint32_t y = 0; y < WATER_H; ++y) {
    for (std::uint32_t x = 0; x < WATER_W; ++x) {
      const std::size_t i = y * WATER_W + x;
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y << " kind " << kind[i]);
      const auto at = on_sea(frame, {x + 0.5f, y + 0.5f}, SEA);
      if (!at) {
        EXPECT_EQ(out.water_depth[i].x, 0.0f);  // above the horizon: no water
        continue;
      }
      ++water_pixels;
      // The layer: the calm sea's place and the water's depth.
      EXPECT_NEAR(out.calm[i].x, at->x, 2e-3f * glm::length(*at - frame.camera_position));
      EXPECT_NEAR(out.calm[i].y, at->z, 2e-3f * glm::length(*at - frame.camera_position));
      // Near the horizon a pixel's ray meets the sea at a grazing angle.
      EXPECT_NEAR(out.water_depth[i].x, depth_of(frame, *at), 3e-3f * depth_of(frame, *at));
      if (kind[i] == 3) {
        // In front of the water: the scene exactly.
        EXPECT_EQ(out.colour[i], testing::half_of(scene.colour[i]));
        EXPECT_EQ(out.depth[i].x, scene.depth[i]);
        EXPECT_EQ(glm::vec2(out.motion[i]), scene.motion[i]);
        continue;
      }
      const float water = out.water_depth[i].x;
      const glm::vec3 want = flat_water(frame, scene, x, y, water, preset);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.colour[i][c], want[c], 0.01f * want[c] + 2e-4f) << c;
      EXPECT_EQ(out.depth[i].x, water);
      // The water's own motion: the camera moved +0.5 m along its right.
      const glm::vec3 world = world_at(frame, {x + 0.5f, y + 0.5f}, water);
      const glm::vec4 p = frame.prev_view_proj * glm::vec4(world, 1.0f);
      const glm::vec4 c = frame.unjittered_view_proj * glm::vec4(world, 1.0f);
      const glm::vec2 motion = (glm::vec2(p) / p.w - glm::vec2(c) / c.w) * glm::vec2(0.5f, -0.5f);
      EXPECT_NEAR(out.motion[i].x, motion.x, 1e-4f);
      EXPECT_NEAR(out.motion[i].y, motion.y, 1e-4f);
      if (kind[i] == 1) {
        // Half-way into the shore: as near the scene as the water.
        const glm::vec3 lit(scene.colour[i]);
        const glm::vec3 got(out.colour[i]);
        EXPECT_LT(glm::length(got - lit), glm::length(want - lit) * 1.01f + 1e-3f);
      }
      if (kind[i] == 0) {
        // Sky beneath: the body's colour (and the sun's glint) alone.
        EXPECT_GT(out.colour[i].b, 0.0f);
      }
    }
  }
  EXPECT_GT(water_pixels, 200);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(OceanWater, DebugViewsCopyTheSceneAndTheOceanViewShowsNormals) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const ocean::spectrum::Ocean calm = calm_sea(stage.context);
  SyntheticScene scene;
  for (std::uint32_t i = 0; i < WATER_W * WATER_H; ++i) {
    scene.colour[i] = glm::vec4(0.1f * (i % 7), 0.3f, 0.01f * (i % 50), 1.0f);
    scene.depth[i] = i % 5 == 0 ? 0.0f : 1.0f / (30.0f + i);
    scene.motion[i] = glm::vec2(0.001f * i, -0.5f);
  }
  scene.upload(stage.context);
  for (const std::uint32_t debug : {5u, 1u, 10u}) {
    SCOPED_TRACE(debug);
    const FrameUniform frame = water_frame(sea_camera(), debug);
    const Outputs out = run_sea(stage, scene, frame, calm, ocean::OceanPreset{});
    for (std::uint32_t i = 0; i < WATER_W * WATER_H; ++i) {
      const bool water = out.water_depth[i].x > scene.depth[i];
      if (debug == 10 && water) {
        // Flat water's normal, up (leaning a little to the camera at
        // grazing angles), as a colour.
        EXPECT_NEAR(out.colour[i].x, 0.5f, 5e-3f);
        EXPECT_NEAR(out.colour[i].y, 1.0f, 1e-3f);
        EXPECT_NEAR(out.colour[i].z, 0.5f, 5e-3f);
        continue;
      }
      EXPECT_EQ(out.colour[i], testing::half_of(scene.colour[i])) << i;
      EXPECT_EQ(out.depth[i].x, scene.depth[i]) << i;
      EXPECT_EQ(glm::vec2(out.motion[i]), scene.motion[i]) << i;
    }
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(OceanWater, ShadingReadsThePyramidWhereSeventeenTexturesAreNotGranted) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const gpu::GpuContext& context = stage.context;
  // The text as written compiles as a module on any device.
  const auto module = shaders::module(context.device, "ocean/shade.wgsl");
  EXPECT_TRUE(module);
  const std::string rewritten = shaders::depth_from_pyramid(shaders::source("ocean/shade.wgsl"));
  EXPECT_EQ(rewritten.find("var opaque_depth"), std::string::npos);
  EXPECT_EQ(rewritten.find("textureLoad(opaque_depth,"), std::string::npos);
  EXPECT_EQ(stage.surface.shade.depth_from_pyramid, context.fallbacks.ocean_depth_from_pyramid);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
  if (context.limits.maxSampledTexturesPerShaderStage < 17) {
    GTEST_SKIP() << "the full shading layout needs 17 sampled textures per stage; this device grants "
                 << context.limits.maxSampledTexturesPerShaderStage
                 << " (the depth-from-pyramid form, which the other tests read back, is what runs here)";
  }
  const ocean::surface::ShadePass full = ocean::surface::build_shade(context, stage.environment_layout, false);
  EXPECT_TRUE(full.pipeline);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// ---- Ponds ----

struct PondOutputs {
  std::vector<glm::vec4> colour, depth, motion;
};

PondOutputs run_ponds(WaterStage& stage, const SyntheticScene& scene, const FrameUniform& frame,
                      std::span<const ocean::pond::Pond> ponds) {
  const gpu::GpuContext& context = stage.context;
  testing::EnvironmentData inputs;
  inputs.frame = frame;
  const testing::EnvironmentGroup environment(context, stage.environment_layout, inputs);
  const auto targets = ocean::surface::create_targets(context, WATER_W, WATER_H, false);
  objects::write(context, stage.pond.uniform, ocean::pond::uniform_of(ponds, *ocean::OceanPreset::built_in("clear")));
  const auto commands = testing::encoder(context);
  ocean::pond::encode(stage.pond, context, commands, scene.views(), targets, stage.shadows, environment.group);
  testing::submit(context, commands);
  using testing::TexelKind;
  const glm::uvec3 size(WATER_W, WATER_H, 1);
  return {testing::read_texels(context, targets.scene.view.get(), TexelKind::Float2D, size),
          testing::read_texels(context, targets.scene_depth.view.get(), TexelKind::Float2D, size),
          testing::read_texels(context, targets.scene_motion.view.get(), TexelKind::Float2D, size)};
}

TEST(Ponds, ShadedWhereTheyLieInFrontOfTheSceneAndNowhereElse) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const Camera camera = sea_camera();
  const FrameUniform frame = water_frame(camera);
  // Ground 0.4 m under the pond everywhere; a post in front in the first
  // columns.
  constexpr float LEVEL = 0.5f;
  SyntheticScene scene;
  for (std::uint32_t y = 0; y < WATER_H; ++y) {
    for (std::uint32_t x = 0; x < WATER_W; ++x) {
      const std::size_t i = y * WATER_W + x;
      scene.colour[i] = glm::vec4(0.2f, 0.4f, 0.1f, 1.0f);
      scene.motion[i] = glm::vec2(-0.003f * x, 0.001f * y);
      const auto at = on_sea(frame, {x + 0.5f, y + 0.5f}, LEVEL - 0.4f);
      if (!at) continue;
      scene.depth[i] = x < 3 ? depth_of(frame, frame.camera_position + 0.5f * (*at - frame.camera_position))
                             : depth_of(frame, *at);
    }
  }
  scene.upload(stage.context);
  const ocean::pond::Pond wide{-100.0f, -100.0f, 100.0f, 100.0f, LEVEL};
  const ocean::pond::Pond far_away{1000.0f, 1000.0f, 1001.0f, 1001.0f, 0.0f};

  const auto unchanged = [&](const PondOutputs& out, const char* what) {
    for (std::uint32_t i = 0; i < WATER_W * WATER_H; ++i) {
      ASSERT_EQ(out.colour[i], testing::half_of(scene.colour[i])) << what << " " << i;
      ASSERT_EQ(out.depth[i].x, scene.depth[i]) << what << " " << i;
      ASSERT_EQ(glm::vec2(out.motion[i]), scene.motion[i]) << what << " " << i;
    }
  };

  // Seen from above: water over the ground, the post in front kept as it is.
  const PondOutputs shown = run_ponds(stage, scene, frame, std::span(&wide, 1));
  int water = 0;
  for (std::uint32_t y = 0; y < WATER_H; ++y) {
    for (std::uint32_t x = 0; x < WATER_W; ++x) {
      const std::size_t i = y * WATER_W + x;
      const auto at = on_sea(frame, {x + 0.5f, y + 0.5f}, LEVEL);
      if (!at || std::abs(at->x) > 100.0f || std::abs(at->z) > 100.0f) continue;
      SCOPED_TRACE(::testing::Message() << x << ", " << y);
      if (x < 3) {
        EXPECT_EQ(shown.colour[i], testing::half_of(scene.colour[i]));
        EXPECT_EQ(shown.depth[i].x, scene.depth[i]);
        EXPECT_EQ(glm::vec2(shown.motion[i]), scene.motion[i]);
        continue;
      }
      ++water;
      EXPECT_NEAR(shown.depth[i].x, depth_of(frame, *at), 1e-4f * depth_of(frame, *at));
      EXPECT_NE(shown.colour[i], testing::half_of(scene.colour[i]));
      EXPECT_NEAR(shown.motion[i].x, 0.0f, 1e-5f);  // the camera stood still
    }
  }
  EXPECT_GT(water, 100);

  // A camera below the water's level sees no pond.
  Camera below = camera;
  below.position.y = LEVEL - 0.1f;
  SyntheticScene same = scene;
  unchanged(run_ponds(stage, scene, water_frame(below), std::span(&wide, 1)), "below");
  // Only the first eight ponds are shaded: the ninth covers the view.
  std::vector<ocean::pond::Pond> nine(8, far_away);
  nine.push_back(wide);
  unchanged(run_ponds(stage, scene, frame, nine), "ninth");
  // Any debug view shows the scene.
  unchanged(run_ponds(stage, scene, water_frame(camera, 6), std::span(&wide, 1)), "debug");
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render

namespace tarnwick::render {
namespace {

// Draws the stage's seabed map from a WGSL expression of the world (x, z)
// at the texel (`x`, `z` in scope) giving the seabed's height, for the
// record of a camera at the origin over a sea at 0 m (top 2 m, 64 m deep).
void draw_seabed(WaterStage& stage, const std::string& height) {
  const gpu::GpuContext& context = stage.context;
  const std::string text =
      "@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {\n"
      "  let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));\n"
      "  return vec4f(p * 2.0 - 1.0, 0.5, 1.0);\n"
      "}\n"
      "struct Out { @builtin(frag_depth) depth: f32 }\n"
      "@fragment fn fs(@builtin(position) at: vec4f) -> Out {\n"
      "  let x = at.x - 512.0;\n"
      "  let z = at.y - 512.0;\n"
      "  return Out(clamp((2.0 - (" + height + ")) / 64.0, 0.0, 1.0));\n"
      "}\n";
  const auto module = shaders::module_from_text(context.device, text, "seabed drawing");
  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  depth.depthCompare = WGPUCompareFunction_Always;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs");
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs");
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  const auto pipeline = webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &desc));
  WGPURenderPassDepthStencilAttachment attachment = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
  attachment.view = stage.surface.seabed.depth_view.get();
  attachment.depthLoadOp = WGPULoadOp_Clear;
  attachment.depthStoreOp = WGPUStoreOp_Store;
  attachment.depthClearValue = 1.0f;
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.depthStencilAttachment = &attachment;
  const auto commands = testing::encoder(context);
  {
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(commands.get(), &pass_desc));
    wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
  }
  testing::submit(context, commands);
  const shadow::SeabedRecord record = shadow::seabed_view_matrix(glm::vec3(0.0f), 0.0f);
  stage.surface.seabed.published_view_proj = record.view_proj;
  stage.surface.seabed.published_levels = {record.top, record.range};
}

TEST(OceanWater, ShoaledCrestsStayWithinFourTenthsOfTheDepth) {
  TARNWICK_REQUIRE_GPU(gpu);
  CapturedErrors errors(gpu);
  WaterStage& stage = WaterStage::get(gpu);
  const gpu::GpuContext& context = stage.context;
  // A shelf 1 m under the sea west of x = 40, open water 40 m deep beyond.
  draw_seabed(stage, "select(-40.0, -1.0, x < 40.0)");
  ocean::spectrum::Ocean rough;
  rough.waves = ocean::waves::build(context, 16);
  ocean::SeaState state;
  state.wind_speed = 16.0f;
  state.fetch = 400000.0f;
  state.swell_height = 3.0f;
  state.swell_period = 12.0f;
  ocean::waves::write_params(rough.waves, context, state, ocean::OceanPreset{}, 3.0f);
  {
    const auto commands = testing::encoder(context);
    ocean::waves::encode(rough.waves, commands);
    testing::submit(context, commands);
  }
  Camera camera;
  camera.position = {2.0f, 14.0f, 0.0f};
  camera.yaw = -1.5707963f;  // looking along +x, across the shelf's edge
  camera.pitch = -0.55f;
  camera.fov_y = 1.2f;
  camera.near = 0.05f;
  const FrameUniform frame = water_frame(camera);
  SyntheticScene scene;  // sky behind: only water
  scene.upload(context);
  const Outputs out = run_sea(stage, scene, frame, rough, ocean::OceanPreset{});
  // Put the map back as the other tests expect it: nothing drawn.
  draw_seabed(stage, "-1000.0");

  float highest_on_shelf = -1e9f, lowest_on_shelf = 1e9f, highest_beyond = -1e9f;
  int shelf = 0;
  for (std::uint32_t i = 0; i < WATER_W * WATER_H; ++i) {
    if (out.water_depth[i].x <= 0.0f) continue;
    const glm::vec2 calm(out.calm[i]);
    const glm::vec3 world = world_at(frame, {i % WATER_W + 0.5f, i / WATER_W + 0.5f}, out.water_depth[i].x);
    const float height = world.y - SEA;
    // Well inside each region, so that a pixel's neighbouring vertices share its depth.
    if (calm.x < 36.0f) {
      ++shelf;
      highest_on_shelf = std::max(highest_on_shelf, height);
      lowest_on_shelf = std::min(lowest_on_shelf, height);
      EXPECT_LE(height, 0.4f * (SEA + 1.0f) + 1e-3f) << "calm " << calm.x << ", " << calm.y;
    } else if (calm.x > 44.0f) {
      highest_beyond = std::max(highest_beyond, height);
    }
  }
  EXPECT_GT(shelf, 50);
  // Out in deep water the same waves stand higher than the shelf allows.
  EXPECT_GT(highest_beyond, 0.4f * (SEA + 1.0f));
  // The shelf's waves are squeezed, not stilled.
  EXPECT_GT(highest_on_shelf - lowest_on_shelf, 0.02f);
  EXPECT_GE(lowest_on_shelf, -0.4f * (SEA + 1.0f) - 1e-3f);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
