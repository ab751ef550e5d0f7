#pragma once
// What the particle system's GPU tests share: the pipelines, made once for
// the program's device, and a fixture of a tiny world around them: a camera
// over 64 x 64 targets, its frame uniform and environment, hand-drawn opaque
// depth and normals, a water-line map, the scene's lights and an unshadowed
// sun, with helpers that run frames of the particle passes and read the
// buffers back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment_testing.h"
#include "gpu_objects.h"
#include "layout_entries.h"
#include "render_gpu_testing.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/particles/mod.h"
#include "vg_testing.h"

namespace tarnwick::render::testing {

inline constexpr std::uint32_t SIDE = 64;

struct ParticleShared {
  webgpu::BindGroupLayout environment_layout;
  webgpu::BindGroupLayout waterline_layout;
  std::shared_ptr<const particles::ParticlePipelines> pipelines;
};

// The layouts and pipelines, made once for the program's shared device.
inline const ParticleShared& particle_shared(const gpu::GpuContext& context) {
  static const ParticleShared shared = [&] {
    ParticleShared s;
    s.environment_layout = environment::bind_group_layout(context);
    s.waterline_layout = vg::LayoutEntries(WGPUShaderStage_Compute | WGPUShaderStage_Fragment)
                             .uniform()
                             .texture(WGPUTextureSampleType_UnfilterableFloat)
                             .finish(context, "water line for resolve");
    s.pipelines = particles::make_pipelines(context, s.environment_layout, s.waterline_layout);
    return s;
  }();
  return shared;
}

// An effect from its text; a text that does not parse fails the test.
inline particles::ParticleEffect parse_effect(std::string_view text) {
  auto effect = particles::ParticleEffect::parse(text);
  if (!effect) ADD_FAILURE() << effect.error();
  return effect ? *effect : particles::ParticleEffect{};
}

// The transform of an effect placed at p.
inline glm::mat4 at(glm::vec3 p) { return glm::translate(glm::mat4(1.0f), p); }

// A 2-D float texture of SIDE x SIDE texels, written from row-major texels.
template <class Texel>
webgpu::Texture float_texture(const gpu::GpuContext& context, std::string_view label, WGPUTextureFormat format,
                              const std::vector<Texel>& texels, std::uint32_t side = SIDE) {
  webgpu::Texture t = objects::texture(
      context, label, {WGPUTextureDimension_2D, side, side, 1, 1}, format,
      WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst | WGPUTextureUsage_RenderAttachment |
          WGPUTextureUsage_CopySrc);
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = t.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = static_cast<std::uint32_t>(side * sizeof(Texel));
  layout.rowsPerImage = side;
  const WGPUExtent3D extent{side, side, 1};
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * sizeof(Texel), &layout,
                        &extent);
  return t;
}

// A camera looking from `eye` by yaw and pitch, as the renderer's.
inline Camera camera_at(glm::vec3 eye, float yaw, float pitch) {
  Camera c;
  c.position = eye;
  c.yaw = yaw;
  c.pitch = pitch;
  c.fov_y = 1.0f;
  c.near = 0.1f;
  return c;
}

// The opaque scene as the collision reads it, drawn by hand: the reversed
// depth and the octahedral normal of the first of some planes each pixel's
// ray meets (sky where none is met).
struct OpaqueImage {
  std::vector<float> depth = std::vector<float>(SIDE * SIDE, 0.0f);
  std::vector<std::array<std::uint16_t, 4>> normals = std::vector<std::array<std::uint16_t, 4>>(SIDE * SIDE);

