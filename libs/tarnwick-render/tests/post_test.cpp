#include "tarnwick/render/post/mod.h"

#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "tarnwick/render/frame.h"
#include "vg_testing.h"

namespace tarnwick::render::post {
namespace {

using render::testing::context_of;

TEST(PostExposureParams, FollowFrameHoldScaleAndDimness) {
  const ExposureParams first = exposure_params(0.02f, 0, false, 1000.0f, 0.0f);
  EXPECT_EQ(first.first_frame, 1u);
  EXPECT_EQ(first.delta_seconds, 0.02f);
  EXPECT_EQ(first.compensation, 1.2f);
  EXPECT_FLOAT_EQ(first.brightest_average, 60.0f);
  EXPECT_FLOAT_EQ(first.darkest_average, 0.46875f);
  const ExposureParams held = exposure_params(0.02f, 5, true, 1000.0f, 1.0f);
  EXPECT_EQ(held.first_frame, 0u);
  EXPECT_EQ(held.delta_seconds, 0.0f);
  EXPECT_FLOAT_EQ(held.darkest_average, 0.46875f * std::exp(-5.0f));
  const TonemapParams tone = tonemap_params(7, true);
  EXPECT_EQ(tone.frame_index, 7u);
  EXPECT_EQ(tone.debug_passthrough, 1u);
  EXPECT_EQ(tone.bloom_strength, 0.045f);
  EXPECT_EQ(tone.sharpen, 0.9f);
  EXPECT_EQ(tone.vignette, 0.18f);
  EXPECT_EQ(tone.grain, 0.012f);
}

TEST(PostExposureHistogram, BinsLogLuminanceAndSkipsTheDark) {
  EXPECT_FALSE(histogram_bin(glm::vec3(0.0f)));
  EXPECT_FALSE(histogram_bin(glm::vec3(9.0e-6f)));
  EXPECT_FALSE(histogram_bin(glm::vec3(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(histogram_bin(glm::vec3(std::exp2(-16.5f))), 3u);
  EXPECT_EQ(histogram_bin(glm::vec3(1.0f)), static_cast<std::uint32_t>(17.0f / 27.0f * 191.0f));
  EXPECT_EQ(histogram_bin(glm::vec3(1.0e9f)), 191u);  // clamped
  EXPECT_EQ(histogram_workgroups(64, 64), glm::uvec2(1, 1));
  EXPECT_EQ(histogram_workgroups(65, 1280), glm::uvec2(2, 20));
}

TEST(PostExposureResolve, AllBlackMeasuresOneAndAdaptsTowardsIt) {
  const std::array<std::uint32_t, EXPOSURE_BINS> empty{};
  const ExposureParams first = exposure_params(0.1f, 0, false, 1000.0f, 0.0f);
  const ExposureRecord measured = resolve_exposure(empty, first, ExposureRecord{});
  EXPECT_EQ(measured.average_luminance, 1.0f);
  EXPECT_FLOAT_EQ(measured.exposure, 1.2f * 0.18f / 1.0f);
  // Later frames move a stored 4 towards 1 at the darkening rate.
  const ExposureParams later = exposure_params(0.1f, 3, false, 1000.0f, 0.0f);
  ExposureRecord stored;
  stored.average_luminance = 4.0f;
  const float keep = std::exp(-0.1f * 1.1f);
  EXPECT_FLOAT_EQ(resolve_exposure(empty, later, stored).average_luminance, 1.0f * (1 - keep) + 4.0f * keep);
  // Held: unchanged whatever the histogram.
  EXPECT_EQ(resolve_exposure(empty, exposure_params(0.1f, 3, true, 1000.0f, 0.0f), stored).average_luminance, 4.0f);
}

TEST(PostExposureResolve, AveragesTheMiddlePercentilesAndClampsTheAverage) {
  // 100 pixels: 20 very dark, 50 in bin 100, 30 very bright. Only bin 100
  // lies between the 20th and 70th percentiles.
  std::array<std::uint32_t, EXPOSURE_BINS> counts{};
  counts[3] = 20;
  counts[100] = 50;
  counts[190] = 30;
  const ExposureParams first = exposure_params(0.1f, 0, false, 1000.0f, 0.0f);
  const ExposureRecord r = resolve_exposure(counts, first, ExposureRecord{});
  EXPECT_FLOAT_EQ(r.average_luminance, std::exp2(-17.0f + 100.5f / 192.0f * 27.0f));
  // Brighter than 0.06 x 1000 = 60 is exposed as 60.
  counts[100] = 0;
  counts[180] = 50;
  const ExposureRecord bright = resolve_exposure(counts, first, ExposureRecord{});
  EXPECT_GT(bright.average_luminance, 60.0f);
  EXPECT_FLOAT_EQ(bright.exposure, 1.2f * 0.18f / 60.0f);
}

TEST(PostBloom, ChainStartsAtHalfTheOutputAndAtLeast32) {
  const auto small = bloom_sizes(40, 20, BLOOM_LEVELS);
  const std::vector<glm::uvec2> expected{{32, 32}, {16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}};
  EXPECT_EQ(small, expected);
  const auto wide = bloom_sizes(1280, 720, BLOOM_LEVELS);
  EXPECT_EQ(wide.front(), glm::uvec2(640, 360));
  EXPECT_EQ(wide.back(), glm::uvec2(20, 11));
}

// An rgba16float scene of the given colours, row by row, 64 x 64 unless told.
gpu::TextureTarget scene_texture(const gpu::GpuContext& context, const std::vector<glm::vec3>& colors,
                                 std::uint32_t width = 64, std::uint32_t height = 64) {
  gpu::TextureTarget t = gpu::storage_texture(context, "hdr", width, height, WGPUTextureFormat_RGBA16Float,
                                              WGPUTextureUsage_CopyDst);
  std::vector<std::uint16_t> halves;
  for (const glm::vec3 c : colors) {
    for (float v : {c.r, c.g, c.b, 1.0f}) halves.push_back(glm::packHalf1x16(v));
  }
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = t.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = width * 8;
  layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  wgpuQueueWriteTexture(context.queue.get(), &dst, halves.data(), halves.size() * 2, &layout, &extent);
  return t;
}

// The colours as the half-float texture holds them.
glm::vec3 as_half(glm::vec3 c) {
  return {glm::unpackHalf1x16(glm::packHalf1x16(c.r)), glm::unpackHalf1x16(glm::packHalf1x16(c.g)),
          glm::unpackHalf1x16(glm::packHalf1x16(c.b))};
}

ExposureRecord run_frame(const gpu::GpuContext& context, const ExposurePasses& passes, const webgpu::BindGroup& group,
                         const ExposureParams& params, glm::uvec2 size = {64, 64}) {
  wgpuQueueWriteBuffer(context.queue.get(), passes.params.get(), 0, &params, sizeof(params));
  const auto commands = render::testing::encoder(context);
  {
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    encode_exposure(pass.get(), passes, group, size.x, size.y);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, commands);
  const auto records = render::testing::read_records<ExposureRecord>(context, passes.record.get(), 0, 1);
  return records.empty() ? ExposureRecord{} : records.front();
}

TEST(PostExposureGpu, HistogramAndResolveMatchTheHostOverFrames) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const ExposurePasses passes = build_exposure(context);

  // A gradient of luminances over eight decades, some black and one NaN-free
  // very bright corner; only every fourth pixel each way is sampled.
  std::vector<glm::vec3> colors;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const float l = std::exp2(-12.0f + 0.25f * static_cast<float>(x) + 0.05f * static_cast<float>(y));
      colors.push_back(x < 4 && y < 8 ? glm::vec3(0.0f) : glm::vec3(l, 0.8f * l, 0.5f * l));
    }
  }
  const gpu::TextureTarget scene = scene_texture(context, colors);
  const webgpu::BindGroup group = exposure_bind_group(context, passes, scene.view);

  const gpu::TextureTarget black = scene_texture(context, std::vector<glm::vec3>(64 * 64, glm::vec3(0.0f)));
  const webgpu::BindGroup black_group = exposure_bind_group(context, passes, black.view);

  std::array<std::uint32_t, EXPOSURE_BINS> counts{};
  for (int y = 0; y < 64; y += 4) {
    for (int x = 0; x < 64; x += 4) {
      if (const auto bin = histogram_bin(as_half(colors[y * 64 + x]))) ++counts[*bin];
    }
  }
  const std::array<std::uint32_t, EXPOSURE_BINS> none{};
  // The gradient's first frame takes its measure as it is; then a black
  // scene pulls the average down for one frame and a held frame keeps it.
  struct Frame {
    const webgpu::BindGroup* group;
    const std::array<std::uint32_t, EXPOSURE_BINS>* counts;
    ExposureParams params;
  };
  const std::array<Frame, 3> frames{{{&group, &counts, exposure_params(0.05f, 0, false, 1000.0f, 0.2f)},
                                     {&black_group, &none, exposure_params(0.25f, 1, false, 1000.0f, 0.2f)},
                                     {&group, &counts, exposure_params(0.25f, 2, true, 1000.0f, 0.2f)}}};
  ExposureRecord expected{};
  std::vector<float> averages;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const ExposureRecord got = run_frame(context, passes, *frames[f].group, frames[f].params);
    expected = resolve_exposure(*frames[f].counts, frames[f].params, expected);
    EXPECT_NEAR(got.average_luminance, expected.average_luminance, 1e-4f * expected.average_luminance) << "frame " << f;
    EXPECT_NEAR(got.exposure, expected.exposure, 1e-4f * expected.exposure) << "frame " << f;
    averages.push_back(got.average_luminance);
  }
  ASSERT_EQ(averages.size(), 3u);
  EXPECT_NE(averages[0], averages[1]);
  EXPECT_EQ(averages[1], averages[2]);
}

// A scene of many workgroups, the last row and column of them partly past
// its edge: every sampled pixel counts once, whichever workgroup took it.
TEST(PostExposureGpu, HistogramOfManyWorkgroupsCountsEverySampleOnce) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const ExposurePasses passes = build_exposure(context);
  const glm::uvec2 size(203, 141);
  ASSERT_EQ(histogram_workgroups(size.x, size.y), glm::uvec2(4, 3));
  // Luminances spread over the bins, most of them in a few: the 20th and
  // 70th percentiles then fall inside crowded bins, where a lost or doubled
  // count moves the measure.
  std::vector<glm::vec3> colors;
  for (std::uint32_t y = 0; y < size.y; ++y) {
    for (std::uint32_t x = 0; x < size.x; ++x) {
      const std::uint32_t k = (x * 7 + y * 13) % 23;
      const float l = k < 15 ? std::exp2(-3.0f + 0.1f * static_cast<float>(k % 3))
                             : std::exp2(-14.0f + 1.5f * static_cast<float>(k));
      colors.push_back(glm::vec3(l, 0.9f * l, 0.7f * l));
    }
  }
  const gpu::TextureTarget scene = scene_texture(context, colors, size.x, size.y);
  const webgpu::BindGroup group = exposure_bind_group(context, passes, scene.view);
  std::array<std::uint32_t, EXPOSURE_BINS> counts{};
  std::uint32_t samples = 0;
  for (std::uint32_t y = 0; y < size.y; y += 4) {
    for (std::uint32_t x = 0; x < size.x; x += 4) {
      if (const auto bin = histogram_bin(as_half(colors[y * size.x + x]))) ++counts[*bin];
      ++samples;
    }
  }
  EXPECT_EQ(samples, 51u * 36u);
  const ExposureParams params = exposure_params(0.05f, 0, false, 1.0e6f, 0.0f);
  const ExposureRecord expected = resolve_exposure(counts, params, {});
  // One sample more in the lowest bin moves the measure by more than the
  // tolerance: the comparison sees a single count.
  std::array<std::uint32_t, EXPOSURE_BINS> one_more = counts;
  ++one_more[0];
  const ExposureRecord off_by_one = resolve_exposure(one_more, params, {});
  ASSERT_GT(std::abs(off_by_one.average_luminance - expected.average_luminance), 1e-5f * expected.average_luminance);
  const ExposureRecord got = run_frame(context, passes, group, params, size);
  EXPECT_NEAR(got.average_luminance, expected.average_luminance, 1e-5f * expected.average_luminance);
}

