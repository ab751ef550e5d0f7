#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

namespace tarnwick::render::streaming {
namespace {

using render::testing::context_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------ host rules

TEST(FeedbackLayout, WordsHoldPagesTwoBitSetsAndLayersInAtLeastSixteenBytes) {
  struct Case {
    std::uint32_t pages, layers;
    std::uint32_t words;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {{1, 0, 3, 16}, {64, 2, 70, 280}, {0, 0, 0, 16},
                                   {33, 0, 37, 148}, {2, 0, 4, 16}, {2, 1, 5, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(feedback::word_count(c.pages, c.layers), c.words) << c.pages << " " << c.layers;
    EXPECT_EQ(feedback::buffer_bytes(c.words), c.bytes) << c.words;
  }
}

TEST(LoadKeys, PagesAreTheirNumberAndTextureLevelsCarryBitThirtyOne) {
  EXPECT_FALSE(is_texture_key(5));
  EXPECT_EQ(texture_level_key(3, 2), 0x80000302u);
  EXPECT_TRUE(is_texture_key(0x80000302u));
  EXPECT_EQ(key_texture(0x80000302u), 3u);
  EXPECT_EQ(key_level(0x80000302u), 2u);
  EXPECT_EQ(key_texture(texture_level_key(0x7FFFFF, 255)), 0x7FFFFFu);
  EXPECT_EQ(key_level(texture_level_key(0x7FFFFF, 255)), 255u);
}

// Pages without dependencies in one band of `slots` slots.
Residency free_pages(std::uint32_t pages, std::uint32_t slots) {
  const std::vector<std::vector<std::uint32_t>> dependencies(pages);
  const std::vector<std::uint8_t> homes(pages, 0);
  const std::vector<std::uint32_t> capacity = {slots};
  auto r = Residency::create(dependencies, 0, homes, capacity);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(*r);
}

TEST(LoadPlanning, WantedPagesLoadStrongestFirstWithinFlightAndRoom) {
  struct Case {
    std::string name;
    std::uint32_t slots, in_flight, arrived, budget;
    std::vector<std::uint32_t> loads;
  };
  // Words: page 1 weakest, 2 and 4 equal and strongest, 3 only kept, 0 unseen.
  const std::vector<std::uint32_t> words = {0, 2, 90, 1, 90, 40};
  const std::vector<Case> cases = {
      {"all that are wanted", 8, 0, 0, 256, {2, 4, 5, 1}},
      {"the budget counts loads in flight", 8, 1, 0, 3, {2, 4}},
      {"the band's room counts loads and arrivals", 4, 1, 1, 256, {2, 4}},
      {"nothing while the budget's worth waits to install", 8, 0, 2, 2, {}},
  };
  for (const Case& c : cases) {
    Residency r = free_pages(9, c.slots);
    // Pages 6 on stand for loads already in flight and arrived.
    for (std::uint32_t i = 0; i < c.in_flight; ++i) {
      r.pages[6 + i].state = PageState::Loading;
      ++r.loading[0];
      ++r.loads_in_flight;
    }
    for (std::uint32_t i = 0; i < c.arrived; ++i) {
      r.pages[8 - i].state = PageState::Arrived;
      r.arrived_pages.insert(8 - i);
    }
    const std::vector<std::uint32_t> planned = r.plan_with_requests(10, words, {}, c.budget);
    EXPECT_EQ(planned, c.loads) << c.name;
    for (std::uint32_t p : planned) EXPECT_EQ(r.pages[p].state, PageState::Loading) << c.name;
    EXPECT_EQ(r.loads_in_flight, c.in_flight + planned.size()) << c.name;
  }
  // What found no room is planned later, without new words.
  Residency r = free_pages(9, 1);
  EXPECT_THAT(r.plan_with_requests(10, words, {}, 256), ElementsAre(2));
  r.arrived(2);
  r.assign_slot(2);
  r.evict(2);
  r.free_slots[0].push_back(0);
  EXPECT_THAT(r.plan_loads(256), ElementsAre(4));
}

// ------------------------------------------------------------ scenes

// Quads on a diagonal, each its own mesh and page: the first `pinned` held in
// the index, the rest stored after it; `far_away` of them at the end lie far
// outside the test view.
asset::SceneFile quads(std::uint32_t count, std::uint32_t pinned, std::uint32_t far_away = 0) {
  asset::SceneFile file;
  const auto material = asset::testing::add_material(file);
  for (std::uint32_t q = 0; q < count; ++q) {
    const auto at = static_cast<std::uint16_t>(q + far_away >= count ? 2000 + q * 80 : q * 80);
    asset::testing::add_instance(file, asset::testing::add_mesh(file, asset::testing::quad_mesh(at), q < pinned),
                                 material);
  }
  return file;
}

TEST(LoadRequests, PlannedPagesBecomeRequestsForTheirDeflateBlocks) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneFile file = quads(4, 1);
  asset::testing::write_scene(file);
  const auto& x = file.index;
  auto opened = Streaming::open(context, x, 4);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;

  // Without words, nothing is asked for.
  EXPECT_THAT(s.take_requests(PUMP_LOADS), IsEmpty());
  s.requests_awaiting_take = std::vector<std::uint32_t>{0, 5, 9, 2, 0, 0, 0};
  const std::vector<LoadRequest> requests = s.take_requests(PUMP_LOADS);
  EXPECT_FALSE(s.requests_awaiting_take.has_value());
  ASSERT_EQ(requests.size(), 3u);
  const std::uint32_t order[] = {2, 1, 3};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::uint32_t page = order[i];
    LoadRequest want;
    want.file_start = x.data_start + x.pages[page].block_offset;
    want.file_end = want.file_start + x.pages[page].block_length;
    want.key = page;
    want.is_page = true;
    EXPECT_EQ(requests[i], want) << i;
    EXPECT_EQ(s.residency.pages[page].state, PageState::Loading);
  }
  EXPECT_EQ(s.stats().on_the_way, 3u);
  // A texture level without texture streaming is dropped.
  EXPECT_FALSE(s.receive_page(texture_level_key(0, 1), std::vector<std::uint8_t>(64)));
}

TEST(LoadRequests, WithBandsWordsAreTakenEveryThirdStreamingFrame) {
  TARNWICK_REQUIRE_GPU(gpu);
  const gpu::GpuContext context = context_of(gpu);
  asset::SceneFile file = quads(4, 0);
  asset::testing::write_scene(file);
  regions::RegionPlan plan;
  plan.sizes = {4, 1, 1};
  plan.cluster_chunk = 4;
  auto opened = Streaming::open(context, file.index, 4, plan);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Streaming& s = *opened;
  const std::vector<std::uint32_t> words = {7, 0, 0, 0};
  struct Step {
    std::uint32_t frame;
    bool taken;
  };
  // The last request frame starts at 0.
  for (const Step& step : {Step{0, false}, Step{2, false}, Step{3, true}, Step{4, false}, Step{6, true}}) {
    s.frame_counter = step.frame;
    s.requests_awaiting_take = words;
    const auto requests = s.take_requests(PUMP_LOADS);
    EXPECT_EQ(!s.requests_awaiting_take.has_value(), step.taken) << "frame " << step.frame;
    EXPECT_EQ(requests.size(), step.frame == 3 ? 1u : 0u) << "frame " << step.frame;
  }
  EXPECT_EQ(s.last_request_frame, 6u);
}

// ------------------------------------------------------------ on the GPU

TEST(FeedbackOnGpu, NoCopyWhileAMappingIsPendingAndTheWordsArriveAfterIt) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  feedback::PageRequests requests(context, 3);  // one page: 3 words in 16 bytes
  ASSERT_EQ(requests.size, 16u);
  const std::vector<std::uint32_t> words = {58, 1, 2, 0};
  wgpuQueueWriteBuffer(context.queue.get(), requests.buffer.get(), 0, words.data(), 16);

