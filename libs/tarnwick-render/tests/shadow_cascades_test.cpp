// The sun's cascades on the GPU: a box on a floor drawn through the real
// cull, raster, software-depth and merge passes, read back texel by texel
// against a projection of the scene, and the shading passes' lookups
// through a probe shader against the host's evaluation over those maps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shadow_testing.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::shadow {
namespace {

using render::testing::context_of;
using testing::BoxScene;
using testing::LookupFrame;
using testing::Texels;

// ---- The kept map of cascade 0 ----

enum class Surface { Floor, Top, Side, Small };

struct Hit {
  Surface surface = Surface::Floor;
  double depth = 0.0;
};

// Where the ray through the middle of a texel of a map, from its light side
// (depth 0) to its far side (depth 1), first meets an axis-aligned box;
// infinity when it misses. `top`: whether it enters through the top.
std::pair<double, bool> enter_box(glm::dvec3 from, glm::dvec3 to, glm::dvec3 lo, glm::dvec3 hi) {
  double t0 = 0.0, t1 = 1.0;
  int axis = -1;
  for (int i = 0; i < 3; ++i) {
    const double d = to[i] - from[i];
    double a = (lo[i] - from[i]) / d, b = (hi[i] - from[i]) / d;
    if (a > b) std::swap(a, b);
    if (a > t0) {
      t0 = a;
      axis = i;
    }
    t1 = std::min(t1, b);
  }
  if (t0 > t1) return {std::numeric_limits<double>::infinity(), false};
  return {t0, axis == 1};
}

class MapRay {
 public:
  explicit MapRay(const glm::mat4& view_proj) : inverse_(glm::inverse(glm::dmat4(view_proj))) {}

  // The world points at depth 0 and 1 under texel coordinates (x, y).
  std::pair<glm::dvec3, glm::dvec3> ends(double x, double y) const {
    const double cx = x / MAP_SIZE * 2.0 - 1.0, cy = 1.0 - y / MAP_SIZE * 2.0;
    const glm::dvec4 a = inverse_ * glm::dvec4(cx, cy, 0.0, 1.0), b = inverse_ * glm::dvec4(cx, cy, 1.0, 1.0);
    return {glm::dvec3(a) / a.w, glm::dvec3(b) / b.w};
  }
  // Depth where the ray meets the plane y = height.
  double plane(double x, double y, double height) const {
    const auto [a, b] = ends(x, y);
    return (a.y - height) / (a.y - b.y);
  }

  Hit first_hit(double x, double y) const {
    const auto [a, b] = ends(x, y);
    Hit hit{Surface::Floor, plane(x, y, 0.0)};
    const glm::dvec3 box(testing::BOX_AT);
    const auto [t, top] = enter_box(a, b, box + glm::dvec3(-0.5, 0.0, -0.5), box + glm::dvec3(0.5, 1.0, 0.5));
    if (t < hit.depth) hit = {top ? Surface::Top : Surface::Side, t};
    for (const auto& [at, half] : {std::pair(BoxScene::PEBBLE, BoxScene::PEBBLE_HALF),
                                   std::pair(BoxScene::GRAIN, BoxScene::GRAIN_HALF)}) {
      // A texel's worth round the small ones.
      const glm::dvec3 c(at), h(half + 0.03, 2.0 * half + 0.03, half + 0.03);
      if (enter_box(a, b, c - h, c + h).first < hit.depth + 1.0) {
        if (enter_box(a, b, c - h, c + h).first <= hit.depth) hit.surface = Surface::Small;
      }
    }
    return hit;
  }

 private:
  glm::dmat4 inverse_;
};

glm::vec2 texel_of(const glm::mat4& m, glm::vec3 p) {
  const glm::vec4 clip = m * glm::vec4(p, 1.0f);
  return {(clip.x * 0.5f + 0.5f) * MAP_SIZE, (0.5f - clip.y * 0.5f) * MAP_SIZE};
}

TEST(ShadowCascadesOnGpu, CascadeZeroHoldsTheBoxTopNearerTheLightThanTheFloor) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  BoxScene& scene = testing::box_scene(gpu);
  const SunShadows& sun = scene.sun();
  const glm::mat4& m = sun.shadows.view_proj[0];
  const MapRay rays(m);

