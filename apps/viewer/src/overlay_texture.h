#pragma once
// The page's picture on the GPU: a BGRA8Unorm texture the size of the page,
// rewritten only where the page repainted, and the pass that draws it over
// the finished frame. The texels are premultiplied (Cairo's ARGB32 in
// memory order), so the pass blends One / OneMinusSrcAlpha.

#include <webgpu/webgpu.h>

#include <cstdint>
#include <span>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::viewer::overlay {

// A rectangle of pixels.
struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The rectangle cut to a picture of width x height; empty when nothing of it
// lies inside.
PixelRect clip_rect(PixelRect rect, std::uint32_t width, std::uint32_t height);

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

  // Draws the texture over `output` (of `format`) with its top-left corner
  // at the output's; nothing before the first upload.
  void encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
              const webgpu::TextureView& output, WGPUTextureFormat format);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  void write(const render::gpu::GpuContext& context, const PagePixels& pixels, const PixelRect& rect);

  webgpu::Texture texture_;
  webgpu::BindGroup group_;
  std::uint32_t width_ = 0, height_ = 0;
  webgpu::RenderPipeline pipeline_;
  WGPUTextureFormat pipeline_format_ = WGPUTextureFormat_Undefined;
};

}  // namespace tarnwick::viewer::overlay
