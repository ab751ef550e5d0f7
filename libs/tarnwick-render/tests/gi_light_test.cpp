// The GI radiance cache on the GPU: its code both ways, a sunlit floor that
// converges to the sun's term, the checkerboard of updates, and a lamp in a
// voxelized room whose light shadow maps hold the walls and keep its light
// inside them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gi_testing.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::gi {
namespace {

using namespace gi::testing;
using ::testing::IsEmpty;
using webgpu::gpu_testing::CapturedErrors;

TEST(GiLightGpu, TheRadianceCodeReadsBackOnEitherSide) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  const std::vector<glm::vec3> values = {{0.0f, 0.0f, 0.0f},   {1.0f, 0.5f, 0.25f}, {600.0f, 512.0f, 0.001f},
                                         {100.0f, 3.0f, 0.02f}, {-4.0f, 7.5f, 0.0f}};
  // The host's words go in; the GPU decodes them and encodes the values.
  std::vector<std::uint32_t> in;
  for (const glm::vec3& v : values) {
    const auto words = encode_radiance(v);
    in.insert(in.end(), {words[0], words[1], 0, 0});
    in.insert(in.end(), {glm::floatBitsToUint(v.x), glm::floatBitsToUint(v.y), glm::floatBitsToUint(v.z), 0});
  }
  const webgpu::Buffer input = render::testing::storage_with(context, std::as_bytes(std::span(in)));
  const webgpu::Buffer output = render::testing::storage_with(context, std::vector<std::byte>(in.size() * 4));
  std::string text = shaders::source("gi/radiance.wgsl");
  text += R"(
@group(0) @binding(0) var<storage, read> inputs: array<vec4u>;
@group(0) @binding(1) var<storage, read_write> outputs: array<vec4u>;
@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < arrayLength(&inputs) / 2u; i++) {
        let decoded = decode_radiance(inputs[2u * i].xy);
        outputs[2u * i] = vec4u(bitcast<vec3u>(decoded), 0u);
        outputs[2u * i + 1u] = vec4u(encode_radiance(bitcast<vec3f>(inputs[2u * i + 1u].xyz)), 0u, 0u);
    }
}
)";
  const std::array<WGPUBuffer, 2> buffers = {input.get(), output.get()};
  render::testing::run_probe(context, text, buffers);
  const auto out = render::testing::read_records<std::uint32_t>(context, output.get(), 0, in.size());
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const auto host_words = encode_radiance(values[i]);
    const glm::vec3 host = decode_radiance(host_words[0], host_words[1]);
    const glm::vec3 gpu(glm::uintBitsToFloat(out[8 * i]), glm::uintBitsToFloat(out[8 * i + 1]),
                        glm::uintBitsToFloat(out[8 * i + 2]));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(gpu[c], host[c], 1e-5f * host[c] + 1e-9f);
    // The same words, but for the last bit of a square root.
    for (int w = 0; w < 2; ++w) {
      const glm::vec2 a = glm::unpackUnorm2x16(out[8 * i + 4 + w]) * 65535.0f;
      const glm::vec2 b = glm::unpackUnorm2x16(host_words[w]) * 65535.0f;
      EXPECT_LE(glm::length(a - b), 1.5f);
    }
  }
  // Zero exactly, the cap at 512, below zero as zero.
  EXPECT_EQ(decode_radiance(encode_radiance({0, 0, 0})[0], encode_radiance({0, 0, 0})[1]), glm::vec3(0.0f));
  const glm::vec3 capped = decode_radiance(encode_radiance(values[2])[0], encode_radiance(values[2])[1]);
  EXPECT_FLOAT_EQ(capped.x, 512.0f);
  EXPECT_FLOAT_EQ(capped.y, 512.0f);
  EXPECT_FLOAT_EQ(decode_radiance(encode_radiance(values[4])[0], encode_radiance(values[4])[1]).x, 0.0f);
}

