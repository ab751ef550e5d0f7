/*
 * Turns repainted parts of a picture in memory into texture writes, and draws the tiles with
 * something in them over a frame. Uploading copies each rectangle to the GPU and rescans the tiles
 * it touches from the same CPU pixels, so tile map and texture stay in step. A flag raised when a
 * tile's state flips tells the next encode to rebuild its instance list. Pipeline, buffers and
 * bind group are made on first need and kept; a new texture or pipeline drops the bind group.
 */
#include "overlay_texture.h"

#include <algorithm>
#include <array>

#include "tarnwick/render/shaders.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::menus::overlay {

namespace {

// Two triangles a shown tile; each fragment reads its own texel, so no
// sampler is needed and the page keeps its pixels exactly.
constexpr std::string_view SHADER = R"(
const TILE: f32 = 32.0;

@group(0) @binding(0) var page: texture_2d<f32>;
@group(0) @binding(1) var<uniform> target_size: vec2f;

@vertex
fn vs_main(@builtin(vertex_index) index: u32, @location(0) tile: u32) -> @builtin(position) vec4f {
  let corners = array<vec2f, 6>(vec2f(0.0, 0.0), vec2f(1.0, 0.0), vec2f(0.0, 1.0),
                                vec2f(0.0, 1.0), vec2f(1.0, 0.0), vec2f(1.0, 1.0));
  let pixel = (vec2f(f32(tile & 0xffffu), f32(tile >> 16u)) + corners[index]) * TILE;
  let ndc = pixel / target_size * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0);
  return vec4f(ndc, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) at: vec4f) -> @location(0) vec4f {
  let size = textureDimensions(page);
  let texel = vec2u(at.xy);
  if (texel.x >= size.x || texel.y >= size.y) {
    return vec4f(0.0);
  }
  return textureLoad(page, texel, 0);
}
)";

// The shader text carries its own copy of the number. If the two differed, the quads would no
// longer cover the pixels that were scanned for them.
static_assert(OVERLAY_TILE == 32, "the shader's TILE");

constexpr std::uint32_t BYTES_PER_PIXEL = 4;

webgpu::RenderPipeline make_pipeline(const render::gpu::GpuContext& context, WGPUTextureFormat format) {
  const webgpu::ShaderModule module = render::shaders::module_from_text(context.device, SHADER, "menus page");
  WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
  // The colours are already multiplied by alpha, so the source factor is One. Half-clear white is
  // stored as 128 in all four bytes and adds 128 over black; multiplying by alpha again would give
  // about 64.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha};
  blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha};
  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  target.format = format;
  target.blend = &blend;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPUVertexAttribute tile = WGPU_VERTEX_ATTRIBUTE_INIT;
  tile.format = WGPUVertexFormat_Uint32;
  tile.offset = 0;
  tile.shaderLocation = 0;
  WGPUVertexBufferLayout tiles = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  // The buffer advances once an instance, so all six vertices of a quad read the same packed tile
  // and differ only in their corner.
  tiles.stepMode = WGPUVertexStepMode_Instance;
  tiles.arrayStride = sizeof(std::uint32_t);
  tiles.attributeCount = 1;
  tiles.attributes = &tile;
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("menus page");
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_main");
  desc.vertex.bufferCount = 1;
  desc.vertex.buffers = &tiles;
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &desc));
}

webgpu::Buffer make_buffer(const render::gpu::GpuContext& context, std::uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("menus page");
  desc.size = size;
  // CopyDst is added here because both kinds of buffer are filled through wgpuQueueWriteBuffer.
  desc.usage = usage | WGPUBufferUsage_CopyDst;
  return webgpu::Buffer::adopt(wgpuDeviceCreateBuffer(context.device.get(), &desc));
}

// Whether any pixel of the rectangle is not clear (premultiplied: alpha 0
// is nothing at all).
bool any_shown(const PagePixels& pixels, const PixelRect& rect) {
  for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
    // Rows are found by stride, which may be larger than width times 4.
    const std::uint8_t* row = pixels.data + std::size_t{y} * pixels.stride + std::size_t{rect.x} * BYTES_PER_PIXEL;
    for (std::uint32_t x = 0; x < rect.width; ++x) {
      if (row[x * BYTES_PER_PIXEL + 3] != 0) return true;
    }
  }
  return false;
}

}  // namespace

