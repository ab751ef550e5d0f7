// The page's picture on the GPU: written where the page repainted and
// drawn over the frame, premultiplied, on the real device.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "capture.h"
#include "overlay_texture.h"
#include "started_gpu.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::menus::overlay {
namespace {

constexpr std::uint32_t W = 8, H = 4;
// The frame under the page: (51, 102, 153).
constexpr WGPUColor UNDER{0.2, 0.4, 0.6, 1.0};

using Bgra = std::array<std::uint8_t, 4>;

// A page picture of premultiplied BGRA pixels.
struct Page {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  Page(std::uint32_t w, std::uint32_t h, Bgra fill) : width(w), height(h) {
    for (std::uint32_t i = 0; i < w * h; ++i) bytes.insert(bytes.end(), fill.begin(), fill.end());
  }
  // Rows follow each other without padding, four bytes to a pixel: on a page 8 wide, pixel (5, 1)
  // starts at byte (1 * 8 + 5) * 4 = 52. x and y must lie inside the page.
  void set(std::uint32_t x, std::uint32_t y, Bgra p) {
    for (int c = 0; c < 4; ++c) bytes[(y * width + x) * 4 + c] = p[c];
  }
  // The result points into bytes and is good only while the page lives. A temporary Page passed
  // straight to upload lasts until that call has returned. The second value is the length of a row
  // in bytes.
  PagePixels pixels() const { return PagePixels{bytes.data(), width * 4, width, height}; }
};

// The order is blue, green, red, alpha, so red has its 255 in the third place.
constexpr Bgra RED{0, 0, 255, 255};
// White at an alpha of 128, with the colour already multiplied by it: 255 * 128 / 255 = 128 in
// each channel.
constexpr Bgra HALF_WHITE{128, 128, 128, 128};
constexpr Bgra CLEAR{0, 0, 0, 0};
constexpr Bgra GREEN{0, 255, 0, 255};

// The frame cleared to UNDER with the page drawn over it, read back as
// RGB rows.
std::vector<std::array<int, 3>> draw(const render::gpu::GpuContext& context, OverlayTexture& texture,
                                     WGPUTextureFormat format, std::uint32_t width = W, std::uint32_t height = H) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {width, height, 1};
  desc.format = format;
  // The target is drawn to and then copied out by read_capture, and WebGPU wants both uses named
  // when the texture is made.
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  const auto encoder = webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), nullptr));
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = view.get();
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = UNDER;
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.colorAttachmentCount = 1;
  pass_desc.colorAttachments = &color;
  // This pass draws nothing: beginning it clears the target to UNDER and ending it stores that. It
  // has to end before encode is called, since an encoder can have only one pass open at a time.
  wgpuRenderPassEncoderEnd(
      webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc)).get());
  texture.encode(context, encoder, view, format, width, height);
  const auto commands = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  auto bytes = headless::read_capture(context, target, width, height);
  // The callers check the size of the result, so the empty vector returned on a failed read stops
  // their test before a pixel is looked up.
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  std::vector<std::array<int, 3>> rgb;
  if (!bytes) return rgb;
  // The bytes come back in the target's own order. Swapping the first and third for BGRA lets both
  // formats be compared with the same RGB values; alpha is dropped.
  const bool bgra = format == WGPUTextureFormat_BGRA8Unorm;
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    const int a = (*bytes)[i];
    const int b = (*bytes)[i + 1];
    const int c = (*bytes)[i + 2];
    rgb.push_back(bgra ? std::array{c, b, a} : std::array{a, b, c});
  }
  return rgb;
}

// The width must be the one given to draw, or the lookup lands in another row.
std::array<int, 3> at(const std::vector<std::array<int, 3>>& rgb, std::uint32_t x, std::uint32_t y,
                      std::uint32_t width = W) {
  return rgb.at(y * width + x);
}

// Two steps of leeway allow for rounding in the blend and in the 8-bit target. The values are
// ints, so a difference below zero does not wrap.
void expect_near(std::array<int, 3> got, std::array<int, 3> want, const char* what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 2) << what << " channel " << c;
}

TEST(OverlayTexture, ThePageIsDrawnPremultipliedOverTheFrame) {
  REQUIRE_STARTED_GPU(context);
  Page page(W, H, RED);
  // The right half of the first row is half white. Over the frame its red comes to 128 + 51 * 127
  // / 255, about 153. If the colour were multiplied by its alpha a second time it would be about
  // 90, far outside the leeway.
  for (std::uint32_t x = 4; x < W; ++x) page.set(x, 0, HALF_WHITE);
  for (std::uint32_t x = 0; x < W; ++x) page.set(x, 3, CLEAR);
  for (const WGPUTextureFormat format : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm}) {
    OverlayTexture texture;
    texture.upload(context, page.pixels(), {});
    const auto rgb = draw(context, texture, format);
    ASSERT_EQ(rgb.size(), W * H);
    expect_near(at(rgb, 0, 0), {255, 0, 0}, "opaque red");
    // 128 + under x (1 - 128/255).
    expect_near(at(rgb, 5, 0), {153, 179, 204}, "half white over the frame");
    expect_near(at(rgb, 2, 3), {51, 102, 153}, "clear page: the frame shows");
  }
}