TEST(PostExposureGpu, AllBlackSceneAveragesOne) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const ExposurePasses passes = build_exposure(context);
  const gpu::TextureTarget scene = scene_texture(context, std::vector<glm::vec3>(64 * 64, glm::vec3(0.0f)));
  const webgpu::BindGroup group = exposure_bind_group(context, passes, scene.view);
  const ExposureRecord got = run_frame(context, passes, group, exposure_params(0.05f, 0, false, 1000.0f, 0.0f));
  EXPECT_EQ(got.average_luminance, 1.0f);
  EXPECT_NEAR(got.exposure, 1.2f * 0.18f, 1e-6f);
}


TEST(PostTonemap, CurveAndEncodingAtKnownPoints) {
  EXPECT_EQ(aces(glm::vec3(0.0f)), glm::vec3(0.0f));  // the curve's slight negative toe is clamped
  EXPECT_NEAR(aces(glm::vec3(1000.0f)).y, 1.0f, 1e-6f);  // saturates
  const glm::vec3 mid = aces(glm::vec3(0.18f));
  EXPECT_GT(mid.x, 0.1f);
  EXPECT_LT(mid.x, 0.4f);
  EXPECT_NEAR(srgb_encode(glm::vec3(0.002f)).x, 0.02584f, 1e-6f);
  EXPECT_NEAR(srgb_encode(glm::vec3(0.5f)).x, 0.735357f, 1e-5f);
  EXPECT_NEAR(srgb_encode(glm::vec3(1.0f)).x, 1.0f, 1e-6f);
  for (std::uint32_t f : {0u, 1u, 63u}) {
    const float h = grain_hash({10.5f, 3.5f}, f);
    EXPECT_GE(h, 0.0f);
    EXPECT_LT(h, 1.0f);
  }
  EXPECT_EQ(grain_hash({10.5f, 3.5f}, 3), grain_hash({10.5f, 3.5f}, 67));  // repeats every 64 frames
}

