#pragma once
// The renderer of one scene: it owns the uploaded scene, its page streaming,
// every pass with its long-lived resources, the size-dependent targets, the
// view slots and read-back slots, and the water, weather and lighting state.
// The app makes one per scene, adjusts its weather, ponds and effects, then
// calls render_frame once a frame and reads stats() between frames.

#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/asset/file.h"
#include "tarnwick/render/editor/pick.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/memory.h"
#include "tarnwick/render/ocean/mod.h"
#include "tarnwick/render/ocean/pond.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/sky/mod.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/records.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/texture_budget.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render {

namespace clouds {
struct WeatherState;
}
namespace rain {
struct RainState;
struct RainPasses;
}
namespace wind {
struct WindState;
}
namespace particles {
struct ParticleSystem;
}
namespace lightning {
struct LightningState;
struct BoltPipelines;
}
namespace profiler {
class GpuProfiler;
}

inline constexpr std::string_view RENDERER_LOG_TARGET = "tarnwick_render::renderer";

// The render settings the command line and its quality rows set; the
// defaults are the "high" row.
struct RenderSettings {
  std::uint32_t debug_view = 0;  // 0 "lit" to 15 "wind"; cards are drawn only in 0
  float lod_threshold = 1.0f;    // the main view's largest projected error, pixels
  float aux_lod_scale = 1.0f;    // shadow, seabed and rain-cover views
  float prefetch_radius = 0.0f;  // metres
  float speck_texels = 0.0f;
  float render_scale = 1.0f;     // render size = output size x scale
  std::uint32_t ocean_fft_size = 256;
  std::uint32_t probe_rays = 8;
  std::uint32_t ocean_surface_size = 32;
  std::uint32_t particle_capacity = 262'144;
  float particle_scale = 1.0f;
  std::array<std::uint32_t, 2> particle_tuning{1, 16};  // each taken as at least 1
  std::array<float, 2> sway_fade{40.0f, 60.0f};         // metres over which swaying fades out
  // Handed to the rain state each frame; the first number always equals
  // particle_scale.
  struct RainDetail {
    float scale = 1.0f;
    std::array<std::uint32_t, 3> sizes{64, 32, 64};
    float spacing = 1.0f;
    friend bool operator==(const RainDetail&, const RainDetail&) = default;
  } rain_detail;
  std::uint32_t pond_rays = 4;  // taken as at least 1
  bool taa = true;
  bool clouds = true;
  // Whether the first frames may show water on surfaces (a sea, rain):
  // the resolve is made with it from the start. Otherwise it is made again
  // when a frame first needs it, which a CPU driver takes seconds over.
  bool wet_surfaces = true;
  // Whether the frames may show particle effects (play and placed effects
  // do): on a first start their pipelines are then compiled with the
  // renderer's, not by the frame that first shows one, which a CPU driver
  // holds for seconds.
  bool effects = true;

  friend bool operator==(const RenderSettings&, const RenderSettings&) = default;
};

// What the scene holds on the GPU, in bytes.
struct SceneMemory {
  std::uint64_t records = 0;   // cluster, instance, node, material and light buffers
  std::uint64_t pages = 0;     // the page pool (every band)
  std::uint64_t textures = 0;  // the material texture arrays
  friend bool operator==(const SceneMemory&, const SceneMemory&) = default;
};

// The figures of the frames rendered so far; read-back values are those that
// have arrived by now.
struct RenderStats {
  streaming::StreamingStats streaming;
  std::uint64_t source_triangles = 0;
  std::uint64_t unique_triangles = 0;
  std::uint64_t particles_spawned = 0;
  std::uint64_t particles_dropped = 0;
  std::uint32_t particles_alive = 0;
  std::uint32_t particle_emitters = 0;
  std::uint32_t particle_slots_reserved = 0;
  std::uint32_t particle_slots_total = 0;
  std::uint32_t main_clusters = 0;           // every raster kind
  std::uint32_t main_software_clusters = 0;  // software and cut-out software
  std::uint32_t main_triangles = 0;
  std::uint32_t instances = 0;
  std::uint32_t cascade_clusters = 0;  // the last shadow cascade
  std::uint32_t cascade_triangles = 0;
  std::uint32_t cascade_software_clusters = 0;
  std::uint32_t cascade_specks = 0;
  std::uint32_t main_dropped = 0;  // clusters that found no room in the cull lists
  std::uint32_t cascade_dropped = 0;
  friend bool operator==(const RenderStats&, const RenderStats&) = default;
};

