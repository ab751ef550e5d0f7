/*
 * Builds the sample scene from formulas: meshes, textures, materials, instances, lights and a
 * collision height field. sample_scene gathers them in a SceneInput, adds the gameplay texts and
 * hands it to lay_out_pages; town_scene swaps the gameplay files in the result. terrain_height is
 * the shared ground: the terrain mesh, the height field and the placed things take their heights
 * from it. Instances name meshes and materials by index, and the gameplay texts name instances by
 * number, so the order of adding matters.
 */
#include "tarnwick/render/testing/sample_scene.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "tarnwick/builder/dag.h"
#include "tarnwick/builder/paging.h"
#include "tarnwick/render/testing/meshes.h"
#include "tarnwick/vehicle/vehicle_spec.h"

namespace tarnwick::render::testing {

namespace sample {

// How far (x, z) lies from the loop's centre line, across the ground.
float from_track(float x, float z) {
  // Past either end the loop is a half circle round (0, end); between the ends it is two
  // straights. At an end itself both forms give the same distance, so the terrain has no step
  // there.
  if (z > TRACK_NEAR_END) return std::fabs(std::hypot(x, z - TRACK_NEAR_END) - TRACK_HALF_SPAN);
  if (z < TRACK_FAR_END) return std::fabs(std::hypot(x, z - TRACK_FAR_END) - TRACK_HALF_SPAN);
  return std::fabs(std::fabs(x) - TRACK_HALF_SPAN);
}

// Broad hills, and small bumps that fade out over the loop's graded bed
// (a truck at speed would leave the ground over them).
float terrain_height(float x, float z) {
  // 0 up to 5.5 m from the centre line, 1 from 11 m on, with a smoothstep between: 8.25 m gives t
  // = 0.5 and half the bumps. The broad hills cross the track at full size.
  const float t = std::clamp((from_track(x, z) - 5.5f) / 5.5f, 0.0f, 1.0f);
  const float rough = t * t * (3.0f - 2.0f * t);
  return 0.6f * std::sin(0.21f * x + 0.4f) * std::cos(0.17f * z) +
         rough * 0.25f * std::sin(0.53f * x) * std::sin(0.61f * z + 1.0f);
}

}  // namespace sample

namespace {

using builder::SourceMesh;
using builder::SourceVertex;
using namespace meshes;

constexpr float PI = std::numbers::pi_v<float>;

SourceMesh terrain(std::uint32_t quads) {
  SourceMesh mesh;
  const float half = sample::TERRAIN_HALF;
  auto world = [half](float u) { return (2.0f * u - 1.0f) * half; };
  add_surface(mesh, Surface{
                        quads,
                        quads,
                        [&](float u, float v) {
                          const float x = world(u), z = world(v);
                          return glm::vec3(x, sample::terrain_height(x, z), z);
                        },
                        [&](float u, float v) {
                          const float x = world(u), z = world(v), e = 0.05f;
                          // Central differences over 0.1 m. The normal of y = h(x, z) is (-dh/dx,
                          // 1, -dh/dz), here times 2e; add_surface brings it to unit length.
                          const float dx = sample::terrain_height(x + e, z) - sample::terrain_height(x - e, z);
                          const float dz = sample::terrain_height(x, z + e) - sample::terrain_height(x, z - e);
                          return glm::vec3(-dx, 2.0f * e, -dz);
                        },
                        // A texture repeat every five metres.
                        [&](float u, float v) { return glm::vec2(world(u), world(v)) / 5.0f + 8.0f; },
                    });
  return mesh;
}

// The truck's body over its wheels: a low box and a cab, in the truck's own
// frame (its front towards -z, its origin on the ground between its axles).
SourceMesh truck_body(std::uint32_t cells) {
  // Narrower than the wheels' track, so that the wheels show beside it.
  return joined(moved(box(glm::vec3(0.66f, 0.25f, 2.2f), cells), glm::vec3(0.0f, 0.75f, 0.0f)),
                moved(box(glm::vec3(0.6f, 0.3f, 0.85f), cells), glm::vec3(0.0f, 1.3f, -0.25f)));
}

// A wheel turning about x, its origin at its middle.
SourceMesh wheel(float radius, float width, std::uint32_t segments) {
  SourceMesh mesh;
  auto around = [](float u) { return glm::vec3(0.0f, std::cos(2.0f * PI * u), std::sin(2.0f * PI * u)); };
  add_surface(mesh, Surface{
                        segments,
                        1,
                        [=](float u, float v) { return around(u) * radius + glm::vec3((v - 0.5f) * width, 0.0f, 0.0f); },
                        [=](float u, float) { return around(u); },
                        [=](float u, float v) { return glm::vec2(4.0f * u, v); },
                    });
  for (const float side : {-1.0f, 1.0f}) {
    add_surface(mesh, Surface{
                          segments,
                          1,
                          [=](float u, float v) { return around(u) * radius * v + glm::vec3(side * 0.5f * width, 0.0f, 0.0f); },
                          [=](float, float) { return glm::vec3(side, 0.0f, 0.0f); },
                          [=](float u, float v) {
                            const glm::vec3 p = around(u) * v;
                            return glm::vec2(p.y, p.z) + 1.0f;
                          },
                      });
  }
  return mesh;
}

// ------------------------------------------------------------------ textures

std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  // Unsigned products wrap modulo 2^32 by definition, so the result is the same on every platform.
  // The shifts below mix high bits into the low ones, which the callers mask out for use.
  std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

// Smooth value noise in 0..1 that repeats every `period` cells.
float noise(float x, float y, std::uint32_t period, std::uint32_t seed) {
  const float fx = std::floor(x), fy = std::floor(y);
  const float tx = x - fx, ty = y - fy;
  const auto ix = static_cast<std::uint32_t>(static_cast<std::int64_t>(fx) % period);
  const auto iy = static_cast<std::uint32_t>(static_cast<std::int64_t>(fy) % period);
  auto corner = [&](std::uint32_t i, std::uint32_t j) {
    // Wrapped again because a neighbour may lie past the end: with period 32, cell 31 takes its
    // neighbour from cell 0, so opposite edges of the texture meet.
    return static_cast<float>(hash(i % period, j % period, seed) & 0xffff) / 65535.0f;
  };
  const float sx = tx * tx * (3.0f - 2.0f * tx), sy = ty * ty * (3.0f - 2.0f * ty);
  const float top = corner(ix, iy) + (corner(ix + 1, iy) - corner(ix, iy)) * sx;
  const float bottom = corner(ix, iy + 1) + (corner(ix + 1, iy + 1) - corner(ix, iy + 1)) * sx;
  return top + (bottom - top) * sy;
}

// Rounds to the nearest step, so 0.5 becomes 128, and clamps before narrowing: 1.2 gives 306,
// which would otherwise wrap to 50.
std::uint8_t byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value * 255.0f), 0L, 255L)); }

