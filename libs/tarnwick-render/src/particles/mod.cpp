/*
 * Runs GPU particles: it places effects in a shared pool, writes the records of a frame and
 * encodes the compute and render passes. The CPU hands out emitter slots and pool slices; shaders
 * then simulate, light and sort, with workgroup and draw counts passed on through an indirect
 * buffer. A frame calls step_frame, encode_frame, encode_draw and read_stats, submits, and then
 * calls request_stats_map. update sets active, live and parity, which the encoding functions rely
 * on, so it has to come before them. Statistics come back later through a staging buffer.
 */
#include "tarnwick/render/particles/mod.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <numeric>
#include <utility>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/particles/lists.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"

namespace tarnwick::render::particles {

namespace {

// live_effects and drawn_effects take tables of EFFECT_SLOTS flags and test them against
// SLOT_LIVE, but here they are given the emitter tables used and solid, whose set value is a plain
// 1. Both equalities are needed for those calls to work.
static_assert(SLOT_LIVE == 1 && EFFECT_SLOTS == EMITTER_SLOTS);

constexpr float DAY_SECONDS = 86400.0f;
// Byte offsets into the indirect buffer. A dispatch reads three 32-bit counts, 12 bytes, so the
// three sets lie at 0, 12 and 24. Draw arguments start at word DRAWS_FIRST.
constexpr std::uint64_t SPAWN_ARGS = 0;
constexpr std::uint64_t UPDATE_ARGS = 12;
constexpr std::uint64_t LIGHT_ARGS = 24;

// ---- Pipelines ----

webgpu::ComputePipeline compute(const gpu::GpuContext& context, std::string_view label,
                                const webgpu::ShaderModule& module, std::string_view entry,
                                std::initializer_list<WGPUBindGroupLayout> layouts) {
  const std::vector<WGPUBindGroupLayout> list(layouts);
  return gpu::compute_pipeline(context, label, module, entry, list);
}

// Keeps the blend pointer, not a copy, so the blend state must outlive the pipeline creation that
// reads it. Null means the target is overwritten without blending.
WGPUColorTargetState target_of(WGPUTextureFormat format, const WGPUBlendState* blend) {
  WGPUColorTargetState state = WGPU_COLOR_TARGET_STATE_INIT;
  state.format = format;
  state.blend = blend;
  return state;
}

// A triangle list without vertex buffers, both faces, over Depth32Float.
webgpu::RenderPipeline render_pipeline(const gpu::GpuContext& context, std::string_view label,
                                       std::initializer_list<WGPUBindGroupLayout> layouts,
                                       const webgpu::ShaderModule& module, std::string_view vertex,
                                       std::string_view fragment_entry, std::span<const WGPUColorTargetState> targets,
                                       WGPUCompareFunction compare, bool depth_writes) {
  const std::vector<WGPUBindGroupLayout> list(layouts);
  const webgpu::PipelineLayout layout = objects::pipeline_layout(context, label, list);
  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = depth_writes ? WGPUOptionalBool_True : WGPUOptionalBool_False;
  depth.depthCompare = compare;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view(fragment_entry);
  fragment.targetCount = targets.size();
  fragment.targets = targets.data();
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view(vertex);
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return gpu::render_pipeline(context, desc, list);
}

// ---- The pool ----

const EffectSlot* live_slot(const ParticleSystem& system, EffectHandle handle) {
  // A handle holds a slot and the generation it was issued for. The generation advances when the
  // effect goes, so a handle {3, 0} kept after its effect was removed meets generation 1 and gets
  // null, even if another effect now sits in slot 3.
  if (handle.slot >= system.effects.size() || system.generations[handle.slot] != handle.generation) return nullptr;
  const auto& slot = system.effects[handle.slot];
  return slot ? &*slot : nullptr;
}

// The cast only restores what as_const took away: system is not const here, so writing through the
// result is allowed.
EffectSlot* live_slot(ParticleSystem& system, EffectHandle handle) {
  return const_cast<EffectSlot*>(live_slot(std::as_const(system), handle));
}

// Budgets keep emitter order and place_emitters answers in the same order, which is what lets
// other code pair placements[k] with emitters[k].
std::vector<std::uint32_t> budgets_of(const ParticleEffect& effect) {
  std::vector<std::uint32_t> budgets;
  for (const ParticleEmitter& e : effect.emitters) budgets.push_back(e.budget);
  return budgets;
}

// Copies raw bytes, so T must already have the layout the shader reads, and WebGPU wants offset
// and size in multiples of 4. A queue write takes effect before command buffers submitted after
// it, so this frame's passes see the values.
template <class T>
void write_bytes(const gpu::GpuContext& context, const webgpu::Buffer& buffer, std::uint64_t offset,
                 std::span<const T> values) {
  if (values.empty()) return;
  wgpuQueueWriteBuffer(context.queue.get(), buffer.get(), offset, values.data(), values.size_bytes());
}

// The GPU state of a newly placed slot: a full free list in order, its
// curves, and a zeroed light slice so that no stale light matches.
void initialise_slot(const gpu::GpuContext& context, const ParticleBuffers& b, const Placement& placement,
                     const ParticleEmitter& emitter) {
  // State and curves are addressed by slot, the free list and light by particle. The free list
  // holds absolute pool indices: a slice of 4 starting at 100 stores 100, 101, 102, 103 in entries
  // 100 to 103.
  EmitterState state;
  state.free_count = placement.count;
  objects::write(context, b.states, state, std::uint64_t{placement.slot} * sizeof(EmitterState));
  std::vector<std::uint32_t> free(placement.count);
  std::iota(free.begin(), free.end(), placement.start);
  write_bytes<std::uint32_t>(context, b.free_lists, std::uint64_t{placement.start} * 4, free);
  const auto curves = curve_table(emitter);
  // CURVE_STRIDE counts vec4 entries of 16 bytes. A longer table would run into the curves of the
  // next slot.
  write_bytes<glm::vec4>(context, b.curves, std::uint64_t{placement.slot} * CURVE_STRIDE * 16, curves);
  const std::vector<ParticleLight> light(placement.count);
  write_bytes<ParticleLight>(context, b.light, std::uint64_t{placement.start} * sizeof(ParticleLight), light);
}

// Takes a finished read-back into the shared counts.
void collect(StatsShare& share) {
  // Both read_stats and stats call this; the exchange lets just one call take each finished
  // mapping.
  if (!share.mapped.exchange(false)) return;
  std::array<EmitterState, EMITTER_SLOTS> states{};
  const void* mapped = wgpuBufferGetConstMappedRange(share.staging.get(), 0, STATES_BYTES);
  if (mapped == nullptr) fatal("the particle statistics' mapping has completed");
  std::memcpy(states.data(), mapped, STATES_BYTES);
  // Unmapped before another frame copies into it, since WebGPU rejects submitted work that uses a
  // mapped buffer.
  wgpuBufferUnmap(share.staging.get());
  // The slots and parity saved along with the copy are used, not the current ones: since then
  // effects may have come or gone and the parity may have flipped.
  SlotFlags used;
  std::uint32_t parity = 0;
  {
    const std::lock_guard lock(share.stored_lock);
    used = share.stored_used;
    parity = share.stored_parity;
  }
  ParticleStats counts;
  for (std::uint32_t slot = 0; slot < EMITTER_SLOTS; ++slot) {
    if (used[slot] == 0) continue;
    const EmitterState& s = states[slot];
    // A state has one alive count for each of the two alive lists; the stored parity picks the
    // list written in the copied frame.
    counts.alive += s.alive[parity & 1u];
    counts.emitters += 1;
    counts.spawned += s.spawned;
    counts.dropped += s.dropped;
  }
  {
    const std::lock_guard lock(share.counts_lock);
    share.counts = counts;
  }
  // Cleared last, because it is what allows read_stats to copy into the staging buffer again.
  share.in_flight = false;
}

// The dynamic offset selects the slot's DrawParams, so DRAW_BLOCK has to be a multiple of the
// device's uniform offset alignment. An indirect draw reads four 32-bit words: slot 2 starts at
// byte 4 * (DRAWS_FIRST + 8). The caller sets the pipeline and the other groups.
void set_draw(const webgpu::RenderPassEncoder& pass, const ParticleSystem& system, std::uint32_t slot) {
  const ParticleBuffers& b = *system.buffers;
  const std::uint32_t offset = slot * DRAW_BLOCK;
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, b.draw.get(), 1, &offset);
  wgpuRenderPassEncoderDrawIndirect(pass.get(), b.indirect.get(), 4ull * (DRAWS_FIRST + 4ull * slot));
}

WGPURenderPassColorAttachment attachment(WGPUTextureView view, bool clear, WGPUColor clear_value) {
  WGPURenderPassColorAttachment a = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  a.view = view;
  // Without clear the old contents are loaded and clear_value has no effect.
  a.loadOp = clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
  a.storeOp = WGPUStoreOp_Store;
  a.clearValue = clear_value;
  return a;
}

// The caller has to end the pass. An empty span of colours gives a depth-only pass, as the depth
// copy uses.
webgpu::RenderPassEncoder begin_render(const webgpu::CommandEncoder& encoder, std::string_view label,
                                       std::span<const WGPURenderPassColorAttachment> colours,
                                       const WGPURenderPassDepthStencilAttachment* depth) {
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.colorAttachmentCount = colours.size();
  desc.colorAttachments = colours.data();
  desc.depthStencilAttachment = depth;
  return webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
}

webgpu::ComputePassEncoder begin_compute(const webgpu::CommandEncoder& encoder, std::string_view label) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  return webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
}

