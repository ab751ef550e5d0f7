#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/resolve.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/testing/fixture_scene.h"
#include "scene_rig.h"
#include "shader_math.h"
#include "vg_testing.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;
using ::testing::IsEmpty;
using render::testing::install;
using render::testing::read_texels;
using render::testing::smoothstep;
using render::testing::WaterAndRain;

constexpr std::uint32_t SCREEN_SIZE = 64;
// Debug view numbers of the frame uniform.
constexpr std::uint32_t DEBUG_NONE = 0;
constexpr std::uint32_t DEBUG_CLUSTERS = 1;
constexpr std::uint32_t DEBUG_TRIANGLES = 2;
constexpr std::uint32_t DEBUG_RASTER_MODE = 3;
constexpr std::uint32_t DEBUG_INSTANCES = 4;
constexpr std::uint32_t DEBUG_ALBEDO = 5;
constexpr std::uint32_t DEBUG_NORMALS = 6;
constexpr std::uint32_t DEBUG_WETNESS = 11;
constexpr std::uint32_t DEBUG_MOTION = 12;
constexpr std::uint32_t DEBUG_WIND = 15;

// ---------------------------------------------------------------- the scene

// Quads are written on one grid: 1/1024 m from -8 m, texture coordinates in
// 1/4096 steps.
constexpr float QUANT_ORIGIN = -8.0f;
constexpr float QUANT_STEP = 1.0f / 1024.0f;
constexpr float UV_STEP = 1.0f / 4096.0f;

struct Corner {
  glm::vec3 position;  // mesh units
  glm::vec3 normal;
  glm::vec2 uv;
};

struct QuadMesh {
  std::array<Corner, 4> corners;
  // Triangles (0, 1, 2) and (0, 2, 3) rather than (0, 2, 1) and (0, 3, 2).
  bool in_corner_order = false;
};

// The two triangles of a quad, each listed as its corners.
std::array<std::array<std::uint8_t, 3>, 2> quad_triangles(bool in_corner_order) {
  if (in_corner_order) return {{{0, 1, 2}, {0, 2, 3}}};
  return {{{0, 2, 1}, {0, 3, 2}}};
}

asset::testing::TestMesh test_mesh(const QuadMesh& quad) {
  asset::testing::TestCluster c;
  for (const Corner& k : quad.corners) {
    asset::testing::TestVertex v;
    for (int a = 0; a < 3; ++a)
      v.grid[a] = static_cast<std::uint16_t>(std::lround((k.position[a] - QUANT_ORIGIN) / QUANT_STEP));
    v.normal = {k.normal.x, k.normal.y, k.normal.z};
    v.uv = {static_cast<std::uint16_t>(std::lround(k.uv.x / UV_STEP)),
            static_cast<std::uint16_t>(std::lround(k.uv.y / UV_STEP))};
    c.vertices.push_back(v);
  }
  for (const auto& t : quad_triangles(quad.in_corner_order)) c.triangles.push_back(t);
  asset::testing::TestMesh m;
  m.pages.push_back({{c}});
  m.quant_origin = {QUANT_ORIGIN, QUANT_ORIGIN, QUANT_ORIGIN};
  m.quant_step = QUANT_STEP;
  m.uv_origin = {0, 0};
  m.uv_step = {UV_STEP, UV_STEP};
  return m;
}

// A quad in the x-z plane facing up, or in the x-y plane facing the camera
// (towards +z), wound so that its face agrees with its normals.
QuadMesh floor_quad(float half) {
  QuadMesh q;
  q.corners = {{{{-half, 0, -half}, {0, 1, 0}, {0, 0}},
                {{half, 0, -half}, {0, 1, 0}, {1, 0}},
                {{half, 0, half}, {0, 1, 0}, {1, 1}},
                {{-half, 0, half}, {0, 1, 0}, {0, 1}}}};
  return q;
}

QuadMesh panel_quad(float half) {
  QuadMesh q;
  q.corners = {{{{-half, -half, 0}, {0, 0, 1}, {0, 1}},
                {{half, -half, 0}, {0.3f, 0, 0.954f}, {1, 1}},
                {{half, half, 0}, {0, 0.3f, 0.954f}, {1, 0}},
                {{-half, half, 0}, {0, 0, 1}, {0, 0}}}};
  q.in_corner_order = true;
  return q;
}

std::array<float, 16> from_glm(const glm::mat4& m) {
  std::array<float, 16> out;
  std::memcpy(out.data(), &m, sizeof m);
  return out;
}

// The texture of layer 0: 4 x 4 texels in four single-coloured quadrants
// (sRGB bytes), a uniform normal map and a uniform data map.
constexpr std::array<std::array<std::uint8_t, 4>, 4> QUADRANTS = {
    {{{200, 40, 40, 255}}, {{40, 200, 40, 128}}, {{40, 40, 200, 255}}, {{220, 220, 60, 64}}}};
constexpr std::array<std::uint8_t, 2> NORMAL_TEXEL = {200, 90};
constexpr std::array<std::uint8_t, 2> DATA_TEXEL = {160, 100};

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

// The smallest level's one texel: the quadrants' mean, in linear light.
std::array<std::uint8_t, 4> average_texel() {
  std::array<std::uint8_t, 4> out{};
  for (int c = 0; c < 4; ++c) {
    float sum = 0.0f;
    for (const auto& q : QUADRANTS) sum += c < 3 ? srgb_to_linear(q[c] / 255.0f) : q[c] / 255.0f;
    const float mean = sum / 4.0f;
    out[c] = static_cast<std::uint8_t>(std::lround((c < 3 ? linear_to_srgb(mean) : mean) * 255.0f));
  }
  return out;
}

void add_quadrant_texture(asset::SceneFile& file) {
  asset::testing::add_texture_layer(file, 4, false);
  asset::TextureLevels& levels = file.index.texture_layers.at(0);
  for (std::uint32_t k = 0; k < levels.colour.size(); ++k) {
    const std::uint32_t e = 4u >> k;
    asset::Bytes colour;
    for (std::uint32_t y = 0; y < e; ++y)
      for (std::uint32_t x = 0; x < e; ++x) {
        const std::uint32_t q = (y * 2 >= e ? 2 : 0) + (x * 2 >= e ? 1 : 0);
        const std::array<std::uint8_t, 4> texel = e == 1 ? average_texel() : QUADRANTS[q];
        colour.insert(colour.end(), texel.begin(), texel.end());
      }
    levels.colour[k] = colour;
    levels.normal[k].assign(std::size_t{e} * e * 2, 0);
    levels.data[k].assign(std::size_t{e} * e * 2, 0);
    for (std::size_t i = 0; i < std::size_t{e} * e; ++i) {
      levels.normal[k][2 * i] = NORMAL_TEXEL[0];
      levels.normal[k][2 * i + 1] = NORMAL_TEXEL[1];
      levels.data[k][2 * i] = DATA_TEXEL[0];
      levels.data[k][2 * i + 1] = DATA_TEXEL[1];
    }
  }
}

// ---------------------------------------------------------------- the cases

// One placed quad: its mesh, material and where it stands (and stood).
struct Placed {
  QuadMesh mesh;
  asset::Material material;
  glm::mat4 transform{1.0f};
  std::optional<glm::mat4> moved_to;  // a move queued before the frame
  float glow = 1.0f;
  // The materials after this one in the table (a blend's other two kinds).
  std::vector<asset::Material> following;
};

Placed place(const QuadMesh& mesh, const asset::Material& material) {
  Placed p;
  p.mesh = mesh;
  p.material = material;
  return p;
}

