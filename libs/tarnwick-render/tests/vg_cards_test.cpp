// Cards: each card's vertices, centre and phase; the order they are drawn
// in; none made, with one warning, on a device without block compression;
// and the fixture's two flames over its lit floor, one behind the other,
// drawn in the lit view only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "pass_log.h"
#include "render_gpu_testing.h"
#include "tarnwick/base/captured_stderr.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/fixture_scene.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/vg/cards.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render::vg::cards {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

CardDraw at(glm::vec3 centre) { return CardDraw{0, 3, 0, centre}; }

TEST(CardMesh, EachCardsVerticesFollowInCardOrderWithItsValuesAndCentre) {
  asset::Cards section;
  for (int i = 0; i < 9; ++i) {
    section.vertices.push_back(asset::CardVertex{{static_cast<float>(i), 1.0f, -static_cast<float>(i)}, {0.1f * i, 0.5f}});
  }
  // The second card's range overlaps the first's; the third has no vertices.
  section.cards = {asset::Card{0, 6, 1, 0.5f, {1, 2, 3}}, asset::Card{3, 6, 0, 1.0f, {4, 5, 6}},
                   asset::Card{9, 0, 0, 1.0f, {1, 1, 1}}};
  const CardMesh mesh = card_mesh(section);
  ASSERT_EQ(mesh.vertices.size(), 12u);
  ASSERT_EQ(mesh.draws.size(), 3u);
  const glm::vec3 first_centre(2.5f, 1.0f, -2.5f), second_centre(5.5f, 1.0f, -5.5f);
  EXPECT_EQ(mesh.draws[0].first_vertex, 0u);
  EXPECT_EQ(mesh.draws[0].vertex_count, 6u);
  EXPECT_EQ(mesh.draws[0].image, 1u);
  EXPECT_EQ(mesh.draws[0].centre, first_centre);
  EXPECT_EQ(mesh.draws[1].first_vertex, 6u);
  EXPECT_EQ(mesh.draws[1].centre, second_centre);
  // No vertices: a centre at the origin, nothing drawn.
  EXPECT_EQ(mesh.draws[2].vertex_count, 0u);
  EXPECT_EQ(mesh.draws[2].centre, glm::vec3(0.0f));
  for (std::size_t k = 0; k < 12; ++k) {
    const bool second = k >= 6;
    const asset::CardVertex& source = section.vertices[second ? k - 3 : k];
    const CardVertex& v = mesh.vertices[k];
    EXPECT_EQ(v.position, glm::vec3(source.position[0], source.position[1], source.position[2])) << k;
    EXPECT_EQ(v.uv, glm::vec2(source.uv[0], source.uv[1])) << k;
    EXPECT_EQ(v.opacity, second ? 1.0f : 0.5f) << k;
    EXPECT_EQ(v.emissive, second ? glm::vec3(4, 5, 6) : glm::vec3(1, 2, 3)) << k;
    EXPECT_EQ(v.phase, card_phase(second ? second_centre : first_centre)) << k;
  }
}

TEST(CardPhase, AHashOfTheCentresXAndZTurnedIntoAnAngle) {
  const glm::vec3 centres[] = {{0.0f, 0.0f, 0.0f}, {1.25f, 3.0f, -2.0f}, {-40.0f, 1.0f, 17.5f}, {0.3f, 0.0f, 0.7f}};
  for (const glm::vec3& c : centres) {
    const float f = std::sin(12.9898f * c.x + 78.233f * c.z) * 43758.547f;
    const float phase = card_phase(c);
    EXPECT_EQ(phase, 2.0f * std::numbers::pi_v<float> * std::fabs(f - std::trunc(f))) << c.x;
    EXPECT_GE(phase, 0.0f);
    EXPECT_LT(phase, 2.0f * std::numbers::pi_v<float>);
    // Cards above one another waver in step.
    EXPECT_EQ(card_phase(c + glm::vec3(0.0f, 2.0f, 0.0f)), phase);
  }
}

