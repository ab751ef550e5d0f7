#pragma once
// Sun shadow cascades: four orthographic depth maps along the light of the
// moment, each bounding one distance slice of the camera's frustum, drawn
// through the cull-and-raster road into the layers of one depth-array
// texture and kept from frame to frame until they stop serving (cascade 0
// as soon as it is stale, the outer three one a frame in turn). Only static
// geometry goes into the kept maps; what may move is drawn afresh each frame
// into a fifth layer at half resolution, a quarter per cascade. The shading
// passes read them through the `Shadows` uniform and "lighting/sun_shadow.wgsl".

#include <webgpu/webgpu.h>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/render/frame_uniform.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg {
class LayoutEntries;
}

namespace tarnwick::render::shadow {

inline constexpr std::uint32_t CASCADE_COUNT = 4;
// The array layer of the movable instances.
inline constexpr std::uint32_t MOVING_LAYER = 4;
inline constexpr std::uint32_t MAP_SIZE = 2048;
inline constexpr std::uint32_t MAP_LAYERS = 5;
// A cascade's quarter of the moving layer.
inline constexpr std::uint32_t MOVING_SIZE = 1024;
inline constexpr WGPUTextureFormat MAP_FORMAT = WGPUTextureFormat_Depth32Float;
// Distance from the camera at the far end of each cascade, metres.
inline constexpr std::array<float, CASCADE_COUNT> SPLITS = {12.0f, 38.0f, 120.0f, 420.0f};
// The nearest distance each cascade must serve past the camera's near
// distance (cascade 0's): 0.85 of the way from the previous split to the
// next, where the shader's dither starts blending into the next cascade.
inline constexpr std::array<float, CASCADE_COUNT - 1> BLEND_STARTS = {10.2f, 34.1f, 107.7f};
// A fitted sphere is 7 % larger than its slice's.
inline constexpr float FIT_INFLATION = 1.07f;
// Cascades move in steps of this many texels.
inline constexpr float SNAP_TEXELS = 64.0f;
// How far in front of the fitted sphere's centre the map begins, towards the light.
inline constexpr float LIGHT_REACH = 900.0f;
// A light this near vertical takes +Z as the light view's up.
inline constexpr float POLE = 0.99f;
// How far the light may turn, radians, before a kept cascade goes stale.
inline constexpr std::array<float, CASCADE_COUNT> ANGLE_TOLERANCE = {0.0f, 0.0013f, 0.003f, 0.0065f};
// The receiver planes' frustum is widened by this on each side, radians.
inline constexpr float WIDENING = 0.1f;
// More movable instances than this cull each touched quarter on its own.
inline constexpr std::size_t UNION_LIMIT = 2048;
// Software-depth stamps run from 1 to this.
inline constexpr std::uint32_t LAST_STAMP = 255;

// The uniform "shadow" of "lighting/sun_shadow.wgsl"; matrices column-major.
struct Shadows {
  std::array<glm::mat4, CASCADE_COUNT> view_proj{glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f),
                                                 glm::mat4(1.0f)};
  glm::vec4 splits{SPLITS[0], SPLITS[1], SPLITS[2], SPLITS[3]};
  glm::vec4 texel_size{1.0f};  // world size of a texel of each cascade's map
  glm::vec4 moving{0.0f};      // 1 per cascade whose movable instances were drawn this frame
};
static_assert(sizeof(Shadows) == 304);
static_assert(offsetof(Shadows, splits) == 256);
static_assert(offsetof(Shadows, texel_size) == 272);
static_assert(offsetof(Shadows, moving) == 288);

// What the map now in a cascade's layer was drawn with.
struct CascadeRecord {
  glm::mat4 view_proj{1.0f};
  std::array<glm::vec4, 6> receiver_planes{};  // unit normal, offset
  std::uint64_t receiver_plane_count = 0;
  glm::vec3 light{0.0f, 1.0f, 0.0f};  // towards the light
  float lod_threshold = 0.0f;
  float eye_lod_scale = 0.0f;
  float margin = 0.0f;  // metres
};
static_assert(sizeof(CascadeRecord) == 192);