asset::Material plain_material(glm::vec3 colour, std::uint32_t flags = 0) {
  asset::Material m;
  m.base_color = {colour.x, colour.y, colour.z, 1};
  m.flags = flags;
  m.roughness = 0.6f;
  m.metallic = 0.25f;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = -1;
  return m;
}

// The camera: 3 m up and 3 m back, looking down at 45 degrees.
constexpr glm::vec3 EYE = {0.0f, 3.0f, 3.0f};
constexpr float FOV_Y = 1.0f;
constexpr float NEAR = 0.1f;

glm::mat4 camera_view() { return glm::lookAt(EYE, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f)); }

// The scene of the main test: a textured floor, and panels standing on it.
std::vector<Placed> standard_scene() {
  std::vector<Placed> s;
  Placed floor = place(floor_quad(2.0f), plain_material({0.9f, 0.8f, 0.7f}));
  floor.material.texture_layer = 0;
  floor.material.metallic = 0.5f;
  floor.material.roughness = 0.7f;
  floor.material.normal_strength = 0.8f;
  s.push_back(floor);
  // Still, foliage, emitting at half glow.
  Placed leaf = place(panel_quad(0.25f), plain_material({0.2f, 0.6f, 0.3f}, asset::MATERIAL_FOLIAGE));
  leaf.material.emissive = {0.5f, 0.25f, 1.0f};
  leaf.transform = glm::translate(glm::mat4(1.0f), glm::vec3(-0.9f, 0.3f, 0.2f));
  leaf.glow = 0.5f;
  s.push_back(leaf);
  // Moved this frame (so its motion shows where it stood), a lamp behind red glass.
  Placed mover = place(panel_quad(0.25f), plain_material({0.7f, 0.7f, 0.7f}));
  mover.material.emissive = {2.0f, 1.0f, 0.5f};
  mover.transform = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, 0.3f, 0.3f));
  mover.moved_to = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.15f, 0.32f, 0.3f)), 0.2f,
                               glm::vec3(0.0f, 1.0f, 0.0f));
  mover.glow = -1.0f;
  s.push_back(mover);
  // Two-sided, turned away from the camera: seen from its back.
  Placed back = place(panel_quad(0.25f),
                      plain_material({0.4f, 0.3f, 0.9f}, asset::MATERIAL_TWO_SIDED | asset::MATERIAL_MASKED));
  back.transform = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.35f, 0.0f)), 3.14159265f - 0.4f,
                               glm::vec3(0.0f, 1.0f, 0.0f));
  s.push_back(back);
  // Textured and cut out (its cavity is 1 whatever the colour's alpha), with
  // an emissive colour but glow 0: dark.
  Placed cutout = place(panel_quad(0.3f), plain_material({1.0f, 1.0f, 1.0f}, asset::MATERIAL_MASKED));
  cutout.material.texture_layer = 0;
  cutout.material.emissive = {3.0f, 3.0f, 3.0f};
  cutout.transform = glm::translate(glm::mat4(1.0f), glm::vec3(-0.2f, 0.5f, -0.8f));
  cutout.glow = 0.0f;
  s.push_back(cutout);
  return s;
}

// Two floors of blended materials: ground of three textured kinds whose
// texture coordinates give the second kind all of it (so no border noise,
// and only that kind is read), and three plain materials blended by shares
// that run across the floor.
std::vector<Placed> blend_scene() {
  const auto at = [](float x, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, z)); };
  std::vector<Placed> s;
  asset::Material sand = plain_material({0.8f, 0.6f, 0.4f});
  sand.texture_layer = 0;
  sand.uv_scale = 0.5f;
  sand.roughness = 0.4f;
  sand.metallic = 0.8f;
  sand.normal_strength = 0.3f;
  asset::Material dirt = sand;
  dirt.base_color = {0.1f, 0.1f, 0.1f, 1};
  dirt.uv_scale = 0.7f;
  dirt.normal_strength = 1.0f;
  // Ground whose texture coordinates give the second kind all of it: no
  // border noise, and only that kind is read.
  QuadMesh one_kind = floor_quad(0.75f);
  for (Corner& c : one_kind.corners) c.uv = {1, 0};
  Placed ground = place(one_kind, plain_material({0.9f, 0.9f, 0.9f}, asset::MATERIAL_BLENDS));
  ground.material.texture_layer = 0;
  ground.transform = at(-0.8f, -0.8f);
  ground.following = {sand, dirt};
  s.push_back(ground);
  // Ground whose shares run across it: borders broken up by noise.
  QuadMesh three_kinds = floor_quad(0.75f);
  three_kinds.corners[0].uv = {0, 0};
  three_kinds.corners[1].uv = {1, 0};
  three_kinds.corners[2].uv = {0.5f, 0.5f};
  three_kinds.corners[3].uv = {0, 1};
  Placed mixed = ground;
  mixed.mesh = three_kinds;
  mixed.transform = at(-0.8f, 0.8f);
  s.push_back(mixed);
  // Three plain materials blended by shares that run across the floor.
  Placed plain = place(floor_quad(0.75f), plain_material({0.9f, 0.1f, 0.1f}, asset::MATERIAL_BLENDS));
  plain.transform = at(0.8f, -0.8f);
  asset::Material second = plain_material({0.1f, 0.9f, 0.1f});
  second.roughness = 0.2f;
  asset::Material third = plain_material({0.1f, 0.1f, 0.9f});
  third.metallic = 1.0f;
  plain.following = {second, third};
  s.push_back(plain);
  // A textured floor whose tiling is broken up.
  Placed tiled = place(floor_quad(0.75f), plain_material({1.0f, 0.9f, 0.8f}));
  tiled.material.texture_layer = 0;
  tiled.material.macro_variation = 0.6f;
  tiled.transform = at(0.8f, 0.8f);
  s.push_back(tiled);
  return s;
}

asset::SceneFile write_scene(const std::vector<Placed>& placed, bool glow_map) {
  asset::SceneFile file;
  add_quadrant_texture(file);
  if (glow_map) {
    file.index.glow.edge = 8;
    const auto block = render::testing::solid_bc7({240, 120, 30, 255});
    std::vector<asset::Bytes> levels;
    for (std::uint32_t e : {8u, 4u, 2u, 1u}) {
      const std::uint32_t b = (e + 3) / 4;
      asset::Bytes level;
      for (std::uint32_t i = 0; i < b * b; ++i) level.insert(level.end(), block.begin(), block.end());
      levels.push_back(level);
    }
    file.index.glow.maps.push_back(levels);
  }
  for (const Placed& p : placed) {
    const auto mesh = asset::testing::add_mesh(file, test_mesh(p.mesh));
    const auto material = static_cast<std::uint32_t>(file.index.materials.size());
    file.index.materials.push_back(p.material);
    file.index.materials.insert(file.index.materials.end(), p.following.begin(), p.following.end());
    asset::testing::add_instance(file, mesh, material, from_glm(p.transform));
  }
  return file;
}

// ---------------------------------------------------------------- the rig

// The frame uniform of the test camera (still: last frame's matrix is this
// frame's unjittered one).
FrameUniform frame_uniform(const glm::mat4& jittered, std::uint32_t debug_mode) {
  FrameUniform f;
  const glm::mat4 view = camera_view();
  f.view_proj = jittered;
  f.inv_view_proj = glm::inverse(jittered);
  f.unjittered_view_proj = reversed_z_projection(FOV_Y, 1.0f, NEAR) * view;
  f.prev_view_proj = f.unjittered_view_proj;
  f.view = view;
  f.camera_position = EYE;
  f.viewport = {SCREEN_SIZE, SCREEN_SIZE};
  f.inv_viewport = {1.0f / SCREEN_SIZE, 1.0f / SCREEN_SIZE};
  f.near = NEAR;
  f.debug_mode = debug_mode;
  f.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  f.mip_scale = 1.0f;
  f.sea_level = -1.0e30f;
  return f;
}

