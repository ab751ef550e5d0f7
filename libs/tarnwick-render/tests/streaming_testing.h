#pragma once
// A streamed scene seen by one view, frame by frame as the renderer runs it,
// and the small scenes of quads the streaming tests show through it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/asset/paged.h"
#include "tarnwick/asset/testing/writer.h"
#include "tarnwick/render/streaming/feedback.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "vg_testing.h"

namespace tarnwick::render::streaming::testing {

// Quads on a diagonal, each its own mesh and page: the first `pinned` held in
// the index, the rest stored after it; `far_away` of them at the end lie far
// outside the test view.
inline asset::SceneFile quads(std::uint32_t count, std::uint32_t pinned, std::uint32_t far_away = 0) {
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file);
  for (std::uint32_t q = 0; q < count; ++q) {
    const auto at = static_cast<std::uint16_t>(q + far_away >= count ? 2000 + q * 80 : q * 80);
    asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh(at), q < pinned),
                                 material);
  }
  return file;
}

// The renderer's frame for one view over a streamed scene: the pump (results
// in, requests out), Streaming::update, the feedback cleared when asked, the
// cull and rasterisation, the read-back after the passes and its mapping
// after the submission.
class StreamedView {
 public:
  // A pool of `slots` slots, or as many as the scene has pages when 0.
  StreamedView(const gpu::GpuContext& context, const asset::SceneFile& file, std::span<const std::uint8_t> bytes,
               std::uint32_t slots = 0)
      : context_(context), file_(file), bytes_(bytes.begin(), bytes.end()) {
    const auto& x = file.index;
    const auto pages = static_cast<std::uint32_t>(x.pages.size());
    const std::uint32_t pool = slots == 0 ? pages : slots;
    scene_ = scene::upload(context, x, pool);
    auto opened = Streaming::open(context, x, pool);
    if (!opened) ADD_FAILURE() << opened.error();
    streaming_.emplace(std::move(*opened));
    streaming_->install_at_open(context, scene_, x.inline_page_count, [&](std::uint32_t p) {
      const auto b = asset::paged::page_bytes(x, p);
      return asset::Bytes(b.begin(), b.end());
    });
    bones_ = gpu::storage_texture(context, "bones", 1, 1, WGPUTextureFormat_RGBA32Float);
    lists_ = gpu::storage_texture(context, "bone lists", 1, 1, WGPUTextureFormat_RGBA32Uint);
    no_hzb_ = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
    bindings_ = vg::scene_bindings(scene_, bones_.view.get(), lists_.view.get());
    cull_ = vg::culling::build(context, false, false);
    raster_ = vg::raster::build(context, false, false, false);
    slots_ = vg::ViewSlots(context, pages);
    resources_ = vg::culling::create_stats(context, cull_, "aux cull", {256, 64, 0}, streaming_->feedback.buffer);
    visibility_ = vg::raster::visibility_targets(context, raster_, 64, 64);
    scene_group_ = vg::culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, no_hzb_.view);
    raster_groups_ = vg::raster::bind_groups(raster_, context, slots_.buffer(), bindings_, resources_);
  }

  Streaming& streaming() { return *streaming_; }

  // One frame of `dt` seconds, the view moved `origin` along the diagonal;
  // gives the requests the pump started.
  std::vector<LoadRequest> frame(float dt = 1.0f / 60, float origin = 0.0f) {
    Streaming& s = *streaming_;
    for (const LoadRequest& r : loads_) deliver(r);
    loads_.clear();
    std::vector<LoadRequest> started = s.take_requests(PUMP_LOADS);
    loads_ = started;
    s.update(context_, scene_, dt);

    // x and z from origin - 0.03 to origin + 0.31 over 64 pixels, seen from above.
    const float span = 0.34f, k = 2.0f / span;
    glm::mat4 m(0.0f);
    m[0] = {k, 0, 0, 0};
    m[1] = {0, 0, -1, 0};
    m[2] = {0, -k, 0, 0};
    m[3] = {(0.03f - origin) * k - 1.0f, 1.0f - (0.03f - origin) * k, 0.5f, 1};
    slots_.write(context_.queue, vg::SLOT_SEABED,
                 vg::PassView::ortho(m, {0.15f + origin, 1, 0.15f + origin}, 64, 64, 64.0f / span, 1.0f));
    const auto encoder = render::testing::encoder(context_);
    if (s.clear_requests) {
      feedback::clear(s.feedback, encoder);
      s.clear_requests = false;
    }
    vg::raster::clear_depth(encoder, visibility_);
    vg::culling::run_view(cull_, encoder, scene_group_, bindings_, vg::SLOT_SEABED, resources_, false);
    vg::raster::dispatch(raster_, encoder, raster_groups_, vg::SLOT_SEABED, resources_, visibility_);
    if (!s.requests_awaiting_take) s.clear_requests = feedback::read_back(s.feedback, encoder);
    render::testing::submit(context_, encoder);
    const bool copied = s.feedback.readback.slot().copied;
    feedback::request_map(s.feedback);
    if (copied) {
      EXPECT_TRUE(render::testing::poll_until(context_, [&] { return s.feedback.readback.slot().ready.load(); }));
    }
    return started;
  }

  // The instances drawn in the last frame.
  std::set<std::uint32_t> drawn() const {
    const auto depth = render::testing::read_records<std::uint32_t>(context_, visibility_.depth.get(), 0, 64 * 64);
    const auto ids = render::testing::read_records<std::uint32_t>(context_, visibility_.ids.get(), 0, 64 * 64);
    const auto listed = render::testing::read_records<vg::VisibleCluster>(context_, resources_.visible.get(), 0, 64);
    std::set<std::uint32_t> out;
    for (std::size_t i = 0; i < depth.size(); ++i)
      if (depth[i] != 0) out.insert(listed.at(ids[i] >> 7).instance);
    return out;
  }

 private:
  // The loader's part: the request's bytes of the written file, inflated.
  void deliver(const LoadRequest& r) {
    ASSERT_TRUE(r.is_page);
    ASSERT_LE(r.file_end, bytes_.size());
    const auto block = std::span(bytes_).subspan(r.file_start, r.file_end - r.file_start);
    const auto inflated = asset::file::inflate(block, vg::SLOT_BYTES);
    ASSERT_TRUE(inflated.has_value());
    EXPECT_TRUE(streaming_->receive_page(r.key, *inflated));
  }

  gpu::GpuContext context_;
  const asset::SceneFile& file_;
  std::vector<std::uint8_t> bytes_;
  scene::GpuScene scene_;
  std::optional<Streaming> streaming_;
  gpu::TextureTarget bones_, lists_, no_hzb_;
  vg::SceneBindings bindings_;
  vg::culling::CullPipelines cull_;
  vg::raster::RasterPipelines raster_;
  vg::ViewSlots slots_;
  vg::culling::CullResources resources_;
  vg::raster::VisibilityBuffer visibility_;
  webgpu::BindGroup scene_group_;
  vg::raster::RasterBindGroups raster_groups_;
  std::vector<LoadRequest> loads_;
};

}  // namespace tarnwick::render::streaming::testing