TEST(PostTonemap, PassthroughShowsValuesAboveOneAsWhiteWithoutGrain) {
  Image image{2, 1, {glm::vec3(5.0f, 0.5f, -1.0f), glm::vec3(0.0f)}};
  const glm::vec3 out = tonemap_pixel(image, 0, 0, glm::vec3(100.0f), 3.0f, tonemap_params(9, true));
  EXPECT_NEAR(out.x, 1.0f, 1e-6f);
  EXPECT_NEAR(out.y, 0.735357f, 1e-5f);
  EXPECT_EQ(out.z, 0.0f);
}

// The texels of a 64 x 64 rgba8 target.
std::vector<std::byte> read_rgba8(const gpu::GpuContext& context, const webgpu::Texture& texture) {
  const webgpu::Buffer staging =
      render::testing::buffer(context, 64 * 64 * 4, WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  const auto commands = render::testing::encoder(context);
  WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  src.texture = texture.get();
  WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  dst.buffer = staging.get();
  dst.layout.bytesPerRow = 256;
  dst.layout.rowsPerImage = 64;
  const WGPUExtent3D extent{64, 64, 1};
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &src, &dst, &extent);
  render::testing::submit(context, commands);
  return render::testing::read_back(context, staging.get(), 0, 64 * 64 * 4);
}