// active can still be set while the buffers are gone, for instance when resize_pool has run
// without an update after it. Encoding then stops here instead of using an empty optional.
const ParticleBuffers& pool_of(const ParticleSystem& system) {
  if (!system.buffers) fatal("active particles have a pool");
  return *system.buffers;
}

// The overdraw view starts on opaque black; the reactive mask starts at zero, so that its Max
// blend keeps what is drawn.
constexpr WGPUColor OPAQUE_BLACK = {0.0, 0.0, 0.0, 1.0};
constexpr WGPUColor NOTHING = {0.0, 0.0, 0.0, 0.0};

}  // namespace

// The particles are bound as one storage buffer, so the binding limit and the buffer limit both
// cap them. If those allow 1000000 particles, a request for 2000000 gives 1000000; a request for 0
// gives MIN_POOL. The comparison is done in 64 bits so that a large limit is not cut off, and the
// result fits 32 bits because it is at most the larger of the request and MIN_POOL.
std::uint32_t limited_pool_size(std::uint32_t requested, const WGPULimits& limits) {
  const std::uint64_t largest = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize) / PARTICLE_SIZE;
  const std::uint64_t size = std::min<std::uint64_t>(requested, largest);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, MIN_POOL));
}

// Builds the bind group layouts alone; the pipelines wait for ParticlePipelines::make. The order
// of bindings must match both the shaders and the resource arrays in make_buffers, make_system and
// create_targets.
std::shared_ptr<const ParticlePipelines> make_pipelines(const gpu::GpuContext& context,
                                                        const webgpu::BindGroupLayout& environment_layout,
                                                        const webgpu::BindGroupLayout& waterline_layout) {
  auto p = std::make_shared<ParticlePipelines>();
  const auto c = WGPUShaderStage_Compute;
  // The last binding is the indirect buffer, which is storage in this layout alone. The CPU code
  // here never writes counts into it, so they come from the two entry points built on this layout,
  // plan and finish.
  p->plan_layout = vg::LayoutEntries(c).uniform().storage(true).storage(false).storage(false).finish(context,
                                                                                                     "particle plan");
  p->simulate_layout = vg::LayoutEntries(c)
                           .uniform()
                           .storage(true)    // emitters
                           .storage(false)   // emitter state
                           .storage(false)   // particles
                           .storage(false)   // free lists
                           .storage(false)   // alive lists
                           .storage(false)   // events
                           .finish(context, "particle simulate");
  // Unlike simulate, this layout has no free lists and can only read the alive lists, so colliding
  // may change particles, state and events but cannot hand a particle back to the pool.
  p->collide_layout = vg::LayoutEntries(c)
                          .uniform()
                          .storage(true)   // emitters
                          .storage(false)  // emitter state
                          .storage(false)  // particles
                          .storage(true)   // alive lists
                          .storage(false)  // events
                          .finish(context, "particle collide");
  vg::LayoutEntries light(c);
  light.uniform()
      .storage(true)   // emitters
      .storage(false)  // emitter state
      .storage(true)   // particles
      .storage(true)   // alive lists
      .storage(false)  // light
      .storage(true);  // the scene's lights
  p->light_layout = shadow::append_sun_shadow_bindings(light).finish(context, "particle light");
  const auto drawn = static_cast<WGPUShaderStage>(WGPUShaderStage_Vertex | WGPUShaderStage_Fragment);
  // The storage bindings are all read-only, as WebGPU bars writable storage from the vertex stage.
  // The uniform is the dynamic one that set_draw moves from slot to slot.
  p->draw_layout = vg::LayoutEntries(drawn)
                       .storage(true)  // particles
                       .storage(true)  // alive lists
                       .storage(true)  // emitters
                       .storage(true)  // curves
                       .uniform(true, sizeof(DrawParams))
                       .storage(true)  // light
                       .finish(context, "particle draw");
  p->frame_layout = vg::LayoutEntries(drawn).uniform().finish(context, "particle frame");
  // Unfilterable float admits 32-bit float textures without the optional filtering feature. With
  // no sampler in the layout, the shader has to load texels directly.
  p->scene_depth_layout = vg::LayoutEntries(WGPUShaderStage_Fragment)
                              .texture(WGPUTextureSampleType_UnfilterableFloat)
                              .finish(context, "particle scene depth");
  p->opaque_scene_layout = vg::LayoutEntries(c)
                               .texture(WGPUTextureSampleType_UnfilterableFloat)
                               .texture(WGPUTextureSampleType_UnfilterableFloat)
                               .finish(context, "particle opaque scene");
  p->environment_layout = environment_layout;
  p->waterline_layout = waterline_layout;
  return p;
}

