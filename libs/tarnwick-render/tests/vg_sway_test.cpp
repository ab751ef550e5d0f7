// Swaying: the bending of grass and trees through a probe against a host
// mirror of the same steps, over a wind field of the test's own; and on the
// fixture's grass and tree in a gale: every covered pixel's barycentrics,
// solved from the corners the resolve places, lie inside its triangle, the
// rasterisers and the resolve place the corners on the same bits, and
// orthographic views and a scene built without swaying move nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "scene_rig.h"
#include "shader_math.h"
#include "tarnwick/render/testing/fixture_scene.h"
#include "tarnwick/render/vg/scene.h"

namespace tarnwick::render::vg {
namespace {

using ::testing::IsEmpty;
using render::testing::context_of;
using render::testing::smoothstep;
namespace fixture = render::testing::fixture;

constexpr float TAU = 2.0f * std::numbers::pi_v<float>;
constexpr std::uint32_t FIELD = 128;

// ---------------------------------------------------------------- the mirror

// Twin of `WindParams` in "common/sway_vertex.wgsl".
struct WindParams {
  // Sixteen bytes of origin, texel and switch, then sixteen of times and fade: the same order in
  // which field_texture packs the two parameter texels, so a field moved here must move there and
  // in the shader's struct too.
  glm::vec2 origin{0.0f};
  float texel = 1.0f;
  float sway = 1.0f;
  float time = 0.0f;
  float previous_time = 0.0f;
  glm::vec2 fade{40.0f, 60.0f};
};
// The size is that of two vec4f. SwayCase embeds this struct in front of vec4 members, and any
// other size would shift everything after it against the shader's layout.
static_assert(sizeof(WindParams) == 32);

// `toward` is a horizontal unit vector (x and z), `angle` the total turn in radians from root to
// vertex. The defaults mean no bend: bend_offset then gives zero and bend_direction returns its
// input.
struct Bend {
  glm::vec2 toward{1.0f, 0.0f};
  float angle = 0.0f;
};

// The wind field: the square of texels and the parameter row.
struct Field {
  // Row by row, FIELD squared entries; xy holds this frame's wind and zw the last frame's. The
  // parameters are kept apart here and join the texels when field_texture uploads them.
  std::vector<glm::vec4> texels = std::vector<glm::vec4>(FIELD * FIELD);
  WindParams params;

  glm::vec4 at(std::uint32_t i, std::uint32_t j) const { return texels[j * FIELD + i]; }