// Testing the origin first keeps the unsigned subtractions from wrapping, and comparing against
// the room left avoids adding x and width, which could overflow. In a picture 100 wide, x 90 with
// width 20 becomes width 10. An empty result is all zeros, so callers can test the width alone.
PixelRect clip_rect(PixelRect rect, std::uint32_t width, std::uint32_t height) {
  if (rect.x >= width || rect.y >= height) return {};
  rect.width = std::min(rect.width, width - rect.x);
  rect.height = std::min(rect.height, height - rect.y);
  if (rect.width == 0 || rect.height == 0) return {};
  return rect;
}

void OverlayTexture::write(const render::gpu::GpuContext& context, const PagePixels& pixels, const PixelRect& rect) {
  const PixelRect r = clip_rect(rect, width_, height_);
  if (r.width == 0) return;
  WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  destination.texture = texture_.get();
  destination.origin = {r.x, r.y, 0};
  WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
  layout.bytesPerRow = pixels.stride;
  layout.rowsPerImage = r.height;
  const WGPUExtent3D extent{r.width, r.height, 1};
  const std::uint8_t* first = pixels.data + std::size_t{r.y} * pixels.stride + std::size_t{r.x} * BYTES_PER_PIXEL;
  // The last row counts only up to the rectangle's own end, since a full stride from `first` could
  // run past the picture. With stride 400 and a rectangle 5 x 3, that is 2 * 400 + 20 = 820 bytes.
  const std::size_t size = std::size_t{r.height - 1} * pixels.stride + std::size_t{r.width} * BYTES_PER_PIXEL;
  wgpuQueueWriteTexture(context.queue.get(), &destination, first, size, &layout, &extent);
  scan_tiles(pixels, r);
}

// The rectangle must be non-empty and inside the page, as write makes sure: a width of 0 would
// wrap in the "- 1". That term makes the last tile inclusive: x 30 with width 4 ends at pixel 33
// and touches tiles 0 and 1.
void OverlayTexture::scan_tiles(const PagePixels& pixels, const PixelRect& rect) {
  const std::uint32_t x0 = rect.x / OVERLAY_TILE, x1 = (rect.x + rect.width - 1) / OVERLAY_TILE;
  const std::uint32_t y0 = rect.y / OVERLAY_TILE, y1 = (rect.y + rect.height - 1) / OVERLAY_TILE;
  for (std::uint32_t ty = y0; ty <= y1; ++ty) {
    for (std::uint32_t tx = x0; tx <= x1; ++tx) {
      // The whole tile is scanned, not just the rectangle, because pixels outside the repaint may
      // still show. Clipping keeps edge tiles inside the picture: on a page 100 wide, the tile at
      // 96 is 4 pixels wide.
      const PixelRect tile = clip_rect({tx * OVERLAY_TILE, ty * OVERLAY_TILE, OVERLAY_TILE, OVERLAY_TILE}, width_, height_);
      const bool shown = any_shown(pixels, tile);
      const std::size_t index = std::size_t{ty} * columns_ + tx;
      if (tile_shown_[index] != shown) {
        tile_shown_[index] = shown;
        shown_changed_ = true;
      }
    }
  }
}

void OverlayTexture::upload(const render::gpu::GpuContext& context, const PagePixels& pixels,
                            std::span<const PixelRect> rects) {
  if (pixels.data == nullptr || pixels.width == 0 || pixels.height == 0) return;
  if (!texture_ || width_ != pixels.width || height_ != pixels.height) {
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = webgpu::view("menus page");
    desc.size = {pixels.width, pixels.height, 1};
    desc.format = WGPUTextureFormat_BGRA8Unorm;
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    texture_ = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
    width_ = pixels.width;
    height_ = pixels.height;
    // Rounded up so a partial tile at the edge counts: 100 pixels give 131 / 32 = 4 columns.
    columns_ = (width_ + OVERLAY_TILE - 1) / OVERLAY_TILE;
    rows_ = (height_ + OVERLAY_TILE - 1) / OVERLAY_TILE;
    tile_shown_.assign(std::size_t{columns_} * rows_, false);
    // Set even if the new page is all clear, since `shown_` may still list tiles of the old grid.
    shown_changed_ = true;
    // The old group refers to the replaced texture.
    group_ = {};
    // The given rectangles cover only part of the page, and the new texture has no earlier
    // contents to keep. The size fields must be set by now, as write clips to them.
    write(context, pixels, PixelRect{0, 0, width_, height_});
    return;
  }
  for (const PixelRect& rect : rects) write(context, pixels, rect);
}