// One texture's finest level: colour, a height for the normal map, and the
// roughness factor, per texel.
struct Texel {
  glm::vec3 colour;
  float cavity;
  float height;
  float roughness;  // the factor, 0.5 = as the material says
};

asset::TextureLevels make_texture(std::uint32_t edge, const std::function<Texel(float u, float v)>& texel) {
  // Every level is averaged from these finest texels, not from the level before, so rounding to
  // bytes doesn't add up from level to level.
  std::vector<Texel> t(std::size_t{edge} * edge);
  for (std::uint32_t y = 0; y < edge; ++y)
    for (std::uint32_t x = 0; x < edge; ++x)
      t[std::size_t{y} * edge + x] = texel((static_cast<float>(x) + 0.5f) / static_cast<float>(edge),
                                           (static_cast<float>(y) + 0.5f) / static_cast<float>(edge));
  asset::TextureLevels levels;
  // An edge that is a power of two divides evenly at each level: 256 gives nine levels and 16
  // gives five. The loop ends because 1 / 2 is 0.
  for (std::uint32_t e = edge; e >= 1; e /= 2) {
    const std::uint32_t step = edge / e;
    asset::Bytes colour, normal, data;
    for (std::uint32_t y = 0; y < e; ++y) {
      for (std::uint32_t x = 0; x < e; ++x) {
        // Box-filtered from the finest level; the slope of the height over
        // one texel of this level gives the normal map's tilt.
        Texel sum{glm::vec3(0.0f), 0.0f, 0.0f, 0.0f};
        float dx = 0.0f, dy = 0.0f;
        for (std::uint32_t j = 0; j < step; ++j) {
          for (std::uint32_t i = 0; i < step; ++i) {
            const std::uint32_t fx = x * step + i, fy = y * step + j;
            const Texel& s = t[std::size_t{fy} * edge + fx];
            sum.colour += s.colour;
            sum.cavity += s.cavity;
            sum.roughness += s.roughness;
            // The neighbour wraps round at the edge, as the texture repeats. Along a row the
            // differences cancel down to last minus first, so the 1x1 level comes out flat but for
            // rounding.
            dx += t[std::size_t{fy} * edge + (fx + 1) % edge].height - s.height;
            dy += t[std::size_t{(fy + 1) % edge} * edge + fx].height - s.height;
          }
        }
        const float n = static_cast<float>(step * step);
        const glm::vec3 c = sum.colour / n;
        colour.insert(colour.end(), {byte(c.r), byte(c.g), byte(c.b), byte(sum.cavity / n)});
        // Neighbours in a finer texture lie closer and differ by less; the factor, 4 at an edge of
        // 256 and 0.25 at 16, makes up for it. A height rising with x takes the first byte below
        // the middle.
        const float slope = static_cast<float>(edge) / 64.0f;
        normal.insert(normal.end(), {byte(0.5f - 0.5f * std::clamp(dx / n * slope, -1.0f, 1.0f)),
                                     byte(0.5f - 0.5f * std::clamp(dy / n * slope, -1.0f, 1.0f))});
        data.insert(data.end(), {byte(sum.roughness / n), 255});
      }
    }
    levels.colour.push_back(std::move(colour));
    levels.normal.push_back(std::move(normal));
    levels.data.push_back(std::move(data));
  }
  return levels;
}

