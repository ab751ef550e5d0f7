#pragma once
// What the shadow tests share: reading depth-array texels back through a
// compute pass (depth textures are not copied out here), a box on a floor
// under the sun with its cascades drawn, and the host's evaluation of the
// shading passes' shadow lookups over the texels of those maps.

#include <gtest/gtest.h>

#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/render/shadow/mod.h"
#include "vg_cull_fixture.h"
#include "vg_testing.h"

namespace tarnwick::render::shadow::testing {

// ---- Reading depth texels ----

// Runs `body` (WGSL statements that fill out[id.x] for id.x below `count`)
// over a depth-array view bound at 0 and a float output at 1, with `inputs`
// (u32 words) at binding 2 when given.
inline std::vector<float> depth_probe(const gpu::GpuContext& context, const webgpu::TextureView& array_view,
                                      std::uint32_t count, const std::string& body,
                                      const std::vector<std::uint32_t>& inputs = {}) {
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(std::size_t{count} * 4));
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(inputs)));
  const std::string text = fmt::format(R"(
@group(0) @binding(0) var maps: texture_depth_2d_array;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
{}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {{
    if id.x >= {}u {{ return; }}
    {}
}}
)",
                                       inputs.empty() ? "" : "@group(0) @binding(2) var<storage, read> inputs: array<u32>;",
                                       count, body);
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "depth texels");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  std::vector<gpu::Resource> resources = {gpu::Resource::of(array_view), gpu::Resource::of(out)};
  if (!inputs.empty()) resources.push_back(gpu::Resource::of(in));
  const webgpu::BindGroup group = gpu::bind_group(context, "depth texels", layout, resources);
  const auto commands = render::testing::encoder(context);
  render::testing::dispatch(commands, pipeline, group, (count + 63) / 64);
  render::testing::submit(context, commands);
  return render::testing::read_records<float>(context, out.get(), 0, count);
}

// The texels of layer `layer` over the window at `origin` of `size`, rows first.
inline std::vector<float> depth_texels(const gpu::GpuContext& context, const webgpu::TextureView& array_view,
                                       std::uint32_t layer, glm::uvec2 origin, glm::uvec2 size) {
  return depth_probe(context, array_view, size.x * size.y,
                     fmt::format("out[id.x] = textureLoad(maps, vec2i(i32({}u + id.x % {}u), i32({}u + id.x / {}u)), "
                                 "{}, 0);",
                                 origin.x, size.x, origin.y, size.x, layer));
}

// ---- The host's lookups ----

// The texels a host evaluation reads, fetched in one batch: a first pass
// records which it needs (reading them as 1), the fetch reads them, and a
// second pass sees their values.
class Texels {
 public:
  float at(std::uint32_t layer, int x, int y) {
    const Key key{layer, x, y};
    const auto found = values_.find(key);
    if (found != values_.end()) return found->second;
    missing_.insert(key);
    return 1.0f;
  }

  // Reads every texel asked for and not yet read; tells whether any was.
  bool fetch(const gpu::GpuContext& context, const webgpu::TextureView& array_view) {
    if (missing_.empty()) return false;
    std::vector<std::uint32_t> words;
    for (const auto& [layer, x, y] : missing_) {
      words.insert(words.end(), {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), layer});
    }
    const std::vector<float> got = depth_probe(
        context, array_view, static_cast<std::uint32_t>(missing_.size()),
        "let t = vec3u(inputs[id.x * 3u], inputs[id.x * 3u + 1u], inputs[id.x * 3u + 2u]);\n"
        "    out[id.x] = textureLoad(maps, vec2i(t.xy), t.z, 0);",
        words);
    std::size_t i = 0;
    for (const Key& key : missing_) values_[key] = got.at(i++);
    missing_.clear();
    return true;
  }

 private:
  using Key = std::tuple<std::uint32_t, int, int>;
  std::map<Key, float> values_;
  std::set<Key> missing_;
};

// What the lookups read of the frame: the light and the camera.
struct LookupFrame {
  glm::vec3 sun_direction{0.0f, 1.0f, 0.0f};
  glm::vec3 camera_position{0.0f};
};