// Bytes to write over part of an installed page at the next frame.
struct PageOverwrite {
  std::uint32_t page = 0;
  std::uint32_t offset = 0;  // bytes into the page
  std::vector<std::uint8_t> bytes;
};

// A material record to replace at the next frame.
struct MaterialChange {
  std::uint32_t index = 0;
  vg::Material material{};
};

// What the next frame does to the ocean.
struct OceanRequest {
  enum class Kind { None, Remove, Set };
  Kind kind = Kind::None;
  ocean::OceanPreset preset;
  float blend_seconds = 0.0f;  // Set: how long the change from the current preset takes

  static OceanRequest set(const ocean::OceanPreset& preset, float blend_seconds) {
    return {Kind::Set, preset, blend_seconds};
  }
  static OceanRequest remove() { return {Kind::Remove, {}, 0.0f}; }
};

// The texture tiers a streamed scene gets under a texture budget: blocks
// stay blocks only where the device reads them, and blocks unpacked on the
// host are never wider than 512.
textures::TexturePlan budget_texture_plan(const asset::SceneIndex& index, bool device_has_blocks,
                                          std::uint64_t texture_budget);

// What the "environment" group binds, borrowed for its creation.
struct EnvironmentInputs {
  WGPUBuffer frame = nullptr;              // "frame"
  WGPUBuffer volume_params = nullptr;      // the GI volume's parameters
  WGPUTextureView volume_atlas = nullptr;  // the GI volume's atlas
  WGPUSampler clamp_sampler = nullptr;     // "environment clamp"
  WGPUTextureView transmittance = nullptr;
  WGPUTextureView sky_view = nullptr;
  WGPUSampler repeat_sampler = nullptr;    // "environment repeat"
  WGPUTextureView cloud_sky = nullptr;
  WGPUTextureView cloud_shadow_map = nullptr;
  WGPUBuffer cloud_params = nullptr;
  WGPUTextureView cloud_shadow_mean = nullptr;
};

// One "environment" bind group of the eleven bindings, in binding order.
webgpu::BindGroup make_environment_bind_group(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                              const EnvironmentInputs& inputs);

class Renderer {
 public:
  // A scene shown whole: every page is installed at once.
  static Renderer create(const gpu::GpuContext& context, const asset::SceneFile& file,
                         WGPUTextureFormat output_format, const RenderSettings& settings);
  // A streamed scene under a geometry and a texture budget (bytes). Pages
  // arrive through streaming; only a scene without outside pages gets its
  // own pages installed now.
  static Renderer create_budgeted(const gpu::GpuContext& context, const asset::SceneIndex& index,
                                  WGPUTextureFormat output_format, const RenderSettings& settings,
                                  std::uint64_t geometry_budget, std::uint64_t texture_budget);
  // Every pass, buffer and bind group both constructors share.
  // `sea`: the scene has a sea of its own.
  static Renderer build_frame_passes(const gpu::GpuContext& context, scene::GpuScene gpu_scene,
                                     streaming::Streaming streaming, WGPUTextureFormat output_format,
                                     const RenderSettings& settings, bool sea);
  // The scene's sea section: the sea level and an ocean request for its
  // water (an unreadable text falls back to coastal water with a warning).
  static Renderer with_scene_ocean(Renderer renderer, const std::optional<asset::Sea>& sea);
  // The scene's pond section: its ponds, each with its least corner first,
  // and the pond optics of its water text.
  static Renderer with_scene_ponds(Renderer renderer, const std::optional<asset::Ponds>& ponds);

  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  // Replaces the pond list, as given and in order; the next frame rebuilds
  // the pond state.
  void set_ponds(std::span<const ocean::pond::Pond> ponds);
  const std::vector<ocean::pond::Pond>& ponds() const;

  SceneMemory scene_memory() const;
  // The GPU memory the renderer's buffers and textures hold, by pass.
  memory::MemoryTable memory_table() const;

