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
#include "streaming_testing.h"
#include "vg_testing.h"

namespace tarnwick::render::streaming {
namespace {

using testing::quads;
using testing::StreamedView;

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
