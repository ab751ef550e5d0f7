#pragma once
// The two-phase cluster cull: for one view, every drawn instance's hierarchy
// is walked breadth first on the GPU ("vg/cull.wgsl"), the clusters whose
// error projects within the view's threshold and that survive the frustum and
// occlusion tests are appended to a visible list, and single-thread control
// steps ("vg/cull_control.wgsl") size each next dispatch and publish the
// rasterisers' indirect arguments. The host side here builds the pipelines,
// the cull resources of a family, records one phase of one view and reads the
// counters back as statistics.

#include <webgpu/webgpu.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg::culling {

inline constexpr std::uint32_t CLUSTER_BIT = 0x80000000;
inline constexpr std::uint32_t REQUEST_KEEP = 1;
inline constexpr std::uint32_t REQUEST_LOWEST_LOAD = 2;
inline constexpr std::uint32_t PROCESS_GROUP_SIZE = 32;
inline constexpr std::uint32_t SEED_GROUP_SIZE = 64;
inline constexpr std::uint32_t MAX_GROUPS = 65535;

// A queue or retry entry: a node, or a cluster with CLUSTER_BIT.
struct QueueEntry {
  std::uint32_t instance = 0;
  std::uint32_t item = 0;
};
static_assert(sizeof(QueueEntry) == 8);

// The cull's counters as the read-back and the rasterisers see them.
struct CullState {
  std::uint32_t read_begin = 0;
  std::uint32_t read_end = 0;
  std::uint32_t write_head = 0;
  std::uint32_t retry_count = 0;
  std::uint32_t sw_count = 0;
  std::uint32_t hw_count = 0;
  std::uint32_t sw_base = 0;
  std::uint32_t hw_base = 0;
  std::uint32_t triangle_count = 0;
  std::uint32_t dropped = 0;
  std::uint32_t reserved = 0;
  std::uint32_t speck_count = 0;
  std::uint32_t masked_sw_count = 0;
  std::uint32_t masked_hw_count = 0;
  std::uint32_t masked_sw_base = 0;
  std::uint32_t masked_hw_base = 0;
  std::uint32_t masked_reserved = 0;
  std::uint32_t opaque_end = 0;
};
static_assert(sizeof(CullState) == 72);
// Each frame's clear zeroes the state up to opaque_end.
inline constexpr std::uint64_t STATE_CLEARED_BYTES = offsetof(CullState, opaque_end);

// The indirect arguments; byte offsets of the host's indirect calls below.
struct Args {
  std::array<std::uint32_t, 27> words{};
};
static_assert(sizeof(Args) == 108);
inline constexpr std::uint64_t ARGS_QUEUE = 0;
inline constexpr std::uint64_t ARGS_SOFTWARE = 12;
inline constexpr std::uint64_t ARGS_DRAW = 24;
inline constexpr std::uint64_t ARGS_MERGE = 40;
inline constexpr std::uint64_t ARGS_MASKED_SOFTWARE = 56;
inline constexpr std::uint64_t ARGS_MASKED_DRAW = 68;
inline constexpr std::uint64_t ARGS_SPECK = 84;
inline constexpr std::uint64_t ARGS_VOXEL_SPECK = 96;

// Entries of a family's lists: Q queue (and retry), O opaque, K cut-out.
struct Capacities {
  std::uint32_t queue = 0;
  std::uint32_t opaque = 0;
  std::uint32_t masked = 0;
};
inline constexpr std::uint32_t MAIN_QUEUE = 4194304;
inline constexpr std::uint32_t MAIN_OPAQUE = 2097152;
inline constexpr std::uint32_t MASKED_ENTRIES = 524288;
inline constexpr std::uint32_t BANDED_AUX_QUEUE = 8388608;
inline constexpr std::uint32_t BANDED_AUX_OPAQUE = 4194304;
Capacities main_capacities(bool any_masked);
Capacities aux_capacities(bool any_masked, bool banded);