  const auto frame = [&] {
    const auto encoder = render::testing::encoder(context);
    const bool copied = feedback::read_back(requests, encoder);
    render::testing::submit(context, encoder);
    feedback::request_map(requests);
    return copied;
  };
  EXPECT_TRUE(frame());
  // The mapping waits for the device to be polled: no new copy, nothing read.
  EXPECT_FALSE(frame());
  EXPECT_FALSE(requests.latest_words.has_value());
  ASSERT_TRUE(render::testing::poll_until(context, [&] { return requests.readback.slot().ready.load(); }));
  EXPECT_TRUE(frame());
  ASSERT_TRUE(requests.latest_words.has_value());
  EXPECT_EQ(*requests.latest_words, words);
  EXPECT_THAT(errors.take(), IsEmpty());
}

// The renderer's frame for one view over a streamed scene: the pump (results
// in, requests out), Streaming::update, the feedback cleared when asked, the
// cull and rasterisation, the read-back after the passes and its mapping
// after the submission.
class StreamedView {
 public:
  StreamedView(const gpu::GpuContext& context, const asset::SceneFile& file, std::span<const std::uint8_t> bytes)
      : context_(context), file_(file), bytes_(bytes.begin(), bytes.end()) {
    const auto& x = file.index;
    const auto pages = static_cast<std::uint32_t>(x.pages.size());
    scene_ = scene::upload(context, x, pages);
    auto opened = Streaming::open(context, x, pages);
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

  // One frame; gives the requests the pump started.
  std::vector<LoadRequest> frame() {
    Streaming& s = *streaming_;
    for (const LoadRequest& r : loads_) deliver(r);
    loads_.clear();
    std::vector<LoadRequest> started = s.take_requests(PUMP_LOADS);
    loads_ = started;
    s.update(context_, scene_, 1.0f / 60);

    // x and z from -0.03 to 0.31 over 64 pixels, seen from above.
    const float span = 0.34f, k = 2.0f / span;
    glm::mat4 m(0.0f);
    m[0] = {k, 0, 0, 0};
    m[1] = {0, 0, -1, 0};
    m[2] = {0, -k, 0, 0};
    m[3] = {0.03f * k - 1.0f, 1.0f - 0.03f * k, 0.5f, 1};
    slots_.write(context_.queue, vg::SLOT_SEABED, vg::PassView::ortho(m, {0.15f, 1, 0.15f}, 64, 64, 64.0f / span, 1.0f));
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

TEST(FeedbackOnGpu, ViewsAskForTheirPagesWhichLoadInstallAndDraw) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = context_of(gpu);
  // Page 0 pinned; 1 and 2 stored, in view; 3 stored, far out of view.
  asset::SceneFile file = quads(4, 1, 1);
  const asset::Bytes bytes = asset::testing::write_scene(file);
  StreamedView view(context, file, bytes);
  Streaming& s = view.streaming();

  // Frame 0's words are read back after frame 1, handed on in frame 2 and
  // planned with by frame 3's pump; meanwhile only the pinned quad draws.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_THAT(view.frame(), IsEmpty()) << frame;
    EXPECT_EQ(view.drawn(), (std::set<std::uint32_t>{0})) << frame;
  }
  ASSERT_TRUE(s.requests_awaiting_take.has_value());
  const std::vector<std::uint32_t> words = *s.requests_awaiting_take;
  ASSERT_EQ(words.size(), feedback::word_count(4, 0));
  EXPECT_GE(words[0], vg::culling::REQUEST_LOWEST_LOAD);  // drawn, so reached
  EXPECT_GE(words[1], vg::culling::REQUEST_LOWEST_LOAD);
  EXPECT_EQ(words[1], words[2]);  // equal quads at equal distance
  EXPECT_EQ(words[3], 0u);        // out of view
  // An orthographic view of static instances is kept from frame to frame: it
  // sets the bits of the pages it reached in the first set, none in the GI set.
  EXPECT_THAT(std::vector<std::uint32_t>(words.begin() + 4, words.end()), ElementsAre(0b111, 0));

  std::vector<std::uint32_t> asked;
  for (const LoadRequest& r : view.frame()) asked.push_back(r.key);
  EXPECT_THAT(asked, ElementsAre(1, 2));
  // The next pump hands the loader's bytes in; that frame's update installs them.
  EXPECT_THAT(view.frame(), IsEmpty());
  EXPECT_EQ(s.stats().pages_installed, 3u);
  EXPECT_EQ(s.residency.pages[3].state, PageState::Absent);
  EXPECT_EQ(view.drawn(), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render::streaming