  // Bilinear, with texel (i, j) lying exactly at origin + texel * (i, j) and positions outside
  // held to the border. The base cell stops at FIELD - 2 so that its right and lower neighbours
  // exist; on the last texel the fraction becomes 1 instead. With the origin at (-100, -60) and a
  // texel of 2, the point (4, -3) falls on (52, 28.5): column 52, halfway between rows 28 and 29.
  glm::vec4 sample(glm::vec2 xz) const {
    const glm::vec2 t = glm::clamp((xz - params.origin) / params.texel, glm::vec2(0.0f), glm::vec2(FIELD - 1.0f));
    const glm::uvec2 i = glm::min(glm::uvec2(t), glm::uvec2(FIELD - 2));
    const glm::vec2 f = t - glm::vec2(i);
    return glm::mix(glm::mix(at(i.x, i.y), at(i.x + 1, i.y), f.x), glm::mix(at(i.x, i.y + 1), at(i.x + 1, i.y + 1), f.x),
                    f.y);
  }
};

bool is(const Instance& i, std::uint32_t flag) { return (i.material & flag) != 0; }

// The instance matrix is stored by rows, so its second column, the image of the mesh's y axis, is
// gathered from the three rows; its length is the scale along y. Vertices at or below the mesh
// origin get height 0 and so stay put.
float sway_height(const Instance& i, glm::vec3 p) {
  return std::max(p.y, 0.0f) * glm::length(glm::vec3(i.world_0[1], i.world_1[1], i.world_2[1]));
}

// The blade curves evenly, so the angle is a curvature times the height of the vertex. Direction
// and curvature both depend on the resting position, time and wind alone, which lets the same
// function give last frame's bend when it is handed last frame's wind and time.
Bend grass_bend(const WindParams& w, glm::vec2 wind, float time, glm::vec3 at, float height, float distance) {
  const float speed = glm::length(wind);
  // Below this speed the wind has no usable direction, and dividing by it would blow up. The
  // default Bend has angle 0, so calm air and roots give an exact zero.
  if (speed < 1e-3f || height <= 0.0f) return {};
  const glm::vec2 along = wind / speed;
  const glm::vec2 across(-along.y, along.x);
  const float phase =
      2.3f * std::sin(1.7f * at.x + 1.9f * std::sin(1.3f * at.z)) + 2.1f * std::sin(2.1f * at.z + 1.4f * std::sin(0.9f * at.x));
  // The phase comes from world x and z, so blades at different places are out of step.
  // shimmer_mean_time inverts this line with the same phase expression; the two must change
  // together.
  const float swing = TAU * 1.3f * time + phase;
  const float drag = speed / 15.0f;
  // Grows with the square of the speed in light wind and levels off towards 0.022 * 15 * 15 = 4.95
  // in strong wind. At speed 8 it is 1.408 / 1.284, about 1.10 radians per unit of height; at 15
  // it is 2.475.
  const float bend = 0.022f * speed * speed / (1.0f + drag * drag);
  const float curvature = bend * (1.0f + 0.22f * std::sin(swing));
  // The heading swings off the wind by a sideways part of at most 0.12, about 7 degrees.
  // Normalising keeps `toward` a unit vector, which bend_offset and the rotation axis in
  // bend_direction rely on.
  const glm::vec2 toward = glm::normalize(along + across * (0.12f * std::sin(0.73f * swing + 1.7f)));
  const float fade = 1.0f - smoothstep(w.fade.x, w.fade.y, distance);
  // The cap comes before the fade. A blade held at 1.35 therefore still straightens smoothly with
  // distance; capping last would keep it fully bent through the first part of the fade.
  return {toward, std::min(curvature * height, 1.35f) * fade * w.sway};
}

// Treats the stem as a circular arc that keeps its length: bent by a, a stem of length h ends h(1
// - cos a)/a outward and h sin(a)/a up. The result is the shift from upright, hence up - 1. For a
// = 1.35 and h = 1 that is 0.579 outward and 0.277 down.
glm::vec3 bend_offset(const Bend& b, float height) {
  const float a = b.angle;
  // At a = 0 the closed forms are 0/0, and just above it 1 - cos(a) loses its digits to
  // cancellation. Below 0.02 the first terms of the Taylor series stand in, and they meet the
  // closed forms at the switch to well within float precision.
  const float outward = a < 0.02f ? a / 2.0f - a * a * a / 24.0f : (1.0f - std::cos(a)) / a;
  const float up = a < 0.02f ? 1.0f - a * a / 6.0f : std::sin(a) / a;
  return {b.toward.x * outward * height, (up - 1.0f) * height, b.toward.y * outward * height};
}

// Rodrigues' rotation by the bend's angle about the horizontal axis square to `toward`. The axis
// has a sign that tips up towards the bend: for toward (1, 0) it is (0, 0, -1), and a vertical
// normal turns to +x. The axis is a unit vector because `toward` is.
glm::vec3 bend_direction(const Bend& b, glm::vec3 n) {
  const glm::vec3 axis(b.toward.y, 0.0f, -b.toward.x);
  const float c = std::cos(b.angle), s = std::sin(b.angle);
  return n * c + glm::cross(axis, n) * s + axis * (glm::dot(axis, n) * (1.0f - c));
}

// The fraction of a magnified sine of the instance's x and z translation, in [0, 1). Height does
// not enter, so two instances above the same point share a seed, and one at x = z = 0 gets exactly
// 0.
float instance_seed(const Instance& i) {
  const float x = std::sin(12.9898f * i.world_0[3] + 78.233f * i.world_2[3]) * 43758.5453f;
  return x - std::floor(x);
}

// `seed`: the tree's, as instance_seed gives it.
glm::vec3 tree_offset(const WindParams& w, const Instance& instance, glm::vec3 p, glm::vec3 world, glm::vec2 wind,
                      float time, float seen_from, float seed) {
  // The shift is a sum: the whole trunk leaning and swaying, then branches pushed downwind, then
  // leaves fluttering. The sum is bounded and last of all faded with distance. The later, finer
  // parts end nearer to the eye than the trunk's motion.
  const float speed = glm::length(wind);
  // Trees fade over 1.5 times grass's range: with a fade of 40 to 60 they still move fully at 60
  // and stop at 90. Reaching exactly 0 there allows the early return with no jump.
  const float fade = 1.0f - smoothstep(1.5f * w.fade.x, 1.5f * w.fade.y, seen_from);
  if (speed < 1e-3f || fade <= 0.0f) return glm::vec3(0.0f);
  const glm::vec2 along = wind / speed;
  const glm::vec2 across(-along.y, along.x);
  const float scale = instance.max_scale;
  const float height = std::max(p.y, 0.0f) * scale;
  const float reach = glm::length(glm::vec2(p.x, p.z)) * scale;
  const float drag = speed * speed;
  // The steady part, downwind, growing with the square of the speed and levelling off towards
  // 0.32. At speed 10 it is 0.08 / 1.25 = 0.064, which is the lean at a height of 10, where `rise`
  // is 1.
  const float lean = 0.0008f * drag / (1.0f + drag / 400.0f);
  // The strength of the moving parts: quadratic up to speed 10, linear from there to 12, then
  // constant. Speed 5 gives 2.5, speed 10 gives 10, and everything from 12 up gives 12.
  const float stir = std::min(speed, 12.0f) * std::min(speed / 10.0f, 1.0f);
  // The seed sets both the rate, between 0.25 and 0.37 cycles per unit of time, and the starting
  // phase, so neighbouring trees neither start together nor stay in step.
  const float swing = TAU * (0.25f + 0.12f * seed) * time + TAU * seed;
  const float sway = 0.008f * stir * std::sin(swing);
  const float sideways = 0.2f * 0.008f * stir * std::sin(swing);
  // Squaring the height fixes the foot and leaves the trunk upright there, so a vertex at height 0
  // gets nothing from the lean or the sway.
  const float rise = (height / 10.0f) * (height / 10.0f);
  glm::vec3 offset = glm::vec3(along.x, 0.0f, along.y) * ((lean + sway) * rise) +
                     glm::vec3(across.x, 0.0f, across.y) * (sideways * rise);
  // Lowers the vertex by d * d / (2h), the small-angle drop of a stem that tips without
  // stretching: a shift of 1 at height 10 lowers it by 0.05. The floor of 0.5 keeps the division
  // finite near the ground.
  offset.y -= 0.5f * (offset.x * offset.x + offset.z * offset.z) / std::max(height, 0.5f);
  const float far = 1.5f * w.fade.y;
  // Both cuts fall where the branch term is already zero: off_trunk starts from 0 at a reach of
  // 0.5, and the distance fade ends at 0.7 * far, which is 63 for a fade ending at 60. Moving one
  // limit without the other would make branches pop.
  if (seen_from < far * 0.7f && reach > 0.5f) {
    const glm::vec2 way = glm::vec2(p.x, p.z) / std::max(glm::length(glm::vec2(p.x, p.z)), 1e-5f);
    // The delay runs from -0.1 to 1.3 with the branch's direction about the trunk, measured
    // against a direction drawn from the seed, so the sides of a crown answer the wind at
    // different moments.
    const float phase = 0.6f + 0.7f * glm::dot(way, glm::vec2(std::cos(20.0f * seed), std::sin(20.0f * seed)));
    const float off_trunk = smoothstep(0.5f, 1.5f, reach);
    const float out = std::min(reach, 5.0f) * 0.006f * stir * off_trunk * (1.0f - smoothstep(0.49f * far, 0.7f * far, seen_from));
    // The bracket stays between 0.5 and 1, so a branch eases back and forth but is never pushed
    // upwind.
    const float push = out * (0.75f + 0.25f * std::sin(TAU * (0.4f + 0.15f * seed) * time + TAU * seed - phase));
    offset += glm::vec3(along.x, -0.3f, along.y) * push;
  }
  // Flutter ends at 0.35 * far, where its own strength has faded to 0: 31.5 for a fade ending at
  // 60, starting to weaken from 18.9.
  if (is(instance, INSTANCE_FLUTTERS) && seen_from < far * 0.35f) {
    const glm::vec3 q = world * 2.5f;
    // The strength stops growing once the squared ratio reaches 1.5, near speed 12.25, so no axis
    // moves by more than 0.018 from flutter.
    const float strength = 0.012f * std::min((speed / 10.0f) * (speed / 10.0f), 1.5f) *
                           (1.0f - smoothstep(0.21f * far, 0.35f * far, seen_from));
    // The three axes use slightly different rates and mixes of the resting position, so leaves do
    // not move along a single line, nor all alike.
    const float f = TAU * (3.0f + 1.5f * seed) * time;
    offset += strength * glm::vec3(std::sin(f + 1.3f * q.x + 0.7f * q.y), std::sin(1.13f * f + 1.1f * q.z + 0.5f * q.x),
                                   std::sin(0.91f * f + 1.2f * q.y + 0.8f * q.z));
  }
  // The limit on the whole shift, growing with the height in the mesh and with the scale: a vertex
  // 50 up at scale 1 may move 5.6. A longer shift is shortened in its own direction, and the fade
  // afterwards can only reduce it.
  const float most = (0.1f * std::max(p.y, 0.0f) + 0.6f) * scale;
  const float now = glm::length(offset);
  if (now > most) offset *= most / now;
  return offset * fade;
}

// The shift of one vertex this frame and last, plus the bend by which grass turns its normals.
// Trees leave the bend at its default.
struct Sway {
  glm::vec3 now{0.0f};
  glm::vec3 before{0.0f};
  Bend bend;
};

// Evaluates one moment and leaves `before` at zero for vertex_sway to fill. Distance is measured
// to the resting position, so the fade does not depend on the sway it scales.
Sway sway_now(const WindParams& w, const Instance& i, glm::vec3 p, glm::vec3 world, glm::vec3 eye, glm::vec2 wind,
              float time, float seed) {
  const float seen_from = glm::distance(eye, world);
  if (is(i, INSTANCE_TREE)) return {tree_offset(w, i, p, world, wind, time, seen_from, seed), glm::vec3(0.0f), {}};
  const float height = sway_height(i, p);
  const Bend bend = grass_bend(w, wind, time, world, height, seen_from);
  return {bend_offset(bend, height), glm::vec3(0.0f), bend};
}

// A tree reads the wind at its foot, so all its vertices share one wind and the crown does not
// shear across texels. Grass reads it at each vertex's resting place.
glm::vec4 wind_at(const Field& field, const Instance& i, glm::vec3 world) {
  if (is(i, INSTANCE_TREE)) return field.sample({i.world_0[3], i.world_2[3]});
  return field.sample({world.x, world.z});
}

// The second evaluation swaps in last frame's wind and time but keeps the same eye, so a camera
// that moves does not show up as a difference between the two shifts. Neither the swaying flag nor
// the switch is tested here; for grass the switch still scales the angle.
Sway vertex_sway(const Field& field, const Instance& i, glm::vec3 p, glm::vec3 world, glm::vec3 eye, float seed) {
  const glm::vec4 wind = wind_at(field, i, world);
  Sway s = sway_now(field.params, i, p, world, eye, {wind.x, wind.y}, field.params.time, seed);
  s.before = sway_now(field.params, i, p, world, eye, {wind.z, wind.w}, field.params.previous_time, seed).now;
  return s;
}

glm::vec3 swayed_position(const Field& field, const Instance& i, glm::vec3 p, glm::vec3 world, glm::vec3 eye,
                          float seed) {
  // Returns the resting position untouched rather than adding a computed zero. This is also where
  // the field's switch stops trees, since tree_offset does not read it.
  if (!is(i, INSTANCE_SWAYS) || field.params.sway == 0.0f) return world;
  const glm::vec4 wind = wind_at(field, i, world);
  return world + sway_now(field.params, i, p, world, eye, {wind.x, wind.y}, field.params.time, seed).now;
}

// ---------------------------------------------------------------- the probe

// Twin of `SwayCase` below.
struct SwayCase {
  // One record of the probe's input array, holding all that a single vertex needs. The vec3
  // quantities travel as vec4 so that host and shader agree on the offsets without padding.
  Instance instance;
  WindParams params;  // for the functions that take their parameters
  glm::vec4 p{0.0f};      // the vertex in its mesh
  glm::vec4 world{0.0f};  // its resting world position
  glm::vec4 eye{0.0f};
  glm::vec4 wind{0.0f};   // xy the wind, z the time, w an angle for bend_offset alone
};
// A change to Instance or WindParams that is not matched in the shader would shift every record
// after the first, so the size is pinned here.
static_assert(sizeof(SwayCase) == 304);

// Must agree with the literal 11u and the last slot, at + 10u, in the shader text below. The
// buffer's size, the readback and the test's indexing all follow from it.
constexpr std::uint32_t OUTPUTS = 11;

// Each invocation handles one case and fills its 11 slots. Slots 0 to 3 use the parameters and
// wind carried by the case, slots 5 to 9 those of the wind texture, and slot 10 feeds the case's
// bare angle to bend_offset. Grass and tree functions both run for every case, whatever its flags.
constexpr std::string_view kSwayProbe = R"(
struct SwayCase {
    instance: Instance,
    params: WindParams,
    p: vec4f,
    world: vec4f,
    eye: vec4f,
    wind: vec4f,
}

@group(0) @binding(0) var wind_field: texture_2d<f32>;
@group(0) @binding(1) var<storage, read> cases: array<SwayCase>;
@group(0) @binding(2) var<storage, read_write> out: array<vec4f>;

@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let c = cases[id.x];
    let at = id.x * 11u;
    let p = c.p.xyz;
    let world = c.world.xyz;
    let eye = c.eye.xyz;
    let height = sway_height(c.instance, p);
    let seen_from = distance(eye, world);
    let bend = grass_bend(c.params, c.wind.xy, c.wind.z, world, height, seen_from);
    out[at] = vec4f(bend.toward, bend.angle, 0.0);
    out[at + 1u] = vec4f(bend_offset(bend, height), 0.0);
    out[at + 2u] = vec4f(bend_direction(bend, normalize(vec3f(0.3, 0.9, 0.1))), 0.0);
    out[at + 3u] = vec4f(tree_offset(c.params, c.instance, p, world, c.wind.xy, c.wind.z, seen_from), 0.0);
    out[at + 4u] = vec4f(instance_seed(c.instance), 0.0, 0.0, 0.0);
    let s = vertex_sway(wind_params(), c.instance, p, world, eye);
    out[at + 5u] = vec4f(s.now, 0.0);
    out[at + 6u] = vec4f(s.before, 0.0);
    out[at + 7u] = vec4f(s.bend.toward, s.bend.angle, 0.0);
    out[at + 8u] = vec4f(swayed_position(c.instance, p, world, eye), 0.0);
    out[at + 9u] = wind_sample(wind_params(), world.xz);
    let toward = select(vec2f(1.0, 0.0), normalize(c.wind.xy), length(c.wind.xy) > 0.0);
    out[at + 10u] = vec4f(bend_offset(Bend(toward, c.wind.w), 1.0), 0.0);
}
)";

