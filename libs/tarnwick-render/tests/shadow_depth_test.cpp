// Software depth for depth maps on the GPU: small clusters and specks of a
// pixel-space scene go into stamped depth words, and the merge lays a
// drawing's words over the hardware depth of a 64 x 64 map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shadow_testing.h"
#include "tarnwick/render/shadow/mod.h"
#include "vg_cull_fixture.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;
using testing::facing;
using testing::MiniScene;
using testing::pixel_projection;
using testing::Rig;
using testing::Triangle;

constexpr std::uint32_t DEPTH_SIZE = 64;
constexpr std::uint32_t SLOT = SLOT_FIRST_CASCADE;

// A triangle where the scene's position grid puts it.
Triangle quantised(Triangle t) {
  for (glm::vec3& p : t)
    for (int i = 0; i < 3; ++i) p[i] = testing::QUANT_ORIGIN + MiniScene::grid(p[i]) * testing::QUANT_STEP;
  return t;
}

Triangle flat_facing(glm::vec2 a, glm::vec2 b, glm::vec2 c, float z) { return quantised(facing(a, b, c, z)); }

// A triangle with its own depth at each corner, ordered to face the viewer
// of pixel_projection.
Triangle facing_sloped(glm::vec3 a, glm::vec3 b, glm::vec3 c) {
  const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if (area > 0) std::swap(b, c);
  return quantised({a, b, c});
}

// Whether a point lies inside a triangle by more than `margin` pixels
// (negative: within that much outside).
bool inside(const Triangle& t, glm::vec2 p, float margin) {
  for (int i = 0; i < 3; ++i) {
    const glm::vec2 a(t[i]), b(t[(i + 1) % 3]);
    const glm::vec2 edge = b - a;
    // Front faces run clockwise with y down: inside is to the right.
    const float side = (edge.x * (p.y - a.y) - edge.y * (p.x - a.x)) / glm::length(edge);
    if (!(-side > margin)) return false;
  }
  return true;
}

// Depth of a triangle's plane at a point, in double precision.
double plane_depth(const Triangle& t, glm::vec2 p) {
  const glm::dvec3 a(t[0]), b(t[1]), c(t[2]);
  const glm::dvec3 n = glm::cross(b - a, c - a);
  return a.z - (n.x * (p.x - a.x) + n.y * (p.y - a.y)) / n.z;
}

double slope_bias(const Triangle& t) {
  const glm::dvec3 a(t[0]), b(t[1]), c(t[2]);
  const glm::dvec3 n = glm::cross(b - a, c - a);
  return 1.5 * std::max(std::abs(n.x / n.z), std::abs(n.y / n.z));
}

// What the cull makes of a cluster too small to draw: the rectangle of
// texels its bounds cover, at its far side's depth.
struct Speck {
  glm::ivec2 first, last;
  std::uint32_t depth;
};

Speck speck_of(const Cluster& c) {
  const glm::vec2 at(c.center[0], c.center[1]);
  const glm::ivec2 low(glm::floor(at - c.radius)), high(glm::floor(at + c.radius));
  Speck s;
  s.first = glm::max(low, glm::ivec2(0));
  s.last = s.first + glm::min(glm::min(high, glm::ivec2(DEPTH_SIZE - 1)) - s.first, glm::ivec2(3));
  const float far = std::min(c.center[2] + c.radius, 1.0f);
  s.depth = std::max(static_cast<std::uint32_t>((1.0f - far) * 16777215.0f), 1u);
  return s;
}

// The scene: software triangles (flat, sloped, in front of and behind a
// hardware one, on and past the far side, before the near side), specks
// (one against the map's right edge) and a hardware triangle.
struct Scene {
  MiniScene mini;
  Triangle flat = flat_facing({4, 4}, {14, 4}, {4, 14}, 0.4f);
  Triangle sloped = facing_sloped({20, 4, 0.30f}, {30, 4, 0.34f}, {20, 14, 0.32f});
  Triangle hardware = flat_facing({2, 20}, {40, 20}, {2, 58}, 0.5f);
  Triangle in_front = flat_facing({6, 24}, {14, 24}, {6, 32}, 0.3f);
  Triangle behind = flat_facing({20, 24}, {28, 24}, {20, 32}, 0.7f);
  Triangle at_far_side = flat_facing({44, 4}, {52, 4}, {44, 12}, 1.0f);
  Triangle before_near_side = flat_facing({44, 20}, {52, 20}, {44, 28}, -0.01f);
  Triangle speck = flat_facing({40.2f, 40.2f}, {41.0f, 40.2f}, {40.2f, 41.0f}, 0.5f);
  // Its bounds reach past the last column.
  Triangle edge_speck = flat_facing({62.2f, 50.0f}, {63.9f, 50.0f}, {62.2f, 51.7f}, 0.6f);
  std::uint32_t sloped_instance = 0, hardware_instance = 0;
  std::vector<Speck> specks;