// Grass and earth.
Texel ground(float u, float v) {
  const float broad = noise(u * 4.0f, v * 4.0f, 4, 1);
  const float fine = noise(u * 32.0f, v * 32.0f, 32, 2);
  // With fine at 0.5, broad up to 0.35 is pure grass and from 0.75 pure earth; fine moves the mix
  // by up to 0.3 either way and frays the border.
  const float mix = std::clamp((broad - 0.35f) * 2.5f + (fine - 0.5f) * 0.6f, 0.0f, 1.0f);
  const glm::vec3 grass(0.30f, 0.45f, 0.16f), earth(0.48f, 0.36f, 0.24f);
  const glm::vec3 colour = (grass + (earth - grass) * mix) * (0.8f + 0.4f * fine);
  return Texel{colour, 1.0f, 0.5f * broad + 0.5f * fine, 0.5f + 0.1f * fine};
}

// Square stone tiles, four by four, with darker mortar between them.
Texel tiles(float u, float v) {
  const float gu = u * 4.0f, gv = v * 4.0f;
  // Distance to the nearest tile line, in tiles: gu = 2.25 gives min(0.25, 0.75) = 0.25. Mortar
  // takes 0.05 on each side of a line.
  const float eu = std::min(gu - std::floor(gu), std::ceil(gu) - gu);
  const float ev = std::min(gv - std::floor(gv), std::ceil(gv) - gv);
  const float edge = std::min(eu, ev);
  const bool mortar = edge < 0.05f;
  // Differs for each of the 16 tiles, as gu's whole part stays below 7; the hash turns it into a
  // tone from 0.75 to 1.
  const std::uint32_t tile = static_cast<std::uint32_t>(gu) + 7 * static_cast<std::uint32_t>(gv);
  const float tone = 0.75f + 0.25f * static_cast<float>(hash(tile, 3, 4) & 0xff) / 255.0f;
  const float grain = noise(u * 64.0f, v * 64.0f, 64, 5);
  const glm::vec3 stone = glm::vec3(0.62f, 0.60f, 0.56f) * tone * (0.9f + 0.2f * grain);
  const glm::vec3 colour = mortar ? glm::vec3(0.25f, 0.24f, 0.22f) : stone;
  return Texel{colour, mortar ? 0.6f : 1.0f, std::min(edge, 0.1f) * 4.0f + 0.05f * grain, mortar ? 0.8f : 0.4f};
}

std::array<float, 16> placed(glm::vec3 at, float yaw, float scale = 1.0f) {
  // glm multiplies on the right, so a vertex is scaled first, then turned about y, then moved. The
  // array runs column by column: diagonal at 0, 5 and 10, translation at 12 to 14.
  glm::mat4 m = glm::translate(glm::mat4(1.0f), at);
  m = glm::rotate(m, yaw, glm::vec3(0.0f, 1.0f, 0.0f));
  m = glm::scale(m, glm::vec3(scale));
  std::array<float, 16> out{};
  std::memcpy(out.data(), glm::value_ptr(m), sizeof out);
  return out;
}

