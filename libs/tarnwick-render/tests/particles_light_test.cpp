// The particles' light on the GPU: the shared-exponent colour form both
// ways against its host twin, a black body's glow at 1000 K and none at
// 400 K, and the light pass relighting each particle once a light interval,
// a workgroup at a time, and at once when it is new.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "particles_reference.h"
#include "particles_testing.h"

namespace tarnwick::render {
namespace {

namespace ref = testing::particle_ref;
using testing::Passes;

// Runs `body` (which reads `probe_in[i]` and writes `probe_out[i]`) once per
// input vec4 with the light library included.
std::vector<glm::vec4> light_probe(const gpu::GpuContext& context, std::string_view body,
                                   const std::vector<glm::vec4>& in) {
  std::string text;
  std::set<std::string, std::less<>> seen;
  shaders::expand_includes("common/math.wgsl", text, seen);
  shaders::expand_includes("particles/light_common.wgsl", text, seen);
  text += R"(
@group(0) @binding(0) var<storage, read> probe_in: array<vec4f>;
@group(0) @binding(1) var<storage, read_write> probe_out: array<vec4f>;
@compute @workgroup_size(1)
fn main(@builtin(workgroup_id) id: vec3u) {
    let i = id.x;
    let v = probe_in[i];
)";
  text += body;
  text += "\n}\n";
  const webgpu::Buffer input = testing::storage_with(context, std::as_bytes(std::span(in)));
  const webgpu::Buffer output = testing::storage_with(context, std::vector<std::byte>(in.size() * sizeof(glm::vec4)));
  const std::array<WGPUBuffer, 2> buffers = {input.get(), output.get()};
  testing::run_probe(context, text, buffers, static_cast<std::uint32_t>(in.size()));
  return testing::read_records<glm::vec4>(context, output.get(), 0, in.size());
}

using ParticleLighting = testing::ParticleGpu;

TEST_F(ParticleLighting, SharedExponentColoursPackAndUnpackAsTheHostDoes) {
  // xyz a colour, w the bias.
  const std::vector<glm::vec4> colours = {
      {1.0f, 1.0f, 1.0f, 0.5f},     {0.25f, 3.0f, 0.001f, 0.5f},  {65408.0f, 1.0f, 0.0f, 0.5f},
      {1.0e6f, -3.0f, 2.0f, 0.5f},  {0.0f, 0.0f, 0.0f, 0.5f},     {511.9f, 0.1f, 7.0f, 0.5f},
      {0.3f, 0.3f, 0.3f, 0.0f},     {0.3f, 0.3f, 0.3f, 0.999f},   {1.0e-7f, 2.0e-6f, 0.0f, 0.5f},
      {12.5f, 0.03f, 1024.0f, 0.25f},
  };
  const auto got = light_probe(context_, R"(
    let word = pack_rgb9e5(v.xyz, v.w);
    probe_out[i] = vec4f(unpack_rgb9e5(word), bitcast<f32>(word));
)", colours);
  ASSERT_EQ(got.size(), colours.size());
  for (std::size_t k = 0; k < colours.size(); ++k) {
    SCOPED_TRACE(k);
    const glm::vec3 c(colours[k]);
    std::uint32_t word;
    std::memcpy(&word, &got[k].w, 4);
    EXPECT_EQ(word, ref::pack_rgb9e5(c, colours[k].w));
    EXPECT_EQ(glm::vec3(got[k]), ref::unpack_rgb9e5(word));
    // Within the form's steps of the colour clamped to its range.
    const glm::vec3 clamped = glm::clamp(c, glm::vec3(0.0f), glm::vec3(65408.0f));
    const float step = std::max(std::max(clamped.x, clamped.y), std::max(clamped.z, 1e-9f)) / 256.0f;
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[k][ch], clamped[ch], step + 1e-7f) << "channel " << ch;
  }
  // White rounds to itself; a bias of 0 rounds down and nearly 1 rounds up.
  EXPECT_EQ(glm::vec3(got[0]), glm::vec3(1.0f));
  EXPECT_LE(got[6].x, 0.3f);
  EXPECT_GE(got[7].x, 0.3f);
}

// Planck's law over the 20 nm bands and the colour-matching fit, in double.
glm::dvec3 black_body_host(double kelvin) {
  if (kelvin < 500.0) return glm::dvec3(0.0);
  const auto lobe = [](double nm, double mu, double below, double above) {
    const double t = (nm - mu) / (nm < mu ? below : above);
    return std::exp(-0.5 * t * t);
  };
  glm::dvec3 xyz(0.0);
  for (int i = 0; i < 20; ++i) {
    const double nm = 390.0 + 20.0 * i;
    const double lambda = nm * 1e-9;
    const double radiance =
        1.191042972e-16 / (std::pow(lambda, 5.0) * (std::exp(std::min(0.0143877735 / (lambda * kelvin), 80.0)) - 1.0));
    const glm::dvec3 cmf(1.056 * lobe(nm, 599.8, 37.9, 31.0) + 0.362 * lobe(nm, 442.0, 16.0, 26.7) -
                             0.065 * lobe(nm, 501.1, 20.4, 26.2),
                         0.821 * lobe(nm, 568.8, 46.9, 40.5) + 0.286 * lobe(nm, 530.9, 16.3, 31.1),
                         1.217 * lobe(nm, 437.0, 11.8, 36.0) + 0.681 * lobe(nm, 459.0, 26.0, 13.8));
    xyz += cmf * radiance * 20e-9;
  }
  xyz *= 683.0;
  return glm::max(glm::dvec3(3.2404542 * xyz.x - 1.5371385 * xyz.y - 0.4985314 * xyz.z,
                             -0.9692660 * xyz.x + 1.8760108 * xyz.y + 0.0415560 * xyz.z,
                             0.0556434 * xyz.x - 0.2040259 * xyz.y + 1.0572252 * xyz.z),
                  glm::dvec3(0.0));
}

TEST_F(ParticleLighting, HotParticlesGlowRedAt1000KelvinAndNotAt400) {
  const std::vector<glm::vec4> temperatures = {{1000.0f, 0, 0, 0}, {400.0f, 0, 0, 0}, {499.0f, 0, 0, 0},
                                               {1500.0f, 0, 0, 0}, {3000.0f, 0, 0, 0}};
  const auto got = light_probe(context_, "    probe_out[i] = vec4f(black_body(v.x), 0.0);", temperatures);
  ASSERT_EQ(got.size(), temperatures.size());
  for (std::size_t k = 0; k < temperatures.size(); ++k) {
    const glm::dvec3 want = black_body_host(temperatures[k].x);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(got[k][ch], want[ch], 1e-3 * want[ch] + 1e-9) << temperatures[k].x << " K, channel " << ch;
    }
  }
  EXPECT_GT(got[0].x, 0.0f);
  EXPECT_GT(got[0].x, got[0].y);
  EXPECT_GE(got[0].y, got[0].z);
  EXPECT_EQ(glm::vec3(got[1]), glm::vec3(0.0f));
  EXPECT_EQ(glm::vec3(got[2]), glm::vec3(0.0f));
  // Hotter is brighter.
  EXPECT_GT(got[4].y, got[3].y);

