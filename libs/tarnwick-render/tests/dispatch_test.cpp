// How the full-screen passes deal out their workgroups.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "vg_testing.h"

namespace tarnwick::render {
namespace {

using render::testing::context_of;

// Every workgroup of each grid in turn, by its place in dispatch order.
constexpr std::string_view kSpreadProbe = R"(
@group(0) @binding(0) var<storage, read> grids: array<vec2u>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(1)
fn main() {
    var at = 0u;
    for (var i = 0u; i < arrayLength(&grids); i++) {
        let groups = vec3u(grids[i], 1u);
        for (var g = 0u; g < groups.x * groups.y; g++) {
            let place = spread_workgroup(vec3u(g % groups.x, g / groups.x, 0u), groups);
            out[at] = place.y * groups.x + place.x;
            at++;
        }
    }
}
)";

TEST(SpreadWorkgroupGpu, GivesEachPlaceOnceAndEveryRunTheWholeScreen) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // The lighting and the resolve at 1280 x 720 and at 64 x 64, grids with
  // workgroups left over past whole runs, and grids smaller than one run.
  const std::vector<std::array<std::uint32_t, 2>> grids = {{160, 45}, {160, 23}, {8, 4}, {8, 2},
                                                           {7, 5},    {3, 1},    {1, 1}, {9, 1}};
  std::uint32_t total = 0;
  for (const auto& g : grids) total += g[0] * g[1];

  const std::string text = shaders::source("common/dispatch.wgsl") + std::string(kSpreadProbe);
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(grids)));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(std::size_t{total} * 4));
  const std::array<WGPUBuffer, 2> buffers{in.get(), out.get()};
  render::testing::run_probe(context, text, buffers);
  const auto places = render::testing::read_records<std::uint32_t>(context, out.get(), 0, total);
  ASSERT_EQ(places.size(), total);

  constexpr std::uint32_t RUNS = 8;
  std::size_t first = 0;
  for (const auto& [width, height] : grids) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    const std::uint32_t count = width * height;
    const std::vector<std::uint32_t> grid(places.begin() + first, places.begin() + first + count);
    first += count;

    std::vector<std::uint32_t> sorted = grid;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> all(count);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(sorted, all);

    const std::uint32_t run = count / RUNS;
    if (run == 0) {
      // Too few to deal out: each keeps its place.
      EXPECT_EQ(grid, all);
      continue;
    }
    // Each thread's run of workgroups reaches from the first RUNS places to
    // the last RUNS of those dealt out, so from the top of the screen to its
    // bottom; the workgroups past the whole runs keep their places.
    for (std::uint32_t k = 0; k < RUNS; ++k) {
      const auto begin = grid.begin() + k * run;
      const auto [low, high] = std::minmax_element(begin, begin + run);
      EXPECT_LT(*low, RUNS) << "run " << k;
      EXPECT_GE(*high, run * RUNS - RUNS) << "run " << k;
    }
    if (count == 160 * 45) {
      // At 1280 x 720 that is the lighting's first row and its last.
      EXPECT_EQ(*std::max_element(grid.begin(), grid.begin() + run) / width, height - 1);
    }
    for (std::uint32_t g = run * RUNS; g < count; ++g) EXPECT_EQ(grid[g], g);
  }
}

}  // namespace
}  // namespace tarnwick::render
