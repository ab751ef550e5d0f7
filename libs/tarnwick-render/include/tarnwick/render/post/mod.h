#pragma once
// Post-processing of the lit scene: automatic exposure (the luminance
// histogram and its resolve), tone mapping into the displayed image, the
// per-frame parameter records of the passes and the bloom chain's level
// sizes. The records are formats shared with the "post/" shaders: a field
// changes on both sides together.

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::post {

inline constexpr std::uint32_t BLOOM_LEVELS = 6;
inline constexpr std::uint32_t EXPOSURE_BINS = 192;

// Written each frame before the exposure passes.
struct ExposureParams {
  float delta_seconds = 0.0f;
  std::uint32_t first_frame = 0;
  float compensation = 0.0f;
  float brightest_average = 0.0f;
  float darkest_average = 0.0f;
  float padding[3] = {};
};
static_assert(sizeof(ExposureParams) == 32);

// The exposure state the GPU keeps from frame to frame.
struct ExposureRecord {
  float average_luminance = 0.0f;
  float exposure = 0.0f;
  float padding[2] = {};
};
static_assert(sizeof(ExposureRecord) == 16);

struct TonemapParams {
  float bloom_strength = 0.045f;
  float sharpen = 0.9f;
  float vignette = 0.18f;
  float grain = 0.012f;
  std::uint32_t frame_index = 0;
  std::uint32_t debug_passthrough = 0;
  std::uint32_t padding[2] = {};
};
static_assert(sizeof(TonemapParams) == 32);

struct BloomParams {
  glm::vec2 source_texel{0.0f};
  std::uint32_t is_first = 0;
  std::uint32_t padding = 0;
};
static_assert(sizeof(BloomParams) == 16);

// The frame's exposure parameters. `frame_counter` counts frames since the
// targets were made (0: take the measured average as it is); `hold` keeps the
// average where it is (a bright flash must not swing it); `illuminance_scale`
// and `dimness` (0 to 1) bound the average.
ExposureParams exposure_params(float frame_seconds, std::uint32_t frame_counter, bool hold, float illuminance_scale,
                               float dimness);

TonemapParams tonemap_params(std::uint32_t frame_counter, bool debug_passthrough);

// Rec. 709 luminance.
float luminance(glm::vec3 color);

// The histogram bin of a colour; none for a pixel darker than 1e-5 (or not a number).
std::optional<std::uint32_t> histogram_bin(glm::vec3 color);

// What the resolve makes of a histogram, from the stored state.
ExposureRecord resolve_exposure(std::span<const std::uint32_t, EXPOSURE_BINS> counts, const ExposureParams& params,
                                const ExposureRecord& stored);

// Workgroups of 16 x 16 over every fourth pixel of the render size.
glm::uvec2 histogram_workgroups(std::uint32_t width, std::uint32_t height);

// Level sizes of a bloom chain: level 0 is half the output size, at least 32
// on a side; level k is level 0 shifted right by k, at least 1.
std::vector<glm::uvec2> bloom_sizes(std::uint32_t output_width, std::uint32_t output_height, std::uint32_t levels);

// The exposure passes' GPU objects, made once.
struct ExposurePasses {
  webgpu::BindGroupLayout layout;  // "exposure"
  webgpu::ComputePipeline histogram;  // "exposure histogram"
  webgpu::ComputePipeline resolve;    // "exposure resolve"
  webgpu::Buffer params;     // "exposure params", uniform
  webgpu::Buffer counters;   // "exposure histogram", 192 counters
  webgpu::Buffer record;     // "exposure", the ExposureRecord
};

ExposurePasses build_exposure(const gpu::GpuContext& context);

// The "exposure" bind group over the lit scene.
webgpu::BindGroup exposure_bind_group(const gpu::GpuContext& context, const ExposurePasses& passes,
                                      const webgpu::TextureView& scene);

// Records the histogram and the resolve into a compute pass over a scene of
// the render size.
void encode_exposure(WGPUComputePassEncoder pass, const ExposurePasses& passes, const webgpu::BindGroup& group,
                     std::uint32_t render_width, std::uint32_t render_height);

// A scene image, row by row, as the host evaluations read it.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<glm::vec3> pixels;
  glm::vec3 at(int x, int y) const;  // clamped into the image
};

