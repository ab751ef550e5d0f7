// The nugget meshes: the generic sphere, the base built once and the same
// on any number of threads, each seed's slot mesh and materials, the slot
// table read and written, the slot scene and its joins onto a map scene.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "gold.h"
#include "nugget.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/render/testing/sample_scene.h"

namespace tarnwick::viewer::gameplay::nugget {
namespace {

using ::testing::ElementsAre;

// The expected materials below take their draws from gold::seed_hash itself, so they check the
// formulas built on the draws and not the hash.
float h(std::uint32_t seed, std::uint32_t key) { return gold::seed_hash(seed, key); }

// The first seeds from 1 up whose nugget is of each kind.
std::array<std::uint32_t, 4> seeds_of_each_kind() {
  std::array<std::uint32_t, 4> seeds{};
  std::array<bool, 4> found{};
  // The loop has no upper bound: it ends once all four kinds have turned up, so each kind must be
  // reachable from some seed, and a kind must stay below 4 because it indexes both arrays.
  for (std::uint32_t seed = 1; !std::all_of(found.begin(), found.end(), [](bool f) { return f; }); ++seed) {
    const std::uint8_t kind = NuggetParams::from_seed(seed).kind;
    // The comma keeps both assignments under the one if, so a later seed of the same kind does not
    // replace the first.
    if (!found[kind]) seeds[kind] = seed, found[kind] = true;
  }
  return seeds;
}

// FNV-1a over raw bytes: each byte is xored in before the multiplication, so the order of the
// bytes counts as well as their values. With size 0 the starting value comes back.
std::uint64_t fnv(const void* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
  return hash;
}

// Undoes the grid of pack_slot_vertex. As the PackSlotVertex test pins, grid value 0 stands for
// -2.5 and 65535 for 2.5 on each axis.
glm::vec3 slot_position(const asset::PackedVertex& v) {
  return {SLOT_ORIGIN + SLOT_STEP * static_cast<float>(v.x()), SLOT_ORIGIN + SLOT_STEP * static_cast<float>(v.y()),
          SLOT_ORIGIN + SLOT_STEP * static_cast<float>(v.z())};
}

// Compares part by part with EXPECT, so a mismatch names the list that differs and the others are
// still checked. The floats of the quantisation are compared exactly, since the builds must agree
// to the byte.
void expect_same_dag(const builder::ClusterDag& a, const builder::ClusterDag& b) {
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.triangles, b.triangles);
  EXPECT_EQ(a.sibling_links, b.sibling_links);
  EXPECT_EQ(a.parents, b.parents);
  EXPECT_EQ(a.quant_origin, b.quant_origin);
  EXPECT_EQ(a.quant_step, b.quant_step);
  EXPECT_EQ(a.root_node, b.root_node);
  EXPECT_EQ(a.depth, b.depth);
}

TEST(SphereMesh, AnIcosahedronFourTimesSubdividedOnAHalfMetreSphere) {
  const builder::SourceMesh mesh = sphere_mesh();
  // Each subdivision makes four triangles of one: 20 * 4^4 = 5120 triangles. They have 5120 * 3 /
  // 2 = 7680 edges, and Euler's formula gives 7680 - 5120 + 2 = 2562 vertices, which holds only if
  // neighbouring triangles share their midpoints.
  ASSERT_EQ(mesh.vertices.size(), 2562u);
  ASSERT_EQ(mesh.indices.size(), 5120u * 3);
  for (const builder::SourceVertex& v : mesh.vertices) {
    const glm::vec3 p(v.position[0], v.position[1], v.position[2]);
    EXPECT_NEAR(std::sqrt(glm::dot(p, p)), 0.5f, 1e-6f);
    // At radius 0.5 the unit normal is twice the position. The uv then maps the normal's x and z
    // from -1..1 to 0..1: a normal x of -0.5257311 gives u = 0.2371345.
    EXPECT_NEAR(v.normal[0], 2.0f * p.x, 1e-6f);
    EXPECT_FLOAT_EQ(v.uv[0], v.normal[0] / 2.0f + 0.5f);
    EXPECT_FLOAT_EQ(v.uv[1], v.normal[2] / 2.0f + 0.5f);
  }
  // The first twelve are the icosahedron's, the thirteenth the midpoint of
  // its first triangle's first edge (0, 11).
  EXPECT_FLOAT_EQ(mesh.vertices[0].normal[0], -0.5257311f);
  EXPECT_FLOAT_EQ(mesh.vertices[11].normal[2], 0.5257311f);
  const auto& a = mesh.vertices[0].normal;
  const auto& b = mesh.vertices[11].normal;
  // The plain midpoint of two corners lies inside the sphere, so it must be pushed out to unit
  // length. Looking for it at index 12 also pins the order in which the subdivision appends
  // vertices.
  const glm::vec3 mid = glm::normalize(glm::vec3(a[0] + b[0], a[1] + b[1], a[2] + b[2]));
  EXPECT_NEAR(mesh.vertices[12].normal[0], mid.x, 1e-6f);
  EXPECT_NEAR(mesh.vertices[12].normal[1], mid.y, 1e-6f);
  // Every triangle faces outwards.
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    const auto p = [&](std::size_t k) {
      const auto& q = mesh.vertices[mesh.indices[t + k]].position;
      return glm::vec3(q[0], q[1], q[2]);
    };
    // The sphere is centred on the origin, so a corner's own position points outwards. A positive
    // product means the corners run counterclockwise seen from outside; the message gives the
    // triangle's number.
    ASSERT_GT(glm::dot(glm::cross(p(1) - p(0), p(2) - p(0)), p(0)), 0.0f) << t / 3;
  }
}