  // What the app draws over the finished frame, inside the frame's encoder
  // (the menus' page).
  using LastPass = std::function<void(const webgpu::CommandEncoder& encoder, const webgpu::TextureView& output)>;

  // Renders one frame into `output` (output_width x output_height) with a
  // time step of dt seconds: one command encoder, one submission, one
  // non-blocking poll. The app acquires and presents the surface around it.
  // While compiling(), the frame submits its passes before the resolve, then
  // waits for the helpers, reporting to context.compile_progress, and
  // records the rest in a second encoder.
  void render_frame(const gpu::GpuContext& context, const Camera& camera, const sky::SkyLighting& lighting,
                    const webgpu::TextureView& output, std::uint32_t output_width, std::uint32_t output_height,
                    float dt, const LastPass& last_pass = {});

  RenderStats stats() const;
  // Whether a first start's shaders may still be compiling on helpers: the
  // next frame waits for them.
  bool compiling() const;

  // ---- Between frames ----

  // Queued for the next frame, applied in order.
  void overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes);
  void change_material(std::uint32_t index, const vg::Material& material);
  // The driven vehicle's lamps; none switches them off.
  void set_lamp(const std::optional<Lamp>& lamp);
  // Replaces the pending ocean request.
  void request_ocean(const OceanRequest& request);
  const OceanRequest& ocean_request() const;
  void set_sea_level(float level);
  float sea_level() const;
  // The debug view from the next frame on (0 "lit" to 15 "wind").
  void set_debug_view(std::uint32_t view);
  // The render scale from the next frame on; a new one remakes the
  // size-dependent targets.
  void set_render_scale(float scale);

  // Asks what is drawn at a spot of the picture (fractions of the render
  // width and height from the top left, clamped): the next frame that can
  // serve it reads it back, and a request made before then replaces this one.
  void request_pick(float x, float y);
  // The answer of the last request served, once its read-back has arrived;
  // given once.
  std::optional<pick::Picked> take_pick();

  // ---- What the frame left ----

  const RenderSettings& settings() const;
  const scene::GpuScene& gpu_scene() const;
  scene::GpuScene& gpu_scene();
  streaming::Streaming& streaming();
  const streaming::Streaming& streaming() const;
  // The uniform written by the last frame.
  const FrameUniform& frame_uniform() const;
  // Frames since the targets were last made.
  std::uint32_t frame_index() const;
  // Seconds of frame steps added so far.
  float time() const;
  // How many times the size-dependent targets were made.
  std::uint32_t targets_generation() const;
  // Whether the size-dependent targets exist (made by a frame, until let go).
  bool has_targets() const;
  // Lets the size-dependent targets go once the work that reads them is
  // done, so that their memory is free; the next frame makes them again.
  // For a renderer that draws no frame for a while, while another is made.
  void release_targets(const gpu::GpuContext& context);
  bool has_ocean() const;
  // Only a scene with swaying instances has a wind field.
  bool has_wind_field() const;
  bool has_pond_state() const;
  // The water the current targets were made for.
  frame::WaterKind target_water() const;
  // The pond uniform as last written.
  std::optional<ocean::pond::PondUniform> pond_uniform() const;
  // The renderer's buffers "frame" and "view slots".
  const webgpu::Buffer& frame_buffer() const;
  const webgpu::Buffer& view_slots() const;

  // ---- The state the app adjusts after construction ----

  clouds::WeatherState& weather();
  rain::RainState& rain_state();
  // The rain's passes and what they last did.
  const rain::RainPasses& rain_passes() const;
  const wind::WindState& wind_state() const;
  particles::ParticleSystem& particle_system();
  lightning::LightningState& lightning();
  // The bolt's pipelines, made with the first bolt drawn.
  const lightning::BoltPipelines& bolt_pipelines() const;
  const profiler::GpuProfiler& profiler() const;
  // To take a frame's timings once the caller has waited for the GPU.
  profiler::GpuProfiler& profiler();
  // The GPU time of the main view's visibility clear, which no frame section
  // holds, in milliseconds; none until a frame's timings have been read back.
  std::optional<float> visibility_clear_ms() const;

 private:
  struct State;
  explicit Renderer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::render