glm::vec3 on_ground(float x, float z, float above = 0.0f) { return {x, sample::terrain_height(x, z) + above, z}; }

asset::Material material(glm::vec3 colour, float roughness, float metallic, std::int32_t texture_layer) {
  asset::Material m;
  m.base_color = {colour.r, colour.g, colour.b, 1.0f};
  m.roughness = roughness;
  m.metallic = metallic;
  m.uv_scale = 1.0f;
  m.normal_strength = 1.0f;
  m.texture_layer = texture_layer;
  return m;
}

}  // namespace

asset::SceneFile sample_scene(SampleSize size) {
  const bool full = size == SampleSize::Full;
  builder::BuildOptions options;
  options.single_level = 0;  // every level of detail

  builder::SceneInput input;
  // Indices into the array below, which must keep the same order.
  enum Mesh : std::uint32_t { Terrain, Ball, Box, Column, Rock, TruckBody, Wheel };
  const SourceMesh meshes[] = {
      terrain(full ? 64 : 12),
      ball(1.2f, full ? 48 : 12, full ? 24 : 6, 0.0f),
      box(glm::vec3(1.0f, 1.0f, 1.0f), full ? 8 : 1),
      column(sample::COLUMN_RADIUS, 5.0f, full ? 32 : 8, full ? 12 : 2),
      ball(0.5f, full ? 20 : 8, full ? 10 : 4, 0.12f),
      truck_body(full ? 4 : 1),
      wheel(0.34f, 0.26f, full ? 24 : 8),
  };
  for (const SourceMesh& mesh : meshes) input.meshes.push_back(builder::dag::build_cluster_dag(mesh, std::nullopt, options));

  // Indices into input.materials, in the same order. Texture layers 0 and 1 follow the order of
  // input.textures: ground, then tiles.
  enum Material : std::uint32_t { Grass, Stone, Paint, Brass, RockFace, TruckPaint, Rubber, Cloth };
  input.materials = {
      material(glm::vec3(1.0f), 0.9f, 0.0f, 0),
      material(glm::vec3(0.95f), 0.7f, 0.0f, 1),
      material(glm::vec3(0.75f, 0.12f, 0.08f), 0.35f, 0.0f, -1),
      material(glm::vec3(0.95f, 0.78f, 0.45f), 0.3f, 1.0f, -1),
      material(glm::vec3(0.7f, 0.66f, 0.6f), 0.85f, 0.0f, 1),
      material(glm::vec3(0.16f, 0.3f, 0.55f), 0.4f, 0.0f, -1),
      material(glm::vec3(0.05f, 0.05f, 0.05f), 0.9f, 0.0f, -1),
      material(glm::vec3(0.85f, 0.6f, 0.2f), 0.8f, 0.0f, -1),
  };

  // What collides: the terrain through its height field, the things on it
  // through hulls; the played pieces are the actors' own.
  auto instance = [&](Mesh mesh, Material material, std::array<float, 16> transform,
                      builder::CollisionMode collision = builder::CollisionMode::Hull) {
    // Both lists are filled together, so entry n of collision_modes belongs to instance n.
    input.instances.push_back(asset::Instance{transform, mesh, material});
    input.collision_modes.push_back(static_cast<std::uint8_t>(collision));
  };
  // Instance numbers follow from the order of these calls: terrain 0, ball 1, box 2, column 3,
  // rocks 4 to 8, truck body 9, wheels 10 to 13, driver 14, gate posts 15 and 16. gameplay() names
  // them by constants such as TRUCK_FIRST_INSTANCE, so an instance put in between shifts what the
  // actors own.
  instance(Terrain, Grass, placed(glm::vec3(0.0f), 0.0f), builder::CollisionMode::None);
  instance(Ball, Paint, placed(on_ground(-3.0f, -3.0f, 1.1f), 0.0f));
  instance(Box, Stone, placed(on_ground(3.2f, -4.5f, 0.95f), 0.5f));
  instance(Column, Brass, placed(on_ground(sample::COLUMN_X, sample::COLUMN_Z, -0.1f), 0.0f));
  const std::array<std::array<float, 3>, 5> rocks = {{
      {-1.0f, 0.5f, 0.8f}, {1.6f, -1.5f, 1.2f}, {-5.5f, -6.5f, 1.6f}, {5.5f, -1.0f, 0.7f}, {-2.0f, -11.0f, 2.0f}}};
  for (std::size_t i = 0; i < rocks.size(); ++i) {
    const auto [x, z, scale] = rocks[i];
    instance(Rock, RockFace, placed(on_ground(x, z, 0.2f * scale), static_cast<float>(i), scale));
  }

  // The truck where its actor starts, each wheel at its hub (the default
  // truck's axles), then its driver beside it, then the gate's posts.
  const glm::vec3 truck = on_ground(sample::TRUCK_X, sample::TRUCK_Z, 0.4f);
  instance(TruckBody, TruckPaint, placed(truck, 0.0f), builder::CollisionMode::None);
  const vehicle::VehicleSpec spec;
  // The truck's front is towards -z, so the front axle's distance is negated; each wheel stands
  // half the track from the middle.
  const std::array<glm::vec3, 4> hubs = {
      glm::vec3(-0.5f * spec.front.track, spec.front.radius, -spec.front.at),
      glm::vec3(0.5f * spec.front.track, spec.front.radius, -spec.front.at),
      glm::vec3(-0.5f * spec.rear.track, spec.rear.radius, spec.rear.at),
      glm::vec3(0.5f * spec.rear.track, spec.rear.radius, spec.rear.at)};
  for (const glm::vec3& hub : hubs) instance(Wheel, Rubber, placed(truck + hub, 0.0f), builder::CollisionMode::None);
  std::array<float, 16> driver = placed(on_ground(sample::TRUCK_X - 3.0f, sample::TRUCK_Z, 0.1f), 0.0f);
  // Overwriting the diagonal works only because the yaw is 0; with a turn it would hold part of
  // the rotation too. The mesh is 5 m high, and 5 * 0.36 = 1.8.
  driver[0] = driver[10] = 0.6f;  // a 0.27 m column 1.8 m high
  driver[5] = 0.36f;
  instance(Column, Cloth, driver, builder::CollisionMode::None);
  for (const float side : {-1.0f, 1.0f}) {
    const float x = -sample::TRACK_HALF_SPAN + side * sample::GATE_POST_OFFSET;
    instance(Column, Brass, placed(on_ground(x, sample::GATE_Z, -0.1f), 0.0f, 0.44f));
  }

  // The terrain's collision: its heights every 2 m.
  asset::HeightField field;
  // 41 samples make 40 steps of 2 m, so the field spans 80 m from -TERRAIN_HALF. It doesn't depend
  // on `size`, so a small scene has the same ground to collide with.
  field.columns = field.rows = 41;
  field.spacing_x = field.spacing_z = 2.0f;
  field.origin_x = field.origin_z = -sample::TERRAIN_HALF;
  // Rows run along z and columns along x, so sample (c, r) is heights[41 * r + c].
  for (std::uint32_t r = 0; r < field.rows; ++r)
    for (std::uint32_t c = 0; c < field.columns; ++c)
      field.heights.push_back(sample::terrain_height(field.origin_x + 2.0f * static_cast<float>(c),
                                                     field.origin_z + 2.0f * static_cast<float>(r)));
  input.height_field = std::move(field);
  input.gameplay_files = sample::gameplay();

  // Warm to the left by the ball, cool to the right by the box.
  const glm::vec3 warm = on_ground(-1.6f, -1.6f, 1.4f), cool = on_ground(1.8f, -3.2f, 1.2f);
  input.lights = {
      asset::Light{{warm.x, warm.y, warm.z}, 8.0f, {60.0f, 34.0f, 14.0f}, 0},
      asset::Light{{cool.x, cool.y, cool.z}, 8.0f, {12.0f, 26.0f, 60.0f}, 0},
  };

  const std::uint32_t edge = full ? 256 : 16;
  input.textures = {make_texture(edge, ground), make_texture(edge, tiles)};
  input.top_texture_size = edge;
  input.texture_flag = false;
  input.other.starting_view = asset::StartingView{{0.0f, 3.0f, 9.0f}, 0.0f, -0.12f};

  return builder::paging::lay_out_pages(input);
}

asset::SceneFile town_scene(SampleSize size) {
  // The meshes, instances and pages stay the sample scene's. town_gameplay() starts from
  // gameplay(), so replacing the list keeps those files and adds town.places.
  asset::SceneFile scene = sample_scene(size);
  scene.index.gameplay_files = sample::town_gameplay();
  return scene;
}

}  // namespace tarnwick::render::testing