// A field that varies across its square (so that sampling shows where it
// read), this frame's wind 10 % stronger than last frame's.
Field probe_field(float sway) {
  Field f;
  for (std::uint32_t j = 0; j < FIELD; ++j)
    for (std::uint32_t i = 0; i < FIELD; ++i) {
      // Wind x changes only with the column and wind y only with the row, so a wrong texel or
      // swapped axes shows in the sampled values. Both are linear, so a point between texels has a
      // plainly predictable wind.
      const glm::vec2 w(3.0f + 0.04f * static_cast<float>(i), -1.5f + 0.03f * static_cast<float>(j));
      f.texels[j * FIELD + i] = glm::vec4(w, 0.9f * w);
    }
  // With 128 texels 2 apart, the square spans x from -100 to 154 and z from -60 to 194. The meadow
  // of the cases lies inside it.
  f.params = WindParams{{-100.0f, -60.0f}, 2.0f, sway, 3.7f, 3.7f - 1.0f / 60.0f, {40.0f, 60.0f}};
  return f;
}

webgpu::Texture field_texture(const gpu::GpuContext& context, const Field& f) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  // One row more than the square: the extra row carries the parameters in its first two texels.
  desc.size = {FIELD, FIELD + 1, 1};
  desc.format = WGPUTextureFormat_RGBA32Float;
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
  auto texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  std::vector<glm::vec4> texels = f.texels;
  // Working on a copy leaves the caller's square as it was. The resize adds a zeroed last row, of
  // which the next lines fill two texels.
  texels.resize(std::size_t{FIELD} * (FIELD + 1));
  const WindParams& w = f.params;
  texels[FIELD * FIELD] = glm::vec4(w.origin, w.texel, w.sway);
  texels[FIELD * FIELD + 1] = glm::vec4(w.time, w.previous_time, w.fade);
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  // Sixteen bytes for each RGBA32Float texel, 2048 bytes a row, with no padding between rows, just
  // as the vector holds them.
  layout.bytesPerRow = FIELD * 16;
  layout.rowsPerImage = FIELD + 1;
  const WGPUExtent3D size = {FIELD, FIELD + 1, 1};
  // The queue takes its copy of the data before the call returns, so the local vector may go out
  // of scope straight after.
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * 16, &layout, &size);
  return texture;
}