// What a frame left: the visibility buffer, the visible list and the
// G-buffer, read back.
struct Frame {
  std::vector<float> depth;
  std::vector<std::uint32_t> ids;
  std::vector<VisibleCluster> visible;
  std::vector<glm::vec4> albedo, normal, emissive, motion, gdepth;
  FrameUniform uniform;
};

// The resolve over an installed scene, a visibility buffer and a visible
// list, under a frame uniform.
struct ResolveRig {
  webgpu::Buffer frame_buffer;
  WaterAndRain water;
  gbuffer::GBuffer gbuffer;
  resolve::ResolvePipelines pipelines;
  resolve::ResolveBindGroups groups;

  ResolveRig(const gpu::GpuContext& context, const scene::GpuScene& uploaded,
             const raster::VisibilityBuffer& visibility, const culling::CullResources& cull,
             const FrameUniform& uniform, resolve::Variant variant = {}, bool layered_always = false)
      : frame_buffer(render::testing::buffer(context, sizeof(FrameUniform),
                                             WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst)),
        water(context),
        gbuffer(gbuffer::create_targets(context, SCREEN_SIZE, SCREEN_SIZE)),
        pipelines(resolve::build(context, water.waterline_layout, water.rain_layout, uploaded.any_skinned,
                                 uploaded.any_sways, uploaded.region_plan, uploaded.glow_maps.has_value(), variant,
                                 uploaded.any_layered || layered_always)),
        groups(resolve::targets(pipelines, context, frame_buffer, uploaded, visibility, cull, gbuffer)) {
    wgpuQueueWriteBuffer(context.queue.get(), frame_buffer.get(), 0, &uniform, sizeof uniform);
  }

  void dispatch(const webgpu::CommandEncoder& encoder) const {
    resolve::dispatch(pipelines, encoder, groups, water.waterline, water.rain, SCREEN_SIZE, SCREEN_SIZE);
  }

  void read(const gpu::GpuContext& context, Frame& out) const {
    out.albedo = read_texels(context, gbuffer.albedo);
    out.normal = read_texels(context, gbuffer.normal);
    out.emissive = read_texels(context, gbuffer.emissive);
    out.motion = read_texels(context, gbuffer.motion);
    out.gdepth = read_texels(context, gbuffer.depth);
  }
};

// Uploads and installs the written scene, queues its moves, culls and
// rasterises the main view in both phases, resolves it once in each debug
// view, and reads it all back, one frame per view.
std::vector<Frame> run_frames(const gpu::GpuContext& context, const std::vector<Placed>& placed, bool glow_map,
                              const std::vector<std::uint32_t>& debug_modes = {DEBUG_NONE},
                              resolve::Variant variant = {}, bool layered_always = false) {
  const asset::SceneFile file = write_scene(placed, glow_map);
  const auto pages = static_cast<std::uint32_t>(file.index.pages.size());
  scene::GpuScene uploaded = install(context, file);
  for (std::uint32_t i = 0; i < placed.size(); ++i) {
    if (placed[i].moved_to) {
      EXPECT_TRUE(uploaded.motion.set_transform(i, from_glm(*placed[i].moved_to)));
    }
    if (placed[i].glow != 1.0f) {
      EXPECT_TRUE(uploaded.motion.set_glow(i, placed[i].glow));
    }
  }
  uploaded.motion.upload(context, uploaded.instances);

  const SceneBindings bindings = scene_bindings(uploaded);
  const culling::CullPipelines cull = culling::build(context, bindings.any_skinned, bindings.any_sways);
  const raster::RasterPipelines raster =
      raster::build(context, bindings.any_masked, bindings.any_skinned, bindings.any_sways);
  const ViewSlots slots(context, pages);
  const webgpu::Buffer requests = render::testing::storage_with(context, std::vector<std::byte>(256));
  const culling::CullResources main_cull =
      culling::create_stats(context, cull, "main cull", culling::Capacities{1024, 256, 64}, requests);
  const raster::VisibilityBuffer visibility = raster::visibility_targets(context, raster, SCREEN_SIZE, SCREEN_SIZE);
  const hzb::Hzb pyramid = hzb::build(context, visibility);
  const webgpu::BindGroup scene_group =
      culling::scene_bind_group(cull, context, slots.buffer(), bindings, pyramid.chain);
  const raster::RasterBindGroups raster_groups =
      raster::bind_groups(raster, context, slots.buffer(), bindings, main_cull,
                          {uploaded.materials.get(), uploaded.textures.base.color_view.get(),
                           uploaded.textures.middle.color_view.get(), uploaded.textures.top.color_view.get(),
                           uploaded.material_sampler.get()});

  MainViewInput input;
  input.view = camera_view();
  input.position = EYE;
  input.fov_y = FOV_Y;
  input.near = NEAR;
  input.width = SCREEN_SIZE;
  input.height = SCREEN_SIZE;
  input.frame_index = 3;  // a jitter away from the centre
  input.hzb_size = {pyramid.shape.width, pyramid.shape.height};
  MainViewHistory history;
  const glm::mat4 jittered = main_views(input, history).first.raster_view_proj;
  history = MainViewHistory{};
  main_view_fill(context.queue, slots, input, history);

  Frame out;
  out.uniform = frame_uniform(jittered, debug_modes.at(0));
  const ResolveRig rig(context, uploaded, visibility, main_cull, out.uniform, variant, layered_always);

  const auto encoder = render::testing::encoder(context);
  raster::clear_depth(encoder, visibility);
  for (std::uint32_t phase = 0; phase < 2; ++phase) {
    culling::run_view(cull, encoder, scene_group, bindings, phase, main_cull, phase == 1);
    raster::dispatch(raster, encoder, raster_groups, phase, main_cull, visibility);
    hzb::dispatch(pyramid, encoder);
  }
  rig.dispatch(encoder);
  render::testing::submit(context, encoder);

  out.depth = render::testing::read_records<float>(context, visibility.depth.get(), 0, SCREEN_SIZE * SCREEN_SIZE);
  out.ids = render::testing::read_records<std::uint32_t>(context, visibility.ids.get(), 0, SCREEN_SIZE * SCREEN_SIZE);
  out.visible = render::testing::read_records<VisibleCluster>(context, main_cull.visible.get(), 0, 256 + 64);
  rig.read(context, out);
  std::vector<Frame> frames = {out};
  for (std::size_t k = 1; k < debug_modes.size(); ++k) {
    Frame view = out;
    view.uniform = frame_uniform(jittered, debug_modes[k]);
    wgpuQueueWriteBuffer(context.queue.get(), rig.frame_buffer.get(), 0, &view.uniform, sizeof view.uniform);
    const auto again = render::testing::encoder(context);
    rig.dispatch(again);
    render::testing::submit(context, again);
    rig.read(context, view);
    frames.push_back(std::move(view));
  }
  return frames;
}

Frame run_frame(const gpu::GpuContext& context, const std::vector<Placed>& placed, bool glow_map) {
  return run_frames(context, placed, glow_map).at(0);
}