// The bloom passes' GPU objects, made once.
struct BloomPasses {
  webgpu::BindGroupLayout layout;   // "bloom"
  webgpu::ComputePipeline down;     // "bloom down"
  webgpu::ComputePipeline up;       // "bloom up"
};

BloomPasses build_bloom(const gpu::GpuContext& context);

// A bloom chain texture with one view per level and the level sizes.
struct BloomChain {
  webgpu::Texture texture;
  std::vector<webgpu::TextureView> views;
  std::vector<glm::uvec2> sizes;
};

BloomChain bloom_chain(const gpu::GpuContext& context, std::string_view label, std::uint32_t output_width,
                       std::uint32_t output_height, std::uint32_t levels);

// One dispatch of the chain: its bind group and the level size it covers.
struct BloomStep {
  webgpu::Buffer params;  // "bloom params"
  webgpu::BindGroup group;
  glm::uvec2 size{0};
  bool up = false;
};

// The down steps (levels 0 to 5, the first reading `source`) then the up
// steps (levels 4 down to 0) over the two chains.
std::vector<BloomStep> bloom_steps(const gpu::GpuContext& context, const BloomPasses& passes,
                                   const webgpu::TextureView& source, glm::uvec2 source_size, const BloomChain& down,
                                   const BloomChain& up, const webgpu::TextureView& placeholder,
                                   const webgpu::Sampler& sampler);

// Records the steps into a compute pass, a workgroup to 8 x 8 texels of a level.
void encode_bloom(WGPUComputePassEncoder pass, const BloomPasses& passes, std::span<const BloomStep> steps);

// Host evaluations of one texel of a down level (from its source) and of an
// up level (from the down level of its size and the level below), reading
// through clamped bilinear filtering as the sampler does.
glm::vec3 bilinear(const Image& image, glm::vec2 uv);
glm::vec3 bloom_down_texel(const Image& source, glm::uvec2 size, std::uint32_t x, std::uint32_t y, bool first);
glm::vec3 bloom_up_texel(const Image& down, const Image& lower, std::uint32_t x, std::uint32_t y);

// The TAA pass's GPU objects, made once.
struct TaaPass {
  webgpu::BindGroupLayout layout;  // "taa"
  webgpu::ComputePipeline pipeline;  // "taa"
  // "taa same size": for a scene of the output's size, each workgroup reads
  // its neighbourhood once into shared memory.
  webgpu::ComputePipeline same_size;
};

TaaPass build_taa(const gpu::GpuContext& context);

// A "taa" bind group: the frame uniform, the lit scene, its depth and motion,
// the history read, the sampler, the history written and the coverage.
webgpu::BindGroup taa_bind_group(const gpu::GpuContext& context, const TaaPass& pass, const webgpu::Buffer& frame,
                                 const webgpu::TextureView& scene, const webgpu::TextureView& depth,
                                 const webgpu::TextureView& motion, const webgpu::TextureView& history_read,
                                 const webgpu::Sampler& sampler, const webgpu::TextureView& history_written,
                                 const webgpu::TextureView& coverage);

// Records the pass over the output size, a workgroup to 8 x 8 pixels; the scene is
// at the output's size unless `scene_at_output_size` is false.
void encode_taa(WGPUComputePassEncoder pass, const TaaPass& taa, const webgpu::BindGroup& group,
                std::uint32_t output_width, std::uint32_t output_height, bool scene_at_output_size = true);

// What TAA reads for one output pixel, on the host.
struct TaaInputs {
  Image scene;                      // render size
  std::vector<float> depth;         // reversed Z, 0 for sky
  std::vector<glm::vec2> motion;    // uv offset to the previous frame
  std::vector<float> coverage;      // particles' coverage
  Image history;                    // output size
  glm::uvec2 output_size{0};
  glm::vec2 jitter_ndc{0.0f};
  glm::mat4 inv_view_proj{1.0f};
  glm::mat4 prev_view_proj{1.0f};
  std::uint32_t frame_index = 0;
  bool temporal_accumulation = true;
};

// Where a sky pixel (depth 0) was last frame: by the camera's motion alone.
glm::vec2 sky_previous_uv(glm::vec2 uv, const glm::mat4& inv_view_proj, const glm::mat4& prev_view_proj);