// An instance standing at `at`, scaled, swaying as grass or a tree.
Instance standing(glm::vec3 at, std::uint32_t flags, float scale = 1.0f) {
  Instance i;
  // Scales first and then translates, so `at` is where the mesh origin ends up, whatever the
  // scale. The memcpy hands over glm's columns in order.
  const glm::mat4 m = glm::scale(glm::translate(glm::mat4(1.0f), at), glm::vec3(scale));
  std::array<float, 16> columns;
  std::memcpy(columns.data(), glm::value_ptr(m), sizeof columns);
  scene::place_instance(i, columns);
  i.material = flags;
  i.bones = NO_BONES;
  return i;
}

constexpr std::uint32_t GRASS = INSTANCE_SWAYS;
// Being a tree is a flag on top of swaying: INSTANCE_SWAYS admits the instance in swayed_position,
// and INSTANCE_TREE then picks tree_offset over the grass bend.
constexpr std::uint32_t TREE = INSTANCE_SWAYS | INSTANCE_TREE;
constexpr std::uint32_t FLUTTERING = INSTANCE_SWAYS | INSTANCE_TREE | INSTANCE_FLUTTERS;

struct Named {
  std::string name;
  SwayCase c;
};

// A vertex `p` up an instance standing at `foot`, seen from `eye_distance`
// along +z, under `wind` at `time`.
Named vertex(std::string name, std::uint32_t flags, glm::vec3 foot, glm::vec3 p, glm::vec2 wind, float time,
             float eye_distance = 5.0f, float scale = 1.0f) {
  SwayCase c;
  c.instance = standing(foot, flags, scale);
  // The same origin, texel and fade as probe_field, but with this case's own time and the switch
  // on.
  c.params = WindParams{{-100.0f, -60.0f}, 2.0f, 1.0f, time, time - 1.0f / 60.0f, {40.0f, 60.0f}};
  c.p = glm::vec4(p, 0.0f);
  // Valid because `standing` gives no rotation and one uniform scale. The eye is then set off from
  // this very vertex, so eye_distance is exactly the distance that the fades see.
  c.world = glm::vec4(foot + p * scale, 0.0f);
  c.eye = c.world + glm::vec4(0.0f, 0.0f, eye_distance, 0.0f);
  c.wind = glm::vec4(wind, time, 0.0f);
  return {std::move(name), c};
}

std::vector<glm::vec4> run_sway_probe(const gpu::GpuContext& context, const Field& field,
                                      const std::vector<Named>& named) {
  std::vector<SwayCase> cases;
  for (const Named& n : named) cases.push_back(n.c);
  // Texture, view and both buffers live until the function returns, which is after the readback.
  const webgpu::Texture texture = field_texture(context, field);
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(texture.get(), nullptr));
  const webgpu::Buffer in = render::testing::storage_with(context, std::as_bytes(std::span(cases)));
  const webgpu::Buffer out =
      render::testing::storage_with(context, std::vector<std::byte>(cases.size() * OUTPUTS * 16));
  const std::string text = shaders::source("common/scene.wgsl") + shaders::source("common/sway_vertex.wgsl") +
                           std::string(kSwayProbe);
  // One workgroup of one invocation per case, so the dispatch is as wide as the case list and the
  // probe needs no bounds check.
  render::testing::run_bound_probe(
      context, text, {{0, gpu::Resource::of(view)}, {1, gpu::Resource::of(in)}, {2, gpu::Resource::of(out)}},
      {static_cast<std::uint32_t>(cases.size()), 1, 1});
  return render::testing::read_records<glm::vec4>(context, out.get(), 0, cases.size() * OUTPUTS);
}

void expect_near(glm::vec3 got, glm::vec3 want, const std::string& what, float tolerance = 2e-4f) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

