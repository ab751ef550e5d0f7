/*
 * Draws textured cards blended over an already rendered scene. create flattens the cards into one
 * vertex buffer with a draw record each and builds the pipeline and image bind groups once. draw
 * then sorts the records by distance from the camera on each call and issues one draw per card,
 * because the blending depends on order. Record i belongs to card i of the section throughout.
 */
#include "tarnwick/render/vg/cards.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "../gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/frame_uniform.h"
#include "tarnwick/render/shaders.h"

namespace tarnwick::render::vg::cards {

namespace {

// The colour view passed to draw must have this format, as WebGPU requires pass and pipeline to
// agree.
constexpr WGPUTextureFormat TARGET_FORMAT = WGPUTextureFormat_RGBA16Float;

// A float's place in the total order: negative numbers (and negative NaNs)
// below positive ones, NaNs beyond the infinities.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // For negative floats the shift yields 0x7FFFFFFF, which flips all bits but the sign and so
  // reverses their order. -1 becomes 0xC07FFFFF and -2 becomes 0xBFFFFFFF, which is lower as a
  // signed number. Positive floats stay unchanged.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

webgpu::Sampler card_sampler(const gpu::GpuContext& context) {
  constexpr WGPUAddressMode CLAMP = WGPUAddressMode_ClampToEdge;
  return objects::linear_sampler(context, "cards", {CLAMP, CLAMP, CLAMP}, WGPUMipmapFilterMode_Linear, 16);
}

}  // namespace

// Hashes the position into an angle from 0 up to a full turn, the same on every run. Height is
// ignored, so cards directly above one another share a phase, and x and z of 0 give phase 0.
float card_phase(glm::vec3 centre) {
  const float f = std::sin(12.9898f * centre.x + 78.233f * centre.z) * 43758.547f;
  return 2.0f * std::numbers::pi_v<float> * std::fabs(f - std::trunc(f));
}

// Expects each card's vertex range to lie within section.vertices. Opacity, emissive and phase are
// repeated on every vertex of a card, so a draw needs no data per card beyond its image.
CardMesh card_mesh(const asset::Cards& section) {
  CardMesh out;
  for (const asset::Card& card : section.cards) {
    const std::span<const asset::CardVertex> own(section.vertices.data() + card.first_vertex, card.vertex_count);
    glm::vec3 sum(0.0f);
    for (const asset::CardVertex& v : own) sum += glm::vec3(v.position[0], v.position[1], v.position[2]);
    // The divisor is at least 1, so a card without vertices gets the origin as its centre instead
    // of NaN.
    const glm::vec3 centre = sum / static_cast<float>(std::max<std::uint32_t>(card.vertex_count, 1));
    const float phase = card_phase(centre);
    const glm::vec3 emissive(card.emissive[0], card.emissive[1], card.emissive[2]);
    // Taken before the card's vertices are appended, so it is the index of its first one in the
    // shared buffer.
    const auto first = static_cast<std::uint32_t>(out.vertices.size());
    for (const asset::CardVertex& v : own) {
      out.vertices.push_back(CardVertex{glm::vec3(v.position[0], v.position[1], v.position[2]), card.opacity, emissive,
                                        phase, glm::vec2(v.uv[0], v.uv[1])});
    }
    out.draws.push_back(CardDraw{first, card.vertex_count, card.image, centre});
  }
  return out;
}

// Returns indices from farthest to nearest. Squared distances sort the same as distances and need
// no root. Squares of 4, 25 and 4 give 1, 0, 2, as the stable sort leaves ties in section order.
std::vector<std::uint32_t> draw_order(std::span<const CardDraw> draws, glm::vec3 camera) {
  std::vector<std::int32_t> keys;
  keys.reserve(draws.size());
  for (const CardDraw& d : draws) {
    const glm::vec3 to = d.centre - camera;
    // Integer keys keep the ordering consistent even when a centre holds a NaN, where comparing
    // floats directly would break what the sort requires.
    keys.push_back(total_order_key(glm::dot(to, to)));
  }
  std::vector<std::uint32_t> order(draws.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] > keys[b]; });
  return order;
}

