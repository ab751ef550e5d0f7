/*
 * Renders a small flat floor through the light shadow, light tile and deferred passes on a real
 * device, reads the picture and the tile lists back, and holds them against the same shading
 * computed on the host. A LitFloor describes one scene; frame_for and floor_depths turn it into
 * the frame uniform and depths that both the GPU passes and the host formulas use, so a difference
 * between the two points at the shading. render does the GPU work and returns a Rendered, which
 * expected_floor and its callers compare pixel by pixel. Other tests build light shadow maps
 * directly, trace or fill them, and read their texels through a compute shader. The pipelines are
 * shared by the whole program, while textures, buffers and bind groups are made anew for each
 * render.
 */
#include "tarnwick/render/lighting/mod.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/matrix.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/testing.h"
#include "frame_testing.h"
#include "shadow_testing.h"
#include "vg_testing.h"

namespace tarnwick::render::lighting {
namespace {

using ::testing::IsEmpty;
using render::testing::context_of;

// Side of the square picture in pixels. The copy from the HDR texture to a buffer needs rows of a
// multiple of 256 bytes, and 64 pixels of 8 bytes give 512. It must also stay even, because
// reflections and clouds are made at half this size.
constexpr std::uint32_t kSize = 64;
// The floor's base colour as rgba8unorm bytes.
constexpr std::array<std::uint8_t, 4> kAlbedoBytes{153, 128, 102, 255};

// Divides by 255 as the GPU does when it samples an rgba8unorm texel, so host and shader start
// from the same colour: (0.6, 0.502, 0.4).
glm::vec3 floor_albedo() { return glm::vec3(kAlbedoBytes[0], kAlbedoBytes[1], kAlbedoBytes[2]) / 255.0f; }

vg::Light light_at(glm::vec3 p, float range, glm::vec3 intensity) {
  vg::Light l;
  l.position = {p.x, p.y, p.z};
  l.range = range;
  l.intensity = {intensity.x, intensity.y, intensity.z};
  return l;
}

// ---- Small GPU objects ----

gpu::TextureTarget texture_with(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                                WGPUTextureFormat format, const void* data, std::uint32_t texel_bytes,
                                WGPUTextureUsage extra = WGPUTextureUsage_None) {
  // The texture needs CopyDst because its contents arrive through a queue write; `extra` adds what
  // a caller needs on top.
  gpu::TextureTarget t = gpu::storage_texture(context, "test texture", width, height, format,
                                              WGPUTextureUsage_CopyDst | extra);
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = t.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  // Rows are tightly packed. A queue write has no 256-byte row rule, unlike the copy to a buffer
  // in render, so even a 1 x 1 texture with 8 bytes per row is accepted.
  layout.bytesPerRow = width * texel_bytes;
  layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  wgpuQueueWriteTexture(context.queue.get(), &dst, data, std::size_t{width} * height * texel_bytes, &layout, &extent);
  return t;
}

// Repeats one RGBA value as 16-bit floats, four per texel, so a texel takes 8 bytes. Values pass
// through half precision here, which is one reason why the comparisons with the host allow a
// tolerance.
std::vector<std::uint16_t> halves(std::size_t texels, glm::vec4 value) {
  std::vector<std::uint16_t> out;
  out.reserve(texels * 4);
  for (std::size_t i = 0; i < texels; ++i) {
    for (int c = 0; c < 4; ++c) out.push_back(glm::packHalf1x16(value[c]));
  }
  return out;
}

// A texture holding one value everywhere, so whatever position or filter the shader samples it
// with, it gets that value and the host needs no lookup of its own.
gpu::TextureTarget half_texture(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                                glm::vec4 value) {
  const auto data = halves(std::size_t{width} * height, value);
  return texture_with(context, width, height, WGPUTextureFormat_RGBA16Float, data.data(), 8);
}

// Reads `size` bytes from `data`, so the caller's array must hold at least that many. The write is
// queued before any commands submitted later, so passes encoded afterwards see the contents.
webgpu::Buffer uniform_with(const gpu::GpuContext& context, const void* data, std::uint64_t size) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = size;
  desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  webgpu::Buffer b = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  wgpuQueueWriteBuffer(context.queue.get(), b.get(), 0, data, size);
  return b;
}

// With `compare` set this makes a comparison sampler, which WebGPU treats as a different binding
// type from a filtering one. Only the U address mode is chosen; V and W keep the default, clamp to
// edge.
webgpu::Sampler sampler(const gpu::GpuContext& context, WGPUAddressMode u, std::optional<WGPUCompareFunction> compare) {
  WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
  desc.addressModeU = u;
  desc.magFilter = WGPUFilterMode_Linear;
  desc.minFilter = WGPUFilterMode_Linear;
  if (compare) desc.compare = *compare;
  return webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
}

// The pipelines, built once for the program's one device.
struct Passes {
  // The environment layout is handed to both pipeline builders, and the bind groups made from it
  // in TestEnvironment are then usable with both.
  gpu::GpuContext context;
  webgpu::BindGroupLayout environment;
  LightTilesPipeline tiles;
  DeferredPipeline deferred;
};

// Builds on the first call and returns the same object afterwards, so the `gpu` of later calls has
// no effect. The context comes first, then the environment layout, since both pipelines are built
// from these two.
const Passes& passes(const webgpu::Gpu& gpu) {
  static const Passes built = [&] {
    Passes p;
    p.context = context_of(gpu);
    p.environment = environment::bind_group_layout(p.context);
    p.tiles = build_light_tiles_pipeline(p.context, p.environment);
    p.deferred = build_deferred_pipeline(p.context, p.environment);
    return p;
  }();
  return built;
}

// ---- The scene: a flat floor at y = 0 under a camera looking down at it,
// with sky in the top rows ----

struct LitFloor {
  // The defaults describe a dark scene: no lights, sun and lamp off, black sky and no indirect
  // light. A test switches on just what it checks, so an unexpected contribution shows up as a
  // mismatch.
  std::vector<vg::Light> lights;
  // Unit vector from the floor towards the sun; a positive dot product with the normal means the
  // surface is lit from the front.
  glm::vec3 sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, -0.4f));
  float sun_illuminance = 0.0f;
  glm::vec3 sun_color{1.0f, 0.95f, 0.9f};
  glm::vec3 sky{0.0f};  // what the sky-view table holds everywhere
  // A range of 0 turns the lamp off.
  float lamp_range = 0.0f;
  glm::vec3 lamp_position{0.0f};
  glm::vec3 lamp_direction{0.0f, 0.0f, -1.0f};
  // The beam's width as a cosine, so a larger value is a narrower beam; the lamp test sets
  // cos(0.4), about 0.92.
  float lamp_spread = 1.0f;
  glm::vec3 lamp_intensity{0.0f};
  std::uint32_t debug_mode = 0;
  glm::vec3 emissive{0.0f};
  float roughness = 0.5f;
  glm::vec4 gi{0.0f};          // screen GI everywhere: irradiance, A openness
  glm::vec4 reflection{0.0f};  // traced reflections everywhere: light, A weight
  glm::vec3 normal{0.0f, 1.0f, 0.0f};  // what the G-buffer holds; the floor itself stays flat
  // Stored as 1 in the alpha of the G-buffer's emissive texture; lets sunlight and indirect light
  // through from the far side.
  bool foliage = false;
  glm::vec4 flash{0.0f};  // towards a lightning flash, W its illuminance
  glm::vec3 camera{0.0f, 3.0f, 4.0f};
  // Radians, negative looking down. With the 1 radian field of view the horizon falls at 0.5 -
  // tan(0.15) / tan(0.5) / 2 of the height, about row 23 of 64, so the top row of tiles holds only
  // sky and the floor fills the rest.
  float pitch = -0.15f;
  // A raised slab on the floor: x0, z0, x1, z1 and its top's height.
  std::optional<std::array<float, 5>> slab;
  // Drawn sun shadows in place of open ones; their camera and light are this
  // setup's by default.
  const shadow::SunShadows* sun_shadows = nullptr;
};

// Both sides read their camera, sun and lamp from this one uniform: it is uploaded for the shaders
// and kept in Rendered for the host. Sky and GI intensity are 1, so the values a test writes into
// those textures count unscaled.
FrameUniform frame_for(const LitFloor& setup) {
  Camera camera;
  camera.position = setup.camera;
  camera.pitch = setup.pitch;
  camera.fov_y = 1.0f;
  camera.near = 0.1f;
  FrameUniform f = render::testing::still_frame(camera, kSize, kSize);
  f.debug_mode = setup.debug_mode;
  f.sun_direction = setup.sun_direction;
  f.sun_illuminance = setup.sun_illuminance;
  f.sun_color = setup.sun_color;
  f.sky_intensity = 1.0f;
  f.gi_intensity = 1.0f;
  // Has to agree with the light buffer, which render fills from the same vector.
  f.light_count = static_cast<std::uint32_t>(setup.lights.size());
  f.lamp_position = setup.lamp_position;
  f.lamp_range = setup.lamp_range;
  f.lamp_direction = setup.lamp_direction;
  f.lamp_spread = setup.lamp_spread;
  f.lamp_intensity = setup.lamp_intensity;
  return f;
}