  // Through the light pass: an emitter at 1000 K glows, scaled by the
  // daylight as a black body's luminance is; one at 400 K does not.
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter hot
  budget 8
  spawn burst=3
  lifetime 5
  temperature 1000
  glow 0.5
  render sprite shading=unlit
emitter warm
  budget 8
  spawn burst=3
  lifetime 5
  temperature 400
)");
  sky_.daylight_illuminance = 50000.0f;
  inputs_.sky_view = testing::Image::filled(1, 1, 1, glm::vec4(0.1f, 0.2f, 0.4f, 1.0f));
  build(64);
  const auto handle = particles::add_effect(system_, effect, glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0)));
  ASSERT_TRUE(handle);
  run_frame(0.02f, Passes{false, true});
  const auto light = testing::read_records<particles::ParticleLight>(context_, pool().light.get(), 0, pool().capacity);
  const std::vector<particles::Particle> all = particles_now();
  for (const std::uint32_t index : alive_list(placement(*handle, 0))) {
    const glm::vec3 glow = ref::unpack_rgb9e5(light[index].b.y);
    const glm::dvec3 want = black_body_host(1000.0) * 0.5 * 50000.0 / 100000.0;
    // The shared exponent's steps follow the brightest channel.
    const double step = std::max(std::max(want.x, want.y), want.z) / 256.0;
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(glow[ch], want[ch], step) << "channel " << ch;
    // Unlit: no sun, sky or lamps, but haze and the air's transmittance.
    EXPECT_EQ(ref::unpack_rgb9e5(light[index].a.x), glm::vec3(0.0f));
    EXPECT_EQ(ref::unpack_rgb9e5(light[index].a.y), glm::vec3(0.0f));
    const float distance = glm::distance(all[index].position, camera_.position);
    EXPECT_NEAR(static_cast<float>(light[index].b.z & 0xffffu) / 65535.0f, std::exp(-distance * 0.0011f), 2e-5f);
  }
  for (const std::uint32_t index : alive_list(placement(*handle, 1))) {
    EXPECT_EQ(ref::unpack_rgb9e5(light[index].b.y), glm::vec3(0.0f));
    // Lit: the sun above the clouds-free sky reaches it.
    EXPECT_GT(ref::unpack_rgb9e5(light[index].a.x).x, 0.0f);
    EXPECT_GT(ref::unpack_rgb9e5(light[index].a.y).z, 0.0f);
  }
}