// Resolves a visibility buffer written by hand (depth, ids and visible list)
// over an installed scene, with the still test camera.
Frame resolve_written(const gpu::GpuContext& context, const scene::GpuScene& uploaded, std::vector<float> depth,
                      std::vector<std::uint32_t> ids, const std::vector<VisibleCluster>& visible) {
  raster::VisibilityBuffer visibility;
  visibility.width = SCREEN_SIZE;
  visibility.height = SCREEN_SIZE;
  visibility.depth = render::testing::storage_with(context, std::as_bytes(std::span(depth)));
  visibility.ids = render::testing::storage_with(context, std::as_bytes(std::span(ids)));
  culling::CullResources cull;
  cull.visible = render::testing::storage_with(context, std::as_bytes(std::span(visible)));

  Frame out;
  const glm::mat4 unjittered = reversed_z_projection(FOV_Y, 1.0f, NEAR) * camera_view();
  out.uniform = frame_uniform(unjittered, DEBUG_NONE);
  const ResolveRig rig(context, uploaded, visibility, cull, out.uniform);
  const auto encoder = render::testing::encoder(context);
  rig.dispatch(encoder);
  render::testing::submit(context, encoder);
  out.depth = std::move(depth);
  out.ids = std::move(ids);
  out.visible = visible;
  rig.read(context, out);
  return out;
}

// Every debug view by its number, the lit picture (0) first; 7 stands for a
// view that leaves the emitted colour alone.
const std::vector<std::uint32_t> VIEWS = {DEBUG_NONE,      DEBUG_CLUSTERS, DEBUG_TRIANGLES, DEBUG_RASTER_MODE,
                                          DEBUG_INSTANCES, DEBUG_ALBEDO,   DEBUG_NORMALS,   7,
                                          DEBUG_WETNESS,   DEBUG_MOTION,   DEBUG_WIND};

// The standard scene resolved in every view, made once for the tests that
// read it.
const std::vector<Frame>& standard_frames(const gpu::GpuContext& context) {
  static const std::vector<Frame> frames = run_frames(context, standard_scene(), false, VIEWS);
  return frames;
}

// ---------------------------------------------------------------- the reference

glm::vec2 oct_encode(glm::vec3 n) {
  glm::vec2 p = glm::vec2(n.x, n.y) / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z));
  if (n.z < 0.0f) {
    const glm::vec2 s(p.x >= 0.0f ? 1.0f : -1.0f, p.y >= 0.0f ? 1.0f : -1.0f);
    p = (glm::vec2(1.0f) - glm::abs(glm::vec2(p.y, p.x))) * s;
  }
  return p;
}

glm::vec3 oct_decode(glm::vec2 e) {
  glm::vec3 n(e.x, e.y, 1.0f - std::abs(e.x) - std::abs(e.y));
  if (n.z < 0.0f) {
    const glm::vec2 s(n.x >= 0.0f ? 1.0f : -1.0f, n.y >= 0.0f ? 1.0f : -1.0f);
    const glm::vec2 folded = (glm::vec2(1.0f) - glm::abs(glm::vec2(n.y, n.x))) * s;
    n = glm::vec3(folded, n.z);
  }
  return glm::normalize(n);
}

glm::vec3 barycentrics(const std::array<glm::vec4, 3>& c, glm::vec2 ndc) {
  const glm::vec3 x(c[0].x - ndc.x * c[0].w, c[1].x - ndc.x * c[1].w, c[2].x - ndc.x * c[2].w);
  const glm::vec3 y(c[0].y - ndc.y * c[0].w, c[1].y - ndc.y * c[1].w, c[2].y - ndc.y * c[2].w);
  const glm::vec3 w = glm::cross(x, y);
  const float sum = w.x + w.y + w.z;
  if (!(std::abs(sum) > 1e-30f)) return {1, 0, 0};
  const glm::vec3 b = w / sum;
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.z)) return {1, 0, 0};
  return b;
}

glm::vec2 pixel_ndc(glm::vec2 p) {
  const glm::vec2 u = p / static_cast<float>(SCREEN_SIZE);
  return {2.0f * u.x - 1.0f, 1.0f - 2.0f * u.y};
}

template <class T>
T mix3(const glm::vec3& b, const std::array<T, 3>& v) {
  return b.x * v[0] + b.y * v[1] + b.z * v[2];
}

glm::vec3 decoded_normal(glm::vec3 n) {
  const auto d = asset::scene::decode_normal(asset::scene::encode_normal({n.x, n.y, n.z}));
  return glm::normalize(glm::vec3(d[0], d[1], d[2]));
}

// A material's surface before normal mapping.
struct Surface {
  glm::vec3 albedo;
  float cavity, roughness, metallic;
  glm::vec2 tilt;
  bool colour_exact;  // the colour map's sample is one quadrant's
  bool filtered = false;  // or worked out between texels, as the GPU's filter does
};

// A quadrant's colour as sampled: sRGB decoded, alpha as stored.
glm::vec4 quadrant_linear(int q) {
  return {srgb_to_linear(QUADRANTS[q][0] / 255.0f), srgb_to_linear(QUADRANTS[q][1] / 255.0f),
          srgb_to_linear(QUADRANTS[q][2] / 255.0f), QUADRANTS[q][3] / 255.0f};
}

// The colour map's bilinear sample at uv on level 0, repeating.
glm::vec4 bilinear(glm::vec2 uv) {
  const glm::vec2 t = uv * 4.0f - 0.5f;
  const glm::vec2 i = glm::floor(t), f = t - i;
  const auto texel = [](float x, float y) {
    const int tx = ((static_cast<int>(x) % 4) + 4) % 4, ty = ((static_cast<int>(y) % 4) + 4) % 4;
    return quadrant_linear((ty >= 2 ? 2 : 0) + (tx >= 2 ? 1 : 0));
  };
  return glm::mix(glm::mix(texel(i.x, i.y), texel(i.x + 1, i.y), f.x),
                  glm::mix(texel(i.x, i.y + 1), texel(i.x + 1, i.y + 1), f.x), f.y);
}

float luminance(glm::vec3 c) { return glm::dot(c, glm::vec3(0.2126f, 0.7152f, 0.0722f)); }

glm::vec2 tiling_rotate(glm::vec2 v) { return {0.799f * v.x - 0.602f * v.y, 0.602f * v.x + 0.799f * v.y}; }

// A material of layer 0 at uv, on level 0 (the tests' surfaces are
// magnified): within a quadrant away from its borders the bilinear sample is
// the quadrant's colour. With tiling broken up, its copies are sampled
// bilinearly, and its average is the smallest level's one texel.
Surface textured(const asset::Material& m, glm::vec2 uv) {
  if (m.macro_variation > 0.0f) {
    asset::Material plain_tiles = m;
    plain_tiles.macro_variation = 0.0f;
    Surface s = textured(plain_tiles, uv);
    const float v = m.macro_variation;
    const glm::vec4 first = bilinear(uv);
    const glm::vec3 mixed = glm::mix(glm::vec3(first), glm::vec3(bilinear(tiling_rotate(uv) * 0.73f)), 0.5f * v);
    const std::array<std::uint8_t, 4> mean = average_texel();
    const glm::vec3 smallest(srgb_to_linear(mean[0] / 255.0f), srgb_to_linear(mean[1] / 255.0f),
                             srgb_to_linear(mean[2] / 255.0f));
    const float average = std::max(luminance(smallest), 0.01f);
    const float variation = std::clamp(luminance(glm::vec3(bilinear(uv * 0.083f))) *
                                           luminance(glm::vec3(bilinear(tiling_rotate(uv) * 0.0137f))) / (average * average),
                                       0.6f, 1.45f);
    if (!(m.flags & asset::MATERIAL_MASKED)) s.cavity = first.a;
    s.albedo = glm::vec3(m.base_color[0], m.base_color[1], m.base_color[2]) * mixed * glm::mix(1.0f, variation, v);
    s.colour_exact = true;
    s.filtered = true;
    return s;
  }
  const glm::vec2 t = glm::fract(uv) * 4.0f;
  const auto inside = [](float v) { return (v > 0.55f && v < 1.45f) || (v > 2.55f && v < 3.45f); };
  const auto& q = QUADRANTS[(t.y >= 2.0f ? 2 : 0) + (t.x >= 2.0f ? 1 : 0)];
  Surface s;
  s.colour_exact = inside(t.x) && inside(t.y);
  for (int c = 0; c < 3; ++c) s.albedo[c] = m.base_color[c] * srgb_to_linear(q[c] / 255.0f);
  s.cavity = (m.flags & asset::MATERIAL_MASKED) ? 1.0f : q[3] / 255.0f;
  s.roughness = std::clamp(m.roughness * (DATA_TEXEL[0] / 255.0f) * 2.0f, 0.04f, 1.0f);
  s.metallic = m.metallic * (DATA_TEXEL[1] / 255.0f);
  s.tilt = (glm::vec2(NORMAL_TEXEL[0], NORMAL_TEXEL[1]) / 255.0f * 2.0f - 1.0f) * m.normal_strength;
  return s;
}