// A 64 x 64 rgba8 target to render into.
webgpu::Texture rgba8_target(const gpu::GpuContext& context) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {64, 64, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  return webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
}

// The tone mapping rendered on the GPU against the host's, pixel for pixel.
void expect_tonemap_matches(const TonemapParams& params, float tolerance) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  Image image{64, 64, {}};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const float base = std::exp2(-6.0f + 0.15f * static_cast<float>(x));
      const float checker = ((x / 2 + y / 3) % 2) ? 1.6f : 0.7f;
      image.pixels.push_back(as_half(glm::vec3(base * checker, base * 0.5f, 0.02f * static_cast<float>(y))));
    }
  }
  const gpu::TextureTarget scene = scene_texture(context, image.pixels);
  const glm::vec3 bloom_value = as_half(glm::vec3(3.0f, 1.5f, 0.5f));
  const gpu::TextureTarget bloom = scene_texture(context, std::vector<glm::vec3>(64 * 64, bloom_value));
  ExposureRecord record;
  record.exposure = 0.8f;
  const webgpu::Buffer exposure = render::testing::storage_with(context, std::as_bytes(std::span(&record, 1)));
  const webgpu::Sampler sampler = linear_sampler(context);

  const TonemapPass pass = build_tonemap(context, WGPUTextureFormat_RGBA8Unorm);
  wgpuQueueWriteBuffer(context.queue.get(), pass.params.get(), 0, &params, sizeof(params));
  const webgpu::BindGroup group = tonemap_bind_group(context, pass, scene.view, bloom.view, sampler, exposure);
  const auto output = rgba8_target(context);
  const auto output_view = webgpu::TextureView::adopt(wgpuTextureCreateView(output.get(), nullptr));
  const auto commands = render::testing::encoder(context);
  encode_tonemap(commands, pass, group, output_view);
  render::testing::submit(context, commands);
  const auto bytes = read_rgba8(context, output);
  ASSERT_EQ(bytes.size(), 64u * 64u * 4u);

  int mismatched = 0;
  float lowest = 1.0f, highest = 0.0f;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const glm::vec3 expected = glm::clamp(tonemap_pixel(image, x, y, bloom_value, 0.8f, params), 0.0f, 1.0f);
      const std::size_t at = (static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4;
      for (int c = 0; c < 3; ++c) {
        const float got = static_cast<float>(std::to_integer<int>(bytes[at + c])) / 255.0f;
        if (std::abs(got - expected[c]) > tolerance) {
          if (++mismatched < 5) ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " vs " << expected[c];
        }
        lowest = std::min(lowest, got);
        highest = std::max(highest, got);
      }
      EXPECT_EQ(std::to_integer<int>(bytes[at + 3]), 255);
    }
  }
  EXPECT_EQ(mismatched, 0);
  // The picture spans a good part of the range, so the comparison means something.
  EXPECT_LT(lowest, 0.2f);
  EXPECT_GT(highest, 0.8f);
}