// Reversed-Z depth of the floor (or the slab on it) at each pixel's centre,
// 0 where the ray misses it (sky).
std::vector<float> floor_depths(const FrameUniform& f, const std::optional<std::array<float, 5>>& slab) {
  std::vector<float> depths(std::size_t{kSize} * kSize, 0.0f);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // In reversed Z a depth just above 0 lies far out along the pixel's ray, so subtracting the
      // camera gives the ray's direction. The half pixel offset aims at the pixel's centre.
      const glm::vec3 far = reconstruct_world(f, glm::vec2(x, y) + 0.5f, 1.0e-6f);
      const glm::vec3 ray = far - f.camera_position;
      // A level or rising ray does not meet the floor and keeps depth 0. This also keeps the
      // division by ray.y below away from zero.
      if (ray.y >= 0.0f) continue;
      // Solves camera.y + t * ray.y = 0 for t. From a height of 3 with ray.y = -6, t is 0.5 and
      // the hit lies halfway along the ray.
      glm::vec3 hit = f.camera_position + ray * (-f.camera_position.y / ray.y);
      if (slab) {
        const auto [x0, z0, x1, z1, top] = *slab;
        // The same solution for the plane of the slab's top. If the point lies within the
        // rectangle it replaces the floor hit, being higher and so nearer to the camera. Just the
        // top is modelled; a ray that misses it keeps its floor hit.
        const glm::vec3 on_top = f.camera_position + ray * ((top - f.camera_position.y) / ray.y);
        if (on_top.x >= x0 && on_top.x <= x1 && on_top.z >= z0 && on_top.z <= z1) hit = on_top;
      }
      const glm::vec4 clip = f.view_proj * glm::vec4(hit, 1.0f);
      // Projects the hit with the frame's own matrix, so reconstruct_world gives the point back
      // from this depth on either side.
      depths[std::size_t{y} * kSize + x] = clip.z / clip.w;
    }
  }
  return depths;
}

// What one run produced together with the inputs needed to judge it: the uniform and depths the
// GPU was given, the lit picture row by row from the top, and the raw words of the tile buffer.
struct Rendered {
  FrameUniform frame;
  std::vector<float> depths;
  std::vector<glm::vec4> hdr;
  std::vector<std::uint32_t> tile_words;
};

// The environment group: the frame, an empty GI volume, a clear
// transmittance, a sky table of one colour, no clouds, perhaps a flash.
// A GI volume filled by hand: its parameters and its atlas's texels
// (RGBA16 float, width x height x depth).
struct TestVolume {
  // Five levels of four floats, each a corner position and a voxel size, then at index 20 the
  // resolution of a level and at 21 its inverse. All zero by default, for an empty volume.
  std::array<float, 24> params{};
  glm::uvec3 size{1};
  // Four halves per texel, x fastest, then y, then z. The count must match `size`; the default
  // single black texel matches 1 x 1 x 1.
  std::vector<std::uint16_t> texels = halves(1, glm::vec4(0.0f));
};

// Owns the resources that its environment bind group refers to. The constructor does all the work,
// and callers use just `group`.
struct TestEnvironment {
  webgpu::Buffer frame, volume, clouds;
  webgpu::Texture atlas;
  webgpu::TextureView atlas_view;
  gpu::TextureTarget transmittance, sky_view, cloud_sky, cloud_shadow;
  webgpu::Sampler clamp, repeat;
  webgpu::BindGroup group;

  // Uploads the uniforms, fills the GI atlas, makes the one-texel tables and then binds the lot.
  // `gi` may be a temporary, since its data is handed to the queue before the constructor returns.
  TestEnvironment(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout, const FrameUniform& f,
                  glm::vec3 sky, glm::vec4 flash, const TestVolume& gi = {}) {
    std::array<float, 20> cloud_params{};
    // The flash occupies the last four of the twenty floats: direction in 16 to 18, illuminance in
    // 19. The rest stays zero.
    for (int i = 0; i < 4; ++i) cloud_params[16 + i] = flash[i];
    frame = uniform_with(context, &f, sizeof(FrameUniform));
    volume = uniform_with(context, gi.params.data(), environment::VOLUME_PARAMS_SIZE);
    clouds = uniform_with(context, cloud_params.data(), environment::CLOUD_PARAMS_SIZE);
    WGPUTextureDescriptor atlas_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    // The atlas must be a 3-D texture even when it is a single texel, because the view made from
    // it takes its dimension from the texture and the binding expects a volume.
    atlas_desc.dimension = WGPUTextureDimension_3D;
    atlas_desc.size = {gi.size.x, gi.size.y, gi.size.z};
    atlas_desc.format = WGPUTextureFormat_RGBA16Float;
    atlas_desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    atlas = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &atlas_desc));
    WGPUTexelCopyTextureInfo atlas_at = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    atlas_at.texture = atlas.get();
    WGPUTexelCopyBufferLayout atlas_layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    atlas_layout.bytesPerRow = gi.size.x * 8;
    atlas_layout.rowsPerImage = gi.size.y;
    const WGPUExtent3D atlas_extent{gi.size.x, gi.size.y, gi.size.z};
    wgpuQueueWriteTexture(context.queue.get(), &atlas_at, gi.texels.data(), gi.texels.size() * 2, &atlas_layout,
                          &atlas_extent);
    atlas_view = webgpu::TextureView::adopt(wgpuTextureCreateView(atlas.get(), nullptr));
    // Neutral tables: a transmittance of 1 dims nothing, the cloud sky adds black and lets
    // everything through by its alpha of 1, and the cloud shadow of 1 leaves the sun whole.
    transmittance = half_texture(context, 1, 1, glm::vec4(1.0f));
    sky_view = half_texture(context, 1, 1, glm::vec4(sky, 1.0f));
    cloud_sky = half_texture(context, 1, 1, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    cloud_shadow = half_texture(context, 1, 1, glm::vec4(1.0f));
    clamp = sampler(context, WGPUAddressMode_ClampToEdge, std::nullopt);
    repeat = sampler(context, WGPUAddressMode_Repeat, std::nullopt);
    // An entry's place in the array is its binding number, so the order must follow the layout.
    // The clear cloud shadow view is used twice, at bindings 8 and 10.
    const std::array<gpu::Resource, environment::BINDING_COUNT> resources{
        gpu::Resource::of(frame),         gpu::Resource::of(volume),             gpu::Resource::of(atlas_view),
        gpu::Resource::of(clamp),         gpu::Resource::of(transmittance.view), gpu::Resource::of(sky_view.view),
        gpu::Resource::of(repeat),        gpu::Resource::of(cloud_sky.view),     gpu::Resource::of(cloud_shadow.view),
        gpu::Resource::of(clouds),        gpu::Resource::of(cloud_shadow.view)};
    group = gpu::bind_group(context, "environment", layout, resources);
  }
};