TEST(NuggetBase, OneSingleLevelDagWithADirectionForEveryPosition) {
  const NuggetBase& base = nugget_base();
  // Equal addresses show that both calls hand out one shared object and not two equal ones.
  EXPECT_EQ(&base, &nugget_base());
  EXPECT_EQ(base.dag.source_triangles, 5120u);
  ASSERT_EQ(base.corner_direction.size(), base.dag.vertices.size());
  // Corners on cluster borders repeat a position: fewer directions than
  // vertices, but every sphere point has one.
  EXPECT_GE(base.directions.size(), 2500u);
  // The upper bound is the sphere's own vertex count. More directions than that would mean one
  // sphere point had been given two.
  EXPECT_LE(base.directions.size(), 2562u);
  // No set of siblings has parents, so there is no coarser level to switch to and each cluster
  // belongs to the finest one.
  for (const builder::SiblingLinks& set : base.dag.sibling_links) EXPECT_EQ(set.parent_count, 0u);
  std::set<std::uint32_t> used;
  for (std::size_t i = 0; i < base.dag.vertices.size(); ++i) {
    const std::uint32_t d = base.corner_direction[i];
    // Stops the test here, as the next lines use d as an index.
    ASSERT_LT(d, base.directions.size());
    used.insert(d);
    const glm::vec3 p = base.directions[d];
    EXPECT_NEAR(glm::dot(p, p), 1.0f, 1e-5f);
  }
  // No direction is left over: each one is named by at least one corner.
  EXPECT_EQ(used.size(), base.directions.size());
  // First appearance order: direction k first shows up before direction k + 1.
  std::uint32_t next = 0;
  // A direction may repeat or be the next new one, but none may be skipped: 0, 1, 0, 2 passes,
  // while 0, 2 stops at the 2 because next is still 1.
  for (std::uint32_t d : base.corner_direction) {
    ASSERT_LE(d, next);
    if (d == next) ++next;
  }
}