// A family's queue cut down to what the scene can fill, so that a small
// scene does not hold queues for millions of nodes: a node or cluster is
// queued at most once a phase and retried at most once.
Capacities fitted(Capacities most, const scene::HierarchyReach& reach);

struct CullPipelines {
  webgpu::BindGroupLayout scene_layout;    // "cull scene"
  webgpu::BindGroupLayout work_layout;     // "cull work"
  webgpu::BindGroupLayout control_layout;  // "cull control"
  webgpu::ComputePipeline seed;            // "cull seed"
  webgpu::ComputePipeline process;         // "cull process"
  webgpu::ComputePipeline advance;         // "cull advance"
  webgpu::ComputePipeline finish;          // "cull finish"
  webgpu::ComputePipeline second_phase;    // "cull second phase"
  // With a banded pool the records are read through two bindings, the
  // second ("clusters, more") after the scene's others.
  bool banded = false;
};

CullPipelines build(const gpu::GpuContext& context, bool any_skinned, bool any_sways,
                    const std::optional<regions::RegionPlan>& region_plan = std::nullopt);

// What the last completed read-back of a family's state said.
struct CullStats {
  std::uint32_t clusters = 0;   // all four raster kinds, both phases
  std::uint32_t software = 0;   // software opaque and cut-out
  std::uint32_t triangles = 0;
  std::uint32_t dropped = 0;    // entries, clusters and specks that found no room
  std::uint32_t specks = 0;
  bool operator==(const CullStats&) const = default;
};

// The statistics a state's words give.
CullStats stats_of(const CullState& state);

// One family of cull buffers ("main cull" or "aux cull").
struct CullResources {
  std::string label;
  Capacities capacities;
  webgpu::Buffer state;      // CullState; opaque_end written at creation
  webgpu::Buffer queue;      // QueueEntry x Q
  webgpu::Buffer retry;      // QueueEntry (or specks) x Q
  webgpu::Buffer visible;    // VisibleCluster x (O + K)
  webgpu::Buffer arguments;  // Args
  webgpu::BindGroup work;          // state, queue, retry, visible, page requests
  webgpu::BindGroup work_swapped;  // queue and retry exchanged, for phase 1
  webgpu::BindGroup control;       // state, arguments
  // The state's read-back ("cull stats") and the figures it last gave.
  std::shared_ptr<profiler::Readback> readback;
  CullStats stats;
};

CullResources create_stats(const gpu::GpuContext& context, const CullPipelines& pipelines, std::string_view label,
                           Capacities capacities, const webgpu::Buffer& page_requests);

// "cull scene": the view slots (448 bytes at a dynamic offset), instances,
// nodes, clusters, the depth pyramid (or "no hzb"), the bone texture and the
// cluster bone lists; pipelines built for bands also bind "clusters, more".
webgpu::BindGroup scene_bind_group(const CullPipelines& pipelines, const gpu::GpuContext& context,
                                   const webgpu::Buffer& view_slots, const SceneBindings& scene,
                                   const webgpu::TextureView& pyramid, const regions::BandBindings& bands = {});

// Records one phase of one view's cull: phase 0 clears the state and seeds;
// phase 1 turns the retry list into the queue. Then traversal_depth rounds of
// advance and process, and finish.
void run_view(const CullPipelines& pipelines, const webgpu::CommandEncoder& encoder,
              const webgpu::BindGroup& scene_group, const SceneBindings& scene, std::uint32_t slot,
              const CullResources& resources, bool second_phase);

// The seed dispatch for n instances: x by y groups of 64, y the fewest rows
// that keep x within MAX_GROUPS.
std::array<std::uint32_t, 2> seed_groups(std::uint32_t instance_count);

// Statistics: collect a completed read-back into `stats` (does nothing when
// none completed); record the state's copy unless a mapping is pending; after
// the submission, request the mapping of a recorded copy.
void read_stats(CullResources& resources);
void copy_stats(CullResources& resources, const webgpu::CommandEncoder& encoder);
void request_stats(CullResources& resources);

}  // namespace tarnwick::render::vg::culling