// Runs one whole frame for `setup`: uploads the G-buffer and lights, encodes the light shadows,
// the tiles and the deferred pass in that order, submits, and reads back the picture and the tile
// lists. It also fails the calling test if the device reported an error on the way.
Rendered render(const webgpu::Gpu& gpu, const LitFloor& setup) {
  const Passes& p = passes(gpu);
  const gpu::GpuContext& context = p.context;
  // Collects device errors from here until take() near the end, so an invalid binding or copy
  // shows as a test failure and not just as a black picture.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  Rendered out;
  out.frame = frame_for(setup);
  out.depths = floor_depths(out.frame, setup.slab);

  const TestEnvironment environment_group(context, p.environment, out.frame, setup.sky, setup.flash);
  const webgpu::BindGroup& env = environment_group.group;

  // The G-buffer: one flat floor facing up.
  gbuffer::GBuffer g;
  std::vector<std::uint8_t> albedo;
  for (std::uint32_t i = 0; i < kSize * kSize; ++i) albedo.insert(albedo.end(), kAlbedoBytes.begin(), kAlbedoBytes.end());
  g.albedo = texture_with(context, kSize, kSize, WGPUTextureFormat_RGBA8Unorm, albedo.data(), 4);
  // Octahedral encoding packs the unit normal into two channels, which leaves the third for
  // roughness. expected_floor sends its normal through the same encoding.
  const glm::vec2 up = oct_encode(setup.normal);
  g.normal = half_texture(context, kSize, kSize, glm::vec4(up, setup.roughness, 0.0f));
  // Alpha carries the foliage flag.
  g.emissive = half_texture(context, kSize, kSize, glm::vec4(setup.emissive, setup.foliage ? 1.0f : 0.0f));
  // Full 32-bit floats, since the host rebuilds positions from the same values and lost precision
  // would shift distant points.
  g.depth = texture_with(context, kSize, kSize, WGPUTextureFormat_R32Float, out.depths.data(), 4);

  const std::vector<vg::Light>& lights = setup.lights;
  // One buffer serves the shadow maps, the tiles and the deferred pass, so a light's index means
  // the same light in all three.
  const webgpu::Buffer light_buffer = gpu::light_records_buffer(context, "lights", std::span<const vg::Light>(lights));
  // The scene gets lights but no geometry. The shadow trace follows the GI volume, which is empty
  // here, so each map ends up holding its light's full range and the host may leave local lights
  // unshadowed.
  scene::GpuScene scene;
  scene.lights = light_buffer;
  scene.light_count = static_cast<std::uint32_t>(lights.size());
  const LightShadows shadows = build_light_shadows(context, p.environment, scene);
  const LightTiles tiles = create_light_tiles(context, p.tiles, g.depth.view, light_buffer, kSize, kSize);

  // Neutral screen GI, reflections, sun shadows and clouds.
  const gpu::TextureTarget gi = half_texture(context, kSize, kSize, setup.gi);
  const gpu::TextureTarget reflections = half_texture(context, kSize / 2, kSize / 2, setup.reflection);
  const gpu::TextureTarget clouds = half_texture(context, kSize / 2, kSize / 2, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  const gpu::TextureTarget hdr =
      gpu::storage_texture(context, "hdr", kSize, kSize, WGPUTextureFormat_RGBA16Float, WGPUTextureUsage_CopySrc);
  // Zeroed parameters and a one-texel map stand in for open sun shadows: unless a test supplies
  // drawn ones, expected_floor is called with the whole sun.
  const std::array<std::uint8_t, 304> shadow_uniform{};
  const webgpu::Buffer shadow_buffer = uniform_with(context, shadow_uniform.data(), shadow_uniform.size());
  WGPUTextureDescriptor maps_desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  maps_desc.size = {1, 1, 1};
  maps_desc.format = WGPUTextureFormat_Depth32Float;
  maps_desc.usage = WGPUTextureUsage_TextureBinding;
  const auto maps = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &maps_desc));
  WGPUTextureViewDescriptor maps_view_desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  // A view of a single-layer texture would default to plain 2-D, while the shader binds an array,
  // so the dimension has to be stated.
  maps_view_desc.dimension = WGPUTextureViewDimension_2DArray;
  const auto maps_view = webgpu::TextureView::adopt(wgpuTextureCreateView(maps.get(), &maps_view_desc));
  const webgpu::Sampler comparison = sampler(context, WGPUAddressMode_ClampToEdge, WGPUCompareFunction_Less);

  DeferredInputs inputs;
  inputs.gbuffer = &g;
  // These inputs come in pairs, one for each of the bind groups made below. Both places get the
  // same view, so the picture does not depend on which group is used.
  inputs.gi_diffuse = {gi.view.get(), gi.view.get()};
  inputs.gi_reflections = {reflections.view.get(), reflections.view.get()};
  inputs.hdr = hdr.view.get();
  inputs.sun_shadows = shadow_buffer.get();
  inputs.sun_shadow_maps = maps_view.get();
  inputs.sun_shadow_sampler = comparison.get();
  // The uniform, the maps and the sampler are replaced together, because the parameters describe
  // those particular maps.
  if (setup.sun_shadows != nullptr) {
    inputs.sun_shadows = setup.sun_shadows->uniform.get();
    inputs.sun_shadow_maps = setup.sun_shadows->array_view.get();
    inputs.sun_shadow_sampler = setup.sun_shadows->sampler.get();
  }
  inputs.lights = light_buffer.get();
  inputs.clouds = {clouds.view.get(), clouds.view.get()};
  inputs.tiles = tiles.buffer.get();
  inputs.light_shadows = shadows.view.get();
  const auto groups = create_deferred_bind_groups(context, p.deferred, inputs);

  const auto commands = render::testing::encoder(context);
  // The order matters: the deferred pass reads both the shadow maps and the tile lists, so both
  // must be encoded before it in the same command stream.
  encode_light_shadows(shadows, commands, env);
  // Without lights the tile pass is skipped. WebGPU zero-fills new buffers, so the tile counts are
  // 0 and the deferred pass finds empty lists.
  if (!lights.empty()) encode_light_tiles(p.tiles, commands, tiles.group, env, kSize, kSize);
  encode_deferred(p.deferred, commands, groups[1], env, kSize, kSize);
  // The HDR target is copied to a buffer first, 64 x 64 x 8 = 32768 bytes, since a texture cannot
  // be mapped for reading directly.
  const webgpu::Buffer staging = render::testing::buffer(context, std::uint64_t{kSize} * kSize * 8,
                                                         WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  src.texture = hdr.texture.get();
  WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  dst.buffer = staging.get();
  dst.layout.bytesPerRow = kSize * 8;
  dst.layout.rowsPerImage = kSize;
  const WGPUExtent3D extent{kSize, kSize, 1};
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &src, &dst, &extent);
  render::testing::submit(context, commands);

  const auto bytes = render::testing::read_back(context, staging.get(), 0, std::uint64_t{kSize} * kSize * 8);
  std::vector<std::uint16_t> packed(bytes.size() / 2);
  std::memcpy(packed.data(), bytes.data(), packed.size() * 2);
  // Four halves make one pixel; the `i + 3` bound keeps a short read from running past the end.
  for (std::size_t i = 0; i + 3 < packed.size(); i += 4) {
    out.hdr.emplace_back(glm::unpackHalf1x16(packed[i]), glm::unpackHalf1x16(packed[i + 1]),
                         glm::unpackHalf1x16(packed[i + 2]), glm::unpackHalf1x16(packed[i + 3]));
  }
  // The buffer size is in bytes and the read in words: 8192 bytes for the 4 x 4 tiles of this
  // picture are 2048 words.
  out.tile_words = render::testing::read_storage_words(
      context, tiles.buffer.get(), 0, static_cast<std::uint32_t>(tile_buffer_size(kSize, kSize) / 4));
  EXPECT_THAT(errors.take(), IsEmpty());
  return out;
}

// ---- The host's evaluation of a floor pixel ----