// An empty result means there is nothing to draw: either the section has no cards or the device
// lacks compressed textures.
std::optional<Cards> create(const gpu::GpuContext& context, const asset::Cards& section) {
  if (section.cards.empty()) return std::nullopt;
  if (!context.compressed_textures) {
    log::warn(LOG_TARGET, "{}", NO_BLOCKS_WARNING);
    return std::nullopt;
  }
  CardMesh mesh = card_mesh(section);
  Cards cards;
  // Only the draws are moved out; the vertices stay in mesh for the upload below.
  cards.draws = std::move(mesh.draws);

  const WGPUShaderStage stages = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  // Kept in Cards because draw builds a new bind group from it on each call. The order, uniform
  // then depth, must match the resources listed there.
  cards.frame_layout = LayoutEntries(stages)
                           .uniform()
                           .texture(WGPUTextureSampleType_UnfilterableFloat)  // the scene's depth
                           .finish(context, "cards frame");
  const webgpu::BindGroupLayout image_layout = LayoutEntries(stages)
                                                   .sampler(WGPUSamplerBindingType_Filtering)
                                                   .texture(WGPUTextureSampleType_Float)  // colour
                                                   .texture(WGPUTextureSampleType_Float)  // glow
                                                   .finish(context, "cards image");
  const webgpu::Sampler sampler = card_sampler(context);
  cards.images = render::cards::bind_groups(context, image_layout, sampler, section.images);

  const webgpu::ShaderModule module = shaders::module(context.device, "cards/draw.wgsl");
  const std::array<WGPUBindGroupLayout, 2> layouts = {cards.frame_layout.get(), image_layout.get()};
  // The last number of each entry is the shader location and must agree with the vertex inputs of
  // cards/draw.wgsl.
  const std::array<WGPUVertexAttribute, 5> attributes = {
      WGPUVertexAttribute{nullptr, WGPUVertexFormat_Float32x3, offsetof(CardVertex, position), 0},
      WGPUVertexAttribute{nullptr, WGPUVertexFormat_Float32, offsetof(CardVertex, opacity), 1},
      WGPUVertexAttribute{nullptr, WGPUVertexFormat_Float32x3, offsetof(CardVertex, emissive), 2},
      WGPUVertexAttribute{nullptr, WGPUVertexFormat_Float32, offsetof(CardVertex, phase), 3},
      WGPUVertexAttribute{nullptr, WGPUVertexFormat_Float32x2, offsetof(CardVertex, uv), 4},
  };
  WGPUVertexBufferLayout vertex_layout = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
  vertex_layout.stepMode = WGPUVertexStepMode_Vertex;
  vertex_layout.arrayStride = sizeof(CardVertex);
  vertex_layout.attributeCount = attributes.size();
  vertex_layout.attributes = attributes.data();
  // Light added, what lies behind kept by one less the coverage.
  const std::array<objects::BlendedTarget, 1> targets = {objects::BlendedTarget{
      TARGET_FORMAT, objects::blend_of(WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha)}};
  cards.pipeline = objects::blended_pipeline(context, "cards", layouts, module, targets, &vertex_layout);

  // Room for at least one vertex, so the buffer is not empty when none of the cards has any.
  const std::uint64_t bytes = std::max<std::uint64_t>(mesh.vertices.size() * sizeof(CardVertex), sizeof(CardVertex));
  cards.vertices =
      objects::buffer(context, "card vertices", bytes, WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst);
  if (!mesh.vertices.empty()) {
    wgpuQueueWriteBuffer(context.queue.get(), cards.vertices.get(), 0, mesh.vertices.data(),
                         mesh.vertices.size() * sizeof(CardVertex));
  }
  return cards;
}

// Records a complete pass into the caller's encoder, so no other pass may be open on it.
void draw(const Cards& cards, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
          const webgpu::TextureView& color, const webgpu::TextureView& depth, const webgpu::Buffer& frame_uniform,
          glm::vec3 camera_position) {
  // Depth is bound as a texture for the shader; the pass has no depth attachment and thus no fixed
  // depth test.
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(frame_uniform), gpu::Resource::of(depth)};
  const webgpu::BindGroup frame_group = gpu::bind_group(context, "cards frame", cards.frame_layout, resources);

  WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  attachment.view = color.get();
  // Loading keeps the scene already in the target, which the cards blend with.
  attachment.loadOp = WGPULoadOp_Load;
  attachment.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("cards");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &attachment;
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), cards.pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, frame_group.get(), 0, nullptr);
  wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, cards.vertices.get(), 0, WGPU_WHOLE_SIZE);
  // Neighbours in this order may use different images, so the image group is set again for each
  // card.
  for (std::uint32_t card : draw_order(cards.draws, camera_position)) {
    const CardDraw& d = cards.draws[card];
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, cards.images[d.image].get(), 0, nullptr);
    wgpuRenderPassEncoderDraw(pass.get(), d.vertex_count, 1, d.first_vertex, 0);
  }
  wgpuRenderPassEncoderEnd(pass.get());
}

}  // namespace tarnwick::render::vg::cards