  // A window over the box, its shadow and the small ones beside it.
  glm::vec2 lo(1e9f), hi(-1e9f);
  const glm::vec3 l = BoxScene::light();
  for (const glm::vec3 p : {testing::BOX_AT + glm::vec3(-0.5f, 0, -0.5f), testing::BOX_AT + glm::vec3(0.5f, 0, 0.5f),
                            testing::BOX_AT + glm::vec3(-0.5f, 0, 0.5f) - l / l.y,
                            testing::BOX_AT + glm::vec3(0.5f, 0, -0.5f) - l / l.y, BoxScene::PEBBLE, BoxScene::GRAIN}) {
    lo = glm::min(lo, texel_of(m, p));
    hi = glm::max(hi, texel_of(m, p));
  }
  const glm::uvec2 origin(glm::max(lo - 12.0f, glm::vec2(0.0f)));
  const glm::uvec2 size(glm::min(hi + 12.0f, glm::vec2(MAP_SIZE)) - glm::vec2(origin));
  const std::vector<float> depths = testing::depth_texels(scene.context(), sun.array_view, 0, origin, size);

  std::vector<Hit> hits(depths.size());
  for (std::uint32_t y = 0; y < size.y; ++y)
    for (std::uint32_t x = 0; x < size.x; ++x)
      hits[y * size.x + x] = rays.first_hit(origin.x + x + 0.5, origin.y + y + 0.5);

  int floor = 0, top = 0, failures = 0;
  std::array<int, 2> small_nearer{};
  for (std::uint32_t y = 1; y + 1 < size.y; ++y)
    for (std::uint32_t x = 1; x + 1 < size.x; ++x) {
      const Hit& hit = hits[y * size.x + x];
      const double tx = origin.x + x + 0.5, ty = origin.y + y + 0.5;
      const float got = depths[y * size.x + x];
      if (hit.surface == Surface::Small) {
        if (got < rays.plane(tx, ty, 0.0) - 1e-5) ++small_nearer[tx < texel_of(m, testing::BOX_AT).x ? 0 : 1];
        continue;
      }
      if (hit.surface == Surface::Side) continue;
      bool edge = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) edge |= hits[(y + dy) * size.x + x + dx].surface != hit.surface;
      if (edge) continue;
      // The hardware's slope-scaled bias: 1.5 times the depth change per texel.
      const double height = hit.surface == Surface::Top ? 1.0 : 0.0;
      const double slope = std::max(std::abs(rays.plane(tx + 1, ty, height) - hit.depth),
                                    std::abs(rays.plane(tx, ty + 1, height) - hit.depth));
      const double want = hit.depth + 1.5 * slope;
      if (std::abs(got - want) > 2e-6 && failures++ < 8) {
        ADD_FAILURE() << fmt::format("texel ({}, {}) on the {}: depth {}, want {}", tx, ty,
                                     hit.surface == Surface::Top ? "box top" : "floor", got, want);
      }
      if (hit.surface == Surface::Top) {
        ++top;
        EXPECT_LT(got, rays.plane(tx, ty, 0.0)) << "the top lies nearer the light than the floor under it";
      } else {
        ++floor;
      }
    }
  EXPECT_EQ(failures, 0);
  // About 96 texels a metre: the box top and a wide stretch of floor.
  EXPECT_GT(top, 5000);
  EXPECT_GT(floor, 20000);
  // The map's x runs against the world's here: the pebble (in software) lies
  // to the left of the box, the grain (a speck) to its right.
  EXPECT_GT(small_nearer[0], 10);
  EXPECT_GT(small_nearer[1], 0);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// ---- The lookups of the shading passes ----

// One lookup: sun_shadow (air false) at a surface point, or air_lit along
// the view from the camera.
struct Lookup {
  glm::vec3 world;
  float distance;
  glm::vec3 normal;
  float noise;
  glm::vec3 view;
  std::uint32_t air;
};
static_assert(sizeof(Lookup) == 48);

