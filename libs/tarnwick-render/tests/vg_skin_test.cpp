// Skinning: where posed skins start in the bone texture, its rows, the spans
// an upload writes and how far a pose carries a bone; queuing poses and
// what the upload does with them frame by frame; the textures' sizes and
// limits; and on the fixture's bar of two bones: posed positions through a
// probe against a host skinning, the rasterised bar where its pose has put
// it (also out of sight of its rest pose), and motion only from the second
// pose on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "scene_rig.h"
#include "tarnwick/render/testing/fixture_scene.h"
#include "tarnwick/render/vg/motion.h"
#include "tarnwick/render/vg/skin.h"

namespace tarnwick::render::skin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using render::testing::context_of;
namespace fixture = render::testing::fixture;

// ---------------------------------------------------------------- a made scene

// Skeletons of the given bone counts (identity inverse binds, unit spheres
// at the origin), the posed skins naming them, one skinned mesh, and one
// instance of it per entry of `instance_skins`.
asset::SceneIndex skinned_scene(const std::vector<std::uint32_t>& bones, const std::vector<std::uint32_t>& skins,
                                const std::vector<std::uint32_t>& instance_skins, std::size_t bone_lists = 1) {
  asset::SceneIndex s;
  for (std::uint32_t n : bones) {
    asset::Skeleton skeleton;
    for (std::uint32_t b = 0; b < n; ++b) {
      asset::Joint j;
      j.parent = b == 0 ? -1 : 0;
      const glm::mat4 identity(1.0f);
      std::memcpy(j.matrix.data(), &identity, sizeof identity);
      j.word = std::bit_cast<std::uint32_t>(1.0f);
      skeleton.joints.push_back(j);
    }
    s.skeletons.push_back(skeleton);
  }
  s.skins = skins;
  asset::Mesh mesh;
  mesh.root_node = 0;
  mesh.skin_offset = 0;
  s.meshes.push_back(mesh);
  s.nodes.resize(1);
  s.bone_lists.resize(bone_lists);
  for (std::size_t e = 0; e < instance_skins.size(); ++e) s.instances.push_back(asset::Instance{{}, 0, 0});
  s.instance_skins = instance_skins;
  return s;
}

std::vector<scene::InstanceHandle> one_to_one(std::size_t count) {
  std::vector<scene::InstanceHandle> handles;
  for (std::uint32_t i = 0; i < count; ++i) handles.push_back({1, i});
  return handles;
}

motion::Motion motion_of(std::size_t count) {
  std::vector<vg::Instance> instances(count);
  std::vector<scene::Sphere> spheres(count, scene::Sphere{0, 0, 0, 1});
  return motion::Motion(std::move(instances), one_to_one(count), std::move(spheres));
}

glm::mat4 moved_by(float x) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, 0.0f)); }

// The three texels of a bone from `texels`.
std::array<Texel, 3> bone_texels(const std::vector<Texel>& texels, std::uint32_t first) {
  return {texels[first], texels[first + 1], texels[first + 2]};
}

std::array<Texel, 3> rows_of(const glm::mat4& m) {
  return {Texel{m[0][0], m[1][0], m[2][0], m[3][0]}, Texel{m[0][1], m[1][1], m[2][1], m[3][1]},
          Texel{m[0][2], m[1][2], m[2][2], m[3][2]}};
}

// ---------------------------------------------------------------- host tables

