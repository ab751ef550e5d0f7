/*
 * Checks how an asset scene index turns into GPU records. The first three tests run on the host
 * alone: one transform through place_instance, the material table through gpu_materials, and
 * entries through build_instances. The rest pass a scene to upload, then compare buffer sizes,
 * counts and records read back from the device with the index they came from. entry_scene builds
 * the mixed scene that a host test and an upload test share. Each device test starts capturing
 * errors before its first upload and ends by expecting none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/vg/scene.h"
#include "vg_testing.h"

namespace tarnwick::render::scene {
namespace {

using asset::testing::add_instance;
using asset::testing::add_material;
using asset::testing::add_mesh;
using asset::testing::quad_mesh;
using asset::testing::translation;
using render::testing::context_of;
using ::testing::IsEmpty;

// A column-major transform from three axis columns and a translation.
std::array<float, 16> affine(std::array<float, 3> x, std::array<float, 3> y, std::array<float, 3> z,
                             std::array<float, 3> t) {
  // Each axis is padded with 0 and the translation with 1, so the element in row r of column k is
  // m[k * 4 + r], the indexing the test below relies on.
  return {x[0], x[1], x[2], 0, y[0], y[1], y[2], 0, z[0], z[1], z[2], 0, t[0], t[1], t[2], 1};
}

TEST(VgScene, PlaceInstanceGivesRowsInverseTransposeAndLargestScale) {
  // A turn about y, scaled 2, 3, 0.5 along the axes, then moved.
  const float c = std::cos(0.7f), s = std::sin(0.7f);
  // The three columns have lengths 2, 3 and 0.5, so max_scale must be 3. The scales differ on
  // purpose: under a uniform scale the inverse transpose would be the matrix itself up to a
  // factor, and a mix-up of the two would be harder to see.
  const auto m = affine({2 * c, 0, -2 * s}, {0, 3, 0}, {0.5f * s, 0, 0.5f * c}, {4, 5, 6});
  vg::Instance inst;
  place_instance(inst, m);
  EXPECT_FLOAT_EQ(inst.max_scale, 3.0f);
  const std::array<std::array<float, 4>, 3> world = {inst.world_0, inst.world_1, inst.world_2};
  const std::array<std::array<float, 4>, 3> normal = {inst.normal_0, inst.normal_1, inst.normal_2};
  for (int r = 0; r < 3; ++r) {
    // Column 3 is the translation, so the fourth floats of the world rows are 4, 5 and 6.
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(world[r][k], m[k * 4 + r]) << r << " " << k;
    EXPECT_EQ(normal[r][3], 0.0f);
    // N = (A^-1)^T, so N^T A = I: column r of N dotted with column k of A.
    for (int k = 0; k < 3; ++k) {
      float sum = 0;
      for (int i = 0; i < 3; ++i) sum += normal[i][r] * m[k * 4 + i];
      // The tolerance is absolute because the off-diagonal sums should cancel to 0, where a
      // comparison relative to the expected value would leave no room for rounding.
      EXPECT_NEAR(sum, r == k ? 1.0f : 0.0f, 1e-5f) << r << " " << k;
    }
  }
  // A flattened transform keeps finite normal rows.
  place_instance(inst, affine({1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}));
  // The zero y column makes the determinant 0, so dividing by it unguarded would put infinities or
  // NaNs into these rows.
  for (const auto& row : {inst.normal_0, inst.normal_1, inst.normal_2})
    for (float v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(VgScene, MaterialsTakeTheBaseTierOrADefault) {
  asset::SceneIndex empty;
  const auto defaults = gpu_materials(empty);
  // An empty table still yields one record, which is also what the upload of an empty scene puts
  // in its material buffer.
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].base_color, (std::array<float, 4>{0.8f, 0.8f, 0.8f, 1.0f}));
  EXPECT_FLOAT_EQ(defaults[0].roughness, 0.7f);
  EXPECT_EQ(defaults[0].texture_layer, -1);
  EXPECT_EQ(defaults[0].uv_scale, 1.0f);
  EXPECT_EQ(defaults[0].normal_strength, 1.0f);
  EXPECT_EQ(defaults[0].texture_slot, 0u);

  asset::SceneIndex scene;
  // Material 0 asks for layer 4 in tier 2 with slot 9, and must come out as tier 0 with slot 4:
  // the slot follows the layer, and the stored slot is ignored. Material 1 has no layer, so its
  // stale 9 must become 0.
  scene.materials.resize(2);
  scene.materials[0].texture_layer = 4;
  scene.materials[0].texture_tier = 2;
  scene.materials[0].texture_slot = 9;
  scene.materials[1].texture_layer = -1;
  scene.materials[1].texture_slot = 9;
  const auto got = gpu_materials(scene);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].texture_tier, 0u);
  EXPECT_EQ(got[0].texture_slot, 4u);
  EXPECT_EQ(got[1].texture_slot, 0u);
}

// A scene of entries: mesh 0 present, mesh 1 absent; a swaying tree
// material, a textured one; skins for the third entry.
asset::SceneFile entry_scene() {
  asset::SceneFile scene;
  const auto mesh = add_mesh(scene, quad_mesh());
  // A default-constructed record serves as the absent mesh. It must directly follow the quad,
  // since the second entry refers to it as mesh + 1.
  asset::Mesh absent;
  scene.index.meshes.push_back(absent);
  const auto plain = add_material(scene);
  const auto textured = add_material(scene, 2);
  scene.index.materials[textured].uv_scale = 2.0f;
  scene.index.materials[plain].flags = asset::MATERIAL_SWAYS | asset::MATERIAL_TREE | asset::MATERIAL_FOLIAGE;
  add_instance(scene, mesh, plain, translation(1, 2, 3));
  add_instance(scene, mesh + 1, plain);
  add_instance(scene, mesh, textured);
  add_instance(scene, mesh, 77);  // outside the material table
  scene.index.meshes[mesh].skin_offset = -4;
  scene.index.skeletons.resize(2);
  scene.index.skeletons[0].joints.resize(3);
  scene.index.skeletons[1].joints.resize(5);
  // Posed skin 0 uses skeleton 1 with 5 joints, and posed skin 1 uses skeleton 0 with 3. The
  // swapped order makes a mix-up of skin and skeleton numbers show in the bone offsets.
  scene.index.skins = {1, 0};
  // The list is one shorter than the entries: the fourth has no element here and must count as
  // unskinned.
  scene.index.instance_skins = {asset::NO_SKIN, asset::NO_SKIN, 1};
  return scene;
}

TEST(VgScene, EntriesBecomeInstancesWithHandlesFlagsAndTextures) {
  const asset::SceneFile scene = entry_scene();
  const PlacedInstances placed = build_instances(scene.index);
  ASSERT_EQ(placed.handles.size(), 4u);
  // The first number of a handle is 1 where the entry has a GPU instance, the second is that
  // instance's index. Entry 1 has the absent mesh and takes no instance, so entry 2 moves up to
  // index 1 and entry 3 to index 2.
  EXPECT_EQ(placed.handles, (std::vector<InstanceHandle>{{1, 0}, {0, 0}, {1, 1}, {1, 2}}));
  ASSERT_EQ(placed.instances.size(), 3u);

  const vg::Instance& tree = placed.instances[0];
  // The material's flags are carried into the same word as its index, here 0, with foliage
  // becoming the flutter flag.
  EXPECT_EQ(tree.material, 0u | vg::INSTANCE_SWAYS | vg::INSTANCE_TREE | vg::INSTANCE_FLUTTERS);
  EXPECT_EQ(tree.texture_info, vg::NO_TEXTURE);
  EXPECT_EQ(tree.world_0[3], 1.0f);
  EXPECT_EQ(tree.prev_world_2, tree.world_2);
  EXPECT_EQ(tree.glow, 1.0f);
  EXPECT_EQ(tree.bones, vg::NO_BONES);
  EXPECT_EQ(tree.root_node, *scene.index.meshes[0].root_node);
  EXPECT_EQ(tree.quant_step, scene.index.meshes[0].quant_step);

  const vg::Instance& textured = placed.instances[1];
  EXPECT_EQ(textured.texture_info, 2u << 16 | 33024u);
  // The second posed skin (skeleton 0 of 3 bones) follows the first (5
  // bones of three texels each).
  EXPECT_EQ(textured.bones, 15u);
  // This is the mesh's skin_offset passed on unchanged; it is signed and may be negative.
  EXPECT_EQ(textured.bone_lists, -4);
  // Nothing in entry_scene marks the entry as movable; having a skin is what sets the flag.
  EXPECT_TRUE(textured.has(vg::INSTANCE_MOVABLE));

  const vg::Instance& outside = placed.instances[2];
  // The index is kept as given, without clamping, but no texture or flags are looked up for it.
  EXPECT_EQ(outside.material, 77u);
  EXPECT_EQ(outside.texture_info, vg::NO_TEXTURE);
}

TEST(VgScene, UploadHoldsTheRecordsAndOnePool) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  asset::SceneFile scene = entry_scene();
  // Every component but the last is a different nonzero number, so a swapped or shifted field
  // would show when the record is read back below.
  scene.index.lights.push_back({{1, 2, 3}, 4, {5, 6, 7}, 0});
  scene.index.hierarchy_depth = 3;
  const GpuScene g = upload(context, scene.index, 5);

  EXPECT_EQ(g.instance_count, 3u);
  EXPECT_EQ(g.light_count, 1u);
  EXPECT_EQ(g.traversal_depth, 3u);
  EXPECT_TRUE(g.any_sways);
  EXPECT_TRUE(g.any_skinned);
  EXPECT_FALSE(g.any_masked);
  EXPECT_EQ(g.wind_field.width, 128u);
  EXPECT_EQ(g.wind_field.height, 129u);
  // One handle per entry (the absent mesh's leads nowhere), three instances.
  ASSERT_EQ(g.motion.instances().size(), 3u);
  EXPECT_TRUE(g.motion.transform(0).has_value());
  EXPECT_FALSE(g.motion.transform(1).has_value());
  EXPECT_TRUE(g.motion.transform(3).has_value());
  // Entry 4 is one past the last; asking for it gives an empty result, as the absent mesh's entry
  // does.
  EXPECT_FALSE(g.motion.transform(4).has_value());
  // The skinned entry is movable from the start.
  EXPECT_EQ(g.motion.movable(), std::vector<std::uint32_t>{1});
  // Without a region plan one buffer holds all 5 slots, and near and middle are two handles to it.
  // The banded test below gets separate buffers instead.
  EXPECT_EQ(g.pool_near.get(), g.pool_middle.get());
  EXPECT_FALSE(g.pool_far.has_value());
  EXPECT_THAT(g.pool_spares, IsEmpty());
  EXPECT_FALSE(g.clusters_more.has_value());
  EXPECT_EQ(g.total_slots, 5u);
  EXPECT_EQ(wgpuBufferGetSize(g.pool_near.get()), 5u * vg::SLOT_BYTES);

  // The host's list and the buffer have to start out equal, because later motion uploads cover
  // changed ranges only.
  EXPECT_EQ(render::testing::read_storage_records<vg::Instance>(context, g.instances.get(), 0, 3), g.motion.instances());
  const auto& nodes = scene.index.nodes;
  EXPECT_EQ(render::testing::read_storage_records<vg::Node>(context, g.nodes.get(), 0,
                                                            static_cast<std::uint32_t>(nodes.size())),
            nodes);
  const auto& clusters = scene.index.clusters;
  EXPECT_EQ(render::testing::read_storage_records<vg::Cluster>(context, g.clusters.get(), 0,
                                                               static_cast<std::uint32_t>(clusters.size())),
            clusters);
  EXPECT_EQ(render::testing::read_storage_records<vg::Light>(context, g.lights.get(), 0, 1), scene.index.lights);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(VgScene, EmptySceneUploadsOneZeroedRecordEach) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const GpuScene g = upload(context, asset::SceneIndex{}, 0);
  EXPECT_EQ(g.instance_count, 0u);
  EXPECT_FALSE(g.any_sways || g.any_skinned || g.any_masked);
  // The sizes here are those of a single record each. WebGPU does not accept an empty buffer
  // binding, so zero instances, nodes, lights or slots still get room for one.
  EXPECT_EQ(wgpuBufferGetSize(g.instances.get()), 208u);
  EXPECT_EQ(wgpuBufferGetSize(g.nodes.get()), 48u);
  EXPECT_EQ(wgpuBufferGetSize(g.lights.get()), 32u);
  EXPECT_EQ(wgpuBufferGetSize(g.pool_near.get()), vg::SLOT_BYTES);
  EXPECT_EQ(g.wind_field.width, 1u);
  EXPECT_EQ(g.wind_field.height, 1u);
  EXPECT_EQ(render::testing::read_storage_records<vg::Instance>(context, g.instances.get(), 0, 1),
            std::vector<vg::Instance>(1));
  // Materials are the exception to the zeroed records: the buffer holds the default material.
  const auto materials = render::testing::read_storage_records<vg::Material>(context, g.materials.get(), 0, 1);
  EXPECT_EQ(materials, gpu_materials(asset::SceneIndex{}));
  // Textures: one white texel in every tier, the sampler, no glow maps, no cards.
  EXPECT_EQ(g.texture_summary, "1 x 1, RGBA8 + RG8, 0 MB");
  EXPECT_EQ(g.textures.base.edge, 1u);
  EXPECT_NE(g.textures.base.color_view.get(), nullptr);
  EXPECT_NE(g.material_sampler.get(), nullptr);
  EXPECT_FALSE(g.glow_maps.has_value());
  EXPECT_FALSE(g.cards.has_value());
  // Nothing posed: a bone texture of one row a half, one row of bone lists.
  EXPECT_EQ(g.skin.bone_texture().width, 1024u);
  // One half holds this frame's bones and the other last frame's, so the height is twice the rows
  // needed.
  EXPECT_EQ(g.skin.bone_texture().height, 2u);
  EXPECT_EQ(g.skin.bone_list_texture().height, 1u);
  EXPECT_EQ(g.skin.bone_list_texture().format, WGPUTextureFormat_RGBA32Uint);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The upload fills the texture arrays of the scene and, where the device can
// hold them, its glow maps.
TEST(VgScene, UploadAttachesTexturesAndGlowMaps) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  asset::SceneFile scene;
  const auto mesh = add_mesh(scene, quad_mesh());
  add_instance(scene, mesh, add_material(scene, 0, 1));
  asset::testing::add_texture_layer(scene, 256, false);
  asset::testing::add_texture_layer(scene, 256, false, 2);
  scene.index.glow.edge = 8;
  scene.index.glow.maps.push_back(asset::testing::glow_map(8));
  // Shown whole: the large levels come as the upper list.
  const GpuScene g = upload(context, scene.index, 1, &scene.texture_levels, std::nullopt);
  EXPECT_EQ(g.textures.base.edge, 256u);
  EXPECT_EQ(g.textures.base.layers, 2u);
  EXPECT_EQ(g.texture_summary, g.textures.summary);
  EXPECT_THAT(g.texture_summary, ::testing::StartsWith("2 x 256, RGBA8 + RG8, "));
  // Glow maps depend on the device's support for compressed textures, so the test expects them
  // exactly where that support exists and passes on either kind of device.
  EXPECT_EQ(g.glow_maps.has_value(), context.compressed_textures);
  if (g.glow_maps) {
    EXPECT_EQ(g.glow_maps->edge, 8u);
  }
  // Streamed: at most 128 across.
  const GpuScene streamed = upload(context, scene.index, 1, nullptr, std::nullopt);
  // The null level list makes the difference: the same 256-wide layers are now held at 128.
  EXPECT_EQ(streamed.textures.base.edge, 128u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(VgScene, BandedPoolMakesSparesUpToTheLastUsedBandAndSplitsClusters) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  asset::SceneFile scene;
  const auto mesh = add_mesh(scene, asset::testing::grid_mesh(3, 2));
  add_instance(scene, mesh, add_material(scene));
  regions::RegionPlan plan;
  plan.sizes = {2, 1, 3, 2, 0, 1, 0, 0};
  plan.cluster_chunk = 4;
  const GpuScene g = upload(context, scene.index, 99, plan);
  // The plan decides the slot count, 2 + 1 + 3 + 2 + 0 + 1 = 9, and the 99 passed beside it has no
  // effect.
  EXPECT_EQ(g.total_slots, 9u);
  ASSERT_TRUE(g.pool_far.has_value());
  EXPECT_NE(g.pool_near.get(), g.pool_middle.get());
  EXPECT_EQ(wgpuBufferGetSize(g.pool_far->get()), 3u * vg::SLOT_BYTES);
  // Bands 0 to 2 are near, middle and far. Band 5 is the last with slots, so bands 6 and 7 get no
  // buffer, while the empty band 4 keeps its place so that band 5 is still found at spare 2.
  ASSERT_EQ(g.pool_spares.size(), 3u);  // bands 3, 4 (one slot though empty) and 5
  EXPECT_EQ(wgpuBufferGetSize(g.pool_spares[1].get()), vg::SLOT_BYTES);
  ASSERT_TRUE(g.clusters_more.has_value());
  const auto& clusters = scene.index.clusters;
  ASSERT_EQ(clusters.size(), 6u);
  // With chunks of 4, the 6 clusters split into 4 here and 2 in clusters_more, whose record 0 is
  // therefore cluster 4 of the scene.
  EXPECT_EQ(wgpuBufferGetSize(g.clusters.get()), 4u * 48);
  EXPECT_EQ(render::testing::read_storage_records<vg::Cluster>(context, g.clusters_more->get(), 0, 2),
            std::vector<vg::Cluster>(clusters.begin() + 4, clusters.end()));
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::scene