  // `movable`: the instances that a static view leaves out.
  Scene() {
    const auto add = [&](const Triangle& t, std::uint32_t flags) {
      const std::uint32_t c = mini.add_cluster(std::vector<Triangle>{t}, 0.0f);
      return mini.add_instance(mini.add_leaf(c, 1, 0, true, 1e6f), glm::mat4(1.0f), flags);
    };
    add(flat, INSTANCE_MOVABLE);
    sloped_instance = add(sloped, 0);
    hardware_instance = add(hardware, 0);
    add(in_front, INSTANCE_MOVABLE);
    add(behind, INSTANCE_MOVABLE);
    add(at_far_side, INSTANCE_MOVABLE);
    add(before_near_side, INSTANCE_MOVABLE);
    add(speck, INSTANCE_MOVABLE);
    add(edge_speck, INSTANCE_MOVABLE);
    specks = {speck_of(mini.clusters[7]), speck_of(mini.clusters[8])};
  }
};

PassView depth_view(std::uint32_t stamp, std::uint32_t filter) {
  PassView v = PassView::ortho(pixel_projection(), {32, 32, -1}, DEPTH_SIZE, DEPTH_SIZE, 1.0f, 1.0f);
  v.instance_filter = filter;
  v.allow_software = RASTER_SMALL_TO_SOFTWARE;
  v.stamp = stamp;
  v.speck_texels = 4.0f;
  v.masked_lists = 1;
  return v;
}

// A 64 x 64 depth map, drawn as a cascade is: cull, software depth, then
// the depth pass with the hardware clusters and the merge.
class DepthMap {
 public:
  DepthMap(const gpu::GpuContext& context, Rig& rig, const shadow::SunShadows& sun)
      : context_(context), rig_(rig), sun_(sun) {
    targets_ = raster::software_depth_targets(rig.raster(), context, DEPTH_SIZE, DEPTH_SIZE);
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.size = {DEPTH_SIZE, DEPTH_SIZE, 1};
    desc.format = WGPUTextureFormat_Depth32Float;
    desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding;
    map_ = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
    view_ = webgpu::TextureView::adopt(wgpuTextureCreateView(map_.get(), nullptr));
    WGPUTextureViewDescriptor array = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    array.dimension = WGPUTextureViewDimension_2DArray;
    array_view_ = webgpu::TextureView::adopt(wgpuTextureCreateView(map_.get(), &array));
  }

  void draw(const PassView& view) {
    rig_.slots().write(context_.queue, SLOT, view);
    const auto encoder = render::testing::encoder(context_);
    culling::run_view(rig_.cull(), encoder, rig_.aux_scene(), rig_.bindings(), SLOT, rig_.resources(), false);
    raster::software_depth_dispatch(rig_.raster(), encoder, rig_.raster_groups(), SLOT, rig_.resources(), targets_);
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = view_.get();
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = 1.0f;
    WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    desc.depthStencilAttachment = &depth;
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
    shadow::draw_hardware(sun_, pass, rig_.raster_groups(), SLOT, rig_.resources());
    raster::draw_software_depth(rig_.raster(), pass, rig_.raster_groups(), SLOT, rig_.resources(), targets_);
    wgpuRenderPassEncoderEnd(pass.get());
    render::testing::submit(context_, encoder);
  }

  std::vector<std::uint32_t> words() const {
    return render::testing::read_storage_words(context_, targets_.words.get(), 0, DEPTH_SIZE * DEPTH_SIZE);
  }
  std::vector<float> depths() const {
    return shadow::testing::depth_texels(context_, array_view_, 0, {0, 0}, {DEPTH_SIZE, DEPTH_SIZE});
  }

 private:
  const gpu::GpuContext& context_;
  Rig& rig_;
  const shadow::SunShadows& sun_;
  raster::SoftwareDepthTargets targets_;
  webgpu::Texture map_;
  webgpu::TextureView view_, array_view_;
};

