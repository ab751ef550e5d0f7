// What rain and the sea do where they land, through probe shaders against
// C++ twins: the rings on open water, the rain's wetness and puddles on a
// hand-drawn rain map, and the sea's wetness on a hand-filled water line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "layout_entries.h"
#include "rain_testing.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/common/noise.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

using testing::smoothstep;

// The rings on open water as the shaders work them out.
glm::vec3 rings_at(glm::vec2 xz, float time, float density, float footprint) {
  // Without rain the roughness is zero too, unlike the exit for wide pixels below, which keeps it.
  if (density <= 0.0f) return glm::vec3(0.0f);
  const float rough = 0.012f * density;
  // Rings fade out as the footprint grows from 1.5 to 4 ring widths, that is from 0.0135 to 0.036.
  // A footprint of 0.02 gives a smoothstep of about 0.2, so some 0.8 of the slope is left.
  const float shown = 1.0f - smoothstep(0.009f * 1.5f, 0.009f * 4.0f, footprint);
  if (shown <= 0.0f) return {0.0f, 0.0f, rough};
  glm::vec2 slope(0.0f);
  const float pi = std::numbers::pi_v<float>;
  for (std::uint32_t grid = 0; grid < 2; ++grid) {
    // Cells are 1/7 m wide, and the second grid is shifted by half a cell so that the two layers
    // of drops do not line up.
    const glm::vec2 at = xz * 7.0f + static_cast<float>(grid) * 0.5f;
    const glm::ivec2 base(glm::floor(at));
    // Three by three cells are enough. A ring reaches at most 0.12 m plus three widths of 0.009 m,
    // which is 0.147 m or about 1.03 cells, while a centre two cells away is at least 1.15 cells
    // off because centres keep 0.15 from their cell's border. A larger radius or width, or a
    // smaller margin, would cut rings off at cell borders.
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const glm::ivec2 cell = base + glm::ivec2(dx, dy);
        // Negative cells wrap modulo 2^32, which keeps the bit pattern, so the hash is well
        // defined on both sides of the origin.
        const auto cx = static_cast<std::uint32_t>(cell.x);
        const auto cy = static_cast<std::uint32_t>(cell.y);
        const glm::vec4 seed = noise::hash4(cx, cy, grid + 40);
        // With seed.x from 0 to 1 the period runs from 1.25 down to 0.625, so neighbouring cells
        // drift apart in time. seed.y then shifts the start of the cycle.
        const float period = 1.0f / (1.6f * (0.5f + 0.5f * seed.x));
        const float cycles = time / period + seed.y;
        const float cycle = std::floor(cycles);
        const float age = cycles - cycle;
        // The cycle number is mixed into the hash, so a cell draws a fresh centre, strength and
        // chance for each drop. It goes through a signed integer first because converting a
        // negative float straight to unsigned is undefined. The stream numbers 42 and 43 keep
        // these draws apart from the seeds at 40 and 41.
        const glm::vec4 ring =
            noise::hash4(cx + static_cast<std::uint32_t>(static_cast<std::int32_t>(cycle)) * 7919u, cy, grid + 42);
        // Density acts as a probability: at 0.3 about three drops in ten are kept, and at 1
        // practically none is dropped.
        if (ring.x > density) continue;
        const glm::vec2 centre = glm::vec2(cell) + 0.15f + glm::vec2(ring.y, ring.z) * 0.7f;
        // Dividing by 7 turns cell units back into metres, in which the radius and width below are
        // given.
        const glm::vec2 offset = (at - centre) / 7.0f;
        const float d = glm::length(offset);
        // Distance from the ring's crest in ring widths; the radius grows from 0 to 0.12 m over a
        // cycle. At age 0.5 the crest is at 0.06 m, so a point at 0.069 m has x = 1.
        const float x = (d - age * 0.12f) / 0.009f;
        // Beyond three widths the Gaussian is below exp(-9), about 0.0001, and can be dropped. The
        // second test guards the division by d at the very centre, where the outward direction is
        // undefined.
        if (std::abs(x) > 3.0f || d < 1.0e-5f) continue;
        const float fade = (1.0f - age) * (1.0f - age) * 0.0012f * (0.6f + 0.8f * ring.w);
        // This is the slope of the height profile sin(pi x) * exp(-x * x), by the product rule.
        // Dividing by 0.009 makes it a slope per metre, and offset / d points it outwards. On the
        // crest of a new ring it comes to pi * 0.0012 / 0.009, about 0.42, times the drop's
        // strength of 0.6 to 1.4.
        slope += offset / d * (pi * std::cos(pi * x) - 2.0f * x * std::sin(pi * x)) * std::exp(-x * x) * fade / 0.009f;
      }
    }
  }
  // The slope alone is faded; the roughness stays whole, so distant water still looks disturbed
  // when its rings are too small to draw.
  return {slope * shown, rough};
}