// Const, because the system holds these pipelines through a pointer to const and they are built on
// demand. plan doubles as the marker: once it is set the rest count as built, so the call that
// update makes after a pool resize costs one test.
void ParticlePipelines::make(const gpu::GpuContext& context) const {
  if (plan) return;
  const webgpu::ShaderModule planning = shaders::module(context.device, "particles/plan.wgsl");
  plan = compute(context, "particle plan", planning, "plan", {plan_layout.get()});
  finish = compute(context, "particle finish", planning, "finish", {plan_layout.get()});
  const webgpu::ShaderModule simulate = shaders::module(context.device, "particles/simulate.wgsl");
  spawn = compute(context, "particle spawn", simulate, "spawn", {simulate_layout.get()});
  update = compute(context, "particle update", simulate, "update", {simulate_layout.get()});
  sort = compute(context, "particle sort", shaders::module(context.device, "particles/sort.wgsl"), "main",
                 {simulate_layout.get()});
  // The group order must follow encode_collide: own buffers 0, environment 1, opaque scene 2,
  // waterline 3. That uses up the four groups WebGPU guarantees.
  collide = compute(context, "particle collide", shaders::module(context.device, "particles/collide.wgsl"), "main",
                    {collide_layout.get(), environment_layout.get(), opaque_scene_layout.get(),
                     waterline_layout.get()});
  light = compute(context, "particle light", shaders::module(context.device, "particles/light.wgsl"), "main",
                  {light_layout.get(), environment_layout.get()});

  const webgpu::ShaderModule drawing = shaders::module(context.device, "particles/draw.wgsl");
  // Premultiplied blending: source + target * (1 - source alpha). A source of 0.3 with alpha 0.5
  // over 0.8 gives 0.3 + 0.4 = 0.7, and with alpha 0 the source is simply added.
  const WGPUBlendState over = objects::blend_of(WGPUBlendOperation_Add, WGPUBlendFactor_One,
                                                WGPUBlendFactor_OneMinusSrcAlpha);
  // Max keeps the strongest mark where particles overlap: 0.2, 0.6 and 0.4 leave 0.6. WebGPU
  // demands factor One on both sides for it.
  const WGPUBlendState most = objects::blend_of(WGPUBlendOperation_Max, WGPUBlendFactor_One, WGPUBlendFactor_One);
  const std::array<WGPUColorTargetState, 2> blended = {target_of(COLOR_FORMAT, &over),
                                                       target_of(REACTIVE_FORMAT, &most)};
  // Greater fits a depth buffer cleared to 0 in which nearer is larger. Depth is tested but not
  // written, so blended particles do not cut each other out; their order comes from system.live
  // and the sort pass.
  draw = render_pipeline(context, "particle draw", {frame_layout.get(), draw_layout.get(), scene_depth_layout.get()},
                         drawing, "vs_main", "fs_main", blended, WGPUCompareFunction_Greater, false);
  // No blend state, so solid particles replace what is there. Order and formats must match the
  // three attachments that encode_draw gives the solid pass.
  const std::array<WGPUColorTargetState, 3> solid_targets = {target_of(COLOR_FORMAT, nullptr),
                                                             target_of(WGPUTextureFormat_R32Float, nullptr),
                                                             target_of(WGPUTextureFormat_RG32Float, nullptr)};
  // With depth writes on, solid particles hide each other, and later the blended ones behind them,
  // whatever the draw order.
  solid = render_pipeline(context, "particle solid", {frame_layout.get(), draw_layout.get()}, drawing, "vs_main",
                          "fs_solid", solid_targets, WGPUCompareFunction_Greater, true);
  // Depth is the whole output here: no colour targets, and Always lets the copied value through
  // whatever the buffer holds. The solid and draw passes then test against it.
  depth_copy = render_pipeline(context, "particle depth copy", {scene_depth_layout.get()},
                               shaders::module(context.device, "particles/depth_copy.wgsl"), "vs_fullscreen",
                               "fs_main", {}, WGPUCompareFunction_Always, true);
}

// Makes the buffers for capacity particles together with their bind groups. A bind group stays
// tied to the buffers it was made with, so growing the pool has to come through here again instead
// of swapping single buffers.
ParticleBuffers make_buffers(const gpu::GpuContext& context, const ParticlePipelines& pipelines,
                             std::uint32_t capacity, const SceneLights& lights) {
  const auto make = [&](std::string_view label, std::uint64_t size, WGPUBufferUsage usage) {
    // The floor of 16 bytes keeps a size of zero from reaching a bind group, where WebGPU rejects
    // empty bindings.
    return objects::buffer(context, label, std::max<std::uint64_t>(size, 16), usage);
  };
  const std::uint64_t n = capacity;
  constexpr auto storage = WGPUBufferUsage_Storage;
  constexpr auto src = WGPUBufferUsage_CopySrc;
  constexpr auto dst = WGPUBufferUsage_CopyDst;
  ParticleBuffers b;
  b.capacity = capacity;
  // Everything a grown pool keeps is copied over from the smaller one.
  b.particles = make("particles", n * sizeof(Particle), storage | src | dst);
  b.free_lists = make("particle free lists", n * 4, storage | dst | src);
  // Two lists of 32-bit indices with capacity entries each, hence 8 bytes a particle. Parity tells
  // which of them this frame writes.
  b.alive_lists = make("particle alive lists", n * 8, storage | src | dst);
  b.states = make("particle emitter state", STATES_BYTES, storage | dst | src);
  b.emitters = make("particle emitters", EMITTERS_BYTES, storage | dst | src);
  b.curves = make("particle curves", CURVES_BYTES, storage | dst | src);
  b.indirect = make("particle indirect", INDIRECT_BYTES, WGPUBufferUsage_Indirect | storage | src | dst);
  b.light = make("particle light", n * sizeof(ParticleLight), storage | dst | src);
  b.events = make("particle events", EVENTS_BYTES, storage | src | dst);
  b.sim = make("particle sim", sizeof(SimParams), WGPUBufferUsage_Uniform | dst);
  b.draws = make("particle draws", DRAWS_BYTES, WGPUBufferUsage_Uniform | dst);

  using R = gpu::Resource;
  const std::array<R, 4> plan = {R::of(b.sim), R::of(b.emitters), R::of(b.states), R::of(b.indirect)};
  b.plan = gpu::bind_group(context, "particle plan", pipelines.plan_layout, plan);
  const std::array<R, 7> simulate = {R::of(b.sim),        R::of(b.emitters),    R::of(b.states), R::of(b.particles),
                                     R::of(b.free_lists), R::of(b.alive_lists), R::of(b.events)};
  b.simulate = gpu::bind_group(context, "particle simulate", pipelines.simulate_layout, simulate);
  const std::array<R, 6> collide = {R::of(b.sim),       R::of(b.emitters),    R::of(b.states),
                                    R::of(b.particles), R::of(b.alive_lists), R::of(b.events)};
  b.collide = gpu::bind_group(context, "particle collide", pipelines.collide_layout, collide);
  // The last three resources fill the bindings that append_sun_shadow_bindings added to the
  // layout, so they must keep its order.
  const std::array<R, 10> light = {R::of(b.sim),           R::of(b.emitters),         R::of(b.states),
                                   R::of(b.particles),     R::of(b.alive_lists),      R::of(b.light),
                                   R::of(lights.lights),   R::of(lights.sun_shadows), R::of(lights.shadow_maps),
                                   R::of(lights.shadow_sampler)};
  b.light_group = gpu::bind_group(context, "particle light", pipelines.light_layout, light);
  // b.draws is bound as a window of one DrawParams, which the dynamic offset in set_draw slides
  // along the buffer.
  const std::array<R, 6> draw = {R::of(b.particles), R::of(b.alive_lists),         R::of(b.emitters),
                                 R::of(b.curves),    R::of(b.draws, 0, sizeof(DrawParams)), R::of(b.light)};
  b.draw = gpu::bind_group(context, "particle draw", pipelines.draw_layout, draw);
  return b;
}

