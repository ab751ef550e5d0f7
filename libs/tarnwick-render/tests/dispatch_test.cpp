// How the full-screen passes deal out their workgroups.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/webgpu/testing.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using render::testing::context_of;

// The twin of SPREAD_UNIT.
constexpr std::uint32_t UNIT = 16;

// For each case (grid across, grid down, runs), every workgroup of the grid
// in dispatch order: its place.
constexpr std::string_view kSpreadProbe = R"(
@group(0) @binding(0) var<storage, read> cases: array<vec4u>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(1)
fn main() {
    var at = 0u;
    for (var i = 0u; i < arrayLength(&cases); i++) {
        let groups = vec3u(cases[i].xy, 1u);
        for (var g = 0u; g < groups.x * groups.y; g++) {
            let place = spread_workgroup(vec3u(g % groups.x, g / groups.x, 0u), groups, cases[i].z);
            out[at] = place.y * groups.x + place.x;
            at++;
        }
    }
}
)";

TEST(SpreadWorkgroupGpu, GivesEachPlaceOnceAndEveryRunTheWholeScreen) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // The lighting's and the resolve's grids at 1280 x 720 and the lighting's
  // at 64 x 64, over eight, two and three threads and over one; grids with
  // units left past the whole runs, and grids with fewer units than runs.
  const std::vector<std::array<std::uint32_t, 4>> cases = {
      {160, 45, 8, 0}, {160, 23, 8, 0}, {160, 45, 2, 0}, {160, 23, 3, 0}, {160, 45, 1, 0},
      {8, 4, 2, 0},    {37, 29, 8, 0},  {7, 5, 8, 0},    {1, 1, 8, 0},    {200, 1, 8, 0},
  };
  std::uint32_t total = 0;
  for (const auto& c : cases) total += c[0] * c[1];

  const std::string text = shaders::source("common/dispatch.wgsl") + std::string(kSpreadProbe);
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(cases)));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(std::size_t{total} * 4));
  const std::array<WGPUBuffer, 2> buffers{in.get(), out.get()};
  render::testing::run_probe(context, text, buffers);
  const auto places = render::testing::read_records<std::uint32_t>(context, out.get(), 0, total);
  ASSERT_EQ(places.size(), total);

  std::size_t first = 0;
  for (const auto& [width, height, runs, unused] : cases) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height << " over " << runs);
    const std::uint32_t count = width * height;
    const std::vector<std::uint32_t> grid(places.begin() + first, places.begin() + first + count);
    first += count;

    std::vector<std::uint32_t> sorted = grid;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> in_order(count);
    std::iota(in_order.begin(), in_order.end(), 0u);
    EXPECT_EQ(sorted, in_order);

    // Workgroups a run.
    const std::uint32_t run = count / UNIT / runs * UNIT;
    if (run == 0 || runs == 1) {
      // Too few to deal out, or nothing to deal them to: each keeps its place.
      EXPECT_EQ(grid, in_order);
      continue;
    }
    const std::uint32_t dealt = run * runs;
    for (std::uint32_t k = 0; k < runs; ++k) {
      const auto begin = grid.begin() + k * run;
      // Units of neighbours, each in one run...
      for (std::uint32_t u = 0; u < run; u += UNIT) {
        for (std::uint32_t i = 1; i < UNIT; ++i) EXPECT_EQ(begin[u + i], begin[u] + i) << "run " << k;
      }
      // ...reaching from the first units to the last ones dealt: from the
      // top of the screen to its bottom.
      const auto [low, high] = std::minmax_element(begin, begin + run);
      EXPECT_LT(*low, runs * UNIT) << "run " << k;
      EXPECT_GE(*high, dealt - runs * UNIT) << "run " << k;
      if (count == 160 * 45) {
        EXPECT_EQ(*high / width, height - 1) << "run " << k;
      }
    }
    // Those past the whole runs keep their places.
    for (std::uint32_t g = dealt; g < count; ++g) EXPECT_EQ(grid[g], g);
  }
}

// Over a real 3-D dispatch of 4 x 4 x 4 workgroups, each thread counts its
// voxel; thread 0 of a workgroup notes its place by its dispatch index. A
// count past the grid's voxels counts a thread placed outside it.
constexpr std::string_view kSpreadVolumeProbe = R"(
@group(0) @binding(0) var<storage, read_write> hits: array<atomic<u32>>;
@group(0) @binding(1) var<storage, read_write> places: array<u32>;

@compute @workgroup_size(4, 4, 4)
fn main(@builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) groups: vec3u,
        @builtin(local_invocation_id) local: vec3u, @builtin(local_invocation_index) lane: u32) {
    let place = spread_workgroup_3d(group, groups, SPREAD_RUNS);
    let size = groups * 4u;
    let voxel = place * 4u + local;
    var index = size.x * size.y * size.z;
    if all(voxel < size) {
        index = (voxel.z * size.y + voxel.y) * size.x + voxel.x;
    }
    atomicAdd(&hits[index], 1u);
    if lane == 0u {
        places[(group.z * groups.y + group.y) * groups.x + group.x] = (place.z * groups.y + place.y) * groups.x + place.x;
    }
}
)";