std::vector<float> probe(const BoxScene& scene, const std::vector<Lookup>& lookups) {
  const gpu::GpuContext& context = scene.context();
  const SunShadows& sun = scene.sun();
  const std::string text = shaders::source("common/environment.wgsl") + shaders::source("lighting/sun_shadow.wgsl") +
                           std::string(R"(
struct Lookup {
    world: vec3f,
    distance: f32,
    normal: vec3f,
    noise: f32,
    view: vec3f,
    air: u32,
}

@group(0) @binding(0) var<uniform> shadows: Shadows;
@group(0) @binding(1) var shadow_maps: texture_depth_2d_array;
@group(0) @binding(2) var shadow_sampler: sampler_comparison;
@group(0) @binding(3) var<storage, read> lookups: array<Lookup>;
@group(0) @binding(4) var<storage, read_write> results: array<f32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= arrayLength(&lookups) {
        return;
    }
    let l = lookups[id.x];
    if l.air != 0u {
        results[id.x] = air_lit(l.view, l.distance, l.noise);
    } else {
        results[id.x] = sun_shadow(l.world, l.normal, l.distance, l.noise);
    }
}
)");
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "shadow lookups");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));

  FrameUniform frame;
  frame.sun_direction = BoxScene::light();
  frame.camera_position = BoxScene::camera().position;
  WGPUBufferDescriptor uniform_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  uniform_desc.size = sizeof frame;
  uniform_desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  const auto uniform = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &uniform_desc));
  wgpuQueueWriteBuffer(context.queue.get(), uniform.get(), 0, &frame, sizeof frame);
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(lookups)));
  const webgpu::Buffer out =
      render::testing::storage_with(context, std::vector<std::byte>(lookups.size() * sizeof(float)));

  const auto layout0 = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const auto layout1 = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 1));
  const std::array<gpu::Resource, 5> group0 = {gpu::Resource::of(sun.uniform), gpu::Resource::of(sun.array_view),
                                               gpu::Resource::of(sun.sampler), gpu::Resource::of(in),
                                               gpu::Resource::of(out)};
  const std::array<gpu::Resource, 1> group1 = {gpu::Resource::of(uniform)};
  const webgpu::BindGroup g0 = gpu::bind_group(context, "lookups", layout0, group0);
  const webgpu::BindGroup g1 = gpu::bind_group(context, "lookups frame", layout1, group1);
  const auto commands = render::testing::encoder(context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, g0.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, g1.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<std::uint32_t>((lookups.size() + 63) / 64), 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
  render::testing::submit(context, commands);
  return render::testing::read_records<float>(context, out.get(), 0, lookups.size());
}

std::vector<float> reference(BoxScene& scene, const std::vector<Lookup>& lookups) {
  Texels texels;
  const LookupFrame frame{BoxScene::light(), BoxScene::camera().position};
  const Shadows& shadows = scene.sun().shadows;
  return testing::with_texels(scene.context(), scene.sun().array_view, texels, [&](Texels& t) {
    std::vector<float> out;
    for (const Lookup& l : lookups) {
      out.push_back(l.air != 0 ? testing::air_lit(t, shadows, frame, l.view, l.distance, l.noise)
                               : testing::sun_shadow(t, shadows, frame, l.world, l.normal, l.distance, l.noise));
    }
    return out;
  });
}

float distance_from_camera(glm::vec3 p) { return glm::length(p - BoxScene::camera().position); }

Lookup on_floor(glm::vec3 p, float noise, std::optional<float> distance = {}) {
  return Lookup{p, distance ? *distance : distance_from_camera(p), {0, 1, 0}, noise, {}, 0};
}

Lookup air_to(glm::vec3 p, float noise, std::optional<float> distance = {}) {
  const glm::vec3 camera = BoxScene::camera().position;
  return Lookup{p, distance ? *distance : distance_from_camera(p), {}, noise, glm::normalize(camera - p), 1};
}