// Sets up the bookkeeping with the whole pool as one free run; the particle buffers wait until
// update finds an emitter placed. The staging buffer holds emitter states, not particles, so it
// keeps its size when the pool changes.
ParticleSystem make_system(const gpu::GpuContext& context, std::shared_ptr<const ParticlePipelines> pipelines,
                           std::uint32_t requested_pool, const webgpu::Buffer& frame_uniform,
                           const SceneLights& lights) {
  ParticleSystem s;
  s.pool_size = limited_pool_size(requested_pool, context.limits);
  s.free_ranges = {FreeRun{0, s.pool_size}};
  s.scene_lights = lights;
  s.stats_share->staging = objects::buffer(context, "particle stats", STATES_BYTES,
                                           WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  const std::array<gpu::Resource, 1> frame = {gpu::Resource::of(frame_uniform)};
  s.frame_group = gpu::bind_group(context, "particle frame", pipelines->frame_layout, frame);
  // Moved from last, since the frame group above still reads the layout through it.
  s.pipelines = std::move(pipelines);
  return s;
}

ParticleSystem build_pipelines(const gpu::GpuContext& context, std::uint32_t requested_pool,
                               const webgpu::Buffer& frame_uniform, const webgpu::BindGroupLayout& environment_layout,
                               const webgpu::BindGroupLayout& waterline_layout, const SceneLights& lights) {
  return make_system(context, make_pipelines(context, environment_layout, waterline_layout), requested_pool,
                     frame_uniform, lights);
}

// ---------------------------------------------------------------- placing

std::optional<FreeRun> take_slice(std::vector<FreeRun>& ranges, std::uint32_t budget) {
  // Takes from the first run that holds the whole budget; if none does, from the largest, so the
  // caller may get less than it asked for. With free runs {0, 100} and {200, 500}, a budget of 300
  // gives {200, 300} and leaves {500, 200}, while 600 gives all of {200, 500}. Null means that
  // nothing is free or that the budget is 0.
  if (ranges.empty()) return std::nullopt;
  auto run = std::find_if(ranges.begin(), ranges.end(), [&](const FreeRun& r) { return r.length >= budget; });
  if (run == ranges.end()) {
    run = ranges.begin();
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      // With >= a tie goes to the later run.
      if (it->length >= run->length) run = it;
    }
  }
  const std::uint32_t granted = std::min(run->length, budget);
  if (granted == 0) return std::nullopt;
  const FreeRun slice{run->start, granted};
  run->start += granted;
  run->length -= granted;
  // Used-up runs are dropped, so an empty list means a full pool. The slice was copied out before,
  // because the erase makes run invalid.
  if (run->length == 0) ranges.erase(run);
  return slice;
}

// Keeps the runs sorted by start, with no two touching. The slice must have been taken earlier and
// not yet returned, as overlaps are not checked. Returning {100, 200} to {0, 100} and {300, 50}
// first joins the next run, giving {100, 250}, and then the one before, giving {0, 350}.
void return_slice(std::vector<FreeRun>& ranges, FreeRun slice) {
  if (slice.length == 0) return;
  auto at = std::lower_bound(ranges.begin(), ranges.end(), slice.start,
                             [](const FreeRun& r, std::uint32_t start) { return r.start < start; });
  at = ranges.insert(at, slice);
  const auto next = at + 1;
  if (next != ranges.end() && at->start + at->length == next->start) {
    at->length += next->length;
    // Erasing the later element leaves at valid for the merge below.
    ranges.erase(next);
  }
  if (at != ranges.begin()) {
    const auto before = at - 1;
    if (before->start + before->length == at->start) {
      before->length += at->length;
      ranges.erase(at);
    }
  }
}

// All or nothing: either each budget gets a slot and a slice, or what was taken goes back and the
// result is null. A slice may still be shorter than its budget. An empty list of budgets succeeds
// with no placements.
std::optional<std::vector<Placement>> place_emitters(ParticleSystem& system, std::span<const std::uint32_t> budgets) {
  std::vector<Placement> placed;
  const auto undo = [&] {
    for (const Placement& p : placed) {
      system.used[p.slot] = 0;
      // Also taken off new_slots, so a slot that is placed again before the next update is listed
      // once.
      std::erase(system.new_slots, p.slot);
      return_slice(system.free_ranges, FreeRun{p.start, p.count});
    }
    return std::nullopt;
  };
  for (const std::uint32_t budget : budgets) {
    const auto free_slot = std::find(system.used.begin(), system.used.end(), std::uint8_t{0});
    const std::optional<FreeRun> slice = take_slice(system.free_ranges, budget);
    if (!slice) return undo();
    if (free_slot == system.used.end()) {
      // This slice is not in placed yet, so undo would miss it and its particles would be lost to
      // the pool.
      return_slice(system.free_ranges, *slice);
      return undo();
    }
    const auto slot = static_cast<std::uint32_t>(free_slot - system.used.begin());
    system.used[slot] = 1;
    system.new_slots.push_back(slot);
    placed.push_back(Placement{slot, slice->start, slice->length});
  }
  return placed;
}