// The time at which a blade at `at` shimmers at its mean (sin(swing) = 0).
float shimmer_mean_time(glm::vec3 at) {
  // Solves swing = 4 pi for the time. The phase never exceeds 4.4 either way, so the answer is
  // positive, between about 1.0 and 2.1. Any whole multiple of pi would give a zero sine.
  const float phase =
      2.3f * std::sin(1.7f * at.x + 1.9f * std::sin(1.3f * at.z)) + 2.1f * std::sin(2.1f * at.z + 1.4f * std::sin(0.9f * at.x));
  float t = (4.0f * std::numbers::pi_v<float> - phase) / (TAU * 1.3f);
  return t;
}

TEST(SwayOnGpu, BendsOffsetsAndTheVertexSwayMatchTheirHostMirror) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const glm::vec3 meadow(4.0f, 0.0f, -3.0f);
  // This must be the world position of the case that uses it, foot plus vertex; only x and z enter
  // the phase.
  const glm::vec3 mean_at = meadow + glm::vec3(0.0f, 0.5f, 0.0f);
  // The numbers are chosen to land on particular branches: a wind of 0.0005 is under the calm cut
  // of 1e-3; at speed 40 a blade of height 1 would bend about 4.3 radians without the cap; 50 is
  // the middle of the 40 to 60 fade; 70 is past grass's fade but inside the tree's.
  std::vector<Named> cases = {
      vertex("calm", GRASS, meadow, {0, 0.4f, 0}, {0.0005f, 0.0f}, 1.3f),
      vertex("calm tree", FLUTTERING, meadow, {1.2f, 3.0f, 0.4f}, {0.0f, 0.0005f}, 1.3f),
      vertex("breeze at the shimmer's mean", GRASS, meadow, {0, 0.5f, 0}, {5.0f, 0.0f}, shimmer_mean_time(mean_at)),
      vertex("breeze", GRASS, meadow, {0.02f, 0.3f, 0.01f}, {3.0f, 4.0f}, 2.2f),
      vertex("the blade's root", GRASS, meadow, {0.02f, 0.0f, 0.01f}, {3.0f, 4.0f}, 2.2f),
      vertex("a faint breeze, below the series' switch", GRASS, meadow, {0, 0.05f, 0}, {0.9f, 0.0f}, 0.4f),
      vertex("gale: capped", GRASS, meadow, {0, 1.0f, 0}, {40.0f, 5.0f}, 0.8f),
      vertex("half faded", GRASS, meadow, {0, 0.4f, 0}, {8.0f, 0.0f}, 0.8f, 50.0f),
      vertex("grass beyond the fade", GRASS, meadow, {0, 0.4f, 0}, {8.0f, 0.0f}, 0.8f, 65.0f),
      vertex("tree beyond grass's fade", TREE, meadow, {1.5f, 6.0f, 0.0f}, {8.0f, 0.0f}, 0.8f, 70.0f),
      vertex("tree beyond its own fade", TREE, meadow, {1.5f, 6.0f, 0.0f}, {8.0f, 0.0f}, 0.8f, 95.0f),
      vertex("trunk foot with branches", TREE, meadow, {2.0f, 0.0f, 1.0f}, {10.0f, 2.0f}, 2.6f),
      vertex("fluttering crown", FLUTTERING, meadow, {1.0f, 4.0f, -0.8f}, {9.0f, -3.0f}, 5.1f, 8.0f),
      vertex("scaled tree", FLUTTERING, glm::vec3(0.0f), {0.6f, 2.0f, 0.3f}, {6.0f, 6.0f}, 7.7f, 6.0f, 2.5f),
      vertex("tree bound", TREE, glm::vec3(0.0f), {0.0f, 50.0f, 0.0f}, {30.0f, 0.0f}, 1.1f),
      vertex("outside the field", GRASS, glm::vec3(1000.0f, 0.0f, -800.0f), {0, 0.4f, 0}, {6.0f, 1.0f}, 1.0f),
  };
  // bend_offset either side of where it switches to its series.
  for (const float angle : {0.0199999f, 0.0200001f}) {
    Named n = vertex("angle " + std::to_string(angle), GRASS, meadow, {0, 0.4f, 0}, {1.0f, 0.0f}, 1.0f);
    // Slot 10 alone reads this component, so the other outputs of these cases remain ordinary
    // grass in a light breeze.
    n.c.wind.w = angle;
    cases.push_back(n);
  }
  // The switch off: grass bends by nothing.
  Named off = vertex("switch 0", GRASS, meadow, {0, 0.4f, 0}, {8.0f, 0.0f}, 0.8f);
  // Turns off the case's own parameters. The slots that read the wind texture follow the field's
  // switch, which the loop below sets separately.
  off.c.params.sway = 0.0f;
  cases.push_back(off);

  // Runs the whole list twice. The case parameters stay the same, so slots 0 to 3 repeat, while
  // the results read through the texture change with the field's switch.
  for (const float sway : {1.0f, 0.0f}) {
    SCOPED_TRACE(sway == 1.0f ? "swaying" : "the field's switch 0");
    const Field field = probe_field(sway);
    const std::vector<glm::vec4> out = run_sway_probe(context, field, cases);
    ASSERT_EQ(out.size(), cases.size() * OUTPUTS);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const SwayCase& c = cases[k].c;
      const std::string& name = cases[k].name;
      const glm::vec4* o = &out[k * OUTPUTS];
      const glm::vec3 p(c.p), world(c.world), eye(c.eye);
      const float seed = o[4].x;
      const float height = sway_height(c.instance, p);
      const Bend bend = grass_bend(c.params, {c.wind.x, c.wind.y}, c.wind.z, world, height, glm::distance(eye, world));
      EXPECT_NEAR(o[0].x, bend.toward.x, 1e-4f) << name;
      EXPECT_NEAR(o[0].y, bend.toward.y, 1e-4f) << name;
      EXPECT_NEAR(o[0].z, bend.angle, 1e-4f) << name;
      expect_near(glm::vec3(o[1]), bend_offset(bend, height), name + ": bend offset");
      expect_near(glm::vec3(o[2]), bend_direction(bend, glm::normalize(glm::vec3(0.3f, 0.9f, 0.1f))), name + ": normal");
      expect_near(glm::vec3(o[3]),
                  tree_offset(c.params, c.instance, p, world, {c.wind.x, c.wind.y}, c.wind.z, glm::distance(eye, world), seed),
                  name + ": tree offset");
      EXPECT_GE(seed, 0.0f);
      EXPECT_LT(seed, 1.0f);
      // The hash magnifies the sine's last bits, so the mirror takes the
      // probe's seed; where the sine is 0 both give 0.
      if (c.instance.world_0[3] == 0.0f && c.instance.world_2[3] == 0.0f) {
        EXPECT_EQ(seed, instance_seed(c.instance)) << name;
      }
      const Sway s = vertex_sway(field, c.instance, p, world, eye, seed);
      expect_near(glm::vec3(o[5]), s.now, name + ": vertex sway now");
      expect_near(glm::vec3(o[6]), s.before, name + ": vertex sway before");
      EXPECT_NEAR(o[7].z, s.bend.angle, 1e-4f) << name;
      expect_near(glm::vec3(o[8]), swayed_position(field, c.instance, p, world, eye, seed), name + ": swayed position");
      // Slot 9 samples at the vertex's own x and z for trees as well, so it is checked against the
      // field directly rather than through wind_at.
      const glm::vec4 wind = field.sample({world.x, world.z});
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(o[9][i], wind[i], 1e-4f) << name;
      const glm::vec2 toward = glm::length(glm::vec2(c.wind)) > 0 ? glm::normalize(glm::vec2(c.wind)) : glm::vec2(1, 0);
      expect_near(glm::vec3(o[10]), bend_offset({toward, c.wind.w}, 1.0f), name + ": bend of a given angle", 1e-6f);
    }

    // Looks a case up by name, taking the first match. The name must be one in the list, since the
    // index is used without checking that it was found.
    const auto output = [&](std::string_view name, std::uint32_t what) {
      const auto it = std::find_if(cases.begin(), cases.end(), [&](const Named& n) { return n.name == name; });
      return out[static_cast<std::size_t>(it - cases.begin()) * OUTPUTS + what];
    };
    // What each case must show on its own terms, beside the mirror.
    EXPECT_EQ(output("calm", 0).z, 0.0f);
    // Exact comparison is right here and for the other zeros: those paths return early, or
    // multiply by a height or fade that is exactly 0.
    EXPECT_EQ(glm::vec3(output("calm tree", 3)), glm::vec3(0.0f));
    // 0.022 x 25 / (1 + 1/9) x 0.5: about a quarter of a radian.
    EXPECT_NEAR(output("breeze at the shimmer's mean", 0).z, 0.022f * 25.0f / (1.0f + 1.0f / 9.0f) * 0.5f, 1e-4f);
    EXPECT_EQ(glm::vec3(output("the blade's root", 1)), glm::vec3(0.0f));
    EXPECT_LT(output("a faint breeze, below the series' switch", 0).z, 0.02f);
    EXPECT_FLOAT_EQ(output("gale: capped", 0).z, 1.35f);
    // At the cap of 1.35 a blade of length 1 is displaced by 0.642, the length of (0.579, -0.277),
    // just under this limit.
    EXPECT_LE(glm::length(glm::vec3(output("gale: capped", 1))), 0.65f * 1.0f);
    EXPECT_EQ(output("grass beyond the fade", 0).z, 0.0f);
    // At 70 a tree is a third of the way through its fade from 60 to 90 and keeps about three
    // quarters of its motion.
    EXPECT_GT(glm::length(glm::vec3(output("tree beyond grass's fade", 3))), 1e-3f);
    EXPECT_EQ(glm::vec3(output("tree beyond its own fade", 3)), glm::vec3(0.0f));
    // Height 50 at speed 30 would lean about 5.5 and sway some 2.4 more, so the bound decides, and
    // at this short distance the fade is 1.
    EXPECT_NEAR(glm::length(glm::vec3(output("tree bound", 3))), 0.1f * 50.0f + 0.6f, 1e-4f);
    // The foot at (1000, -800) is held to the last column and the first row, and the blend weights
    // there are exactly 1 and 0, so the texel comes back unchanged.
    EXPECT_EQ(output("outside the field", 9), probe_field(sway).at(FIELD - 1, 0));
    EXPECT_EQ(output("switch 0", 0).z, 0.0f);
    const glm::vec3 below(output("angle 0.020000", 10)), above(output("angle 0.020000", 10));
    expect_near(below, above, "either side of the series", 1e-6f);
    if (sway == 0.0f) {
      for (const Named& n : cases) {
        // With the switch at 0 the resting position is returned as it came in, so equality is
        // exact even for the trees.
        EXPECT_EQ(glm::vec3(output(n.name, 8)), glm::vec3(n.c.world)) << n.name << ": nothing moves";
      }
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// ---------------------------------------------------------------- on the fixture

struct Windy {
  // Declared ahead of `scene`, because members are initialised in declaration order and the scene
  // is installed from this file.
  asset::SceneFile file = render::testing::fixture_scene();
  scene::GpuScene scene;
  explicit Windy(const gpu::GpuContext& context) : scene(render::testing::install(context, file)) {}
};

// A gale over the fixture, as the wind pass writes it.
render::testing::SteadyWind gale(glm::vec2 now = {11.0f, 4.0f}) {
  render::testing::SteadyWind w;
  w.now = now;
  // Last frame's wind differs from this one's in strength but not in direction. Centring the field
  // on the grass keeps the patch well inside it.
  w.before = 0.8f * now;
  w.centre = {fixture::GRASS_X, fixture::GRASS_Z};
  w.time = 2.3f;
  w.previous_time = 2.3f - 1.0f / 60.0f;
  return w;
}

// Close by the grass, the tree behind it.
render::testing::RigCamera grass_camera() {
  return {glm::vec3(fixture::GRASS_X + 0.3f, 0.55f, fixture::GRASS_Z + 1.4f),
          glm::vec3(fixture::GRASS_X, 0.2f, fixture::GRASS_Z), 0.9f};
}

// Appended to the resolve's source, whose bindings and functions it uses; slot 20 keeps clear of
// those. An id holds the list entry above its low 7 bits and the triangle within the cluster in
// them. The w written is 1 for covered pixels and -1 for the rest, so a pixel never visited, left
// at 0, stands out.
constexpr std::string_view kBarycentricProbe = R"(
@group(0) @binding(20) var<storage, read_write> probe_out: array<vec4f>;

// The resolve's barycentrics of every covered pixel's centre, from the
// corners it places.
@compute @workgroup_size(8, 8)
fn probe_barycentrics(@builtin(global_invocation_id) id: vec3u) {
    let size = vec2u(frame.viewport);
    if id.x >= size.x || id.y >= size.y {
        return;
    }
    let index = id.y * size.x + id.x;
    if bitcast<f32>(vis_depth[index]) <= 0.0 {
        probe_out[index] = vec4f(0.0, 0.0, 0.0, -1.0);
        return;
    }
    let vis = vis_id[index];
    let entry = visible[vis >> 7u];
    let cluster = clusters[entry.cluster];
    let placed = place_corners(instances[entry.instance], cluster, load_triangle(cluster, vis & 0x7fu));
    let c0 = frame.view_proj * vec4f(placed.world[0], 1.0);
    let c1 = frame.view_proj * vec4f(placed.world[1], 1.0);
    let c2 = frame.view_proj * vec4f(placed.world[2], 1.0);
    probe_out[index] = vec4f(barycentrics(c0, c1, c2, pixel_ndc(vec2f(id.xy) + 0.5)), 1.0);
}
)";

