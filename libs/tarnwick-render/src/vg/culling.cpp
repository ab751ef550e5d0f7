#include "tarnwick/render/vg/culling.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/views.h"

namespace tarnwick::render::vg::culling {

Capacities main_capacities(bool any_masked) { return {MAIN_QUEUE, MAIN_OPAQUE, any_masked ? MASKED_ENTRIES : 0}; }

Capacities aux_capacities(bool any_masked, bool banded) {
  return {banded ? BANDED_AUX_QUEUE : MAIN_QUEUE, banded ? BANDED_AUX_OPAQUE : MAIN_OPAQUE,
          any_masked ? MASKED_ENTRIES : 0};
}

Capacities fitted(Capacities most, const scene::HierarchyReach& reach) {
  // A little room over the count, as the lists are never quite empty.
  constexpr std::uint64_t SPARE = 64;
  const auto at_most = [](std::uint64_t wanted, std::uint32_t most) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted + SPARE, most));
  };
  // The queue holds phase 0's nodes, then phase 1's retried nodes and
  // clusters and the nodes under them (or a view's specks). The visible
  // list keeps its size: hardware entries are placed from its end, and the
  // debug views colour clusters by their place in it.
  most.queue = at_most(2 * reach.nodes + 2 * reach.clusters, most.queue);
  return most;
}

CullPipelines build(const gpu::GpuContext& context, bool any_skinned, bool any_sways,
                    const std::optional<regions::RegionPlan>& region_plan) {
  CullPipelines p;
  p.banded = region_plan.has_value();
  LayoutEntries scene_entries(WGPUShaderStage_Compute);
  scene_entries.uniform(true, PASS_VIEW_SIZE)
      .storage(true)  // instances
      .storage(true)  // nodes
      .storage(true)  // clusters
      .texture(WGPUTextureSampleType_UnfilterableFloat)  // depth pyramid
      .texture(WGPUTextureSampleType_UnfilterableFloat)  // bone texture
      .texture(WGPUTextureSampleType_Uint);              // cluster bone lists
  if (p.banded) scene_entries.storage(true);            // clusters, more
  p.scene_layout = scene_entries.finish(context, "cull scene");
  p.work_layout = LayoutEntries(WGPUShaderStage_Compute)
                      .storage(false)
                      .storage(false)
                      .storage(false)
                      .storage(false)
                      .storage(false)
                      .finish(context, "cull work");
  p.control_layout =
      LayoutEntries(WGPUShaderStage_Compute).storage(false).storage(false).finish(context, "cull control");

  const std::optional<shaders::BandPlan> bands =
      region_plan ? std::optional(regions::band_plan(*region_plan)) : std::nullopt;
  const webgpu::ShaderModule cull = shaders::module_from_text(
      context.device,
      shaders::expand_for("vg/cull.wgsl", any_skinned, any_sways, bands ? &*bands : nullptr, regions::band_rewrite),
      "vg/cull.wgsl");
  const webgpu::ShaderModule control = shaders::module(context.device, "vg/cull_control.wgsl");
  const WGPUBindGroupLayout cull_layouts[] = {p.scene_layout.get(), p.work_layout.get()};
  const WGPUBindGroupLayout control_layouts[] = {p.control_layout.get()};
  p.seed = gpu::compute_pipeline(context, "cull seed", cull, "seed", cull_layouts);
  p.process = gpu::compute_pipeline(context, "cull process", cull, "process", cull_layouts);
  p.advance = gpu::compute_pipeline(context, "cull advance", control, "advance", control_layouts);
  p.finish = gpu::compute_pipeline(context, "cull finish", control, "finish", control_layouts);
  p.second_phase = gpu::compute_pipeline(context, "cull second phase", control, "begin_second_phase", control_layouts);
  return p;
}

CullStats stats_of(const CullState& s) {
  CullStats stats;
  stats.clusters = s.sw_count + s.masked_sw_count + s.hw_count + s.masked_hw_count;
  stats.software = s.sw_count + s.masked_sw_count;
  stats.triangles = s.triangle_count;
  stats.dropped = s.dropped;
  stats.specks = s.speck_count;
  return stats;
}