struct CascadeFit {
  glm::mat4 view_proj{1.0f};
  glm::vec3 centre{0.0f};  // the snapped sphere centre
  float radius = 1.0f;
};
static_assert(sizeof(CascadeFit) == 80);

// What `update` decided for this frame.
struct ShadowUpdate {
  std::array<bool, CASCADE_COUNT> drawn{};
  bool stamps_restarted = false;
  std::array<bool, CASCADE_COUNT> moving{};
  bool moving_union = false;

  bool any_drawn() const { return drawn[0] || drawn[1] || drawn[2] || drawn[3]; }
  bool any_moving() const { return moving[0] || moving[1] || moving[2] || moving[3]; }
};

struct SunShadows {
  std::array<std::optional<CascadeRecord>, CASCADE_COUNT> records;
  std::vector<webgpu::TextureView> cascade_views;  // layers 0 to 3
  webgpu::TextureView array_view;                  // all five layers, what shading passes bind
  webgpu::TextureView moving_view;                 // layer 4
  webgpu::Sampler sampler;                         // "shadow comparison"
  webgpu::Buffer uniform;                          // "shadow", 304 bytes
  webgpu::RenderPipeline pipeline;                 // "shadow"
  vg::raster::SoftwareDepthTargets software_depth;
  webgpu::RenderPipeline masked_pipeline;  // "masked shadow", with cut-out instances only
  Shadows shadows;                         // host copy, written whole every update
  // Each cascade's fitted sphere as last drawn: centre, radius.
  std::array<glm::vec4, CASCADE_COUNT> spheres{glm::vec4(0, 0, 0, 1), glm::vec4(0, 0, 0, 1), glm::vec4(0, 0, 0, 1),
                                               glm::vec4(0, 0, 0, 1)};
  std::uint64_t next_in_turn = 1;  // the outer cascade first in turn, 1 to 3
  // Set by the renderer between updates.
  std::array<bool, CASCADE_COUNT> redraw{};
  std::uint32_t stamp = 0;  // the last software-depth stamp handed out
  float speck_texels = 0.0f;
  bool redraw_all_now = false;

  webgpu::Texture maps;  // "shadow maps": 2048 x 2048 x 5, Depth32Float
  // "masked shadow" has no group 1: an empty layout and group stand there.
  webgpu::BindGroupLayout empty_layout;
  webgpu::BindGroup empty_group;
};

// Every resource, the maps cleared to depth 1 (lit everywhere) and the
// uniform written with its start values.
SunShadows build_pipelines(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster);

// The same in two steps. The first makes the maps, their views, sampler and
// uniform, and submits the clear; the second adds the pipelines and the
// software rasteriser's targets. Clearing 80 MiB of depth keeps a CPU
// driver's queue busy, and the driver makes its pipelines and storage views
// only between the queue's work: a builder submits the clear before its
// other work that does not wait for the queue.
SunShadows build_maps(const gpu::GpuContext& context);
void add_pipelines(SunShadows& shadows, const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster);

// ---- The steps of an update, on the host ----

// The near end of cascade k's slice (the camera's near distance, then the
// previous split) and the nearest distance it must serve.
float slice_near(const Camera& camera, std::uint32_t cascade);
float blend_start(const Camera& camera, std::uint32_t cascade);

// The orthographic view along `light` (towards the light) of the sphere round
// the camera's slice between view depths `near_end` and `far_end`, snapped to
// 64 texels so that it stays the same while the camera moves within a step.
CascadeFit fit_cascade(const Camera& camera, float aspect, glm::vec3 light, float near_end, float far_end);

// The right and up vectors of the light's view.
std::pair<glm::vec3, glm::vec3> light_basis(glm::vec3 light);

// Radians between two directions of any length (0 for equal ones).
float light_angle(glm::vec3 a, glm::vec3 b);

// The eight corners of the camera's own frustum between view depths z1 and z2.
std::array<glm::vec3, 8> slice_corners(const Camera& camera, float aspect, float z1, float z2);
// Whether every corner lies inside every plane by at least `margin`.
bool corners_inside(std::span<const glm::vec3> corners, std::span<const glm::vec4> planes, float margin);
// `amount` added to every plane's offset, and `far_extra` more to the far one's.
std::array<glm::vec4, 6> widen_planes(std::array<glm::vec4, 6> planes, float amount, float far_extra);