// The corners of listed triangles (instance, cluster, triangle) as the
// resolve places them, in clip space.
constexpr std::string_view kResolveCornersProbe = R"(
@group(0) @binding(20) var<storage, read> probe_triangles: array<vec4u>;
@group(0) @binding(21) var<storage, read_write> probe_out: array<vec4f>;

@compute @workgroup_size(64)
fn probe_corners(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= arrayLength(&probe_triangles) {
        return;
    }
    let t = probe_triangles[id.x];
    let cluster = clusters[t.y];
    let placed = place_corners(instances[t.x], cluster, load_triangle(cluster, t.z));
    for (var k = 0u; k < 3u; k++) {
        probe_out[3u * id.x + k] = frame.view_proj * vec4f(placed.world[k], 1.0);
    }
}
)";

// The same corners as the rasterisers place them.
constexpr std::string_view kRasterCornersProbe = R"(
@group(0) @binding(20) var<storage, read> probe_triangles: array<vec4u>;
@group(0) @binding(21) var<storage, read_write> probe_out: array<vec4f>;

@compute @workgroup_size(64)
fn probe_corners(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= arrayLength(&probe_triangles) {
        return;
    }
    let t = probe_triangles[id.x];
    let instance = instances[t.x];
    let cluster = clusters[t.y];
    let corners = load_triangle(cluster, t.z);
    for (var k = 0u; k < 3u; k++) {
        probe_out[3u * id.x + k] = place_vertex(instance, cluster, corners[k]);
    }
}
)";