TEST(SpreadWorkgroupGpu, GivesEachVoxelOfAVolumeOnceAndEveryRunTheWholeVolume) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const webgpu::ShaderModule module = shaders::module_from_text(
      context.device, shaders::source("common/dispatch.wgsl") + std::string(kSpreadVolumeProbe), "spread volume probe");
  const webgpu::BindGroupLayout layout = render::testing::buffer_layout(
      context, {{0, WGPUBufferBindingType_Storage}, {1, WGPUBufferBindingType_Storage}});
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  struct Case {
    std::array<std::uint32_t, 3> groups;
    std::uint32_t runs;
  };
  // The GI light's and the volume write's grids over eight, three and one
  // threads; grids with units left past the whole runs, and with fewer units
  // than runs.
  const Case cases[] = {
      {{6, 96, 12}, 8},  {{6, 96, 12}, 3},  {{6, 96, 12}, 1},  {{24, 24, 24}, 8}, {{24, 24, 24}, 5},
      {{5, 3, 7}, 2},    {{5, 3, 7}, 4},    {{2, 2, 2}, 8},    {{1, 1, 1}, 8},
  };
  for (const Case& c : cases) {
    const auto [gx, gy, gz] = c.groups;
    SCOPED_TRACE(::testing::Message() << gx << " x " << gy << " x " << gz << " over " << c.runs);
    const std::uint32_t count = gx * gy * gz;
    const std::uint32_t voxels = count * 64;
    const std::array<std::pair<std::string, double>, 1> runs = {
        std::pair<std::string, double>{"SPREAD_RUNS", static_cast<double>(c.runs)}};
    const webgpu::ComputePipeline pipeline =
        gpu::compute_pipeline(context, "spread volume probe", module, "main", layouts, runs);
    const webgpu::Buffer hits = render::testing::storage_with(context, std::vector<std::byte>((voxels + 1) * 4));
    const webgpu::Buffer places = render::testing::storage_with(context, std::vector<std::byte>(count * 4));
    const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(hits), gpu::Resource::of(places)};
    const webgpu::BindGroup group = gpu::bind_group(context, "spread volume probe", layout, resources);
    const auto encoder = render::testing::encoder(context);
    {
      const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
      wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
      wgpuComputePassEncoderDispatchWorkgroups(pass.get(), gx, gy, gz);
      wgpuComputePassEncoderEnd(pass.get());
    }
    render::testing::submit(context, encoder);

    // Every voxel once, none outside the grid.
    const auto counts = render::testing::read_records<std::uint32_t>(context, hits.get(), 0, voxels + 1);
    ASSERT_EQ(counts.size(), voxels + 1);
    EXPECT_EQ(std::count(counts.begin(), counts.end() - 1, 1u), voxels);
    EXPECT_EQ(counts.back(), 0u);

    const auto grid = render::testing::read_records<std::uint32_t>(context, places.get(), 0, count);
    ASSERT_EQ(grid.size(), count);
    std::vector<std::uint32_t> in_order(count);
    std::iota(in_order.begin(), in_order.end(), 0u);
    const std::uint32_t run = count / UNIT / c.runs * UNIT;
    if (run == 0 || c.runs == 1) {
      EXPECT_EQ(grid, in_order);
      continue;
    }
    // Each run reaches from the first layer of workgroups to the last.
    const std::uint32_t layer = gx * gy;
    for (std::uint32_t k = 0; k < c.runs; ++k) {
      const auto begin = grid.begin() + k * run;
      const auto [low, high] = std::minmax_element(begin, begin + run);
      EXPECT_LT(*low, c.runs * UNIT) << "run " << k;
      EXPECT_GE(*high, run * c.runs - c.runs * UNIT) << "run " << k;
      if (run * c.runs == count) {
        EXPECT_EQ(*low / layer, 0u) << "run " << k;
        EXPECT_EQ(*high / layer, gz - 1) << "run " << k;
      }
    }
    for (std::uint32_t g = run * c.runs; g < count; ++g) EXPECT_EQ(grid[g], g);
  }
}

TEST(CpuDriverThreads, FollowTheDriversSettingOnACpuAdapterOnly) {
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    WGPUAdapterType type;
    std::optional<std::string> setting;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {WGPUAdapterType_CPU, "3", 3},
      {WGPUAdapterType_CPU, "0", 1},  // the driver's own thread
      {WGPUAdapterType_CPU, std::nullopt, cores},
      {WGPUAdapterType_CPU, "", cores},
      {WGPUAdapterType_CPU, "many", cores},
      {WGPUAdapterType_CPU, "4x", cores},
      {WGPUAdapterType_CPU, "-2", cores},
      {WGPUAdapterType_DiscreteGPU, "3", 0},
      {WGPUAdapterType_IntegratedGPU, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    const webgpu::gpu_testing::ScopedEnv env("LP_NUM_THREADS", c.setting ? c.setting->c_str() : nullptr);
    webgpu::AdapterDescription info;
    info.type = c.type;
    EXPECT_EQ(gpu::cpu_driver_threads(info), c.threads);
  }
  gpu::GpuContext context;
  EXPECT_EQ(gpu::spread_runs(context), (std::pair<std::string, double>{"SPREAD_RUNS", 1.0}));
  context.cpu_threads = 8;
  EXPECT_EQ(gpu::spread_runs(context).second, 8.0);
}

}  // namespace
}  // namespace tarnwick::render
