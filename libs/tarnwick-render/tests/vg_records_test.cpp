/*
 * Checks that the vg records and their decoders mean the same on the host and in WGSL. The GPU
 * tests fill storage buffers with known words, run a compute probe appended to the shared shader
 * sources, and read its output buffer back as 32-bit words. A probe writes its output in a fixed
 * order, and the test builds or walks its expected values in that same order, so the two must
 * change together. The remaining tests call host functions alone, with values that can be worked
 * out by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/records.h"
#include "vg_testing.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;

// Every word of a record set to a distinct pattern, so a field read from the
// wrong offset shows.
template <class T>
T patterned(std::uint32_t seed) {
  // T must be trivially copyable with a size that is a multiple of 4, or the bit_cast doesn't
  // compile.
  std::array<std::uint32_t, sizeof(T) / 4> words{};
  // Neighbouring words differ by 7919 and the seed moves the whole run, so swapped fields and
  // swapped records both show. Seed 1 starts with 0x01000194, then 0x01002083.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = seed * 0x01000193u + static_cast<std::uint32_t>(i) * 7919u + 1;
  return std::bit_cast<T>(words);
}

template <class T>
void append_bytes(std::vector<std::uint32_t>& out, const T& record) {
  // Copies the record in memory order, padding words included, so the shader has to account for
  // those as well.
  const auto words = std::bit_cast<std::array<std::uint32_t, sizeof(T) / 4>>(record);
  out.insert(out.end(), words.begin(), words.end());
}

// The put calls follow the host records word by word: 12 for a cluster, 12 for a node, 52 for an
// instance, 16 for a material, 8 for a light and 2 for a visible cluster, 102 in all. A field
// added to a record needs its put at the same place, or every later word shifts. Floats and signed
// integers go through bitcast, so their bits arrive unconverted.
constexpr std::string_view kFieldProbe = R"(
@group(0) @binding(0) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(1) var<storage, read> nodes: array<Node>;
@group(0) @binding(2) var<storage, read> instances: array<Instance>;
@group(0) @binding(3) var<storage, read> materials: array<Material>;
@group(0) @binding(4) var<storage, read> lights: array<Light>;
@group(0) @binding(5) var<storage, read> visible: array<VisibleCluster>;
@group(0) @binding(6) var<storage, read_write> out: array<u32>;

var<private> at: u32 = 0u;
fn put(w: u32) { out[at] = w; at = at + 1u; }
fn put_f(f: f32) { put(bitcast<u32>(f)); }
fn put3(v: vec3f) { put_f(v.x); put_f(v.y); put_f(v.z); }
fn put4(v: vec4f) { put_f(v.x); put_f(v.y); put_f(v.z); put_f(v.w); }

@compute @workgroup_size(1)
fn main() {
    let c = clusters[0];
    put3(c.center); put_f(c.radius); put3(c.lod_center); put_f(c.lod_radius);
    put_f(c.lod_error); put(c.vertex_offset); put(c.triangle_offset); put(c.counts);
    let n = nodes[0];
    put3(n.center); put_f(n.radius); put3(n.lod_center); put_f(n.lod_radius);
    put_f(n.max_parent_error); put(n.first); put(n.count); put(n.is_leaf);
    let i = instances[0];
    put4(i.world_0); put4(i.world_1); put4(i.world_2);
    put4(i.prev_world_0); put4(i.prev_world_1); put4(i.prev_world_2);
    put4(i.normal_0); put4(i.normal_1); put4(i.normal_2);
    put3(i.quant_origin); put_f(i.quant_step);
    put_f(i.uv_origin.x); put_f(i.uv_origin.y); put_f(i.uv_step.x); put_f(i.uv_step.y);
    put(i.root_node); put(i.material); put_f(i.max_scale); put(i.texture_info);
    put_f(i.glow); put(i.bones); put(bitcast<u32>(i.bone_lists)); put_f(i.lod_margin);
    let m = materials[0];
    put4(m.base_color); put3(m.emissive); put(m.flags);
    put_f(m.roughness); put_f(m.metallic); put_f(m.uv_scale); put_f(m.normal_strength);
    put(bitcast<u32>(m.texture_layer)); put_f(m.macro_variation); put(m.texture_tier); put(m.texture_slot);
    let l = lights[0];
    put3(l.position); put_f(l.range); put3(l.intensity); put(l._pad);
    let v = visible[1];
    put(v.instance); put(v.cluster);
}
)";

// Finite float patterns only: NaN payloads need not survive a float load.
template <class T>
T finite_patterned(std::uint32_t seed) {
  auto words = std::bit_cast<std::array<std::uint32_t, sizeof(T) / 4>>(patterned<T>(seed));
  // Clears the sign and the top exponent bit, so a word read as a float stays below 2. The words
  // from seeds 1 to 5 are below 0x06000000 and pass unchanged. Their exponent field is at least 2,
  // so none is a subnormal, which a shader may flush to zero.
  for (auto& w : words) w &= 0x3FFFFFFFu;  // exponent below all ones
  return std::bit_cast<T>(words);
}

TEST(VgRecords, ShaderReadsEveryFieldAtTheHostOffset) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);
  const auto cluster = finite_patterned<Cluster>(1);
  const auto node = finite_patterned<Node>(2);
  const auto instance = finite_patterned<Instance>(3);
  const auto material = finite_patterned<Material>(4);
  const auto light = finite_patterned<Light>(5);
  // The probe reads element 1 only, so a stride other than 8 bytes in the shader would miss
  // 0xABCDEF and 0x1234567.
  const std::array<VisibleCluster, 2> visible = {VisibleCluster{1, 2}, VisibleCluster{0xABCDEF, 0x1234567}};

  const auto b0 = gpu::cluster_records_buffer(context, "clusters", std::span<const Cluster>(&cluster, 1));
  const auto b1 = gpu::cluster_records_buffer(context, "nodes", std::span<const Node>(&node, 1));
  const auto b2 = gpu::instance_records_buffer(context, "instances", std::span<const Instance>(&instance, 1));
  const auto b3 = gpu::material_records_buffer(context, "materials", std::span<const Material>(&material, 1));
  const auto b4 = gpu::light_records_buffer(context, "lights", std::span<const Light>(&light, 1));
  const auto b5 = render::testing::storage_with(context, std::as_bytes(std::span(visible)));
  // Appended in the order in which the probe puts the records; the comparison is by position and
  // knows no field names.
  std::vector<std::uint32_t> want;
  append_bytes(want, cluster);
  append_bytes(want, node);
  append_bytes(want, instance);
  append_bytes(want, material);
  append_bytes(want, light);
  append_bytes(want, visible[1]);
  // A word the probe fails to write stays zero, and no expected word is zero, so a short write
  // can't pass.
  const std::vector<std::byte> zeros(want.size() * 4);
  const auto out = render::testing::storage_with(context, zeros);

  // The probe uses the record types without declaring them, so it compiles only behind the scene
  // source.
  const std::string text = shaders::source("common/scene.wgsl") + std::string(kFieldProbe);
  // A buffer's place in this array is its binding number in the probe's group 0, with the output
  // last.
  const std::array<WGPUBuffer, 7> buffers = {b0.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get(), out.get()};
  render::testing::run_probe(context, text, buffers);
  const auto got = render::testing::read_records<std::uint32_t>(context, out.get(), 0, want.size());
  EXPECT_EQ(got, want);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// ---- decoders: GPU against the host twins ----

constexpr std::string_view kPoolProbe = R"(
@group(0) @binding(0) var<storage, read> clusters: array<Cluster>;
@group(0) @binding(1) var<storage, read> instances: array<Instance>;
@group(0) @binding(2) var<storage, read> pool: array<u32>;
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
// What "common/skin.wgsl" reads; this probe poses nothing.
@group(1) @binding(0) var bone_texture: texture_2d<f32>;

fn vertex_word(word: u32) -> u32 { return pool[word]; }
fn triangle_word(word: u32) -> u32 { return pool[word]; }

@compute @workgroup_size(1)
fn main() {
    let c = clusters[0];
    let inst = instances[0];
    var at = 0u;
    for (var t = 0u; t < cluster_triangle_count(c); t++) {
        let tri = load_triangle(c, t);
        out[at] = tri.x; out[at + 1u] = tri.y; out[at + 2u] = tri.z;
        at += 3u;
    }
    for (var v = 0u; v < cluster_vertex_count(c); v++) {
        let pv = load_vertex(c, v);
        let p = transform_point(inst, decode_position(inst, pv));
        let n = transform_normal(inst, decode_normal(pv));
        let uv = decode_uv(inst, pv);
        let s = load_skin(c, v);
        out[at] = bitcast<u32>(p.x); out[at + 1u] = bitcast<u32>(p.y); out[at + 2u] = bitcast<u32>(p.z);
        out[at + 3u] = bitcast<u32>(n.x); out[at + 4u] = bitcast<u32>(n.y); out[at + 5u] = bitcast<u32>(n.z);
        out[at + 6u] = bitcast<u32>(uv.x); out[at + 7u] = bitcast<u32>(uv.y);
        out[at + 8u] = s.x; out[at + 9u] = s.y;
        at += 10u;
    }
    out[at] = instance_material(inst);
    out[at + 1u] = u32(is_two_sided(inst)) | (u32(sways(inst)) << 1u) | (u32(is_tree(inst)) << 2u)
        | (u32(flutters(inst)) << 3u) | (u32(is_masked(inst)) << 4u) | (u32(blends(inst)) << 5u)
        | (u32(is_movable(inst)) << 6u) | (u32(is_hidden(inst)) << 7u) | (u32(stays_in_gi(inst)) << 8u);
    let pp = transform_prev_point(inst, vec3f(1.0, 2.0, 3.0));
    out[at + 2u] = bitcast<u32>(pp.x); out[at + 3u] = bitcast<u32>(pp.y); out[at + 4u] = bitcast<u32>(pp.z);
    out[at + 5u] = NO_BONES;
    out[at + 6u] = NO_TEXTURE;
}
)";

// Lays out one cluster's geometry by hand in a word pool, lets the shader's loaders and decoders
// read it, and compares the result with the host functions run on the same words. Indices, skins,
// flags and constants must match exactly. Decoded floats get a tolerance, since a GPU may round
// differently.
TEST(VgRecords, PoolLoadersAndDecodersMatchTheHostTwins) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const auto context = context_of(gpu);

  // A cluster of 5 vertices (with skins) and 7 triangles at pool words 3 and
  // 3 + 15 + 10 + 2: triangles 1 and 5 straddle words, 4 starts on one.
  constexpr std::uint32_t kVertices = 5, kTriangles = 7;
  // Taken as two signed bytes, low byte first, these are (0, 0), (127, 0), (0, -127), (64, -64)
  // and (-96, -127). In the last two the absolute values add up to more than 127, so they exercise
  // the octahedral fold.
  const std::array<std::uint16_t, kVertices> normals = {0x0000, 0x007F, 0x8100, 0xC040, 0x81A0};
  // Three filler words put the vertices at word 3, so a loader that ignores vertex_offset reads
  // 0xDEADBEEF.
  std::vector<std::uint32_t> pool(3, 0xDEADBEEF);
  for (std::uint32_t v = 0; v < kVertices; ++v) {
    // The second value starts at 65535 and keeps its top bit set, which shows a 16-bit field that
    // is sign-extended or cut short.
    const auto pv = PackedVertex::make(static_cast<std::uint16_t>(v * 1000 + 1), static_cast<std::uint16_t>(65535 - v),
                                       static_cast<std::uint16_t>(v * 77), normals[v],
                                       static_cast<std::uint16_t>(v * 4000), static_cast<std::uint16_t>(v + 9));
    pool.insert(pool.end(), {pv.a, pv.b, pv.c});
  }
  // Two skin words per vertex follow directly behind the 15 vertex words, at pool word 18 + 2 * v.
  // The 0xFF byte moves up one place per vertex and wraps for vertex 4, which keeps the shift at
  // 24 or less.
  for (std::uint32_t v = 0; v < kVertices; ++v) pool.insert(pool.end(), {0x03020100u + v, 0x000000FFu << (8 * (v % 4))});
  // Two more fillers separate skins and triangles, so the triangles start at word 30 and can be
  // found only through triangle_offset.
  pool.insert(pool.end(), {0xDEADBEEF, 0xDEADBEEF});
  const std::uint32_t triangle_offset = static_cast<std::uint32_t>(pool.size());
  std::vector<std::uint8_t> stream;
  // The corners of a triangle always differ and stay below the 5 vertices; triangle 2, for
  // example, is 2, 3, 0.
  for (std::uint32_t t = 0; t < kTriangles; ++t)
    stream.insert(stream.end(), {static_cast<std::uint8_t>(t % 5), static_cast<std::uint8_t>((t + 1) % 5),
                                 static_cast<std::uint8_t>((t + 3) % 5)});
  // Seven triangles take 21 bytes. Rounding up to 24 fills whole words with zero bytes, so the
  // copy into 6 words below is exact.
  stream.resize((stream.size() + 3) / 4 * 4);
  std::vector<std::uint32_t> triangle_words(stream.size() / 4);
  std::memcpy(triangle_words.data(), stream.data(), stream.size());
  pool.insert(pool.end(), triangle_words.begin(), triangle_words.end());

  Cluster cluster;
  cluster.vertex_offset = 3;
  cluster.triangle_offset = triangle_offset;
  // The vertex count sits in the low byte and the triangle count in the next, here 0x705. The
  // extra flag checks that the shader masks it out of both counts.
  cluster.counts = kVertices | kTriangles << 8 | CLUSTER_CHILDREN_MISSING;
  Instance instance;
  instance.world_0 = {0, 2, 0, 5};  // a 90 degree turn about z, scaled by 2, moved
  instance.world_1 = {-2, 0, 0, -1};
  instance.world_2 = {0, 0, 2, 0.5f};
  instance.prev_world_0 = {1, 0, 0, 10};
  instance.prev_world_1 = {0, 1, 0, 20};
  instance.prev_world_2 = {0, 0, 1, 30};
  // The inverse transpose of a turn scaled by 2 is the same turn scaled by 0.5, hence the world
  // rows with 0.5 for 2 and no translation.
  instance.normal_0 = {0, 0.5f, 0, 0};
  instance.normal_1 = {-0.5f, 0, 0, 0};
  instance.normal_2 = {0, 0, 0.5f, 0};
  instance.quant_origin = {-1, 0.5f, 2};
  // A power of two, so scaling a 16-bit value by it is exact in a float. This matters for the 1e-5
  // tolerance below: near 134, where the largest coordinates land, neighbouring floats are about
  // 1.5e-5 apart, so the two sides must agree exactly there.
  instance.quant_step = 1.0f / 1024.0f;
  instance.uv_origin = {0.25f, -1};
  instance.uv_step = {1.0f / 4096.0f, 1.0f / 512.0f};
  // Material number and flags share one word; the shader must return 17 with the flags stripped.
  instance.material = 17 | INSTANCE_SWAYS | INSTANCE_TREE | INSTANCE_HIDDEN;

  const auto cb = gpu::cluster_records_buffer(context, "clusters", std::span<const Cluster>(&cluster, 1));
  const auto ib = gpu::instance_records_buffer(context, "instances", std::span<const Instance>(&instance, 1));
  const auto pb = render::testing::storage_with(context, std::as_bytes(std::span(pool)));
  // 21 words of corners, 50 of vertices and 7 trailing words, 78 in all; this has to follow the
  // probe's main.
  const std::size_t out_words = 3 * kTriangles + 10 * kVertices + 7;
  const auto ob = render::testing::storage_with(context, std::vector<std::byte>(out_words * 4));
  // The probe supplies vertex_word and triangle_word, both over its single pool binding, and the
  // bone_texture binding. WGSL lets module-scope declarations be used ahead of their place in the
  // text, so they may come last.
  const std::string text =
      shaders::source("common/scene.wgsl") + shaders::source("common/pool.wgsl") + shaders::source("common/skin.wgsl") +
      std::string(kPoolProbe);
  const std::array<WGPUBuffer, 4> buffers = {cb.get(), ib.get(), pb.get(), ob.get()};
  render::testing::run_probe(context, text, buffers);
  const auto got = render::testing::read_records<std::uint32_t>(context, ob.get(), 0, out_words);
  // Stops the test here on a short read, because everything below indexes into the result.
  ASSERT_EQ(got.size(), out_words);
  const auto as_float = [&](std::size_t i) { return std::bit_cast<float>(got[i]); };

  std::size_t at = 0;
  for (std::uint32_t t = 0; t < kTriangles; ++t, at += 3) {
    // The shader is compared with the host, then the host with the formula that made the stream,
    // so an error shared by both decoders still fails.
    const auto corners = triangle_corners(pool, triangle_offset, t);
    EXPECT_EQ((std::array<std::uint32_t, 3>{got[at], got[at + 1], got[at + 2]}), corners) << "triangle " << t;
    EXPECT_EQ(corners, (std::array<std::uint32_t, 3>{t % 5, (t + 1) % 5, (t + 3) % 5}));
  }
  for (std::uint32_t v = 0; v < kVertices; ++v, at += 10) {
    // Rebuilt from the pool words the shader read, not from the values given to make, so both
    // sides decode identical input.
    const PackedVertex pv{pool[3 + 3 * v], pool[4 + 3 * v], pool[5 + 3 * v]};
    const auto p = transform_point(instance, decode_position(instance, pv));
    const auto n = transform_normal(instance, decode_normal(pv));
    const auto uv = decode_uv(instance, pv);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(as_float(at + k), p[k], 1e-5f) << "vertex " << v;
      EXPECT_NEAR(as_float(at + 3 + k), n[k], 1e-5f) << "vertex " << v;
    }
    EXPECT_NEAR(as_float(at + 6), uv[0], 1e-6f);
    EXPECT_NEAR(as_float(at + 7), uv[1], 1e-6f);
    // Skin words are passed through undecoded, so they are compared with the pool itself.
    EXPECT_EQ(got[at + 8], pool[3 + 3 * kVertices + 2 * v]);
    EXPECT_EQ(got[at + 9], pool[4 + 3 * kVertices + 2 * v]);
  }
  EXPECT_EQ(got[at], 17u);
  // The bit numbers are those the probe assigns, not the INSTANCE_ flag values: sways is bit 1,
  // tree bit 2 and hidden bit 7.
  EXPECT_EQ(got[at + 1], 0b010000110u);  // sways, tree, hidden
  // The previous transform only moves by (10, 20, 30), so the probe's point (1, 2, 3) gives (11,
  // 22, 33). Taking the current transform by mistake would give other numbers.
  EXPECT_FLOAT_EQ(as_float(at + 2), 11.0f);
  EXPECT_FLOAT_EQ(as_float(at + 3), 22.0f);
  EXPECT_FLOAT_EQ(as_float(at + 4), 33.0f);
  EXPECT_EQ(got[at + 5], NO_BONES);
  EXPECT_EQ(got[at + 6], NO_TEXTURE);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(VgRecords, TrianglesStraddlingWordsReadBothWords) {
  // Triangle 1 starts at bit 24: bits 24-31 of word 0 and 0-15 of word 1.
  // Triangle 4 starts at bit 96, on word 3, and reads it alone.
  const std::vector<std::uint32_t> words = {0xAA000000u, 0x0000CCBBu, 0, 0x00332211u, 0xFFFFFFFFu};
  EXPECT_EQ(triangle_corners(words, 0, 1), (std::array<std::uint32_t, 3>{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(triangle_corners(words, 0, 4), (std::array<std::uint32_t, 3>{0x11, 0x22, 0x33}));
  // The offset counts words, not triangles: triangle 0 from word 3 is the same three bytes as
  // triangle 4 from word 0.
  EXPECT_EQ(triangle_corners(words, 3, 0), (std::array<std::uint32_t, 3>{0x11, 0x22, 0x33}));
  // From word 3, triangle 2 covers bytes 18 to 20 of a list that ends after byte 19. Its first two
  // corners are inside and the third is not, so the check must cover the last byte.
  EXPECT_THAT(render::testing::fatal_message([&] { triangle_corners(words, 3, 2); }),
              ::testing::HasSubstr("a triangle lies inside its words"));
}

TEST(VgRecords, NormalsDecodeOctahedrally) {
  struct Case {
    std::int8_t first, second;
    std::array<float, 3> normal;
  };
  const std::vector<Case> cases = {
      {0, 0, {0, 0, 1}}, {127, 0, {1, 0, 0}}, {0, -127, {0, -1, 0}}, {-127, 0, {-1, 0, 0}},
      {64, 63, {64.0f / 127, 63.0f / 127, 0}},  // on the fold: z 0
      {127, 127, {0, 0, -1}},                     // the far corner folds to -z
      {0, 127, {0, 1, 0}},                        // a zero counts as positive
  };
  for (const Case& c : cases) {
    PackedVertex v;
    // Each component goes through uint8 first, since widening -127 directly would set all the
    // upper bits and overwrite its neighbour. As a byte it is 0x81, so (0, -127) becomes
    // 0x81000000 in b.
    v.b = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c.first)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c.second)) << 8)
          << 16;
    auto want = c.normal;
    // The table holds some normals before normalisation, such as (64/127, 63/127, 0) with a length
    // of about 0.71, while decode_normal returns unit length.
    const float len = std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]);
    for (auto& w : want) w /= len;
    const auto got = decode_normal(v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-6f) << int(c.first) << " " << int(c.second);
  }
}

TEST(VgRecords, MaterialFlagsGiveInstanceFlags) {
  using namespace asset;
  struct Case {
    std::uint32_t material, instance;
  };
  // Tree and foliage count only together with sways: tree alone gives nothing, and fluttering
  // takes all three flags. The other three flags carry over one for one.
  const std::vector<Case> cases = {
      {MATERIAL_SWAYS | MATERIAL_TREE | MATERIAL_FOLIAGE, INSTANCE_SWAYS | INSTANCE_TREE | INSTANCE_FLUTTERS},
      {MATERIAL_SWAYS | MATERIAL_FOLIAGE, INSTANCE_SWAYS},
      {MATERIAL_TREE, 0},
      {MATERIAL_TWO_SIDED | MATERIAL_MASKED | MATERIAL_BLENDS, INSTANCE_TWO_SIDED | INSTANCE_MASKED | INSTANCE_BLENDS},
      {0, 0},
      {0xFFFF0000u, 0},  // the glow number is no flag
  };
  for (const Case& c : cases) EXPECT_EQ(instance_flags(c.material), c.instance) << c.material;
}

TEST(VgRecords, UvScaleCodesAndTextureInfo) {
  struct Case {
    float scale;
    std::uint32_t code;
  };
  // The code is 32768 plus 256 per doubling of the scale, so 2.0 gives 33024 and 2^127 gives 32768
  // + 127 * 256 = 65280. For 2^-140 the sum would be -3072, which is held at 0, the code that a
  // zero scale gets too.
  const std::vector<Case> cases = {{1.0f, 32768}, {2.0f, 33024}, {0.5f, 32512}, {std::ldexp(1.0f, -140), 0},
                                   {std::ldexp(1.0f, 127), 65280}, {0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(uv_scale_code(c.scale), c.code) << c.scale;

  Material m;
  m.texture_layer = 3;
  m.uv_scale = 2.0f;
  // The layer goes in the upper 16 bits and the scale code in the lower: 3 * 65536 + 33024.
  EXPECT_EQ(texture_info(m), 3u << 16 | 33024u);
  m.uv_scale = 0.0f;
  EXPECT_EQ(texture_info(m), NO_TEXTURE);
  // The scale is made valid again first, so that the negative layer alone is what yields
  // NO_TEXTURE.
  m.uv_scale = 1.0f;
  m.texture_layer = -1;
  EXPECT_EQ(texture_info(m), NO_TEXTURE);
}

}  // namespace
}  // namespace tarnwick::render::vg
