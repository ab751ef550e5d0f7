// The GI distance field on the GPU: a voxelized box flooded through the 18
// passes, its seeds against the host's run of the same passes and every
// distance against the brute-force distance to the nearest occupied voxel;
// the atlas slab written from the seeds and a radiance filled per slot; and
// a level with no surface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gi_testing.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::gi {
namespace {

using namespace gi::testing;
using ::testing::IsEmpty;
using webgpu::gpu_testing::CapturedErrors;

// The seed pass and the 18 flood passes, step for step as the shaders run them.
std::vector<std::uint32_t> host_flood(const std::vector<std::uint32_t>& words) {
  // Two buffers, so a pass reads only what the pass before it left; updating in place would let a
  // seed travel further than one step within a pass.
  std::vector<std::uint32_t> in(LEVEL_VOXELS), out(LEVEL_VOXELS);
  // Each voxel has three words, of which the first tells occupancy. An occupied voxel starts as
  // its own seed.
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) in[i] = occupied_word(words[3 * i]) ? i : volume::NO_SEED;
  const auto d2 = [](glm::ivec3 a, glm::ivec3 b) {
    const glm::vec3 d(a - b);
    return glm::dot(d, d);
  };
  for (std::uint32_t pass = 0; pass < volume::FLOOD_PASSES; ++pass) {
    const auto s = volume::flood_params(pass).step;
    const glm::ivec3 step(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[2]));
    for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
      const glm::ivec3 c = voxel_coords(i);
      std::uint32_t best = in[i];
      // An unseeded voxel starts at a distance that any real candidate beats, and voxel_coords is
      // never given NO_SEED.
      float best_d = best == volume::NO_SEED ? 1.0e20f : d2(c, voxel_coords(best));
      for (const int side : {-1, 1}) {
        const glm::ivec3 n = c + step * side;
        // Neighbours outside the level are skipped, not wrapped or clamped.
        if (glm::any(glm::lessThan(n, glm::ivec3(0))) || glm::any(glm::greaterThanEqual(n, glm::ivec3(N)))) continue;
        const std::uint32_t candidate = in[voxel_index(n)];
        if (candidate == volume::NO_SEED) continue;
        const float d = d2(c, voxel_coords(candidate));
        // Strictly nearer only, so on a tie the voxel's own seed stays, then the one from the -1
        // side. With seeds at equal distance on both sides the -1 side wins; the test compares
        // seed indices, so this order matters.
        if (d < best_d) best = candidate, best_d = d;
      }
      out[i] = best;
    }
    // After the swap the newest seeds are in `in`, which is why `in` is returned.
    std::swap(in, out);
  }
  return in;
}

// A colour for each radiance slot, written into "gi radiance" by a compute
// pass; the host twin of the same colour.
glm::vec3 slot_colour(std::uint32_t slot) {
  // Slot 100 gives remainders 2, 1 and 9, so the colour (6, 3, 27). The WGSL in fill_radiance must
  // keep the same formula.
  return glm::vec3(static_cast<float>(slot % 7u), static_cast<float>(slot % 11u), static_cast<float>(slot % 13u)) * 3.0f;
}

void fill_radiance(const gpu::GpuContext& context, const webgpu::Buffer& radiance) {
  std::string text = shaders::source("gi/radiance.wgsl");
  // Appended to the radiance source, which supplies encode_radiance. The slot is flattened from x
  // and y so that the dispatch may span several rows: with 100 groups in x, id (5, 2) is slot 5 +
  // 2 * 6400 = 12805. Invocations past the last slot return early.
  text += R"(
@group(0) @binding(0) var<storage, read_write> radiance: array<vec2u>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let slot = id.x + id.y * groups.x * 64u;
    if slot >= 884736u { return; }
    let colour = vec3f(f32(slot % 7u), f32(slot % 11u), f32(slot % 13u)) * 3.0;
    radiance[slot] = encode_radiance(colour);
}
)";
  const std::array<WGPUBuffer, 1> buffers = {radiance.get()};
  render::testing::run_probe(context, text, buffers, LEVEL_VOXELS / 64);
}

