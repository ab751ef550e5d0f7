#include "overlay_texture.h"

#include <algorithm>

#include "tarnwick/render/shaders.h"
#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::overlay {

namespace {

// One triangle over the whole target; each fragment reads its own texel, so
// no sampler is needed and the page keeps its pixels exactly.
constexpr std::string_view SHADER = R"(
@group(0) @binding(0) var page: texture_2d<f32>;

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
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

constexpr std::uint32_t BYTES_PER_PIXEL = 4;

webgpu::RenderPipeline make_pipeline(const render::gpu::GpuContext& context, WGPUTextureFormat format) {
  const webgpu::ShaderModule module = render::shaders::module_from_text(context.device, SHADER, "menus page");
  WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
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
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("menus page");
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_main");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.primitive.cullMode = WGPUCullMode_None;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  return webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &desc));
}

}  // namespace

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
  const std::size_t size = std::size_t{r.height - 1} * pixels.stride + std::size_t{r.width} * BYTES_PER_PIXEL;
  wgpuQueueWriteTexture(context.queue.get(), &destination, first, size, &layout, &extent);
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
    group_ = {};
    write(context, pixels, PixelRect{0, 0, width_, height_});
    return;
  }
  for (const PixelRect& rect : rects) write(context, pixels, rect);
}

void OverlayTexture::encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                            const webgpu::TextureView& output, WGPUTextureFormat format) {
  if (!texture_) return;
  if (!pipeline_ || pipeline_format_ != format) {
    pipeline_ = make_pipeline(context, format);
    pipeline_format_ = format;
    group_ = {};
  }
  if (!group_) {
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(texture_.get(), nullptr));
    const auto layout = webgpu::BindGroupLayout::adopt(wgpuRenderPipelineGetBindGroupLayout(pipeline_.get(), 0));
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.textureView = view.get();
    WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    desc.label = webgpu::view("menus page");
    desc.layout = layout.get();
    desc.entryCount = 1;
    desc.entries = &entry;
    group_ = webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(context.device.get(), &desc));
  }
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = output.get();
  color.loadOp = WGPULoadOp_Load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("menus page");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &color;
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline_.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group_.get(), 0, nullptr);
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
}

}  // namespace tarnwick::viewer::overlay
