/*
 * Runs the post-processing chain that turns a rendered scene into a displayable image: automatic
 * exposure, temporal accumulation, bloom and tonemapping. Post::create builds the pipelines once,
 * make_targets builds the size-dependent textures and bind groups, and encode records a frame from
 * both. The temporal stage writes one of two history textures while reading the other; bloom and
 * tonemapping then read the one just written, and tonemapping also reads the exposure record. That
 * record lives in a GPU buffer and carries the adapted brightness between frames. Separate
 * functions such as resolve_exposure, bloom_down_texel, taa_pixel and tonemap_pixel work out
 * single results on the CPU, and encode does not call them.
 */
#include "tarnwick/render/post/mod.h"

#include <glm/common.hpp>
#include <glm/exponential.hpp>
#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include <algorithm>
#include <cmath>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::post {

namespace {

// Bins span log2 luminance from -17 to -17 + 27 = 10. histogram_bin encodes with this pair and
// resolve_exposure decodes with it, so both must change together.
constexpr float LOG_MIN = -17.0f;
constexpr float LOG_RANGE = 27.0f;
}  // namespace

// Holding is done through time, not a flag: zero delta_seconds gives keep = exp(0) = 1 in
// resolve_exposure, which leaves the stored average as it was. Frame 0 still takes the measured
// value, even on hold.
ExposureParams exposure_params(float frame_seconds, std::uint32_t frame_counter, bool hold, float illuminance_scale,
                               float dimness) {
  ExposureParams p;
  p.delta_seconds = hold ? 0.0f : frame_seconds;
  p.first_frame = frame_counter == 0 ? 1u : 0u;
  p.compensation = 1.2f;
  p.brightest_average = 0.06f * illuminance_scale;
  // With illuminance_scale 1 and dimness 0 the average is limited to 0.00046875 to 0.06, so
  // exposure runs from 0.216 / 0.06 = 3.6 up to 0.216 / 0.00046875 = 460.8. Dimness lowers only
  // the dark limit, which permits higher exposure in dark scenes.
  p.darkest_average = 0.00046875f * illuminance_scale * std::exp(-5.0f * dimness);
  return p;
}

TonemapParams tonemap_params(std::uint32_t frame_counter, bool debug_passthrough) {
  TonemapParams p;
  p.frame_index = frame_counter;
  p.debug_passthrough = debug_passthrough ? 1u : 0u;
  return p;
}

