#pragma once
// Cards: a scene's transparent glowing pictures, such as the flames on
// lamps, drawn over the lit scene after lighting and before the particles.
// A card's light is its glow map, added to what lies behind it; its colour
// map's alpha is how much of what lies behind it is covered. Nothing lights
// a card. Each holds one still picture, so the draw sways it sideways, more
// towards its top, and wavers its brightness, each card at its own phase.
// Cards have their own vertex buffer, textures and pipeline, test against
// the scene's depth in the fragment stage and are drawn farthest first.

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/asset/scene.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"

namespace tarnwick::render::vg::cards {

inline constexpr std::string_view LOG_TARGET = "tarnwick_render::cards";
inline constexpr std::string_view NO_BLOCKS_WARNING = "this GPU can't read block-compressed cards, so they aren't drawn";

// One vertex of "card vertices": its card's opacity, emissive and phase
// beside its own position and texture coordinates.
struct CardVertex {
  glm::vec3 position{0.0f};
  float opacity = 0.0f;
  glm::vec3 emissive{0.0f};
  float phase = 0.0f;
  glm::vec2 uv{0.0f};
};
static_assert(sizeof(CardVertex) == 40);

// One card as the draw sees it (host only).
struct CardDraw {
  std::uint32_t first_vertex = 0;  // in "card vertices"
  std::uint32_t vertex_count = 0;
  std::uint32_t image = 0;
  glm::vec3 centre{0.0f};  // the mean of its vertex positions
};

struct Cards {
  std::vector<webgpu::BindGroup> images;  // "cards image", one per image
  std::vector<CardDraw> draws;            // in file order
  webgpu::RenderPipeline pipeline;        // "cards"
  webgpu::BindGroupLayout frame_layout;   // "cards frame"
  webgpu::Buffer vertices;                // "card vertices"
};

// Each card's vertices, contiguous in card order (a vertex two cards share
// copied for each), and its draw.
struct CardMesh {
  std::vector<CardVertex> vertices;
  std::vector<CardDraw> draws;
};
CardMesh card_mesh(const asset::Cards& section);

// A card's phase from its centre: 2 pi x the fraction of a hash of its x
// and z, so cards in one column waver together.
float card_phase(glm::vec3 centre);

// The card numbers farthest first from the camera (squared distances to
// their centres in the floating-point total order, so a NaN centre sorts
// without breaking the sort); cards at equal distance keep file order.
std::vector<std::uint32_t> draw_order(std::span<const CardDraw> draws, glm::vec3 camera);

// The card set of a scene's card section: none for a section without cards,
// and none, with one warning, on a device that cannot read block-compressed
// textures.
std::optional<Cards> create(const gpu::GpuContext& context, const asset::Cards& section);

// Draws the cards, farthest first, over `color` (the lit scene, Rgba16Float)
// tested against `depth` (the scene's reversed-Z depth, R32Float).
void draw(const Cards& cards, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
          const webgpu::TextureView& color, const webgpu::TextureView& depth, const webgpu::Buffer& frame_uniform,
          glm::vec3 camera_position);

}  // namespace tarnwick::render::vg::cards