TEST(NuggetBase, BuiltOnceUnderConcurrentFirstCallsFromThreadsAndPoolJobs) {
  // A cell of its own, because nugget_base() may already have been built by an earlier test, and
  // then no first call would be left to race for.
  NuggetBaseCell cell;
  // Sized before any thread starts, and each caller writes its own element: threads take 0 to 3,
  // pool jobs 4 to 11. That is why no lock is needed around it.
  std::vector<const NuggetBase*> seen(12, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &cell.get(); });
  // Pool jobs ask too: a worker that waits inside the build must not pick
  // one of these up.
  tbb::parallel_for(std::size_t{4}, seen.size(), [&](std::size_t i) { seen[i] = &cell.get(); });
  // The threads must be joined before their results are read, and before cell and seen, which they
  // hold by reference, go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cell.builds(), 1u);
  for (const NuggetBase* b : seen) EXPECT_EQ(b, seen.front());
}

TEST(NuggetBase, TheSameBytesOnOneThreadAndOnMany) {
  NuggetBase one;
  {
    // The limit holds for as long as this object lives, so the braces confine it to the one build
    // and nugget_base() below is free of it.
    const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = build_nugget_base();
  }
  const NuggetBase& many = nugget_base();
  expect_same_dag(one.dag, many.dag);
  EXPECT_EQ(one.corner_direction, many.corner_direction);
  EXPECT_EQ(one.directions, many.directions);
}

TEST(Fbm, InTheUnitRangeRepeatableAndSeeded) {
  // The last point has a coordinate of 3e9, beyond the range of a signed 32-bit integer, and a
  // negative one of the same order; the noise must stay in its range out there too.
  for (const glm::vec3 q : {glm::vec3(0.0f), glm::vec3(1.5f, -2.25f, 7.0f), glm::vec3(-1e9f, 3e9f, 0.5f)}) {
    const float v = fbm(q, 3, 7);
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
    EXPECT_EQ(v, fbm(q, 3, 7));
  }
  // On a lattice point one octave is that point's lattice value, which the
  // seed changes.
  EXPECT_NE(fbm(glm::vec3(2.0f, 3.0f, 4.0f), 1, 1), fbm(glm::vec3(2.0f, 3.0f, 4.0f), 1, 2));
  // Continuous across a cell wall.
  EXPECT_NEAR(fbm(glm::vec3(0.999999f, 0.3f, 0.4f), 2, 5), fbm(glm::vec3(1.0f, 0.3f, 0.4f), 2, 5), 1e-4f);
}

TEST(SlotMesh, TheSameSeedGivesTheSameBytesAndEachKindIsPinned) {
  const std::array<std::uint32_t, 4> seeds = seeds_of_each_kind();
  // The bytes of one nugget of each kind: a change here changes every
  // nugget the players have, so it must be meant.
  const std::array<std::uint64_t, 4> pinned = {8642740695045855494u, 13854494077099938169u,
                                                14728371043147579215u, 13337639042333464306u};
  for (std::size_t kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    const SlotMesh a = slot_mesh(seeds[kind]);
    const SlotMesh b = slot_mesh(seeds[kind]);
    ASSERT_EQ(a.vertices.size(), nugget_base().dag.vertices.size());
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.materials, b.materials);
    // The hash covers the packed vertices only. The materials are compared between the two builds
    // above but are not pinned by this number.
    EXPECT_EQ(fnv(a.vertices.data(), a.vertices.size() * sizeof(asset::PackedVertex)), pinned[kind])
        << "seed " << seeds[kind];
  }
}