// Touches no GPU data: the new slots are noted in new_slots and the next update initialises them.
// Null means that some emitter found no slot or no particles, and then nothing stays reserved.
std::optional<EffectHandle> add_effect(ParticleSystem& system, const ParticleEffect& effect,
                                       const glm::mat4& transform) {
  for (const ParticleEmitter& e : effect.emitters) {
    if (e.sort && e.budget > MOST_SORTED) {
      log::warn(LOG_TARGET,
                "emitter {} sorts its particles but has a budget of {}, over the {} that can be sorted; it is drawn "
                "unsorted",
                e.name, e.budget, MOST_SORTED);
    }
  }
  const std::vector<std::uint32_t> budgets = budgets_of(effect);
  auto placed = place_emitters(system, budgets);
  if (!placed) {
    log::warn(LOG_TARGET, "no room for another particle effect");
    return std::nullopt;
  }
  EffectSlot slot;
  slot.effect = effect;
  // values runs parallel to effect.params, and set_parameter relies on the shared index.
  for (const EffectParam& p : effect.params) slot.values.push_back(p.default_value);
  slot.placements = std::move(*placed);
  slot.transform = transform;
  slot.serial = system.serial++;
  // effects and generations grow together, so an index in a handle fits both. A reused entry keeps
  // the generation that was advanced when its last effect left, which is why handles to that
  // effect stay dead.
  const auto empty = std::find_if(system.effects.begin(), system.effects.end(), [](const auto& e) { return !e; });
  std::uint32_t index = 0;
  if (empty == system.effects.end()) {
    index = static_cast<std::uint32_t>(system.effects.size());
    system.effects.emplace_back(std::move(slot));
    system.generations.push_back(0);
  } else {
    index = static_cast<std::uint32_t>(empty - system.effects.begin());
    *empty = std::move(slot);
  }
  return EffectHandle{index, system.generations[index]};
}

// A stale handle changes nothing, so a second removal has no effect. The particles are not faded
// out: from the next update on, the slot is no longer in system.live and is not drawn.
void remove_effect(ParticleSystem& system, EffectHandle handle) {
  EffectSlot* slot = live_slot(system, handle);
  if (!slot) return;
  // Its emitter slots and pool slices are free again for the next effect.
  for (const Placement& p : slot->placements) {
    system.used[p.slot] = 0;
    std::erase(system.new_slots, p.slot);
    return_slice(system.free_ranges, FreeRun{p.start, p.count});
  }
  system.effects[handle.slot].reset();
  ++system.generations[handle.slot];
}

// An unknown name changes nothing; if several parameters share a name, all of them are set. The
// value reaches the GPU with the next update.
void set_parameter(ParticleSystem& system, EffectHandle handle, std::string_view name, float value) {
  EffectSlot* slot = live_slot(system, handle);
  if (!slot) return;
  for (std::size_t i = 0; i < slot->effect.params.size(); ++i) {
    if (slot->effect.params[i].name == name) slot->values[i] = value;
  }
}

void set_transform(ParticleSystem& system, EffectHandle handle, const glm::mat4& transform) {
  if (EffectSlot* slot = live_slot(system, handle)) slot->transform = transform;
}

// Null for a stale handle. Treat the pointer as good only until the next effect is added or
// removed, since growing the list may move its entries.
const EffectSlot* effect_of(const ParticleSystem& system, EffectHandle handle) { return live_slot(system, handle); }

// Sizes the buffers by the highest particle in use instead of the whole pool, rounded up to a
// power of two so that they do not grow for each new effect. An extent of 5000 gives 8192 if
// MIN_POOL is no larger, but 6000 in a pool of 6000. With nothing placed the answer is 0.
std::uint32_t buffer_capacity(const ParticleSystem& system) {
  std::uint32_t extent = 0;
  for (const auto& effect : system.effects) {
    if (!effect) continue;
    for (const Placement& p : effect->placements) extent = std::max(extent, p.start + p.count);
  }
  if (extent == 0) return 0;
  return std::min(system.pool_size, std::max(std::bit_ceil(extent), MIN_POOL));
}

// Buffers only grow here; a smaller capacity leaves them alone. The copy carries the running
// particles over, so effects go on without a restart.
void grow_buffers(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t capacity) {
  if (!system.buffers || system.buffers->capacity >= capacity) return;
  ParticleBuffers grown = make_buffers(context, *system.pipelines, capacity, system.scene_lights);
  const ParticleBuffers& old = *system.buffers;
  const std::uint64_t n = old.capacity;
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  const auto copy = [&](const webgpu::Buffer& from, std::uint64_t from_offset, const webgpu::Buffer& to,
                        std::uint64_t to_offset, std::uint64_t bytes) {
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), from.get(), from_offset, to.get(), to_offset, bytes);
  };
  copy(old.particles, 0, grown.particles, 0, n * sizeof(Particle));
  copy(old.free_lists, 0, grown.free_lists, 0, n * 4);
  copy(old.light, 0, grown.light, 0, n * sizeof(ParticleLight));
  // The second alive list starts at the capacity.
  copy(old.alive_lists, 0, grown.alive_lists, 0, n * 4);
  // Growing from 4096 to 16384 particles moves the start of the second list from byte 16384 to
  // byte 65536; copying both lists as one block would leave it where no shader looks.
  copy(old.alive_lists, n * 4, grown.alive_lists, std::uint64_t{capacity} * 4, n * 4);
  copy(old.states, 0, grown.states, 0, STATES_BYTES);
  copy(old.emitters, 0, grown.emitters, 0, EMITTERS_BYTES);
  copy(old.curves, 0, grown.curves, 0, CURVES_BYTES);
  copy(old.indirect, 0, grown.indirect, 0, INDIRECT_BYTES);
  copy(old.events, 0, grown.events, 0, EVENTS_BYTES);
  // Submitted now, so that the writes of this frame's update land after it.
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  // The old buffers may be let go straight after the submit, as WebGPU keeps them until the copy
  // is done. From here old refers to the new buffers.
  system.buffers = std::move(grown);
}

void resize_pool(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t requested) {
  // Compared after limiting: step_frame asks again each frame, and a request above the limits
  // would otherwise rebuild the pool every time.
  const std::uint32_t size = limited_pool_size(requested, context.limits);
  if (size == system.pool_size) return;
  system.pool_size = size;
  // Everything on the GPU is lost with the old buffers; the next update
  // makes new ones for the effects placed again.
  system.buffers.reset();
  // The bookkeeping starts over and effects are placed again in index order, so earlier entries
  // have first choice of a smaller pool. Their particles start afresh. update must run before
  // anything is encoded, since the buffers are gone while active may still be set.
  system.free_ranges = {FreeRun{0, size}};
  system.used = {};
  system.solid = {};
  system.new_slots.clear();
  system.parity = 0;
  for (std::size_t i = 0; i < system.effects.size(); ++i) {
    auto& effect = system.effects[i];
    if (!effect) continue;
    const std::vector<std::uint32_t> budgets = budgets_of(effect->effect);
    if (auto placed = place_emitters(system, budgets)) {
      effect->placements = std::move(*placed);
    } else {
      log::warn(LOG_TARGET, "a particle effect no longer fits the pool, and has stopped");
      // This effect goes without remove_effect, so its generation has to advance here for old
      // handles to fail. place_emitters has already given back whatever it took.
      ++system.generations[i];
      effect.reset();
    }
  }
}