// Inputs (x, z, time, density) and (footprint, unused...) per probe.
struct RingInput {
  // Two vec4 members give the same 32-byte stride as the WGSL struct of this name in the probe's
  // text, so the vector can be uploaded as raw bytes. Change both together.
  glm::vec4 place;
  glm::vec4 pixel;
};

// Evaluates a grid of points per case with the shader's rain_rings and with rings_at, then
// compares the two. It also checks broad properties of the GPU's answer, so that an error shared
// by both versions, such as rings missing altogether, would still show.
TEST(RainRingsOnGpu, RingsMatchTheHostAndFadeToRoughnessForWidePixels) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  struct Case {
    const char* what;
    float density, footprint, time;
    glm::vec2 corner;
  };
  // The footprints sit on both sides of the fade from 0.0135 to 0.036: two below it, one inside it
  // and one beyond it. The far corner has a negative x, which exercises the flooring and the wrap
  // to unsigned.
  const Case cases[] = {
      {"a downpour seen close", 1.0f, 0.001f, 3.7f, {12.0f, -3.0f}},
      {"light rain, far from the origin", 0.3f, 0.004f, 812.25f, {-1503.0f, 2211.5f}},
      {"pixels a little wider than a ring", 1.0f, 0.02f, 9.0f, {0.0f, 0.0f}},
      {"pixels too wide for rings", 0.8f, 0.05f, 9.0f, {0.0f, 0.0f}},
      {"no rain", 0.0f, 0.001f, 9.0f, {0.0f, 0.0f}},
  };
  constexpr int N = 24;  // N x N points over a metre
  std::vector<RingInput> inputs;
  for (const Case& c : cases) {
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) {
        // The corner plus steps of 1/24 m. The points of case k fill the slots from k * N * N on,
        // and the checks below index by that order.
        const glm::vec2 xz = c.corner + glm::vec2(i, j) / static_cast<float>(N);
        inputs.push_back({glm::vec4(xz, c.time, c.density), glm::vec4(c.footprint, 0, 0, 0)});
      }
  }
  const webgpu::Buffer in = testing::storage_with(context, std::as_bytes(std::span(inputs)));
  // One vec4f of 16 bytes per input.
  const webgpu::Buffer out = testing::storage_with(context, std::vector<std::byte>(inputs.size() * 16));
  const std::string text = shaders::source("rain/rings.wgsl") + R"(