// One comparison sample with a linear filter: the four texels round `uv`,
// each 1 where `reference` is at most its depth, weighted bilinearly.
inline float compare_sample(Texels& texels, std::uint32_t layer, glm::vec2 uv, float reference) {
  const float size = static_cast<float>(MAP_SIZE);
  const glm::vec2 p = uv * size - 0.5f;
  const glm::vec2 base = glm::floor(p);
  const glm::vec2 f = p - base;
  float sum = 0.0f;
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = std::clamp(static_cast<int>(base.x) + dx, 0, static_cast<int>(MAP_SIZE) - 1);
      const int y = std::clamp(static_cast<int>(base.y) + dy, 0, static_cast<int>(MAP_SIZE) - 1);
      const float weight = (dx == 1 ? f.x : 1.0f - f.x) * (dy == 1 ? f.y : 1.0f - f.y);
      sum += reference <= texels.at(layer, x, y) ? weight : 0.0f;
    }
  return sum;
}

inline float sample_map(Texels& texels, const Shadows& shadows, const LookupFrame& frame, std::uint32_t cascade,
                        std::uint32_t layer, glm::vec2 origin, float scale, float texel, glm::vec3 world,
                        glm::vec3 normal, float angle) {
  const float n_dot_l = std::clamp(glm::dot(normal, frame.sun_direction), 0.05f, 1.0f);
  const float slope = std::min(std::sqrt(1.0f - n_dot_l * n_dot_l) / n_dot_l, 8.0f);
  const glm::vec3 point = world + normal * texel * (1.2f + slope * 0.8f);
  const glm::vec4 clip = shadows.view_proj[cascade] * glm::vec4(point, 1.0f);
  const glm::vec2 uv(clip.x * 0.5f + 0.5f, 0.5f - clip.y * 0.5f);
  if (uv.x < 0.0f || uv.y < 0.0f || uv.x > 1.0f || uv.y > 1.0f || clip.z > 1.0f) return 1.0f;
  const float size = static_cast<float>(MAP_SIZE);
  const float radius = std::max(0.018f / texel, 1.0f) * 1.5f / size;
  const float inset = 0.5f / size;
  float sum = 0.0f;
  for (int i = 0; i < 12; ++i) {
    const float r = std::sqrt((static_cast<float>(i) + 0.5f) / 12.0f);
    const float theta = static_cast<float>(i) * 2.399963f + angle;
    const glm::vec2 offset = glm::vec2(std::cos(theta), std::sin(theta)) * r * radius;
    const glm::vec2 at = glm::clamp(origin + uv * scale + offset, origin + inset, origin + scale - inset);
    sum += compare_sample(texels, layer, at, clip.z);
  }
  return sum / 12.0f;
}

inline float sample_cascade(Texels& texels, const Shadows& shadows, const LookupFrame& frame, std::uint32_t cascade,
                            glm::vec3 world, glm::vec3 normal, float angle) {
  const float texel = shadows.texel_size[static_cast<int>(cascade)];
  float lit = sample_map(texels, shadows, frame, cascade, cascade, glm::vec2(0.0f), 1.0f, texel, world, normal, angle);
  if (shadows.moving[static_cast<int>(cascade)] > 0.5f) {
    const glm::vec2 quarter = glm::vec2(static_cast<float>(cascade % 2), static_cast<float>(cascade / 2)) * 0.5f;
    lit *= sample_map(texels, shadows, frame, cascade, MOVING_LAYER, quarter, 0.5f, 2.0f * texel, world, normal, angle);
  }
  return lit;
}

inline std::uint32_t cascade_at(const Shadows& shadows, float distance) {
  for (std::uint32_t i = 0; i < CASCADE_COUNT; ++i)
    if (distance < shadows.splits[static_cast<int>(i)]) return i;
  return CASCADE_COUNT;
}

inline float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

inline float sun_shadow(Texels& texels, const Shadows& shadows, const LookupFrame& frame, glm::vec3 world,
                        glm::vec3 normal, float distance, float noise) {
  std::uint32_t cascade = cascade_at(shadows, distance);
  if (cascade >= CASCADE_COUNT) return 1.0f;
  const float split = shadows.splits[static_cast<int>(cascade)];
  const float previous = cascade > 0 ? shadows.splits[static_cast<int>(cascade - 1)] : 0.0f;
  const float blend = previous + 0.85f * (split - previous);
  if (distance > blend && cascade < CASCADE_COUNT - 1 && noise < (distance - blend) / (split - blend)) ++cascade;
  float shadow = sample_cascade(texels, shadows, frame, cascade, world, normal, noise * 6.28318530717959f);
  if (cascade == CASCADE_COUNT - 1) {
    const float last = shadows.splits[3];
    shadow = shadow + (1.0f - shadow) * smoothstep(0.8f * last, last, distance);
  }
  return shadow;
}