// What a texel should hold after a drawing: its software word (0 for none)
// and the merged depth, or nothing where it lies too near an edge to tell.
struct ExpectedTexel {
  std::optional<std::uint32_t> word;  // the low 24 bits with the stamp above
  std::optional<float> depth;
  bool exact = true;  // the word exactly (flat depth) or within a few steps
};

// The words and depths a drawing with `stamp` gives, where `drawn` says
// which software triangles (and the specks) it drew and `old` holds the
// words an earlier drawing left.
std::vector<ExpectedTexel> expected_after(const Scene& s, std::uint32_t stamp, bool movable_drawn, bool sloped_drawn,
                                     const std::vector<std::uint32_t>& old) {
  std::vector<ExpectedTexel> out(DEPTH_SIZE * DEPTH_SIZE);
  constexpr float EDGE = 0.02f;
  for (std::uint32_t y = 0; y < DEPTH_SIZE; ++y)
    for (std::uint32_t x = 0; x < DEPTH_SIZE; ++x) {
      ExpectedTexel& e = out[y * DEPTH_SIZE + x];
      const glm::vec2 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
      std::optional<std::uint32_t> word;
      bool ambiguous = false;
      const auto soft = [&](const Triangle& t, bool drawn, bool flat) {
        if (!drawn) return;
        if (inside(t, p, EDGE)) {
          const double d = plane_depth(t, p) + (flat ? 0.0 : slope_bias(t));
          word = stamp << 24 | static_cast<std::uint32_t>(std::clamp(1.0 - d, 0.0, 1.0) * 16777215.0);
          e.exact = flat;
        } else if (inside(t, p, -EDGE)) {
          ambiguous = true;
        }
      };
      soft(s.flat, movable_drawn, true);
      soft(s.sloped, sloped_drawn, false);
      soft(s.in_front, movable_drawn, true);
      soft(s.behind, movable_drawn, true);
      for (const Speck& k : s.specks) {
        if (movable_drawn && x >= static_cast<std::uint32_t>(k.first.x) && x <= static_cast<std::uint32_t>(k.last.x) &&
            y >= static_cast<std::uint32_t>(k.first.y) && y <= static_cast<std::uint32_t>(k.last.y)) {
          word = stamp << 24 | k.depth;
        }
      }
      if (ambiguous) continue;
      // The words of earlier drawings stay where nothing newer was written.
      e.word = word ? *word : old.empty() ? 0u : old[y * DEPTH_SIZE + x];
      float depth = 1.0f;
      if (inside(s.hardware, p, EDGE)) {
        depth = 0.5f;
      } else if (inside(s.hardware, p, -EDGE)) {
        continue;
      }
      if (word) depth = std::min(depth, raster::word_depth(*word));
      e.depth = depth;
    }
  return out;
}

void expect_drawing(const std::vector<ExpectedTexel>& want, const std::vector<std::uint32_t>& words,
                    const std::vector<float>& depths, const std::string& what) {
  ASSERT_EQ(words.size(), want.size());
  ASSERT_EQ(depths.size(), want.size());
  int failures = 0;
  for (std::uint32_t i = 0; i < want.size() && failures < 8; ++i) {
    const ExpectedTexel& e = want[i];
    const std::string at = fmt::format("{}: texel ({}, {})", what, i % DEPTH_SIZE, i / DEPTH_SIZE);
    if (e.word) {
      const std::uint32_t got = words[i];
      const bool same_stamp = raster::word_stamp(got) == raster::word_stamp(*e.word);
      const std::int64_t steps = std::int64_t{got & 0xffffff} - std::int64_t{*e.word & 0xffffff};
      if (!same_stamp || std::abs(steps) > (e.exact ? 2 : 8)) {
        ADD_FAILURE() << at << ": word " << fmt::format("{:#x}, want {:#x}", got, *e.word);
        ++failures;
      }
    }
    if (e.depth && std::abs(depths[i] - *e.depth) > 1e-6f) {
      ADD_FAILURE() << at << ": depth " << depths[i] << ", want " << *e.depth;
      ++failures;
    }
  }
}

