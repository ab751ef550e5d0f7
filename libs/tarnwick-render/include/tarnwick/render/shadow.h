#pragma once
// Sun shadow cascades: four cascades and a layer for the movable instances
// in one depth-array texture, the comparison sampler the shading passes read
// it with, and the `Shadows` uniform. This is a stand-in: the maps are built
// and cleared to the far depth, so every receiver is fully lit, and no
// cascade is ever drawn.

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::ocean::surface {
struct OceanSurface;
}

namespace tarnwick::render::shadow {

inline constexpr std::uint32_t CASCADE_COUNT = 4;
// The array layer of the movable instances.
inline constexpr std::uint32_t MOVING_LAYER = 4;
inline constexpr std::uint32_t MAP_SIZE = 2048;
inline constexpr std::uint32_t MAP_LAYERS = 5;
inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_Depth32Float;
// Distance from the camera at the far end of each cascade, metres.
inline constexpr std::array<float, CASCADE_COUNT> SPLITS = {12.0f, 38.0f, 120.0f, 420.0f};

// The uniform "shadow" of "lighting/sun_shadow.wgsl"; matrices column-major.
struct Shadows {
  std::array<glm::mat4, CASCADE_COUNT> view_proj{};
  glm::vec4 splits{SPLITS[0], SPLITS[1], SPLITS[2], SPLITS[3]};
  glm::vec4 texel_size{1.0f};
  glm::vec4 moving{0.0f};  // 1 per cascade whose movable instances were drawn this frame
};
static_assert(sizeof(Shadows) == 304);
static_assert(offsetof(Shadows, splits) == 256);
static_assert(offsetof(Shadows, texel_size) == 272);
static_assert(offsetof(Shadows, moving) == 288);

// What `update` decided for this frame.
struct ShadowUpdate {
  std::array<bool, CASCADE_COUNT> drawn{};
  bool stamps_restarted = false;
  std::array<bool, CASCADE_COUNT> moving{};
  bool moving_union = false;

  bool any_drawn() const { return drawn[0] || drawn[1] || drawn[2] || drawn[3]; }
};

struct SunShadows {
  webgpu::Texture maps;                         // "shadow maps": 2048 x 2048 x 5, Depth32Float
  std::vector<webgpu::TextureView> cascade_views;  // layers 0 to 3
  webgpu::TextureView array_view;               // all five layers, what shading passes bind
  webgpu::TextureView moving_view;              // layer 4
  webgpu::Sampler sampler;                      // "shadow comparison"
  webgpu::Buffer uniform;                       // "shadow", 304 bytes
  Shadows shadows;                              // host copy of the uniform

  // Set by the renderer between updates.
  std::array<bool, CASCADE_COUNT> redraw{};
  bool redraw_all_now = false;
  float speck_texels = 0.0f;
};

// Every resource, with the maps cleared to depth 1 (lit everywhere) and the
// uniform written with start values.
SunShadows build_pipelines(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster);

// Fits the cascades and writes their views into slots from `first_slot` and
// `first_moving_slot` and the uniform. `movable_spheres`: world centre and
// radius of each movable instance that is not hidden.
ShadowUpdate update(SunShadows& shadows, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                    std::uint32_t first_slot, std::uint32_t first_moving_slot, const Camera& camera, float aspect,
                    glm::vec3 light_direction, float lod_threshold, float eye_lod_scale,
                    std::span<const std::array<float, 4>> movable_spheres);

// Records the cascades `update` marked as drawn, through the auxiliary cull
// family.
void encode_cascades(SunShadows& shadows, const webgpu::CommandEncoder& encoder,
                     const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                     const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                     vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                     std::uint32_t first_slot, std::uint32_t first_moving_slot, const ShadowUpdate& update);

// Places the seabed depth view of the ocean surface in `slot`; tells whether
// it is drawn this frame.
bool update_seabed_view(ocean::surface::OceanSurface& surface, const gpu::GpuContext& context,
                        const vg::ViewSlots& slots, std::uint32_t slot, glm::vec3 camera_position, float sea_level,
                        float lod_threshold);

// Records the seabed depth view placed in `slot`.
void encode_seabed(ocean::surface::OceanSurface& surface, const webgpu::CommandEncoder& encoder,
                   const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                   const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                   vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                   std::uint32_t slot);

}  // namespace tarnwick::render::shadow