// The planes that bound what cascade k shadows, open towards the light, and
// how far inside them the camera's slice must stay for a kept map to serve.
struct ReceiverBounds {
  std::array<glm::vec4, 6> planes{};
  std::uint64_t count = 0;
  float margin = 0.0f;
};
ReceiverBounds receiver_bounds(const Camera& camera, float aspect, glm::vec3 light, std::uint32_t cascade,
                               float radius);

// Whether the map in cascade k's layer still serves this camera and light.
bool cascade_still_valid(const SunShadows& shadows, std::uint32_t cascade, const Camera& camera, float aspect,
                         glm::vec3 light, float lod_threshold, float eye_lod_scale);

// Which cascades are drawn: cascade 0 when stale, an outer one when it has
// never been drawn, and the first stale outer one in turn; with
// `redraw_all_now`, every stale one.
struct CascadeChoice {
  std::array<bool, CASCADE_COUNT> drawn{};
  std::uint64_t next_in_turn = 1;
};
CascadeChoice choose_cascades(const std::array<bool, CASCADE_COUNT>& stale,
                              const std::array<bool, CASCADE_COUNT>& recorded, std::uint64_t next_in_turn,
                              bool redraw_all_now);

// The software-depth stamps of the drawn cascades, in cascade order (0 for
// one not drawn), following `stamp`, or from 1 when they would pass 255.
struct Stamps {
  std::array<std::uint32_t, CASCADE_COUNT> of{};
  bool restarted = false;
  std::uint32_t last = 0;
};
Stamps hand_out_stamps(std::uint32_t stamp, const std::array<bool, CASCADE_COUNT>& drawn);

// Whether any movable sphere (centre, radius) lies in cascade k's map and,
// when `within_receivers`, inside its receiver planes.
bool moving_touches(const SunShadows& shadows, std::uint32_t cascade, std::span<const std::array<float, 4>> spheres,
                    bool within_receivers);

// The one orthographic view along `light` that holds every sphere of
// `cascades` (the touched cascades' fitted spheres).
struct UnionView {
  glm::mat4 view_proj{1.0f};
  glm::vec3 point{0.0f};  // the middle of its box
  float lod_scale = 0.0f;
};
UnionView union_view(glm::vec3 light, std::span<const glm::vec4> cascades);

// An update's decisions and the views it writes, by slot.
struct ShadowPlan {
  ShadowUpdate result;
  std::vector<std::pair<std::uint32_t, vg::PassView>> views;
};
ShadowPlan plan_update(SunShadows& shadows, std::uint32_t first_slot, std::uint32_t first_moving_slot,
                       const Camera& camera, float aspect, glm::vec3 light_direction, float lod_threshold,
                       float eye_lod_scale, std::span<const std::array<float, 4>> movable_spheres);

// ---- The frame ----

// Fits and chooses the cascades, writes their views into slots from
// `first_slot` (and the moving layer's from `first_moving_slot`) and the
// uniform. `movable_spheres`: world centre and radius of each movable
// instance that is not hidden. A light direction without a usable length
// draws nothing and leaves the maps as they are.
ShadowUpdate update(SunShadows& shadows, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                    std::uint32_t first_slot, std::uint32_t first_moving_slot, const Camera& camera, float aspect,
                    glm::vec3 light_direction, float lod_threshold, float eye_lod_scale,
                    std::span<const std::array<float, 4>> movable_spheres);

// Records the cascades `update` marked as drawn and the moving layer,
// through the auxiliary cull family.
void encode_cascades(SunShadows& shadows, const webgpu::CommandEncoder& encoder,
                     const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                     const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                     vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                     std::uint32_t first_slot, std::uint32_t first_moving_slot, const ShadowUpdate& update);