// A point the box top's shadow covers whole, one out in the sun, and one in
// the far block's shadow.
constexpr glm::vec3 SHADOWED{-0.4f, 0.0f, -2.2f};
constexpr glm::vec3 OPEN{1.0f, 0.0f, -1.0f};
constexpr glm::vec3 FAR_SHADOWED{-5.0f, 0.0f, -235.0f};

TEST(ShadowLookupsOnGpu, SunShadowAndAirLitMatchTheHostOverTheDrawnMaps) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  BoxScene& scene = testing::box_scene(gpu);
  struct Case {
    const char* what;
    Lookup lookup;
    std::optional<float> exactly;  // what the host must give too
  };
  std::vector<Case> cases = {
      {"in the box's shadow", on_floor(SHADOWED, 0.3f), 0.0f},
      {"in the sun", on_floor(OPEN, 0.6f), 1.0f},
      {"dithered into cascade 1", on_floor(SHADOWED + glm::vec3(0, 0, 0.21f), 0.1f, 11.8f), {}},
      {"not dithered, cascade 0", on_floor(SHADOWED + glm::vec3(0, 0, 0.21f), 0.95f, 11.8f), {}},
      {"in cascade 3", on_floor(FAR_SHADOWED, 0.5f), {}},
      {"fading out", on_floor(FAR_SHADOWED, 0.5f, 380.0f), {}},
      {"beyond the last split", on_floor(SHADOWED, 0.5f, 430.0f), 1.0f},
      {"the air to the shadow", air_to(SHADOWED, 0.9f), {}},
      {"the air to the shadow, other taps", air_to(SHADOWED, 0.1f), {}},
      // Its last two taps lie under the floor, but past the last split.
      {"the air past the last split", air_to({0.0f, 0.0f, -396.0f}, 0.5f, 1000.0f), {}},
  };
  // A line across the shadow's edge, 2 mm apart.
  for (int i = 0; i <= 60; ++i) {
    cases.push_back({"across the edge", on_floor(SHADOWED + glm::vec3(0, 0, 0.14f + 0.002f * i), 0.37f), {}});
  }
  std::vector<Lookup> lookups;
  for (const Case& c : cases) lookups.push_back(c.lookup);
  const std::vector<float> got = probe(scene, lookups);
  const std::vector<float> want = reference(scene, lookups);
  ASSERT_EQ(got.size(), cases.size());
  int penumbra = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 0.01f) << cases[i].what << " " << i;
    if (cases[i].exactly) {
      EXPECT_EQ(want[i], *cases[i].exactly) << cases[i].what;
    }
    penumbra += want[i] > 0.2f && want[i] < 0.8f ? 1 : 0;
  }
  // The lookups reach the filter's soft edge, the far cascade sees the box,
  // its shadow fades, and half the air to the shadow lies in it.
  EXPECT_GE(penumbra, 3);
  EXPECT_LT(want[4], 0.9f);
  EXPECT_GT(want[5], want[4]);
  EXPECT_LT(want[5], 1.0f);
  EXPECT_LT(want[7] + want[8], 2.0f);
  EXPECT_EQ(want[9], 1.0f);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(ShadowLookupsOnGpu, AMovableBoxShadowsTheFloorInTheFrameItMoved) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  BoxScene& scene = testing::moving_box_scene(gpu);
  const glm::vec3 a = testing::BOX_AT, b = testing::BOX_AT + glm::vec3(2.0f, 0.0f, 0.0f);
  scene.frame(a);
  const ShadowUpdate moved = scene.frame(b);
  EXPECT_FALSE(moved.any_drawn()) << "the kept maps still serve";
  EXPECT_TRUE(moved.moving[0]);
  EXPECT_EQ(scene.sun().shadows.moving[0], 1.0f);
  const std::vector<Lookup> lookups = {on_floor(SHADOWED + (b - a), 0.3f), on_floor(SHADOWED, 0.3f),
                                       on_floor(OPEN, 0.3f)};
  const std::vector<float> got = probe(scene, lookups);
  const std::vector<float> want = reference(scene, lookups);
  EXPECT_EQ(want, (std::vector<float>{0.0f, 1.0f, 1.0f})) << "shadowed where it went, lit where it was";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01f) << i;
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::shadow