TEST(ShadowSoftwareDepthOnGpu, WordsCarryTheDrawingsStampAndTheMergeKeepsTheNearerDepth) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Scene s;
  Rig rig(context, s.mini);
  const shadow::SunShadows sun = shadow::build_pipelines(context, rig.raster());
  DepthMap map(context, rig, sun);

  // Everything, stamp 7: the small clusters in software, the specks as
  // rectangles at their far side, the big triangle in hardware.
  map.draw(depth_view(7, INSTANCES_ALL));
  const culling::CullState state = rig.state();
  EXPECT_EQ(state.sw_count, 6u);
  EXPECT_EQ(state.hw_count, 1u);
  EXPECT_EQ(state.speck_count, 2u);
  EXPECT_EQ(rig.args().words[11], 1u) << "a merge triangle";
  const std::vector<std::uint32_t> first = map.words();
  expect_drawing(expected_after(s, 7, true, true, {}), first, map.depths(), "stamp 7");
  // The edge speck reaches the map's last column and no further.
  ASSERT_GT(s.mini.clusters[8].center[0] + s.mini.clusters[8].radius, 64.0f);
  EXPECT_EQ(s.specks[1].last.x, 63);
  for (std::uint32_t y = 0; y < DEPTH_SIZE; ++y) EXPECT_EQ(first[y * DEPTH_SIZE], 0u) << "row " << y;

  // The static instances only, stamp 8: where the older drawing's words
  // lie, the map keeps its hardware depth.
  map.draw(depth_view(8, INSTANCES_STATIC));
  EXPECT_EQ(rig.args().words[11], 1u);
  const std::vector<std::uint32_t> second = map.words();
  expect_drawing(expected_after(s, 8, false, true, first), second, map.depths(), "stamp 8");

  // Nothing in software: no merge triangle at all.
  std::vector<Instance> instances = s.mini.instances;
  instances[s.sloped_instance].material |= INSTANCE_HIDDEN;
  rig.set_instances(instances);
  map.draw(depth_view(9, INSTANCES_STATIC));
  EXPECT_EQ(rig.args().words[11], 0u);
  expect_drawing(expected_after(s, 9, false, false, second), map.words(), map.depths(), "stamp 9");
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// Both depth rasterisers of cut-out clusters, the software one (a small
// triangle, into words) and the hardware "masked shadow" pipeline (a large
// one, into the map), keep only where the colour map is solid.
TEST(ShadowSoftwareDepthOnGpu, CutOutClustersWriteOnlyWhereTheColourMapIsSolid) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Texture coordinates are the position over 64: solid where x < 32.
  MiniScene mini;
  const Triangle small = flat_facing({26, 10}, {36, 10}, {26, 18}, 0.25f);
  const Triangle large = flat_facing({8, 30}, {56, 30}, {8, 62}, 0.75f);
  for (const Triangle& t : {small, large}) {
    const std::uint32_t c = mini.add_cluster(std::vector<Triangle>{t}, 0.0f);
    mini.add_instance(mini.add_leaf(c, 1, 0, true, 1e6f), glm::mat4(1.0f), INSTANCE_MASKED);
  }
  Rig rig(context, mini, culling::Capacities{64, 16, 16}, true);
  const shadow::SunShadows sun = shadow::build_pipelines(context, rig.raster());
  ASSERT_TRUE(sun.masked_pipeline);
  DepthMap map(context, rig, sun);
  map.draw(depth_view(3, INSTANCES_ALL));
  EXPECT_EQ(rig.state().masked_sw_count, 1u);
  EXPECT_EQ(rig.state().masked_hw_count, 1u);
  const std::vector<std::uint32_t> words = map.words();
  const std::vector<float> depths = map.depths();
  int solid = 0;
  for (std::uint32_t y = 0; y < DEPTH_SIZE; ++y)
    for (std::uint32_t x = 0; x < DEPTH_SIZE; ++x) {
      const glm::vec2 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
      const std::uint32_t i = y * DEPTH_SIZE + x;
      const bool cut = x >= 32;
      if (inside(small, p, 0.02f) && !cut) {
        EXPECT_EQ(raster::word_stamp(words[i]), 3u) << x << ", " << y;
        EXPECT_NEAR(raster::word_depth(words[i]), 0.25f, 2e-7f) << x << ", " << y;
        EXPECT_NEAR(depths[i], 0.25f, 1e-6f);
        ++solid;
      } else if (inside(large, p, 0.02f) && !cut) {
        EXPECT_EQ(words[i], 0u) << x << ", " << y;
        EXPECT_EQ(depths[i], 0.75f) << x << ", " << y;
        ++solid;
      } else if ((!inside(small, p, -0.02f) && !inside(large, p, -0.02f)) || cut) {
        EXPECT_EQ(words[i], 0u) << x << ", " << y;
        EXPECT_EQ(depths[i], 1.0f) << x << ", " << y;
      }
    }
  EXPECT_GT(solid, 300);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