float above_horizon(const FrameUniform& f) {
  // In kilometres, so the camera's height in metres is scaled by 0.001. A height below 1 m counts
  // as 1 m, which keeps the radius above the ground's.
  const float radius = 6360.0f + std::max(f.camera_position.y, 1.0f) * 0.001f;
  const float ratio = 6360.0f / radius;
  // Sine of the angle by which the horizon sinks below level when seen from above the ground,
  // negative. At 3 m it is about -0.001.
  const float dip = -std::sqrt(std::max(1.0f - ratio * ratio, 0.0f));
  // Fades the sun over a band of 0.012 centred on the horizon: 0 at dip - 0.006, 0.5 at the dip
  // itself, 1 at dip + 0.006. The default sun, with y about 0.85, gets the full 1.
  const float t = std::clamp((f.sun_direction.y - (dip - 0.006f)) / 0.012f, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// With a black sky table the haze is black: the air only dims. `sun_lit`:
// the share of the sun the shadows let through.
glm::vec3 expected_floor(const LitFloor& setup, const Rendered& r, glm::uvec2 pixel, float sun_lit = 1.0f) {
  const FrameUniform& f = r.frame;
  const float depth = r.depths[std::size_t{pixel.y} * kSize + pixel.x];
  // Rebuilt from the stored depth and not from the analytic floor hit, so the host carries the
  // same rounding as the shader.
  const glm::vec3 world = reconstruct_world(f, glm::vec2(pixel) + 0.5f, depth);
  const float distance = glm::length(f.camera_position - world);
  const glm::vec3 view = (f.camera_position - world) / distance;
  constexpr float kPi = 3.14159265358979f;
  // The round trip gives the host the small error that octahedral encoding adds to the G-buffer's
  // normal.
  const glm::vec3 normal = oct_decode(oct_encode(setup.normal));
  const Surface surface = make_surface(floor_albedo(), 0.0f, setup.roughness, normal);
  glm::vec3 colour(0.0f);
  const glm::vec3 sunlight = f.sun_color * f.sun_illuminance * above_horizon(f);
  const float sun_facing = glm::dot(normal, f.sun_direction);
  // A surface facing the sun takes the usual reflection. One facing away stays unlit by it, except
  // foliage, which passes on a diffuse share that grows with how squarely its back faces the sun.
  if (sun_facing > 0.0f) {
    colour += shade_light(surface, view, f.sun_direction) * sunlight * sun_lit;
  } else if (setup.foliage) {
    colour += surface.diffuse * FOLIAGE_TRANSMITTANCE / kPi * -sun_facing * sunlight;
  }
  if (setup.flash.w > 0.0f) {
    // Nothing blocks the flash; the deck's share follows the GI's openness.
    const glm::vec3 flash_light = glm::vec3(0.82f, 0.88f, 1.0f) * setup.flash.w;
    const glm::vec3 toward(setup.flash);
    if (glm::dot(normal, toward) > 0.0f) colour += shade_light(surface, view, toward) * flash_light;
    // Light spread by the cloud deck comes from above whatever the flash's direction: the weight
    // is 1 for a normal pointing up, 0.5 for a vertical surface and 0 for one pointing down, times
    // the GI's openness.
    colour += surface.diffuse * flash_light * FLASH_DECK * (normal.y * 0.5f + 0.5f) * setup.gi.a;
  }
  // Sums all the lights without looking at tiles. A light that a tile list wrongly left out would
  // therefore show as a pixel that is too dark.
  for (const vg::Light& light : setup.lights) colour += local_light(surface, view, world, light);
  colour += lamp_light(surface, view, world, f);
  // Indirect light; the floor is open (cavity 1) and flat, so its roughness
  // is not raised.
  const float occlusion = setup.gi.a;
  const glm::vec3 irradiance = glm::vec3(setup.gi) * f.gi_intensity;
  colour += surface.diffuse / kPi * irradiance * occlusion;
  if (setup.foliage) colour += surface.diffuse * FOLIAGE_TRANSMITTANCE / kPi * irradiance * occlusion * 0.5f;
  // Traced reflections fade out as roughness goes from 0.55 to 0.65: 0.5 gives 1, 0.6 gives 0.5
  // and 0.8 gives 0. The second factor drops them where nothing was traced; an alpha of 0.25 or
  // more counts in full.
  const float traced_weight = std::clamp((0.65f - setup.roughness) / 0.1f, 0.0f, 1.0f) *
                              std::clamp(setup.reflection.a * 4.0f, 0.0f, 1.0f);
  // The stored light is scaled by its weight, so it is divided out: (0.5, 1, 1.5) at alpha 0.5
  // becomes (1, 2, 3). The lower bound avoids dividing by zero when the alpha is 0.
  const glm::vec3 traced = glm::vec3(setup.reflection) / std::max(setup.reflection.a, 1.0e-3f);
  const glm::vec3 incoming = glm::mix(irradiance / kPi, traced * f.gi_intensity, traced_weight);
  colour += incoming * environment_brdf(surface.f0, setup.roughness, std::max(glm::dot(normal, view), 0.0f)) * occlusion;
  // The air dims by distance; at 5 m the factor is about 0.9945. Emissive light is not added here,
  // so this reference fits setups that leave `emissive` black.
  return colour * std::exp(-distance * 0.0011f);
}

// Relies on floor_depths leaving exactly 0 where a ray misses the floor; in reversed Z a real
// surface has a depth above 0.
bool is_sky(const Rendered& r, std::uint32_t x, std::uint32_t y) { return r.depths[std::size_t{y} * kSize + x] <= 0.0f; }

// Every floor pixel matches the host within the half-float target's precision.
void expect_floor_matches(const LitFloor& setup, const Rendered& r) {
  ASSERT_EQ(r.hdr.size(), std::size_t{kSize} * kSize);
  int mismatches = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (is_sky(r, x, y)) continue;
      const glm::vec3 want = expected_floor(setup, r, {x, y});
      const glm::vec3 got(r.hdr[std::size_t{y} * kSize + x]);
      for (int c = 0; c < 3; ++c) {
        // Allows 1 % of the wanted value plus a small absolute part that matters near black:
        // 0.0051 for a wanted 0.5. The counter rises for each failing channel, but only the first
        // five are printed, so a broken shader does not flood the log.
        if (std::abs(got[c] - want[c]) > 0.01f * std::abs(want[c]) + 1.0e-4f && mismatches++ < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": got " << got[c] << ", want "
                        << want[c];
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Tests use this as a guard: a comparison that skips sky pixels would pass without checking
// anything if no floor were in view.
std::size_t floor_pixels(const Rendered& r) {
  return static_cast<std::size_t>(std::count_if(r.depths.begin(), r.depths.end(), [](float d) { return d > 0.0f; }));
}

// ---- Tests ----

TEST(LightingTiles, LayoutSizesAndBases) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t bytes;
  };
  // Tiles are 16 pixels wide and high, rounded up, at 512 bytes each: 1000 x 600 gives 63 x 38 =
  // 2394 tiles and 1225728 bytes, 65 x 17 gives 5 x 2. A picture of no size still gets 16 bytes,
  // so the buffer is not empty.
  for (const Case& c : {Case{1000, 600, 1'225'728}, Case{1, 1, 512}, Case{0, 0, 16}, Case{64, 64, 8192},
                        Case{65, 17, 5 * 2 * 512}}) {
    EXPECT_EQ(tile_buffer_size(c.width, c.height), c.bytes) << c.width << " x " << c.height;
  }
  EXPECT_EQ(tiles_across(1000), 63u);
  EXPECT_EQ(tiles_down(600), 38u);
  // Tiles are stored row by row: the third tile of the second row comes after one full row of 63
  // and two more.
  EXPECT_EQ(light_tile_base({2, 1}, {1000, 600}), (63u + 2u) * TILE_WORDS);
}

TEST(LightingGpu, SunLitFloorMatchesTheShadingModel) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  setup.sun_illuminance = 3.0f;
  const Rendered r = render(gpu, setup);
  ASSERT_GT(floor_pixels(r), 1000u);
  expect_floor_matches(setup, r);
  // A pixel in the middle of the bottom row, on the nearest floor. The match above would also hold
  // if host and GPU both came out black, so this asks for real light.
  EXPECT_GT(r.hdr[std::size_t{kSize - 1} * kSize + kSize / 2].r, 0.1f);
}

TEST(LightingGpu, PointLightsReachOnlyWithinTheirRange) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  // Near the camera, far down the floor, and one behind the camera whose range reaches nothing seen.
  setup.lights = {light_at({0.0f, 0.5f, 1.0f}, 3.0f, {20.0f, 15.0f, 10.0f}),
                  light_at({-2.0f, 0.3f, -8.0f}, 2.5f, {5.0f, 30.0f, 5.0f}),
                  light_at({0.0f, 3.0f, 9.0f}, 2.0f, {100.0f, 100.0f, 100.0f})};
  const Rendered r = render(gpu, setup);
  expect_floor_matches(setup, r);
  std::size_t lit = 0, dark = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (is_sky(r, x, y)) continue;
      const glm::vec3 world = reconstruct_world(r.frame, glm::vec2(x, y) + 0.5f, r.depths[std::size_t{y} * kSize + x]);
      bool in_range = false;
      for (const vg::Light& l : setup.lights) {
        // The margin of 10 % skips the outer rim, where the light fades towards nothing. A point
        // there, if no other light covers it, counts neither as lit nor as dark.
        in_range = in_range || glm::length(world - glm::vec3(l.position[0], l.position[1], l.position[2])) < l.range * 0.9f;
      }
      const glm::vec3 got(r.hdr[std::size_t{y} * kSize + x]);
      if (in_range) {
        ++lit;
        // Any light at all is enough here; the exact value was already checked by
        // expect_floor_matches.
        EXPECT_GT(got.r + got.g + got.b, 0.0f) << x << ", " << y;
      } else if (!in_range && glm::length(world - glm::vec3(0.0f, 0.5f, 1.0f)) > 3.0f &&
                 glm::length(world - glm::vec3(-2.0f, 0.3f, -8.0f)) > 2.5f) {
        ++dark;
        // Exactly zero, not nearly: outside its range a light must add nothing, because a tile may
        // leave it out there and its neighbour may not. The third light needs no test of its own,
        // as it hangs 3 m above the floor with a range of 2 m.
        EXPECT_EQ(got, glm::vec3(0.0f)) << x << ", " << y;
      }
    }
  }
  EXPECT_GT(lit, 100u);
  EXPECT_GT(dark, 100u);
}

TEST(LightingGpu, TilesListExactlyTheLightsThatReachThem) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  setup.lights = {light_at({0.0f, 0.5f, 1.0f}, 3.0f, {1.0f, 1.0f, 1.0f}),     // near, centre
                  light_at({-6.0f, 0.5f, -6.0f}, 1.5f, {1.0f, 1.0f, 1.0f}),   // far left
                  light_at({5.0f, 0.2f, -3.0f}, 1.0f, {1.0f, 1.0f, 1.0f}),    // right side
                  light_at({0.0f, 1.0f, 12.0f}, 3.0f, {1.0f, 1.0f, 1.0f}),    // behind the camera
                  light_at({0.0f, -5.0f, -4.0f}, 3.0f, {1.0f, 1.0f, 1.0f}),   // under the floor, in the tiles' bounds
                  light_at({0.0f, 20.0f, -30.0f}, 4.0f, {1.0f, 1.0f, 1.0f})}; // up in the sky
  const Rendered r = render(gpu, setup);
  std::size_t listed = 0;
  for (std::uint32_t ty = 0; ty < tiles_down(kSize); ++ty) {
    for (std::uint32_t tx = 0; tx < tiles_across(kSize); ++tx) {
      const std::uint32_t base = light_tile_base({tx, ty}, {kSize, kSize});
      // Checks that the tile's whole block lies inside the words read back, before they are
      // indexed below.
      ASSERT_LT(base + TILE_WORDS, r.tile_words.size() + 1);
      // A tile's block starts with the number of lights, followed by that many light indices.
      const std::uint32_t count = r.tile_words[base];
      ASSERT_LE(count, TILE_MAX_LIGHTS);
      // Compared as a set, since the order within a tile is not part of what is tested. A set
      // would hide repeats, so its size is held against the count first.
      const std::set<std::uint32_t> got(r.tile_words.begin() + base + 1, r.tile_words.begin() + base + 1 + count);
      EXPECT_EQ(got.size(), count) << "a light listed twice in tile " << tx << ", " << ty;
      // The host repeats the culling from the same depths, frame and lights, which makes this a
      // check of the exact list and not just of plausible ones.
      const std::vector<std::uint32_t> want = tile_lights(r.frame, setup.lights, r.depths, {tx, ty});
      EXPECT_EQ(got, std::set<std::uint32_t>(want.begin(), want.end())) << "tile " << tx << ", " << ty;
      listed += count;
    }
  }
  // Lights whose sphere meets a tile's bounds are listed somewhere, the others
  // nowhere: the one under the floor lies within the floor tiles' depth range
  // and side planes, so it is listed though no surface is in its reach.
  EXPECT_GT(listed, 0u);
  // Gathered from the host's lists, which the loop above has already matched tile by tile with the
  // GPU's. Lights 3, behind the camera, and 5, high in the sky, must be missing.
  std::set<std::uint32_t> anywhere;
  for (std::uint32_t ty = 0; ty < tiles_down(kSize); ++ty) {
    for (std::uint32_t tx = 0; tx < tiles_across(kSize); ++tx) {
      for (std::uint32_t i : tile_lights(r.frame, setup.lights, r.depths, {tx, ty})) anywhere.insert(i);
    }
  }
  EXPECT_EQ(anywhere, (std::set<std::uint32_t>{0, 1, 2, 4}));
}

