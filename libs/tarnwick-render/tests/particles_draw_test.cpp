// The particles drawn on the GPU over a hand-made scene: translucent
// sprites fading into the surface behind them and marking the reactive mask,
// additive ones adding light only, solid ones writing colour, depth and
// motion (and a faint solid one nothing), the overdraw view's layers, and
// the reactive mask cleared in the first frame after the last effect goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

#include "pass_log.h"
#include "particles_reference.h"
#include "particles_testing.h"
#include "texel_reads.h"
#include "tarnwick/base/captured_stderr.h"

namespace tarnwick::render {
namespace {

using testing::OpaqueImage;
using testing::Passes;
using testing::SIDE;

// Fills a colour target through a render pass's clear.
void clear_to(const gpu::GpuContext& context, WGPUTextureView view, glm::vec4 value) {
  WGPURenderPassColorAttachment a = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  a.view = view;
  a.loadOp = WGPULoadOp_Clear;
  a.storeOp = WGPUStoreOp_Store;
  a.clearValue = {value.r, value.g, value.b, value.a};
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &a;
  const auto commands = testing::encoder(context);
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(commands.get(), &desc));
  wgpuRenderPassEncoderEnd(pass.get());
  testing::submit(context, commands);
}

class ParticleDrawing : public testing::ParticleGpu {
 protected:
  // The lit scene's colour and motion; its depth is the fixture's.
  void make_scene(glm::vec4 colour) {
    color_ = testing::float_texture(context_, "hdr", WGPUTextureFormat_RGBA16Float,
                           std::vector<std::array<std::uint16_t, 4>>(SIDE * SIDE, objects::half4(colour)));
    motion_ = testing::float_texture(context_, "motion", WGPUTextureFormat_RG32Float,
                            std::vector<glm::vec2>(SIDE * SIDE, glm::vec2(0.5f)));
    color_view_ = objects::view(color_, WGPUTextureViewDimension_2D);
    motion_view_ = objects::view(motion_, WGPUTextureViewDimension_2D);
    scene_depth_view_ = objects::view(scene_depth_, WGPUTextureViewDimension_2D);
  }

  // A frame with its light pass, then the draw.
  void draw_frame(bool overdraw = false) {
    run_frame(0.02f, Passes{false, true});
    const auto commands = testing::encoder(context_);
    particles::encode_draw(system_, commands, {color_view_.get(), scene_depth_view_.get(), motion_view_.get()},
                           targets_, overdraw);
    testing::submit(context_, commands);
    ASSERT_TRUE(webgpu::wait_for_queue(*gpu_));
  }

  std::vector<glm::vec4> read(WGPUTextureView view) const {
    return testing::read_texels(context_, view, testing::TexelKind::Float2D, {SIDE, SIDE, 1});
  }

  // The pixel a world point falls in.
  glm::uvec2 pixel_of(glm::vec3 p) const {
    const glm::vec4 clip = frame::camera_matrices(camera_, SIDE, SIDE, 0).unjittered_view_proj * glm::vec4(p, 1.0f);
    return {static_cast<std::uint32_t>((clip.x / clip.w * 0.5f + 0.5f) * SIDE),
            static_cast<std::uint32_t>((0.5f - clip.y / clip.w * 0.5f) * SIDE)};
  }