// The colour TAA writes at an output pixel.
glm::vec3 taa_pixel(const TaaInputs& in, std::uint32_t x, std::uint32_t y);

// "post linear": clamping, linear within a level, nearest between levels.
webgpu::Sampler linear_sampler(const gpu::GpuContext& context);

// The fitted ACES curve, clamped to 0..1.
glm::vec3 aces(glm::vec3 color);
// The sRGB transfer function of a linear value in 0..1.
glm::vec3 srgb_encode(glm::vec3 color);
// The grain hash of a fragment position (pixel centre) and frame, in 0..1.
float grain_hash(glm::vec2 position, std::uint32_t frame_index);

// The displayed colour of one pixel (sRGB encoded, grain added), with the
// bloom sampled at the pixel's uv.
glm::vec3 tonemap_pixel(const Image& scene, int x, int y, glm::vec3 bloom_sample, float exposure,
                        const TonemapParams& params);

// The tone-mapping pass's GPU objects, made once for the output's format.
struct TonemapPass {
  webgpu::BindGroupLayout layout;  // "tonemap"
  webgpu::RenderPipeline pipeline;  // "tonemap"
  webgpu::Buffer params;            // "tonemap params", uniform
};

TonemapPass build_tonemap(const gpu::GpuContext& context, WGPUTextureFormat output_format);

// A "tonemap" bind group: the filtered scene, bloom up level 0, the linear
// sampler and the exposure record.
webgpu::BindGroup tonemap_bind_group(const gpu::GpuContext& context, const TonemapPass& pass,
                                     const webgpu::TextureView& scene, const webgpu::TextureView& bloom,
                                     const webgpu::Sampler& sampler, const webgpu::Buffer& exposure);

// Records the render pass "tonemap" onto the output, cleared to opaque black.
void encode_tonemap(const webgpu::CommandEncoder& encoder, const TonemapPass& pass, const webgpu::BindGroup& group,
                    const webgpu::TextureView& output);

// Everything post-processing makes once: the passes, their layouts and
// buffers, the "post linear" sampler and the exposure hold.
struct Post {
  ExposurePasses exposure;
  TaaPass taa;
  BloomPasses bloom;
  TonemapPass tonemap;
  webgpu::Sampler sampler;
  // While set (a bright flash), exposure does not adapt.
  bool exposure_hold = false;

  static Post create(const gpu::GpuContext& context, WGPUTextureFormat output_format);
};

// What post-processing makes for each output size.
struct PostTargets {
  BloomChain bloom_down;  // 6 levels
  BloomChain bloom_up;    // 5 levels
  gpu::TextureTarget bloom_placeholder;
  std::array<webgpu::BindGroup, 2> taa;  // per history parity
  std::array<std::vector<BloomStep>, 2> bloom;
  webgpu::BindGroup exposure;
  std::array<webgpu::BindGroup, 2> tonemap;
  glm::uvec2 output_size{0};
  glm::uvec2 render_size{0};
};

// The two history targets are "taa history 0" and "taa history 1" at the
// output size; the parity-p groups write history p and read history 1 - p.
PostTargets make_targets(const Post& post, const gpu::GpuContext& context, const webgpu::Buffer& frame_uniform,
                         const webgpu::TextureView& scene, const webgpu::TextureView& depth,
                         const webgpu::TextureView& motion, const webgpu::TextureView& coverage,
                         const std::array<const gpu::TextureTarget*, 2>& history, std::uint32_t render_width,
                         std::uint32_t render_height, std::uint32_t output_width, std::uint32_t output_height);

// What the frame gives the passes.
struct PostFrame {
  std::uint32_t parity = 0;         // the frame counter modulo 2
  std::uint32_t frame_counter = 0;  // frames since the targets were made
  float frame_seconds = 0.0f;
  float illuminance_scale = 1.0f;
  float dimness = 0.0f;
  bool debug_passthrough = false;
};

// Writes the frame's parameters and records exposure, TAA and bloom in one
// compute pass "post compute", then the tone mapping onto `output`.
void encode(const Post& post, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const PostTargets& targets, const webgpu::TextureView& output, const PostFrame& frame);

}  // namespace tarnwick::render::post