TEST(SlotMesh, EveryPointWithinTheLargestRadiusAndKindZeroHasNoRock) {
  const std::array<std::uint32_t, 4> seeds = seeds_of_each_kind();
  // Besides one seed of each kind come the lowest seed, 0, and two others picked without regard to
  // their kind.
  for (std::uint32_t seed : {seeds[0], seeds[1], seeds[2], seeds[3], 0u, 0xFFFFFFu, 123457u}) {
    SCOPED_TRACE(seed);
    const SlotMesh mesh = slot_mesh(seed);
    const std::uint8_t kind = NuggetParams::from_seed(seed).kind;
    bool any_rock = false, any_clay = false;
    for (const asset::PackedVertex& v : mesh.vertices) {
      const glm::vec3 p = slot_position(v);
      // Rounding to the grid moves each axis by up to half a step, so a point's length can grow by
      // at most 0.87 of a step. One whole step of slack covers that.
      ASSERT_LE(std::sqrt(glm::dot(p, p)), LARGEST_RADIUS + SLOT_STEP) << seed;
      // v carries the rock share of a vertex and u the clay share. Kind 0 must have no rock at
      // all, kinds 1 and 3 must show some, and kind 2 is held to neither rule here.
      if (kind == 0) {
        ASSERT_EQ(v.v(), 0u);
      }
      any_rock = any_rock || v.v() != 0;
      any_clay = any_clay || v.u() != 0;
    }
    if (seed == seeds[1] || seed == seeds[3]) {
      EXPECT_TRUE(any_rock);
    }
    EXPECT_TRUE(any_clay);
  }
}

TEST(SlotMesh, NormalsFaceOutAndTheSharedCornersAgree) {
  const NuggetBase& base = nugget_base();
  const SlotMesh mesh = slot_mesh(base, 4242);
  std::size_t outward = 0;
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const asset::PackedVertex& v = mesh.vertices[i];
    const auto n = asset::scene::decode_normal(v.normal());
    // The nugget lies around the origin, so the position itself serves as the outward direction to
    // hold the normal against.
    if (glm::dot(glm::vec3(n[0], n[1], n[2]), slot_position(v)) > 0.0f) ++outward;
    // Two corners of one position are one packed vertex.
    const std::uint32_t d = base.corner_direction[i];
    const auto first = std::find(base.corner_direction.begin(), base.corner_direction.end(), d);
    // Comparing each corner with the first one of its direction is enough to make all corners of
    // that direction equal. If they differed, cracks or hard shading edges would appear along
    // cluster borders.
    ASSERT_EQ(mesh.vertices[first - base.corner_direction.begin()], v);
  }
  // Deep pits may turn a few normals; the surface as a whole faces out.
  EXPECT_GT(outward, mesh.vertices.size() * 95 / 100);
}