TEST(PostTonemapGpu, RenderedImageMatchesTheHostWithoutGrain) {
  TonemapParams params = tonemap_params(5, false);
  params.grain = 0.0f;
  expect_tonemap_matches(params, 1.5f / 255.0f);
}

TEST(PostTonemapGpu, RenderedImageMatchesTheHostWithGrainWithinItsAmplitude) {
  // The grain hash amplifies rounding of sin() by 43758, so only its
  // amplitude is compared.
  expect_tonemap_matches(tonemap_params(5, false), 1.5f / 255.0f + 0.006f);
}

TEST(PostTonemapGpu, PassthroughMatchesTheHost) {
  expect_tonemap_matches(tonemap_params(5, true), 1.5f / 255.0f);
}


// One level of an rgba16float texture as colours (rows padded to 512 bytes).
Image read_half_level(const gpu::GpuContext& context, const webgpu::Texture& texture, std::uint32_t level,
                      glm::uvec2 size) {
  constexpr std::uint32_t kRow = 512;  // up to 64 texels of 8 bytes
  const webgpu::Buffer staging =
      render::testing::buffer(context, kRow * size.y, WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  const auto commands = render::testing::encoder(context);
  WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  src.texture = texture.get();
  src.mipLevel = level;
  WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  dst.buffer = staging.get();
  dst.layout.bytesPerRow = kRow;
  dst.layout.rowsPerImage = size.y;
  const WGPUExtent3D extent{size.x, size.y, 1};
  wgpuCommandEncoderCopyTextureToBuffer(commands.get(), &src, &dst, &extent);
  render::testing::submit(context, commands);
  const auto bytes = render::testing::read_back(context, staging.get(), 0, kRow * size.y);
  Image image{size.x, size.y, {}};
  for (std::uint32_t y = 0; y < size.y && !bytes.empty(); ++y) {
    for (std::uint32_t x = 0; x < size.x; ++x) {
      std::array<std::uint16_t, 4> h{};
      std::memcpy(h.data(), &bytes[y * kRow + x * 8], 8);
      image.pixels.emplace_back(glm::unpackHalf1x16(h[0]), glm::unpackHalf1x16(h[1]), glm::unpackHalf1x16(h[2]));
    }
  }
  return image;
}

void expect_images_near(const Image& got, const Image& expected, const std::string& what) {
  ASSERT_EQ(got.pixels.size(), expected.pixels.size()) << what;
  int wrong = 0;
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const float e = expected.pixels[i][c];
      if (std::abs(got.pixels[i][c] - e) > 0.01f * std::abs(e) + 1e-4f && ++wrong < 4) {
        ADD_FAILURE() << what << " texel " << i << " channel " << c << ": " << got.pixels[i][c] << " vs " << e;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << what;
}

TEST(PostBloomGpu, DownAndUpChainsMatchTheHost) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // A dim field with a few very bright pixels, which the first level's
  // weighting must tame.
  Image source{64, 64, {}};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      glm::vec3 c(0.02f * static_cast<float>(x % 7), 0.01f * static_cast<float>(y % 5), 0.05f);
      if ((x == 10 && y == 12) || (x == 40 && y == 41)) c = glm::vec3(500.0f, 300.0f, 100.0f);
      source.pixels.push_back(as_half(c));
    }
  }
  const gpu::TextureTarget scene = scene_texture(context, source.pixels);
  const gpu::TextureTarget placeholder =
      gpu::storage_texture(context, "bloom placeholder", 1, 1, WGPUTextureFormat_RGBA16Float);
  const BloomPasses passes = build_bloom(context);
  const BloomChain down = bloom_chain(context, "bloom down", 64, 64, BLOOM_LEVELS);
  const BloomChain up = bloom_chain(context, "bloom up", 64, 64, BLOOM_LEVELS - 1);
  ASSERT_EQ(down.sizes.front(), glm::uvec2(32, 32));
  const webgpu::Sampler sampler = linear_sampler(context);
  const auto steps = bloom_steps(context, passes, scene.view, {64, 64}, down, up, placeholder.view, sampler);
  ASSERT_EQ(steps.size(), 11u);
  const auto commands = render::testing::encoder(context);
  {
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    encode_bloom(pass.get(), passes, steps);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, commands);

  // The host chain, each level rounded to half floats as the GPU stores it.
  std::vector<Image> downs;
  for (std::uint32_t k = 0; k < BLOOM_LEVELS; ++k) {
    const Image& from = k == 0 ? source : downs.back();
    const glm::uvec2 size = down.sizes[k];
    Image level{size.x, size.y, {}};
    for (std::uint32_t y = 0; y < size.y; ++y) {
      for (std::uint32_t x = 0; x < size.x; ++x) level.pixels.push_back(as_half(bloom_down_texel(from, size, x, y, k == 0)));
    }
    downs.push_back(std::move(level));
  }
  Image lower = downs.back();
  for (std::uint32_t j = BLOOM_LEVELS - 1; j-- > 0;) {
    Image level{downs[j].width, downs[j].height, {}};
    for (std::uint32_t y = 0; y < level.height; ++y) {
      for (std::uint32_t x = 0; x < level.width; ++x) level.pixels.push_back(as_half(bloom_up_texel(downs[j], lower, x, y)));
    }
    lower = std::move(level);
  }
  for (std::uint32_t k : {0u, 2u, 5u}) {
    expect_images_near(read_half_level(context, down.texture, k, down.sizes[k]), downs[k], "down level " + std::to_string(k));
  }
  expect_images_near(read_half_level(context, up.texture, 0, up.sizes[0]), lower, "up level 0");
  // The bright pixels were tamed: level 0 holds nothing near their value.
  float brightest = 0.0f;
  for (const glm::vec3 c : downs[0].pixels) brightest = std::max(brightest, c.r);
  EXPECT_LT(brightest, 50.0f);
}