inline float air_lit(Texels& texels, const Shadows& shadows, const LookupFrame& frame, glm::vec3 view, float distance,
                     float noise) {
  float lit = 0.0f;
  for (int i = 0; i < 4; ++i) {
    const float along = distance * (static_cast<float>(i) + noise) / 4.0f;
    const glm::vec3 point = frame.camera_position - view * along;
    const std::uint32_t cascade = cascade_at(shadows, along);
    if (cascade >= CASCADE_COUNT) {
      lit += 1.0f;
      continue;
    }
    const glm::vec4 clip = shadows.view_proj[cascade] * glm::vec4(point, 1.0f);
    const glm::vec2 uv(clip.x * 0.5f + 0.5f, 0.5f - clip.y * 0.5f);
    const bool outside = uv.x < 0.0f || uv.y < 0.0f || uv.x > 1.0f || uv.y > 1.0f || clip.z > 1.0f;
    lit += outside ? 1.0f : compare_sample(texels, cascade, uv, clip.z);
  }
  return lit / 4.0f;
}

// Evaluates `f` (taking the texels) twice: once to learn which texels it
// reads, then over their fetched values.
template <class F>
auto with_texels(const gpu::GpuContext& context, const webgpu::TextureView& maps, Texels& texels, F&& f) {
  f(texels);
  texels.fetch(context, maps);
  auto result = f(texels);
  EXPECT_FALSE(texels.fetch(context, maps)) << "the second pass read no new texels";
  return result;
}

// ---- A box on a floor under the sun ----

using vg::testing::MiniScene;
using vg::testing::Triangle;

// Two triangles facing away from the box's inside (`outward`).
inline void add_face(std::vector<Triangle>& out, std::array<glm::vec3, 4> c, glm::vec3 outward) {
  if (glm::dot(glm::cross(c[1] - c[0], c[2] - c[0]), outward) < 0.0f) std::swap(c[1], c[3]);
  out.push_back({c[0], c[1], c[2]});
  out.push_back({c[0], c[2], c[3]});
}

inline std::vector<Triangle> box_triangles(glm::vec3 lo, glm::vec3 hi) {
  std::vector<Triangle> t;
  const auto p = [&](int x, int y, int z) { return glm::vec3(x ? hi.x : lo.x, y ? hi.y : lo.y, z ? hi.z : lo.z); };
  add_face(t, {p(0, 1, 0), p(0, 1, 1), p(1, 1, 1), p(1, 1, 0)}, {0, 1, 0});
  add_face(t, {p(0, 0, 0), p(1, 0, 0), p(1, 0, 1), p(0, 0, 1)}, {0, -1, 0});
  add_face(t, {p(1, 0, 0), p(1, 1, 0), p(1, 1, 1), p(1, 0, 1)}, {1, 0, 0});
  add_face(t, {p(0, 0, 0), p(0, 0, 1), p(0, 1, 1), p(0, 1, 0)}, {-1, 0, 0});
  add_face(t, {p(0, 0, 1), p(1, 0, 1), p(1, 1, 1), p(0, 1, 1)}, {0, 0, 1});
  add_face(t, {p(0, 0, 0), p(0, 1, 0), p(1, 1, 0), p(1, 0, 0)}, {0, 0, -1});
  return t;
}

// A floor at y = 0, a 1 m box standing on it (its mesh from -0.5 to 0.5 in
// x and z, placed by its instance), a pebble small enough for the software
// rasteriser and a floating grain small enough to be a speck in cascade 0,
// and a 20 m block 250 m away in cascade 3, seen from 3 m up, looking down
// the -z axis a little downwards. The cascades and the moving layer are
// drawn through the real passes.
class BoxScene {
 public:
  static constexpr float HALF_FLOOR = 600.0f;
  static constexpr glm::vec3 PEBBLE{1.5f, 0.0f, -2.0f};
  static constexpr float PEBBLE_HALF = 0.04f;
  static constexpr glm::vec3 GRAIN{-1.5f, 0.3f, -2.0f};
  static constexpr float GRAIN_HALF = 0.005f;
  static constexpr glm::vec3 BLOCK{0.0f, 0.0f, -250.0f};
  static constexpr float BLOCK_HALF = 10.0f;

