// Nugget display slots on the GPU: a slot shown with a seed holds that
// seed's vertices in its pages and its materials after the next frame, and
// a golden picture of three nuggets of different kinds lying on the ground.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <glm/gtc/quaternion.hpp>

#include "capture.h"
#include "frame_step.h"
#include "nugget.h"
#include "play.h"
#include "started_gpu.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "vg_testing.h"

namespace tarnwick::viewer::gameplay::play {
namespace {

using testing_support::STEP;

// At four bytes a pixel a row is 256 bytes, just the row alignment WebGPU asks for when a texture
// is copied to a buffer.
constexpr std::uint32_t SIZE = 64;

// The tiny sample scene with the nugget slots joined in, built anew for each object. The check
// inside the initialiser is an EXPECT because an ASSERT returns without a value, which a lambda
// that returns a file can't do.
struct Shown {
  asset::SceneFile file = [] {
    asset::SceneFile f = render::testing::sample_scene(render::testing::SampleSize::Tiny);
    EXPECT_TRUE(nugget::join_with_nuggets(f));
    return f;
  }();

  // The renderer passed in has to be created from this same file, as the play state's nugget slots
  // name pages and materials in that renderer's buffers. The file must hold collision shapes,
  // since they are dereferenced here.
  Expected<PlayState, std::vector<std::string>> start(render::Renderer& renderer) const {
    const game::animation::SceneSkins skins{file.index.skeletons, file.index.clips, file.index.skins,
                                            file.index.instance_skins};
    return play_start(renderer, file.index.gameplay_files, &*file.collision_shapes, skins);
  }
};

struct Target {
  webgpu::Texture texture;
  webgpu::TextureView view;
};

// The format must match the one given to Renderer::create, and CopySrc is what lets the picture be
// read back afterwards. The null view descriptor asks for WebGPU's default view, the whole
// texture.
Target make_target(const render::gpu::GpuContext& context) {
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("nugget golden");
  desc.size = {SIZE, SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  Target t;
  t.texture = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  t.view = webgpu::TextureView::adopt(wgpuTextureCreateView(t.texture.get(), nullptr));
  return t;
}

// The pool words of `count` vertices at `offset` bytes into an installed page.
std::vector<std::uint32_t> page_words(const render::gpu::GpuContext& context, render::Renderer& renderer,
                                      std::uint32_t page, std::uint32_t offset, std::uint32_t count) {
  // A page has no fixed place in GPU memory. Its slot is looked up first, then the slot's band,
  // which picks the pool, and k, its index in that pool. The byte address is k * SLOT_BYTES +
  // offset, divided by 4 for words, and a vertex takes three words.
  const render::streaming::Streaming& streaming = renderer.streaming();
  const auto [band, k] = streaming.residency.band_of_slot(streaming.slot_of_page.at(page));
  const render::scene::GpuScene& scene = renderer.gpu_scene();
  const webgpu::Buffer& pool = band == 0 ? scene.pool_near : scene.pool_middle;
  return render::testing::read_storage_words(context, pool.get(), (k * render::vg::SLOT_BYTES + offset) / 4, count * 3);
}

TEST(NuggetSlotsOnGpu, AfterAFrameTheSlotHoldsTheSeedsVerticesAndMaterials) {
  REQUIRE_STARTED_GPU(context);
  const Shown shown;
  render::Renderer renderer = render::Renderer::create(context, shown.file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = shown.start(renderer);
  ASSERT_TRUE(state) << state.error().front();
  const Target target = make_target(context);

  // Slot 4 gets a run past the mesh's end besides its own: it is skipped.
  NuggetSlot& other = state->nugget_slots[4];
  // Copied, not referenced, because the assignment to other.runs below replaces the list it comes
  // from. The words are also read before any nugget is shown, so they are what the page held at
  // the start.
  const nugget::SlotWrite first = other.runs.front();
  const std::vector<std::uint32_t> untouched = page_words(context, renderer, first.page, first.offset, first.count);
  // The start is so high that adding a count of 256 or more wraps round in 32 bits to a small
  // number, so the range must be refused without trusting such a sum.
  other.runs = {{first.page, first.offset, 0xFFFFFF00u, first.count}};

  gold::DisplayRecord record;
  record.slot = 3;
  record.visible = 1;
  record.position = {0, 1, 0};
  record.scale = 0.2f;
  record.seed = 0x5EED;
  show_nugget(*state, renderer, record);
  record.slot = 4;
  show_nugget(*state, renderer, record);
  // The pages are compared only after a frame has been drawn and the GPU has finished with it;
  // show_nugget alone does not promise that the new vertices are there.
  renderer.render_frame(context, render::Camera{}, options::default_sky(), target.view, SIZE, SIZE, STEP);
  ASSERT_TRUE(headless::wait_for_gpu(context));

  // The mesh depends on the seed alone, so building it again here gives the words and materials to
  // expect.
  const nugget::SlotMesh mesh = nugget::slot_mesh(0x5EED);
  const NuggetSlot& slot = state->nugget_slots[3];
  // With no runs the loop below would compare nothing and the test would pass without a check.
  ASSERT_FALSE(slot.runs.empty());
  for (const nugget::SlotWrite& run : slot.runs) {
    std::vector<std::uint32_t> want(std::size_t{run.count} * 3);
    std::memcpy(want.data(), &mesh.vertices[run.first], want.size() * 4);
    EXPECT_EQ(page_words(context, renderer, run.page, run.offset, run.count), want) << run.page << " " << run.offset;
  }
  const auto materials = render::testing::read_storage_records<asset::Material>(
      context, renderer.gpu_scene().materials.get(), slot.first_material, 3);
  ASSERT_EQ(materials.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(materials[i], mesh.materials[i]) << i;
  EXPECT_EQ(page_words(context, renderer, first.page, first.offset, first.count), untouched);
}

// Three nuggets, plain, patched and veined, lying on the ground before a
// low camera.
TEST(Golden, ThreeNuggetsOfDifferentKindsOnTheGround) {
  REQUIRE_STARTED_GPU(context);
  const Shown shown;
  render::Renderer renderer = render::Renderer::create(context, shown.file, WGPUTextureFormat_RGBA8Unorm, {});
  auto state = shown.start(renderer);
  ASSERT_TRUE(state);
  const Target target = make_target(context);

  // The first seeds of kinds 0, 1 and 3.
  std::vector<std::uint32_t> seeds;
  for (std::uint8_t kind : {0, 1, 3}) {
    // Counts up from 1 until the kind fits, so the picture keeps its three kinds even if other
    // seeds come to stand for them.
    std::uint32_t seed = 1;
    while (nugget::NuggetParams::from_seed(seed).kind != kind) ++seed;
    seeds.push_back(seed);
  }
  // Round a corner of the tiny terrain's coarse grid, where the drawn
  // ground is the terrain's own height.
  const float x0 = -40.0f + 80.0f * 2.0f / 12.0f, z0 = -40.0f + 80.0f * 10.0f / 12.0f;
  const auto ground = [](float x, float z) { return render::testing::sample::terrain_height(x, z); };
  // The nuggets lie 0.2 m apart in x, the middle one 0.08 m farther from the camera, each turned
  // 0.9 radians more than the last. Each is raised 0.03 m above the ground under its own x and z.
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    gold::DisplayRecord record;
    record.slot = i;
    record.visible = 1;
    record.rotation = glm::angleAxis(0.9f * static_cast<float>(i) - 0.5f, glm::vec3(0, 1, 0));
    const float x = x0 - 0.2f + 0.2f * static_cast<float>(i), z = z0 - 0.08f * static_cast<float>(i % 2);
    record.position = {x, ground(x, z) + 0.03f, z};
    record.scale = 0.2f;
    record.seed = seeds[i];
    show_nugget(*state, renderer, record);
  }
  render::Camera camera;
  // The camera stands 0.4 m up and 0.5 m back, about 0.64 m from the middle of the scene, and the
  // negative pitch looks down at it. So near a subject needs the small near plane below. The field
  // of view is 55 degrees.
  camera.position = {x0, ground(x0, z0) + 0.4f, z0 + 0.5f};
  camera.pitch = -0.6f;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  const render::sky::SkyLighting sky = options::default_sky();
  // Waiting inside the loop lets the GPU finish each frame before the next begins, and the picture
  // is read after the fourth.
  for (int i = 0; i < 4; ++i) {
    renderer.render_frame(context, camera, sky, target.view, SIZE, SIZE, STEP);
    ASSERT_TRUE(headless::wait_for_gpu(context));
  }
  auto pixels = headless::read_capture(context, target.texture, SIZE, SIZE);
  ASSERT_TRUE(pixels) << pixels.error();
  const render::testing::Picture picture{SIZE, SIZE, std::move(*pixels)};
  // The golden picture is kept with the render library's test data, not beside this test.
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_SOURCE_DIR) / "libs/tarnwick-render/tests/data/golden";
  EXPECT_TRUE(render::testing::matches_golden(picture, goldens / "nuggets.png", {}));
}

}  // namespace
}  // namespace tarnwick::viewer::gameplay::play