TEST(SkinTexels, PosedSkinsLieEndToEndThreeTexelsABone) {
  struct Case {
    std::vector<std::uint32_t> bones, skins;
    std::vector<std::uint32_t> first;
    std::uint32_t total;
  };
  const Case cases[] = {
      {{100, 300}, {0, 1}, {0, 300}, 1200},
      // A skin posed twice takes its texels twice.
      {{100, 300}, {1, 0, 1}, {0, 900, 1200}, 2100},
      {{7}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    const FirstTexels t = first_texels(skinned_scene(c.bones, c.skins, {}));
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(t.total, c.total);
  }
}

TEST(SkinTexels, RowsSpansAndTheirMerging) {
  const std::pair<std::uint64_t, std::uint32_t> rows[] = {{0, 1}, {1024, 1}, {1025, 2}, {3072, 3}, {3073, 4}};
  for (const auto& [texels, expected] : rows) EXPECT_EQ(rows_for(texels), expected) << texels;

  struct Span {
    std::uint32_t first_texel, bones;
    RowSpan rows;
  };
  const Span spans[] = {
      {0, 100, {0, 1}},
      {300, 300, {0, 2}},  // texels 300 to 1199
      {1023, 1, {0, 2}},
      {1024, 1, {1, 2}},
      {2048, 0, {2, 2}},   // no bones: empty
  };
  for (const Span& s : spans) EXPECT_EQ(row_span(s.first_texel, s.bones), s.rows) << s.first_texel;

  EXPECT_THAT(merge_spans({{6, 8}, {2, 3}, {5, 5}, {0, 1}, {1, 2}, {7, 7}, {9, 10}}),
              ElementsAre(RowSpan{0, 3}, RowSpan{6, 8}, RowSpan{9, 10}));
  EXPECT_THAT(merge_spans({{3, 4}, {3, 6}, {1, 2}}), ElementsAre(RowSpan{1, 2}, RowSpan{3, 6}));
  EXPECT_THAT(merge_spans({{4, 4}}), IsEmpty());
}

TEST(SkinReach, TheCentresMovePlusTheRimsChord) {
  const SkinBone bone{glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 0.0f), 0.5f};
  const glm::vec3 c = bone.centre;
  const auto turn_about_centre = [&](float angle) {
    return glm::translate(glm::mat4(1.0f), c) * glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0, 0, 1)) *
           glm::translate(glm::mat4(1.0f), -c);
  };
  struct Case {
    const char* name;
    glm::mat4 m;
    float reach;
  };
  const Case cases[] = {
      {"identity", glm::mat4(1.0f), 0.0f},
      {"moved", glm::translate(glm::mat4(1.0f), glm::vec3(3.0f, 4.0f, 0.0f)), 5.0f},
      {"half turn", turn_about_centre(3.14159265f), 2.0f * bone.radius},
      {"quarter turn", turn_about_centre(1.5707963f), std::sqrt(2.0f) * bone.radius},
  };
  for (const Case& k : cases) EXPECT_NEAR(bone_reach(k.m, bone), k.reach, 1e-5f) << k.name;
}

TEST(SkinBones, AJointsMatrixIsItsInverseBindAndItsLastFloatsTheSphere) {
  const asset::SceneFile scene = render::testing::fixture_scene();
  const std::vector<SkinBone> bones = bones_of(scene.index.skeletons.at(0));
  ASSERT_EQ(bones.size(), fixture::BAR_BONES);
  EXPECT_EQ(bones[1].inverse_bind * glm::vec4(0.0f, fixture::BAR_JOINT, 0.0f, 1.0f), glm::vec4(0, 0, 0, 1));
  EXPECT_EQ(bones[1].centre, glm::vec3(0.0f, 0.5f * (fixture::BAR_JOINT + fixture::BAR_HEIGHT), 0.0f));
  EXPECT_GT(bones[1].radius, 0.5f);
}

// ---------------------------------------------------------------- on the device

