#pragma once
// The `Renderer`'s own record and what it holds of its own, shared by the
// files that hold the renderer's parts: renderer.cpp (construction and the
// frame) and renderer_targets.cpp (the size-dependent targets). Private to
// the library.

#include <glm/vec3.hpp>
#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/editor/pick.h"
#include "tarnwick/render/gi/screen.h"
#include "tarnwick/render/gi/volume.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/lighting/mod.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/memory.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/pipeline_warmup.h"
#include "tarnwick/render/post/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/shader_cache.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/resolve.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/wind/mod.h"

namespace tarnwick::render {

inline constexpr WGPUTextureFormat HDR_FORMAT = WGPUTextureFormat_RGBA16Float;

// What is made for one render and output size (and kind of water).
struct Targets {
  frame::TargetsKey key;
  vg::raster::VisibilityBuffer visibility;
  vg::hzb::Hzb hzb;
  gbuffer::GBuffer gbuffer;
  gpu::TextureTarget hdr;
  webgpu::BindGroup main_scene_group;
  vg::raster::RasterBindGroups main_raster_groups;
  vg::resolve::ResolveBindGroups resolve;
  std::array<gpu::TextureTarget, 2> taa_history;
  gi::screen::GiScreenTargets gi;
  clouds::CloudTargets clouds;
  lighting::LightTiles tiles;
  std::array<webgpu::BindGroup, 2> deferred;
  std::optional<ocean::surface::WaterTargets> water;
  particles::ParticleTargets particles;
  post::PostTargets post;

  // The lit scene and its depth and motion as the passes after the water see
  // them: the water targets' when there are any.
  const gpu::TextureTarget& color() const { return water ? water->scene : hdr; }
  const gpu::TextureTarget& depth() const { return water ? water->scene_depth : gbuffer.depth; }
  const gpu::TextureTarget& motion() const { return water ? water->scene_motion : gbuffer.motion; }
};

// A first start's pipelines that may still be compiling when the renderer
// is made, and the bakes made meanwhile: finished and stored by the first
// frame, or by the renderer's end if no frame comes.
struct Unfinished {
  std::unique_ptr<warmup::Session> compiling;
  gpu::GpuContext context;

  Unfinished(std::unique_ptr<warmup::Session> session, const gpu::GpuContext& made_on)
      : compiling(std::move(session)), context(made_on) {
    context.compile_progress = nullptr;
  }
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished() {
    compiling->finish();
    bake_cache::store_pending(context);
    if (context.shader_cache != nullptr) context.shader_cache->log_counts();
  }
};

// What the auxiliary views draw this frame (renderer.cpp).
struct AuxViews;

struct Renderer::State {
  State(scene::GpuScene s, streaming::Streaming st) : scene(std::move(s)), streaming(std::move(st)) {}

  RenderSettings settings;
  std::shared_ptr<memory::MemoryTally> memory;
  WGPUTextureFormat output_format = WGPUTextureFormat_Undefined;
  scene::GpuScene scene;
  streaming::Streaming streaming;
  vg::SceneBindings bindings;
  regions::BandBindings bands;  // a banded pool's further bindings
  std::uint64_t source_triangles = 0;
  std::uint64_t unique_triangles = 0;

  webgpu::Buffer frame;  // "frame"
  vg::ViewSlots slots;   // "view slots"
  std::uint32_t page_count = 0;

  vg::culling::CullPipelines cull;
  vg::culling::CullResources main_cull;
  vg::culling::CullResources aux_cull;
  vg::raster::RasterPipelines raster;
  vg::raster::MaskedBindings masked;
  gpu::TextureTarget no_hzb;
  webgpu::BindGroup aux_scene_group;
  vg::raster::RasterBindGroups aux_raster_groups;

