#pragma once
// The page's picture on the GPU: a BGRA8Unorm texture the size of the page,
// rewritten only where the page repainted, and the pass that draws it over
// the finished frame. The texels are premultiplied (Cairo's ARGB32 in
// memory order), so the pass blends One / OneMinusSrcAlpha. The pass draws
// only the tiles where the page shows something: a heads-up display leaves
// most of the frame clear, and on a software GPU every blended pixel
// counts.

#include <webgpu/webgpu.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::viewer::menus::overlay {

// A rectangle of pixels.
struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The rectangle cut to a picture of width x height; empty when nothing of it
// lies inside.
PixelRect clip_rect(PixelRect rect, std::uint32_t width, std::uint32_t height);

// The edge of the square tiles the pass draws, in pixels.
inline constexpr std::uint32_t OVERLAY_TILE = 32;

// A picture of premultiplied BGRA8 pixels, `stride` bytes a row.
struct PagePixels {
  const std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;
  std::uint32_t width = 0, height = 0;
};

class OverlayTexture {
 public:
  // Writes the rectangles of the picture into the texture. A texture of
  // another size (or none yet) is made anew and written whole.
  void upload(const render::gpu::GpuContext& context, const PagePixels& pixels, std::span<const PixelRect> rects);

  // Draws the texture over `output` (of `format`, output_width x
  // output_height) with its top-left corner at the output's; nothing before
  // the first upload, nor while the page is all clear.
  void encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
              const webgpu::TextureView& output, WGPUTextureFormat format, std::uint32_t output_width,
              std::uint32_t output_height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // How many tiles hold a pixel that is not clear.
  std::uint32_t shown_tiles() const {
    return static_cast<std::uint32_t>(std::count(tile_shown_.begin(), tile_shown_.end(), true));
  }

 private:
  void write(const render::gpu::GpuContext& context, const PagePixels& pixels, const PixelRect& rect);
  // Looks again at every tile the rectangle touches.
  void scan_tiles(const PagePixels& pixels, const PixelRect& rect);

  webgpu::Texture texture_;
  webgpu::BindGroup group_;
  std::uint32_t width_ = 0, height_ = 0;
  webgpu::RenderPipeline pipeline_;
  WGPUTextureFormat pipeline_format_ = WGPUTextureFormat_Undefined;
  webgpu::Buffer target_size_;  // uniform: the output's width and height
  // Tiles in rows of `columns_`; the shown ones as x | y << 16, the order
  // the pass draws them in.
  std::uint32_t columns_ = 0, rows_ = 0;
  std::vector<bool> tile_shown_;
  std::vector<std::uint32_t> shown_;
  bool shown_changed_ = false;
  webgpu::Buffer tiles_;  // vertex buffer of `shown_`
  std::uint64_t tiles_capacity_ = 0;
};

}  // namespace tarnwick::viewer::menus::overlay