TEST(SkinOnGpu, TexturesHoldEveryPosedBoneAndBoneListUpToTheDevicesLimit) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  struct Case {
    const char* name;
    asset::SceneIndex scene;
    std::uint32_t limit;  // the device's largest 2-D texture edge
    std::uint32_t bone_rows, list_rows;
    std::string failure;
  };
  // 171 bones posed twice: 1026 texels, two rows a half.
  const asset::SceneIndex two_rows = skinned_scene({171}, {0, 0}, {}, 1025);
  const Case cases[] = {
      {"nothing posed", skinned_scene({}, {}, {}, 0), context.limits.maxTextureDimension2D, 2, 1, ""},
      {"two rows", two_rows, context.limits.maxTextureDimension2D, 4, 2, ""},
      {"bones too tall", two_rows, 3, 0, 0, std::string(TOO_MANY_BONES)},
      {"bone lists too tall", skinned_scene({1}, {0}, {}, 5 * 1024 + 1), 5, 0, 0, std::string(TOO_MANY_CLUSTERS)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu::GpuContext limited = context;
    limited.limits.maxTextureDimension2D = c.limit;
    if (!c.failure.empty()) {
      EXPECT_EQ(render::testing::fatal_message([&] { Skin(limited, c.scene, {}, 0); }), c.failure);
      continue;
    }
    const Skin skin(limited, c.scene, {}, 0);
    EXPECT_EQ(skin.bone_texture().width, BONE_TEXTURE_WIDTH);
    EXPECT_EQ(skin.bone_texture().height, c.bone_rows);
    EXPECT_EQ(skin.bone_texture().format, WGPUTextureFormat_RGBA32Float);
    EXPECT_EQ(skin.bone_list_texture().height, c.list_rows);
    EXPECT_EQ(skin.bone_list_texture().format, WGPUTextureFormat_RGBA32Uint);
    // The rest pose: an identity bone in every whole group of three texels.
    EXPECT_EQ(bone_texels(skin.bones(), 3), rows_of(glm::mat4(1.0f)));
    EXPECT_EQ(skin.previous_bones(), skin.bones());
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

TEST(SkinOnGpu, PosesForUnknownSlotsInstancesOrBoneCountsAreRefused) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Slot 0 poses a skin of two bones, slot 1 one of three; entry 2 has none.
  const asset::SceneIndex scene = skinned_scene({2, 3}, {0, 1}, {0, 1, asset::NO_SKIN});
  Skin skin(context, scene, one_to_one(3), 3);
  const std::vector<glm::mat4> two(2, glm::mat4(1.0f)), three(3, glm::mat4(1.0f));
  struct Case {
    const char* name;
    bool by_handle;
    std::uint32_t at;
    const std::vector<glm::mat4>* matrices;
    bool accepted;
  };
  const Case cases[] = {
      {"slot 0", false, 0, &two, true},
      {"slot 0, one matrix too many", false, 0, &three, false},
      {"slot 1, one matrix too few", false, 1, &two, false},
      {"no slot 2", false, 2, &two, false},
      {"entry 1's slot", true, 1, &three, true},
      {"entry 0's slot, too many", true, 0, &three, false},
      {"entry 2 has no skin", true, 2, &two, false},
      {"no entry 9", true, 9, &two, false},
  };
  for (const Case& c : cases) {
    const bool accepted =
        c.by_handle ? skin.queue_instance_pose(c.at, *c.matrices) : skin.queue_pose(c.at, *c.matrices);
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
  EXPECT_EQ(skin.slot_of(1), 1u);
  EXPECT_EQ(skin.slot_of(2), std::nullopt);
}

// One slot posed over frames: the last pose of a frame wins; a first pose
// carries no motion and a second leaves the first as last frame's; a slot
// not posed again settles once and is then left alone. The posed
// instance's lod_margin follows each pose and is uploaded with it.
TEST(SkinOnGpu, UploadsKeepLastFramesBonesBesideThisFramesAndWriteOnlyChangedRows) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Slot 0 (two bones) poses entry 1; slot 1 (one bone) entry 0.
  const asset::SceneIndex scene = skinned_scene({2, 1}, {0, 1}, {1, 0});
  Skin skin(context, scene, one_to_one(2), 2);
  motion::Motion motion = motion_of(2);
  const auto pose = [](float x) { return std::vector<glm::mat4>{moved_by(x), moved_by(x)}; };

  struct Frame {
    std::vector<float> poses;  // queued for slot 0, in order
    float now;                 // slot 0's bones after the upload: moved by this
    float before;
    std::vector<RowSpan> written;
    float margin;              // entry 1's lod_margin
    bool margin_uploaded;
  };
  const Frame frames[] = {
      {{1.0f, 2.0f}, 2.0f, 2.0f, {{0, 1}}, 2.0f, true},  // a first pose: no motion
      {{3.0f}, 3.0f, 2.0f, {{0, 1}}, 3.0f, true},
      {{}, 3.0f, 3.0f, {{0, 1}}, 3.0f, false},  // settles
      {{}, 3.0f, 3.0f, {}, 3.0f, false},        // left alone
  };
  for (std::size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(f);
    const Frame& frame = frames[f];
    for (float x : frame.poses) ASSERT_TRUE(skin.queue_pose(0, pose(x)));
    EXPECT_EQ(skin.upload(context, motion), frame.written);
    for (std::uint32_t bone = 0; bone < 2; ++bone) {
      EXPECT_EQ(bone_texels(skin.bones(), 3 * bone), rows_of(moved_by(frame.now))) << bone;
      EXPECT_EQ(bone_texels(skin.previous_bones(), 3 * bone), rows_of(moved_by(frame.before))) << bone;
    }
    // Slot 1 keeps the rest pose.
    EXPECT_EQ(bone_texels(skin.bones(), 6), rows_of(glm::mat4(1.0f)));
    EXPECT_EQ(motion.instances()[1].lod_margin, frame.margin);
    EXPECT_EQ(motion.instances()[0].lod_margin, 0.0f);
    const motion::MotionChanges changes = motion.take_changes();
    EXPECT_EQ(!changes.ranges.empty(), frame.margin_uploaded);
  }

  // Both halves reached the texture: this frame's rows on top, last frame's
  // below.
  const std::vector<glm::vec4> texels = render::testing::read_texels(context, skin.bone_texture());
  ASSERT_EQ(texels.size(), 2u * BONE_TEXTURE_WIDTH);
  for (std::uint32_t a = 0; a < 9; ++a) {
    const Texel& now = skin.bones()[a];
    const Texel& before = skin.previous_bones()[a];
    EXPECT_EQ(texels[a], glm::vec4(now[0], now[1], now[2], now[3])) << a;
    EXPECT_EQ(texels[BONE_TEXTURE_WIDTH + a], glm::vec4(before[0], before[1], before[2], before[3])) << a;
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// ---------------------------------------------------------------- the fixture's bar

// The fixture installed whole, and the bar's GPU instance.
struct Fixture {
  asset::SceneFile file = render::testing::fixture_scene();
  scene::GpuScene scene;
  // Every mesh of the fixture is present: entries and GPU instances match.
  std::uint32_t bar = fixture::BAR;

  explicit Fixture(const gpu::GpuContext& context) : scene(render::testing::install(context, file)) {}

  // Every cluster of the bar's hierarchy, finest and coarser alike.
  std::vector<std::uint32_t> bar_clusters() const {
    std::vector<std::uint32_t> out, nodes{*file.index.meshes.at(fixture::BAR).root_node};
    while (!nodes.empty()) {
      const asset::Node n = file.index.nodes.at(nodes.back());
      nodes.pop_back();
      for (std::uint32_t i = n.first; i < n.first + n.count; ++i) (n.is_leaf != 0 ? out : nodes).push_back(i);
    }
    return out;
  }

  // Poses the bar and uploads it as the frame does.
  void pose(const gpu::GpuContext& context, const std::vector<glm::mat4>& matrices) {
    ASSERT_TRUE(scene.skin.queue_instance_pose(fixture::BAR, matrices));
    scene.motion.upload(context, scene.instances, &scene.skin);
  }
};

// The bar's pose in its mesh's space: its root where it stands, its upper
// bone turned by `angle` about z at the joint, the whole moved by `offset`.
std::vector<glm::mat4> bar_pose(float angle, glm::vec3 offset = glm::vec3(0.0f)) {
  const glm::mat4 root = glm::translate(glm::mat4(1.0f), offset);
  const glm::mat4 upper = root * glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, fixture::BAR_JOINT, 0.0f)) *
                          glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0.0f, 0.0f, 1.0f));
  return {root, upper};
}