using noise::gradient_noise;
using noise::pcg;

// A ground kind read between texels (no tiling break-up on the kinds).
Surface filtered_kind(const asset::Material& m, glm::vec2 uv) {
  Surface s = textured(m, uv);
  const glm::vec4 colour = bilinear(uv);
  s.albedo = glm::vec3(m.base_color[0], m.base_color[1], m.base_color[2]) * glm::vec3(colour);
  s.cavity = colour.a;
  s.colour_exact = true;
  s.filtered = true;
  return s;
}

// Ground of three kinds: shares from the raw coordinates, borders broken up
// by noise, kinds scored by share, noise and relief.
Surface blended_ground(const asset::Material& m, const std::vector<asset::Material>& following, glm::vec2 raw,
                       glm::vec3 world) {
  const glm::vec3 shares(1.0f - raw.x - raw.y, raw.x, raw.y);
  glm::vec3 breakup(0.0f);
  if (std::max({shares.x, shares.y, shares.z}) < 0.999f) {
    const glm::vec3 p(world.x, 0.0f, world.z);
    const float sand = gradient_noise(0.45f * p, 811).x + 0.5f * gradient_noise(1.3f * p, 812).x;
    const float dirt = gradient_noise(0.45f * p + 17.0f, 813).x + 0.5f * gradient_noise(1.3f * p + 17.0f, 814).x;
    breakup = glm::vec3(0.0f, sand, dirt) * 0.6f;
    for (int k = 0; k < 3; ++k) breakup[k] *= smoothstep(0.002f, 0.1f, shares[k]);
  }
  std::array<Surface, 3> kinds{};
  glm::vec3 scores(-1.0f);
  for (int k = 0; k < 3; ++k) {
    if (shares[k] <= 0.002f) continue;
    const asset::Material& km = k == 0 ? m : following.at(k - 1);
    kinds[k] = filtered_kind(km, glm::vec2(world.x, world.z) * km.uv_scale);
    scores[k] = shares[k] + breakup[k] + kinds[k].cavity * 0.5f;
  }
  const float best = std::max({scores.x, scores.y, scores.z});
  glm::vec3 weights = glm::max(scores - (best - 0.25f), glm::vec3(0.0f));
  weights /= std::max(weights.x + weights.y + weights.z, 1e-5f);
  Surface out{glm::vec3(0.0f), 0.0f, 0.0f, 0.0f, glm::vec2(0.0f), true, true};
  for (int k = 0; k < 3; ++k) {
    out.albedo += kinds[k].albedo * weights[k];
    out.cavity += kinds[k].cavity * weights[k];
    out.roughness += kinds[k].roughness * weights[k];
    out.metallic += kinds[k].metallic * weights[k];
    out.tilt += kinds[k].tilt * weights[k];
  }
  return out;
}

// What the G-buffer should hold at a pixel.
struct ExpectedSurface {
  glm::vec3 albedo;
  float cavity;
  glm::vec3 normal;
  float roughness, metallic;
  glm::vec3 emissive;
  float shading;
  glm::vec2 motion;
  glm::vec3 b;  // barycentrics at the centre
  glm::vec3 position;
  bool colour_exact = true;  // the colour map's sample is one quadrant's
  bool filtered = false;     // or worked out between texels
};

ExpectedSurface expected_at(const Frame& frame, const std::vector<Placed>& placed, bool glow_map, std::uint32_t x,
                     std::uint32_t y) {
  const std::uint32_t id = frame.ids[y * SCREEN_SIZE + x];
  const VisibleCluster entry = frame.visible.at(id >> 7);
  const Placed& p = placed.at(entry.instance);
  const asset::Material& m = p.material;
  const auto tri = quad_triangles(p.mesh.in_corner_order).at(id & 127);
  const glm::mat4 now = p.moved_to.value_or(p.transform);
  const glm::mat3 normal_matrix = glm::transpose(glm::inverse(glm::mat3(now)));
  std::array<glm::vec3, 3> world, local, normals;
  std::array<glm::vec2, 3> uvs;
  for (int k = 0; k < 3; ++k) {
    const Corner& c = p.mesh.corners[tri[k]];
    local[k] = c.position;
    world[k] = glm::vec3(now * glm::vec4(c.position, 1.0f));
    normals[k] = glm::normalize(normal_matrix * decoded_normal(c.normal));
    uvs[k] = c.uv * m.uv_scale;
  }
  const FrameUniform& f = frame.uniform;
  std::array<glm::vec4, 3> clip;
  for (int k = 0; k < 3; ++k) clip[k] = f.view_proj * glm::vec4(world[k], 1.0f);
  const glm::vec2 centre(x + 0.5f, y + 0.5f);
  const glm::vec3 b = barycentrics(clip, pixel_ndc(centre));
  const glm::vec3 bx = barycentrics(clip, pixel_ndc(centre + glm::vec2(1, 0)));
  const glm::vec3 by = barycentrics(clip, pixel_ndc(centre + glm::vec2(0, 1)));
  const glm::vec3 pos = mix3(b, world);
  const glm::vec3 dpdx = mix3(bx, world) - pos, dpdy = mix3(by, world) - pos;
  const glm::vec2 uv = mix3(b, uvs);
  const glm::vec2 duvx = mix3(bx, uvs) - uv, duvy = mix3(by, uvs) - uv;

  ExpectedSurface e;
  e.b = b;
  e.position = pos;
  glm::vec3 n = glm::normalize(mix3(b, normals));
  if (m.flags & asset::MATERIAL_TWO_SIDED) {
    const glm::vec3 face = glm::cross(world[1] - world[0], world[2] - world[0]);
    if (glm::dot(face, f.camera_position - world[0]) < 0.0f) n = -n;
  }
  // The material's surface: plain, textured (at the mesh's coordinates), or
  // blended.
  const auto plain = [](const asset::Material& k) {
    return Surface{glm::vec3(k.base_color[0], k.base_color[1], k.base_color[2]), 1.0f, k.roughness, k.metallic,
                   glm::vec2(0.0f), true, false};
  };
  Surface surface = plain(m);
  glm::vec2 tangent_dx = duvx, tangent_dy = duvy;
  if (m.flags & asset::MATERIAL_BLENDS) {
    const glm::vec2 raw = uv / std::max(m.uv_scale, 1e-6f);
    if (m.texture_layer >= 0) {
      surface = blended_ground(m, p.following, raw, pos);
      tangent_dx = glm::vec2(dpdx.x, dpdx.z);
      tangent_dy = glm::vec2(dpdy.x, dpdy.z);
    } else {
      const float third = smoothstep(0.42f, 0.58f, raw.y);
      const float second = smoothstep(0.38f, 0.62f, raw.x) * (1.0f - third);
      const float first = 1.0f - second - third;
      const Surface a = plain(m), b2 = plain(p.following.at(0)), c3 = plain(p.following.at(1));
      surface.albedo = a.albedo * first + b2.albedo * second + c3.albedo * third;
      surface.roughness = a.roughness * first + b2.roughness * second + c3.roughness * third;
      surface.metallic = a.metallic * first + b2.metallic * second + c3.metallic * third;
    }
  } else if (m.texture_layer >= 0) {
    surface = textured(m, uv);
  }
  e.albedo = surface.albedo;
  e.cavity = surface.cavity;
  e.roughness = surface.roughness;
  e.metallic = surface.metallic;
  e.colour_exact = surface.colour_exact;
  e.filtered = surface.filtered;
  if (m.texture_layer >= 0) {
    const glm::vec2 tilt = surface.tilt;
    const float tz = std::sqrt(std::max(1.0f - glm::dot(tilt, tilt), 0.0f));
    const glm::vec3 perp_y = glm::cross(dpdy, n), perp_x = glm::cross(n, dpdx);
    const float side = glm::dot(glm::cross(dpdx, dpdy), n) >= 0.0f ? 1.0f : -1.0f;
    const glm::vec3 tangent = (perp_y * tangent_dx.x + perp_x * tangent_dy.x) * side;
    const glm::vec3 bitangent = (perp_y * tangent_dx.y + perp_x * tangent_dy.y) * side;
    const float scale = std::max(glm::dot(tangent, tangent), glm::dot(bitangent, bitangent));
    if (scale > 1e-20f) {
      n = glm::normalize(tangent * (tilt.x / std::sqrt(scale)) + bitangent * (tilt.y / std::sqrt(scale)) + n * tz);
    }
  }
  e.normal = n;

  e.emissive = glm::vec3(m.emissive[0], m.emissive[1], m.emissive[2]) * std::abs(p.glow);
  const std::uint32_t glow_layer = m.flags >> asset::MATERIAL_GLOW_SHIFT;
  if (glow_map && glow_layer != 0) {
    const glm::vec3 glow(srgb_to_linear(240 / 255.0f), srgb_to_linear(120 / 255.0f), srgb_to_linear(30 / 255.0f));
    e.emissive *= glow / 0.1f;
  }
  if (p.glow < 0.0f) e.emissive = glm::dot(e.emissive, glm::vec3(0.6f)) * glm::vec3(1.0f, 0.035f, 0.012f);
  e.shading = (m.flags & asset::MATERIAL_FOLIAGE) ? 2.0f : 0.0f;

  const glm::vec3 prev_world = glm::vec3(p.transform * glm::vec4(mix3(b, local), 1.0f));
  const glm::vec4 prev_clip = f.prev_view_proj * glm::vec4(prev_world, 1.0f);
  const glm::vec4 now_clip = f.unjittered_view_proj * glm::vec4(glm::vec3(now * glm::vec4(mix3(b, local), 1.0f)), 1.0f);
  e.motion = (glm::vec2(prev_clip) / prev_clip.w - glm::vec2(now_clip) / now_clip.w) * glm::vec2(0.5f, -0.5f);
  return e;
}

