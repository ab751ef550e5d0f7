// Picking through the renderer: a request's pixel, and over the tiny sample
// scene the instance and depth under a pixel of its box, nothing under a
// pixel of sky, and only the later of two requests made before a frame.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "render_gpu_testing.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/editor/pick.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/testing/sample_scene.h"
#include "tarnwick/webgpu/testing.h"

namespace tarnwick::render {
namespace {

using ::testing::IsEmpty;

TEST(PickPixel, RequestsClampToTheRenderSize) {
  struct Case {
    std::pair<float, float> request;
    glm::uvec2 pixel;
  };
  const Case cases[] = {
      {{1.0f, 1.0f}, {319, 179}},
      {{-0.5f, 2.0f}, {0, 179}},
      {{0.5f, 0.25f}, {160, 45}},
      {{std::nanf(""), 0.0f}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick::pixel_of(c.request, 320, 180), c.pixel) << c.request.first << ", " << c.request.second;
  }
}

TEST(PickOnGpu, RequestsAnswerTheInstanceAndDepthUnderTheirPixelOnceReadBack) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = testing::context_of(gpu);
  constexpr std::uint32_t SIZE = 64;
  const asset::SceneFile scene = render::testing::sample_scene(render::testing::SampleSize::Tiny);
  Renderer renderer = Renderer::create(context, scene, WGPUTextureFormat_RGBA8Unorm, RenderSettings{});
  WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
  desc.size = {SIZE, SIZE, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.usage = WGPUTextureUsage_RenderAttachment;
  const auto target = webgpu::Texture::adopt(wgpuDeviceCreateTexture(context.device.get(), &desc));
  const auto view = webgpu::TextureView::adopt(wgpuTextureCreateView(target.get(), nullptr));
  Camera camera;
  camera.position = {scene.index.starting_view->position[0], scene.index.starting_view->position[1],
                     scene.index.starting_view->position[2]};
  camera.pitch = scene.index.starting_view->pitch;
  camera.fov_y = 0.95993108f;
  camera.near = 0.05f;
  sky::SkyLighting lighting;
  lighting.sun_direction = glm::normalize(glm::vec3(0.6f, 0.4f, 0.5f));
  lighting.sun_illuminance = 14.0f;
  const auto frame = [&] {
    renderer.render_frame(context, camera, lighting, view, SIZE, SIZE, 1.0f / 60.0f);
    ASSERT_TRUE(webgpu::wait_for_queue(gpu));
  };
  // The answer, once it has arrived within a few frames.
  const auto answer = [&]() -> std::optional<pick::Picked> {
    for (int i = 0; i < 4; ++i) {
      frame();
      if (auto a = renderer.take_pick()) return a;
    }
    return std::nullopt;
  };

  // The box: the sample's third entry, a 2 m cube, seen from its starting view.
  constexpr std::uint32_t BOX = 2;
  const auto& placed = scene.index.instances.at(BOX).transform;
  const glm::vec3 centre(placed[12], placed[13], placed[14]);
  const glm::mat4 m = frame::camera_matrices(camera, SIZE, SIZE, 0).unjittered_view_proj;
  const glm::vec4 clip = m * glm::vec4(centre, 1.0f);
  const std::pair<float, float> on_box = {clip.x / clip.w * 0.5f + 0.5f, 0.5f - clip.y / clip.w * 0.5f};
  const std::pair<float, float> sky = {0.5f, 0.02f};
  // The box's reversed depths lie between those of its bounding sphere's ends.
  const float along = glm::dot(centre - camera.position, frame::camera_forward(camera.yaw, camera.pitch));
  const float half_diagonal = std::sqrt(3.0f);
  const float nearest = camera.near / (along - half_diagonal), farthest = camera.near / (along + half_diagonal);

  renderer.request_pick(on_box.first, on_box.second);
  const auto box = answer();
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->found, 1u);
  EXPECT_EQ(box->instance, BOX);
  EXPECT_GE(box->depth, farthest);
  EXPECT_LE(box->depth, nearest);
  EXPECT_EQ(renderer.take_pick(), std::nullopt) << "an answer is given once";

  renderer.request_pick(sky.first, sky.second);
  EXPECT_EQ(answer(), (pick::Picked{0, 0, 0.0f, 0}));

  // Two requests before a frame: the later is served, and only it.
  renderer.request_pick(on_box.first, on_box.second);
  renderer.request_pick(sky.first, sky.second);
  EXPECT_EQ(answer(), (pick::Picked{0, 0, 0.0f, 0}));
  EXPECT_EQ(answer(), std::nullopt);
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