TEST(LightingGpu, AnOverfullTileListsTheMostItHolds) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  // All 200 lights sit at one spot with a range of 50 m, so they reach any tile that shows the
  // floor.
  for (int i = 0; i < 200; ++i) setup.lights.push_back(light_at({0.0f, 0.5f, 0.0f}, 50.0f, {0.01f, 0.01f, 0.01f}));
  const Rendered r = render(gpu, setup);
  const std::uint32_t base = light_tile_base({1, 3}, {kSize, kSize});
  // The stored count must stop at the capacity. If it went on to 200, a reader would take words of
  // the next tile for light indices.
  ASSERT_EQ(r.tile_words[base], TILE_MAX_LIGHTS);
  const std::set<std::uint32_t> got(r.tile_words.begin() + base + 1, r.tile_words.begin() + base + 1 + TILE_MAX_LIGHTS);
  // Which of the lights were kept is left open; they must be distinct and real, so the largest
  // index is below 200.
  EXPECT_EQ(got.size(), TILE_MAX_LIGHTS);
  EXPECT_LT(*got.rbegin(), 200u);
  // A tile showing only sky lists none of them.
  EXPECT_EQ(r.tile_words[light_tile_base({1, 0}, {kSize, kSize})], 0u);
}

TEST(LightingGpu, WithoutLightsOrSunTheFloorIsBlack) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  // The sun has a brightness but stands below the horizon, its y about -0.45, so above_horizon
  // gives 0. This checks that the horizon fade switches it off, and not merely a zero illuminance.
  setup.sun_direction = glm::normalize(glm::vec3(0.0f, -0.5f, 1.0f));
  setup.sun_illuminance = 2.0f;
  const Rendered r = render(gpu, setup);
  ASSERT_GT(floor_pixels(r), 1000u);
  // Covers sky pixels too, which are black because the sky table is; alpha is written as 1
  // everywhere.
  for (std::uint32_t i = 0; i < kSize * kSize; ++i) EXPECT_EQ(r.hdr[i], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) << i;
  // No light: every tile is empty.
  for (std::uint32_t i = 0; i < r.tile_words.size(); i += TILE_WORDS) EXPECT_EQ(r.tile_words[i], 0u);
}

TEST(LightingGpu, SkyPixelsShowTheClearSky) {
  TARNWICK_REQUIRE_GPU(gpu);
  LitFloor setup;
  // The sky table holds light per unit of sun illuminance, so the wanted colour is the product:
  // (0.2, 0.4, 0.8). The sun itself stands about 58 degrees high, far above the picture's top edge
  // at 20 degrees, so no sky pixel here shows it.
  setup.sun_illuminance = 2.0f;
  setup.sky = {0.1f, 0.2f, 0.4f};
  const Rendered r = render(gpu, setup);
  std::size_t sky = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (!is_sky(r, x, y)) continue;
      ++sky;
      const glm::vec3 got(r.hdr[std::size_t{y} * kSize + x]);
      const glm::vec3 want = setup.sky * setup.sun_illuminance;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 0.002f * want[c] + 1.0e-4f) << x << ", " << y;
    }
  }
  EXPECT_GT(sky, 64u);
}

TEST(LightingGpu, LampBeamLightsTheFloorAheadOfIt) {
  TARNWICK_REQUIRE_GPU(gpu);
  struct Case {
    const char* name;
    float range;
    bool lights_anything;
  };
  for (const Case& c : {Case{"lamp on", 25.0f, true}, Case{"lamp off", 0.0f, false}}) {
    LitFloor setup;
    setup.lamp_range = c.range;
    setup.lamp_position = {0.0f, 1.0f, 2.0f};
    // From 1 m up, falling 0.3 for each unit forward, the beam's axis meets the floor 3.3 m ahead,
    // at z = -1.33, which is well in view.
    setup.lamp_direction = glm::normalize(glm::vec3(0.0f, -0.3f, -1.0f));
    setup.lamp_spread = std::cos(0.4f);
    setup.lamp_intensity = {400.0f, 380.0f, 300.0f};
    const Rendered r = render(gpu, setup);
    SCOPED_TRACE(c.name);
    expect_floor_matches(setup, r);
    float brightest = 0.0f;
    for (const glm::vec4& v : r.hdr) brightest = std::max(brightest, v.r);
    if (c.lights_anything) {
      EXPECT_GT(brightest, 0.05f);
    } else {
      // With the lamp's range at 0 and nothing else lit, its large intensity must leave no trace
      // at all.
      EXPECT_EQ(brightest, 0.0f);
    }
  }
}

TEST(LightingGpu, IndirectLightTakesTracedReflectionsOnlyOnSmoothSurfaces) {
  TARNWICK_REQUIRE_GPU(gpu);
  struct Case {
    const char* name;
    float roughness;
    glm::vec4 reflection;
  };
  // 0.5 with weight 0.5: the traced light alone; 0.8: the irradiance alone;
  // 0.6: half of each; no weight: the irradiance.
  for (const Case& c : {Case{"smooth", 0.5f, {0.5f, 1.0f, 1.5f, 0.5f}}, Case{"rough", 0.8f, {0.5f, 1.0f, 1.5f, 0.5f}},
                        Case{"between", 0.6f, {0.5f, 1.0f, 1.5f, 0.5f}}, Case{"untraced", 0.5f, glm::vec4(0.0f)}}) {
    SCOPED_TRACE(c.name);
    LitFloor setup;
    setup.roughness = c.roughness;
    // The irradiance over pi is about (0.25, 0.29, 0.32), while the traced light is (1, 2, 3).
    // They are far enough apart that a wrong blend between them cannot hide in the tolerance.
    setup.gi = {0.8f, 0.9f, 1.0f, 0.75f};
    setup.reflection = c.reflection;
    const Rendered r = render(gpu, setup);
    expect_floor_matches(setup, r);
  }
}

TEST(LightingGpu, LeavesPassSunlightToTheirFarSide) {
  TARNWICK_REQUIRE_GPU(gpu);
  struct Case {
    const char* name;
    bool foliage;
    bool lit;
  };
  // The G-buffer's normal faces down, away from the sun.
  for (const Case& c : {Case{"leaf", true, true}, Case{"solid", false, false}}) {
    SCOPED_TRACE(c.name);
    LitFloor setup;
    setup.sun_illuminance = 3.0f;
    // Only the stored normal is tilted away; the depths still describe the flat floor. Its dot
    // product with the sun is about -0.88, so the reflected part is 0 and foliage alone can gain
    // from the sun.
    setup.normal = glm::normalize(glm::vec3(0.1f, -1.0f, 0.2f));
    setup.foliage = c.foliage;
    setup.gi = {0.3f, 0.3f, 0.3f, 1.0f};
    const Rendered r = render(gpu, setup);
    expect_floor_matches(setup, r);
    // A copy with the sun's illuminance set to 0 lets expected_floor give the same pixel's colour
    // from indirect light alone, without a second render.
    Rendered dark = r;
    dark.frame.sun_illuminance = 0.0f;
    const glm::uvec2 pixel(kSize / 2, kSize - 4);
    const glm::vec3 with_sun(r.hdr[std::size_t{pixel.y} * kSize + pixel.x]);
    const glm::vec3 without_sun = expected_floor(setup, dark, pixel);
    // Asks for at least 5 % more green than without the sun. The solid surface has to fail this
    // comparison, the leaf has to pass it.
    EXPECT_EQ(with_sun.g > without_sun.g * 1.05f, c.lit);
  }
}

TEST(LightingGpu, LightningLightsWhatFacesTheFlash) {
  TARNWICK_REQUIRE_GPU(gpu);
  struct Case {
    const char* name;
    glm::vec4 flash;
  };
  for (const Case& c : {Case{"above", glm::vec4(glm::normalize(glm::vec3(0.3f, 1.0f, -0.2f)), 2.0f)},
                        Case{"below the horizon", glm::vec4(0.0f, -1.0f, 0.0f, 2.0f)},
                        Case{"between flashes", glm::vec4(0.0f, 1.0f, 0.0f, 0.0f)}}) {
    SCOPED_TRACE(c.name);
    LitFloor setup;
    setup.flash = c.flash;
    // No irradiance, but half openness: the flash is then the only light, and its share from the
    // cloud deck is halved, so a shader that ignored the openness would not match. From below the
    // horizon the floor gets this share alone.
    setup.gi = {0.0f, 0.0f, 0.0f, 0.5f};
    const Rendered r = render(gpu, setup);
    expect_floor_matches(setup, r);
  }
}