struct RingInput { place: vec4f, pixel: vec4f }
@group(0) @binding(0) var<storage, read> inputs: array<RingInput>;
@group(0) @binding(1) var<storage, read_write> results: array<vec4f>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x < arrayLength(&inputs) {
        let q = inputs[id.x];
        results[id.x] = vec4f(rain_rings(q.place.xy, q.place.z, q.place.w, q.pixel.x), 0.0);
    }
}
)";
  const std::array<WGPUBuffer, 2> buffers = {in.get(), out.get()};
  // Rounds up to whole workgroups of 64: 5 cases of 576 points make 2880 inputs and 45 groups. The
  // shader's length test covers a last group that is not full, should the counts change.
  testing::run_probe(context, text, buffers, static_cast<std::uint32_t>((inputs.size() + 63) / 64));
  const auto got = testing::read_records<glm::vec4>(context, out.get(), 0, inputs.size());
  ASSERT_EQ(got.size(), inputs.size());

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    float worst = 0.0f, steepest = 0.0f;
    int ringed = 0;
    for (int n = 0; n < N * N; ++n) {
      const RingInput& q = inputs[k * N * N + n];
      const glm::vec3 want = rings_at(glm::vec2(q.place), q.place.z, q.place.w, q.pixel.x);
      const glm::vec4 g = got[k * N * N + n];
      worst = std::max(worst, glm::length(glm::vec3(g) - want));
      steepest = std::max(steepest, glm::length(glm::vec2(g)));
      // Counts points with a slope that is not exactly zero. This works because points outside the
      // cut-off of three widths add nothing at all.
      ringed += glm::vec2(g) != glm::vec2(0.0f);
      // The roughness depends on density alone, so the same value is expected at any footprint,
      // and zero without rain.
      EXPECT_FLOAT_EQ(g.z, 0.012f * c.density);
    }
    EXPECT_LT(worst, 5e-4f);
    // 0.036 is four ring widths, where the fade reaches zero. The case at 0.02 goes to the other
    // branch, since about 0.8 of its slope remains.
    if (c.density == 0.0f || c.footprint >= 0.036f) {
      EXPECT_EQ(steepest, 0.0f);
    } else {
      // Rings are spread over the water: a fair share of points lie on one.
      EXPECT_GT(ringed, N * N / 20);
      // The bounds are loose on purpose of scale: one ring's crest gives at most about 0.6, and
      // overlapping rings can add up beyond that.
      EXPECT_GT(steepest, 0.02f);
      EXPECT_LT(steepest, 2.0f);
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

// ---- Rain and sea on surfaces ----

// One probed surface: its world point and normal, and its material.
struct Probe {
  glm::vec4 world;   // w: roughness
  glm::vec4 normal;  // w: metalness
  glm::vec4 extra;   // x: cavity
};

// A pipeline over the probe's own group 0 and the rain's group 3, with
// empty groups between.
struct SurfaceProbe {
  // WebGPU numbers the bind groups by their place in the pipeline layout, so groups 1 and 2 need a
  // layout even though this shader has no bindings there.
  webgpu::BindGroupLayout own, empty;
  webgpu::ComputePipeline pipeline;

  SurfaceProbe(const gpu::GpuContext& context, const webgpu::BindGroupLayout& rain_layout) {
    // The entries follow the shader's bindings 0 to 5, and the resources in run keep the same
    // order; the three lists must change together. The water line is an RG32Float texture, which
    // cannot be filtered without an optional feature, hence the unfilterable type.
    own = vg::LayoutEntries(WGPUShaderStage_Compute)
              .storage(true)
              .storage(false)
              .uniform()
              .uniform()
              .texture(WGPUTextureSampleType_UnfilterableFloat)
              .sampler(WGPUSamplerBindingType_Filtering)
              .finish(context, "surface probe");
    empty = vg::LayoutEntries(WGPUShaderStage_Compute).finish(context, "nothing");
    std::string text;
    // One set is shared by the calls, so that a file reached through several includes goes into
    // the text once; WGSL rejects a second declaration of the same name.
    std::set<std::string, std::less<>> seen;
    for (const char* path : {"common/math.wgsl", "common/frame.wgsl", "ocean/waterline_params.wgsl",
                             "common/wetness.wgsl", "rain/surface.wgsl"}) {
      shaders::expand_includes(path, text, seen);
    }
    // Writes three vec4f per probe: the rain's wet, puddle and ripple slope; the sea's two values
    // with the openness and the highest water; and the smoothed rain map. The test unpacks them by
    // the same offsets.
    text += R"(
struct Probe { world: vec4f, normal: vec4f, extra: vec4f }
@group(0) @binding(0) var<storage, read> probes: array<Probe>;
@group(0) @binding(1) var<storage, read_write> results: array<vec4f>;
@group(0) @binding(2) var<uniform> frame: Frame;
@group(0) @binding(3) var<uniform> waterline: WaterlineParams;
@group(0) @binding(4) var waterline_map: texture_2d<f32>;
@group(0) @binding(5) var material_sampler: sampler;
@compute @workgroup_size(16)
fn main(@builtin(global_invocation_id) id: vec3u) {
    if id.x >= arrayLength(&probes) { return; }
    let p = probes[id.x];
    let rained = rain_wetness(p.world.xyz, p.normal.xyz);
    results[3u * id.x] = vec4f(rained.wet, rained.puddle, rained.ripple);
    results[3u * id.x + 1u] = vec4f(sea_wetness(p.world.w, p.normal.w, p.extra.x, p.world.xyz),
                                    rain_open(p.world.xyz, p.normal.xyz), water_heights(p.world.xz).x);
    results[3u * id.x + 2u] = rain_map_smooth(p.world.xz);
}
)";
    const auto module = shaders::module_from_text(context.device, text, "surface probe");
    const std::array<WGPUBindGroupLayout, 4> layouts = {own.get(), empty.get(), empty.get(), rain_layout.get()};
    pipeline = gpu::compute_pipeline(context, "surface probe", module, "main", layouts);
  }

  // Uploads the probes, runs the pipeline once and reads the results back, three records per
  // probe. The rain's group must have been filled before, since this pass samples from it.
  std::vector<glm::vec4> run(const gpu::GpuContext& context, const std::vector<Probe>& probes,
                             const webgpu::Buffer& frame, const webgpu::Buffer& waterline,
                             const webgpu::TextureView& waterline_map, const webgpu::Sampler& sampler,
                             const webgpu::BindGroup& rain_group) const {
    const auto in = testing::storage_with(context, std::as_bytes(std::span(probes)));
    // 48 bytes are the three vec4f results of one probe.
    const auto out = testing::storage_with(context, std::vector<std::byte>(probes.size() * 48));
    const std::array<gpu::Resource, 6> resources = {gpu::Resource::of(in),          gpu::Resource::of(out),
                                                    gpu::Resource::of(frame),       gpu::Resource::of(waterline),
                                                    gpu::Resource::of(waterline_map), gpu::Resource::of(sampler)};
    const auto group = gpu::bind_group(context, "surface probe", own, resources);
    const auto nothing = gpu::bind_group(context, "nothing", empty, {});
    const auto commands = testing::encoder(context);
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 1, nothing.get(), 0, nullptr);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 2, nothing.get(), 0, nullptr);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 3, rain_group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<std::uint32_t>((probes.size() + 15) / 16), 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
    testing::submit(context, commands);
    return testing::read_records<glm::vec4>(context, out.get(), 0, probes.size() * 3);
  }
};

// ---- C++ twins of the surface functions ----