  // Planes dot(n, x) = offset, seen from their front.
  struct Plane {
    glm::vec3 normal;
    float offset;
  };
  // As the frame of that number draws them, with its jitter.
  static OpaqueImage of(const Camera& camera, std::initializer_list<Plane> planes, std::uint32_t frame_index) {
    OpaqueImage image;
    const glm::mat4 inverse = frame::camera_matrices(camera, SIDE, SIDE, frame_index).inv_view_proj;
    const glm::vec3 forward = frame::camera_forward(camera.yaw, camera.pitch);
    for (std::uint32_t y = 0; y < SIDE; ++y)
      for (std::uint32_t x = 0; x < SIDE; ++x) {
        const glm::vec2 ndc((static_cast<float>(x) + 0.5f) / SIDE * 2.0f - 1.0f,
                            1.0f - (static_cast<float>(y) + 0.5f) / SIDE * 2.0f);
        const glm::vec4 far = inverse * glm::vec4(ndc, 0.5f, 1.0f);
        const glm::vec3 ray = glm::normalize(glm::vec3(far) / far.w - camera.position);
        float best = 1.0e30f;
        glm::vec3 best_normal(0.0f);
        for (const Plane& p : planes) {
          const float facing = glm::dot(p.normal, ray);
          if (facing >= 0.0f) continue;
          const float t = (p.offset - glm::dot(p.normal, camera.position)) / facing;
          if (t > 0.0f && t < best) {
            best = t;
            best_normal = p.normal;
          }
        }
        if (best >= 1.0e30f) continue;
        // Reversed depth: near over the distance along the view.
        image.depth[y * SIDE + x] = camera.near / (best * glm::dot(ray, forward));
        image.normals[y * SIDE + x] = objects::half4(glm::vec4(oct_encode_host(best_normal), 0.5f, 0.0f));
      }
    return image;
  }
  static glm::vec2 oct_encode_host(glm::vec3 n) {
    const glm::vec2 p = glm::vec2(n.x, n.y) / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z));
    if (n.z >= 0.0f) return p;
    const glm::vec2 s(p.x >= 0.0f ? 1.0f : -1.0f, p.y >= 0.0f ? 1.0f : -1.0f);
    return (1.0f - glm::abs(glm::vec2(p.y, p.x))) * s;
  }
};

// The passes a test frame records after the simulation.
struct Passes {
  bool collide = false;
  bool light = false;
  bool sort = false;
};