  static Camera camera() {
    Camera c;
    c.position = {0.0f, 3.0f, 4.0f};
    c.pitch = -0.15f;
    c.fov_y = 1.0f;
    c.near = 0.1f;
    return c;
  }
  static glm::vec3 light() { return glm::normalize(glm::vec3(0.3f, 0.8f, -0.4f)); }

  BoxScene(const gpu::GpuContext& context, bool movable)
      : context_(context), movable_(movable), rig_(context, make_scene(movable, mini_)) {
    sun_ = build_pipelines(context, rig_.raster());
    sun_.speck_texels = 2.0f;
  }

  // The frame with the box standing at `box_at`: the box's record moved,
  // the cascades updated, recorded and drawn.
  ShadowUpdate frame(glm::vec3 box_at) {
    std::vector<vg::Instance> instances = mini_.instances;
    MiniScene::place(instances[box_], glm::translate(glm::mat4(1.0f), box_at));
    rig_.set_instances(instances);
    std::vector<std::array<float, 4>> spheres;
    if (movable_) spheres.push_back({box_at.x, box_at.y + 0.5f, box_at.z, std::sqrt(0.75f)});
    const ShadowUpdate u = update(sun_, context_, rig_.slots(), vg::SLOT_FIRST_CASCADE, vg::SLOT_FIRST_MOVING,
                                  camera(), 1.0f, light(), 1.0f, 500.0f, spheres);
    const auto encoder = render::testing::encoder(context_);
    encode_cascades(sun_, encoder, rig_.raster(), rig_.cull(), rig_.aux_scene(), rig_.bindings(), rig_.resources(),
                    rig_.raster_groups(), vg::SLOT_FIRST_CASCADE, vg::SLOT_FIRST_MOVING, u);
    render::testing::submit(context_, encoder);
    return u;
  }

  const SunShadows& sun() const { return sun_; }
  const gpu::GpuContext& context() const { return context_; }
  vg::testing::Rig& rig() { return rig_; }

 private:
  static const MiniScene& make_scene(bool movable, MiniScene& mini) {
    const auto add = [&](const std::vector<Triangle>& triangles, std::uint32_t flags,
                         const glm::mat4& transform = glm::mat4(1.0f)) {
      const std::uint32_t c = mini.add_cluster(triangles, 0.0f);
      return mini.add_instance(mini.add_leaf(c, 1, 0, true, 1e6f), transform, flags);
    };
    // The mesh is 30 m across (positions stay within the scene's grid), its
    // instance 40 times that.
    std::vector<Triangle> floor;
    add_face(floor, {glm::vec3(-15, 0, -15), glm::vec3(15, 0, -15), glm::vec3(15, 0, 15), glm::vec3(-15, 0, 15)},
             {0, 1, 0});
    add(floor, 0, glm::scale(glm::mat4(1.0f), glm::vec3(HALF_FLOOR / 15.0f)));
    add(box_triangles({-0.5f, 0.0f, -0.5f}, {0.5f, 1.0f, 0.5f}), movable ? vg::INSTANCE_MOVABLE : 0);
    const auto small = [&](glm::vec3 at, float half) {
      add(box_triangles(at - glm::vec3(half, 0, half), at + glm::vec3(half, 2 * half, half)), 0);
    };
    small(PEBBLE, PEBBLE_HALF);
    small(GRAIN, GRAIN_HALF);
    add(box_triangles(glm::vec3(-BLOCK_HALF, 0, -BLOCK_HALF), glm::vec3(BLOCK_HALF, 2 * BLOCK_HALF, BLOCK_HALF)), 0,
        glm::translate(glm::mat4(1.0f), BLOCK));
    return mini;
  }

  gpu::GpuContext context_;
  bool movable_;
  MiniScene mini_;
  std::uint32_t box_ = 1;
  vg::testing::Rig rig_;
  SunShadows sun_;
};

// Where the box stands in the scene whose cascades the tests read.
inline constexpr glm::vec3 BOX_AT{0.0f, 0.0f, -3.0f};

// The still scene, drawn once for the program's device.
inline BoxScene& box_scene(const webgpu::Gpu& gpu) {
  static BoxScene scene(render::testing::context_of(gpu), false);
  static const bool drawn = (scene.frame(BOX_AT), true);
  EXPECT_TRUE(drawn);
  return scene;
}

// The scene with a movable box; each test moves it as it needs.
inline BoxScene& moving_box_scene(const webgpu::Gpu& gpu) {
  static BoxScene scene(render::testing::context_of(gpu), true);
  return scene;
}

}  // namespace tarnwick::render::shadow::testing
