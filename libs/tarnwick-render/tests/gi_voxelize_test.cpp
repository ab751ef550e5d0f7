// The GI voxelization on the GPU: a known box, a floor plate, a 45-degree
// ramp and a grain small enough to be a speck, culled through the
// auxiliary road and voxelized into level 0, read back from "gi voxels"
// and compared with the host's scan; and a cut-out quad voxelized from two
// origins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "gi_testing.h"

namespace tarnwick::render::gi {
namespace {

using namespace gi::testing;
using ::testing::IsEmpty;
using webgpu::gpu_testing::CapturedErrors;

struct CellLess {
  bool operator()(glm::ivec3 a, glm::ivec3 b) const { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); }
};

TEST(GiVoxelizeGpu, AKnownBoxAndItsNeighboursOccupyExactlyTheScannedVoxels) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);

  // Corners off the voxel grid's cell and half-cell planes.
  const std::vector<vg::Material> materials = {
      plain_material({0.81f, 0.12f, 0.13f}, {3.0f, 1.5f, 0.0f}),  // the box, glowing
      plain_material({0.91f, 0.91f, 0.91f}),                   // the floor
      plain_material({0.22f, 0.61f, 0.32f}, {256.0f, 0.0f, 0.0f}),  // the ramp, past the emission cap
      plain_material({0.13f, 0.22f, 0.87f}),                   // the grain
  };
  MiniScene mini;
  const auto box = box_triangles({0.33f, 0.27f, -0.61f}, {1.07f, 0.93f, 0.15f});
  add_mesh(mini, box, 0);
  std::vector<Triangle> floor;
  add_face(floor, {glm::vec3(-2.13f, 0.07f, -2.19f), glm::vec3(-0.31f, 0.07f, -2.19f), glm::vec3(-0.31f, 0.07f, 1.87f),
                   glm::vec3(-2.13f, 0.07f, 1.87f)},
           {0, 1, 0});
  add_mesh(mini, floor, 1);
  std::vector<Triangle> ramp;
  add_face(ramp, {glm::vec3(1.53f, 0.11f, 0.63f), glm::vec3(2.71f, 0.11f, 0.63f), glm::vec3(2.71f, 1.29f, 1.81f),
                  glm::vec3(1.53f, 1.29f, 1.81f)},
           {0, 1, -1});
  add_mesh(mini, ramp, 2);
  const glm::vec3 grain_at(-1.23f, 1.37f, 1.11f);
  add_mesh(mini, box_triangles(grain_at - 0.013f, grain_at + 0.013f), 3);

  GiRig rig(context, GiScene(context, mini, materials, {}));
  const glm::ivec3 origin = volume::cell_of({0.5f, 0.5f, 0.0f}, 0.2f);
  rig.build_level(0, origin, 2.0f);
  const std::vector<std::uint32_t> words = rig.voxel_words(0);
  ASSERT_EQ(words.size(), 3u * LEVEL_VOXELS);

  // The host's scan of the three meshes, by instance and by face normal.
  std::map<glm::ivec3, std::set<std::uint32_t>, CellLess> instances_at;
  std::map<glm::ivec3, std::vector<glm::vec3>, CellLess> normals_at;
  const glm::vec3 corner = glm::vec3(origin) * 0.2f;
  for (std::uint32_t instance = 0; instance < 3; ++instance) {
    for (const auto& t : world_triangles(mini, instance)) {
      const glm::vec3 face = glm::normalize(glm::cross(t[1] - t[0], t[2] - t[0]));
      scan_triangle((t[0] - corner) / 0.2f, (t[1] - corner) / 0.2f, (t[2] - corner) / 0.2f, [&](glm::ivec3 c) {
        instances_at[c].insert(instance);
        auto& normals = normals_at[c];
        if (std::none_of(normals.begin(), normals.end(), [&](glm::vec3 n) { return glm::distance(n, face) < 1e-4f; }))
          normals.push_back(face);
      });
    }
  }
  // The grain is a speck: at most two voxels a side from its bounds' low corner.
  const vg::Cluster& grain = mini.clusters[3];
  const glm::vec3 centre = (glm::vec3(grain.center[0], grain.center[1], grain.center[2]) - corner) / 0.2f;
  const float reach = grain.radius / 0.2f;
  const glm::ivec3 low(glm::floor(centre - reach));
  const glm::ivec3 high = glm::min(glm::ivec3(glm::floor(centre + reach)), low + 1);
  for (int z = low.z; z <= high.z; ++z)
    for (int y = low.y; y <= high.y; ++y)
      for (int x = low.x; x <= high.x; ++x) instances_at[glm::ivec3(x, y, z)].insert(3);

  std::uint32_t occupied = 0, mismatches = 0;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    const glm::ivec3 c = voxel_coords(i);
    const bool want = instances_at.contains(c);
    const bool got = occupied_word(words[3 * i]);
    occupied += got;
    if (want != got && mismatches++ < 8) {
      ADD_FAILURE() << "voxel (" << c.x << ", " << c.y << ", " << c.z << "): " << (got ? "occupied" : "empty");
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(occupied, instances_at.size());
  EXPECT_LE(high.x - low.x, 1);

  // What one mesh alone wrote decodes to its material; where one face alone
  // wrote, the normal is that face's.
  std::uint32_t single_normals = 0;
  for (const auto& [c, owners] : instances_at) {
    if (owners.size() != 1) continue;
    const std::uint32_t instance = *owners.begin();
    const std::uint32_t i = voxel_index(c);
    SCOPED_TRACE(::testing::Message() << "instance " << instance << " at (" << c.x << ", " << c.y << ", " << c.z << ")");
    const vg::Material& m = materials[instance];
    EXPECT_EQ(words[3 * i], glm::packUnorm4x8(glm::vec4(m.base_color[0], m.base_color[1], m.base_color[2], 1.0f)));
    const glm::vec3 emission = decode_emission(words[3 * i + 2]);
    const glm::vec3 want_emission = glm::min(glm::vec3(m.emissive[0], m.emissive[1], m.emissive[2]), glm::vec3(128.0f));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(emission[k], want_emission[k], 0.01f * want_emission[k] + 1e-6f);
    const auto normals = normals_at.find(c);
    if (instance != 3 && normals != normals_at.end() && normals->second.size() == 1) {
      const glm::vec3 n = lighting::oct_decode(glm::unpackSnorm2x16(words[3 * i + 1]));
      EXPECT_LT(glm::distance(n, normals->second[0]), 1e-3f);
      ++single_normals;
    }
  }
  EXPECT_GT(single_normals, 50u);
  // The ramp's 45 degrees: two voxels in every column it crosses along its
  // axis (y, its normal's largest on a tie with z).
  const std::uint32_t ramp_albedo = glm::packUnorm4x8(glm::vec4(0.22f, 0.61f, 0.32f, 1.0f));
  std::map<std::pair<int, int>, int> ramp_columns;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    if (words[3 * i] == ramp_albedo) ++ramp_columns[{voxel_coords(i).x, voxel_coords(i).z}];
  }
  EXPECT_GT(ramp_columns.size(), 30u);
  for (const auto& [column, count] : ramp_columns) EXPECT_EQ(count, 2) << column.first << ", " << column.second;
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A cut-out at half alpha: about half the voxels under it stay, chosen by
// world cell, so the same cells stay wherever the grid lies.
TEST(GiVoxelizeGpu, ACutOutKeepsTheSameWorldCellsFromTwoOrigins) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  vg::Material cutout = plain_material({0.5f, 0.7f, 0.3f});
  cutout.flags = asset::MATERIAL_MASKED;
  cutout.texture_layer = 0;
  const std::vector<vg::Material> materials = {cutout};
  MiniScene mini;
  std::vector<Triangle> quad;
  add_face(quad, {glm::vec3(-2.93f, 0.47f, -3.07f), glm::vec3(3.11f, 0.47f, -3.07f), glm::vec3(3.11f, 0.47f, 2.89f),
                  glm::vec3(-2.93f, 0.47f, 2.89f)},
           {0, 1, 0});
  add_mesh(mini, quad, 0, vg::INSTANCE_MASKED);
  GiRig rig(context, GiScene(context, mini, materials, {}, 1, glm::u8vec4(200, 200, 200, 128)));

  const auto world_cells = [&](glm::ivec3 origin) {
    rig.build_level(0, origin);
    const std::vector<std::uint32_t> words = rig.voxel_words(0);
    std::set<glm::ivec3, CellLess> cells;
    for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
      if (occupied_word(words[3 * i])) cells.insert(voxel_coords(i) + origin);
    }
    return cells;
  };
  const glm::ivec3 a(-48, -48, -48), b(-40, -48, -32);
  const auto from_a = world_cells(a);
  const auto from_b = world_cells(b);
  const std::vector<std::uint32_t> one = {0};
  const std::vector<bool> whole = scanned_voxels(mini, one, a, 0.2f);
  const auto covered = static_cast<double>(std::count(whole.begin(), whole.end(), true));
  ASSERT_GT(covered, 800.0);
  EXPECT_NEAR(static_cast<double>(from_a.size()) / covered, 128.0 / 255.0, 0.06);
  EXPECT_EQ(from_a, from_b);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::gi