// ---------------------------------------------------------------- the frame

FrameRecords prepare_frame(ParticleSystem& system, const Camera& camera, float seconds, float rate_scale) {
  // Works out the records on the CPU and writes nothing to the GPU. It must run after the buffers
  // are made or grown, because the list offsets below depend on their capacity.
  FrameRecords out;
  // The list of the other parity is the one filled this frame, and so the one to draw.
  const std::uint32_t written = 1 - system.parity;
  const std::uint32_t capacity = system.buffers ? system.buffers->capacity : system.pool_size;
  for (std::optional<EffectSlot>& effect : system.effects) {
    if (!effect) continue;
    std::vector<std::uint32_t> slots;
    for (const Placement& p : effect->placements) slots.push_back(p.slot);
    // Links are slot numbers in emitter order, so links[k] belongs to placement k; a negative one
    // becomes NO_TARGET below.
    const std::vector<std::int32_t> links = resolve_links(effect->effect, slots);
    for (std::size_t k = 0; k < effect->placements.size(); ++k) {
      Placement& placement = effect->placements[k];
      const ParticleEmitter& emitter = effect->effect.emitters[k];
      RecordInputs in;
      in.values = effect->values;
      in.transform = effect->transform;
      in.camera = camera.position;
      in.spawn_request = spawn_request(placement, emitter, effect->values, seconds, rate_scale);
      in.placement = placement;
      in.emitter_index = static_cast<std::uint32_t>(k);
      in.serial = effect->serial;
      in.event_target = links[k] < 0 ? NO_TARGET : static_cast<std::uint32_t>(links[k]);
      out.emitters[placement.slot] = emitter_record(emitter, in);
      DrawParams draw;
      // Points the draw at the slice inside the written list. With parity 0, a slice starting at
      // 256 in a capacity of 4096 is drawn from entry 256 + 1 * 4096 = 4352.
      draw.list_offset = placement.start + written * capacity;
      draw.emitter = placement.slot;
      // Blocks lie DRAW_BLOCK bytes apart by slot, the same spacing set_draw uses for its offset.
      std::memcpy(out.draws.data() + std::size_t{placement.slot} * DRAW_BLOCK, &draw, sizeof draw);
    }
  }

  // Farthest first, so nearer emitters are drawn over farther ones.
  system.live = live_effects(system.used, 0, EMITTER_SLOTS);
  std::array<float, EMITTER_SLOTS> distance{};
  // Cleared first, so a slot that has gone out of use cannot keep an old solid flag.
  system.solid = {};
  system.any_sorts = false;
  system.any_collides = false;
  // The flags are read from the finished records, so the CPU's choice of passes agrees with what
  // the shaders are told. One sorting or colliding emitter is enough to run that pass.
  for (const std::uint32_t slot : system.live) {
    const Emitter& r = out.emitters[slot];
    const glm::vec3 d = emitter_centre(r) - camera.position;
    distance[slot] = glm::dot(d, d);
    system.solid[slot] = (r.flags & FLAG_SOLID) != 0 ? 1 : 0;
    system.any_sorts = system.any_sorts || (r.flags & FLAG_SORT) != 0;
    system.any_collides = system.any_collides || (r.flags & FLAG_COLLIDE) != 0;
  }
  // Squared distances give the same order without a root: emitters 3 and 5 away compare as 9 and
  // 25, and 25 comes first. strong_order ranks even NaN, which a plain > would leave without a
  // valid order. Ties stay in slot order because the sort is stable, so equal emitters do not swap
  // places between frames.
  std::stable_sort(system.live.begin(), system.live.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::is_gt(std::strong_order(distance[a], distance[b]));
  });

  SimParams& sim = out.sim;
  sim.seconds = seconds;
  sim.parity = system.parity;
  sim.capacity = capacity;
  // The floor of 1 also holds when update is called without step_frame.
  sim.light_interval = std::max(system.light_interval, 1u);
  sim.ray_steps = std::max(system.ray_steps, 1u);
  sim.time = system.time;
  sim.wind = system.wind;
  // The fourth component carries the floor height along with the camera position.
  sim.camera_position = glm::vec4(camera.position, system.floor_height);
  sim.camera_forward = glm::vec4(frame::camera_forward(camera.yaw, camera.pitch), 0.0f);
  return out;
}

// Brings the pool up to date for one frame, in an order that matters: buffers are made or grown
// first, then the records that depend on their capacity, then the queue writes, and the parity
// flips last. It must be called once before the encoding functions of a frame, as each call moves
// the parity on.
void update(ParticleSystem& system, const gpu::GpuContext& context, const Camera& camera, float seconds,
            float rate_scale) {
  // Wrapping keeps the clock below a day, where neighbouring float values are at most 1/128 of a
  // second apart.
  system.time = std::fmod(system.time + seconds, DAY_SECONDS);
  // With no emitter placed the frame is idle: active makes the encoding functions skip the
  // simulation, and the buffers stay for the next effect. The parity stays too, as no list is
  // written.
  if (std::none_of(system.used.begin(), system.used.end(), [](std::uint8_t u) { return u != 0; })) {
    system.active = false;
    system.new_slots.clear();
    return;
  }
  system.active = true;
  const std::uint32_t capacity = buffer_capacity(system);
  if (!system.buffers) {
    system.pipelines->make(context);
    system.buffers = make_buffers(context, *system.pipelines, capacity, system.scene_lights);
  } else {
    grow_buffers(system, context, capacity);
  }
  const FrameRecords records = prepare_frame(system, camera, seconds, rate_scale);
  const ParticleBuffers& b = *system.buffers;
  for (const std::optional<EffectSlot>& effect : system.effects) {
    if (!effect) continue;
    for (std::size_t k = 0; k < effect->placements.size(); ++k) {
      const Placement& placement = effect->placements[k];
      // Only newly placed slots are reset; doing it to a running one would refill its free list
      // while its particles are still alive.
      if (std::find(system.new_slots.begin(), system.new_slots.end(), placement.slot) != system.new_slots.end()) {
        initialise_slot(context, b, placement, effect->effect.emitters[k]);
      }
    }
  }
  system.new_slots.clear();
  write_bytes<Emitter>(context, b.emitters, 0, records.emitters);
  write_bytes<std::byte>(context, b.draws, 0, records.draws);
  objects::write(context, b.sim, records.sim);
  // Kept for read_stats, so that effects added or removed after this update do not change which
  // states are counted.
  system.used_copy = system.used;
  // From here parity names the list that this frame's passes write, which is the one read_stats
  // counts and the next update starts from.
  system.parity = 1 - system.parity;
}