gpu::TextureTarget raw_texture(const gpu::GpuContext& context, WGPUTextureFormat format, std::uint32_t texel_bytes,
                               const void* data) {
  gpu::TextureTarget t = gpu::storage_texture(context, "taa input", 64, 64, WGPUTextureFormat_RGBA16Float);
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {64, 64, 1};
  desc.format = format;
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
  t.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  t.view = webgpu::TextureView::adopt(wgpuTextureCreateView(t.texture.get(), nullptr));
  WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  dst.texture = t.texture.get();
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = 64 * texel_bytes;
  layout.rowsPerImage = 64;
  const WGPUExtent3D extent{64, 64, 1};
  wgpuQueueWriteTexture(context.queue.get(), &dst, data, 64 * 64 * texel_bytes, &layout, &extent);
  return t;
}

// A 64 x 64 frame for TAA: a checkered scene with one NaN and one infinite
// pixel, a sky corner, a band moving off screen on its right half, a patch
// fully covered by particles, and a smooth history unlike the scene.
TaaInputs taa_fixture(std::uint32_t frame_index, bool temporal) {
  TaaInputs in;
  in.scene = Image{64, 64, {}};
  in.history = Image{64, 64, {}};
  in.output_size = {64, 64};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const float checker = ((x + y) % 2) ? 2.0f : 0.3f;
      glm::vec3 c(checker * (0.2f + 0.03f * static_cast<float>(x)), checker * 0.5f, 0.1f + 0.01f * static_cast<float>(y));
      if (x == 20 && y == 30) c.g = std::numeric_limits<float>::quiet_NaN();
      if (x == 50 && y == 10) c.r = std::numeric_limits<float>::infinity();
      in.scene.pixels.push_back(as_half(c));
      in.history.pixels.push_back(as_half(glm::vec3(0.8f + 0.01f * static_cast<float>(y), 0.4f, 1.5f - 0.02f * static_cast<float>(x))));
      in.depth.push_back(x < 8 && y < 8 ? 0.0f : 0.5f);
      in.motion.emplace_back(y >= 20 && y < 24 ? 0.5f : 0.0f, 0.0f);
      in.coverage.push_back(glm::unpackHalf1x16(glm::packHalf1x16(x >= 40 && x < 48 && y >= 40 && y < 48 ? 1.0f : 0.0f)));
    }
  }
  Camera camera;
  camera.position = {0, 2, 0};
  const auto m = frame::camera_matrices(camera, 64, 64, frame_index);
  in.jitter_ndc = m.jitter_ndc;
  in.inv_view_proj = m.inv_view_proj;
  in.prev_view_proj = m.unjittered_view_proj;
  in.frame_index = frame_index;
  in.temporal_accumulation = temporal;
  return in;
}