// What the resolve's probes bind of a rig and its scene (group 0 as the
// resolve declares it).
render::testing::Bindings resolve_bindings(const render::testing::SceneRig& rig, const scene::GpuScene& gpu_scene) {
  // The visibility buffer and cluster list are those of the rig's latest draw, so call this after
  // drawing. The wind field bound is the scene's own, the one that fill_wind writes and the
  // rasterisers read.
  return {{0, gpu::Resource::of(rig.frame_buffer())},
          {1, gpu::Resource::of(rig.visibility().depth)},
          {2, gpu::Resource::of(rig.visibility().ids)},
          {3, gpu::Resource::of(rig.main_cull().visible)},
          {4, gpu::Resource::of(gpu_scene.instances)},
          {5, gpu::Resource::of(gpu_scene.clusters)},
          {6, gpu::Resource::of(gpu_scene.pool_near)},
          {7, gpu::Resource::of(gpu_scene.pool_near)},
          {9, gpu::Resource::of(gpu_scene.skin.bone_texture().view)},
          {10, gpu::Resource::of(gpu_scene.wind_field.view)}};
}

// The resolve's barycentrics of every pixel (w -1 where nothing was drawn),
// from its corners placed with or without swaying.
std::vector<glm::vec4> resolved_barycentrics(const gpu::GpuContext& context, const render::testing::SceneRig& rig,
                                             const scene::GpuScene& gpu_scene, bool swaying) {
  constexpr std::uint32_t SIZE = render::testing::SceneRig::SIZE;
  const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(SIZE * SIZE * 16));
  render::testing::Bindings bindings = resolve_bindings(rig, gpu_scene);
  bindings.emplace_back(20, gpu::Resource::of(out));
  const std::string text = shaders::expand_for("vg/resolve.wgsl", true, swaying) + std::string(kBarycentricProbe);
  // Workgroups of 8 by 8 cover the whole image as long as SIZE is a multiple of 8; otherwise the
  // last pixels would keep their zeros.
  render::testing::run_bound_probe(context, text, bindings, {SIZE / 8, SIZE / 8, 1}, "probe_barycentrics");
  return render::testing::read_records<glm::vec4>(context, out.get(), 0, SIZE * SIZE);
}

// How far a pixel's barycentrics lie outside its triangle (0 inside).
float outside(const glm::vec4& b) { return std::max(0.0f, -std::min({b.x, b.y, b.z})); }