TEST(GiFloodGpu, SeedsFollowTheHostFloodAndNeverUnderstateTheDistance) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  const std::vector<vg::Material> materials = {plain_material({0.5f, 0.5f, 0.5f})};
  MiniScene mini;
  add_mesh(mini, box_triangles({-0.73f, 0.33f, -0.29f}, {-0.17f, 0.91f, 0.31f}), 0);
  GiRig rig(context, GiScene(context, mini, materials, {}));
  const glm::ivec3 origin(-40, -48, -56);
  rig.build_level(0, origin);
  // Filled before the volume write below, which copies the seeds' radiance into the slab.
  fill_radiance(context, rig.volume().radiance);
  {
    const auto encoder = render::testing::encoder(context);
    volume::encode_volume_write(rig.volume(), encoder, 0);
    render::testing::submit(context, encoder);
  }

  const std::vector<std::uint32_t> words = rig.voxel_words(0);
  const std::vector<std::uint32_t> seeds = rig.seeds(0);
  const std::vector<glm::vec4> slab = rig.atlas_slab(0);
  ASSERT_EQ(seeds.size(), LEVEL_VOXELS);
  ASSERT_EQ(slab.size(), LEVEL_VOXELS);
  std::vector<glm::ivec3> surface;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    if (occupied_word(words[3 * i])) surface.push_back(voxel_coords(i));
  }
  // The box is about three voxels of 0.2 m along each side, so its surface is some dozens of
  // voxels. The upper bound also limits the brute-force search below, which visits each surface
  // voxel for every voxel of the level.
  ASSERT_GT(surface.size(), 20u);
  ASSERT_LT(surface.size(), 400u);

  const std::vector<std::uint32_t> want = host_flood(words);
  std::uint32_t seed_mismatches = 0, short_distances = 0, near_misses = 0, slab_misses = 0;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    const glm::ivec3 c = voxel_coords(i);
    // The counter rises on every mismatch, but only the first five are printed; the totals are
    // checked after the loop.
    if (seeds[i] != want[i] && seed_mismatches++ < 5) ADD_FAILURE() << "seed of voxel " << i;
    int nearest2 = std::numeric_limits<int>::max();
    for (const glm::ivec3& s : surface) {
      const glm::ivec3 d = c - s;
      nearest2 = std::min(nearest2, d.x * d.x + d.y * d.y + d.z * d.z);
    }
    const float nearest = std::sqrt(static_cast<float>(nearest2));
    // Stops the test here, since voxel_coords below needs a real index.
    ASSERT_NE(seeds[i], volume::NO_SEED) << "a seed reaches every voxel from a box in the middle";
    const glm::ivec3 seed = voxel_coords(seeds[i]);
    const float distance = glm::distance(glm::vec3(c), glm::vec3(seed));
    // A seed is an occupied voxel, so its distance can't be less than the nearest one's; the
    // margin is for float rounding.
    if (distance < nearest - 1e-4f && short_distances++ < 5) ADD_FAILURE() << "voxel " << i << " short of its surface";
    // Within three voxels the flood must find the exact distance. Further out it may overestimate,
    // as a jump flood can miss the nearest seed.
    if (nearest <= 3.0f && std::abs(distance - nearest) > 1e-4f && near_misses++ < 5)
      ADD_FAILURE() << "voxel " << i << ": " << distance << " beside the surface, " << nearest << " really";

    // The slab: metres in A, the seed's radiance within three voxels.
    const glm::vec4 texel = slab[i];
    glm::vec3 colour(0.0f);
    if (distance <= 3.0f) {
      // Encoded and decoded on the host too, so the expected colour carries the same packing loss
      // as the buffer.
      const auto code = encode_radiance(slot_colour(radiance_slot(seed, origin)));
      colour = decode_radiance(code[0], code[1]);
    }
    // Distances are in voxels and level 0 has 0.2 m voxels, so 5 voxels are stored as 1.0.
    const glm::vec4 expected = render::testing::half_of(glm::vec4(colour, distance * 0.2f));
    bool same = true;
    // Relative and absolute tolerance together: an expected 27 allows about 0.054, an expected 0
    // still allows 0.0001.
    for (int k = 0; k < 4; ++k) same = same && std::abs(texel[k] - expected[k]) <= 2e-3f * std::abs(expected[k]) + 1e-4f;
    if (!same && slab_misses++ < 5) {
      ADD_FAILURE() << "atlas texel " << i << ": (" << texel.r << ", " << texel.g << ", " << texel.b << ", " << texel.a
                    << "), want (" << expected.r << ", " << expected.g << ", " << expected.b << ", " << expected.a << ")";
    }
  }
  EXPECT_EQ(seed_mismatches, 0u);
  EXPECT_EQ(short_distances, 0u);
  EXPECT_EQ(near_misses, 0u);
  EXPECT_EQ(slab_misses, 0u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A level with nothing in it: no seed anywhere, and the slab black at 64
// voxels.
TEST(GiFloodGpu, ALevelWithoutSurfacesIsFarEverywhere) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  const std::vector<vg::Material> materials = {plain_material({0.5f, 0.5f, 0.5f})};
  MiniScene mini;
  add_mesh(mini, box_triangles({-0.5f, 0.0f, -0.5f}, {0.5f, 1.0f, 0.5f}), 0);
  GiRig rig(context, GiScene(context, mini, materials, {}));
  // Level 1 placed far from the box.
  rig.build_level(1, glm::ivec3(1000, -48, 1000));
  const std::vector<std::uint32_t> seeds = rig.seeds(1);
  // With no occupied voxel there is nothing to spread, so NO_SEED must survive all the passes.
  EXPECT_EQ(std::count(seeds.begin(), seeds.end(), volume::NO_SEED), static_cast<std::ptrdiff_t>(LEVEL_VOXELS));
  const std::vector<glm::vec4> slab = rig.atlas_slab(1);
  // Level 1 has 0.4 m voxels, so 64 of them are 25.6 m. That has no exact half-float value, and
  // std::count compares exactly, hence half_of.
  const glm::vec4 far(0.0f, 0.0f, 0.0f, render::testing::half_of(64.0f * 0.4f));
  EXPECT_EQ(std::count(slab.begin(), slab.end(), far), static_cast<std::ptrdiff_t>(LEVEL_VOXELS));
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::gi