// The bind groups hold the given views, so the targets have to be made anew when the scene's
// textures are replaced, even at the same size. The system's pipelines supply the layouts.
ParticleTargets create_targets(ParticleSystem& system, const gpu::GpuContext& context, std::uint32_t width,
                               std::uint32_t height, const webgpu::TextureView& scene_depth,
                               const webgpu::TextureView& opaque_depth, const webgpu::TextureView& opaque_normals) {
  ParticleTargets t;
  // A minimised window may report a size of 0, which WebGPU does not accept for a texture.
  t.width = std::max(width, 1u);
  t.height = std::max(height, 1u);
  t.depth = objects::texture(context, "particle depth", {WGPUTextureDimension_2D, t.width, t.height, 1, 1},
                             WGPUTextureFormat_Depth32Float, WGPUTextureUsage_RenderAttachment);
  t.depth_view = objects::view(t.depth, WGPUTextureViewDimension_2D);
  gpu::TextureTarget& r = t.reactive;
  r.width = t.width;
  r.height = t.height;
  r.format = REACTIVE_FORMAT;
  r.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  r.texture = objects::texture(context, "particle reactive", {WGPUTextureDimension_2D, r.width, r.height, 1, 1},
                               r.format, r.usage);
  r.view = objects::view(r.texture, WGPUTextureViewDimension_2D);
  const ParticlePipelines& p = *system.pipelines;
  const std::array<gpu::Resource, 1> depth = {gpu::Resource::of(scene_depth)};
  t.depth_copy = gpu::bind_group(context, "particle depth copy", p.scene_depth_layout, depth);
  t.scene_depth = gpu::bind_group(context, "particle scene depth", p.scene_depth_layout, depth);
  const std::array<gpu::Resource, 2> opaque = {gpu::Resource::of(opaque_depth), gpu::Resource::of(opaque_normals)};
  t.opaque_scene = gpu::bind_group(context, "particle opaque scene", p.opaque_scene_layout, opaque);
  // WebGPU textures start out as zero, so the new mask needs no clearing while the system is idle.
  system.mask_marked = false;
  return t;
}

// plan, spawn, update and finish share one pass; WebGPU makes the writes of one dispatch visible
// to the next. spawn and update take their workgroup counts from the indirect buffer, so plan has
// to run before them.
void encode_simulation(ParticleSystem& system, const webgpu::CommandEncoder& encoder) {
  if (!system.active) return;
  const ParticleBuffers& b = pool_of(system);
  const ParticlePipelines& p = *system.pipelines;
  const auto pass = begin_compute(encoder, "particles");
  wgpuComputePassEncoderSetPipeline(pass.get(), p.plan.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.plan.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
  // This group leaves out the indirect buffer: WebGPU does not allow one buffer to be writable
  // storage and the source of the counts in the same dispatch.
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.simulate.get(), 0, nullptr);
  wgpuComputePassEncoderSetPipeline(pass.get(), p.spawn.get());
  wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), b.indirect.get(), SPAWN_ARGS);
  wgpuComputePassEncoderSetPipeline(pass.get(), p.update.get());
  wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), b.indirect.get(), UPDATE_ARGS);
  // finish is built on the plan layout, so that group comes back. Running after update, it works
  // from the emitter states that update leaves.
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.plan.get(), 0, nullptr);
  wgpuComputePassEncoderSetPipeline(pass.get(), p.finish.get());
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// Needs the simulation encoded before it, since its workgroup counts come from the GPU. Frames
// without a colliding emitter skip the pass.
void encode_collide(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                    const webgpu::BindGroup& environment, const ParticleTargets& targets,
                    const webgpu::BindGroup& waterline) {
  if (!system.active) return;
  const ParticleBuffers& b = pool_of(system);
  if (!system.any_collides) return;
  const auto pass = begin_compute(encoder, "particle collide");
  wgpuComputePassEncoderSetPipeline(pass.get(), system.pipelines->collide.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.collide.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 2, targets.opaque_scene.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 3, waterline.get(), 0, nullptr);
  // Shares its workgroup counts with the light pass.
  wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), b.indirect.get(), LIGHT_ARGS);
  wgpuComputePassEncoderEnd(pass.get());
}