struct MapView {
  // Borrowed, so the vector must outlive the view.
  const std::vector<glm::vec4>* texels;
  glm::vec4 map;  // corner x, z, metres per texel, drawn
  glm::vec4 at(glm::ivec2 t) const {
    // Clamping repeats the border texels, so filters may reach past the map's edge without reading
    // out of bounds.
    t = glm::clamp(t, glm::ivec2(0), glm::ivec2(testing::N - 1));
    return (*texels)[t.y * testing::N + t.x];
  }
  // In these units texel i covers i to i + 1 and its centre is at i + 0.5, which is why the
  // filters subtract 0.5. With the corner at -64 and 0.25 m per texel, x = -58.875 gives 20.5, the
  // centre of texel 20.
  glm::vec2 texel(glm::vec2 xz) const { return (xz - glm::vec2(map)) / map.z; }
  // A map that was not drawn contains nothing, and the far edges are exclusive.
  bool inside(glm::vec2 t) const {
    return map.w > 0.5f && t.x >= 0.0f && t.y >= 0.0f && t.x < testing::N && t.y < testing::N;
  }
  glm::vec4 smooth(glm::vec2 xz) const {
    const glm::vec2 t = texel(xz) - 0.5f;
    const glm::ivec2 b(glm::floor(t));
    const glm::vec2 f = t - glm::floor(t);
    const glm::vec4 a = glm::mix(at(b), at(b + glm::ivec2(1, 0)), f.x);
    const glm::vec4 c = glm::mix(at(b + glm::ivec2(0, 1)), at(b + glm::ivec2(1, 1)), f.x);
    return glm::mix(a, c, f.y);
  }
};

// A zero vector would divide by zero. Callers add 1e-5 to a flat normal's zero components first,
// which gives an arbitrary but finite direction.
glm::vec2 normalized(glm::vec2 v) { return v / glm::length(v); }

// Returns how open a point is to the sky, from 0 under cover to 1 in the open, by comparing its
// height with the map's cover heights over a small neighbourhood. Places the map does not know
// count as open.
float rain_open_at(const MapView& m, glm::vec3 world, glm::vec3 n) {
  if (!m.inside(m.texel({world.x, world.z}))) return 1.0f;
  const float steep = 1.0f - smoothstep(0.4f, 0.8f, n.y);
  // Steep surfaces look up the cover 0.35 m out along their normal, or 1.4 texels at 0.25 m. Read
  // in place, a wall would find its own top above it and count as sheltered. Where n.y is 0.8 or
  // more the shift is zero.
  const glm::vec2 at = glm::vec2(world.x, world.z) + normalized(glm::vec2(n.x, n.z) + 1.0e-5f) * 0.35f * steep;
  const glm::vec2 t = m.texel(at);
  if (!m.inside(t)) return 1.0f;
  const glm::vec2 centre = t - 0.5f;
  // Four texels a side cover a tent filter that falls to zero two texels out. For a centre at 20.0
  // the texels 19 to 22 weigh 0.5, 1, 0.5 and 0.
  const glm::ivec2 base = glm::ivec2(glm::floor(centre)) - 1;
  float sum = 0.0f, weights = 0.0f;
  for (int dy = 0; dy < 4; ++dy)
    for (int dx = 0; dx < 4; ++dx) {
      const glm::ivec2 texel = base + glm::ivec2(dx, dy);
      const glm::vec2 away = glm::abs(glm::vec2(texel) - centre);
      const float weight = std::max(0.0f, 1.0f - away.x / 2.0f) * std::max(0.0f, 1.0f - away.y / 2.0f);
      const glm::vec4 map = m.at(texel);
      // A point at or above the cover is open and one 0.15 m or more below it is closed; 0.1 m
      // below gives about 0.26. The soft step keeps a surface from shading itself through small
      // height errors.
      const float verdict = map.w > 0.5f ? smoothstep(-0.15f, 0.0f, world.y - map.x) : 1.0f;
      sum += weight * verdict;
      weights += weight;
    }
  return sum / std::max(weights, 1.0e-5f);
}