MATCHER_P(Near3, tolerance, "") {
  const auto& [a, b] = arg;
  return glm::length(glm::vec3(a) - glm::vec3(b)) <= tolerance;
}

// ---------------------------------------------------------------- tests

// Compares every pixel of a frame with the reference; returns the covered
// pixels per instance.
std::vector<int> expect_matches_reference(const Frame& frame, const std::vector<Placed>& placed, bool glow_map) {
  std::vector<int> covered(placed.size(), 0);
  int exact_colour = 0;
  for (std::uint32_t y = 0; y < SCREEN_SIZE; ++y)
    for (std::uint32_t x = 0; x < SCREEN_SIZE; ++x) {
      const std::uint32_t i = y * SCREEN_SIZE + x;
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      // Depth is the visibility buffer's word, copied unchanged.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(frame.gdepth[i].x), std::bit_cast<std::uint32_t>(frame.depth[i]));
      if (frame.depth[i] <= 0.0f) {
        EXPECT_EQ(frame.albedo[i], glm::vec4(0.0f));
        EXPECT_EQ(frame.normal[i], glm::vec4(0.0f));
        EXPECT_EQ(frame.emissive[i], glm::vec4(0.0f));
        EXPECT_EQ(glm::vec2(frame.motion[i]), glm::vec2(0.0f));
        continue;
      }
      const ExpectedSurface e = expected_at(frame, placed, glow_map, x, y);
      const std::uint32_t instance = frame.visible.at(frame.ids[i] >> 7).instance;
      ++covered.at(instance);
      // The rasterised pixel lies on (or at the edge of) the triangle the resolve solved.
      EXPECT_GE(std::min({e.b.x, e.b.y, e.b.z}), -0.02f);
      if (e.colour_exact) {
        ++exact_colour;
        // Bilinear weights are fixed point on the GPU: a texel's share is off by up to 1/256.
        const float tolerance = (e.filtered ? 3.0f : 1.5f) / 255;
        EXPECT_NEAR(frame.albedo[i].r, e.albedo.r, tolerance);
        EXPECT_NEAR(frame.albedo[i].g, e.albedo.g, tolerance);
        EXPECT_NEAR(frame.albedo[i].b, e.albedo.b, tolerance);
        EXPECT_NEAR(frame.albedo[i].a, e.cavity, tolerance);
      }
      EXPECT_NEAR(frame.normal[i].x, oct_encode(e.normal).x, 4e-3f);
      EXPECT_NEAR(frame.normal[i].y, oct_encode(e.normal).y, 4e-3f);
      EXPECT_NEAR(frame.normal[i].z, e.roughness, 2e-3f);
      EXPECT_NEAR(frame.normal[i].w, e.metallic, 2e-3f);
      EXPECT_NEAR(frame.emissive[i].r, e.emissive.r, 4e-3f * std::max(1.0f, e.emissive.r));
      EXPECT_NEAR(frame.emissive[i].g, e.emissive.g, 4e-3f * std::max(1.0f, e.emissive.g));
      EXPECT_NEAR(frame.emissive[i].b, e.emissive.b, 4e-3f * std::max(1.0f, e.emissive.b));
      EXPECT_EQ(frame.emissive[i].a, e.shading);
      if (placed[instance].moved_to) {
        EXPECT_NEAR(frame.motion[i].x, e.motion.x, 2e-5f);
        EXPECT_NEAR(frame.motion[i].y, e.motion.y, 2e-5f);
        EXPECT_GT(glm::length(glm::vec2(frame.motion[i])), 1e-3f);
      } else {
        // Still instance, still camera: exactly none, and the jitter never shows.
        EXPECT_EQ(glm::vec2(frame.motion[i]), glm::vec2(0.0f));
      }
    }
  // The textures show quadrant centres to compare colours at.
  EXPECT_GT(exact_colour, 50);
  return covered;
}