// Runs in each active frame, unlike collide and sort. Its particles are read-only and collide may
// change them, so it is encoded after collide to light them as they will be drawn.
void encode_light(ParticleSystem& system, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment) {
  if (!system.active) return;
  const ParticleBuffers& b = pool_of(system);
  const auto pass = begin_compute(encoder, "particle light");
  wgpuComputePassEncoderSetPipeline(pass.get(), system.pipelines->light.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.light_group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroupsIndirect(pass.get(), b.indirect.get(), LIGHT_ARGS);
  wgpuComputePassEncoderEnd(pass.get());
}

// Uses the simulate group, whose alive lists are writable. The dispatch has a fixed EMITTER_SLOTS
// workgroups however few emitters are live, so it is skipped when none of them sorts.
void encode_sort(ParticleSystem& system, const webgpu::CommandEncoder& encoder) {
  if (!system.active) return;
  const ParticleBuffers& b = pool_of(system);
  if (!system.any_sorts) return;
  const auto pass = begin_compute(encoder, "particle sort");
  wgpuComputePassEncoderSetPipeline(pass.get(), system.pipelines->sort.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.simulate.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), EMITTER_SLOTS, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// Draws in three passes: the scene's depth is copied into the particle depth buffer, solid
// particles are drawn with depth writes, and blended ones are tested against the result. With
// overdraw, the scene colour is cleared to black once before the first particles are drawn.
void encode_draw(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const SceneTargets& scene,
                 const ParticleTargets& targets, bool overdraw) {
  if (!system.active) {
    // When the last effect ends, the next frame clears its marks from the mask; the idle frames
    // after that return here, as mask_marked is false by then.
    if (!system.mask_marked && !overdraw) return;
    // The overdraw view shows no layer over black; the mask starts clean.
    std::array<WGPURenderPassColorAttachment, 2> clear = {attachment(targets.reactive.view.get(), true, NOTHING),
                                                          attachment(scene.color, true, OPAQUE_BLACK)};
    // The mask comes first in the array, so first(1) clears it alone and leaves the scene colour
    // untouched, while first(2) blackens the colour for the overdraw view too.
    const auto pass = begin_render(encoder, "particle clear", std::span(clear).first(overdraw ? 2 : 1), nullptr);
    wgpuRenderPassEncoderEnd(pass.get());
    system.mask_marked = false;
    return;
  }
  // Fetched for its check: set_draw below dereferences system.buffers without one.
  const ParticleBuffers& b = pool_of(system);
  const ParticlePipelines& p = *system.pipelines;
  {
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = targets.depth_view.get();
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    // Zero is the farthest value under the Greater test of the later passes.
    depth.depthClearValue = 0.0f;
    const auto pass = begin_render(encoder, "particle depth copy", {}, &depth);
    wgpuRenderPassEncoderSetPipeline(pass.get(), p.depth_copy.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, targets.depth_copy.get(), 0, nullptr);
    // Three vertices, one triangle, made by the vertex shader without a vertex buffer.
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
  }
  // The solid flags stand in for the live states, so this picks the solid slots out of system.live
  // and keeps their farthest-first order.
  const std::vector<std::uint32_t> solid = drawn_effects(system.live, system.solid);
  bool cleared = false;
  if (!solid.empty()) {
    const std::array<WGPURenderPassColorAttachment, 3> colours = {attachment(scene.color, overdraw, OPAQUE_BLACK),
                                                                  attachment(scene.depth, false, NOTHING),
                                                                  attachment(scene.motion, false, NOTHING)};
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = targets.depth_view.get();
    // Loads the copied depth, so the scene can hide solid particles.
    depth.depthLoadOp = WGPULoadOp_Load;
    depth.depthStoreOp = WGPUStoreOp_Store;
    const auto pass = begin_render(encoder, "particle solid", colours, &depth);
    wgpuRenderPassEncoderSetPipeline(pass.get(), p.solid.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, system.frame_group.get(), 0, nullptr);
    for (const std::uint32_t slot : solid) set_draw(pass, system, slot);
    wgpuRenderPassEncoderEnd(pass.get());
    // Remembers that this pass has already cleared the colour; a second clear in the blended pass
    // would wipe out the solid particles.
    cleared = overdraw;
  }
  {
    // The mask is cleared each active frame, so marks never pile up from one frame to the next.
    // The pass runs even with no blended emitter, and this clear happens all the same.
    const std::array<WGPURenderPassColorAttachment, 2> colours = {
        attachment(scene.color, overdraw && !cleared, OPAQUE_BLACK),
        attachment(targets.reactive.view.get(), true, NOTHING)};
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = targets.depth_view.get();
    // The draw pipeline writes no depth, so the attachment can be read-only; WebGPU then requires
    // the depth load and store operations to stay unset.
    depth.depthReadOnly = true;
    const auto pass = begin_render(encoder, "particle draw", colours, &depth);
    wgpuRenderPassEncoderSetPipeline(pass.get(), p.draw.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, system.frame_group.get(), 0, nullptr);
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 2, targets.scene_depth.get(), 0, nullptr);
    // Solid slots were drawn in the pass before. The rest blend in the farthest-first order of
    // system.live.
    for (const std::uint32_t slot : system.live) {
      if (system.solid[slot] == 0) set_draw(pass, system, slot);
    }
    wgpuRenderPassEncoderEnd(pass.get());
  }
  (void)b;
  // Tells the next idle frame that the mask has to be cleared.
  system.mask_marked = true;
}

// Starts a read-back of the emitter states when none is under way. Encode it after
// encode_simulation, so that the copy holds the states of this frame, and call request_stats_map
// once the encoder's commands are submitted.
void read_stats(ParticleSystem& system, const webgpu::CommandEncoder& encoder) {
  StatsShare& share = *system.stats_share;
  collect(share);
  // While a copy waits to be mapped or read, the staging buffer must not be written. Frames in
  // between are left out of the statistics.
  if (share.in_flight) return;
  if (!system.active) {
    const std::lock_guard lock(share.counts_lock);
    share.counts = {};
    return;
  }
  const ParticleBuffers& b = pool_of(system);
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), b.states.get(), 0, share.staging.get(), 0, STATES_BYTES);
  {
    const std::lock_guard lock(share.stored_lock);
    // Saved with the copy, because collect runs in a later frame, when both may have changed. The
    // parity has already flipped in update, so it names the list just written.
    share.stored_used = system.used_copy;
    share.stored_parity = system.parity;
  }
  // in_flight blocks further copies until collect is done or the mapping fails; due asks
  // request_stats_map for one mapping.
  share.in_flight = true;
  share.due = true;
}

// Must follow the submit that holds the copy: mapping the staging buffer earlier would make WebGPU
// reject that submit. Without a new copy it does nothing.
void request_stats_map(ParticleSystem& system) {
  const std::shared_ptr<StatsShare> share = system.stats_share;
  if (!share->due.exchange(false)) return;
  // The callback holds its own shared pointer, so the share and its buffer last until it has run,
  // even if the system is gone by then.
  profiler::request_read_map(share->staging, [share](bool mapped) {
    if (mapped) {
      share->mapped = true;
    } else {
      // A failed mapping gives up this copy, so the next read_stats can start another.
      share->in_flight = false;
    }
  });
}

// Mixes two ages of data: alive, emitters, spawned and dropped come from the last finished
// read-back, reserved and pool from the current bookkeeping. Taking in a finished read-back works
// on a const system because the share sits behind a pointer.
ParticleStats stats(const ParticleSystem& system) {
  StatsShare& share = *system.stats_share;
  collect(share);
  ParticleStats s;
  {
    const std::lock_guard lock(share.counts_lock);
    s = share.counts;
  }
  // Sums the particles granted, which can be fewer than the emitters' budgets.
  s.reserved = 0;
  for (const auto& effect : system.effects) {
    if (!effect) continue;
    for (const Placement& p : effect->placements) s.reserved += p.count;
  }
  s.pool = system.pool_size;
  return s;
}

// The pool is resized first, so that update places its records in the final layout, and the
// settings are stored before update because prepare_frame copies them into the simulation
// parameters.
void step_frame(ParticleSystem& system, const gpu::GpuContext& context, const Camera& camera, float seconds,
                const FrameSettings& settings) {
  resize_pool(system, context, settings.capacity);
  system.light_interval = std::max(settings.tuning[0], 1u);
  system.ray_steps = std::max(settings.tuning[1], 1u);
  system.wind = settings.wind;
  system.floor_height = settings.floor_height;
  update(system, context, camera, seconds, settings.rate_scale);
}

// The order carries the data: the simulation fills the indirect counts, collide may change the
// particles that light then reads, and sort comes last to leave the alive lists in their order for
// encode_draw. Each step returns at once when the system is idle.
void encode_frame(ParticleSystem& system, const webgpu::CommandEncoder& encoder, const webgpu::BindGroup& environment,
                  const ParticleTargets& targets, const webgpu::BindGroup& waterline) {
  encode_simulation(system, encoder);
  encode_collide(system, encoder, environment, targets, waterline);
  encode_light(system, encoder, environment);
  encode_sort(system, encoder);
}

}  // namespace tarnwick::render::particles
