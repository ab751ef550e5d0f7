// Golden pictures of water over the tiny sample scene's terrain at 64 x 64:
// a coastal sea at 0.2 m in the lit view and in the "ocean" view (the
// water's normals), and a pond in the lit view.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "render_gpu_testing.h"
#include "tarnwick/render/ocean/pond.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/golden.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render {
namespace {

using webgpu::gpu_testing::CapturedErrors;

constexpr std::uint32_t OCEAN_SIZE = 64;
// Frames drawn per case at 1/60 s each, so the picture compared shows the water after 4/60, about
// 0.067 s, of stepped time.
constexpr std::uint32_t OCEAN_FRAMES = 4;

TEST(Golden, SeaAndPondOverTheTinySampleScene) {
  TARNWICK_REQUIRE_GPU(shared);
  const gpu::GpuContext context = testing::context_of(shared);
  // Made before the first renderer, so one check after the loop covers the GPU work of all three
  // cases.
  CapturedErrors errors(shared);
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  const std::filesystem::path goldens = std::filesystem::path(TARNWICK_TEST_DATA_DIR) / "golden";

  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.62f, 0.42f, 0.5f));
  sky.sun_illuminance = 14.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 3.0f;
  sky.gi_intensity = 0.85f;
  Camera camera;
  camera.position = {0.0f, 3.0f, 9.0f};
  camera.pitch = -0.2f;
  // 55 degrees in radians.
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;

  struct Case {
    // Also the golden's file name: "sea-lit" is compared with golden/sea-lit.png, so renaming a
    // case means renaming its picture.
    std::string name;
    std::uint32_t debug_view;
    bool sea;
  };
  const Case cases[] = {
      {"sea-lit", 0, true},
      {"sea-ocean-view", 10, true},
      {"pond-lit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSettings settings;
    settings.debug_view = c.debug_view;
    settings.ocean_fft_size = 16;
    settings.ocean_surface_size = 8;
    // A new renderer for each case: the pond case expects no ocean, although two sea cases run
    // before it.
    Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, settings);
    if (c.sea) {
      renderer.request_ocean(OceanRequest::set(*ocean::OceanPreset::built_in("coastal"), 0.0f));
      renderer.set_sea_level(0.2f);
    } else {
      const ocean::pond::Pond pond{-6.0f, -8.0f, 6.0f, 2.0f, 0.25f};
      renderer.set_ponds(std::span(&pond, 1));
    }
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.size = {OCEAN_SIZE, OCEAN_SIZE, 1};
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    // Drawn into as an attachment, then copied from for the read-back.
    desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
    const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
    // Every frame draws into the same target, and only what the last one leaves is read back.
    for (std::uint32_t i = 0; i < OCEAN_FRAMES; ++i) {
      renderer.render_frame(context, camera, sky, view, OCEAN_SIZE, OCEAN_SIZE, 1.0f / 60.0f);
      ASSERT_TRUE(webgpu::wait_for_queue(shared));
    }
    // Exactly one kind of water may exist: a sea without pond state, or pond state without a sea.
    EXPECT_EQ(renderer.has_ocean(), c.sea);
    EXPECT_EQ(renderer.has_pond_state(), !c.sea);
    // Four bytes per RGBA8 texel, 64 * 64 * 4 = 16384 in all.
    auto texels = webgpu::gpu_testing::read_texture(shared, target, OCEAN_SIZE, OCEAN_SIZE, 4);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(texels) << texels.error().message;
    const render::testing::Picture picture{OCEAN_SIZE, OCEAN_SIZE, std::move(*texels)};
    // A mismatch does not end the loop, so one run reports every picture that differs.
    EXPECT_TRUE(render::testing::matches_golden(picture, goldens / (c.name + ".png"), {}));
  }
  EXPECT_TRUE(errors.take().empty());
}

}  // namespace
}  // namespace tarnwick::render