// The shared device, the pipelines and a tiny world for them.
class ParticleGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_GPU(gpu);
    gpu_ = &gpu;
    context_ = context_of(gpu);
    errors_.emplace(gpu);
    shared_ = &particle_shared(context_);
    camera_ = camera_at({0.0f, 2.0f, 6.0f}, 0.0f, -0.3f);
    sky_.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.5f));
    sky_.sun_illuminance = 10.0f;
    sky_.daylight_illuminance = 100000.0f;
    sky_.sky_intensity = 1.0f;
    sky_.gi_intensity = 1.0f;
  }

  void TearDown() override {
    if (gpu_ == nullptr) return;
    EXPECT_TRUE(webgpu::wait_for_queue(*gpu_));
    EXPECT_THAT(errors_->take(), ::testing::IsEmpty());
  }

  // ---- The world ----

  // Makes the environment (with this frame's uniform), the lights, the
  // opaque images, the water line and a system of `pool` particles.
  void build(std::uint32_t pool, const OpaqueImage& opaque = OpaqueImage{}, std::vector<float> light_records = {}) {
    inputs_.frame = uniform_now();
    environment_.emplace(context_, shared_->environment_layout, inputs_);
    if (light_records.empty()) light_records.assign(8, 0.0f);
    lights_.lights = storage_with(context_, std::as_bytes(std::span(light_records)));
    lights_.sun_shadows = objects::buffer(context_, "shadow", 304, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    const std::array<std::uint8_t, 304> zeros{};
    wgpuQueueWriteBuffer(context_.queue.get(), lights_.sun_shadows.get(), 0, zeros.data(), zeros.size());
    shadow_map_ = objects::texture(context_, "shadow maps", {WGPUTextureDimension_2D, 1, 1, 1, 1},
                                   WGPUTextureFormat_Depth32Float,
                                   WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
    lights_.shadow_maps = objects::view(shadow_map_, WGPUTextureViewDimension_2DArray);
    WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sampler.compare = WGPUCompareFunction_Greater;
    lights_.shadow_sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context_.device.get(), &sampler));
    system_ = particles::make_system(context_, shared_->pipelines, pool, environment_->frame, lights_);
    set_opaque(opaque);
    set_water(std::vector<glm::vec2>(SIDE * SIDE, glm::vec2(0.0f)), glm::vec2(-1.0e6f));
  }

  void set_opaque(const OpaqueImage& opaque) {
    opaque_depth_ = float_texture(context_, "opaque depth", WGPUTextureFormat_R32Float, opaque.depth);
    opaque_normals_ = float_texture(context_, "opaque normals", WGPUTextureFormat_RGBA16Float, opaque.normals);
    scene_depth_ = float_texture(context_, "scene depth", WGPUTextureFormat_R32Float, opaque.depth);
    targets_ = particles::create_targets(system_, context_, SIDE, SIDE, objects::view(scene_depth_, WGPUTextureViewDimension_2D),
                                         objects::view(opaque_depth_, WGPUTextureViewDimension_2D),
                                         objects::view(opaque_normals_, WGPUTextureViewDimension_2D));
  }

  // A water-line map of SIDE x SIDE texels of 1 m, its window's first texel
  // at `first` (x, z), holding (highest lately, now) heights.
  void set_water(const std::vector<glm::vec2>& heights, glm::vec2 first) {
    water_map_ = float_texture(context_, "water line", WGPUTextureFormat_RG32Float, heights);
    ocean::waterline::WaterlineUniform u;
    u.window = glm::vec4(first, first);
    u.grid = glm::vec4(1.0f, static_cast<float>(SIDE), 0.0f, 0.0f);
    water_uniform_ = objects::uniform_of(context_, "water line", u);
    const std::array<gpu::Resource, 2> resources = {
        gpu::Resource::of(water_uniform_), gpu::Resource::of(objects::view(water_map_, WGPUTextureViewDimension_2D))};
    water_group_ = gpu::bind_group(context_, "water line for resolve", shared_->waterline_layout, resources);
  }

  FrameUniform uniform_now() const {
    const frame::CameraMatrices m = frame::camera_matrices(camera_, SIDE, SIDE, frame_index_);
    frame::UniformInputs in;
    in.frame_index = frame_index_;
    in.light_count = light_count_;
    in.sea_level = sea_level_;
    in.debug_view = debug_view_;
    FrameUniform u = frame::fill_uniform(camera_, SIDE, SIDE, m, std::nullopt, sky_, in);
    return u;
  }

  // ---- Frames ----

  // One frame of the system: its update, the simulation and the passes asked
  // for, submitted and waited on.
  void run_frame(float seconds, Passes passes = {}, float rate_scale = 1.0f) {
    const FrameUniform u = uniform_now();
    objects::write(context_, environment_->frame, u);
    particles::update(system_, context_, camera_, seconds, rate_scale);
    const auto commands = encoder(context_);
    particles::encode_simulation(system_, commands);
    if (passes.collide) particles::encode_collide(system_, commands, environment_->group, targets_, water_group_);
    if (passes.light) particles::encode_light(system_, commands, environment_->group);
    if (passes.sort) particles::encode_sort(system_, commands);
    submit(context_, commands);
    ASSERT_TRUE(webgpu::wait_for_queue(*gpu_));
    ++frame_index_;
  }

  // ---- Read-backs ----

  const particles::ParticleBuffers& pool() const { return *system_.buffers; }

  std::vector<particles::Particle> particles_now() const {
    return read_records<particles::Particle>(context_, pool().particles.get(), 0, pool().capacity);
  }
  std::vector<particles::EmitterState> states_now() const {
    return read_records<particles::EmitterState>(context_, pool().states.get(), 0, particles::EMITTER_SLOTS);
  }
  std::vector<std::uint32_t> words(const webgpu::Buffer& buffer, std::uint64_t first, std::size_t count) const {
    return read_records<std::uint32_t>(context_, buffer.get(), first * 4, count);
  }
  // The alive list the last frame wrote for a placement.
  std::vector<std::uint32_t> alive_list(const particles::Placement& p) const {
    const std::uint32_t written = system_.parity;  // flipped by the update to what the simulation wrote
    const std::uint32_t count = states_now()[p.slot].alive[written];
    return words(pool().alive_lists, std::uint64_t{written} * pool().capacity + p.start, count);
  }

  // The first particle on a placement's alive list.
  particles::Particle only_particle(const std::vector<particles::Particle>& all, const particles::Placement& p) const {
    const std::vector<std::uint32_t> list = alive_list(p);
    if (list.empty()) {
      ADD_FAILURE() << "no particle alive in slot " << p.slot;
      return {};
    }
    return all.at(list[0]);
  }

  const particles::Placement& placement(particles::EffectHandle handle, std::size_t emitter) const {
    return particles::effect_of(system_, handle)->placements.at(emitter);
  }

  const webgpu::Gpu* gpu_ = nullptr;
  gpu::GpuContext context_;
  std::optional<webgpu::gpu_testing::CapturedErrors> errors_;
  const ParticleShared* shared_ = nullptr;

  Camera camera_;
  sky::SkyLighting sky_;
  std::uint32_t frame_index_ = 0;
  std::uint32_t light_count_ = 0;
  std::uint32_t debug_view_ = 0;
  std::optional<float> sea_level_;
  EnvironmentData inputs_;
  std::optional<EnvironmentGroup> environment_;
  particles::SceneLights lights_;
  webgpu::Texture shadow_map_;
  webgpu::Texture opaque_depth_, opaque_normals_, scene_depth_, water_map_;
  webgpu::Buffer water_uniform_;
  webgpu::BindGroup water_group_;
  particles::ParticleSystem system_;
  particles::ParticleTargets targets_;
};

}  // namespace tarnwick::render::testing