  sky::SkyLuts sky;
  shadow::SunShadows shadows;
  ocean::waterline::Waterline waterline;
  webgpu::BindGroupLayout environment_layout;
  lighting::LightShadows light_shadows;
  gi::volume::GiVolume gi_volume;
  clouds::Clouds clouds;
  webgpu::Sampler environment_clamp;
  webgpu::Sampler environment_repeat;
  std::array<webgpu::BindGroup, 2> environment;
  particles::ParticleSystem particles;
  std::optional<wind::WindField> wind_field;
  wind::WindState wind;
  rain::RainPasses rain;
  vg::resolve::ResolvePipelines resolve;
  vg::hzb::Pipelines hzb;
  // Only on a first start, until the first frame.
  std::optional<Unfinished> unfinished;
  lightning::BoltPipelines bolt_pipelines;
  lightning::LightningState lightning;
  gi::screen::GiScreenPipelines gi_screen;
  lighting::DeferredPipeline deferred;
  lighting::LightTilesPipeline light_tiles;
  std::optional<post::Post> post;
  std::optional<profiler::GpuProfiler> profiler;
  // Times the main view's visibility clear apart from the frame's sections:
  // its section 0 is the clear.
  std::optional<profiler::GpuProfiler> clear_timing;
  pick::Picker picker;

  std::vector<ocean::pond::Pond> ponds;
  std::optional<ocean::OceanPreset> pond_optics;
  std::vector<PageOverwrite> overwrites;
  std::vector<MaterialChange> material_changes;
  std::optional<ocean::spectrum::Ocean> ocean;
  std::optional<ocean::surface::OceanSurface> surface;
  std::optional<ocean::pond::PondPass> pond_pass;
  std::optional<ocean::pond::PondUniform> pond_host;
  OceanRequest ocean_request;
  float sea_level = 0.0f;
  std::optional<Lamp> lamp;

  std::optional<Targets> targets;
  std::uint32_t targets_generation = 0;
  frame::FrameHistory history;
  FrameUniform uniform;
  float frame_seconds = 1.0f / 60.0f;

  void pond_gpu_reset(const gpu::GpuContext* context = nullptr) {
    pond_pass.reset();
    pond_host.reset();
    if (context != nullptr) context->memory->forget("ponds");
  }
  void settle_ocean(const gpu::GpuContext& context);
  void settle_ponds(const gpu::GpuContext& context);
  void release_targets(const gpu::GpuContext& context);
  void make_targets(const gpu::GpuContext& context, const frame::TargetsKey& key);
  // What the deferred groups bind of these targets and the passes.
  lighting::DeferredInputs deferred_inputs(const Targets& t) const;
  void apply_pending(const gpu::GpuContext& context);
  void write_material(const gpu::GpuContext& context, const MaterialChange& change);

  // The frame's stages kept with the renderer's state; see render_frame.
  // The render size, after the ocean, the ponds and the targets are settled.
  glm::uvec2 settle_targets(const gpu::GpuContext& context, std::uint32_t output_width, std::uint32_t output_height);
  particles::FrameSettings particle_settings(const clouds::WeatherPreset& weather) const;
  // Queued changes, streaming and motion, and what they invalidate.
  void take_changes(const gpu::GpuContext& context, float dt);
  // The camera's matrices, the frame uniform and the main views.
  frame::CameraMatrices write_uniform_and_views(const gpu::GpuContext& context, const Camera& camera,
                                                const sky::SkyLighting& lighting, glm::uvec2 size, float dt);
  // What the auxiliary views draw this frame.
  AuxViews plan_aux_views(const gpu::GpuContext& context, const Camera& camera, const sky::SkyLighting& lighting,
                          glm::uvec2 size, const frame::CameraMatrices& matrices, float dt);
  // The lightning's step, the clouds' flash and the exposure hold.
  void step_lightning(const Camera& camera, const sky::SkyLighting& lighting, const clouds::WeatherPreset& weather,
                      float seconds);
  // Submits what `encoder` holds, reports and ends the compiling; a new encoder.
  webgpu::CommandEncoder submit_while_compiling(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder);
  // Light tiles and the deferred lighting; the Milky Way's map the first time
  // stars show, with the deferred groups made again over it.
  void encode_lighting(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                       const sky::SkyLighting& lighting, const webgpu::BindGroup& environment, std::uint32_t parity,
                       memory::Scope& counted);
  // The sea's surface when there is an ocean, else the ponds.
  void encode_water(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder, glm::vec3 camera_position,
                    const webgpu::BindGroup& environment);
  post::PostFrame post_frame(const sky::SkyLighting& lighting, std::uint32_t frame_index, float dt) const;
  // The statistics and page requests copied out for reading back.
  void copy_read_backs(const webgpu::CommandEncoder& encoder, bool cascades_drawn);
  // The one submission, the read-backs' mappings and the one poll.
  void submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder);
};

}  // namespace tarnwick::render