// Every covered pixel of a small scene holds what the reference works out
// from the same triangle: albedo through the texture, the mapped normal,
// roughness and metallic from the data map, plain materials as they are,
// emitted light and shading model, the normal of a two-sided face seen from
// behind, motion of a moved instance (and exactly none for still ones), and
// depth; sky is zero.
TEST(VgResolveOnGpu, GBufferMatchesTheReferenceOfEveryCoveredPixel) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const std::vector<Placed> placed = standard_scene();
  const Frame& frame = standard_frames(context).at(0);
  ASSERT_EQ(frame.albedo.size(), SCREEN_SIZE * SCREEN_SIZE);
  const std::vector<int> covered = expect_matches_reference(frame, placed, false);
  for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_GT(covered[k], 8) << "instance " << k;
  EXPECT_GT(std::count(frame.depth.begin(), frame.depth.end(), 0.0f), 0) << "no sky";
  // Beside the reference, what the scene plainly shows: the floor's normal
  // map tilts towards +u (+x) and -v (-z), bumps not dents; the two-sided
  // face seen from behind has a normal towards the camera; the cut-out face
  // has no hollows.
  for (std::uint32_t i = 0; i < SCREEN_SIZE * SCREEN_SIZE; ++i) {
    if (frame.depth[i] <= 0.0f) continue;
    const std::uint32_t instance = frame.visible.at(frame.ids[i] >> 7).instance;
    const glm::vec3 n = oct_decode(glm::vec2(frame.normal[i]));
    if (instance == 0) {
      EXPECT_GT(n.x, 0.35f) << i;
      EXPECT_LT(n.z, -0.15f) << i;
    }
    if (instance == 3) {
      const ExpectedSurface e = expected_at(frame, placed, false, i % SCREEN_SIZE, i / SCREEN_SIZE);
      EXPECT_GT(glm::dot(n, EYE - e.position), 0.0f) << i;
    }
    if (instance == 4) {
      EXPECT_EQ(frame.albedo[i].a, 1.0f) << i;
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Blended materials: the ground kind that holds the pixel, read at the
// world's x and z with its tangent frame laid the same way, plain materials
// blended by their shares; and a texture whose tiling is broken up by a
// rotated copy and two large ones.
TEST(VgResolveOnGpu, BlendedAndUntiledMaterialsMatchTheReference) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const std::vector<Placed> placed = blend_scene();
  const Frame frame = run_frame(context, placed, false);
  const std::vector<int> covered = expect_matches_reference(frame, placed, false);
  for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_GT(covered[k], 100) << "instance " << k;
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A material's glow-map layer lights it only when the scene has emissive
// maps; without them the pass is built without the map and the material
// glows by its emissive colour alone.
TEST(VgResolveOnGpu, EmissiveMapsLightTheirMaterialOnlyWhenTheSceneHasThem) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  std::vector<Placed> placed = standard_scene();
  placed[1].material.flags |= 1u << asset::MATERIAL_GLOW_SHIFT;
  for (const bool glow_map : {false, true}) {
    SCOPED_TRACE(glow_map ? "with emissive maps" : "without");
    if (glow_map && !context.compressed_textures) {
      ADD_FAILURE() << "the test device reads no block-compressed textures";
      continue;
    }
    const Frame frame = run_frame(context, placed, glow_map);
    const std::vector<int> covered = expect_matches_reference(frame, placed, glow_map);
    EXPECT_GT(covered[1], 8);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

glm::vec3 hash_color(std::uint32_t v) {
  const std::uint32_t h = pcg(v);
  return glm::vec3(h & 255, (h >> 8) & 255, (h >> 16) & 255) / 255.0f * 0.8f + 0.2f;
}

// What a debug view shows at a covered pixel (the lit frame's emitted colour
// for a view that changes nothing).
glm::vec3 debug_colour(std::uint32_t mode, const Frame& frame, const Frame& lit, const ExpectedSurface& e,
                       std::uint32_t pixel) {
  const std::uint32_t id = frame.ids[pixel];
  const VisibleCluster entry = frame.visible.at(id >> 7);
  const float shade = std::max(glm::dot(e.normal, frame.uniform.sun_direction) * 0.5f + 0.5f, 0.1f);
  switch (mode) {
    case DEBUG_CLUSTERS: return hash_color(entry.cluster * 31 + entry.instance * 977) * shade;
    case DEBUG_TRIANGLES: return hash_color(id) * shade;
    case DEBUG_RASTER_MODE: {
      // The hardware lists grow down from the ends of the visible list.
      const auto len = static_cast<std::uint32_t>(frame.visible.size());
      const bool masked = standard_scene().at(entry.instance).material.flags & asset::MATERIAL_MASKED;
      const bool hardware = (id >> 7) >= (masked ? len / 10 * 9 : len / 2);
      return (hardware ? glm::vec3(1.0f, 0.15f, 0.1f) : glm::vec3(0.1f, 0.9f, 0.2f)) * shade;
    }
    case DEBUG_INSTANCES: return hash_color(entry.instance) * shade;
    case DEBUG_ALBEDO: return e.albedo;
    case DEBUG_NORMALS: return e.normal * 0.5f + 0.5f;
    case DEBUG_WETNESS: return glm::vec3(0.12f) * shade;  // dry
    case DEBUG_MOTION: {
      const glm::vec2 m(frame.motion[pixel]);
      return {glm::clamp(glm::vec2(0.5f) - glm::vec2(m.x, -m.y) * 50.0f, 0.0f, 1.0f), 0.5f};
    }
    case DEBUG_WIND: return glm::vec3(0.02f) * shade;  // nothing sways
    default: return glm::vec3(lit.emissive[pixel]);
  }
}

// Each debug view replaces only the emitted colour, with what it shows.
TEST(VgResolveOnGpu, DebugViewsReplaceOnlyTheEmittedColour) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const std::vector<Placed> placed = standard_scene();
  const std::vector<Frame>& frames = standard_frames(context);
  ASSERT_EQ(frames.size(), VIEWS.size());
  const Frame& lit = frames[0];
  for (std::size_t v = 1; v < VIEWS.size(); ++v) {
    const std::uint32_t mode = VIEWS[v];
    SCOPED_TRACE(::testing::Message() << "debug view " << mode);
    const Frame& debug = frames[v];
    EXPECT_EQ(debug.albedo, lit.albedo);
    EXPECT_EQ(debug.normal, lit.normal);
    EXPECT_EQ(debug.motion, lit.motion);
    EXPECT_EQ(debug.gdepth, lit.gdepth);
    int checked = 0;
    for (std::uint32_t y = 0; y < SCREEN_SIZE; ++y)
      for (std::uint32_t x = 0; x < SCREEN_SIZE; ++x) {
        const std::uint32_t i = y * SCREEN_SIZE + x;
        if (debug.depth[i] <= 0.0f) {
          EXPECT_EQ(debug.emissive[i], glm::vec4(0.0f));
          continue;
        }
        const ExpectedSurface e = expected_at(debug, placed, false, x, y);
        if (mode == DEBUG_ALBEDO && !e.colour_exact) continue;
        ++checked;
        const glm::vec3 shown = debug_colour(mode, debug, lit, e, i);
        EXPECT_LE(glm::length(glm::vec3(debug.emissive[i]) - shown), 6e-3f * std::max(1.0f, glm::length(shown)))
            << x << ", " << y;
        EXPECT_EQ(debug.emissive[i].a, lit.emissive[i].a);
      }
    EXPECT_GT(checked, 100);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Two resolves of one visibility buffer wrote the same G-buffer, bit for bit.
void expect_same_gbuffer(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.ids, b.ids) << "the same visibility buffer";
  EXPECT_EQ(a.albedo, b.albedo);
  EXPECT_EQ(a.normal, b.normal);
  EXPECT_EQ(a.emissive, b.emissive);
  EXPECT_EQ(a.motion, b.motion);
  EXPECT_EQ(a.gdepth, b.gdepth);
}

// A frame with no water on any surface and no debug view gets the same
// G-buffer, bit for bit, from the resolve made without those parts; a frame
// that needs them makes the resolve grow, and never shrink.
TEST(VgResolveOnGpu, TheResolveWithoutWaterOrDebugViewsWritesTheSameGBuffer) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const Frame& full = standard_frames(context).at(0);
  const Frame lean = run_frames(context, standard_scene(), false, {DEBUG_NONE}, resolve::Variant{false, false}).at(0);
  expect_same_gbuffer(lean, full);

  const WaterAndRain water(context);
  resolve::ResolvePipelines pipelines =
      resolve::build(context, water.waterline_layout, water.rain_layout, false, false, std::nullopt, false,
                     resolve::Variant{false, false});
  const WGPUComputePipeline lean_pipeline = pipelines.resolve.get();
  resolve::serve(pipelines, context, resolve::Variant{false, false});
  EXPECT_EQ(pipelines.resolve.get(), lean_pipeline) << "served as it is";
  resolve::serve(pipelines, context, resolve::Variant{true, false});
  EXPECT_EQ(pipelines.variant, (resolve::Variant{true, false}));
  resolve::serve(pipelines, context, resolve::Variant{false, true});
  EXPECT_EQ(pipelines.variant, (resolve::Variant{true, true})) << "water kept, debug views added";
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The layered ground is built only for a scene with textured ground of three
// kinds; without it the resolve writes the same G-buffer, bit for bit.
TEST(VgResolveOnGpu, OnlyTexturedGroundOfThreeKindsGetsTheLayeredGround) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const std::vector<Placed> blends = blend_scene();
  struct Case {
    const char* name;
    std::vector<Placed> placed;
    bool layered;
  };
  const Case cases[] = {
      {"textured ground of three kinds", {blends.at(0)}, true},
      {"plain materials blended", {blends.at(2)}, false},
      {"a textured floor", {blends.at(3)}, false},
      {"the standard scene", standard_scene(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install(context, write_scene(c.placed, false)).any_layered, c.layered);
  }

  const Frame& lean = standard_frames(context).at(0);
  const Frame full = run_frames(context, standard_scene(), false, {DEBUG_NONE}, {}, true).at(0);
  expect_same_gbuffer(full, lean);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Triangles no rasteriser hands over cleanly: one with a corner exactly on
// the eye plane, and one whose three corners are one point (which falls back
// to its first corner); and pixels on the right and bottom edges, whose
// neighbours lie outside the target. Every value stays finite.
TEST(VgResolveOnGpu, DegenerateAndEyePlaneTrianglesStayFinite) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneFile file;
  QuadMesh quad = floor_quad(1.0f);
  asset::testing::TestMesh mesh = test_mesh(quad);
  auto& cluster = mesh.pages[0].clusters[0];
  const auto vertex = [](glm::vec3 p, glm::vec3 n) {
    asset::testing::TestVertex v;
    for (int a = 0; a < 3; ++a) v.grid[a] = static_cast<std::uint16_t>(std::lround((p[a] - QUANT_ORIGIN) / QUANT_STEP));
    v.normal = {n.x, n.y, n.z};
    v.uv = {1024, 2048};
    return v;
  };
  // The camera looks from (0, 3, 3) towards the origin: (1, 3, 3) lies on its eye plane.
  cluster.vertices = {vertex({1, 3, 3}, {0, 1, 0}), vertex({-1, 0, 0}, {0, 1, 0}), vertex({0, 0, -1}, {0, 1, 0}),
                      vertex({0.5f, 0.5f, 0.5f}, {1, 0, 0}), vertex({0.5f, 0.5f, 0.5f}, {0, 0, 1}),
                      vertex({0.5f, 0.5f, 0.5f}, {0, 1, 0})};
  cluster.triangles = {{0, 1, 2}, {3, 4, 5}};
  file.index.materials.push_back(plain_material({0.5f, 0.5f, 0.5f}));
  asset::testing::add_instance(file, asset::testing::add_mesh(file, mesh), 0);
  const scene::GpuScene uploaded = install(context, file);

  std::vector<float> depth(SCREEN_SIZE * SCREEN_SIZE, 0.0f);
  std::vector<std::uint32_t> ids(SCREEN_SIZE * SCREEN_SIZE, 0);
  struct Written {
    std::uint32_t x, y, triangle;
  };
  const std::vector<Written> written = {{32, 32, 0}, {10, 50, 0}, {63, 63, 0}, {63, 20, 1}, {10, 10, 1}};
  for (const Written& w : written) {
    depth[w.y * SCREEN_SIZE + w.x] = 0.5f;
    ids[w.y * SCREEN_SIZE + w.x] = w.triangle;  // visible entry 0
  }
  const Frame frame = resolve_written(context, uploaded, depth, ids, {{0, 0}});
  for (std::uint32_t i = 0; i < SCREEN_SIZE * SCREEN_SIZE; ++i) {
    for (const auto* target : {&frame.albedo, &frame.normal, &frame.emissive, &frame.motion, &frame.gdepth})
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite((*target)[i][c])) << "pixel " << i;
    EXPECT_EQ(frame.gdepth[i].x, depth[i]);
  }
  for (const Written& w : written) {
    SCOPED_TRACE(::testing::Message() << "pixel " << w.x << ", " << w.y);
    const std::uint32_t i = w.y * SCREEN_SIZE + w.x;
    EXPECT_NEAR(frame.albedo[i].r, 0.5f, 1.0f / 255);
    EXPECT_EQ(glm::vec2(frame.motion[i]), glm::vec2(0.0f));
    // The degenerate triangle is its first corner: its normal, unmixed.
    if (w.triangle == 1) {
      EXPECT_NEAR(frame.normal[i].x, oct_encode(decoded_normal({1, 0, 0})).x, 1e-3f);
      EXPECT_NEAR(frame.normal[i].y, oct_encode(decoded_normal({1, 0, 0})).y, 1e-3f);
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A pipeline serves a frame when it keeps every part the frame needs.
TEST(VgResolve, AVariantServesWhatItKeeps) {
  struct Case {
    resolve::Variant kept, needed;
    bool covers;
  };
  const Case cases[] = {
      {{true, true}, {true, true}, true},    {{true, true}, {false, false}, true},
      {{false, false}, {false, false}, true}, {{false, false}, {true, false}, false},
      {{false, false}, {false, true}, false}, {{true, false}, {true, false}, true},
      {{true, false}, {false, true}, false},  {{false, true}, {true, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kept.covers(c.needed), c.covers)
        << "kept " << c.kept.wet << c.kept.debug << ", needed " << c.needed.wet << c.needed.debug;
  }
}

// The output group leaves binding 4 (depth) out under the separate depth
// pass, keeping the sampler at 5, and binds the glow maps at 15 only for a
// scene that has them; the group's numbering matches the layout's.
TEST(VgResolve, OutputBindingsFollowSeparateDepthAndEmissiveMaps) {
  struct Case {
    bool separate_depth, glow_maps;
    std::vector<std::uint32_t> bindings;
  };
  const auto range = [](std::uint32_t first, std::uint32_t end) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t b = first; b < end; ++b) v.push_back(b);
    return v;
  };
  const auto join = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {false, false, range(0, 15)},
      {false, true, range(0, 16)},
      {true, false, join(range(0, 4), range(5, 15))},
      {true, true, join(range(0, 4), range(5, 16))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "separate depth " << c.separate_depth << ", glow " << c.glow_maps);
    const std::vector<std::uint32_t> bindings = resolve::output_bindings(c.separate_depth, c.glow_maps);
    EXPECT_EQ(bindings, c.bindings);
    const auto numbered = c.separate_depth ? gpu::binding_numbers(bindings.size(), resolve::OUTPUT_DEPTH_BINDING)
                                           : gpu::binding_numbers(bindings.size());
    EXPECT_EQ(numbered, bindings);
  }
}

}  // namespace
}  // namespace tarnwick::render::vg