TEST(LightingGpu, ContactShadowsDarkenTheFloorJustBeforeALowSlab) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Looking nearly straight down from 2 m, so that one pixel spans less
  // depth than the march can tell apart; a low sun behind a slab 11 cm high.
  LitFloor setup;
  setup.camera = {0.0f, 2.0f, 0.0f};
  setup.pitch = -1.5f;
  // The low sun stands beyond the slab in -z, so the shadow falls towards +z from the slab's edge
  // at z = -0.2. At a slope of 0.3 the 0.11 m edge casts it about 0.37 m long.
  setup.sun_direction = glm::normalize(glm::vec3(0.0f, 0.3f, -1.0f));
  setup.sun_illuminance = 3.0f;
  setup.slab = std::array<float, 5>{-2.0f, -3.0f, 2.0f, -0.2f, 0.11f};
  const Rendered r = render(gpu, setup);
  std::size_t shadowed = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const float depth = r.depths[std::size_t{y} * kSize + x];
      // Looking this steeply down, no pixel may show sky; a depth of 0 would make the ratio below
      // meaningless.
      ASSERT_GT(depth, 0.0f);
      const glm::vec3 world = reconstruct_world(r.frame, glm::vec2(x, y) + 0.5f, depth);
      // expected_floor knows nothing of contact shadows, so the quotient is the share of light
      // they let through: 1 in the open, less in shadow.
      const float open = r.hdr[std::size_t{y} * kSize + x].g / expected_floor(setup, r, {x, y}).g;
      // Darkened at most by 85 %, and only on the floor within the march's reach of the slab.
      EXPECT_GE(open, 0.15f - 0.01f) << x << ", " << y;
      // A shadowed pixel must lie on the floor and within 0.35 m of the slab's edge. One from 0.97
      // to 0.99 goes to the other branch and fails there, so faint darkening elsewhere is caught
      // as well.
      if (open < 0.97f) {
        ++shadowed;
        EXPECT_LT(world.y, 0.01f) << x << ", " << y;
        EXPECT_GT(world.z, -0.2f) << x << ", " << y;
        EXPECT_LT(world.z, -0.2f + 0.35f) << x << ", " << y;
      } else {
        EXPECT_GT(open, 0.99f) << x << ", " << y;
      }
    }
  }
  EXPECT_GT(shadowed, 0u);
}

// The deferred pass's per-pixel noise, as the host computes it.
float pixel_noise(glm::uvec2 pixel, std::uint32_t frame_index) {
  // Interleaved gradient noise, shifted by a fixed step per frame and repeating after 64 frames.
  // The result lies in 0 to 1, with 1 excluded: pixel (0, 0) of frame 0 gives 0 and pixel (1, 0)
  // about 0.556.
  const glm::vec2 p = glm::vec2(pixel) + 5.588238f * static_cast<float>(frame_index % 64);
  const float inner = glm::dot(p, glm::vec2(0.06711056f, 0.00583715f));
  const float outer = 52.9829189f * (inner - std::floor(inner));
  return outer - std::floor(outer);
}

// The floor lit through `sun`'s maps: every floor pixel matches the shading
// reference with the sun's term scaled by the host's lit fraction. Gives
// those fractions (-1 for sky).
std::vector<float> expect_floor_shadowed(const webgpu::Gpu& gpu, const shadow::SunShadows& sun) {
  LitFloor setup;
  setup.sun_illuminance = 3.0f;
  setup.sun_shadows = &sun;
  const Rendered r = render(gpu, setup);
  // The lookup gets the same sun direction and camera as the rendered frame. The maps must have
  // been drawn for these too, which the box test asserts before it calls this.
  const shadow::testing::LookupFrame lookup{setup.sun_direction, setup.camera};
  shadow::testing::Texels texels;
  const std::vector<float> lit = shadow::testing::with_texels(
      passes(gpu).context, sun.array_view, texels, [&](shadow::testing::Texels& t) {
        // Starts at -1, which no lit fraction takes, so pixels skipped as sky can be told from
        // ones in full shadow at 0.
        std::vector<float> out(std::size_t{kSize} * kSize, -1.0f);
        for (std::uint32_t y = 0; y < kSize; ++y)
          for (std::uint32_t x = 0; x < kSize; ++x) {
            if (is_sky(r, x, y)) continue;
            const glm::vec3 world =
                reconstruct_world(r.frame, glm::vec2(x, y) + 0.5f, r.depths[std::size_t{y} * kSize + x]);
            // Uses the flat floor's upward normal, the distance from the camera and the pixel's
            // noise for frame 0. The noise has to equal the shader's, or the fractions in the
            // penumbra would differ from pixel to pixel.
            out[std::size_t{y} * kSize + x] =
                shadow::testing::sun_shadow(t, sun.shadows, lookup, world, {0.0f, 1.0f, 0.0f},
                                            glm::length(setup.camera - world), pixel_noise({x, y}, 0));
          }
        return out;
      });
  int mismatches = 0;
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const float fraction = lit[std::size_t{y} * kSize + x];
      if (fraction < 0.0f) continue;
      // The fraction scales the sun's term alone; with no other light in this setup it decides the
      // whole pixel.
      const glm::vec3 want = expected_floor(setup, r, {x, y}, fraction);
      const glm::vec3 got(r.hdr[std::size_t{y} * kSize + x]);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > 0.01f * std::abs(want[c]) + 1.0e-4f && mismatches++ < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") lit " << fraction << " channel " << c << ": got "
                        << got[c] << ", want " << want[c];
        }
      }
    }
  EXPECT_EQ(mismatches, 0);
  return lit;
}

// Where a floor point shows on the 64 x 64 picture.
glm::uvec2 pixel_of(const LitFloor& setup, glm::vec3 world) {
  // The point must be in front of the camera and inside the picture, as nothing is clamped. Y is
  // flipped because rows count downwards; the middle of the view, 0 in both axes, gives pixel (32,
  // 32).
  const glm::vec4 clip = frame_for(setup).view_proj * glm::vec4(world, 1.0f);
  return glm::uvec2((clip.x / clip.w * 0.5f + 0.5f) * kSize, (0.5f - clip.y / clip.w * 0.5f) * kSize);
}

TEST(LightingGpu, TheBoxShadowsTheFloorByTheLitFractionOfTheCascades) {
  TARNWICK_REQUIRE_GPU(gpu);
  shadow::testing::BoxScene& box = shadow::testing::box_scene(gpu);
  const LitFloor setup;
  // The maps were drawn for the box scene's camera and light. If the defaults of LitFloor drifted
  // from those, the lookups would go wrong in confusing ways, so this stops first with a clear
  // message.
  ASSERT_EQ(setup.camera, shadow::testing::BoxScene::camera().position);
  ASSERT_EQ(setup.sun_direction, shadow::testing::BoxScene::light());
  const std::vector<float> lit = expect_floor_shadowed(gpu, box.sun());
  // In full shadow the sun's term is gone, in full sun it is whole, and the
  // penumbra lies between.
  const auto count = [&](auto&& in) { return std::count_if(lit.begin(), lit.end(), in); };
  // Asks for pixels of all three kinds, so that the match in expect_floor_shadowed has covered
  // full shadow, penumbra and open floor.
  EXPECT_GT(count([](float f) { return f == 0.0f; }), 3);
  EXPECT_GT(count([](float f) { return f > 0.0f && f < 1.0f; }), 3);
  EXPECT_GT(count([](float f) { return f == 1.0f; }), 1000);
  // A floor point inside the box's shadow, which ties the fractions to a place and not just to
  // their numbers.
  const glm::uvec2 shadowed = pixel_of(setup, {-0.4f, 0.0f, -2.2f});
  EXPECT_EQ(lit[shadowed.y * kSize + shadowed.x], 0.0f);
}

TEST(LightingGpu, AMovableBoxShadowsTheFloorInTheFrameItMoved) {
  TARNWICK_REQUIRE_GPU(gpu);
  shadow::testing::BoxScene& box = shadow::testing::moving_box_scene(gpu);
  const glm::vec3 a = shadow::testing::BOX_AT, b = a + glm::vec3(2.0f, 0.0f, 0.0f);
  // Two frames in this order: the first draws the shadow at the starting place, the second after a
  // move of 2 m along x. Maps that kept the first frame's box would leave the old place dark.
  box.frame(a);
  box.frame(b);
  const std::vector<float> lit = expect_floor_shadowed(gpu, box.sun());
  const LitFloor setup;
  const glm::uvec2 was = pixel_of(setup, {-0.4f, 0.0f, -2.2f});
  // Sunlight is parallel, so the shadow on a flat floor moves by exactly as much as the box.
  const glm::uvec2 went = pixel_of(setup, glm::vec3(-0.4f, 0.0f, -2.2f) + (b - a));
  EXPECT_EQ(lit[went.y * kSize + went.x], 0.0f);
  EXPECT_EQ(lit[was.y * kSize + was.x], 1.0f);
}

TEST(LightingShadowMaps, OneMapPerLightWithinTheDeviceLimit) {
  struct Case {
    std::uint32_t lights, limit, maps;
  };
  // The smaller of the two numbers: 300 lights on a device that allows 256 layers get 256 maps,
  // and the lights past those go without.
  for (const Case& c : {Case{0, 256, 0}, Case{5, 256, 5}, Case{300, 256, 256}}) {
    EXPECT_EQ(light_shadow_count(c.lights, c.limit), c.maps) << c.lights << " lights, limit " << c.limit;
  }
}