// (wet, puddle) as the rain leaves a surface; the rings' slope is read
// from the ripple tile on the GPU and checked apart.
glm::vec2 rain_wet_at(const MapView& m, const rain::RainUniform& u, glm::vec3 world, glm::vec3 n) {
  const float wetness = u.rain.z, fill = u.rain.w;
  if (wetness == 0.0f && fill == 0.0f) return glm::vec2(0.0f);
  const float open = rain_open_at(m, world, n);
  const glm::vec2 wind(u.wind.x, u.wind.y);
  const float speed = glm::length(wind);
  // The wind vector points where the wind blows to, hence the minus: wind (9, 0) gives 1 on a wall
  // facing -x and 0 on one facing +x. The lower bound on speed avoids dividing by zero in still
  // air.
  const float windward =
      std::clamp(-glm::dot(normalized(glm::vec2(n.x, n.z) + 1.0e-5f), wind / std::max(speed, 1.0e-3f)), 0.0f, 1.0f);
  // A wall gets 0.45 of what open ground gets, rising to 0.85 when it faces a wind of 8 or more.
  const float wall = 0.45f + 0.4f * windward * std::clamp(speed / 8.0f, 0.0f, 1.0f);
  const float downward = smoothstep(-0.6f, -0.1f, n.y);
  const float facing = glm::mix(wall, 1.0f, smoothstep(0.3f, 0.8f, n.y)) * downward;
  float wet = wetness * facing * open;
  // Sheltered surfaces still get damp, but by the square of the wetness: 0.3 at full wetness, and
  // 0.048 at 0.4. Surfaces facing down stay at zero through the last factor.
  wet = std::max(wet, 0.3f * wetness * wetness * downward);
  const float steep = 1.0f - smoothstep(0.3f, 0.7f, n.y);
  if (steep > 0.0f && wet > 0.0f) {
    // Projecting on the diagonal of x and z makes the pattern vary along walls that face either
    // axis.
    const float along = glm::dot(glm::vec2(world.x, world.z), glm::vec2(0.7071f, 0.7071f)) * 7.0f;
    // The pattern is fine sideways and long vertically, 7 against 0.8 per metre. Adding time to
    // the height makes it slide down, at 1.5 / 0.8 or about 1.9 m per unit of camera.w.
    const float streaks = noise::gradient_noise({along, world.y * 0.8f + u.camera.w * 1.5f, 0.0f}, 0x2545f491u).x;
    wet *= glm::mix(1.0f, std::clamp(0.75f + 0.9f * streaks, 0.35f, 1.0f), steep);
  }
  float puddle = 0.0f;
  // Puddles need nearly level ground, mostly open sky and a point inside the map, as the depth of
  // the hollow comes from there.
  if (fill > 0.0f && n.y > 0.85f && open > 0.5f && m.inside(m.texel({world.x, world.z}))) {
    const glm::vec4 map = m.smooth({world.x, world.z});
    const glm::vec2 xz(world.x, world.z);
    // Two scales of noise, up to a few millimetres together, keep the shoreline of a puddle from
    // following the map's texels.
    const float wander = 0.004f * noise::gradient_noise(glm::vec3(xz * 1.7f, 0.0f), 0x68e31da4u).x +
                         0.0012f * noise::gradient_noise(glm::vec3(xz * 6.0f, 1.0f), 0xb5297a4du).x;
    // A hollow of 0.04 at a fill of 0.9 gives 0.035 before the noise, well past the 0.008 at which
    // a puddle is complete. Flat ground starts at -0.001, so it needs a push from the noise to
    // show any water.
    const float depth = map.y * fill - 0.001f + wander;
    puddle = smoothstep(0.002f, 0.008f, depth) * smoothstep(0.85f, 0.95f, n.y) * open;
  }
  return {std::clamp(wet, 0.0f, 1.0f), puddle};
}

struct Waterline {
  // As used here, window.xy is the first world texel, grid.x the metres per texel and grid.y the
  // texels along a side. grid.y has to be 512 to agree with the row length in heights.
  glm::vec4 window, grid;
  std::vector<glm::vec2> texels;  // 512 x 512, stored at world texel mod 512
  float sea_level;
  // Returns the highest water in x and the present water in y, blended by hand between four
  // texels. Texels outside the window count as the calm sea's level.
  glm::vec2 heights(glm::vec2 xz) const {
    const glm::vec2 t = xz / grid.x - 0.5f;
    const glm::vec2 base = glm::floor(t);
    const glm::vec2 f = t - base;
    const glm::vec2 first(window.x, window.y);
    glm::vec2 c[4];
    for (int k = 0; k < 4; ++k) {
      const glm::vec2 texel = base + glm::vec2(k & 1, k >> 1);
      const bool in = texel.x >= first.x && texel.y >= first.y && texel.x < first.x + grid.y &&
                      texel.y < first.y + grid.y;
      // A modulo that stays positive for negative texels: texel -1 gives -1 + 512 = 511. The
      // storage wraps around, so a world texel keeps its slot when the window moves.
      const glm::vec2 index = texel - glm::floor(texel / grid.y) * grid.y;
      c[k] = in ? texels[static_cast<int>(index.y) * 512 + static_cast<int>(index.x)] : glm::vec2(sea_level);
    }
    const glm::vec2 h = glm::mix(glm::mix(c[0], c[1], f.x), glm::mix(c[2], c[3], f.x), f.y);
    const glm::vec2 low = first * grid.x, high = (first + grid.y) * grid.x;
    const float inside = std::min(std::min(xz.x - low.x, high.x - xz.x), std::min(xz.y - low.y, high.y - xz.y));
    // Over the last 8 m the heights blend into the sea level, so no step shows at the window's
    // border. At x = 63, in a window ending at 64, the weight is 1/8: a height of 1.506 over a sea
    // at 0 becomes about 0.19.
    return glm::mix(glm::vec2(sea_level), h, std::clamp(inside / 8.0f, 0.0f, 1.0f));
  }
  glm::vec2 sea_wetness(float roughness, float metallic, float cavity, glm::vec3 world) const {
    // A level this low stands for no sea at all.
    if (sea_level <= -1.0e29f) return glm::vec2(0.0f);
    const glm::vec2 h = heights({world.x, world.z});
    const float porosity = (1.0f - metallic) * smoothstep(0.3f, 0.8f, roughness);
    // Water creeps 3 cm up smooth or metallic surfaces and up to 20 cm up rough ones that are not
    // metal.
    const float fringe = glm::mix(0.03f, 0.2f, porosity);
    float w = 1.0f - smoothstep(0.0f, fringe, world.y - h.x);
    // Hollows hold more water: at a cavity of 0.2, a wetness of 0.5 rises to 0.5 + 0.8 * 0.25 *
    // 0.5 = 0.6. Dry points stay dry.
    if (w > 0.0f) w = std::clamp(w + (1.0f - cavity) * 0.25f * w, 0.0f, 1.0f);
    return {w, 1.0f - smoothstep(-0.1f, 0.0f, world.y - h.y)};
  }
};