// Through the same-size pipeline unless `same_size` is false.
Image run_taa(const gpu::GpuContext& context, const TaaInputs& in, bool same_size = true) {
  FrameUniform uniform;
  uniform.jitter_ndc = in.jitter_ndc;
  uniform.inv_view_proj = in.inv_view_proj;
  uniform.prev_view_proj = in.prev_view_proj;
  uniform.frame_index = in.frame_index;
  uniform.temporal_accumulation = in.temporal_accumulation ? 1u : 0u;
  const webgpu::Buffer frame_buffer =
      render::testing::buffer(context, sizeof(uniform), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  wgpuQueueWriteBuffer(context.queue.get(), frame_buffer.get(), 0, &uniform, sizeof(uniform));

  const gpu::TextureTarget scene = scene_texture(context, in.scene.pixels);
  const gpu::TextureTarget history = scene_texture(context, in.history.pixels);
  const gpu::TextureTarget depth = raw_texture(context, WGPUTextureFormat_R32Float, 4, in.depth.data());
  const gpu::TextureTarget motion = raw_texture(context, WGPUTextureFormat_RG32Float, 8, in.motion.data());
  std::vector<std::uint16_t> coverage;
  for (float c : in.coverage) coverage.push_back(glm::packHalf1x16(c));
  const gpu::TextureTarget reactive = raw_texture(context, WGPUTextureFormat_R16Float, 2, coverage.data());
  const gpu::TextureTarget output =
      gpu::storage_texture(context, "taa history 0", 64, 64, WGPUTextureFormat_RGBA16Float, WGPUTextureUsage_CopySrc);
  const webgpu::Sampler sampler = linear_sampler(context);
  const TaaPass taa = build_taa(context);
  const webgpu::BindGroup group = taa_bind_group(context, taa, frame_buffer, scene.view, depth.view, motion.view,
                                                 history.view, sampler, output.view, reactive.view);
  const auto commands = render::testing::encoder(context);
  {
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
    encode_taa(pass.get(), taa, group, 64, 64, same_size);
    wgpuComputePassEncoderEnd(pass.get());
  }
  render::testing::submit(context, commands);
  return read_half_level(context, output.texture, 0, {64, 64});
}

Image host_taa(const TaaInputs& in) {
  Image image{64, 64, {}};
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) image.pixels.push_back(as_half(taa_pixel(in, x, y)));
  }
  return image;
}

TEST(PostTaaGpu, BlendsClippedHistoryAsTheHostDoes) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const TaaInputs in = taa_fixture(3, true);
  expect_images_near(run_taa(context, in), host_taa(in), "taa");
}

// The pipeline for any scene size, given a scene of the output's size, gives
// what the shared-neighbourhood one gives, the host's picture.
TEST(PostTaaGpu, TheAnySizePipelineBlendsAsTheHostDoes) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  for (const auto& [frame_index, temporal] : {std::pair{3u, true}, std::pair{0u, true}}) {
    const TaaInputs in = taa_fixture(frame_index, temporal);
    const Image any_size = run_taa(context, in, false);
    expect_images_near(any_size, host_taa(in), "taa, any size");
    EXPECT_EQ(any_size.pixels, run_taa(context, in).pixels);
  }
}

TEST(PostTaaGpu, FirstFrameOrAccumulationOffShowsTheCurrentFrameOnly) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  for (const auto& [frame_index, temporal] : {std::pair{0u, true}, std::pair{5u, false}}) {
    const TaaInputs in = taa_fixture(frame_index, temporal);
    const Image got = run_taa(context, in);
    expect_images_near(got, host_taa(in), "current only");
    // The same as the fixture with its history replaced: history is not read.
    TaaInputs other = in;
    for (auto& c : other.history.pixels) c = glm::vec3(9.0f);
    expect_images_near(got, host_taa(other), "history ignored");
  }
}

TEST(PostTaa, SkyFollowsTheCameraAndCoveredPixelsTakeMostlyTheCurrentFrame) {
  const TaaInputs in = taa_fixture(3, true);
  // A still camera: the sky moves back by this frame's jitter only.
  const glm::vec2 uv(0.3f, 0.6f);
  const glm::vec2 back = sky_previous_uv(uv, in.inv_view_proj, in.prev_view_proj);
  EXPECT_NEAR(back.x, uv.x - in.jitter_ndc.x * 0.5f, 1e-4f);
  EXPECT_NEAR(back.y, uv.y + in.jitter_ndc.y * 0.5f, 1e-4f);
  // Under full coverage at least 60 % comes from the current frame, against
  // 6 % without: the same pixel lands much nearer the current-only result.
  TaaInputs covered = in;
  TaaInputs open = in;
  // Coverage is read at the neighbourhood's nearest pixel: with equal depths
  // that is the first of the 3 x 3.
  for (std::size_t y = 43; y <= 45; ++y) {
    for (std::size_t x = 43; x <= 45; ++x) {
      covered.coverage[y * 64 + x] = 1.0f;
      open.coverage[y * 64 + x] = 0.0f;
    }
  }
  TaaInputs current_only = in;
  current_only.frame_index = 0;
  const float current = taa_pixel(current_only, 44, 44).g;
  const float covered_gap = std::abs(taa_pixel(covered, 44, 44).g - current);
  const float open_gap = std::abs(taa_pixel(open, 44, 44).g - current);
  EXPECT_GT(open_gap, 0.01f);
  EXPECT_LT(covered_gap, 0.6f * open_gap);
  // A pixel whose previous uv falls off screen shows the current frame.
  TaaInputs moving = in;
  for (auto& c : moving.history.pixels) c = glm::vec3(50.0f);
  TaaInputs first = moving;
  first.frame_index = 0;
  EXPECT_EQ(taa_pixel(moving, 40, 21), taa_pixel(first, 40, 21));
  EXPECT_NE(taa_pixel(moving, 10, 21), taa_pixel(first, 10, 21));
}