// One draw supplies everything: the visibility buffer is resolved twice, with and without swaying,
// and then the triangles it names are placed by both shaders and compared.
TEST(SwayOnGpu, TheResolvePlacesSwayedCornersOnTheRasterisersBitsAndEveryPixelInsideItsTriangle) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Windy windy(context);
  // The wind has to be in place before the draw, since the rasterisers sway the vertices with it
  // and the probes later read the same field.
  render::testing::fill_wind(context, windy.scene, gale());
  render::testing::SceneRig rig(context, windy.scene);
  rig.draw(grass_camera());
  const auto depth = rig.depth();
  const auto ids = rig.ids();
  const auto list = rig.visible();
  const auto drawn = rig.instances();

  // Every covered pixel's centre lies inside the swayed triangle the resolve
  // places (within the rasterisers' sub-pixel rounding); placed at rest, the
  // blades' pixels would fall far outside theirs.
  const auto swayed = resolved_barycentrics(context, rig, windy.scene, true);
  const auto at_rest = resolved_barycentrics(context, rig, windy.scene, false);
  std::size_t grass = 0, outside_at_rest = 0;
  float worst = 0.0f;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    // Depth grows towards the viewer, so 0 is the cleared background, where the id means nothing.
    if (depth[i] <= 0.0f) continue;
    ASSERT_EQ(swayed[i].w, 1.0f) << i;
    worst = std::max(worst, outside(swayed[i]));
    EXPECT_NEAR(swayed[i].x + swayed[i].y + swayed[i].z, 1.0f, 1e-4f) << i;
    if (drawn[i] != fixture::GRASS) continue;
    ++grass;
    // A threshold ten times the 0.01 allowed to the swayed corners, so rounding cannot pass for a
    // displaced blade.
    if (outside(at_rest[i]) > 0.1f) ++outside_at_rest;
  }
  EXPECT_LT(worst, 0.01f);
  // Without enough grass pixels the checks above could pass by testing next to nothing.
  EXPECT_GT(grass, 40u);
  EXPECT_GT(outside_at_rest, grass / 4) << "the gale moves the blades by more than the test can miss";

  // The corners of every swaying triangle drawn, placed by the rasterisers
  // and by the resolve: the same bits.
  std::set<std::array<std::uint32_t, 3>> drawn_triangles;
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] <= 0.0f || (drawn[i] != fixture::GRASS && drawn[i] != fixture::TREE)) continue;
    // An id of 643 is 5 * 128 + 3: entry 5 of the visible list, triangle 3 of its cluster.
    const VisibleCluster entry = list.at(ids[i] >> 7);
    drawn_triangles.insert({entry.instance, entry.cluster, ids[i] & 0x7f});
  }
  std::vector<glm::uvec4> triangles;
  for (const auto& t : drawn_triangles) triangles.emplace_back(t[0], t[1], t[2], 0);
  ASSERT_FALSE(triangles.empty());
  const auto count = static_cast<std::uint32_t>(triangles.size());
  const webgpu::Buffer wanted = render::testing::storage_with(context, std::as_bytes(std::span(triangles)));
  // Takes the bindings by value and adds the two probe slots to its own copy. Both shaders thus
  // get the same triangle list but a fresh output buffer each.
  const auto corners = [&](const std::string& text, render::testing::Bindings bindings) {
    const webgpu::Buffer out = render::testing::storage_with(context, std::vector<std::byte>(count * 3 * 16));
    bindings.emplace_back(20, gpu::Resource::of(wanted));
    bindings.emplace_back(21, gpu::Resource::of(out));
    // Rounds up to whole groups of 64, so 65 triangles take two. The surplus invocations stop at
    // the probe's arrayLength check.
    render::testing::run_bound_probe(context, text, bindings, {(count + 63) / 64, 1, 1}, "probe_corners");
    // Reads the three vec4f of each triangle as 12 integers, so the comparison is of bits: floats
    // would let 0 equal -0 and would make equal NaNs differ.
    return render::testing::read_records<std::uint32_t>(context, out.get(), 0, count * 12);
  };
  render::testing::Bindings placing = resolve_bindings(rig, windy.scene);
  // The corners alone read neither the visibility buffer nor the list.
  std::erase_if(placing, [](const auto& b) { return b.first >= 1 && b.first <= 3; });
  // The two shaders number their bindings differently, hence the separate lists. Only the first
  // view slot is bound for the rasterisers, and the bits can match only if it holds the same
  // camera as the resolve's frame buffer.
  const auto by_resolve =
      corners(shaders::expand_for("vg/resolve.wgsl", true, true) + std::string(kResolveCornersProbe), placing);
  const auto by_raster =
      corners(shaders::expand_for("vg/raster_common.wgsl", true, true) + std::string(kRasterCornersProbe),
              {{0, gpu::Resource::of(rig.view_slots(), 0, PASS_VIEW_SIZE)},
               {1, gpu::Resource::of(windy.scene.instances)},
               {2, gpu::Resource::of(windy.scene.clusters)},
               {3, gpu::Resource::of(windy.scene.pool_near)},
               {6, gpu::Resource::of(windy.scene.skin.bone_texture().view)},
               {7, gpu::Resource::of(windy.scene.wind_field.view)}});
  ASSERT_EQ(by_resolve.size(), count * 12u);
  EXPECT_EQ(by_resolve, by_raster);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// An orthographic view of the grass patch from its side (+z): x across, y
// up, nearer (greater z) deeper, SIDE_HALF metres either way.
constexpr float SIDE_HALF = 0.8f;
glm::mat4 from_the_side() {
  glm::mat4 m(0.0f);
  // The columns give clip x = (x - GRASS_X) / 0.8 and clip y = y / 0.8 - 0.5, so heights from -0.4
  // to 1.2 are in view. Depth is 0.5 + 0.25 * (z - GRASS_Z), which takes 2 either side of the
  // patch to 0 and 1. With w fixed at 1 there is no perspective.
  m[0] = {1.0f / SIDE_HALF, 0.0f, 0.0f, 0.0f};
  m[1] = {0.0f, 1.0f / SIDE_HALF, 0.0f, 0.0f};
  m[2] = {0.0f, 0.0f, 0.25f, 0.0f};
  m[3] = {-fixture::GRASS_X / SIDE_HALF, -0.5f * SIDE_HALF / SIDE_HALF, 0.5f - 0.25f * fixture::GRASS_Z, 1.0f};
  return m;
}

// A gale changes what a view through a camera draws of a scene that sways;
// an orthographic view, or a scene built with swaying off, draws the same
// as in a calm.
TEST(SwayOnGpu, OrthographicViewsAndAStillSceneMoveNothing) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Windy windy(context);
  // Both rigs draw one scene and share its wind field; they differ in the switches they were built
  // with.
  render::testing::SceneRig swaying(context, windy.scene);
  render::testing::SceneRig still(context, windy.scene, render::testing::SceneRig::Switches{true, false});
  struct Case {
    const char* name;
    render::testing::SceneRig* rig;
    bool ortho;
    bool moves;
  };
  const Case cases[] = {
      {"through a camera", &swaying, false, true},
      {"orthographic", &swaying, true, false},
      {"swaying off", &still, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> depths;
    // What the view draws of the grass, calm and in a gale.
    for (const glm::vec2 wind : {glm::vec2(0.0f), glm::vec2(11.0f, 4.0f)}) {
      // The field is rewritten before each draw because every case uses the same scene and would
      // otherwise find the wind left by the one before. Calm comes first, so depths[0] is the
      // resting picture.
      render::testing::fill_wind(context, windy.scene, gale(wind));
      if (c.ortho) {
        // The last argument is pixels per metre: the view is 2 * SIDE_HALF = 1.6 metres wide
        // across SIZE pixels.
        c.rig->draw_ortho(from_the_side(), glm::vec3(fixture::GRASS_X, 0.5f, fixture::GRASS_Z + 3.0f),
                          render::testing::SceneRig::SIZE / (2.0f * SIDE_HALF));
      } else {
        c.rig->draw(grass_camera());
      }
      depths.push_back(c.rig->depth());
    }
    // An empty picture equals another empty one, so the cases that expect no movement need proof
    // that something was drawn.
    EXPECT_GT(std::count_if(depths[0].begin(), depths[0].end(), [](float d) { return d > 0.0f; }), 100);
    // Compares every depth exactly, so a single changed pixel counts as movement.
    EXPECT_EQ(depths[0] != depths[1], c.moves);
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