struct RainSurfaceGpu : public testing::RainFixture {
  void SetUp() override {
    RainFixture::SetUp();
    // A skip or fatal failure in the base class returns from its own SetUp alone, so it has to be
    // checked here before the context is used.
    if (IsSkipped() || HasFatalFailure()) return;
    WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
    // The sampler has to repeat because the ripple tile covers one metre and is laid side by side
    // over the world.
    desc.addressModeU = WGPUAddressMode_Repeat;
    desc.addressModeV = WGPUAddressMode_Repeat;
    desc.magFilter = WGPUFilterMode_Linear;
    desc.minFilter = WGPUFilterMode_Linear;
    material_sampler_ = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context_.device.get(), &desc));
    // The hand-drawn cover's map, its corner at (-64, -64).
    testing::draw_depth(context_, rain_.cover_view, cover_.depth);
    // The depth and these parameters must be in place before the map is encoded. The host's copy
    // below is made from the same depth, top and reach, or the twins would compare different
    // covers.
    objects::write(context_, rain_.map_params,
                   rain::MapParams{testing::Cover::TOP, testing::Cover::REACH, {0.0f, 0.0f}});
    const auto commands = testing::encoder(context_);
    rain::encode_map(rain_, commands);
    testing::submit(context_, commands);
    map_texels_ = testing::rain_map_of(cover_.depth, testing::Cover::TOP, testing::Cover::REACH);
  }

  // A water line over the window from world texel (-256, -256): the highest
  // water rising eastwards, the present water level.
  Waterline waterline(float sea_level) const {
    Waterline w;
    w.window = {-256.0f, -256.0f, -256.0f, -256.0f};
    w.grid = {0.25f, 512.0f, 1.0f, 1.0f};
    w.sea_level = sea_level;
    w.texels.resize(512 * 512);
    for (int j = -256; j < 256; ++j)
      for (int i = -256; i < 256; ++i) {
        // Adding 512 before the remainder is needed because % keeps the sign in C++; texel -256
        // lands in slot 256. This is the same wrap that heights undoes.
        w.texels[((j + 512) % 512) * 512 + (i + 512) % 512] = {0.5f + 0.004f * static_cast<float>(i), 0.2f};
      }
    return w;
  }

  webgpu::Sampler material_sampler_;
  testing::Cover cover_;
  std::vector<glm::vec4> map_texels_;
};