constexpr std::string_view kPosedProbe = R"(
@group(0) @binding(0) var<storage, read> instances: array<Instance>;
@group(0) @binding(1) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(2) var<storage, read> pool: array<u32>;
@group(0) @binding(3) var bone_texture: texture_2d<f32>;
// The instance, the cluster count and the clusters.
@group(0) @binding(4) var<storage, read> wanted: array<u32>;
@group(0) @binding(5) var<storage, read_write> out: array<vec4f>;

fn vertex_word(word: u32) -> u32 { return pool[word]; }
fn triangle_word(word: u32) -> u32 { return pool[word]; }

@compute @workgroup_size(1)
fn main() {
    let instance = instances[wanted[0]];
    var at = 0u;
    for (var i = 0u; i < wanted[1]; i++) {
        let cluster = clusters[wanted[2u + i]];
        for (var v = 0u; v < cluster_vertex_count(cluster); v++) {
            let p = decode_position(instance, load_vertex(cluster, v));
            out[at] = vec4f(posed_position(instance, cluster, v, p), 0.0);
            at++;
        }
    }
}
)";

TEST(SkinOnGpu, PosedPositionsOfTheBarTurnedAtItsJointMatchAHostSkinning) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Fixture f(context);
  const std::vector<glm::mat4> pose = bar_pose(1.5707963f);
  f.pose(context, pose);

  const std::vector<std::uint32_t> clusters = f.bar_clusters();
  ASSERT_FALSE(clusters.empty());
  std::vector<std::uint32_t> wanted = {f.bar, static_cast<std::uint32_t>(clusters.size())};
  wanted.insert(wanted.end(), clusters.begin(), clusters.end());
  const auto records = render::testing::read_storage_records<vg::Cluster>(
      context, f.scene.clusters.get(), 0, static_cast<std::uint32_t>(f.file.index.clusters.size()));
  std::uint32_t vertices = 0;
  for (std::uint32_t c : clusters) vertices += records.at(c).counts & 0xff;
  const webgpu::Buffer wanted_buffer = render::testing::storage_with(context, std::as_bytes(std::span(wanted)));
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(vertices * 16));
  const std::string text = shaders::source("common/scene.wgsl") + shaders::source("common/skin_vertex.wgsl") +
                           std::string(kPosedProbe);
  render::testing::run_bound_probe(context, text,
                                   {{0, gpu::Resource::of(f.scene.instances)},
                                    {1, gpu::Resource::of(f.scene.clusters)},
                                    {2, gpu::Resource::of(f.scene.pool_near)},
                                    {3, gpu::Resource::of(f.scene.skin.bone_texture().view)},
                                    {4, gpu::Resource::of(wanted_buffer)},
                                    {5, gpu::Resource::of(out)}});
  const auto posed = render::testing::read_records<glm::vec4>(context, out.get(), 0, vertices);
  ASSERT_EQ(posed.size(), vertices);

  // The host's skinning of the same pool words.
  const std::vector<SkinBone> bones = bones_of(f.file.index.skeletons.at(0));
  const vg::Instance& bar = f.scene.motion.instances().at(f.bar);
  std::size_t at = 0, turned = 0;
  for (std::uint32_t c : clusters) {
    const vg::Cluster& cluster = records.at(c);
    const std::uint32_t n = cluster.counts & 0xff;
    const auto words = render::testing::read_storage_words(context, f.scene.pool_near.get(), cluster.vertex_offset, 5 * n);
    for (std::uint32_t v = 0; v < n; ++v, ++at) {
      const std::uint32_t a = words[3 * v], b = words[3 * v + 1];
      const glm::vec3 grid(static_cast<float>(a & 0xffff), static_cast<float>(a >> 16), static_cast<float>(b & 0xffff));
      const glm::vec3 p = glm::vec3(bar.quant_origin[0], bar.quant_origin[1], bar.quant_origin[2]) + grid * bar.quant_step;
      const std::uint32_t numbers = words[3 * n + 2 * v], weights = words[3 * n + 2 * v + 1];
      glm::mat4 blend(0.0f);
      for (std::uint32_t s = 0; s < 4; ++s) {
        const std::uint32_t w = (weights >> (8 * s)) & 0xff;
        if (w == 0) break;
        const std::uint32_t bone = (numbers >> (8 * s)) & 0xff;
        blend += pose.at(bone) * bones.at(bone).inverse_bind * (static_cast<float>(w) / 255.0f);
      }
      const glm::vec3 expected = glm::vec3(blend * glm::vec4(p, 1.0f));
      EXPECT_NEAR(posed[at].x, expected.x, 1e-5f) << "cluster " << c << " vertex " << v;
      EXPECT_NEAR(posed[at].y, expected.y, 1e-5f) << "cluster " << c << " vertex " << v;
      EXPECT_NEAR(posed[at].z, expected.z, 1e-5f) << "cluster " << c << " vertex " << v;
      if (p.y > fixture::BAR_JOINT + 0.01f) ++turned;
    }
  }
  EXPECT_GT(turned, 0u) << "the upper half was among the vertices";
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The reversed depth and the pixel of a world point seen by the rig's camera.
struct Seen {
  float depth;
  std::size_t pixel;
};
Seen seen(const render::testing::RigCamera& camera, glm::vec3 at) {
  const glm::vec4 clip = camera.unjittered() * glm::vec4(at, 1.0f);
  const glm::vec3 ndc = glm::vec3(clip) / clip.w;
  const float size = render::testing::SceneRig::SIZE;
  const auto x = static_cast<std::size_t>((ndc.x * 0.5f + 0.5f) * size);
  const auto y = static_cast<std::size_t>((0.5f - ndc.y * 0.5f) * size);
  return {ndc.z, y * render::testing::SceneRig::SIZE + x};
}