TEST(CardOrder, FarthestFirstWithTiesInFileOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<CardDraw> draws;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {"behind, first in the file", {at({0, 0, -8}), at({0, 0, -2})}, {0, 1}},
      {"behind, last in the file", {at({0, 0, -2}), at({0, 0, -8})}, {1, 0}},
      {"equal distances", {at({3, 0, 0}), at({0, 0, -3}), at({-3, 0, 0}), at({0, 1, -1})}, {0, 1, 2, 3}},
      {"ties among others", {at({0, 0, -1}), at({5, 0, 0}), at({0, 0, -5}), at({0, 0, -9})}, {3, 1, 2, 0}},
      // A centre that is not a number sorts beyond every distance.
      {"a card nowhere", {at({0, 0, -1}), at({nan, 0, 0}), at({0, 0, -4})}, {1, 2, 0}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(draw_order(c.draws, glm::vec3(0.0f)), ElementsAreArray(c.order)) << c.name;
  }
}

TEST(CardsOnGpu, ADeviceWithoutBlockCompressionDrawsNoneAndSaysSoOnce) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  gpu::GpuContext context = render::testing::context_of(gpu);
  context.compressed_textures = false;
  const asset::SceneFile scene = render::testing::fixture_scene();
  tarnwick::CapturedStderr captured;
  const scene::GpuScene uploaded = scene::upload(context, scene.index, 1);
  const std::string log = captured.end();
  EXPECT_FALSE(uploaded.cards.has_value());
  EXPECT_EQ(occurrences(log, NO_BLOCKS_WARNING), 1u) << log;
  EXPECT_THAT(log, HasSubstr(std::string(LOG_TARGET)));
  // Without cards there is nothing to say.
  captured.begin();
  EXPECT_FALSE(create(context, asset::Cards{}).has_value());
  EXPECT_EQ(occurrences(captured.end(), NO_BLOCKS_WARNING), 0u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The fixture's flames at 64 x 64 from near by, over its floor under the
// viewer's fixed sun: the nearer covers part of the farther. Cards are drawn
// in the lit view only.
TEST(Golden, FixturesTwoFlamesOverTheLitFloorOneBehindTheOther) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  if (!context.compressed_textures) GTEST_SKIP() << "the test device has no block compression; cards are not made";
  constexpr std::uint32_t SIZE = 64, FRAMES = 4;
  const asset::SceneFile scene = render::testing::fixture_scene();
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  ASSERT_TRUE(renderer.gpu_scene().cards.has_value());
  EXPECT_EQ(renderer.gpu_scene().cards->draws.size(), 2u);

  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("golden output");
  desc.size = {SIZE, SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f));
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 0.85f;
  Camera camera;
  camera.position = {-0.4f, 1.0f, 3.6f};
  camera.pitch = -0.1f;
  camera.fov_y = 0.7f;
  camera.near = 0.05f;

  render::testing::PassLog passes;
  for (std::uint32_t i = 0; i < FRAMES; ++i) {
    renderer.render_frame(context, camera, sky, view, SIZE, SIZE, 1.0f / 60.0f);
    ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  }
  EXPECT_EQ(passes.render_count("cards"), FRAMES);
  auto texels = webgpu::gpu_testing::read_texture(gpu, target, SIZE, SIZE, 4);
  ASSERT_TRUE(texels) << texels.error().message;
  const render::testing::Picture picture{SIZE, SIZE, std::move(*texels)};
  const auto goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";
  EXPECT_TRUE(render::testing::matches_golden(picture, goldens / "fixture-cards.png", {}));

  passes.clear();
  renderer.set_debug_view(5);  // albedo
  renderer.render_frame(context, camera, sky, view, SIZE, SIZE, 1.0f / 60.0f);
  ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  EXPECT_EQ(passes.render_count("cards"), 0u);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg::cards