TEST(LightingShadowMapsGpu, OneLayerPerLightAndAtLeastOne) {
  TARNWICK_REQUIRE_GPU(gpu);
  const Passes& p = passes(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  scene::GpuScene scene;
  // A buffer made from an empty list, as in a scene without lights. render depends on this case as
  // well, since it builds the maps whatever the number of lights.
  scene.lights = gpu::light_records_buffer(p.context, "lights", std::span<const vg::Light>());
  const LightShadows empty = build_light_shadows(p.context, p.environment, scene);
  EXPECT_EQ(empty.count, 0u);
  // A texture cannot have zero layers, so one is kept to give the shader something to bind, while
  // `count` still says that no map is in use.
  EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(empty.texture.get()), 1u);
  EXPECT_EQ(wgpuTextureGetWidth(empty.texture.get()), LIGHT_SHADOW_SIZE);
  const std::vector<vg::Light> three(3, light_at({0.0f, 1.0f, 0.0f}, 2.0f, glm::vec3(1.0f)));
  scene.lights = gpu::light_records_buffer(p.context, "lights", std::span<const vg::Light>(three));
  // Set by hand together with the buffer, because the buffer does not tell how many lights it
  // holds for.
  scene.light_count = 3;
  const LightShadows maps = build_light_shadows(p.context, p.environment, scene);
  EXPECT_EQ(maps.count, 3u);
  EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(maps.texture.get()), 3u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Every texel of a 2-D array texture of floats, layer by layer, row by row,
// copied out by a compute pass (the maps are no copy source).
std::vector<float> array_texels(const gpu::GpuContext& context, const webgpu::TextureView& view, std::uint32_t layers) {
  const std::uint32_t count = LIGHT_SHADOW_SIZE * LIGHT_SHADOW_SIZE * layers;
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(std::size_t{count} * 4));
  // An invocation's number is a flat index, split into layer, row and column. With 64 x 64 maps,
  // 4229 is layer 1 and texel 133 within it, so column 5 of row 2.
  const std::string text = R"(
@group(0) @binding(0) var maps: texture_2d_array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(maps).x;
    if (id.x >= arrayLength(&out)) { return; }
    let texel = id.x % (size * size);
    out[id.x] = textureLoad(maps, vec2u(texel % size, texel / size), id.x / (size * size), 0).x;
}
)";
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "read maps");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  // The pipeline has no explicit layout, so the device derives one from the shader and the bind
  // group must be made from that.
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const std::array<gpu::Resource, 2> resources{gpu::Resource::of(view), gpu::Resource::of(out)};
  const webgpu::BindGroup group = gpu::bind_group(context, "read maps", layout, resources);
  const auto commands = render::testing::encoder(context);
  // Rounds up to whole groups of 64. Invocations past the end of the buffer return early in the
  // shader.
  render::testing::dispatch(commands, pipeline, group, (count + 63) / 64);
  render::testing::submit(context, commands);
  return render::testing::read_records<float>(context, out.get(), 0, count);
}

TEST(LightingShadowMapsGpu, MapsStartOpenAndTheTraceKeepsEachLightsRangeOutsideTheVolume) {
  TARNWICK_REQUIRE_GPU(gpu);
  const Passes& p = passes(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const std::vector<vg::Light> lights{light_at({0.0f, 1.0f, 0.0f}, 2.0f, glm::vec3(1.0f)),
                                      light_at({4.0f, 0.5f, -3.0f}, 6.5f, glm::vec3(1.0f))};
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(p.context, "lights", std::span<const vg::Light>(lights));
  scene.light_count = 2;
  const LightShadows maps = build_light_shadows(p.context, p.environment, scene);
  const auto before = array_texels(p.context, maps.view, 2);
  ASSERT_EQ(before.size(), 2u * LIGHT_SHADOW_SIZE * LIGHT_SHADOW_SIZE);
  // New maps hold a huge distance, so a light whose map has not been traced yet casts no shadows.
  EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](float v) { return v > 1.0e29f; }));

  // The default volume is empty, so rays find nothing to stop at and each texel should end at its
  // own light's range.
  const TestEnvironment env(p.context, p.environment, frame_for(LitFloor{}), glm::vec3(0.0f), glm::vec4(0.0f));
  const auto commands = render::testing::encoder(p.context);
  encode_light_shadows(maps, commands, env.group);
  render::testing::submit(p.context, commands);
  const auto after = array_texels(p.context, maps.view, 2);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The division picks the layer: texel 5000 of 64 x 64 maps belongs to layer 1, so it must hold
    // 6.5. Different ranges reveal a map traced with another light's data.
    ASSERT_EQ(after[i], lights[i / (LIGHT_SHADOW_SIZE * LIGHT_SHADOW_SIZE)].range) << "texel " << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A lamp in a room of known walls, open above, in the GI volume's finest