// The bar drawn where its pose put it: bent, its upper half lies along -x
// at the joint's height, and where it stood upright nothing of it is; moved
// away by three metres, it is drawn there although the camera sees nothing
// of where it stood at rest.
TEST(SkinOnGpu, TheRasterisedBarLiesWhereItsPoseHasPutIt) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Fixture f(context);
  render::testing::SceneRig rig(context, f.scene);
  const glm::vec3 foot(fixture::BAR_X, 0.0f, fixture::BAR_Z);
  const float front = fixture::BAR_Z + fixture::BAR_HALF_WIDTH;
  struct Case {
    const char* name;
    std::vector<glm::mat4> pose;
    render::testing::RigCamera camera;
    glm::vec3 on_bar;                  // a point of the posed bar's front face
    std::optional<glm::vec3> not_bar;  // where the bar at rest would have been
  };
  const auto looking_along_z = [](glm::vec3 eye, float fov) {
    return render::testing::RigCamera{eye, eye - glm::vec3(0.0f, 0.0f, 1.0f), fov};
  };
  const Case cases[] = {
      {"bent", bar_pose(1.5707963f), looking_along_z(foot + glm::vec3(-0.5f, 1.0f, 3.0f), 0.8f),
       glm::vec3(foot.x - 0.7f, fixture::BAR_JOINT, front), glm::vec3(foot.x, 1.6f, front)},
      {"moved away", bar_pose(0.0f, glm::vec3(3.0f, 0.0f, 0.0f)), looking_along_z(foot + glm::vec3(3.0f, 1.0f, 2.5f), 0.35f),
       glm::vec3(foot.x + 3.0f, 1.2f, front), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.pose(context, c.pose);
    rig.draw(c.camera);
    const std::vector<float> depth = rig.depth();
    const auto drawn = rig.instances();
    const Seen on = seen(c.camera, c.on_bar);
    EXPECT_EQ(drawn.at(on.pixel), f.bar);
    EXPECT_NEAR(depth.at(on.pixel), on.depth, 1e-5f * on.depth);
    if (c.not_bar) {
      EXPECT_NE(drawn.at(seen(c.camera, *c.not_bar).pixel), f.bar);
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Motion vectors of the bent bar under a still camera: none from its first
// pose, which has no pose before it; from its second, the turn shows.
TEST(SkinOnGpu, AFirstPoseShowsNoMotionAndASecondDoes) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Fixture f(context);
  render::testing::SceneRig rig(context, f.scene);
  const glm::vec3 eye(fixture::BAR_X - 0.5f, 1.0f, fixture::BAR_Z + 3.0f);
  const render::testing::RigCamera camera{eye, eye - glm::vec3(0.0f, 0.0f, 1.0f), 0.8f};
  const std::size_t arm =
      seen(camera, glm::vec3(fixture::BAR_X - 0.35f, fixture::BAR_JOINT, fixture::BAR_Z + fixture::BAR_HALF_WIDTH)).pixel;
  struct Case {
    float angle;
    bool moves;
  };
  for (const Case c : {Case{1.5707963f, false}, Case{1.45f, true}}) {
    SCOPED_TRACE(c.angle);
    f.pose(context, bar_pose(c.angle));
    rig.draw(camera, true);
    ASSERT_EQ(rig.instances().at(arm), f.bar);
    const glm::vec2 motion = rig.motion().at(arm);
    if (c.moves) {
      EXPECT_GT(glm::length(motion), 0.005f);
    } else {
      EXPECT_LT(glm::length(motion), 1e-6f);
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::skin