float luminance(glm::vec3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

std::optional<std::uint32_t> histogram_bin(glm::vec3 color) {
  const float l = luminance(color);
  // The negated comparison also rejects NaN, which "l < 1.0e-5f" would let through. Near-black
  // pixels return no bin, so they do not pull the average down.
  if (!(l >= 1.0e-5f)) return std::nullopt;
  // Luminance 1 lands at 17 / 27, about 0.63 of the range. The clamp sends infinite luminance to
  // position 1; because the scale is EXPOSURE_BINS - 1 and the result is floored, the last bin
  // takes only luminance of 1024 and above.
  const float position = std::min(std::max((std::log2(l) - LOG_MIN) / LOG_RANGE, 0.0f), 1.0f);
  return static_cast<std::uint32_t>(std::floor(position * static_cast<float>(EXPOSURE_BINS - 1)));
}

// Averages log luminance over the middle of the histogram, moves the stored average towards it
// over time, then turns the result into an exposure factor.
ExposureRecord resolve_exposure(std::span<const std::uint32_t, EXPOSURE_BINS> counts, const ExposureParams& params,
                                const ExposureRecord& stored) {
  std::uint32_t total = 0;
  for (std::uint32_t c : counts) total += c;
  // Pixels are ranked from dark to bright; the darkest 20% and brightest 30% are left out so that
  // deep shadow and small highlights do not steer exposure.
  const float low = 0.2f * static_cast<float>(total);
  const float high = 0.7f * static_cast<float>(total);
  float running = 0.0f, sum = 0.0f, weight = 0.0f;
  for (std::uint32_t i = 0; i < EXPOSURE_BINS; ++i) {
    const auto count = static_cast<float>(counts[i]);
    // Counts only the part of this bin inside the kept ranks. With 100 pixels the window is 20 to
    // 70, so a bin covering ranks 10 to 40 contributes min(40, 70) - max(10, 20) = 20.
    const float overlap = std::max(std::min(running + count, high) - std::max(running, low), 0.0f);
    running += count;
    sum += overlap * (LOG_MIN + (static_cast<float>(i) + 0.5f) / static_cast<float>(EXPOSURE_BINS) * LOG_RANGE);
    weight += overlap;
  }
  // An empty histogram leaves sum and weight at 0; the divisor of 1 then yields a measured
  // luminance of exp2(0) = 1 instead of NaN.
  const float measured = std::exp2(sum / std::max(weight, 1.0f));
  float average = measured;
  if (params.first_frame == 0) {
    // Adaptation to a brighter view is faster than to a darker one. The exponential makes the step
    // depend on elapsed time rather than frame count: stored 1, measured 2 and 0.5 s give keep =
    // exp(-1.2), about 0.30, and a new average of about 1.70.
    const float rate = measured > stored.average_luminance ? 2.4f : 1.1f;
    const float keep = std::exp(-params.delta_seconds * rate);
    average = measured * (1.0f - keep) + stored.average_luminance * keep;
  }
  ExposureRecord out;
  // The average is stored before the limits below are applied, so adaptation continues from the
  // real value and not from a clamped one.
  out.average_luminance = average;
  // The 1e-6 floor takes over when a large dimness shrinks the dark limit towards zero. The bright
  // limit is applied last, so it wins if the two cross.
  const float lowest = std::max(params.darkest_average, 1.0e-6f);
  out.exposure = params.compensation * 0.18f / std::min(std::max(average, lowest), params.brightest_average);
  return out;
}

glm::uvec2 histogram_workgroups(std::uint32_t width, std::uint32_t height) {
  // Rounds up twice, to quarter resolution and then to groups of 16, so partial blocks at the
  // right and bottom are still covered. 1920x1080 becomes 480x270 and then 30x17 groups.
  const auto groups = [](std::uint32_t side) { return ((side + 3) / 4 + 15) / 16; };
  return {groups(width), groups(height)};
}

std::vector<glm::uvec2> bloom_sizes(std::uint32_t output_width, std::uint32_t output_height, std::uint32_t levels) {
  // The 32 texel minimum leaves room for six mip levels (32, 16, 8, 4, 2, 1) however small the
  // output is.
  const glm::uvec2 first(std::max(output_width / 2, 32u), std::max(output_height / 2, 32u));
  std::vector<glm::uvec2> sizes;
  // Halving rounds down and stops at 1, the same rule WebGPU uses for mip extents, so these sizes
  // match the levels of the texture made in bloom_chain. An output of 1920x1080 gives 960x540,
  // 480x270, 240x135, 120x67.
  for (std::uint32_t k = 0; k < levels; ++k) sizes.emplace_back(std::max(first.x >> k, 1u), std::max(first.y >> k, 1u));
  return sizes;
}

ExposurePasses build_exposure(const gpu::GpuContext& context) {
  ExposurePasses passes;
  // The entry order has to agree with the resource array in exposure_bind_group: params, scene,
  // counters, record.
  passes.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                      .uniform()
                      .texture(WGPUTextureSampleType_Float)
                      .storage(false)
                      .storage(false)
                      .finish(context, "exposure");

  const webgpu::ShaderModule module = shaders::module(context.device, "post/exposure.wgsl");
  // Both pipelines share this layout, which lets encode_exposure set one bind group for two
  // dispatches.
  const std::array<WGPUBindGroupLayout, 1> layouts{passes.layout.get()};
  passes.histogram = gpu::compute_pipeline(context, "exposure histogram", module, "build_histogram", layouts);
  passes.resolve = gpu::compute_pipeline(context, "exposure resolve", module, "resolve", layouts);

  passes.params = objects::buffer(context, "exposure params", sizeof(ExposureParams),
                              WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  // Four bytes for each 32-bit counter.
  passes.counters = objects::buffer(context, "exposure histogram", EXPOSURE_BINS * 4, WGPUBufferUsage_Storage);
  // Created once with the passes and not per size, so the adapted average survives a rebuild of
  // the targets. tonemap_bind_group binds this same buffer.
  passes.record = objects::buffer(context, "exposure", sizeof(ExposureRecord),
                              WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  return passes;
}

webgpu::BindGroup exposure_bind_group(const gpu::GpuContext& context, const ExposurePasses& passes,
                                      const webgpu::TextureView& scene) {
  const std::array<gpu::Resource, 4> resources{gpu::Resource::of(passes.params), gpu::Resource::of(scene),
                                               gpu::Resource::of(passes.counters), gpu::Resource::of(passes.record)};
  return gpu::bind_group(context, "exposure", passes.layout, resources);
}

void encode_exposure(WGPUComputePassEncoder pass, const ExposurePasses& passes, const webgpu::BindGroup& group,
                     std::uint32_t render_width, std::uint32_t render_height) {
  // Uses the render size, since the scene is measured before it is brought to output size.
  const glm::uvec2 groups = histogram_workgroups(render_width, render_height);
  wgpuComputePassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderSetPipeline(pass, passes.histogram.get());
  wgpuComputePassEncoderDispatchWorkgroups(pass, groups.x, groups.y, 1);
  // Resolve reads the counters the previous dispatch filled, so it must come second. WebGPU orders
  // storage access between dispatches of one pass, so no explicit barrier is needed.
  wgpuComputePassEncoderSetPipeline(pass, passes.resolve.get());
  wgpuComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
}

webgpu::Sampler linear_sampler(const gpu::GpuContext& context) {
  // Filter taps of bloom and history reach past the border; clamping repeats the edge texel, as
  // Image::at does on the CPU.
  constexpr auto CLAMP = WGPUAddressMode_ClampToEdge;
  return objects::linear_sampler(context, "post linear", {CLAMP, CLAMP, CLAMP});
}

glm::vec3 aces(glm::vec3 c) {
  // glm takes columns, so each vec3 here is a column and not a row. The rows of both matrices sum
  // to 1, which keeps grey input grey.
  const glm::mat3 m_in(glm::vec3(0.59719f, 0.07600f, 0.02840f), glm::vec3(0.35458f, 0.90834f, 0.13383f),
                       glm::vec3(0.04823f, 0.01566f, 0.83777f));
  const glm::mat3 m_out(glm::vec3(1.60475f, -0.10208f, -0.00327f), glm::vec3(-0.53108f, 1.10813f, -0.07276f),
                        glm::vec3(-0.07367f, -0.00605f, 1.07602f));
  const glm::vec3 v = m_in * c;
  const glm::vec3 a = v * (v + 0.0245786f) - 0.000090537f;
  const glm::vec3 b = v * (0.983729f * v + 0.4329510f) + 0.238081f;
  // The fit does not end exactly at zero: black gives -0.000090537 / 0.238081, about -0.0004,
  // which the clamp brings back to 0.
  return glm::clamp(m_out * (a / b), glm::vec3(0.0f), glm::vec3(1.0f));
}

glm::vec3 srgb_encode(glm::vec3 c) {
  glm::vec3 out;
  // Negative values take the linear branch, so pow does not receive a negative base.
  for (int i = 0; i < 3; ++i) out[i] = c[i] <= 0.0031308f ? 12.92f * c[i] : 1.055f * std::pow(c[i], 1.0f / 2.4f) - 0.055f;
  return out;
}

float grain_hash(glm::vec2 position, std::uint32_t frame_index) {
  // The shift repeats after 64 frames. Keeping it below 64 * 3.17 preserves float precision in the
  // sine, which a growing frame index would wear away.
  const glm::vec2 p = position + static_cast<float>(frame_index % 64) * 3.17f;
  const float v = std::sin(glm::dot(p, glm::vec2(12.9898f, 78.233f))) * 43758.5453f;
  return v - std::floor(v);
}

// Coordinates outside the image read the nearest edge pixel, which the filters below rely on. Both
// sides must be at least 1, because std::clamp requires its upper bound not to be below its lower
// one.
glm::vec3 Image::at(int x, int y) const {
  x = std::clamp(x, 0, static_cast<int>(width) - 1);
  y = std::clamp(y, 0, static_cast<int>(height) - 1);
  return pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
}

// Applies bloom, exposure and vignette, tonemaps, sharpens and adds grain. Debug passthrough skips
// all of these and only clamps and encodes the scene.
glm::vec3 tonemap_pixel(const Image& scene, int x, int y, glm::vec3 bloom_sample, float exposure,
                        const TonemapParams& params) {
  if (params.debug_passthrough != 0) return srgb_encode(glm::clamp(scene.at(x, y), glm::vec3(0.0f), glm::vec3(1.0f)));
  const glm::vec2 position(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
  const glm::vec2 uv = position / glm::vec2(static_cast<float>(scene.width), static_cast<float>(scene.height));
  // The upsampling chain adds one contribution per level without normalising, so dividing by the
  // level count returns a uniform image to its own brightness.
  const glm::vec3 bloom = bloom_sample / static_cast<float>(BLOOM_LEVELS);
  const glm::vec2 d = (uv - 0.5f) * glm::vec2(1.0f, 0.8f);
  // At a corner d is (0.5, 0.4), so the dot product is 0.41 and the exposure is scaled by 1 - 0.82
  // * vignette.
  const float scale = exposure * (1.0f - params.vignette * glm::dot(d, d) * 2.0f);
  // Neighbours are tonemapped too, because the sharpening below relies on values between 0 and 1.
  // They reuse the bloom and vignette of the centre pixel.
  const auto toned = [&](int px, int py) { return aces(glm::mix(scene.at(px, py), bloom, params.bloom_strength) * scale); };
  const glm::vec3 c = toned(x, y), n = toned(x, y - 1), s = toned(x, y + 1), w = toned(x - 1, y), e = toned(x + 1, y);
  const glm::vec3 low = glm::min(c, glm::min(glm::min(n, s), glm::min(w, e)));
  const glm::vec3 high = glm::max(c, glm::max(glm::max(n, s), glm::max(w, e)));
  // Sharpening adapts to the headroom left to black or white: low 0.4 and high 0.5 give sqrt(0.4 /
  // 0.5), about 0.89, while a neighbourhood touching 0 or 1 gives 0. The 1e-4 guards the division
  // when all five are black.
  const glm::vec3 amount =
      glm::sqrt(glm::clamp(glm::min(low, 1.0f - high) / glm::max(high, glm::vec3(1.0e-4f)), glm::vec3(0.0f), glm::vec3(1.0f)));
  // At full amount the divisor below is 1 - 0.8 * sharpen, so sharpen has to stay under 1.25 for
  // it to remain positive.
  const glm::vec3 weight = -amount * params.sharpen * 0.2f;
  // Limiting the result to the range of the five pixels prevents bright or dark halos around
  // edges.
  const glm::vec3 sharpened = glm::clamp((c + (n + s + w + e) * weight) / (1.0f + 4.0f * weight), low, high);
  // Grain is centred on zero and added after encoding, so its strength does not depend on the
  // transfer curve. The sum can fall slightly outside 0 to 1.
  return srgb_encode(sharpened) + (grain_hash(position, params.frame_index) - 0.5f) * params.grain;
}

TonemapPass build_tonemap(const gpu::GpuContext& context, WGPUTextureFormat output_format) {
  TonemapPass pass;
  // Same order as the resources in tonemap_bind_group: params, scene, bloom, sampler, exposure
  // record.
  pass.layout = vg::LayoutEntries(WGPUShaderStage_Fragment)
                    .uniform()
                    .texture(WGPUTextureSampleType_Float)
                    .texture(WGPUTextureSampleType_Float)
                    .sampler(WGPUSamplerBindingType_Filtering)
                    .storage(true)
                    .finish(context, "tonemap");

  const WGPUBindGroupLayout raw = pass.layout.get();
  const webgpu::PipelineLayout pipeline_layout = objects::pipeline_layout(context, "tonemap", std::span(&raw, 1));

  const webgpu::ShaderModule module = shaders::module(context.device, "post/tonemap.wgsl");
  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  // Must be the format of the view later passed to encode_tonemap, since a WebGPU pipeline can
  // only draw to attachments of its declared format.
  target.format = output_format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs_main");
  fragment.targetCount = 1;
  // The descriptors hold plain pointers to these locals, so target and fragment must stay alive
  // until the pipeline has been created.
  fragment.targets = &target;
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("tonemap");
  desc.layout = pipeline_layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs_fullscreen");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.fragment = &fragment;
  pass.pipeline = gpu::render_pipeline(context, desc, std::span(&raw, 1));

  pass.params = objects::buffer(context, "tonemap params", sizeof(TonemapParams),
                            WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  return pass;
}

webgpu::BindGroup tonemap_bind_group(const gpu::GpuContext& context, const TonemapPass& pass,
                                     const webgpu::TextureView& scene, const webgpu::TextureView& bloom,
                                     const webgpu::Sampler& sampler, const webgpu::Buffer& exposure) {
  const std::array<gpu::Resource, 5> resources{gpu::Resource::of(pass.params), gpu::Resource::of(scene),
                                               gpu::Resource::of(bloom), gpu::Resource::of(sampler),
                                               gpu::Resource::of(exposure)};
  return gpu::bind_group(context, "tonemap", pass.layout, resources);
}

void encode_tonemap(const webgpu::CommandEncoder& encoder, const TonemapPass& pass, const webgpu::BindGroup& group,
                    const webgpu::TextureView& output) {
  WGPURenderPassColorAttachment color = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  color.view = output.get();
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0.0, 0.0, 0.0, 1.0};
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("tonemap");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &color;
  const auto render = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(render.get(), pass.pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(render.get(), 0, group.get(), 0, nullptr);
  // Three vertices with no vertex buffer bound: the vertex stage has to derive positions from the
  // vertex index alone.
  wgpuRenderPassEncoderDraw(render.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(render.get());
}

BloomPasses build_bloom(const gpu::GpuContext& context) {
  BloomPasses passes;
  // One layout serves both directions. Downsampling has no use for a second input, yet the slot
  // must be filled, which is why bloom_steps takes a placeholder view.
  passes.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                      .uniform()
                      .texture(WGPUTextureSampleType_Float)
                      .texture(WGPUTextureSampleType_Float)
                      .sampler(WGPUSamplerBindingType_Filtering)
                      .storage_texture(WGPUTextureFormat_RGBA16Float, WGPUStorageTextureAccess_WriteOnly)
                      .finish(context, "bloom");
  const webgpu::ShaderModule module = shaders::module(context.device, "post/bloom.wgsl");
  const std::array<WGPUBindGroupLayout, 1> layouts{passes.layout.get()};
  passes.down = gpu::compute_pipeline(context, "bloom down", module, "downsample", layouts);
  passes.up = gpu::compute_pipeline(context, "bloom up", module, "upsample", layouts);
  return passes;
}

// Needs at least one level, because the texture extent comes from the first entry of the size
// list.
BloomChain bloom_chain(const gpu::GpuContext& context, std::string_view label, std::uint32_t output_width,
                       std::uint32_t output_height, std::uint32_t levels) {
  BloomChain chain;
  chain.sizes = bloom_sizes(output_width, output_height, levels);
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  desc.size = {chain.sizes.front().x, chain.sizes.front().y, 1};
  desc.mipLevelCount = levels;
  desc.format = WGPUTextureFormat_RGBA16Float;
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding | WGPUTextureUsage_CopySrc;
  chain.texture = gpu::create_texture(context, desc);
  for (std::uint32_t k = 0; k < levels; ++k) {
    WGPUTextureViewDescriptor view = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    view.dimension = WGPUTextureViewDimension_2D;
    view.baseMipLevel = k;
    // A storage texture binding must cover exactly one mip level. Separate views also let one
    // level be read while another is written.
    view.mipLevelCount = 1;
    chain.views.push_back(webgpu::TextureView::adopt(wgpuTextureCreateView(chain.texture.get(), &view)));
  }
  return chain;
}

std::vector<BloomStep> bloom_steps(const gpu::GpuContext& context, const BloomPasses& passes,
                                   const webgpu::TextureView& source, glm::uvec2 source_size, const BloomChain& down,
                                   const BloomChain& up, const webgpu::TextureView& placeholder,
                                   const webgpu::Sampler& sampler) {
  std::vector<BloomStep> steps;
  const auto add = [&](const webgpu::TextureView& read, const webgpu::TextureView& lower,
                       const webgpu::TextureView& written, glm::vec2 texel, bool first, glm::uvec2 size, bool is_up) {
    BloomStep step;
    // Each step owns its parameter buffer, filled here once, so encode_bloom can replay the steps
    // every frame without writing any uniforms.
    step.params = objects::uniform_of(context, "bloom params", BloomParams{texel, first ? 1u : 0u, 0u});
    const std::array<gpu::Resource, 5> resources{gpu::Resource::of(step.params), gpu::Resource::of(read),
                                                 gpu::Resource::of(lower), gpu::Resource::of(sampler),
                                                 gpu::Resource::of(written)};
    step.group = gpu::bind_group(context, is_up ? "bloom up" : "bloom down", passes.layout, resources);
    step.size = size;
    step.up = is_up;
    steps.push_back(std::move(step));
  };
  const auto levels = static_cast<std::uint32_t>(down.views.size());
  for (std::uint32_t k = 0; k < levels; ++k) {
    // Tap offsets are measured in texels of the image being read, so level 0 uses the source size
    // and later levels the size of the level before.
    const glm::uvec2 from = k == 0 ? source_size : down.sizes[k - 1];
    add(k == 0 ? source : down.views[k - 1], placeholder, down.views[k], 1.0f / glm::vec2(from), k == 0,
        down.sizes[k], false);
  }
  // Climbs from the second smallest level to the largest. With 4 levels: down 2 plus down 3 gives
  // up 2, down 1 plus up 2 gives up 1, down 0 plus up 1 gives up 0. The up chain therefore needs
  // one level fewer, and down needs at least one for levels - 1 not to wrap.
  for (std::uint32_t j = levels - 1; j-- > 0;) {
    add(down.views[j], j + 1 == levels - 1 ? down.views[j + 1] : up.views[j + 1], up.views[j],
        1.0f / glm::vec2(down.sizes[j]), false, down.sizes[j], true);
  }
  return steps;
}

void encode_bloom(WGPUComputePassEncoder pass, const BloomPasses& passes, std::span<const BloomStep> steps) {
  // Steps must run in stored order, since each reads what an earlier one wrote. Dispatches round
  // up to groups of 8, so a height of 540 takes 68.
  for (const BloomStep& step : steps) {
    wgpuComputePassEncoderSetPipeline(pass, step.up ? passes.up.get() : passes.down.get());
    wgpuComputePassEncoderSetBindGroup(pass, 0, step.group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass, (step.size.x + 7) / 8, (step.size.y + 7) / 8, 1);
  }
}

glm::vec3 bilinear(const Image& image, glm::vec2 uv) {
  // Texel centres sit at half positions, hence the -0.5. Floor is needed instead of a plain cast
  // because uv 0 gives -0.5, which must go to texel -1 with fraction 0.5; Image::at then clamps it
  // to the edge.
  const glm::vec2 p = uv * glm::vec2(static_cast<float>(image.width), static_cast<float>(image.height)) - 0.5f;
  const glm::vec2 base = glm::floor(p);
  const glm::vec2 f = p - base;
  const int x0 = static_cast<int>(base.x), y0 = static_cast<int>(base.y);
  const glm::vec3 top = glm::mix(image.at(x0, y0), image.at(x0 + 1, y0), f.x);
  const glm::vec3 bottom = glm::mix(image.at(x0, y0 + 1), image.at(x0 + 1, y0 + 1), f.x);
  return glm::mix(top, bottom, f.y);
}

// Filters 13 taps spread two source texels each way around the target texel. Below the first level
// the weights are fixed and sum to 1: 0.125 + 4 * 0.03125 + 4 * 0.0625 + 4 * 0.125.
glm::vec3 bloom_down_texel(const Image& source, glm::uvec2 size, std::uint32_t x, std::uint32_t y, bool first) {
  const glm::vec2 uv = (glm::vec2(static_cast<float>(x), static_cast<float>(y)) + 0.5f) / glm::vec2(size);
  const glm::vec2 texel = 1.0f / glm::vec2(static_cast<float>(source.width), static_cast<float>(source.height));
  const auto tap = [&](float ox, float oy) { return bilinear(source, uv + glm::vec2(ox, oy) * texel); };
  const glm::vec3 a = tap(-2, -2), b = tap(0, -2), c = tap(2, -2), d = tap(-2, 0), e = tap(0, 0), f = tap(2, 0),
                  g = tap(-2, 2), h = tap(0, 2), i = tap(2, 2), j = tap(-1, -1), k = tap(1, -1), l = tap(-1, 1),
                  m = tap(1, 1);
  if (!first) return e * 0.125f + (a + c + g + i) * 0.03125f + (b + d + f + h) * 0.0625f + (j + k + l + m) * 0.125f;
  glm::vec3 sum(0.0f);
  float weights = 0.0f;
  const auto box = [&](glm::vec3 value, float weight) {
    // On the first level each box is weighted down by its brightness, so a single very bright
    // pixel does not flicker through the whole chain. A box of luminance 36 keeps 1 / (1 + 9), a
    // tenth of its weight; dividing by the weight total restores the scale.
    const float w = weight / (1.0f + luminance(value) * 0.25f);
    sum += value * w;
    weights += w;
  };
  box((a + b + d + e) * 0.25f, 0.125f);
  box((b + c + e + f) * 0.25f, 0.125f);
  box((d + e + g + h) * 0.25f, 0.125f);
  box((e + f + h + i) * 0.25f, 0.125f);
  box((j + k + l + m) * 0.25f, 0.5f);
  return sum / weights;
}

glm::vec3 bloom_up_texel(const Image& down, const Image& lower, std::uint32_t x, std::uint32_t y) {
  const glm::vec2 size(static_cast<float>(down.width), static_cast<float>(down.height));
  const glm::vec2 uv = (glm::vec2(static_cast<float>(x), static_cast<float>(y)) + 0.5f) / size;
  glm::vec3 sum(0.0f);
  for (int oy = -1; oy <= 1; ++oy) {
    for (int ox = -1; ox <= 1; ++ox) {
      // Tent weights of 4/16 for the centre, 2/16 for the sides and 1/16 for the corners, summing
      // to 1. Offsets are one texel of the larger image, not of the lower one.
      const float w = static_cast<float>((2 - std::abs(ox)) * (2 - std::abs(oy))) / 16.0f;
      sum += w * bilinear(lower, uv + glm::vec2(static_cast<float>(ox), static_cast<float>(oy)) / size);
    }
  }
  // Added without averaging, so brightness grows with each level; tonemap_pixel divides it out.
  return down.at(static_cast<int>(x), static_cast<int>(y)) + sum;
}

TaaPass build_taa(const gpu::GpuContext& context) {
  TaaPass pass;
  // Entries follow the order in taa_bind_group. The unfilterable depth and motion textures cannot
  // be used with the filtering sampler and have to be read by texel.
  pass.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                    .uniform()
                    .texture(WGPUTextureSampleType_Float)
                    .texture(WGPUTextureSampleType_UnfilterableFloat)
                    .texture(WGPUTextureSampleType_UnfilterableFloat)
                    .texture(WGPUTextureSampleType_Float)
                    .sampler(WGPUSamplerBindingType_Filtering)
                    .storage_texture(WGPUTextureFormat_RGBA16Float, WGPUStorageTextureAccess_WriteOnly)
                    .texture(WGPUTextureSampleType_Float)
                    .finish(context, "taa");
  const webgpu::ShaderModule module = shaders::module(context.device, "post/taa.wgsl");
  const std::array<WGPUBindGroupLayout, 1> layouts{pass.layout.get()};
  pass.pipeline = gpu::compute_pipeline(context, "taa", module, "main", layouts);
  pass.same_size = gpu::compute_pipeline(context, "taa same size", module, "main_same_size", layouts);
  return pass;
}

webgpu::BindGroup taa_bind_group(const gpu::GpuContext& context, const TaaPass& pass, const webgpu::Buffer& frame,
                                 const webgpu::TextureView& scene, const webgpu::TextureView& depth,
                                 const webgpu::TextureView& motion, const webgpu::TextureView& history_read,
                                 const webgpu::Sampler& sampler, const webgpu::TextureView& history_written,
                                 const webgpu::TextureView& coverage) {
  const std::array<gpu::Resource, 8> resources{
      gpu::Resource::of(frame),        gpu::Resource::of(scene),   gpu::Resource::of(depth),
      gpu::Resource::of(motion),       gpu::Resource::of(history_read), gpu::Resource::of(sampler),
      gpu::Resource::of(history_written), gpu::Resource::of(coverage)};
  return gpu::bind_group(context, "taa", pass.layout, resources);
}

void encode_taa(WGPUComputePassEncoder pass, const TaaPass& taa, const webgpu::BindGroup& group,
                std::uint32_t output_width, std::uint32_t output_height, bool scene_at_output_size) {
  wgpuComputePassEncoderSetPipeline(pass, (scene_at_output_size ? taa.same_size : taa.pipeline).get());
  wgpuComputePassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  // Runs over the output size, not the render size: this stage also does the upscaling.
  wgpuComputePassEncoderDispatchWorkgroups(pass, (output_width + 7) / 8, (output_height + 7) / 8, 1);
}

namespace {

// Largest finite half float. The history is stored as RGBA16Float, where greater values could turn
// into infinity and persist from frame to frame.
constexpr float HALF_MAX = 65504.0f;

bool finite3(glm::vec3 c) { return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z); }
// Maps luminance L to L / (1 + L) so that bright pixels do not dominate averages; decompress
// reverses it. Luminance 3 becomes 0.75, and 0.75 / (1 - 0.75) is 3 again.
glm::vec3 compress(glm::vec3 c) {
  const glm::vec3 p = glm::max(c, glm::vec3(0.0f));
  return p / (1.0f + luminance(p));
}
// The lower bound on the divisor limits the gain to 10000 when blending has brought the luminance
// to 1 or beyond.
glm::vec3 decompress(glm::vec3 c) { return c / std::max(1.0f - luminance(c), 1.0e-4f); }
// Separates brightness from two colour differences, so white (1, 1, 1) becomes (1, 0, 0).
// from_ycocg is its exact inverse apart from rounding.
glm::vec3 to_ycocg(glm::vec3 c) {
  return {0.25f * c.r + 0.5f * c.g + 0.25f * c.b, 0.5f * c.r - 0.5f * c.b, -0.25f * c.r + 0.5f * c.g - 0.25f * c.b};
}
glm::vec3 from_ycocg(glm::vec3 c) { return {c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z}; }

// The history through the five-tap Catmull-Rom filter; none when too little
// of it could be read.
std::optional<glm::vec3> sample_history(const Image& history, glm::vec2 uv) {
  const glm::vec2 size(static_cast<float>(history.width), static_cast<float>(history.height));
  const glm::vec2 sample_pos = uv * size;
  const glm::vec2 p1 = glm::floor(sample_pos - 0.5f) + 0.5f;
  const glm::vec2 f = sample_pos - p1;
  const glm::vec2 w0 = f * (-0.5f + f * (1.0f - 0.5f * f));
  const glm::vec2 w1 = 1.0f + f * f * (-2.5f + 1.5f * f);
  const glm::vec2 w2 = f * (0.5f + f * (2.0f - 1.5f * f));
  const glm::vec2 w3 = f * f * (-0.5f + 0.5f * f);
  // The two middle weights are merged into one bilinear fetch placed between their texels by w2 /
  // w12. Leaving out the four corner fetches reduces nine to five, so the weights no longer sum to
  // 1: at f = 0.5 they total about 0.984.
  const glm::vec2 w12 = w1 + w2;
  const glm::vec2 p0 = (p1 - 1.0f) / size;
  const glm::vec2 p3 = (p1 + 2.0f) / size;
  const glm::vec2 p12 = (p1 + w2 / w12) / size;
  const std::array<glm::vec2, 5> positions{glm::vec2(p12.x, p0.y), glm::vec2(p0.x, p12.y), p12,
                                           glm::vec2(p3.x, p12.y), glm::vec2(p12.x, p3.y)};
  const std::array<float, 5> weights{w12.x * w0.y, w0.x * w12.y, w12.x * w12.y, w3.x * w12.y, w12.x * w3.y};
  glm::vec3 sum(0.0f);
  float kept = 0.0f;
  for (std::size_t i = 0; i < 5; ++i) {
    const glm::vec3 c = bilinear(history, positions[i]);
    // Skips taps holding NaN or infinity so that one bad history texel does not spread.
    if (!finite3(c)) continue;
    sum += c * weights[i];
    kept += weights[i];
  }
  // The outer weights are zero or negative, so losing the centre tap always ends here with no
  // history.
  if (kept <= 1.0e-4f || !finite3(sum)) return std::nullopt;
  // Dividing by the kept weight makes up for skipped taps and missing corners. The negative lobes
  // can undershoot near bright edges, hence the floor at zero.
  return glm::max(sum / kept, glm::vec3(0.0f));
}

}  // namespace

glm::vec2 sky_previous_uv(glm::vec2 uv, const glm::mat4& inv_view_proj, const glm::mat4& prev_view_proj) {
  // uv runs downwards and clip space upwards, so y is flipped here and flipped back on return.
  const glm::vec2 ndc(uv.x * 2.0f - 1.0f, 1.0f - uv.y * 2.0f);
  // Larger depth means nearer in taa_pixel, so 1e-6 is a very distant point. It is not 0 because a
  // projection with an infinite far plane would then give world.w = 0.
  const glm::vec4 world = inv_view_proj * glm::vec4(ndc, 1.0e-6f, 1.0f);
  const glm::vec4 prev_clip = prev_view_proj * glm::vec4(glm::vec3(world) / world.w, 1.0f);
  const glm::vec2 prev_ndc = glm::vec2(prev_clip) / prev_clip.w;
  return {prev_ndc.x * 0.5f + 0.5f, 0.5f - prev_ndc.y * 0.5f};
}

// Rebuilds the current colour from a 3x3 neighbourhood, fetches last frame's colour for the same
// surface, limits it to what the neighbourhood makes plausible, and blends the two.
glm::vec3 taa_pixel(const TaaInputs& in, std::uint32_t x, std::uint32_t y) {
  const glm::vec2 render_size(static_cast<float>(in.scene.width), static_cast<float>(in.scene.height));
  const glm::ivec2 last(static_cast<int>(in.scene.width) - 1, static_cast<int>(in.scene.height) - 1);
  const glm::vec2 uv = (glm::vec2(static_cast<float>(x), static_cast<float>(y)) + 0.5f) / glm::vec2(in.output_size);
  const glm::vec2 scene_pos = uv * render_size;
  const glm::ivec2 centre = glm::clamp(glm::ivec2(glm::floor(scene_pos)), glm::ivec2(0), last);
  // Converts jitter from clip units, two across the screen and y up, to render pixels with y down:
  // 0.001 at a width of 1920 is 0.96 pixels.
  const glm::vec2 jitter_px = in.jitter_ndc * 0.5f * render_size * glm::vec2(1.0f, -1.0f);
  const auto index = [&](glm::ivec2 p) { return static_cast<std::size_t>(p.y) * in.scene.width + static_cast<std::size_t>(p.x); };

  glm::ivec2 nearest = centre;
  // Starts below any valid depth so that even a sky texel at 0 is accepted.
  float nearest_depth = -1.0f;
  glm::vec3 mean(0.0f), moment(0.0f), resampled(0.0f);
  float count = 0.0f, weight_sum = 0.0f;
  for (int oy = -1; oy <= 1; ++oy) {
    for (int ox = -1; ox <= 1; ++ox) {
      const glm::ivec2 p = glm::clamp(centre + glm::ivec2(ox, oy), glm::ivec2(0), last);
      const float d = in.depth[index(p)];
      // The motion of the nearest surface in the neighbourhood is used, so the edge pixels of a
      // moving object follow the object and not its background.
      if (d > nearest_depth) {
        nearest_depth = d;
        nearest = p;
      }
      const glm::vec3 raw = in.scene.at(p.x, p.y);
      // Comes after the depth test, so a pixel with a broken colour can still supply motion.
      if (!finite3(raw)) continue;
      const glm::vec3 c = compress(raw);
      const glm::vec3 ycocg = to_ycocg(c);
      mean += ycocg;
      moment += ycocg * ycocg;
      count += 1.0f;
      const glm::vec2 offset = glm::vec2(p) + 0.5f + jitter_px - scene_pos;
      // Gaussian falloff by distance from the output pixel to the jittered sample; one pixel away
      // weighs exp(-2.3), about 0.1.
      const float w = std::exp(-2.3f * glm::dot(offset, offset));
      resampled += c * w;
      weight_sum += w;
    }
  }
  const glm::vec3 current = resampled / std::max(weight_sum, 1.0e-4f);
  const auto written = [](glm::vec3 c) { return glm::min(glm::max(c, glm::vec3(0.0f)), glm::vec3(HALF_MAX)); };

  const glm::vec2 prev_uv = nearest_depth > 0.0f ? uv + in.motion[index(nearest)]
                                                 : sky_previous_uv(uv, in.inv_view_proj, in.prev_view_proj);
  // NaN coordinates fail these comparisons too and count as outside.
  const bool inside = prev_uv.x > 0.0f && prev_uv.y > 0.0f && prev_uv.x < 1.0f && prev_uv.y < 1.0f;
  // Without usable history the current colour is returned alone. Frame 0 has nothing accumulated
  // yet.
  if (!inside || in.frame_index == 0 || !in.temporal_accumulation) return written(decompress(current));

  const glm::vec3 history = sample_history(in.history, prev_uv).value_or(decompress(current));
  // No neighbour was finite, so there are no statistics to limit against and the history is kept.
  // This must precede the divisions by count.
  if (count == 0.0f) return glm::min(history, glm::vec3(HALF_MAX));

  mean /= count;
  moment /= count;
  // Rounding can make the variance slightly negative, which sqrt would turn into NaN.
  const glm::vec3 deviation = glm::sqrt(glm::max(moment - mean * mean, glm::vec3(0.0f)));
  const glm::vec3 extent = glm::max(1.25f * deviation, glm::vec3(1.0e-4f));
  glm::vec3 h = to_ycocg(compress(history));
  const glm::vec3 v = h - mean;
  const float ratio = std::max({std::abs(v.x) / extent.x, std::abs(v.y) / extent.y, std::abs(v.z) / extent.z});
  // Pulls history towards the mean along a straight line, so its colour offset keeps its
  // direction, unlike clamping each channel. A ratio of 2 halves the distance.
  if (ratio > 1.0f) h = mean + v / ratio;

  const float moved = glm::length((prev_uv - uv) * render_size);
  const float coverage = in.coverage[index(nearest)];
  // Share of the current frame. At native width a still pixel gets 0.06; at half width 0.03 is
  // raised to 0.04, and 10 pixels of motion bring it to 0.15. Full coverage forces at least 0.6,
  // which shortens the trail of history there.
  const float blend = std::max(
      std::clamp(0.06f * (render_size.x / static_cast<float>(in.output_size.x)) + 0.012f * moved, 0.04f, 0.3f),
      coverage * 0.6f);
  return written(decompress(glm::mix(from_ycocg(h), current, blend)));
}

Post Post::create(const gpu::GpuContext& context, WGPUTextureFormat output_format) {
  Post post;
  post.exposure = build_exposure(context);
  post.taa = build_taa(context);
  post.bloom = build_bloom(context);
  post.tonemap = build_tonemap(context, output_format);
  post.sampler = linear_sampler(context);
  return post;
}

// The bind groups refer to the given views and sizes, so all of this has to be rebuilt when any of
// those textures is replaced.
PostTargets make_targets(const Post& post, const gpu::GpuContext& context, const webgpu::Buffer& frame_uniform,
                         const webgpu::TextureView& scene, const webgpu::TextureView& depth,
                         const webgpu::TextureView& motion, const webgpu::TextureView& coverage,
                         const std::array<const gpu::TextureTarget*, 2>& history, std::uint32_t render_width,
                         std::uint32_t render_height, std::uint32_t output_width, std::uint32_t output_height) {
  PostTargets t;
  t.output_size = {output_width, output_height};
  t.render_size = {render_width, render_height};
  t.bloom_down = bloom_chain(context, "bloom down", output_width, output_height, BLOOM_LEVELS);
  t.bloom_up = bloom_chain(context, "bloom up", output_width, output_height, BLOOM_LEVELS - 1);
  t.bloom_placeholder = gpu::storage_texture(context, "bloom placeholder", 1, 1, WGPUTextureFormat_RGBA16Float);
  t.exposure = exposure_bind_group(context, post.exposure, scene);
  // Prepares both history directions up front: index p writes history[p] and reads the other one.
  // Bloom and tonemapping take the written texture, so they see this frame's result.
  for (std::uint32_t p = 0; p < 2; ++p) {
    const gpu::TextureTarget& written = *history[p];
    const gpu::TextureTarget& read = *history[1 - p];
    t.taa[p] = taa_bind_group(context, post.taa, frame_uniform, scene, depth, motion, read.view, post.sampler,
                              written.view, coverage);
    t.bloom[p] = bloom_steps(context, post.bloom, written.view, t.output_size, t.bloom_down, t.bloom_up,
                             t.bloom_placeholder.view, post.sampler);
    t.tonemap[p] = tonemap_bind_group(context, post.tonemap, written.view, t.bloom_up.views.front(), post.sampler,
                                      post.exposure.record);
  }
  return t;
}

void encode(const Post& post, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const PostTargets& targets, const webgpu::TextureView& output, const PostFrame& frame) {
  const ExposureParams exposure = exposure_params(frame.frame_seconds, frame.frame_counter, post.exposure_hold,
                                                  frame.illuminance_scale, frame.dimness);
  objects::write(context, post.exposure.params, exposure);
  const TonemapParams tone = tonemap_params(frame.frame_counter, frame.debug_passthrough);
  objects::write(context, post.tonemap.params, tone);

  // The caller has to alternate parity between frames; otherwise the texture read as history is
  // not the one written last.
  const std::uint32_t p = frame.parity & 1u;
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("post compute");
  {
    const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
    // Exposure needs only the scene, while bloom reads what the temporal stage has just written
    // and must follow it.
    encode_exposure(pass.get(), post.exposure, targets.exposure, targets.render_size.x, targets.render_size.y);
    encode_taa(pass.get(), post.taa, targets.taa[p], targets.output_size.x, targets.output_size.y,
               targets.render_size == targets.output_size);
    encode_bloom(pass.get(), post.bloom, targets.bloom[p]);
    // The pass must be ended before encode_tonemap begins a render pass, because a command encoder
    // allows one open pass at a time.
    wgpuComputePassEncoderEnd(pass.get());
  }
  encode_tonemap(encoder, post.tonemap, targets.tonemap[p], output);
}

}  // namespace tarnwick::render::post
