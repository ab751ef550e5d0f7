// The FFT waves on the GPU at 16 texels a tile: the drawn amplitudes
// against the host's spectrum, the transform against a direct sum, one wave
// alone, the repeat, redraws and the mip chains.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/waves.h"
#include "shader_math.h"
#include "texel_reads.h"

namespace tarnwick::render {
namespace {

using testing::context_of;
using testing::hash_to_unit;
using testing::pcg;
using testing::read_texels;
using testing::TexelKind;

// Texels along a tile's side. Wave numbers run from -8 to 7 with zero at index 8, and four
// halvings reach a single texel; the literal 8s and the four mip levels in the tests below depend
// on this value.
constexpr std::uint32_t WAVES_SIZE = 16;


// Box-Muller: two uniform numbers from one hash become two independent normal ones. The inputs are
// only the wave's indices, its cascade and the seed, never the sea state, which is why a redraw
// for another wind keeps the phases. A negative index wraps to its unsigned bit pattern, so -1
// hashes as 0xffffffff.
glm::vec2 gaussian_pair(int nx, int ny, std::uint32_t c, std::uint32_t seed) {
  const std::uint32_t h =
      pcg(static_cast<std::uint32_t>(nx) ^ pcg(static_cast<std::uint32_t>(ny) ^ pcg(c ^ seed)));
  const float u1 = hash_to_unit(h);
  const float u2 = hash_to_unit(h ^ 0x68bc21ebu);
  // Taking the logarithm of 1 - u1 makes u1 = 0 give a radius of 0; the logarithm of u1 itself
  // would be infinite there.
  const float radius = std::sqrt(-2.0f * std::log(1.0f - u1));
  const float angle = 2.0f * std::numbers::pi_v<float> * u2;
  return radius * glm::vec2(std::cos(angle), std::sin(angle));
}

// A wind sea and a swell running in different directions. The redraw test alters only the wind
// speed of this state, so the growth it measures comes from the wind alone.
ocean::SeaState rough_sea() {
  ocean::SeaState s;
  s.wind_speed = 12.0f;
  s.wind_direction = 0.4f;
  s.fetch = 200000.0f;
  s.swell_height = 1.5f;
  s.swell_period = 11.0f;
  s.swell_direction = -1.2f;
  return s;
}

// One layer and level of a wave texture, as a 2-D view.
webgpu::TextureView layer_view(const ocean::waves::WaveTexture& t, std::uint32_t layer, std::uint32_t level) {
  WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  desc.dimension = WGPUTextureViewDimension_2D;
  desc.baseArrayLayer = layer;
  desc.arrayLayerCount = 1;
  desc.baseMipLevel = level;
  // Left at its default, the count would take in all the levels from baseMipLevel down.
  desc.mipLevelCount = 1;
  return webgpu::TextureView::adopt(wgpuTextureCreateView(t.texture.get(), &desc));
}

std::vector<glm::vec4> read_layer(const gpu::GpuContext& context, const ocean::waves::WaveTexture& t,
                                  std::uint32_t layer, std::uint32_t level = 0) {
  // Level 1 is 8 texels wide and level 4 is 1; the lower bound keeps the extent valid beyond that.
  // The result is indexed y * side + x, with the side of that level.
  const std::uint32_t side = std::max(WAVES_SIZE >> level, 1u);
  // The temporary view lives until the end of the full expression, so it outlasts the read.
  return read_texels(context, layer_view(t, layer, level).get(), TexelKind::Float2D, {side, side, 1});
}

// The waves after one frame in `state` at sea time `seconds`.
void run_frame(const gpu::GpuContext& context, ocean::waves::Waves& waves, const ocean::SeaState& state,
               float seconds) {
  // The parameters go first because the encoded passes work from them. A test that places its own
  // amplitudes can't use this function: it has to clear spectrum_pending between this call and the
  // encoding.
  ocean::waves::write_params(waves, context, state, ocean::OceanPreset{}, seconds);
  const auto commands = testing::encoder(context);
  ocean::waves::encode(waves, commands);
  testing::submit(context, commands);
}

// Writes one wave's starting amplitude, every other zero.
void inject(const gpu::GpuContext& context, const ocean::waves::Waves& waves, std::uint32_t x, std::uint32_t y,
            std::uint32_t layer, glm::vec2 amplitude) {
  // All three layers are overwritten, so no amplitude from an earlier draw survives beside the
  // injected one.
  std::vector<glm::vec2> texels(std::size_t{WAVES_SIZE} * WAVES_SIZE * 3, glm::vec2(0.0f));
  // Layer, then row, then column: x = 10, y = 8 in layer 1 is element (16 + 8) * 16 + 10 = 394.
  texels[(std::size_t{layer} * WAVES_SIZE + y) * WAVES_SIZE + x] = amplitude;
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = waves.amplitudes.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  // A texel is two 32-bit floats, 8 bytes, so a row is 128 bytes. Queue writes are free of the
  // 256-byte row alignment that buffer-to-texture copies need.
  layout.bytesPerRow = WAVES_SIZE * 8;
  layout.rowsPerImage = WAVES_SIZE;
  const WGPUExtent3D extent = {WAVES_SIZE, WAVES_SIZE, 3};
  // The queue keeps its order: this write lands before any command buffer submitted after it.
  wgpuQueueWriteTexture(context.queue.get(), &destination, texels.data(), texels.size() * 8, &layout, &extent);
}

TEST(OceanWaves, AmplitudesFollowTheSpectrumAndTheRandomPairs) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Set up before the build, so that errors from creating the resources are caught as well as
  // those from the frame.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  ocean::waves::Waves waves = ocean::waves::build(context, WAVES_SIZE);
  EXPECT_FALSE(waves.spectrum_pending);
  run_frame(context, waves, rough_sea(), 0.0f);
  EXPECT_FALSE(waves.spectrum_pending);
  const ocean::SpectrumConstants c = ocean::spectrum::constants(rough_sea());
  int nonzero = 0;
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    const auto texels = read_layer(context, waves.amplitudes, layer);
    // The spacing of neighbouring waves in radians per metre; a 128 m tile gives about 0.049.
    const float dk = 2.0f * std::numbers::pi_v<float> / ocean::TILE_WIDTHS[layer];
    for (std::uint32_t y = 0; y < WAVES_SIZE; ++y) {
      for (std::uint32_t x = 0; x < WAVES_SIZE; ++x) {
        const int nx = static_cast<int>(x) - 8;
        const int ny = static_cast<int>(y) - 8;
        const glm::vec2 k = glm::vec2(static_cast<float>(nx), static_cast<float>(ny)) * dk;
        const float length = std::sqrt(k.x * k.x + k.y * k.y);
        // The bands are half open, so a wave on an edge falls in the upper cascade and no wave is
        // counted twice. The lowest band leaves out length 0, the sea's mean level.
        const bool band = layer == 0   ? length > 0.0f && length < ocean::BAND_EDGES[0]
                          : layer == 1 ? length >= ocean::BAND_EDGES[0] && length < ocean::BAND_EDGES[1]
                                       : length >= ocean::BAND_EDGES[1];
        glm::vec2 want(0.0f);
        // Index -8 is the Nyquist wave: its partner +8 is not on the grid, so the row and column
        // are kept at zero.
        if (nx != -8 && ny != -8 && band) {
          // Each normal number has variance 1, so the squared amplitude averages S dk² / 2. With
          // its mirror the wave becomes a cosine of twice the amplitude, whose mean square is then
          // S dk²: the spectrum's share for one cell of wave space.
          want = gaussian_pair(nx, ny, layer, ocean::OCEAN_SEED) *
                 std::sqrt(ocean::spectrum::directional_spectrum(c, k) * dk * dk / 4.0f);
        }
        const glm::vec2 got(texels[y * WAVES_SIZE + x]);
        SCOPED_TRACE(::testing::Message() << "layer " << layer << " n " << nx << "," << ny);
        // The tolerance follows the wanted value, so where zero is wanted the texel may be off by
        // no more than 1e-12.
        const float tolerance = 2e-3f * std::max(std::abs(want.x), std::abs(want.y)) + 1e-12f;
        EXPECT_NEAR(got.x, want.x, tolerance);
        EXPECT_NEAR(got.y, want.y, tolerance);
        if (want != glm::vec2(0.0f)) ++nonzero;
      }
    }
  }
  // k = 0, the Nyquist row and column and the out-of-band waves stay zero;
  // the rest carry the sea.
  EXPECT_GT(nonzero, 300);
  // Exactly on the band edge 6 x 2 pi / 128 the wave belongs to cascade 1.
  EXPECT_NE(glm::vec2(read_layer(context, waves.amplitudes, 1)[8 * WAVES_SIZE + 14]), glm::vec2(0.0f));
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

// The reference starts from the amplitudes read back from the GPU, so only the evolution in time
// and the transform are on trial here, not the random draw. The direct sum costs 16^4 terms per
// field and layer, which is affordable only at this size.
TEST(OceanWaves, TransformEqualsADirectSumOfTheEvolvedSpectrum) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  ocean::waves::Waves waves = ocean::waves::build(context, WAVES_SIZE);
  run_frame(context, waves, rough_sea(), 7.3f);
  // Taken from the parameters rather than from 7.3 s, so both sides use the same rounded float. It
  // is the sea time as a fraction of the 1000 s repeat.
  const double motion = waves.params.motion.x;
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    SCOPED_TRACE(layer);
    const auto h0 = read_layer(context, waves.amplitudes, layer);
    const double dk = 2.0 * std::numbers::pi / ocean::TILE_WIDTHS[layer];
    using C = std::complex<double>;
    const C i(0.0, 1.0);
    // The eight fields' spectra, evolved in double.
    std::vector<std::array<C, 8>> spectra(WAVES_SIZE * WAVES_SIZE);
    for (std::uint32_t y = 0; y < WAVES_SIZE; ++y) {
      for (std::uint32_t x = 0; x < WAVES_SIZE; ++x) {
        const double kx = (static_cast<double>(x) - 8.0) * dk;
        const double ky = (static_cast<double>(y) - 8.0) * dk;
        const double len = std::hypot(kx, ky);
        // Deep-water waves turn at sqrt(g k), rounded here to whole turns per 1000 s so that the
        // sea repeats. Two crests on 128 m give k = 0.098 and 156.19 turns, rounded to 156.
        const double steps = std::floor(std::sqrt(9.81 * len) * 1000.0 / (2.0 * std::numbers::pi) + 0.5);
        // Whole turns are dropped before scaling to radians: 156 * 0.0073 = 1.1388 leaves 0.1388
        // of a turn.
        const double phase = 2.0 * std::numbers::pi * (steps * motion - std::floor(steps * motion));
        const C turn = std::polar(1.0, phase);
        const glm::vec4 a = h0[y * WAVES_SIZE + x];
        // The mirror wave -n sits at (16 - x) % 16: index 10 (n = 2) pairs with 6 (n = -2), and 8
        // with itself. The modulo keeps index 0 on the grid.
        const glm::vec4 m = h0[((WAVES_SIZE - y) % WAVES_SIZE) * WAVES_SIZE + (WAVES_SIZE - x) % WAVES_SIZE];
        const C h = C(a.x, a.y) * turn + std::conj(C(m.x, m.y)) * std::conj(turn);
        // At k = 0 there is no direction to move in; zero avoids the division and leaves that wave
        // without sideways displacement.
        const double inv = len > 0.0 ? 1.0 / len : 0.0;
        // The order is that of the texture channels: x displacement, height, z displacement and
        // the x displacement's slope along z; then the height's two slopes and each sideways
        // displacement's slope along its own axis. A derivative multiplies by i k, so two factors
        // of i give the minus signs.
        spectra[y * WAVES_SIZE + x] = {i * kx * inv * h, h,          i * ky * inv * h,        -h * kx * ky * inv,
                              i * kx * h,       i * ky * h, -h * kx * kx * inv, -h * ky * ky * inv};
      }
    }
    const auto displacement = read_layer(context, waves.displacement, layer);
    const auto derivatives = read_layer(context, waves.derivatives, layer);
    std::vector<std::array<double, 8>> fields(WAVES_SIZE * WAVES_SIZE);
    double largest[8] = {};
    for (std::uint32_t y = 0; y < WAVES_SIZE; ++y) {
      for (std::uint32_t x = 0; x < WAVES_SIZE; ++x) {
        std::array<C, 8> sum{};
        for (std::uint32_t v = 0; v < WAVES_SIZE; ++v) {
          for (std::uint32_t u = 0; u < WAVES_SIZE; ++u) {
            const double nx = static_cast<double>(u) - 8.0;
            const double ny = static_cast<double>(v) - 8.0;
            // Wave numbers are centred on zero, the exponent is positive and nothing is divided by
            // the number of texels. Texel x stands at x / 16 of the tile, without a half-texel
            // offset.
            const C e = std::polar(1.0, 2.0 * std::numbers::pi * (nx * x + ny * y) / WAVES_SIZE);
            for (int f = 0; f < 8; ++f) sum[f] += spectra[v * WAVES_SIZE + u][f] * e;
          }
        }
        for (int f = 0; f < 8; ++f) {
          fields[y * WAVES_SIZE + x][f] = sum[f].real();
          largest[f] = std::max(largest[f], std::abs(sum[f].real()));
          // Each field is real: the pairing with the mirror wave makes it so.
          EXPECT_NEAR(sum[f].imag(), 0.0, 1e-9 + 1e-6 * std::abs(sum[f].real()));
        }
      }
    }
    for (std::uint32_t t = 0; t < WAVES_SIZE * WAVES_SIZE; ++t) {
      const glm::vec4 d = displacement[t];
      const glm::vec4 n = derivatives[t];
      const float got[8] = {d.x, d.y, d.z, d.w, n.x, n.y, n.z, n.w};
      for (int f = 0; f < 8; ++f) {
        // Half floats: about 1 part in 2000 of the field's size.
        EXPECT_NEAR(got[f], fields[t][f], 2e-3 * largest[f] + 1e-7) << "texel " << t << " field " << f;
      }
    }
    // A blank height field would agree with a blank texture, so the layer has to hold some height
    // for the comparison to mean anything.
    EXPECT_GT(largest[1], 0.0);
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(OceanWaves, OneWaveAloneIsAPureCosine) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  ocean::waves::Waves waves = ocean::waves::build(context, WAVES_SIZE);
  ocean::waves::write_params(waves, context, rough_sea(), ocean::OceanPreset{}, 0.0f);
  // Cleared after write_params and before encode, so that encoding doesn't draw the spectrum over
  // the injected wave.
  waves.spectrum_pending = false;
  const float a = 0.25f;
  // n = (2, 0) in cascade 1: two crests across the tile, travelling along x.
  inject(context, waves, 10, 8, 1, {a, 0.0f});
  const auto commands = testing::encoder(context);
  ocean::waves::encode(waves, commands);
  testing::submit(context, commands);
  const auto displacement = read_layer(context, waves.displacement, 1);
  const auto derivatives = read_layer(context, waves.derivatives, 1);
  // Two crests across the 128 m tile: 2 * 2 pi / 128, about 0.098 radians per metre.
  const float k = 2.0f * 2.0f * std::numbers::pi_v<float> / 128.0f;
  for (std::uint32_t y = 0; y < WAVES_SIZE; ++y) {
    for (std::uint32_t x = 0; x < WAVES_SIZE; ++x) {
      const float theta = 2.0f * std::numbers::pi_v<float> * 2.0f * static_cast<float>(x) / WAVES_SIZE;
      const glm::vec4 d = displacement[y * WAVES_SIZE + x];
      const glm::vec4 s = derivatives[y * WAVES_SIZE + x];
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      // The mirror pairing puts the same a at n = -2, and the two exponentials add up to 2a
      // cos(theta): 0.5 at x = 0 and -0.5 at x = 4, where theta is pi.
      EXPECT_NEAR(d.y, 2.0f * a * std::cos(theta), 1e-3f);     // height
      // The factor i k / |k| turns the cosine into a negative sine. Just past the crest at x = 0
      // it is negative, pulling points back and sharpening the crest.
      EXPECT_NEAR(d.x, -2.0f * a * std::sin(theta), 1e-3f);    // towards the crest
      EXPECT_NEAR(d.z, 0.0f, 1e-4f);
      EXPECT_NEAR(s.x, -2.0f * a * k * std::sin(theta), 1e-4f);  // dh/dx
      EXPECT_NEAR(s.y, 0.0f, 1e-5f);
      EXPECT_NEAR(s.z, -2.0f * a * k * std::cos(theta), 1e-4f);  // dDx/dx
    }
  }
  // The other cascades hold no wave.
  for (std::uint32_t layer : {0u, 2u}) {
    // Exact equality holds because a transform of zeros only adds and multiplies zeros; a leak
    // between layers would show at once.
    for (const glm::vec4& d : read_layer(context, waves.displacement, layer)) EXPECT_EQ(d, glm::vec4(0.0f));
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(OceanWaves, TheSeaRepeatsAfterAThousandSecondsAndRedrawsKeepPhases) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  ocean::waves::Waves waves = ocean::waves::build(context, WAVES_SIZE);
  run_frame(context, waves, rough_sea(), 0.0f);
  const auto at_start = read_layer(context, waves.displacement, 2);
  const auto first_amplitudes = read_layer(context, waves.amplitudes, 1);
  // The clock a whole repeat on: every wave's frequency is a whole number
  // of turns per 1000 s, so motion 1 is motion 0.
  waves.params.motion.x = 1.0f;
  // Written straight to the uniform, without write_params, so the shader itself gets motion 1 and
  // has to arrive at the same phases as for 0.
  wgpuQueueWriteBuffer(context.queue.get(), waves.uniform.get(), 0, &waves.params, sizeof(waves.params));
  {
    const auto commands = testing::encoder(context);
    ocean::waves::encode(waves, commands);
    testing::submit(context, commands);
  }
  const auto repeated = read_layer(context, waves.displacement, 2);
  for (std::size_t t = 0; t < at_start.size(); ++t) {
    for (int f = 0; f < 4; ++f) EXPECT_NEAR(repeated[t][f], at_start[t][f], 2e-3f) << t << " " << f;
  }
  // Half way, the sea looks different.
  run_frame(context, waves, rough_sea(), 500.0f);
  // At motion 0.5 a wave with an odd number of turns per 1000 s stands inverted and one with an
  // even number looks unchanged, so the check asks for a change somewhere, not at each texel.
  const auto half_way = read_layer(context, waves.displacement, 2);
  float change = 0.0f;
  for (std::size_t t = 0; t < at_start.size(); ++t) change = std::max(change, std::abs(half_way[t].y - at_start[t].y));
  EXPECT_GT(change, 1e-3f);

  // A stronger wind a redraw later: magnitudes change, phases do not.
  ocean::SeaState windier = rough_sea();
  windier.wind_speed = 18.0f;
  run_frame(context, waves, windier, 0.5f);
  const auto second_amplitudes = read_layer(context, waves.amplitudes, 1);
  int compared = 0;
  float grew = 0.0f;
  for (std::size_t t = 0; t < first_amplitudes.size(); ++t) {
    const glm::vec2 a(first_amplitudes[t]);
    const glm::vec2 b(second_amplitudes[t]);
    // Waves outside the band or on the Nyquist lines are zero and have no angle to compare. The
    // count checked below makes sure that enough others were left.
    if (glm::length(a) < 1e-9f || glm::length(b) < 1e-9f) continue;
    ++compared;
    // The sea state only scales both numbers of a pair by one common factor, which changes the
    // length but not the angle.
    EXPECT_NEAR(std::atan2(a.y, a.x), std::atan2(b.y, b.x), 1e-3f) << t;
    grew = std::max(grew, glm::length(b) / glm::length(a));
  }
  EXPECT_GT(compared, 50);
  EXPECT_GT(grew, 1.5f);
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

TEST(OceanWaves, EveryMipTexelIsTheMeanOfTheFourBeneath) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  ocean::waves::Waves waves = ocean::waves::build(context, WAVES_SIZE);
  // One group for each halving: 16 to 8, 4, 2 and 1.
  EXPECT_EQ(waves.mip_groups.size(), 4u);
  run_frame(context, waves, rough_sea(), 3.0f);
  for (const ocean::waves::WaveTexture* texture : {&waves.displacement, &waves.derivatives}) {
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
      // Each level is checked against the GPU's own level beneath, not a chain averaged on the
      // host, so rounding doesn't build up from level to level.
      std::vector<glm::vec4> below = read_layer(context, *texture, layer, 0);
      for (std::uint32_t level = 1; level <= 4; ++level) {
        const std::uint32_t side = WAVES_SIZE >> level;
        const auto got = read_layer(context, *texture, layer, level);
        float largest = 1e-6f;
        // The scale comes from the level beneath, since positive and negative values can cancel in
        // the mean and leave too small a number to set a tolerance by. The 1e-6 start keeps it
        // above zero for an empty layer.
        for (const glm::vec4& v : below) largest = std::max({largest, std::abs(v.x), std::abs(v.y), std::abs(v.z), std::abs(v.w)});
        for (std::uint32_t y = 0; y < side; ++y) {
          for (std::uint32_t x = 0; x < side; ++x) {
            // The row width of the level beneath. Texel (1, 0) of the 8-wide level averages
            // elements 2, 3, 18 and 19 of the 16-wide one.
            const std::uint32_t w = side * 2;
            const glm::vec4 mean = 0.25f * (below[2 * y * w + 2 * x] + below[2 * y * w + 2 * x + 1] +
                                            below[(2 * y + 1) * w + 2 * x] + below[(2 * y + 1) * w + 2 * x + 1]);
            for (int f = 0; f < 4; ++f) {
              EXPECT_NEAR(got[y * side + x][f], mean[f], 1e-3f * largest) << layer << " level " << level;
            }
          }
        }
        below = got;
      }
    }
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