CullResources create_stats(const gpu::GpuContext& context, const CullPipelines& pipelines, std::string_view label,
                           Capacities capacities, const webgpu::Buffer& page_requests) {
  CullResources r;
  r.label = std::string(label);
  r.capacities = capacities;
  const auto make = [&](std::uint64_t size, WGPUBufferUsage usage) {
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = webgpu::view(label);
    desc.size = std::max<std::uint64_t>(size, 16);
    desc.usage = usage;
    return gpu::create_buffer(context, desc);
  };
  r.state = make(sizeof(CullState), WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
  r.queue = make(8ull * capacities.queue, WGPUBufferUsage_Storage);
  r.retry = make(8ull * capacities.queue, WGPUBufferUsage_Storage);
  // The lists and arguments are also copy sources, so that they can be inspected.
  r.visible = make(8ull * (std::uint64_t{capacities.opaque} + capacities.masked),
                   WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  r.arguments = make(sizeof(Args), WGPUBufferUsage_Indirect | WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  const std::uint32_t opaque_end = capacities.opaque;
  wgpuQueueWriteBuffer(context.queue.get(), r.state.get(), STATE_CLEARED_BYTES, &opaque_end, sizeof opaque_end);

  const gpu::Resource work[] = {gpu::Resource::of(r.state), gpu::Resource::of(r.queue), gpu::Resource::of(r.retry),
                                gpu::Resource::of(r.visible), gpu::Resource::of(page_requests)};
  const gpu::Resource swapped[] = {gpu::Resource::of(r.state), gpu::Resource::of(r.retry), gpu::Resource::of(r.queue),
                                   gpu::Resource::of(r.visible), gpu::Resource::of(page_requests)};
  const gpu::Resource control[] = {gpu::Resource::of(r.state), gpu::Resource::of(r.arguments)};
  r.work = gpu::bind_group(context, label, pipelines.work_layout, work);
  r.work_swapped = gpu::bind_group(context, label, pipelines.work_layout, swapped);
  r.control = gpu::bind_group(context, label, pipelines.control_layout, control);
  r.readback = std::make_shared<profiler::Readback>(context, "cull stats", sizeof(CullState));
  return r;
}

webgpu::BindGroup scene_bind_group(const CullPipelines& pipelines, const gpu::GpuContext& context,
                                   const webgpu::Buffer& view_slots, const SceneBindings& scene,
                                   const webgpu::TextureView& pyramid, const regions::BandBindings& bands) {
  if (pipelines.banded && !bands.banded()) fatal("a banded cull binds the second cluster binding");
  std::vector<gpu::Resource> resources = {
      gpu::Resource::of(view_slots, 0, PASS_VIEW_SIZE),
      gpu::Resource{scene.instances},
      gpu::Resource{scene.nodes},
      gpu::Resource{scene.clusters},
      gpu::Resource::of(pyramid),
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.bones, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.bone_lists, nullptr},
  };
  if (pipelines.banded) resources.push_back(gpu::Resource{bands.clusters_more});
  return gpu::bind_group(context, "cull scene", pipelines.scene_layout, resources);
}

std::array<std::uint32_t, 2> seed_groups(std::uint32_t instance_count) {
  const std::uint32_t groups = (instance_count + SEED_GROUP_SIZE - 1) / SEED_GROUP_SIZE;
  const std::uint32_t y = std::max((groups + MAX_GROUPS - 1) / MAX_GROUPS, 1u);
  return {(groups + y - 1) / y, y};
}

void run_view(const CullPipelines& pipelines, const webgpu::CommandEncoder& encoder,
              const webgpu::BindGroup& scene_group, const SceneBindings& scene, std::uint32_t slot,
              const CullResources& resources, bool second_phase) {
  if (!second_phase) wgpuCommandEncoderClearBuffer(encoder.get(), resources.state.get(), 0, STATE_CLEARED_BYTES);
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("cull");
  const webgpu::ComputePassEncoder pass =
      webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  const WGPUComputePassEncoder p = pass.get();
  const std::uint32_t offset = slot_offset(slot);
  const webgpu::BindGroup& work = second_phase ? resources.work_swapped : resources.work;
  const auto control = [&](const webgpu::ComputePipeline& pipeline) {
    wgpuComputePassEncoderSetPipeline(p, pipeline.get());
    wgpuComputePassEncoderSetBindGroup(p, 0, resources.control.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(p, 1, 1, 1);
  };
  if (second_phase) {
    control(pipelines.second_phase);
  } else {
    const auto [x, y] = seed_groups(scene.instance_count);
    wgpuComputePassEncoderSetPipeline(p, pipelines.seed.get());
    wgpuComputePassEncoderSetBindGroup(p, 0, scene_group.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(p, 1, work.get(), 0, nullptr);
    // No instances: nothing to seed (every level is then empty).
    if (x > 0) wgpuComputePassEncoderDispatchWorkgroups(p, x, y, 1);
  }
  for (std::uint32_t level = 0; level < scene.traversal_depth; ++level) {
    control(pipelines.advance);
    wgpuComputePassEncoderSetPipeline(p, pipelines.process.get());
    wgpuComputePassEncoderSetBindGroup(p, 0, scene_group.get(), 1, &offset);
    wgpuComputePassEncoderSetBindGroup(p, 1, work.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroupsIndirect(p, resources.arguments.get(), ARGS_QUEUE);
  }
  control(pipelines.finish);
  wgpuComputePassEncoderEnd(p);
}

void read_stats(CullResources& resources) {
  if (!resources.readback || !resources.readback->collect()) return;
  const std::vector<std::byte>& data = resources.readback->data();
  if (data.size() < sizeof(CullState)) return;
  CullState state;
  std::memcpy(&state, data.data(), sizeof state);
  resources.stats = stats_of(state);
}

void copy_stats(CullResources& resources, const webgpu::CommandEncoder& encoder) {
  read_stats(resources);
  resources.readback->copy(encoder, resources.state);
}

void request_stats(CullResources& resources) {
  read_stats(resources);
  resources.readback->request_map();
}

}  // namespace tarnwick::render::vg::culling