// Inside a depth pass: the hardware-drawn clusters of the view in `slot`,
// opaque through "shadow", then cut-out through "masked shadow" when the
// scene has them.
void draw_hardware(const SunShadows& shadows, const webgpu::RenderPassEncoder& pass,
                   const vg::raster::RasterBindGroups& groups, std::uint32_t slot,
                   const vg::culling::CullResources& cull);

// The three entries through which a shading pass reads the shadows: the
// uniform, the depth-array maps and the comparison sampler, at the builder's
// next numbers.
vg::LayoutEntries& append_sun_shadow_bindings(vg::LayoutEntries& entries);

// ---- The seabed depth view ----

// A map of whatever lies under the calm sea around the camera, drawn looking
// straight down from just above the sea level, kept while the camera stays
// in its 128 m cell.
inline constexpr std::uint32_t SEABED_MAP_SIZE = 1024;  // texels, one a metre
inline constexpr float SEABED_HALF_WIDTH = 512.0f;      // metres each way from the centre
inline constexpr float SEABED_SNAP = 128.0f;            // metres
inline constexpr float SEABED_ABOVE = 2.0f;             // the top above the sea level, metres
inline constexpr float SEABED_RANGE = 64.0f;            // metres below the top

// The view of the map: clip = view_proj x (world, 1), depth 0 at the top.
struct SeabedRecord {
  glm::mat4 view_proj{1.0f};
  float top = 0.0f;
  float range = 0.0f;
};
static_assert(sizeof(SeabedRecord) == 72);

struct SeabedView {
  // 0: made, no view drawn yet; 1: holds a view.
  std::uint32_t has_view = 0;
  glm::mat4 view_proj{1.0f};
  float top = 0.0f;
  float range = 0.0f;
  float lod_threshold = 0.0f;
  webgpu::TextureView depth_view;
  webgpu::Texture texture;          // "seabed", 1024 x 1024, Depth32Float
  webgpu::RenderPipeline pipeline;  // "seabed"
  // The record the ocean reads: the view_proj and (top, range).
  glm::mat4 published_view_proj{1.0f};
  glm::vec2 published_levels{0.0f};
  bool redraw = false;  // set by the renderer; cleared when the view is written
};

// The map, cleared to depth 1, and its pipeline; published is the record
// of the camera at the origin over a sea at 0 m.
SeabedView build_seabed_pipeline(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster);

// The view round `position` over a sea at `sea_level`: centred on the
// position snapped to 128 m (halves away from zero), its top 2 m above the
// sea, reaching 64 m down.
SeabedRecord seabed_view_matrix(glm::vec3 position, float sea_level);

// The view to write into the slot when the map must be drawn again (its
// placement, the sea level or the LOD threshold changed, the view was never
// drawn or a redraw was asked for), with the record published; none otherwise.
std::optional<vg::PassView> plan_seabed_view(SeabedView& seabed, glm::vec3 camera_position, float sea_level,
                                             float lod_threshold);

// Places the seabed view (the ocean surface's) in `slot`; tells whether it
// is drawn this frame.
bool update_seabed_view(SeabedView& seabed, const gpu::GpuContext& context, const vg::ViewSlots& slots,
                        std::uint32_t slot, glm::vec3 camera_position, float sea_level, float lod_threshold);

// Records the seabed depth view placed in `slot`: the highest opaque
// surface under each texel.
void encode_seabed(SeabedView& seabed, const webgpu::CommandEncoder& encoder,
                   const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                   const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& scene,
                   vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                   std::uint32_t slot);

// The frame's cascades: `encode_cascades`, then, when any was drawn, the
// auxiliary cull's statistics collected and copied out for reading back.
void encode_frame_cascades(SunShadows& shadows, const webgpu::CommandEncoder& encoder,
                           const vg::raster::RasterPipelines& raster, const vg::culling::CullPipelines& cull,
                           const webgpu::BindGroup& aux_scene_group, const vg::SceneBindings& bindings,
                           vg::culling::CullResources& aux_cull, const vg::raster::RasterBindGroups& raster_groups,
                           std::uint32_t first_slot, std::uint32_t first_moving_slot, const ShadowUpdate& update);

}  // namespace tarnwick::render::shadow