// level filled by hand with the distance to them: each texel's ray stops at
// its wall, short of it by no more than the trace's allowance, and a ray
// that leaves the volume through the open top keeps the lamp's range.
TEST(LightingShadowMapsGpu, TexelsTowardsTheWallsHoldTheirDistancesAndTheRestTheRange) {
  TARNWICK_REQUIRE_GPU(gpu);
  const Passes& p = passes(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  constexpr std::uint32_t RES = 16;
  constexpr float VOXEL = 0.25f;
  // Sixteen voxels of 0.25 m make a cube of 4 m, from -2 to 2 on each axis, with the lamp at its
  // centre.
  const glm::vec3 corner(-2.0f);
  // Walls: inward normal and offset (inside where dot(n, p) + w >= 0).
  const std::array<glm::vec4, 5> walls = {glm::vec4(-1, 0, 0, 1.0f), glm::vec4(1, 0, 0, 1.2f),
                                          glm::vec4(0, 0, -1, 0.8f), glm::vec4(0, 0, 1, 1.5f),
                                          glm::vec4(0, 1, 0, 0.9f)};
  // Distance to the nearest wall, 0 on or behind one. There is no wall above, so nothing closes
  // the room at the top.
  const auto distance = [&](glm::vec3 at) {
    float d = 1e9f;
    for (const glm::vec4& w : walls) d = std::min(d, glm::dot(glm::vec3(w), at) + w.w);
    return std::max(d, 0.0f);
  };
  TestVolume gi;
  // The five levels are stacked along z, 16 slices each, so the atlas is 16 x 16 x 80 and level 0
  // takes the first 16 slices.
  gi.size = {RES, RES, RES * 5};
  gi.texels = halves(std::size_t{RES} * RES * RES * 5, glm::vec4(0.0f));
  for (std::uint32_t z = 0; z < RES; ++z)
    for (std::uint32_t y = 0; y < RES; ++y)
      for (std::uint32_t x = 0; x < RES; ++x) {
        // Sampled at the voxel's centre: voxel 0 lies at -1.875, not at -2. The distance goes into
        // the fourth channel, and the colour stays black.
        const glm::vec3 at = corner + (glm::vec3(x, y, z) + 0.5f) * VOXEL;
        gi.texels[((std::size_t{z} * RES + y) * RES + x) * 4 + 3] = glm::packHalf1x16(distance(at));
      }
  // Level 0 round the room; the coarser levels out of reach.
  gi.params = {corner.x, corner.y, corner.z, VOXEL};
  for (std::size_t level = 1; level < 5; ++level) {
    // A corner 1e9 away on each axis means no point in the room falls into a coarser level. The
    // voxel sizes still double, from 0.5 to 4 m, as a real volume's would.
    for (std::size_t c = 0; c < 3; ++c) gi.params[level * 4 + c] = 1.0e9f;
    gi.params[level * 4 + 3] = VOXEL * static_cast<float>(1u << level);
  }
  gi.params[20] = static_cast<float>(RES);
  gi.params[21] = 1.0f / static_cast<float>(RES);

  // Longer than the way to any of the walls and past the volume's top, so a texel at the full
  // range cannot be mistaken for one that stopped at a surface.
  constexpr float RANGE = 3.0f;
  const std::vector<vg::Light> lights{light_at(glm::vec3(0.0f), RANGE, glm::vec3(1.0f))};
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(p.context, "lights", std::span<const vg::Light>(lights));
  scene.light_count = 1;
  const LightShadows maps = build_light_shadows(p.context, p.environment, scene);
  const TestEnvironment env(p.context, p.environment, frame_for(LitFloor{}), glm::vec3(0.0f), glm::vec4(0.0f), gi);
  const auto commands = render::testing::encoder(p.context);
  encode_light_shadows(maps, commands, env.group);
  render::testing::submit(p.context, commands);
  const std::vector<float> reach = array_texels(p.context, maps.view, 1);

  // The volume's level holds points more than 1.5 voxels inside it.
  const float inner = 1.5f * VOXEL;
  const auto in_level = [&](glm::vec3 at) {
    const glm::vec3 local = at - corner;
    return glm::all(glm::greaterThan(local, glm::vec3(inner))) &&
           glm::all(glm::lessThan(local, glm::vec3(RES * VOXEL - inner)));
  };
  int towards_walls = 0, open = 0;
  for (std::uint32_t y = 0; y < LIGHT_SHADOW_SIZE; ++y)
    for (std::uint32_t x = 0; x < LIGHT_SHADOW_SIZE; ++x) {
      // The direction of the texel's centre: its place is scaled to -1 to 1 and decoded as an
      // octahedral normal.
      const glm::vec3 ray = oct_decode((glm::vec2(x, y) + 0.5f) / static_cast<float>(LIGHT_SHADOW_SIZE) * 2.0f - 1.0f);
      float to_wall = 1e9f;
      const glm::vec4* wall = nullptr;
      for (const glm::vec4& w : walls) {
        // The lamp sits at the origin, so a wall's offset is its distance from the lamp, and
        // dividing by the cosine gives the distance along the ray. Straight along +x the wall at 1
        // m gives 1; a ray leading away from a wall is skipped.
        const float towards = -glm::dot(glm::vec3(w), ray);
        if (towards > 0.0f && w.w / towards < to_wall) {
          to_wall = w.w / towards;
          wall = &w;
        }
      }
      const float got = reach[y * LIGHT_SHADOW_SIZE + x];
      // Leaving through the open top, never passing near a wall on the way.
      float leaves = 1e9f, closest = 1e9f;
      // Walks the ray in steps of 1 cm to find where it leaves the level and how near to a wall it
      // came before that.
      for (float t = 0.0f; t < RANGE; t += 0.01f) {
        if (!in_level(ray * t)) {
          leaves = t;
          break;
        }
        // The first 0.625 m are left out, so being close to a wall right at the lamp does not rule
        // a ray out.
        if (t > 2.5f * VOXEL) closest = std::min(closest, distance(ray * t));
      }
      if (leaves < to_wall) {
        // A ray that skims a wall on its way out may rightly be stopped by the trace's allowance,
        // so only those that kept clear by more than 0.375 m are held to the full range.
        if (closest > 1.5f * VOXEL) {
          EXPECT_EQ(got, RANGE) << "texel " << x << ", " << y << " leaves the volume";
          ++open;
        }
        continue;
      }
      // Towards one wall, met well inside it and away from the others.
      const float cosine = -glm::dot(glm::vec3(*wall), ray);
      const glm::vec3 at = ray * to_wall;
      // Leaves out rays that end near the level's border or in a corner of the room, where the
      // interpolated distances no longer describe a single flat wall.
      bool clear = leaves > to_wall + 0.05f;
      // The pointer comparison exempts the wall that was hit; the hit point must be more than 0.5
      // m away from all the others.
      for (const glm::vec4& w : walls) clear &= &w == wall || glm::dot(glm::vec3(w), at) + w.w > 0.5f;
      if (cosine < 0.5f || !clear) continue;
      EXPECT_LE(got, to_wall) << "texel " << x << ", " << y;
      // The allowance is measured square to the wall, so along a slanting ray it grows by 1 /
      // cosine: 0.375 m head on, 0.75 m at the steepest slant let through, a cosine of 0.5.
      EXPECT_GE(got, to_wall - 1.5f * VOXEL / cosine) << "texel " << x << ", " << y;
      ++towards_walls;
    }
  // Many texels are skipped above, so these counts make sure that enough of both kinds were really
  // checked.
  EXPECT_GT(towards_walls, 500);
  EXPECT_GT(open, 200);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(LightingShadowMapsGpu, LookupsFoldAcrossTheEdgesAndCompareReachWithDistance) {
  TARNWICK_REQUIRE_GPU(gpu);
  const Passes& p = passes(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  // Layer 0 reaches 5 m in every direction, layer 1 only 1 m.
  const std::vector<vg::Light> two(2, light_at({0.0f, 0.0f, 0.0f}, 1.0f, glm::vec3(1.0f)));
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(p.context, "lights", std::span<const vg::Light>(two));
  scene.light_count = 2;
  const LightShadows maps = build_light_shadows(p.context, p.environment, scene);
  // The maps are overwritten from the host and not traced, so the lookups can be checked against
  // known distances whatever the trace does.
  std::vector<float> reach(std::size_t{LIGHT_SHADOW_SIZE} * LIGHT_SHADOW_SIZE * 2, 5.0f);
  std::fill(reach.begin() + LIGHT_SHADOW_SIZE * LIGHT_SHADOW_SIZE, reach.end(), 1.0f);
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = maps.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = LIGHT_SHADOW_SIZE * 4;
  layout.rowsPerImage = LIGHT_SHADOW_SIZE;
  const WGPUExtent3D extent{LIGHT_SHADOW_SIZE, LIGHT_SHADOW_SIZE, 2};
  wgpuQueueWriteTexture(p.context.queue.get(), &dst, reach.data(), reach.size() * 4, &layout, &extent);

  // An octahedral map joins each edge to itself, mirrored about the middle of the edge. Stepping
  // from row 10 past the left edge to x = -1 comes back in at x = 0 on row 63 - 10 = 53.
  struct Fold {
    glm::ivec2 texel, folded;
  };
  // Inside stays; one step past an edge mirrors across it; past a corner
  // lands in the opposite corner.
  const std::vector<Fold> folds{{{5, 7}, {5, 7}},     {{-1, 10}, {0, 53}}, {{64, 10}, {63, 53}},
                                {{10, -1}, {53, 0}},  {{10, 64}, {53, 63}}, {{-1, -1}, {63, 63}},
                                {{64, 64}, {0, 0}}};
  // One call of the shader's lookup: the light's index, the vector from the light to the point,
  // and the share of light wanted. The point at 1.1 m is slightly past layer 1's reach of 1 m and
  // still expected lit, which pins down the lookup's tolerance; index 7 has no layer at all.
  struct Lookup {
    std::uint32_t index;
    glm::vec3 from_light;
    float lit;
  };
  // A point 3 m below the light on an upward floor: within layer 0's reach,
  // beyond layer 1's; a light without a map is never shadowed.
  const std::vector<Lookup> lookups{{0, {0.0f, -3.0f, 0.0f}, 1.0f}, {1, {0.0f, -3.0f, 0.0f}, 0.0f},
                                    {1, {0.0f, -1.1f, 0.0f}, 1.0f}, {7, {0.0f, -3.0f, 0.0f}, 1.0f}};
  std::string text = shaders::source("common/math.wgsl") + shaders::source("lighting/light_shadows_common.wgsl");
  // The lookup functions take no texture argument, so the maps must be declared under the name
  // that the shared source reads.
  text += "@group(0) @binding(0) var light_shadows: texture_2d_array<f32>;\n";
  text += "@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;\n";
  text += "@compute @workgroup_size(1) fn main() {\n";
  // Writes one output statement per case into the shader's text, the folds first and the lookups
  // after them. Results are later read at the same offsets.
  for (std::size_t i = 0; i < folds.size(); ++i) {
    text += fmt::format("  out[{}] = vec4f(vec2f(light_shadow_texel(vec2i({}, {}))), 0.0, 0.0);\n", i,
                        folds[i].texel.x, folds[i].texel.y);
  }
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    const Lookup& l = lookups[i];
    text += fmt::format("  out[{}] = vec4f(light_shadow({}u, vec3f({}, {}, {}), {}, 0.1, vec3f(0.0, 1.0, 0.0)));\n",
                        folds.size() + i, l.index, l.from_light.x, l.from_light.y, l.from_light.z,
                        glm::length(l.from_light));
  }
  text += "}\n";
  // Eleven rows of one vec4f, 16 bytes each, for the seven folds and four lookups.
  const std::size_t rows = folds.size() + lookups.size();
  const webgpu::Buffer out = render::testing::storage_with(p.context, std::vector<std::byte>(rows * 16));
  const webgpu::ShaderModule module = shaders::module_from_text(p.context.device, text, "light shadow lookups");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view("main");
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(p.context.device.get(), &desc));
  const auto group_layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  const std::array<gpu::Resource, 2> resources{gpu::Resource::of(maps.view), gpu::Resource::of(out)};
  const webgpu::BindGroup group = gpu::bind_group(p.context, "light shadow lookups", group_layout, resources);
  const auto commands = render::testing::encoder(p.context);
  render::testing::dispatch(commands, pipeline, group, 1);
  render::testing::submit(p.context, commands);
  const auto got = render::testing::read_records<glm::vec4>(p.context, out.get(), 0, rows);
  ASSERT_EQ(got.size(), rows);
  for (std::size_t i = 0; i < folds.size(); ++i) {
    // The texel came back as floats, which hold such small whole numbers exactly, so they can be
    // compared as integers.
    EXPECT_EQ(glm::ivec2(glm::vec2(got[i])), folds[i].folded) << folds[i].texel.x << ", " << folds[i].texel.y;
  }
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_FLOAT_EQ(got[folds.size() + i].x, lookups[i].lit) << "lookup " << i;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(LightingGpu, DebugViewsShowTheirImageInPlaceOfTheLitColour) {
  TARNWICK_REQUIRE_GPU(gpu);
  constexpr float kPi = 3.14159265358979f;
  const glm::vec3 emissive{0.25f, 0.5f, 0.75f};
  const glm::vec4 gi{0.8f, 0.9f, 1.0f, 0.75f};
  const glm::vec4 reflection{0.5f, 1.0f, 1.5f, 0.5f};
  struct Case {
    std::uint32_t mode;
    glm::vec3 want;
  };
  // The resolve's own images (clusters to normals, wetness, motion) pass
  // through; diffuse GI and reflections show the indirect light; the voxel
  // view of an empty volume shows the (black) sky.
  for (const Case& c : {Case{1, emissive}, Case{5, emissive}, Case{6, emissive}, Case{11, emissive},
                        Case{12, emissive}, Case{7, glm::vec3(gi) * gi.a / kPi},
                        Case{8, glm::vec3(reflection) / reflection.a}, Case{9, glm::vec3(0.0f)}}) {
    SCOPED_TRACE(c.mode);
    LitFloor setup;
    // Sun, indirect light and reflections are all on, so the lit colour would differ clearly from
    // the wanted images and a view that fell back to it would fail.
    setup.sun_illuminance = 3.0f;
    setup.emissive = emissive;
    setup.gi = gi;
    setup.reflection = reflection;
    setup.debug_mode = c.mode;
    const Rendered r = render(gpu, setup);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        if (is_sky(r, x, y)) continue;
        const glm::vec4 got = r.hdr[std::size_t{y} * kSize + x];
        // The wanted values include no dimming by distance: mode 7 shows about (0.19, 0.21, 0.24)
        // and mode 8 shows (1, 2, 3) on near and far floor alike. The assertion ends the test at
        // the first wrong channel.
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], c.want[k], 0.002f * c.want[k] + 1.0e-4f) << x << ", " << y;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::render::lighting