// A white floor under the sun, a black sky: each voxel's radiance goes to
// albedo / pi x the sun's irradiance x cos, refreshed on alternate updates.
TEST(GiLightGpu, ASunlitFloorConvergesToTheSunTermOnAlternateUpdates) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  const std::vector<vg::Material> materials = {plain_material({0.6f, 0.5f, 0.4f})};
  MiniScene mini;
  std::vector<Triangle> floor;
  add_face(floor, {glm::vec3(-5.07f, 0.13f, -5.11f), glm::vec3(4.93f, 0.13f, -5.11f), glm::vec3(4.93f, 0.13f, 4.89f),
                   glm::vec3(-5.07f, 0.13f, 4.89f)},
           {0, 1, 0});
  add_mesh(mini, floor, 0);
  const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  constexpr float ILLUMINANCE = 10.0f;
  GiRig rig(context, GiScene(context, mini, materials, {}), sun_frame(sun, ILLUMINANCE));
  const glm::ivec3 origin = volume::cell_of({0.0f, 0.5f, 0.0f}, 0.2f);
  rig.build_level(0, origin);
  const std::vector<std::uint32_t> words = rig.voxel_words(0);
  std::vector<std::uint32_t> floor_voxels;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    const glm::ivec3 c = voxel_coords(i);
    // Away from the floor's edges.
    if (occupied_word(words[3 * i]) && glm::distance(glm::vec2(c.x, c.z), glm::vec2(48.0f)) < 18.0f)
      floor_voxels.push_back(i);
  }
  ASSERT_GT(floor_voxels.size(), 500u);
  const auto radiance_of = [&](const std::vector<std::uint32_t>& r, std::uint32_t i) {
    const std::uint32_t slot = radiance_slot(voxel_coords(i), origin);
    return decode_radiance(r[2 * slot], r[2 * slot + 1]);
  };
  const auto parity = [&](std::uint32_t i, std::uint32_t frame) {
    const glm::ivec3 c = voxel_coords(i);
    return (static_cast<std::uint32_t>(c.x + c.y + c.z) + frame) % 2 == 0;
  };

  // Update 1 refreshes the voxels with x + y + z + 1 even; update 2 the others.
  rig.light(0, 1);
  const std::vector<std::uint32_t> first = rig.radiance_words(0);
  rig.light(0, 1);
  const std::vector<std::uint32_t> second = rig.radiance_words(0);
  for (const std::uint32_t i : floor_voxels) {
    const bool first_turn = parity(i, 1);
    EXPECT_EQ(radiance_of(first, i).r > 0.0f, first_turn) << i;
    EXPECT_GT(radiance_of(second, i).r, 0.0f) << i;
    if (first_turn) {
      EXPECT_EQ(radiance_of(second, i), radiance_of(first, i)) << i;
    }
  }

  rig.light(0, 58);
  const std::vector<std::uint32_t> settled = rig.radiance_words(0);
  const float cos = glm::dot(glm::vec3(0, 1, 0), sun);
  // A ray that runs out of steps skimming the floor brings back some of its
  // light, so single voxels may stand a little above the sun's term.
  glm::dvec3 ratio(0.0);
  for (const std::uint32_t i : floor_voxels) {
    const glm::vec3 albedo(glm::unpackUnorm4x8(words[3 * i]));
    const glm::vec3 want = albedo / 3.14159265f * ILLUMINANCE * cos;
    const glm::vec3 got = radiance_of(settled, i);
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 0.04f * want[c]) << "voxel " << i << " channel " << c;
    ratio += glm::dvec3(got / want);
  }
  ratio /= static_cast<double>(floor_voxels.size());
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(ratio[c], 1.0, 0.005) << "channel " << c;
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A floor and two walls standing clear of it under the sun, lit and written
// over one, three and eight driver threads: the radiance and the atlas slab
// are the same words however the passes' workgroups are dealt (a workgroup
// lit twice blends twice, one left out keeps its old value, one written
// nowhere leaves its texels empty). No voxel is touched by two faces, so
// the voxelization, whose writers race, leaves the same words every time.
// The slab the lit level's writes leave, near its surfaces only, is the one
// a whole write gives.
TEST(GiLightGpu, TheRadianceAndTheAtlasAreTheSameHoweverTheWorkgroupsAreDealt) {
  TARNWICK_REQUIRE_GPU(shared);
  CapturedErrors errors(shared);
  const std::vector<vg::Material> materials = {plain_material({0.6f, 0.5f, 0.4f}), plain_material({0.2f, 0.7f, 0.3f})};
  const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  const glm::ivec3 origin = volume::cell_of({0.0f, 0.5f, 0.0f}, 0.2f);
  struct Result {
    std::vector<std::uint32_t> radiance;
    std::vector<glm::vec4> atlas;
  };
  const auto lit_over = [&](std::uint32_t threads) {
    gpu::GpuContext context = render::testing::context_of(shared);
    context.cpu_threads = threads;
    MiniScene mini;
    std::vector<Triangle> floor;
    add_face(floor, {glm::vec3(-8.07f, 0.13f, -8.11f), glm::vec3(7.93f, 0.13f, -8.11f), glm::vec3(7.93f, 0.13f, 7.89f),
                     glm::vec3(-8.07f, 0.13f, 7.89f)},
             {0, 1, 0});
    add_mesh(mini, floor, 0);
    std::vector<Triangle> walls;
    add_face(walls, {glm::vec3(-3.1f, 1.1f, -2.3f), glm::vec3(2.9f, 1.1f, -2.3f), glm::vec3(2.9f, 4.7f, -2.3f),
                     glm::vec3(-3.1f, 4.7f, -2.3f)},
             {0, 0, 1});
    add_face(walls, {glm::vec3(4.3f, 0.9f, -1.1f), glm::vec3(4.3f, 0.9f, 5.2f), glm::vec3(4.3f, 3.9f, 5.2f),
                     glm::vec3(4.3f, 3.9f, -1.1f)},
             {-1, 0, 0});
    add_mesh(mini, walls, 1);
    GiRig rig(context, GiScene(context, mini, materials, {}), sun_frame(sun, 10.0f));
    rig.build_level(0, origin);
    rig.light(0, 3);
    Result result{rig.radiance_words(0), rig.atlas_slab(0)};
    rig.write_slab(0);
    const std::vector<glm::vec4> whole = rig.atlas_slab(0);
    EXPECT_EQ(whole.size(), result.atlas.size());
    std::size_t differ = 0, coloured = 0;
    for (std::size_t i = 0; i < std::min(whole.size(), result.atlas.size()); ++i) {
      differ += whole[i] != result.atlas[i];
      coloured += glm::vec3(whole[i]) != glm::vec3(0.0f);
    }
    EXPECT_EQ(differ, 0u) << "texels the writes near the surfaces left unlike a whole write";
    // The colours changed after the rebuild's write.
    EXPECT_GT(coloured, 5000u);
    return result;
  };
  const Result in_order = lit_over(1);
  std::size_t lit = 0;
  for (std::size_t i = 0; i < in_order.radiance.size(); i += 2) lit += in_order.radiance[i] != 0;
  ASSERT_GT(lit, 5000u);
  for (const std::uint32_t threads : {3u, 8u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Result dealt = lit_over(threads);
    ASSERT_EQ(dealt.radiance.size(), in_order.radiance.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < dealt.radiance.size(); ++i) differ += dealt.radiance[i] != in_order.radiance[i];
    EXPECT_EQ(differ, 0u) << "radiance words";
    ASSERT_EQ(dealt.atlas.size(), in_order.atlas.size());
    differ = 0;
    for (std::size_t i = 0; i < dealt.atlas.size(); ++i) differ += dealt.atlas[i] != in_order.atlas[i];
    EXPECT_EQ(differ, 0u) << "atlas texels";
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// A room of thick walls, open above, on a wide floor, with a lamp inside.
struct Room {
  static constexpr float FLOOR_Y = 0.13f;
  static constexpr float TOP = 2.47f;
  static constexpr float INNER_LOW = -2.03f, INNER_HIGH = 2.07f;
  static constexpr float THICK = 0.6f;
  static constexpr float RANGE = 6.0f;
  static constexpr glm::vec3 LAMP{0.11f, 1.23f, -0.07f};

  // Distance from the lamp along d to the walls' inner faces or the floor
  // inside, when that point lies at least `margin` from every edge; none
  // for a ray leaving through the open top or passing near an edge.
  static std::optional<float> inner_distance(glm::vec3 d, float margin) {
    float t = std::numeric_limits<float>::infinity();
    for (int axis : {0, 2}) {
      if (d[axis] == 0.0f) continue;
      const float wall = d[axis] > 0.0f ? INNER_HIGH : INNER_LOW;
      t = std::min(t, (wall - LAMP[axis]) / d[axis]);
    }
    if (d.y < 0.0f) t = std::min(t, (FLOOR_Y - LAMP.y) / d.y);
    const glm::vec3 p = LAMP + d * t;
    if (p.y > TOP - margin || p.y < FLOOR_Y - 1e-3f) return std::nullopt;
    // Away from the corners and the floor's edge along the walls.
    int near_edges = 0;
    for (float v : {p.x - INNER_LOW, INNER_HIGH - p.x, p.z - INNER_LOW, INNER_HIGH - p.z, p.y - FLOOR_Y})
      near_edges += v > 1e-3f && v < margin;
    if (near_edges > 0) return std::nullopt;
    return t;
  }
};

TEST(GiLightGpu, ALampsShadowMapsHoldItsWallsAndKeepItsLightInsideThem) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = render::testing::context_of(shared);
  CapturedErrors errors(shared);
  const std::vector<vg::Material> materials = {plain_material({0.5f, 0.5f, 0.5f})};
  MiniScene mini;
  std::vector<Triangle> floor;
  add_face(floor, {glm::vec3(-6.0f, Room::FLOOR_Y, -6.0f), glm::vec3(6.0f, Room::FLOOR_Y, -6.0f),
                   glm::vec3(6.0f, Room::FLOOR_Y, 6.0f), glm::vec3(-6.0f, Room::FLOOR_Y, 6.0f)},
           {0, 1, 0});
  add_mesh(mini, floor, 0);
  constexpr float L = Room::INNER_LOW, H = Room::INNER_HIGH, T = Room::THICK, Y = Room::FLOOR_Y;
  add_mesh(mini, box_triangles({L - T, Y, L - T}, {L, Room::TOP, H + T}), 0);  // west
  add_mesh(mini, box_triangles({H, Y, L - T}, {H + T, Room::TOP, H + T}), 0);  // east
  add_mesh(mini, box_triangles({L, Y, L - T}, {H, Room::TOP, L}), 0);          // north
  add_mesh(mini, box_triangles({L, Y, H}, {H, Room::TOP, H + T}), 0);          // south
  const std::vector<vg::Light> lights = {point_light(Room::LAMP, Room::RANGE, glm::vec3(20.0f))};
  GiRig rig(context, GiScene(context, mini, materials, lights), sun_frame({0, 1, 0}, 0.0f));
  const glm::ivec3 origin = volume::cell_of({0.0f, 1.0f, 0.0f}, 0.2f);
  rig.build_level(0, origin);
  rig.trace_light_shadows();

  WGPUTextureViewDescriptor layer = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  layer.dimension = WGPUTextureViewDimension_2D;
  layer.arrayLayerCount = 1;
  const auto layer_view =
      webgpu::TextureView::adopt(wgpuTextureCreateView(rig.light_shadows().texture.get(), &layer));
  const auto map = render::testing::read_texels(context, layer_view.get(), render::testing::TexelKind::Float2D,
                                                glm::uvec3(lighting::LIGHT_SHADOW_SIZE, lighting::LIGHT_SHADOW_SIZE, 1));
  ASSERT_EQ(map.size(), std::size_t{64} * 64);
  int walls = 0, open = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const glm::vec3 d = lighting::oct_decode((glm::vec2(x, y) + 0.5f) / 64.0f * 2.0f - 1.0f);
      const float reach = map[y * 64 + x].x;
      SCOPED_TRACE(::testing::Message() << "texel " << x << ", " << y);
      if (const auto t = Room::inner_distance(d, 0.6f)) {
        EXPECT_NEAR(reach, *t, 2.0f * 0.2f);
        ++walls;
      } else if (d.y > 0.0f) {
        // Out through the top, well clear of the walls' tops.
        const float t_top = (Room::TOP - Room::LAMP.y) / d.y;
        const glm::vec3 p = Room::LAMP + d * t_top;
        if (std::min({p.x - L, H - p.x, p.z - L, H - p.z}) > 0.6f) {
          EXPECT_EQ(reach, Room::RANGE);
          ++open;
        }
      }
    }
  }
  EXPECT_GT(walls, 500);
  EXPECT_GT(open, 100);

  // The floor's voxels inside the room, and outside beyond the wall within
  // the lamp's range, against the light the lamp would give them unshadowed.
  rig.light(0, 16, true);
  const std::vector<std::uint32_t> words = rig.voxel_words(0);
  const std::vector<std::uint32_t> radiance = rig.radiance_words(0);
  const glm::vec3 corner = glm::vec3(origin) * 0.2f;
  double inside = 0.0, inside_open = 0.0, outside = 0.0, outside_open = 0.0;
  int outside_count = 0;
  for (std::uint32_t i = 0; i < LEVEL_VOXELS; ++i) {
    if (!occupied_word(words[3 * i])) continue;
    const glm::ivec3 c = voxel_coords(i);
    const glm::vec3 centre = corner + (glm::vec3(c) + 0.5f) * 0.2f;
    if (std::abs(centre.y - Y) > 0.15f) continue;
    const std::uint32_t slot = radiance_slot(c, origin);
    const float r = decode_radiance(radiance[2 * slot], radiance[2 * slot + 1]).r;
    // The lamp's direct light as the voxel light takes it, from 1.5 voxels up.
    const glm::vec3 to_lamp = Room::LAMP - (centre + glm::vec3(0.0f, 0.3f, 0.0f));
    const float d = glm::length(to_lamp);
    if (d >= Room::RANGE) continue;
    const float falloff = std::pow(std::clamp(1.0f - std::pow(d / Room::RANGE, 4.0f), 0.0f, 1.0f), 2.0f) /
                          std::max(d * d, 0.25f);
    const float open = 0.5f / 3.14159265f * 20.0f * falloff * to_lamp.y / d;
    const float from_wall = std::max(std::max(L - centre.x, centre.x - H), std::max(L - centre.z, centre.z - H));
    if (from_wall < -0.4f) {
      inside += r, inside_open += open;
    } else if (from_wall > T + 0.4f) {
      outside += r, outside_open += open, ++outside_count;
    }
  }
  ASSERT_GT(outside_count, 100);
  EXPECT_GT(inside, 0.9 * inside_open) << "the lamp lights its room";
  EXPECT_LT(outside, 0.05 * outside_open) << "and not the ground beyond its walls";
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::gi