TEST(PackSlotVertex, TheSlotGridTheNormalAndTheSharesInUAndV) {
  // The shares are clamped to 0..1 and scaled by 65535: 0.5 gives 32767.5, rounded to 32768, and
  // 2.0 counts as 1.
  const asset::PackedVertex v = pack_slot_vertex({0.0f, -2.5f, 2.5f}, {0.0f, 1.0f, 0.0f}, 0.5f, 2.0f);
  EXPECT_EQ(v.x(), 32768u);  // 2.5 / step = 32767.5, rounded away from zero
  EXPECT_EQ(v.y(), 0u);
  EXPECT_EQ(v.z(), 65535u);
  EXPECT_EQ(v.normal(), asset::scene::encode_normal({0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(v.u(), 32768u);
  EXPECT_EQ(v.v(), 65535u);
  // Positions outside the box stick to its faces. A share that is NaN must come out as 0, since
  // converting NaN to an integer is undefined in C++.
  const asset::PackedVertex outside = pack_slot_vertex({-9.0f, 9.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, -1.0f, NAN);
  EXPECT_EQ(outside.x(), 0u);
  EXPECT_EQ(outside.y(), 65535u);
  EXPECT_EQ(outside.u(), 0u);
  EXPECT_EQ(outside.v(), 0u);
}

// The three materials, evaluated here from their formulas.
std::array<asset::Material, 3> expected_materials(std::uint32_t seed) {
  std::array<asset::Material, 3> m{};
  for (asset::Material& x : m) {
    x.uv_scale = 1.0f;
    x.texture_layer = -1;
    x.base_color[3] = 1.0f;
  }
  const float v = 0.82f + 0.18f * h(seed, 0xFE14651D);
  const float o = h(seed, 0x78289AB2);
  // One draw picks the branch and the place within it: q stretches each half back to 0..1. For o =
  // 0.25, q is 0.5 and green is v * 0.69; for o = 0.75, q is 0.5 again and green is v * 0.53.
  const bool redder = o < 0.5f;
  const float q = redder ? 2.0f * o : 2.0f * (o - 0.5f);
  const float a = redder ? 0.25f : -0.01f, b = redder ? 0.18f : -0.14f;
  m[0].base_color = {v, v * (0.6f + q * b), v * (0.11f + q * a), 1.0f};
  m[0].flags = 32;
  m[0].roughness = 0.3f + 0.2f * h(seed, 0x219B239F);
  m[0].metallic = 1.0f;

  // The cube keeps e small for most draws: 0.5 becomes 0.125, so the colour seldom moves far
  // towards the darker target it is mixed with below.
  const float c = h(seed, 0x84002F88), e = std::pow(h(seed, 0x09EBF9F3), 3.0f);
  const float dr = 0.3f - 0.18f * c, dg = 0.1f - 0.03f * c, c3 = 0.03f + 0.01f * c;
  const float fr = dr + e * (0.04f - dr), fg = dg + e * (0.03f - dg), fb = c3 + e * (0.03f - c3);
  // Twelve hundredths of the gold colour are mixed in, so m[0] has to be filled before this line.
  m[1].base_color = {fr + 0.12f * (m[0].base_color[0] - fr), fg + 0.12f * (m[0].base_color[1] - fg),
                     fb + 0.12f * (m[0].base_color[2] - fb), 1.0f};
  m[1].roughness = 0.85f;
  m[1].metallic = 0.3f;

  const float k = h(seed, 0xC686E228), g = h(seed, 0x8FD7C45E);
  // This window gives the dark rock. Its red runs from 0.045 to 0.17, which is why the materials
  // test can tell it from the light rock by a limit of 0.2.
  if (k >= 0.72f && k < 0.88f) {
    m[2].base_color = {0.045f + 0.125f * g, 0.035f + 0.035f * g, 0.035f + 0.005f * g, 1.0f};
    m[2].roughness = 0.82f;
    m[2].metallic = 0.08f;
  } else {
    // With g at 1 the red is still 0.28, and the mix with 0.58 can only raise it, so light rock
    // stays above 0.2. Metallic keeps the default of Material in this branch.
    const float mr = 0.74f - 0.46f * g * g, mg = 0.73f - 0.46f * g * g, m3 = 0.69f - 0.42f * g * g;
    const float j = 0.75f * std::pow(h(seed, 0x15C38EC9), 2.0f);
    m[2].base_color = {mr + j * (0.58f - mr), mg + j * (0.33f - mg), m3 + j * (0.16f - m3), 1.0f};
    m[2].roughness = 0.55f + 0.3f * h(seed, 0x9BAF5934);
  }
  return m;
}

TEST(SlotMaterials, GoldClayAndRockFollowTheirFormulas) {
  const std::array<std::uint32_t, 4> seeds = seeds_of_each_kind();
  for (std::uint32_t seed : {seeds[0], seeds[1], seeds[2], seeds[3], 77u, 0xABCDEFu}) {
    SCOPED_TRACE(seed);
    const std::array<asset::Material, 3> got = slot_materials(seed);
    const std::array<asset::Material, 3> want = expected_materials(seed);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(got[i].base_color[c], want[i].base_color[c], 1e-6f);
      EXPECT_EQ(got[i].flags, want[i].flags);
      EXPECT_NEAR(got[i].roughness, want[i].roughness, 1e-6f);
      EXPECT_EQ(got[i].metallic, want[i].metallic);
      EXPECT_EQ(got[i].emissive, (std::array<float, 3>{0, 0, 0}));
      EXPECT_EQ(got[i].uv_scale, 1.0f);
      // From here on the fields are held against plain constants, as these must not depend on the
      // seed.
      EXPECT_EQ(got[i].normal_strength, 0.0f);
      EXPECT_EQ(got[i].texture_layer, -1);
      EXPECT_EQ(got[i].macro_variation, 0.0f);
      EXPECT_EQ(got[i].texture_tier, 0u);
      EXPECT_EQ(got[i].texture_slot, 0u);
    }
  }
  // Kind 2's rock is the dark one.
  EXPECT_LT(slot_materials(seeds[2])[2].base_color[0], 0.2f);
  EXPECT_GT(slot_materials(seeds[1])[2].base_color[0], 0.2f);
}

TEST(ReadSlotTable, SlotsAndTheirRunsFromEveryTableFile) {
  const std::vector<asset::GameplayFile> files = {
      {"nugget.slots",
       "# what nuggets are shown with\r\n"
       "write 9 9 9 9\n"         // before any slot: ignored
       "slot 10 7\n"
       "write 3 0 0 12\n"
       "write 3 144 12 4 5\n"    // five numbers: ignored
       "slot 11 10 1\n"          // a third number: ignored
       "write 4 x 24 8 16\n"     // x is skipped: four numbers
       "slot -1 7\n"             // -1 is not a number here: one number
       "slot 12 4294967296\n"},  // beyond 32 bits: one number
      {"other.slots", "slot 1 2\n"},
      {"nugget.slots", "slot 20 30\nwrite 1 2 3 4"},
  };
  const std::vector<SlotLayout> slots = read_slot_table(files);
  // Two slots are left: other.slots is passed over, both files called nugget.slots are read in
  // their order, and a last line without a line break still counts.
  ASSERT_EQ(slots.size(), 2u);
  // The slot line with three numbers is dropped without closing the slot before it, so the write
  // that follows it still goes to slot 10.
  EXPECT_EQ(slots[0], (SlotLayout{{{3, 0, 0, 12}, {4, 24, 8, 16}}, 10, 7}));
  EXPECT_EQ(slots[1], (SlotLayout{{{1, 2, 3, 4}}, 20, 30}));
  EXPECT_TRUE(read_slot_table({}).empty());
}

TEST(WriteSlotTable, OffsetsAddedAndASecondTableReplacesTheFirst) {
  std::vector<asset::GameplayFile> files = {{"scene.game", "x"}, {"nugget.slots", "old"}, {"b.txt", "y"}};
  const std::vector<SlotLayout> slots = {{{{0, 0, 0, 20}, {2, 240, 20, 5}}, 0, 0}, {{}, 1, 3}};
  // A map with 10 instances, 7 materials and 3 root pages.
  write_slot_table(files, slots, 10, 7, 3);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "scene.game");
  EXPECT_EQ(files[1].name, "b.txt");
  EXPECT_EQ(files[2].name, "nugget.slots");
  // Only instance, material and page are shifted: {2, 240, 20, 5} becomes page 2 + 3 = 5 with its
  // offset, first vertex and count as they were, and slot {1, 3} becomes 11 and 10. The new table
  // goes to the end of the list.
  EXPECT_EQ(files[2].text,
            "# what nuggets are shown with (apps/viewer/src/nugget)\n"
            "slot 10 7\n"
            "write 3 0 0 20\n"
            "write 5 240 20 5\n"
            "slot 11 10\n");
  // What is written reads back, offsets included.
  const std::vector<SlotLayout> read = read_slot_table(files);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], (SlotLayout{{{3, 0, 0, 20}, {5, 240, 20, 5}}, 10, 7}));
}

