#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "vg_testing.h"

namespace tarnwick::render::vg {
namespace {

using render::testing::context_of;

TEST(VgHzbShape, LevelZeroIsThePreviousPowerOfTwoOfTheScreen) {
  struct Case {
    std::uint32_t w, h;
    hzb::PyramidShape shape;
  };
  const Case cases[] = {
      {1920, 1080, {1024, 1024, 11}}, {1280, 720, {1024, 512, 11}}, {2560, 1440, {2048, 1024, 12}},
      {1024, 1024, {1024, 1024, 11}}, {0, 0, {1, 1, 1}},              {70, 20, {64, 16, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(hzb::shape_for(c.w, c.h), c.shape) << c.w << " x " << c.h;
}

using Level = std::vector<float>;

// The pyramid by its definition: level 0 the minimum over every pixel a
// texel's rectangle touches, each level above the minimum of the (clamped)
// 2 x 2 texels under it.
std::vector<Level> min_pyramid(const std::vector<float>& depth, std::uint32_t w, std::uint32_t h) {
  const hzb::PyramidShape shape = hzb::shape_for(w, h);
  std::vector<Level> levels;
  Level zero(shape.width * shape.height, 1.0f);
  for (std::uint32_t ty = 0; ty < shape.height; ++ty)
    for (std::uint32_t tx = 0; tx < shape.width; ++tx) {
      // The pixel range [floor(t * s / T), ceil((t + 1) * s / T)).
      const std::uint32_t x0 = tx * w / shape.width, x1 = ((tx + 1) * w + shape.width - 1) / shape.width;
      const std::uint32_t y0 = ty * h / shape.height, y1 = ((ty + 1) * h + shape.height - 1) / shape.height;
      for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) zero[ty * shape.width + tx] = std::min(zero[ty * shape.width + tx], depth[y * w + x]);
    }
  levels.push_back(zero);
  std::uint32_t pw = shape.width, ph = shape.height;
  for (std::uint32_t i = 1; i < shape.levels; ++i) {
    const std::uint32_t lw = std::max(pw / 2, 1u), lh = std::max(ph / 2, 1u);
    Level level(lw * lh);
    const Level& below = levels.back();
    for (std::uint32_t y = 0; y < lh; ++y)
      for (std::uint32_t x = 0; x < lw; ++x) {
        float m = 1.0f;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx)
            m = std::min(m, below[std::min(2 * y + dy, ph - 1) * pw + std::min(2 * x + dx, pw - 1)]);
        level[y * lw + x] = m;
      }
    levels.push_back(level);
    pw = lw;
    ph = lh;
  }
  return levels;
}

Level read_level(const gpu::GpuContext& context, const hzb::Hzb& pyramid, std::uint32_t level) {
  const std::uint32_t w = std::max(pyramid.shape.width >> level, 1u), h = std::max(pyramid.shape.height >> level, 1u);
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.size = 256ull * h;
  desc.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
  const webgpu::Buffer buffer = webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
  WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  source.texture = pyramid.texture.get();
  source.mipLevel = level;
  WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  destination.buffer = buffer.get();
  destination.layout.bytesPerRow = 256;
  destination.layout.rowsPerImage = h;
  const WGPUExtent3D size = {w, h, 1};
  const auto encoder = render::testing::encoder(context);
  wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &size);
  render::testing::submit(context, encoder);
  const auto rows = render::testing::read_records<float>(context, buffer.get(), 0, 64ull * h);
  Level out;
  for (std::uint32_t y = 0; y < h; ++y) out.insert(out.end(), rows.begin() + 64 * y, rows.begin() + 64 * y + w);
  return out;
}

TEST(VgHzbOnGpu, PyramidMatchesTheMinimumPyramidAndStartsAtZero) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  const raster::RasterPipelines pipelines = raster::build(context, false, false, false);
  struct Case {
    std::uint32_t w, h;
  };
  std::mt19937 random(3);
  std::uniform_real_distribution<float> depth_of(0.05f, 1.0f);
  for (const Case c : {Case{48, 40}, Case{70, 20}, Case{64, 64}}) {
    const raster::VisibilityBuffer visibility = raster::visibility_targets(context, pipelines, c.w, c.h);
    const hzb::Hzb pyramid = hzb::build(context, visibility);
    for (float v : read_level(context, pyramid, 0)) ASSERT_EQ(v, 0.0f);  // fresh: nothing is hidden

    std::vector<float> depth(c.w * c.h);
    for (float& d : depth) d = depth_of(random);
    depth[c.w * 7 + 9] = 0.0f;  // one sky pixel
    wgpuQueueWriteBuffer(context.queue.get(), visibility.depth.get(), 0, depth.data(), depth.size() * 4);
    const auto encoder = render::testing::encoder(context);
    hzb::dispatch(pyramid, encoder);
    render::testing::submit(context, encoder);

    const auto expected = min_pyramid(depth, c.w, c.h);
    ASSERT_EQ(expected.size(), pyramid.shape.levels);
    for (std::uint32_t level = 0; level < pyramid.shape.levels; ++level)
      EXPECT_EQ(read_level(context, pyramid, level), expected[level]) << c.w << " x " << c.h << " level " << level;
    EXPECT_EQ(expected.back().at(0), 0.0f);  // the sky pixel reaches the top
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