TEST(PostGpu, FirstFrameOfAFlatSceneTonesAsTheHostChainSays) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const Post post = Post::create(context, WGPUTextureFormat_RGBA8Unorm);
  const glm::vec3 lit = as_half(glm::vec3(0.6f, 0.4f, 0.2f));
  const gpu::TextureTarget scene = scene_texture(context, std::vector<glm::vec3>(64 * 64, lit));
  std::vector<float> depth(64 * 64, 0.5f);
  std::vector<glm::vec2> motion(64 * 64, glm::vec2(0.0f));
  std::vector<std::uint16_t> coverage(64 * 64, 0);
  const gpu::TextureTarget depth_texture = raw_texture(context, WGPUTextureFormat_R32Float, 4, depth.data());
  const gpu::TextureTarget motion_texture = raw_texture(context, WGPUTextureFormat_RG32Float, 8, motion.data());
  const gpu::TextureTarget coverage_texture = raw_texture(context, WGPUTextureFormat_R16Float, 2, coverage.data());
  const gpu::TextureTarget history0 = gpu::storage_texture(context, "taa history 0", 64, 64, WGPUTextureFormat_RGBA16Float);
  const gpu::TextureTarget history1 = gpu::storage_texture(context, "taa history 1", 64, 64, WGPUTextureFormat_RGBA16Float);
  FrameUniform uniform;
  const webgpu::Buffer frame_buffer =
      render::testing::buffer(context, sizeof(uniform), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  wgpuQueueWriteBuffer(context.queue.get(), frame_buffer.get(), 0, &uniform, sizeof(uniform));
  const PostTargets targets = make_targets(post, context, frame_buffer, scene.view, depth_texture.view,
                                           motion_texture.view, coverage_texture.view, {&history0, &history1}, 64, 64,
                                           64, 64);
  EXPECT_EQ(targets.bloom_down.sizes.size(), 6u);
  EXPECT_EQ(targets.bloom_up.sizes.size(), 5u);

  const auto output = rgba8_target(context);
  const auto output_view = webgpu::TextureView::adopt(wgpuTextureCreateView(output.get(), nullptr));
  const auto commands = render::testing::encoder(context);
  PostFrame frame;
  frame.frame_seconds = 1.0f / 60.0f;
  frame.illuminance_scale = 100.0f;
  encode(post, context, commands, targets, output_view, frame);
  render::testing::submit(context, commands);
  const auto bytes = read_rgba8(context, output);
  const auto record = render::testing::read_records<ExposureRecord>(context, post.exposure.record.get(), 0, 1);
  ASSERT_EQ(bytes.size(), 64u * 64u * 4u);
  ASSERT_EQ(record.size(), 1u);

  // The host chain: the first frame takes the measured average as it is;
  // TAA passes a flat scene through; the bloom's six levels each hold it.
  std::array<std::uint32_t, EXPOSURE_BINS> counts{};
  counts[*histogram_bin(lit)] = 16 * 16;
  const ExposureRecord expected = resolve_exposure(counts, exposure_params(frame.frame_seconds, 0, false, 100.0f, 0.0f), {});
  EXPECT_NEAR(record[0].exposure, expected.exposure, 1e-4f * expected.exposure);
  const Image flat{64, 64, std::vector<glm::vec3>(64 * 64, lit)};
  int wrong = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const glm::vec3 want = tonemap_pixel(flat, x, y, 6.0f * lit, expected.exposure, tonemap_params(0, false));
      for (int c = 0; c < 3; ++c) {
        const float got = static_cast<float>(std::to_integer<int>(bytes[(y * 64 + x) * 4 + c])) / 255.0f;
        if (std::abs(got - glm::clamp(want[c], 0.0f, 1.0f)) > 2.5f / 255.0f + 0.006f && ++wrong < 4) {
          ADD_FAILURE() << x << "," << y << " channel " << c << ": " << got << " vs " << want[c];
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tarnwick::render::post