  webgpu::Texture color_, motion_;
  webgpu::TextureView color_view_, motion_view_, scene_depth_view_;
};

glm::vec4 at_pixel(const std::vector<glm::vec4>& texels, glm::uvec2 p) { return texels.at(p.y * SIDE + p.x); }

TEST_F(ParticleDrawing, SpritesFadeIntoTheSceneAddLightOrDrawSolid) {
  // A wall 0.25 m behind the sprites, each 6 m from the camera.
  camera_ = testing::camera_at({0.0f, 1.0f, 6.0f}, 0.0f, 0.0f);
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter soft
  budget 1
  spawn burst=1
  lifetime 5
  size 1
  color 1 0.5 0.25 0.8
  render sprite soft=0.5 shading=unlit
emitter added
  budget 1
  spawn burst=1
  lifetime 5
  size 1
  color 0.5 1 0.25 1
  render sprite blend=add soft=0 shading=unlit
emitter faint
  budget 1
  spawn burst=1
  lifetime 5
  size 1
  color 1 1 1 0.4
  render sprite solid shading=unlit
emitter solid
  budget 1
  spawn burst=1
  lifetime 5
  size 1
  color 0.2 0.4 0.6 1
  render sprite solid shading=unlit
)");
  build(64, OpaqueImage::of(camera_, {{{0.0f, 0.0f, 1.0f}, -0.25f}}, 0));
  const glm::vec4 before(0.1f, 0.1f, 0.1f, 0.7f);
  make_scene(before);
  const std::vector<glm::vec3> places = {{-3.0f, 1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, {3.0f, 1.0f, 0.0f}};
  for (std::size_t k = 0; k < places.size(); ++k) {
    particles::ParticleEffect one;
    one.emitters = {effect.emitters[k]};
    ASSERT_TRUE(particles::add_effect(system_, one, testing::at(places[k])));
  }
  draw_frame();
  const auto colour = read(color_view_.get());
  const auto depth = read(scene_depth_view_.get());
  const auto motion = read(motion_view_.get());
  const auto reactive = read(targets_.reactive.view.get());
  // The air between dims what the sprites give by its transmittance.
  const float air = std::exp(-6.0f * 0.0011f);
  const float wall_depth = camera_.near / 6.25f;

  // Half faded 0.25 m in front of the wall with a soft distance of 0.5 m,
  // blended over the scene; the reactive mask marked four times as strongly.
  const glm::vec4 soft = at_pixel(colour, pixel_of(places[0]));
  const float a = 0.8f * 0.5f;
  const glm::vec3 tint = glm::vec3(1.0f, 0.5f, 0.25f) * air;
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(soft[ch], tint[ch] * a + before[ch] * (1.0f - a), 0.01f) << ch;
  EXPECT_NEAR(soft.a, a + before.a * (1.0f - a), 0.01f);
  EXPECT_NEAR(at_pixel(reactive, pixel_of(places[0])).r, 1.0f, 0.01f);
  // Added light leaves the coverage as it was.
  const glm::vec4 added = at_pixel(colour, pixel_of(places[1]));
  const glm::vec3 light = glm::vec3(0.5f, 1.0f, 0.25f) * air;
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(added[ch], before[ch] + light[ch], 0.015f) << ch;
  EXPECT_NEAR(added.a, before.a, 1e-3f);
  // A solid sprite of alpha 0.4 covers nothing anywhere.
  const glm::uvec2 faint = pixel_of(places[2]);
  EXPECT_EQ(at_pixel(colour, faint), testing::half_of(before));
  EXPECT_EQ(at_pixel(depth, faint).r, at_pixel(depth, {0, 0}).r);
  EXPECT_NEAR(at_pixel(depth, faint).r, wall_depth, 1e-6f);
  EXPECT_EQ(at_pixel(motion, faint), glm::vec4(0.5f, 0.5f, 0.0f, 1.0f));
  // An opaque solid sprite writes its colour, its depth and its motion
  // (none: it has not moved), and no reactive mark.
  const glm::uvec2 solid = pixel_of(places[3]);
  const glm::vec4 drawn = at_pixel(colour, solid);
  const glm::vec3 own = glm::vec3(0.2f, 0.4f, 0.6f) * air;
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(drawn[ch], own[ch], 2e-3f) << ch;
  EXPECT_EQ(drawn.a, 1.0f);
  EXPECT_NEAR(at_pixel(depth, solid).r, camera_.near / 6.0f, 1e-5f);
  EXPECT_NEAR(at_pixel(motion, solid).r, 0.0f, 1e-5f);
  EXPECT_NEAR(at_pixel(motion, solid).g, 0.0f, 1e-5f);
  EXPECT_EQ(at_pixel(reactive, solid).r, 0.0f);
  EXPECT_EQ(at_pixel(reactive, {0, 0}).r, 0.0f);
}

TEST_F(ParticleDrawing, TheOverdrawViewAddsAStepForEveryLayer) {
  camera_ = testing::camera_at({0.0f, 1.0f, 6.0f}, 0.0f, 0.0f);
  debug_view_ = 13;
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter layers
  budget 4
  spawn burst=4
  lifetime 5
  size 1
)");
  build(64);
  make_scene(glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
  ASSERT_TRUE(particles::add_effect(system_, effect, testing::at({0.0f, 1.0f, 0.0f})));
  draw_frame(true);
  const auto colour = read(color_view_.get());
  // Four layers: dark red, then orange, yellow, up to white.
  const glm::vec4 centre = at_pixel(colour, pixel_of({0.0f, 1.0f, 0.0f}));
  EXPECT_NEAR(centre.r, 1.0f, 2e-3f);
  EXPECT_NEAR(centre.g, 0.24f, 1e-3f);
  EXPECT_NEAR(centre.b, 0.06f, 1e-3f);
  EXPECT_EQ(at_pixel(colour, {0, 0}), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) << "cleared to black first";
  const auto reactive = read(targets_.reactive.view.get());
  EXPECT_EQ(*std::max_element(reactive.begin(), reactive.end(),
                              [](glm::vec4 a, glm::vec4 b) { return a.r < b.r; }),
            glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

TEST_F(ParticleDrawing, TheReactiveMaskIsClearedInTheFirstFrameAfterTheLastEffectGoes) {
  camera_ = testing::camera_at({0.0f, 1.0f, 6.0f}, 0.0f, 0.0f);
  const particles::ParticleEffect effect = testing::parse_effect(R"(
emitter a
  budget 100
  spawn burst=20
  lifetime 5
  size 1
emitter b
  budget 100
  spawn burst=20
  lifetime 5
)");
  build(200);
  make_scene(glm::vec4(0.0f));
  EXPECT_EQ(wgpuTextureGetFormat(targets_.reactive.texture.get()), WGPUTextureFormat_R8Unorm);
  EXPECT_EQ(wgpuTextureGetWidth(targets_.reactive.texture.get()), SIDE);
  EXPECT_EQ(wgpuTextureGetFormat(targets_.depth.get()), WGPUTextureFormat_Depth32Float);
  EXPECT_EQ(wgpuTextureGetHeight(targets_.depth.get()), SIDE);
  ASSERT_TRUE(particles::add_effect(system_, effect, testing::at({0.0f, 1.0f, 0.0f})));
  const auto marks = [&] {
    const auto texels = read(targets_.reactive.view.get());
    return std::count_if(texels.begin(), texels.end(), [](glm::vec4 t) { return t.r > 0.0f; });
  };
  testing::PassLog log;
  draw_frame();
  EXPECT_GT(marks(), 0);
  EXPECT_EQ(log.count("particles"), 1u);
  EXPECT_EQ(log.count("particle light"), 1u);

  // The pool shrinks under the effect, which stops: the next frame clears.
  tarnwick::CapturedStderr captured;
  particles::resize_pool(system_, context_, 64);
  EXPECT_THAT(captured.end(), ::testing::HasSubstr("no longer fits the pool"));
  log.clear();
  draw_frame();
  EXPECT_EQ(log.passes().size(), 0u) << "no compute pass without particles";
  EXPECT_EQ(marks(), 0);

  // Later frames record nothing at all: a mark made meanwhile stays.
  clear_to(context_, targets_.reactive.view.get(), glm::vec4(1.0f));
  draw_frame();
  EXPECT_EQ(marks(), SIDE * SIDE);
  // Until something else marks it, as the rain does.
  system_.mask_marked = true;
  draw_frame();
  EXPECT_EQ(marks(), 0);
  // The overdraw view shows black without a layer.
  draw_frame(true);
  EXPECT_EQ(read(color_view_.get()).at(100), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

}  // namespace
}  // namespace tarnwick::render