// For each weather, sets the rain's state, draws the ripple tile, uploads a water line and probes
// the surfaces in one dispatch. The results are compared with the C++ twins first, and then the
// twins are held to what the weather should show.
TEST_F(RainSurfaceGpu, RainWetsWhatTheSkyReachesAndFillsHollowsAndTheSeaWetsBelowItsHighestWater) {
  webgpu::gpu_testing::CapturedErrors errors(*gpu_);
  // The environment's ripple tile, drawn while it rains.
  const testing::PlainEnvironment environment(context_, environment_layout_, 0);
  scene::GpuScene scene;
  scene.lights = gpu::light_records_buffer(context_, "lights", std::span<const vg::Light>());
  const shadow::SunShadows shadows = shadow::build_pipelines(context_, raster_);

  const glm::vec3 up(0.0f, 1.0f, 0.0f);
  const auto world = [](int tx, int tz, float y) {
    // The centre of a rain map texel in world space, the inverse of MapView::texel.
    return glm::vec3(-64.0f + 0.25f * (static_cast<float>(tx) + 0.5f), y, -64.0f + 0.25f * (static_cast<float>(tz) + 0.5f));
  };
  struct Case {
    const char* what;
    glm::vec3 world, normal;
    float roughness, metallic, cavity;
  };
  // The checks at the end of the test pick cases by index, so new ones belong at the end of the
  // list.
  const Case cases[] = {
      {"open ground", world(20, 20, 0.0f), up, 0.9f, 0.0f, 1.0f},
      {"the ground under the roof", world(220, 220, 0.0f), up, 0.9f, 0.0f, 1.0f},
      {"the roof", world(220, 220, 3.0f), up, 0.9f, 0.0f, 1.0f},
      {"the roof's underside", world(220, 220, 2.9f), -up, 0.5f, 0.0f, 1.0f},
      {"the wall's windward face", world(299, 150, 2.0f), {-1.0f, 0.0f, 0.0f}, 0.7f, 0.0f, 1.0f},
      {"the wall's lee face", world(304, 150, 2.0f), {1.0f, 0.0f, 0.0f}, 0.7f, 0.0f, 1.0f},
      {"the bowl's middle", world(100, 100, -0.04f), up, 0.9f, 0.0f, 0.5f},
      {"a slope in the bowl", world(102, 100, -0.03f), glm::normalize(glm::vec3(-0.7f, 1.0f, 0.0f)), 0.9f, 0.0f, 1.0f},
      {"outside the rain map", {1000.0f, 5.0f, 0.0f}, up, 0.2f, 1.0f, 1.0f},
      {"where nothing was drawn", world(505, 40, 0.0f), up, 0.9f, 0.0f, 1.0f},
      {"under the sea's reach", world(100, 300, -1.0f), up, 0.9f, 0.0f, 0.2f},
      {"just over the highest water", world(256, 300, 0.52f), up, 0.3f, 0.0f, 1.0f},
      {"at the window's edge", {63.0f, 0.3f, 10.0f}, up, 0.9f, 0.0f, 1.0f},
  };
  std::vector<Probe> probes;
  for (const Case& c : cases)
    probes.push_back({glm::vec4(c.world, c.roughness), glm::vec4(c.normal, c.metallic), glm::vec4(c.cavity, 0, 0, 0)});

  struct Weather {
    const char* what;
    glm::vec4 rain;  // rate, density, wetness, puddles
    glm::vec2 wind;
    float sea_level;
  };
  const Weather weathers[] = {
      {"a long downpour in a westerly gale, no sea", {40.0f, 1.0f, 1.0f, 0.9f}, {9.0f, 0.0f}, -1.0e30f},
      {"damp after the rain, by the sea", {0.0f, 0.0f, 0.4f, 0.3f}, {0.0f, 0.0f}, 0.0f},
      {"dry", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f},
  };
  for (const Weather& weather : weathers) {
    SCOPED_TRACE(weather.what);
    rain_.state.rate = weather.rain.x;
    // The same corner and texel size as the map drawn in SetUp, marked as drawn; the twin reads
    // its window from here too.
    rain_.host.map = {-64.0f, -64.0f, 0.25f, 1.0f};
    rain_.host.camera = {0.0f, 0.0f, 0.0f, 321.5f};
    rain_.host.wind = {weather.wind, 0.0f, 0.0f};
    rain_.host.rain = weather.rain;
    rain_.host.light = {-8.0f, -8.0f, -8.0f, 4.0f};
    rain_.detail.cells = {4, 4, 4};
    objects::write(context_, rain_.uniform, rain_.host);
    const auto commands = testing::encoder(context_);
    // The floor goes into the state alone. host.rain was set without it, so the dry weather is
    // still probed at a wetness of exactly zero.
    rain_.state.wetness = std::max(weather.rain.z, 0.001f);
    rain::encode_light(rain_, context_, commands, environment.group, shadows, scene);
    testing::submit(context_, commands);
    const auto ripples =
        testing::read_texels(context_, rain_.ripples.view.get(), testing::TexelKind::Float2D, {256, 256, 1});

    const Waterline line = waterline(weather.sea_level);
    FrameUniform frame;
    frame.sea_level = weather.sea_level;
    const auto frame_buffer = objects::uniform_of(context_, "frame", frame);
    const auto waterline_buffer = objects::uniform_of(context_, "water line", ocean::waterline::WaterlineUniform{line.window, line.grid});
    const gpu::TextureTarget map = gpu::storage_texture(context_, "water line", 512, 512, WGPUTextureFormat_RG32Float,
                                                        WGPUTextureUsage_CopyDst);
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = map.texture.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    // Eight bytes per texel, two 32-bit floats.
    layout.bytesPerRow = 512 * 8;
    layout.rowsPerImage = 512;
    const WGPUExtent3D extent = {512, 512, 1};
    wgpuQueueWriteTexture(context_.queue.get(), &destination, line.texels.data(), line.texels.size() * 8, &layout, &extent);

    const SurfaceProbe probe(context_, rain_.surface_layout);
    const auto got = probe.run(context_, probes, frame_buffer, waterline_buffer, map.view, material_sampler_,
                               rain_.surface_group);
    ASSERT_EQ(got.size(), probes.size() * 3);
    const MapView view{&map_texels_, rain_.host.map};
    std::vector<glm::vec2> rained(std::size(cases));
    std::vector<glm::vec2> sea(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what);
      rained[i] = rain_wet_at(view, rain_.host, c.world, c.normal);
      sea[i] = line.sea_wetness(c.roughness, c.metallic, c.cavity, c.world);
      const glm::vec4 r = got[3 * i];
      EXPECT_NEAR(r.x, rained[i].x, 1e-4f);
      EXPECT_NEAR(r.y, rained[i].y, 1e-4f);
      const glm::vec4 s = got[3 * i + 1];
      EXPECT_NEAR(s.x, sea[i].x, 1e-4f);
      EXPECT_NEAR(s.y, sea[i].y, 1e-4f);
      EXPECT_NEAR(s.z, rain_open_at(view, c.world, c.normal), 1e-5f);
      // Without a sea the heights are around -1e30, where an absolute tolerance means nothing.
      if (weather.sea_level > -1.0e29f) {
        EXPECT_NEAR(s.w, line.heights({c.world.x, c.world.z}).x, 1e-4f);
      }
      const glm::vec4 smooth = view.smooth({c.world.x, c.world.z});
      EXPECT_NEAR(got[3 * i + 2].x, smooth.x, 1e-3f * std::max(1.0f, std::abs(smooth.x)));
      EXPECT_NEAR(got[3 * i + 2].y, smooth.y, 1e-5f);
      // Rings only on a puddle, only while drops fall; the tile's slope there.
      if (r.y > 0.0f && weather.rain.y > 0.0f) {
        // The tile repeats every metre and has 256 texels a side; the half texel moves to texel
        // centres. This can give index -1 or 256, so the lookup below wraps both.
        const glm::vec2 t = glm::fract(glm::vec2(c.world.x, c.world.z)) * 256.0f - 0.5f;
        const glm::ivec2 b(glm::floor(t));
        const auto tile = [&](int x, int y) { return ripples[((y + 256) % 256) * 256 + (x + 256) % 256]; };
        const glm::vec2 f = t - glm::floor(t);
        const glm::vec4 sampled = glm::mix(glm::mix(tile(b.x, b.y), tile(b.x + 1, b.y), f.x),
                                           glm::mix(tile(b.x, b.y + 1), tile(b.x + 1, b.y + 1), f.x), f.y);
        // Two per cent, but no tighter than 0.001, since the GPU's sampler blends with weights of
        // limited precision.
        EXPECT_NEAR(r.z, sampled.x, 0.02f * std::max(0.05f, std::abs(sampled.x)));
        EXPECT_NEAR(r.w, sampled.y, 0.02f * std::max(0.05f, std::abs(sampled.y)));
      } else {
        EXPECT_EQ(glm::vec2(r.z, r.w), glm::vec2(0.0f));
      }
    }

    // What the weather should show, beyond agreeing with the twins.
    const float w = weather.rain.z;
    EXPECT_NEAR(rained[0].x, w, 1e-6f);                        // open ground: fully
    EXPECT_NEAR(rained[1].x, 0.3f * w * w, 1e-6f);             // under the roof: damp only
    EXPECT_NEAR(rained[2].x, w, 1e-6f);                        // on the roof
    EXPECT_EQ(rained[3].x, 0.0f);                              // facing down: dry
    EXPECT_NEAR(rained[8].x, w, 1e-6f);                        // outside the map: open
    EXPECT_EQ(rained[1].y, 0.0f);                              // no puddle under a roof
    EXPECT_EQ(rained[7].y, 0.0f);                              // nor on a steep slope
    if (weather.wind.x >= 8.0f) {
      // A wall facing the gale wets to 0.85 of open ground, its lee to 0.45,
      // streaked by the water running down.
      EXPECT_LE(rained[4].x, 0.85f * w + 1e-6f);
      // 0.35 is the weakest streak factor in rain_wet_at.
      EXPECT_GE(rained[4].x, 0.85f * w * 0.35f);
      EXPECT_LE(rained[5].x, 0.45f * w + 1e-6f);
      // The bounds above overlap, as 0.85 * 0.35 is less than 0.45, so this also depends on the
      // streaks at these two points and at the fixed time in camera.w.
      EXPECT_GT(rained[4].x, rained[5].x);
      EXPECT_GT(rained[6].y, 0.5f);                            // the bowl holds a puddle
    }
    if (w == 0.0f && weather.rain.w == 0.0f) {
      for (const glm::vec2& r : rained) EXPECT_EQ(r, glm::vec2(0.0f));
    }
    if (weather.sea_level <= -1.0e29f) {
      for (const glm::vec2& s : sea) EXPECT_EQ(s, glm::vec2(0.0f));
    } else {
      EXPECT_EQ(sea[10], glm::vec2(1.0f, 1.0f));  // under water: wet through, submerged
      // The point at 0.52 is 0.02 over the highest water of 0.5. A roughness of 0.3 leaves the
      // fringe at 0.03, so the wetness is 1 - smoothstep(0.667), about 0.26.
      EXPECT_GT(sea[11].x, 0.0f);                 // a fringe above the highest water
      EXPECT_LT(sea[11].x, 1.0f);
      EXPECT_EQ(sea[11].y, 0.0f);
      EXPECT_EQ(sea[8], glm::vec2(0.0f));         // far off the window: the calm sea's level
    }
  }
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