// The packed vertex bytes of a slot scene's page.
std::span<const std::uint8_t> root_page(const asset::SceneIndex& index, std::uint32_t page) {
  // Root pages lie back to back with no index of their starts, so the sizes before this one are
  // added up. A page of 10 vertices and 5 words takes 10 * 12 + 5 * 4 = 140 bytes.
  std::size_t start = 0;
  for (std::uint32_t p = 0; p < page; ++p) start += index.pages[p].vertex_count * 12 + index.pages[p].word_count * 4;
  const std::size_t size = index.pages[page].vertex_count * 12 + index.pages[page].word_count * 4;
  return std::span<const std::uint8_t>(index.inline_page_data).subspan(start, size);
}

TEST(SlotScene, FortySlotsOfRootPagesWhoseRunsNameEveryVertexOnce) {
  const NuggetBase& base = nugget_base();
  const SlotScene made = slot_scene();
  const asset::SceneIndex& index = made.scene.index;
  ASSERT_EQ(made.slots.size(), NUGGET_SLOTS);
  EXPECT_EQ(index.instances.size(), NUGGET_SLOTS);
  EXPECT_EQ(index.meshes.size(), NUGGET_SLOTS);
  EXPECT_EQ(index.materials.size(), 3 * NUGGET_SLOTS);
  EXPECT_FALSE(made.scene.collision_shapes);
  // Every page is a root page, its bytes in the root page data.
  EXPECT_EQ(index.inline_page_count, index.pages.size());
  EXPECT_TRUE(made.scene.pages.empty());
  for (const asset::PagePart& part : index.parts) EXPECT_EQ(part.level, -1);

  for (std::uint32_t k = 0; k < NUGGET_SLOTS; ++k) {
    SCOPED_TRACE(k);
    const SlotLayout& slot = made.slots[k];
    EXPECT_EQ(slot.instance, k);
    EXPECT_EQ(slot.material, 3 * k);
    const asset::Instance& instance = index.instances[k];
    EXPECT_EQ(instance.mesh, k);
    EXPECT_EQ(instance.material, 3 * k);
    // The matrix is stored column by column, so element 13 is the height: unused slots wait at
    // PARKED_HEIGHT.
    EXPECT_EQ(instance.transform[13], PARKED_HEIGHT);
    EXPECT_EQ(index.meshes[k].quant_step, SLOT_STEP);
    EXPECT_EQ(index.meshes[k].quant_origin, (std::array<float, 3>{-2.5f, -2.5f, -2.5f}));
    // The runs cover the DAG's vertex list exactly once, sorted and merged.
    std::vector<int> covered(base.dag.vertices.size(), 0);
    for (std::size_t r = 0; r < slot.runs.size(); ++r) {
      const SlotWrite& run = slot.runs[r];
      ASSERT_LT(run.page, index.pages.size());
      // The checked access makes a run that reaches past the vertex list throw instead of counting
      // outside it.
      for (std::uint32_t i = run.first; i < run.first + run.count; ++i) ++covered.at(i);
      // The page holds the DAG's vertices there, with the slot's v.
      const std::span<const std::uint8_t> page = root_page(index, run.page);
      ASSERT_LE(run.offset + run.count * 12u, page.size());
      for (std::uint32_t i = 0; i < run.count; ++i) {
        asset::PackedVertex v;
        std::memcpy(&v, page.data() + run.offset + i * 12, 12);
        asset::PackedVertex want = base.dag.vertices[run.first + i];
        want.c = k << 16;
        ASSERT_EQ(v, want) << "run " << r << " vertex " << i;
      }
      if (r > 0) {
        const SlotWrite& last = slot.runs[r - 1];
        // Runs must be as long as they can be. Page 3, offset 0, first 0, count 12 and page 3,
        // offset 144, first 12 would be one run in two pieces, since 12 * 12 = 144.
        const bool follows = run.page == last.page && run.offset == last.offset + last.count * 12 &&
                             run.first == last.first + last.count;
        EXPECT_FALSE(follows) << "runs back to back merge";
        EXPECT_LE(std::tie(last.page, last.offset), std::tie(run.page, run.offset));
      }
    }
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int n) { return n == 1; }));
  }
}