TEST(OverlayTexture, OnlyTheRectanglesGivenAreWrittenAgain) {
  REQUIRE_STARTED_GPU(context);
  OverlayTexture texture;
  texture.upload(context, Page(W, H, CLEAR).pixels(), {});
  const Page green(W, H, GREEN);
  // The second rectangle runs past the picture: {6, 0, 10, 10} on 8 by 4 is cut to {6, 0, 2, 4},
  // the last two columns in full height.
  const std::array<PixelRect, 2> rects{PixelRect{1, 1, 2, 2}, PixelRect{6, 0, 10, 10}};
  // The page handed over is green everywhere, so any pixel that stays clear shows that it was not
  // copied.
  texture.upload(context, green.pixels(), rects);
  const auto rgb = draw(context, texture, WGPUTextureFormat_RGBA8Unorm);
  ASSERT_EQ(rgb.size(), W * H);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const bool written = (x >= 1 && x < 3 && y >= 1 && y < 3) || x >= 6;
      expect_near(at(rgb, x, y), written ? std::array{0, 255, 0} : std::array{51, 102, 153},
                  written ? "written" : "kept");
    }
  }
}

TEST(OverlayTexture, APictureOfAnotherSizeIsWrittenWholeAndDrawnAtTheCorner) {
  REQUIRE_STARTED_GPU(context);
  OverlayTexture texture;
  texture.upload(context, Page(W, H, CLEAR).pixels(), {});
  // No rectangles: the new size alone makes it written whole.
  texture.upload(context, Page(4, 2, GREEN).pixels(), {});
  EXPECT_EQ(texture.width(), 4u);
  EXPECT_EQ(texture.height(), 2u);
  // The target keeps its 8 by 4 pixels while the page is now 4 by 2. The page is not stretched to
  // fit: its last green pixel is (3, 1), and its neighbours to the right and below show the frame.
  const auto rgb = draw(context, texture, WGPUTextureFormat_RGBA8Unorm);
  ASSERT_EQ(rgb.size(), W * H);
  expect_near(at(rgb, 3, 1), {0, 255, 0}, "inside the page");
  expect_near(at(rgb, 4, 1), {51, 102, 153}, "right of the page");
  expect_near(at(rgb, 0, 2), {51, 102, 153}, "below the page");
}

TEST(OverlayTexture, OnlyTilesWhereThePageShowsSomethingAreDrawn) {
  REQUIRE_STARTED_GPU(context);
  // The page is three tiles wide and two high. The fixed positions below suit an OVERLAY_TILE from
  // 21 to 40: then x = 40 and 41 share the second column and (5, 40) falls in the second row.
  // Another tile size needs other positions.
  constexpr std::uint32_t w = 3 * OVERLAY_TILE, h = 2 * OVERLAY_TILE;
  Page page(w, h, CLEAR);
  OverlayTexture texture;
  texture.upload(context, page.pixels(), {});
  EXPECT_EQ(texture.shown_tiles(), 0u);
  auto rgb = draw(context, texture, WGPUTextureFormat_RGBA8Unorm, w, h);
  ASSERT_EQ(rgb.size(), w * h);
  expect_near(at(rgb, 40, 10, w), {51, 102, 153}, "an all-clear page draws nothing");

  // One pixel in the second tile of the first row, and one in the last tile.
  page.set(40, 10, RED);
  page.set(w - 1, h - 1, HALF_WHITE);
  // Each rectangle holds just the one changed pixel, yet that is enough to make its whole tile
  // count as shown.
  const std::array<PixelRect, 2> rects{PixelRect{40, 10, 1, 1}, PixelRect{w - 1, h - 1, 1, 1}};
  texture.upload(context, page.pixels(), rects);
  EXPECT_EQ(texture.shown_tiles(), 2u);
  rgb = draw(context, texture, WGPUTextureFormat_RGBA8Unorm, w, h);
  ASSERT_EQ(rgb.size(), w * h);
  expect_near(at(rgb, 40, 10, w), {255, 0, 0}, "the red pixel");
  expect_near(at(rgb, 41, 10, w), {51, 102, 153}, "beside it, in its tile");
  expect_near(at(rgb, w - 1, h - 1, w), {153, 179, 204}, "the last pixel");
  expect_near(at(rgb, 5, 40, w), {51, 102, 153}, "an empty tile");

  // Cleared again, the tile is no longer drawn.
  page.set(40, 10, CLEAR);
  // Only the first rectangle is given, so the last tile keeps its state and the count falls from 2
  // to 1. The red pixel was the only one showing in its tile.
  texture.upload(context, page.pixels(), std::span(rects).first(1));
  EXPECT_EQ(texture.shown_tiles(), 1u);
  rgb = draw(context, texture, WGPUTextureFormat_RGBA8Unorm, w, h);
  ASSERT_EQ(rgb.size(), w * h);
  expect_near(at(rgb, 40, 10, w), {51, 102, 153}, "cleared");
}

// A rectangle is cut to what is left from its corner: {2, 2, 10, 10} on 8 by 4 keeps 8 - 2 = 6
// columns and 4 - 2 = 2 rows. One that starts at x = 8, just past the last column, or that has no
// width becomes the default rectangle, with its own corner and height dropped.
TEST(ClipRect, CutsToThePicture) {
  EXPECT_EQ(clip_rect({2, 2, 10, 10}, 8, 4), (PixelRect{2, 2, 6, 2}));
  EXPECT_EQ(clip_rect({8, 0, 1, 1}, 8, 4), PixelRect{});
  EXPECT_EQ(clip_rect({0, 0, 0, 3}, 8, 4), PixelRect{});
  EXPECT_EQ(clip_rect({1, 1, 2, 2}, 8, 4), (PixelRect{1, 1, 2, 2}));
}

}  // namespace
}  // namespace tarnwick::viewer::menus::overlay
