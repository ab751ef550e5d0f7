#include "tarnwick/render/testing/fixture_scene.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarnwick/builder/dag.h"
#include "tarnwick/builder/paging.h"
#include "tarnwick/render/testing/meshes.h"

namespace tarnwick::render::testing {

std::array<std::uint8_t, 16> solid_bc7(std::array<std::uint8_t, 4> rgba) {
  std::array<std::uint8_t, 16> block{};
  std::uint32_t bit = 0;
  const auto put = [&](std::uint32_t value, std::uint32_t bits) {
    for (std::uint32_t i = 0; i < bits; ++i, ++bit)
      if ((value >> i) & 1u) block[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  };
  put(1u << 6, 7);
  for (int c = 0; c < 4; ++c) {
    put(rgba[c] >> 1, 7);
    put(rgba[c] >> 1, 7);
  }
  put(rgba[0] & 1, 1);
  put(rgba[0] & 1, 1);
  return block;
}

namespace {

using namespace fixture;
using meshes::SourceMesh;

std::array<float, 16> matrix(const glm::mat4& m) {
  std::array<float, 16> out{};
  std::memcpy(out.data(), glm::value_ptr(m), sizeof out);
  return out;
}

asset::Material plain(glm::vec3 colour, float roughness, std::uint32_t flags = 0) {
  asset::Material m;
  m.base_color = {colour.r, colour.g, colour.b, 1.0f};
  m.roughness = roughness;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = -1;
  m.flags = flags;
  return m;
}

SourceMesh floor_mesh() {
  SourceMesh mesh;
  meshes::add_surface(mesh, meshes::Surface{
                                4,
                                4,
                                [](float u, float v) {
                                  return glm::vec3((2.0f * u - 1.0f) * FLOOR_HALF, 0.0f, (2.0f * v - 1.0f) * FLOOR_HALF);
                                },
                                [](float, float) { return glm::vec3(0.0f, 1.0f, 0.0f); },
                                [](float u, float v) { return glm::vec2(u, v); },
                            });
  return mesh;
}

// A trunk and a round crown, on its own axis.
SourceMesh tree_mesh() {
  return meshes::joined(meshes::column(0.15f, 1.8f, 8, 2),
                        meshes::moved(meshes::ball(0.9f, 10, 6, 0.05f), glm::vec3(0.0f, TREE_HEIGHT - 0.9f, 0.0f)));
}

// The bar on its foot, and one skin word per vertex: bone numbers in the low
// word, their weights in the high one, a byte each.
SourceMesh bar_mesh(std::vector<std::uint64_t>& skin) {
  SourceMesh mesh = meshes::moved(meshes::box(glm::vec3(BAR_HALF_WIDTH, 0.5f * BAR_HEIGHT, BAR_HALF_WIDTH), 4),
                                  glm::vec3(0.0f, 0.5f * BAR_HEIGHT, 0.0f));
  skin.clear();
  for (const meshes::SourceVertex& v : mesh.vertices) {
    const float y = v.position[1];
    if (std::fabs(y - BAR_JOINT) < 1e-4f) {
      skin.push_back(0x0100u | std::uint64_t{127u << 8 | 128u} << 32);
    } else {
      skin.push_back((y > BAR_JOINT ? 1u : 0u) | std::uint64_t{255u} << 32);
    }
  }
  return mesh;
}

// A joint whose matrix is its inverse bind and whose last floats are the
// sphere round what it moves.
asset::Joint joint(const char* name, std::int32_t parent, glm::vec3 at, glm::vec3 bind_origin, glm::vec3 centre,
                   float radius) {
  asset::Joint j;
  j.name = name;
  j.parent = parent;
  j.translation = {at.x, at.y, at.z};
  j.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  j.matrix = matrix(glm::translate(glm::mat4(1.0f), -bind_origin));
  j.scale = {centre.x, centre.y, centre.z};
  j.word = std::bit_cast<std::uint32_t>(radius);
  return j;
}

// The flame: 32 x 32 texels, eight blocks a side, each block one colour:
// a teardrop, round at its foot (v = 1) and pointed at its top (v = 0). Its
// colour map's alpha is how much it covers; its glow map is its light,
// yellow at its heart and red towards its edge and tip.
constexpr std::uint32_t FLAME_BLOCKS = 8;
using BlockPicture = std::vector<std::array<std::uint8_t, 4>>;  // rows top first

std::uint8_t unit_byte(float x) { return static_cast<std::uint8_t>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f)); }

// Its levels, largest first, down to 1 x 1 texels: each coarser level's
// block the mean of the four below it, one block from 4 texels down.
std::vector<asset::Bytes> chain(BlockPicture level) {
  std::vector<asset::Bytes> levels;
  for (std::uint32_t across = FLAME_BLOCKS; across >= 1; across /= 2) {
    asset::Bytes bytes;
    for (const auto& texel : level) {
      const auto block = solid_bc7(texel);
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    levels.push_back(bytes);
    if (across == 1) break;
    const std::uint32_t half = across / 2;
    BlockPicture coarser(std::size_t{half} * half);
    for (std::uint32_t y = 0; y < half; ++y)
      for (std::uint32_t x = 0; x < half; ++x)
        for (int c = 0; c < 4; ++c) {
          const auto at = [&](std::uint32_t i, std::uint32_t j) { return level[std::size_t{j} * across + i][c]; };
          const int sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
          coarser[std::size_t{y} * half + x][c] = static_cast<std::uint8_t>(sum / 4);
        }
    level = std::move(coarser);
  }
  // 4 x 4, 2 x 2 and 1 x 1 texels are each one whole block.
  levels.push_back(levels.back());
  levels.push_back(levels.back());
  return levels;
}

asset::CardImage flame() {
  BlockPicture colour, glow;
  for (std::uint32_t by = 0; by < FLAME_BLOCKS; ++by)
    for (std::uint32_t bx = 0; bx < FLAME_BLOCKS; ++bx) {
      const float u = (static_cast<float>(bx) + 0.5f) / FLAME_BLOCKS;
      const float v = (static_cast<float>(by) + 0.5f) / FLAME_BLOCKS;
      const float half_width = 0.42f * std::sin(3.14159265f * std::pow(v, 0.75f));
      const float off = std::fabs(u - 0.5f);
      const float cover = (half_width - off) / 0.12f;
      const float heart = std::clamp(1.0f - off / std::max(half_width, 0.01f), 0.0f, 1.0f) * v;
      colour.push_back({255, 255, 255, unit_byte(cover)});
      // sRGB bytes: orange at the edge, pale yellow at the heart, dark
      // where nothing burns.
      const float burn = std::clamp(cover, 0.0f, 1.0f);
      glow.push_back({unit_byte(burn), unit_byte(burn * (110.0f + 115.0f * heart) / 255.0f),
                      unit_byte(burn * (30.0f + 120.0f * heart) / 255.0f), 255});
    }
  asset::CardImage image;
  image.width = image.height = 4 * FLAME_BLOCKS;
  image.colour_levels = chain(colour);
  image.glow_levels = chain(glow);
  return image;
}

// A card of two triangles standing on its foot's middle, facing +z; the
// top of its picture (v = 0) up.
void add_card(asset::Cards& cards, std::array<float, 3> foot, std::array<float, 3> emissive) {
  const float x0 = foot[0] - 0.5f * CARD_WIDTH, x1 = foot[0] + 0.5f * CARD_WIDTH;
  const float y0 = foot[1], y1 = foot[1] + CARD_HEIGHT, z = foot[2];
  const asset::CardVertex bl{{x0, y0, z}, {0, 1}}, br{{x1, y0, z}, {1, 1}}, tr{{x1, y1, z}, {1, 0}},
      tl{{x0, y1, z}, {0, 0}};
  const auto first = static_cast<std::uint32_t>(cards.vertices.size());
  cards.vertices.insert(cards.vertices.end(), {bl, br, tr, bl, tr, tl});
  cards.cards.push_back(asset::Card{first, 6, 0, 1.0f, emissive});
}

}  // namespace

asset::SceneFile fixture_scene() {
  builder::BuildOptions options;
  options.single_level = 0;  // every level of detail
  builder::SceneInput input;
  std::vector<std::uint64_t> skin;
  const SourceMesh bar = bar_mesh(skin);
  input.meshes = {
      builder::dag::build_cluster_dag(floor_mesh(), std::nullopt, options),
      builder::dag::build_cluster_dag(meshes::grass_patch(GRASS_X, GRASS_Z, GRASS_HALF, 4, GRASS_HEIGHT), std::nullopt, options),
      builder::dag::build_cluster_dag(tree_mesh(), std::nullopt, options),
      builder::dag::build_cluster_dag(bar, std::span<const std::uint64_t>(skin), options),
  };
  input.materials = {
      plain({0.55f, 0.5f, 0.42f}, 0.9f),
      plain({0.25f, 0.55f, 0.15f}, 0.8f, asset::MATERIAL_SWAYS | asset::MATERIAL_FOLIAGE | asset::MATERIAL_TWO_SIDED),
      plain({0.3f, 0.45f, 0.2f}, 0.8f, asset::MATERIAL_SWAYS | asset::MATERIAL_TREE | asset::MATERIAL_FOLIAGE),
      plain({0.7f, 0.15f, 0.1f}, 0.5f),
  };
  const auto place = [&](std::uint32_t mesh, glm::vec3 at) {
    input.instances.push_back(asset::Instance{matrix(glm::translate(glm::mat4(1.0f), at)), mesh, mesh});
    input.collision_modes.push_back(static_cast<std::uint8_t>(builder::CollisionMode::None));
  };
  place(FLOOR, glm::vec3(0.0f));
  place(GRASS, glm::vec3(0.0f));
  place(TREE, glm::vec3(TREE_X, 0.0f, TREE_Z));
  place(BAR, glm::vec3(BAR_X, 0.0f, BAR_Z));

  // The bar's skeleton: the root at its foot, the upper bone from its joint.
  const float half = 0.5f * BAR_JOINT;
  const float radius = std::sqrt(half * half + 2.0f * BAR_HALF_WIDTH * BAR_HALF_WIDTH);
  input.other.skeletons = {asset::Skeleton{{
      joint("root", -1, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f, 0.5f * BAR_JOINT, 0.0f), radius),
      joint("upper", 0, glm::vec3(0.0f, BAR_JOINT, 0.0f), glm::vec3(0.0f, BAR_JOINT, 0.0f),
            glm::vec3(0.0f, 0.5f * (BAR_JOINT + BAR_HEIGHT), 0.0f), radius),
  }}};
  input.other.skins = {0};
  input.other.instance_skins = {asset::NO_SKIN, asset::NO_SKIN, asset::NO_SKIN, 0};

  add_card(input.other.cards, NEAR_CARD, {2.5f, 2.0f, 1.6f});
  add_card(input.other.cards, FAR_CARD, {1.6f, 1.5f, 1.4f});
  input.other.cards.images = {flame()};
  input.other.starting_view = asset::StartingView{EYE, 0.0f, PITCH};
  return builder::paging::lay_out_pages(input);
}

}  // namespace tarnwick::render::testing