TEST_F(ParticleLighting, ParticlesAreRelitOnceALightIntervalAndWhenNew) {
  // 100 long-lived particles (two workgroups) and a stream of short-lived
  // ones whose slots are soon reused.
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter lasting
  budget 100
  spawn burst=100
  lifetime 50
  shape box 2 2 2
emitter brief
  budget 40
  spawn rate=600
  lifetime 0.05
  shape box 2 2 2
)");
  for (const std::uint32_t interval : {1u, 4u}) {
    SCOPED_TRACE("interval " + std::to_string(interval));
    frame_index_ = 0;
    build(256);
    system_.light_interval = interval;
    const auto handle = particles::add_effect(system_, effect, glm::mat4(1.0f));
    ASSERT_TRUE(handle);
    std::map<std::uint32_t, std::uint32_t> lit_before;  // spawn index of a lasting particle: its lit frame
    for (int f = 0; f < 9; ++f) {
      const std::uint32_t frame = frame_index_;
      run_frame(0.02f, Passes{false, true});
      const auto light =
          testing::read_records<particles::ParticleLight>(context_, pool().light.get(), 0, pool().capacity);
      const std::vector<particles::Particle> all = particles_now();
      const std::vector<std::uint32_t> lasting = alive_list(placement(*handle, 0));
      ASSERT_EQ(lasting.size(), 100u);
      std::map<std::uint32_t, std::uint32_t> lit_now;
      for (std::size_t place = 0; place < lasting.size(); ++place) {
        const particles::Particle& p = all[lasting[place]];
        const particles::ParticleLight& l = light[lasting[place]];
        ASSERT_EQ(l.a.w, p.index) << "the light is the particle's own";
        const auto before = lit_before.find(p.index);
        const bool fresh = before == lit_before.end();
        const bool turn = (place / 64 + frame) % interval == 0;
        const bool overdue = !fresh && frame - before->second >= interval;
        const std::uint32_t want = fresh || turn || overdue ? frame : before->second;
        EXPECT_EQ(l.b.w, want) << "frame " << frame << ", place " << place;
        EXPECT_LT(frame - l.b.w, interval);
        lit_now[p.index] = l.b.w;
      }
      lit_before = std::move(lit_now);
      // A new particle in a reused slot is lit in the frame it is born.
      for (const std::uint32_t index : alive_list(placement(*handle, 1))) {
        EXPECT_EQ(light[index].a.w, all[index].index);
        EXPECT_GT(light[index].b.z >> 16, 0u) << "it has samples";
        if (all[index].age <= 0.02f) {
          EXPECT_EQ(light[index].b.w, frame);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::render