void OverlayTexture::encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                            const webgpu::TextureView& output, WGPUTextureFormat format, std::uint32_t output_width,
                            std::uint32_t output_height) {
  if (!texture_) return;
  if (shown_changed_) {
    shown_changed_ = false;
    shown_.clear();
    for (std::uint32_t ty = 0; ty < rows_; ++ty) {
      for (std::uint32_t tx = 0; tx < columns_; ++tx) {
        // Column 3 of row 2 packs to 131075; the shader unpacks it and starts the quad at pixel
        // (96, 64). Each coordinate has 16 bits.
        if (tile_shown_[std::size_t{ty} * columns_ + tx]) shown_.push_back(tx | ty << 16);
      }
    }
    const std::uint64_t bytes = shown_.size() * sizeof(std::uint32_t);
    if (bytes > tiles_capacity_) {
      // Growing straight to the full grid means later changes of the shown tiles at this page size
      // need no new buffer.
      tiles_capacity_ = std::max<std::uint64_t>(bytes, std::uint64_t{columns_} * rows_ * sizeof(std::uint32_t));
      tiles_ = make_buffer(context, tiles_capacity_, WGPUBufferUsage_Vertex);
    }
    // With nothing shown, the buffer may not exist yet.
    if (bytes > 0) wgpuQueueWriteBuffer(context.queue.get(), tiles_.get(), 0, shown_.data(), bytes);
  }
  if (shown_.empty()) return;

  if (!pipeline_ || pipeline_format_ != format) {
    pipeline_ = make_pipeline(context, format);
    pipeline_format_ = format;
    // The pipeline's layout is derived from its shader, and a bind group made from one such layout
    // can't be used with another pipeline.
    group_ = {};
  }
  if (!target_size_) target_size_ = make_buffer(context, 2 * sizeof(float), WGPUBufferUsage_Uniform);
  // At least 1 each way, because the shader divides by this size.
  const std::array<float, 2> size{static_cast<float>(std::max<std::uint32_t>(output_width, 1)),
                                  static_cast<float>(std::max<std::uint32_t>(output_height, 1))};
  wgpuQueueWriteBuffer(context.queue.get(), target_size_.get(), 0, size.data(), sizeof size);
  if (!group_) {
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(texture_.get(), nullptr));
    const auto layout = webgpu::BindGroupLayout::adopt(wgpuRenderPipelineGetBindGroupLayout(pipeline_.get(), 0));
    std::array<WGPUBindGroupEntry, 2> entries{WGPU_BIND_GROUP_ENTRY_INIT, WGPU_BIND_GROUP_ENTRY_INIT};
    entries[0].binding = 0;
    entries[0].textureView = view.get();
    entries[1].binding = 1;
    entries[1].buffer = target_size_.get();
    entries[1].size = sizeof size;
    WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    desc.label = webgpu::view("menus page");
    desc.layout = layout.get();
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    group_ = webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(context.device.get(), &desc));
  }
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = output.get();
  // Loading keeps the finished frame beneath the page; clearing would erase it.
  color.loadOp = WGPULoadOp_Load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("menus page");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &color;
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline_.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group_.get(), 0, nullptr);
  wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, tiles_.get(), 0, shown_.size() * sizeof(std::uint32_t));
  // Six vertices for each shown tile, one instance a tile.
  wgpuRenderPassEncoderDraw(pass.get(), 6, static_cast<std::uint32_t>(shown_.size()), 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
}

}  // namespace tarnwick::viewer::menus::overlay
