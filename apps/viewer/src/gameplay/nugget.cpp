/*
 * Turns a 32-bit seed into a nugget's mesh and materials, and prepares a scene with a fixed set of
 * slots to hold such nuggets. A subdivided sphere becomes one cluster DAG whose distinct
 * directions are kept. Each seed pushes these directions out to its own surface, and the results
 * are spread over the DAG's vertex list. The slot scene holds one copy of that DAG per slot and
 * records which page bytes hold which of its vertices. Joining adds it to another scene and stores
 * the records, renumbered, as a text table. Mesh and table index the same vertex list, so both
 * must come from the same base.
 */
#include "nugget.h"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "gold.h"
#include "tarnwick/asset/join.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/saturate.h"
#include "tarnwick/builder/paging.h"
#include "tarnwick/text/lines.h"

namespace tarnwick::viewer::gameplay::nugget {

namespace {


// The slot grid's and the shape's hash of a seed and a key.
float h(std::uint32_t seed, std::uint32_t key) { return gold::seed_hash(seed, key); }

// A NaN comes out as 0, because fmax returns its other argument.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }
// Smoothstep: 0 to 1 with flat ends. It holds only for t in [0, 1], so callers clamp first.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// v made unit length, or the fallback when it has no usable length.
glm::vec3 unit_or(glm::vec3 v, glm::vec3 fallback) {
  // Written as a negated test so that a NaN length also takes the fallback.
  const float length = std::sqrt(glm::dot(v, v));
  if (!(length > 0.0f) || !std::isfinite(length)) return fallback;
  return v / length;
}

// Mixes a lattice key into a number in [0, 1). Both shifted parts fit in 24 bits, so the
// conversion to float is exact and the result never rounds up to 1.
float lattice(std::uint32_t x) {
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  return static_cast<float>((x >> 8) ^ (x >> 23)) * 0x1p-24f;
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

// The rotation by an angle about an axis. The axis must have unit length, or the quaternion would
// not.
glm::quat about(glm::vec3 axis, float angle) {
  const float half = angle * 0.5f;
  const glm::vec3 v = axis * std::sin(half);
  return glm::quat(std::cos(half), v.x, v.y, v.z);
}

// Uses the slots' own grid, not the one the base DAG was quantised on; slot_scene gives every slot
// mesh the same origin and step. pack_slot_vertex relies on the result fitting in 16 bits.
std::uint32_t slot_coordinate(float c) { return builder::dag::grid_coordinate(c, SLOT_ORIGIN, SLOT_STEP, 65535); }

// A share as 16 bits: 0.5 gives 32767.5, rounded to 32768. The clamp also turns NaN into 0, which
// keeps the cast defined.
std::uint32_t share_channel(float share) {
  return static_cast<std::uint32_t>(std::round(clamp01(share) * 65535.0f));
}

asset::Material plain_material(std::array<float, 3> colour, std::uint32_t flags, float roughness, float metallic) {
  asset::Material m;
  m.base_color = {colour[0], colour[1], colour[2], 1.0f};
  m.emissive = {0.0f, 0.0f, 0.0f};
  m.flags = flags;
  m.roughness = roughness;
  m.metallic = metallic;
  m.uv_scale = 1.0f;
  m.normal_strength = 0.0f;
  m.texture_layer = -1;
  m.macro_variation = 0.0f;
  m.texture_tier = 0;
  m.texture_slot = 0;
  return m;
}

// T and S satisfy T * T + S * S = 1, so the icosahedron's vertices already lie on the unit sphere.
constexpr float T = 0.5257311f, S = 0.8506508f;
constexpr std::array<std::array<float, 3>, 12> ICOSAHEDRON_VERTICES = {{
    {-T, S, 0}, {T, S, 0}, {-T, -S, 0}, {T, -S, 0}, {0, -T, S}, {0, T, S},
    {0, -T, -S}, {0, T, -S}, {S, 0, -T}, {S, 0, T}, {-S, 0, -T}, {-S, 0, T},
}};

// Twenty triangles, wound counter-clockwise seen from outside; the subdivision keeps that winding.
constexpr std::array<std::uint32_t, 60> ICOSAHEDRON_TRIANGLES = {
    0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7, 6, 7, 1, 8,
    3, 9,  4, 3, 4, 2, 3, 2, 6, 3, 6, 8,  3, 8,  9,  4, 9, 5, 2, 4,  11, 6,  2,  10, 8,  6, 7, 9, 8, 1};

// The materials every slot starts with, before it shows a nugget.
const std::array<asset::Material, 3> RESTING_MATERIALS = {
    plain_material({0.9126192f, 0.43952876f, 0.09267077f}, asset::MATERIAL_BLENDS, 0.49349892f, 1.0f),
    plain_material({0.3560439f, 0.13634308f, 0.03768472f}, 0, 0.85f, 0.3f),
    plain_material({0.62209105f, 0.44548377f, 0.3158327f}, 0, 0.55975664f, 0.0f),
};

// Every slot's runs are sorted, then runs that follow each other both in
// the page and in the DAG's vertex list become one.
void merge_runs(std::vector<SlotWrite>& runs) {
  // Sorting by page and then offset puts runs that can be joined next to each other, so one pass
  // over the list is enough.
  std::sort(runs.begin(), runs.end(), [](const SlotWrite& a, const SlotWrite& b) {
    return std::tie(a.page, a.offset, a.first, a.count) < std::tie(b.page, b.offset, b.first, b.count);
  });
  std::vector<SlotWrite> merged;
  for (const SlotWrite& run : runs) {
    if (!merged.empty()) {
      // A vertex takes 12 bytes. A run at offset 1200 with first 100 and count 50 ends at byte
      // 1800 and vertex 150, so a run at 1800 with first 150 joins it. Both must continue:
      // touching bytes with unrelated vertices stay apart. The sums are 64-bit so that they cannot
      // wrap.
      SlotWrite& last = merged.back();
      if (run.page == last.page && std::uint64_t{run.offset} == std::uint64_t{last.offset} + std::uint64_t{last.count} * 12 &&
          std::uint64_t{run.first} == std::uint64_t{last.first} + last.count) {
        last.count += run.count;
        continue;
      }
    }
    merged.push_back(run);
  }
  runs = std::move(merged);
}

template <typename Join>
Expected<void, std::string> join_slots(std::vector<asset::GameplayFile>& files, std::uint32_t root_pages,
                                       const Join& join) {
  // The table can only be written after the join, which yields the instance and material bases. If
  // the join fails, its message is returned and no table is written.
  SlotScene slots = slot_scene();
  auto bases = join(std::move(slots.scene));
  if (!bases) return unexpected(bases.error().message());
  write_slot_table(files, slots.slots, bases->instance_base, bases->material_base, root_pages);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the base

builder::SourceMesh sphere_mesh() {
  // Each level splits every triangle into four: 12 points and 20 triangles become 42 and 80 after
  // one level.
  std::vector<glm::vec3> points;
  for (const auto& v : ICOSAHEDRON_VERTICES) points.emplace_back(v[0], v[1], v[2]);
  std::vector<std::uint32_t> triangles(ICOSAHEDRON_TRIANGLES.begin(), ICOSAHEDRON_TRIANGLES.end());
  for (std::uint32_t level = 0; level < SUBDIVISIONS; ++level) {
    // Two triangles share each edge, from opposite directions. The ordered key gives both the same
    // midpoint, so the sphere stays closed without duplicate points.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> midpoints;
    const auto midpoint = [&](std::uint32_t a, std::uint32_t b) {
      const auto key = std::minmax(a, b);
      const auto [it, made] = midpoints.try_emplace({key.first, key.second}, static_cast<std::uint32_t>(points.size()));
      if (made) {
        const glm::vec3 mean = (points[a] + points[b]) * 0.5f;
        // Pushes the midpoint out to the unit sphere. Its index was taken from points.size() just
        // before, so exactly one point must be added here for each new key.
        points.push_back(mean / std::sqrt(glm::dot(mean, mean)));
      }
      return it->second;
    };
    std::vector<std::uint32_t> finer;
    finer.reserve(triangles.size() * 4);
    for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
      const std::uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
      const std::uint32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
      // Three corner triangles and the middle one, all wound like the triangle they replace.
      finer.insert(finer.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
    }
    triangles = std::move(finer);
  }
  builder::SourceMesh mesh;
  mesh.vertices.reserve(points.size());
  for (const glm::vec3& p : points) {
    builder::SourceVertex v;
    // The uv is a flat projection along y, mapping -1..1 to 0..1. Upper and lower points may share
    // one.
    v.uv = {p.x / 2.0f + 0.5f, p.z / 2.0f + 0.5f};
    v.position = {p.x * GENERIC_RADIUS, p.y * GENERIC_RADIUS, p.z * GENERIC_RADIUS};
    v.normal = {p.x, p.y, p.z};
    mesh.vertices.push_back(v);
  }
  mesh.indices = std::move(triangles);
  return mesh;
}

NuggetBase build_nugget_base() {
  // Builds the DAG over the generic sphere, then finds its distinct vertex positions. Clusters
  // hold copies of the same position, so the costly surface function runs once per direction and
  // corner_direction maps every DAG vertex to its direction.
  builder::BuildOptions options;
  options.max_triangles = 128;
  options.max_vertices = 255;
  options.max_kept_ratio = 0.85f;
  options.target_ratio = 0.5f;
  options.single_level = 1;
  NuggetBase base;
  base.dag = builder::dag::build_cluster_dag(sphere_mesh(), std::nullopt, options);
  std::unordered_map<std::uint64_t, std::uint32_t> seen;
  base.corner_direction.reserve(base.dag.vertices.size());
  for (const asset::PackedVertex& v : base.dag.vertices) {
    // The three quantised coordinates side by side, 16 bits each; copies of a vertex in different
    // clusters give the same key.
    const std::uint64_t key = std::uint64_t{v.x()} | std::uint64_t{v.y()} << 16 | std::uint64_t{v.z()} << 32;
    const auto [it, fresh] = seen.try_emplace(key, static_cast<std::uint32_t>(base.directions.size()));
    if (fresh) {
      const auto& o = base.dag.quant_origin;
      const float step = base.dag.quant_step;
      const glm::vec3 decoded(o[0] + step * static_cast<float>(v.x()), o[1] + step * static_cast<float>(v.y()),
                              o[2] + step * static_cast<float>(v.z()));
      // The direction comes from the quantised position, not the original point. A position at the
      // centre has no direction and falls back to straight up.
      base.directions.push_back(unit_or(decoded, {0.0f, 1.0f, 0.0f}));
    }
    base.corner_direction.push_back(it->second);
  }
  return base;
}

const NuggetBase& NuggetBaseCell::get() {
  // Later callers wait until the first has built the base. Isolation keeps the building thread,
  // while it waits for its own parallel work, from picking up an outer task that calls get() again
  // and would block on the flag this thread holds.
  std::call_once(once_, [this] {
    tbb::this_task_arena::isolate([this] { base_.emplace(build_nugget_base()); });
    builds_.fetch_add(1);
  });
  return *base_;
}

const NuggetBase& nugget_base() {
  // One cell for the whole process, so all callers without a base of their own share the same DAG
  // and vertex order.
  static NuggetBaseCell cell;
  return cell.get();
}

// ---------------------------------------------------------------- one nugget

NuggetParams NuggetParams::from_seed(std::uint32_t seed) {
  NuggetParams p;
  p.shape = gold::NuggetShape::from_seed(seed).values;
  p.seed = seed;
  // The last shape value scales both bumps and ridges, so a seed with a low one is smooth all
  // over. Each other quantity has its own key and varies independently.
  const float s9 = p.shape[8];
  p.bump = s9 * (0.2f + 0.4f * h(seed, 0x01BCCA56u));
  p.freq_lumps = 0.9f + 0.9f * h(seed, 0x87A894C1u);
  p.ridge = s9 * (0.1f + 0.2f * h(seed, 0x0D945F2Cu));
  p.freq_ridges = 1.6f + 1.3f * h(seed, 0x93802997u);
  p.pit = 0.05f + 0.1f * h(seed, 0x196BF402u);
  p.freq_pits = 2.4f + 1.2f * h(seed, 0x9F57BE6Du);
  p.clay = 0.45f + h(seed, 0x254388D8u);
  p.patch_level = 0.62f - 0.17f * h(seed, 0xAB2F5343u);
  p.vein_width = 0.06f + 0.07f * h(seed, 0x311B1DAEu);
  // Splits seeds 42, 30, 16 and 12 percent over kinds 0 to 3; k = 0.5 gives kind 1. slot_materials
  // draws the same key and repeats the band of kind 2, so change both together.
  const float k = h(seed, 0xC686E228u);
  p.kind = k < 0.42f ? 0 : k < 0.72f ? 1 : k < 0.88f ? 2 : 3;
  return p;
}

float fbm(glm::vec3 q, std::uint32_t octaves, std::uint32_t seed) {
  // Sums octaves of value noise, each with half the amplitude of the one before, and divides by
  // the total weight (1.75 for three octaves), which keeps the result between about 0 and 1. At
  // least one octave is needed, or this divides 0 by 0.
  float amplitude = 1.0f, total = 0.0f, weight = 0.0f;
  std::uint32_t hash = seed * 0x9E3779B1u;
  for (std::uint32_t octave = 0; octave < octaves; ++octave) {
    const glm::vec3 fl(std::floor(q.x), std::floor(q.y), std::floor(q.z));
    // Wrapping corner arithmetic on the saturated lattice cell.
    const auto ix = static_cast<std::uint32_t>(saturating_cast<std::int32_t>(fl.x));
    const auto iy = static_cast<std::uint32_t>(saturating_cast<std::int32_t>(fl.y));
    const auto iz = static_cast<std::uint32_t>(saturating_cast<std::int32_t>(fl.z));
    const glm::vec3 f = q - fl;
    // Smoothstep weights make the noise's slope vanish at cell borders, so no creases show along
    // the lattice.
    const glm::vec3 w = f * f * (3.0f - 2.0f * f);
    const auto corner = [&](std::uint32_t dx, std::uint32_t dy, std::uint32_t dz) {
      return lattice(((ix + dx) * 0x8DA6B343u) ^ ((iy + dy) * 0xD8163841u) ^ (((iz + dz) * 0xCB1AB31Fu) ^ hash));
    };
    const float x00 = lerp(corner(0, 0, 0), corner(1, 0, 0), w.x);
    const float x10 = lerp(corner(0, 1, 0), corner(1, 1, 0), w.x);
    const float x01 = lerp(corner(0, 0, 1), corner(1, 0, 1), w.x);
    const float x11 = lerp(corner(0, 1, 1), corner(1, 1, 1), w.x);
    const float value = lerp(lerp(x00, x10, w.y), lerp(x01, x11, w.y), w.z);
    total += value * amplitude;
    weight += amplitude;
    amplitude *= 0.5f;
    // The factor just off 2, the shift and the new hash keep the octaves' lattices from lining up
    // and repeating the same values.
    q = q * 2.03f + 17.3f;
    hash += 0x360D5A3Fu;
  }
  return total / weight;
}

SurfacePoint surface_point(const NuggetParams& P, glm::vec3 p) {
  // Maps a unit direction to a point on the nugget: a tapered ellipsoid, displaced by noise along
  // its normal, then bent and twisted. It depends on nothing but its arguments, so slot_mesh can
  // sample neighbouring directions to find a normal.
  const std::uint32_t seed = P.seed;
  const float length = P.shape[0], height = P.shape[1], width = P.shape[2];
  const float s4 = P.shape[3], s5 = P.shape[4], s6 = P.shape[5], s7 = P.shape[6], s8 = P.shape[7];
  const glm::vec3 o = 61.0f * glm::vec3(h(seed, 0x3CF2B284u), h(seed, 0xC2DE7CEFu), h(seed, 0x48CA475Au));

  // Scales the cross-section along the length: s4 makes one end thicker, s5 pinches the middle by
  // up to its full value at p.x = 0. The floor keeps the section from collapsing, which would also
  // break the divisions below. This T hides the icosahedron constant.
  const float T = std::max((1.0f + s4 * p.x) * (1.0f - s5 * (1.0f - p.x * p.x)), 0.22f);
  const glm::vec3 E(p.x * length, p.y * T * height, p.z * T * width);
  // The ellipsoid's normal with the taper treated as constant, so only approximate where the
  // section changes quickly.
  const glm::vec3 n = unit_or(glm::vec3(p.x / length, p.y / (T * height), p.z / (T * width)), p);
  // Ties displacement to the thinnest half-extent. Unless the 0.15 floor applies, the deepest dent
  // is 0.7 * 0.85 = 0.595 of it, so a flat nugget is not pushed through its own centre.
  const float r = std::clamp(0.85f * std::min({length, T * height, T * width}), 0.15f, 1.0f);
  // Lowers the groove and pit frequencies on long nuggets: a length of 2 gives 0.8.
  const float F = std::min(1.6f / length, 1.0f);

  const float lumps = fbm(E * P.freq_lumps + o, 3, seed ^ 0x51u);
  const float grooves = fbm(E * P.freq_ridges * F + o, 2, seed ^ 0x52u);
  // Zero along the lines where the noise crosses 0.5. These lines become grooves in the
  // displacement and collect clay further down.
  const float a = std::fabs(2.0f * grooves - 1.0f);
  const float pitting = fbm(E * P.freq_pits * F + o, 2, seed ^ 0x53u);
  // Pits start where the noise passes 0.56 and are full at 0.70; 0.63 gives one half.
  const float pits = smooth(clamp01((pitting - 0.56f) / 0.14f));
  const float patches = fbm(E * 1.7f + o, 3, seed ^ 0x54u);

  const float d = std::clamp(2.0f * P.bump * (lumps - 0.5f) + P.ridge * (a - 0.35f) - P.pit * pits, -0.7f, 0.9f);

  float rock = 0.0f;
  // Kinds 1 and 2 share this pattern and differ in their rock material. Kind 0 matches neither
  // branch and has no rock.
  if (P.kind == 1 || P.kind == 2) {
    rock = smooth(clamp01((patches + 0.12f * pits - (P.patch_level - 0.07f)) / 0.14f));
  } else if (P.kind == 3) {
    const float veins = fbm(E * 2.6f + o, 2, seed ^ 0x55u);
    const float w = P.vein_width;
    const float vein = smooth(clamp01((veins - 0.6f) / 0.06f));
    // Despite its name this is 1 inside a thin band around patches = 0.5 and 0 away from it. With
    // w = 0.1 it is 1 up to 0.05 from the middle and 0 from 0.1 on. Kind 3 is thus rock, with gold
    // in these bands and in the veins.
    const float outside = 1.0f - smooth(clamp01((std::fabs(patches - 0.5f) - w / 2.0f) / (w / 2.0f)));
    // fmax passes over a second term that is not a number.
    rock = 1.0f - std::fmax(vein, outside);
  }

  // Halved because length, height and width act as half-extents above: a length of 1 then spans
  // -0.5 to 0.5 before displacement.
  const glm::vec3 Q = (E + n * d * r) / 2.0f;
  // Position along the length, about -1 to 1 and clamped for points the displacement pushed past
  // the ends. All three angles grow with it, so the middle stays put while the ends turn in
  // opposite directions. The rightmost rotation, the twist about x, applies first.
  const float s = std::clamp(Q.x / (length / 2.0f), -1.2f, 1.2f);
  const glm::quat turn =
      about({0.0f, 1.0f, 0.0f}, s6 * s) * about({0.0f, 0.0f, 1.0f}, s8 * s) * about({1.0f, 0.0f, 0.0f}, s7 * s);
  glm::vec3 R = turn * Q;
  const float squared = glm::dot(R, R);
  // Pulls far points back to the limit along their own direction, so every seed stays within the
  // same radius.
  if (squared > LARGEST_RADIUS * LARGEST_RADIUS) R = R * LARGEST_RADIUS / std::sqrt(squared);

  const float soil = fbm(E * 1.9f + o, 2, seed ^ 0x56u);
  // Clay gathers in grooves, from a = 0.28 down to full at 0.06, and in pits. The soil noise thins
  // it in places, but never below 35 percent.
  const float clay = clamp01(P.clay * (0.9f * smooth(clamp01((0.28f - a) / 0.22f)) + pits) *
                             (0.35f + 0.65f * smooth(clamp01((soil - 0.38f) / 0.2f))));
  return SurfacePoint{R, clay, rock};
}

std::array<asset::Material, 3> slot_materials(std::uint32_t seed) {
  // Gold: brighter or darker, redder or greener.
  const float v = 0.82f + 0.18f * h(seed, 0xFE14651Du);
  // Half of the seeds raise green and blue, the other half lower them. At v = 1, o = 0.25 gives
  // green 0.69 and blue 0.235, while o = 0.75 gives 0.53 and 0.105.
  const float o = h(seed, 0x78289AB2u);
  float q, a, b;
  if (o < 0.5f) {
    q = 2.0f * o;
    a = 0.25f;
    b = 0.18f;
  } else {
    q = 2.0f * (o - 0.5f);
    a = -0.01f;
    b = -0.14f;
  }
  const std::array<float, 3> gold = {v, v * (0.6f + q * b), v * (0.11f + q * a)};
  const asset::Material gold_material =
      plain_material(gold, asset::MATERIAL_BLENDS, 0.3f + 0.2f * h(seed, 0x219B239Fu), 1.0f);

  // Clay, a little gilded.
  const float c = h(seed, 0x84002F88u);
  const float e0 = h(seed, 0x09EBF9F3u);
  // The cube keeps most seeds near the plain clay colour: a draw of 0.5 moves it only 0.125 of the
  // way.
  const float e = e0 * e0 * e0;
  const float d0 = 0.3f - 0.18f * c, d1 = 0.1f - 0.03f * c;
  const float f0 = d0 + e * (0.04f - d0), f1 = d1 + e * (0.03f - d1);
  const float c3 = 0.03f + 0.01f * c;
  const float f3 = c3 + e * (0.03f - c3);
  const asset::Material clay_material = plain_material(
      {f0 + 0.12f * (gold[0] - f0), f1 + 0.12f * (gold[1] - f1), f3 + 0.12f * (gold[2] - f3)}, 0, 0.85f, 0.3f);

  // Rock: dark on the dark-patched kind, else quartz-like.
  const float k = h(seed, 0xC686E228u);
  const float g = h(seed, 0x8FD7C45Eu);
  asset::Material rock_material;
  // The same band of the same draw that makes kind 2 in NuggetParams::from_seed.
  if (k >= 0.72f && k < 0.88f) {
    rock_material = plain_material({0.045f + 0.125f * g, 0.035f + 0.035f * g, 0.035f + 0.005f * g}, 0, 0.82f, 0.08f);
  } else {
    const float g2 = g * g;
    const float mr = 0.74f - 0.46f * g2, mg = 0.73f - 0.46f * g2, m3 = 0.69f - 0.42f * g2;
    const float j0 = h(seed, 0x15C38EC9u);
    // The square makes strong brown staining rare: a draw of 0.5 gives 0.1875, and the limit is
    // 0.75.
    const float j = 0.75f * j0 * j0;
    rock_material = plain_material({mr + j * (0.58f - mr), mg + j * (0.33f - mg), m3 + j * (0.16f - m3)}, 0,
                                   0.55f + 0.3f * h(seed, 0x9BAF5934u), 0.0f);
  }
  // The order gold, clay, rock matches RESTING_MATERIALS, so each entry replaces its counterpart
  // in the slot.
  return {gold_material, clay_material, rock_material};
}

asset::PackedVertex pack_slot_vertex(glm::vec3 position, glm::vec3 normal, float clay, float rock) {
  const std::uint32_t x = slot_coordinate(position.x), y = slot_coordinate(position.y), z = slot_coordinate(position.z);
  const std::uint32_t n = asset::scene::encode_normal({normal.x, normal.y, normal.z});
  asset::PackedVertex v;
  // Each word holds two 16-bit halves, low half first: x and y, z and normal, clay and rock. The
  // last word takes the place of the uv, which lets the shares travel in an ordinary vertex.
  v.a = x | y << 16;
  v.b = z | n << 16;
  v.c = share_channel(clay) | share_channel(rock) << 16;
  return v;
}

SlotMesh slot_mesh(const NuggetBase& base, std::uint32_t seed) {
  const NuggetParams params = NuggetParams::from_seed(seed);
  std::vector<asset::PackedVertex> packed;
  packed.reserve(base.directions.size());
  for (const glm::vec3& p : base.directions) {
    const SurfacePoint at = surface_point(params, p);
    // Builds two unit tangents at right angles to p without a special case for the poles. Taking
    // the sign from p.z keeps sigma + p.z at least 1 in size, so the division is always defined.
    const float sigma = std::copysign(1.0f, p.z);
    const float alpha = -1.0f / (sigma + p.z);
    const float beta = p.x * p.y * alpha;
    const glm::vec3 t1(beta, sigma + p.y * p.y * alpha, -p.y);
    const glm::vec3 t2 = glm::cross(p, t1);
    // The surface is sampled a small step away along each tangent, and the cross product of the
    // two differences is the normal. With t2 = p x t1 it points outwards. Where the samples
    // coincide, the direction itself serves instead.
    const glm::vec3 r1 = surface_point(params, unit_or(p + NORMAL_STEP * t1, p)).position;
    const glm::vec3 r2 = surface_point(params, unit_or(p + NORMAL_STEP * t2, p)).position;
    const glm::vec3 normal = unit_or(glm::cross(r1 - at.position, r2 - at.position), p);
    packed.push_back(pack_slot_vertex(at.position, normal, at.clay, at.rock));
  }
  SlotMesh mesh;
  mesh.vertices.reserve(base.corner_direction.size());
  // Copies of a vertex in different clusters get identical packed values, so no seams open between
  // clusters or levels of detail.
  for (std::uint32_t d : base.corner_direction) mesh.vertices.push_back(packed[d]);
  mesh.materials = slot_materials(seed);
  return mesh;
}

SlotMesh slot_mesh(std::uint32_t seed) { return slot_mesh(nugget_base(), seed); }

// ---------------------------------------------------------------- the slot table

std::vector<SlotLayout> read_slot_table(std::span<const asset::GameplayFile> files) {
  std::vector<SlotLayout> slots;
  for (const asset::GameplayFile& file : files) {
    if (file.name != SLOT_TABLE_NAME) continue;
    // Runs belong to the latest slot line, and those before the first one are ignored. Words that
    // are not numbers are skipped before the count is checked, so "slot 4 x" has one number and is
    // dropped.
    for (const std::string_view line : text::split_lines(file.text)) {
      const std::vector<std::string_view> words = text::split_words(line);
      if (words.empty()) continue;
      std::vector<std::uint32_t> numbers;
      for (std::size_t i = 1; i < words.size(); ++i)
        if (const auto n = text::read_unsigned(words[i], UINT32_MAX)) numbers.push_back(static_cast<std::uint32_t>(*n));
      if (words[0] == "slot" && numbers.size() == 2) {
        slots.push_back(SlotLayout{{}, numbers[0], numbers[1]});
      } else if (words[0] == "write" && numbers.size() == 4 && !slots.empty()) {
        slots.back().runs.push_back(SlotWrite{numbers[0], numbers[1], numbers[2], numbers[3]});
      }
    }
  }
  return slots;
}

void write_slot_table(std::vector<asset::GameplayFile>& files, std::span<const SlotLayout> slots,
                      std::uint32_t instance_offset, std::uint32_t material_offset, std::uint32_t page_offset) {
  std::string out(SLOT_TABLE_COMMENT);
  out += '\n';
  // Shifts slot-scene numbers to the joined scene's: instance 2 with a base of 100 becomes 102.
  // Offset and first stay as they are, since they count within a page and within the DAG's vertex
  // list.
  for (const SlotLayout& slot : slots) {
    out += fmt::format("slot {} {}\n", std::uint64_t{slot.instance} + instance_offset,
                       std::uint64_t{slot.material} + material_offset);
    for (const SlotWrite& run : slot.runs)
      out += fmt::format("write {} {} {} {}\n", std::uint64_t{run.page} + page_offset, run.offset, run.first, run.count);
  }
  // Drops any earlier table first, because read_slot_table would append the slots of both.
  std::erase_if(files, [](const asset::GameplayFile& f) { return f.name == SLOT_TABLE_NAME; });
  files.push_back(asset::GameplayFile{std::string(SLOT_TABLE_NAME), std::move(out)});
}

// ---------------------------------------------------------------- the slot scene

SlotScene slot_scene(const NuggetBase& base) {
  builder::SceneInput input;
  input.meshes.reserve(NUGGET_SLOTS);
  for (std::uint32_t k = 0; k < NUGGET_SLOTS; ++k) {
    builder::ClusterDag mesh = base.dag;
    // A v of its own keeps each slot's vertices apart in the pages.
    for (asset::PackedVertex& v : mesh.vertices) v.c = k << 16;
    // The vertices will be replaced by those of any nugget, so bounds fitted to the sphere would
    // be wrong. Every cluster and node gets the one radius that stands for the whole slot instead.
    for (asset::Cluster& c : mesh.clusters) {
      c.center = {0.0f, 0.0f, 0.0f};
      c.radius = SLOT_RADIUS;
      c.lod_center = {0.0f, 0.0f, 0.0f};
      c.lod_radius = SLOT_RADIUS;
    }
    for (asset::Node& n : mesh.nodes) {
      n.center = {0.0f, 0.0f, 0.0f};
      n.radius = SLOT_RADIUS;
      n.lod_center = {0.0f, 0.0f, 0.0f};
      n.lod_radius = SLOT_RADIUS;
    }
    mesh.uv_origin = {0.0f, 0.0f};
    mesh.uv_step = {SLOT_UV_STEP, SLOT_UV_STEP};
    // Must be the grid slot_coordinate packs with, or written vertices would decode to the wrong
    // places.
    mesh.quant_origin = {SLOT_ORIGIN, SLOT_ORIGIN, SLOT_ORIGIN};
    mesh.quant_step = SLOT_STEP;
    mesh.bounds = {0.0f, 0.0f, 0.0f, SLOT_RADIUS};
    input.meshes.push_back(std::move(mesh));
    input.materials.insert(input.materials.end(), RESTING_MATERIALS.begin(), RESTING_MATERIALS.end());
    asset::Instance instance;
    // Column by column, so the translation comes last: the unused slot waits at PARKED_HEIGHT on
    // the y axis.
    instance.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, PARKED_HEIGHT, 0, 1};
    instance.mesh = k;
    // Each slot owns three consecutive materials, so slot 2 starts at material 6.
    instance.material = 3 * k;
    input.instances.push_back(instance);
  }

  SlotScene out;
  out.scene = builder::paging::lay_out_pages(input);
  for (std::uint32_t k = 0; k < NUGGET_SLOTS; ++k) out.slots.push_back(SlotLayout{{}, k, 3 * k});

  const asset::SceneIndex& index = out.scene.index;
  const std::size_t C = base.dag.clusters.size();
  if (C == 0) fatal("the nugget DAG has clusters");
  for (const asset::PagePart& part : index.parts) {
    for (std::uint64_t i = part.first_cluster; i < std::uint64_t{part.first_cluster} + part.cluster_count; ++i) {
      if (i >= index.clusters.size()) fatal("a slot page's cluster {} lies inside the slot scene", i);
      // Clusters are numbered mesh after mesh, with C in each: with C = 20, cluster 45 is cluster
      // 5 of slot 2.
      const std::uint64_t s = i / C, l = i % C;
      if (s >= NUGGET_SLOTS) fatal("a slot page's cluster {} belongs to one of the {} slots", i, NUGGET_SLOTS);
      const asset::Cluster& cluster = index.clusters[i];
      // The laid-out offset counts 32-bit words, hence the 4 to get bytes. The first vertex comes
      // from the base DAG instead, because that is the order of SlotMesh::vertices.
      out.slots[s].runs.push_back(SlotWrite{part.page, cluster.vertex_offset * 4, base.dag.clusters[l].vertex_offset,
                                            cluster.vertex_count()});
    }
  }
  for (SlotLayout& slot : out.slots) merge_runs(slot.runs);
  return out;
}

SlotScene slot_scene() { return slot_scene(nugget_base()); }

Expected<void, std::string> join_with_nuggets(asset::SceneFile& scene) {
  // Slot pages are numbered on from the scene's own inline pages, so the count is taken before the
  // join can change it.
  const std::uint32_t root_pages = scene.index.inline_page_count;
  return join_slots(scene.index.gameplay_files, root_pages,
                    [&scene](asset::SceneFile slots) { return asset::join::join(scene, std::move(slots)); });
}

Expected<void, std::string> join_pages_with_nuggets(asset::SceneIndex& scene) {
  const std::uint32_t root_pages = scene.inline_page_count;
  return join_slots(scene.gameplay_files, root_pages, [&scene](asset::SceneFile slots) -> Expected<asset::JoinBases, asset::JoinError> {
    // Every slot page is a root page, held in the index: nothing else of
    // the slot scene is needed.
    auto joined = asset::join::join_scenes(scene, std::move(slots.index), 0);
    if (!joined) return unexpected(joined.error());
    return joined->bases;
  });
}

}  // namespace tarnwick::viewer::gameplay::nugget
