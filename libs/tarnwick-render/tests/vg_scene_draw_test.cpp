/*
 * Runs the whole visibility path on a real GPU for one small quad and checks the result pixel by
 * pixel. The scene is built in memory, uploaded and its pages installed, after which culling fills
 * the shared cull resources that rasterisation reads to write depth and ids. The same view is
 * drawn once per raster mode into the same targets, so each pass starts from a cleared depth.
 * Results are read back on the CPU after submission, and GPU errors gathered along the way are
 * checked last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "vg_testing.h"

namespace tarnwick::render::vg {
namespace {

using asset::testing::page_bytes;
using render::testing::context_of;

// A written scene of one quad (0.0625 units square in the x-z plane),
// uploaded, installed whole and drawn from above into a 64 x 64 target that
// sees x and z from -0.0625 to 0.125.
TEST(VgSceneDrawOnGpu, AWrittenQuadIsInstalledCulledAndRasterised) {
  TARNWICK_REQUIRE_GPU(gpu);
  // Created before any upload or pipeline, because WebGPU reports validation errors through the
  // device rather than through return values. The check at the end of the test therefore covers
  // the setup as well as the draws.
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file);
  asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh()), material);
  const auto& index = file.index;
  const auto pages = static_cast<std::uint32_t>(index.pages.size());
  const scene::GpuScene uploaded = scene::upload(context, index, pages);
  // Opened with the scene's full page count, so the install below can place all of its pages
  // before the first draw.
  auto opened = streaming::Streaming::open(context, index, pages);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  opened->install_at_open(context, uploaded, pages, [&](std::uint32_t p) { return page_bytes(file, p); });

  // These three textures are one texel each and the test writes nothing to them; they are there to
  // fill the bindings.
  const gpu::TextureTarget bones = gpu::storage_texture(context, "bones", 1, 1, WGPUTextureFormat_RGBA32Float);
  const gpu::TextureTarget lists = gpu::storage_texture(context, "bone lists", 1, 1, WGPUTextureFormat_RGBA32Uint);
  const gpu::TextureTarget no_hzb = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
  const SceneBindings bindings = scene_bindings(uploaded, bones.view.get(), lists.view.get());
  ASSERT_EQ(bindings.instance_count, 1u);

  const culling::CullPipelines cull = culling::build(context, bindings.any_skinned, bindings.any_sways);
  const raster::RasterPipelines raster = raster::build(context, bindings.any_masked, bindings.any_skinned, bindings.any_sways);
  const ViewSlots slots(context, pages);
  const std::vector<std::byte> zeros(256);
  const webgpu::Buffer requests = render::testing::storage_with(context, zeros);
  const culling::CullResources resources = culling::create_stats(context, cull, "aux cull", {256, 64, 0}, requests);
  const raster::VisibilityBuffer visibility = raster::visibility_targets(context, raster, 64, 64);
  const webgpu::BindGroup scene_group = culling::scene_bind_group(cull, context, slots.buffer(), bindings, no_hzb.view);
  const raster::RasterBindGroups groups = raster::bind_groups(raster, context, slots.buffer(), bindings, resources);

  // screen x = (x + 0.0625) * 64 / 0.1875, screen y the same of z; depth 0.5 - y.
  const float k = 2.0f / 0.1875f;
  glm::mat4 m(0.0f);
  // Columns, as glm stores them. With k = 10.667, x = 0 gives clip x = 0.667 - 1 = -0.333, which
  // is pixel 21.33 of 64, and x = 0.0625 gives 0.333, which is pixel 42.67. The z column is
  // negated because clip y points up while screen y points down.
  m[0] = {k, 0, 0, 0};
  m[1] = {0, 0, -1, 0};
  m[2] = {0, -k, 0, 0};
  m[3] = {0.0625f * k - 1.0f, 1.0f - 0.0625f * k, 0.5f, 1};
  for (const std::uint32_t mode : {RASTER_ALL_TO_SOFTWARE, RASTER_HARDWARE_ONLY}) {
    // 64 pixels over 0.1875 units.
    PassView view = PassView::ortho(m, {0.03f, 1, 0.03f}, 64, 64, 64.0f / 0.1875f, 1.0f);
    view.allow_software = mode;
    slots.write(context.queue, SLOT_SEABED, view);
    const auto encoder = render::testing::encoder(context);
    // Without this the second mode could pass on depth left by the first.
    raster::clear_depth(encoder, visibility);
    // Culling has to be recorded before the raster dispatch, which takes its work from the same
    // resources.
    culling::run_view(cull, encoder, scene_group, bindings, SLOT_SEABED, resources, false);
    raster::dispatch(raster, encoder, groups, SLOT_SEABED, resources, visibility);
    render::testing::submit(context, encoder);

    const auto state = render::testing::read_records<culling::CullState>(context, resources.state.get(), 0, 1).at(0);
    // The sum accepts either raster path. It must be 1 in the second pass too, so counts may not
    // carry over between passes.
    EXPECT_EQ(state.sw_count + state.hw_count, 1u) << "mode " << mode;
    EXPECT_EQ(state.triangle_count, 2u);
    const auto depth = render::testing::read_records<float>(context, visibility.depth.get(), 0, 64 * 64);
    const auto ids = render::testing::read_records<std::uint32_t>(context, visibility.ids.get(), 0, 64 * 64);
    // The quad spans screen 21.33 to 42.67 on both axes: pixel centres 21.5 to 42.5.
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        const bool inside = x >= 21 && x <= 42 && y >= 21 && y <= 42;
        // Zero depth means nothing was drawn there. A mismatch ends the test at the first bad
        // pixel.
        ASSERT_EQ(depth[y * 64 + x] != 0.0f, inside) << x << ", " << y << " mode " << mode;
        if (inside) {
          EXPECT_FLOAT_EQ(depth[y * 64 + x], 0.5f);
          // The low seven bits must pick one of the quad's two triangles, 0 or 1.
          EXPECT_LT(ids[y * 64 + x] & 127, 2u);
        }
      }
  }
  EXPECT_THAT(errors.take(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::vg