TEST(JoinWithNuggets, SlotsNumberedAfterTheMapsOwnAndTheTableReplacedOnASecondJoin) {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::uint32_t instances = static_cast<std::uint32_t>(scene.index.instances.size());
  const std::uint32_t materials = static_cast<std::uint32_t>(scene.index.materials.size());
  const std::uint32_t meshes = static_cast<std::uint32_t>(scene.index.meshes.size());
  // Taken before the join, like the counts above, since the join changes the scene in place. The
  // slots' pages are numbered from here, right behind the map's own root pages.
  const std::uint32_t root_pages = scene.index.inline_page_count;
  const std::size_t files = scene.index.gameplay_files.size();
  ASSERT_TRUE(join_with_nuggets(scene));

  EXPECT_EQ(scene.index.instances.size(), instances + NUGGET_SLOTS);
  EXPECT_EQ(scene.index.materials.size(), materials + 3 * NUGGET_SLOTS);
  EXPECT_EQ(scene.index.meshes.size(), meshes + NUGGET_SLOTS);
  ASSERT_EQ(scene.index.gameplay_files.size(), files + 1);
  EXPECT_EQ(scene.index.gameplay_files.back().name, "nugget.slots");
  const std::vector<SlotLayout> table = read_slot_table(scene.index.gameplay_files);
  ASSERT_EQ(table.size(), NUGGET_SLOTS);
  const SlotScene alone = slot_scene();
  for (std::uint32_t k = 0; k < NUGGET_SLOTS; ++k) {
    EXPECT_EQ(table[k].instance, instances + k);
    EXPECT_EQ(table[k].material, materials + 3 * k);
    EXPECT_EQ(scene.index.instances[instances + k].material, materials + 3 * k);
    ASSERT_EQ(table[k].runs.size(), alone.slots[k].runs.size());
    for (std::size_t r = 0; r < table[k].runs.size(); ++r) {
      EXPECT_EQ(table[k].runs[r].page, alone.slots[k].runs[r].page + root_pages);
      EXPECT_LT(table[k].runs[r].page, scene.index.inline_page_count);
    }
  }
  // A second join adds forty more slots and one table naming them.
  ASSERT_TRUE(join_with_nuggets(scene));
  EXPECT_EQ(scene.index.gameplay_files.size(), files + 1);
  const std::vector<SlotLayout> again = read_slot_table(scene.index.gameplay_files);
  ASSERT_EQ(again.size(), NUGGET_SLOTS);
  // The first forty slots stay in the scene as instances, but the table now names only the newer
  // ones, which start forty further on.
  EXPECT_EQ(again[0].instance, instances + NUGGET_SLOTS);
}

TEST(JoinPagesWithNuggets, TheTablesJoinTheSameWayAsTheWholeScene) {
  asset::SceneFile whole = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  // Copied before the whole scene is joined. It holds the tables without the scene's separate page
  // data, and the final comparison covers the written slot table as well.
  asset::SceneIndex tables = whole.index;
  ASSERT_TRUE(join_with_nuggets(whole));
  ASSERT_TRUE(join_pages_with_nuggets(tables));
  EXPECT_EQ(tables, whole.index);
}

TEST(JoinWithNuggets, ARefusedJoinIsTheErrorAndWritesNoTable) {
  asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  scene.index.split = asset::SplitMarker{};
  // Kept from before the attempt, to show that a refused join leaves no half-written table behind.
  const auto files = scene.index.gameplay_files;
  const auto joined = join_with_nuggets(scene);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "the scenes cannot be joined: one of them is split up for a browser");
  EXPECT_EQ(scene.index.gameplay_files, files);
  asset::SceneIndex index = scene.index;
  const auto tables = join_pages_with_nuggets(index);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error(), joined.error());
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::nugget
