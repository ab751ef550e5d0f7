/*
 * Checks the helpers that turn render state into plain lists: offsets, free slots, page scores,
 * load requests, lightning segments and the like. Expected values are small enough to work out by
 * hand, and many cases sit on either side of a limit: the last value accepted, then the first
 * refused. Calls with an index or range out of bounds go through `fatal_message`, which yields the
 * text the failure ends with. The residency tests build a `streaming::Residency`, install pages
 * first and then overwrite its clocks, stamps and scores directly, so the time-based rules are
 * tested without running frames. The pool test is the one that needs a GPU.
 */
#include "tarnwick/render/lightning/lists.h"
#include "tarnwick/render/particles/lists.h"
#include "tarnwick/render/shadow/lists.h"
#include "tarnwick/render/streaming/lists.h"
#include "tarnwick/render/vg/lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "render_gpu_testing.h"
#include "tarnwick/render/streaming/residency.h"

namespace tarnwick::render {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using render::testing::fatal_message;

// Each entry is the total before its own skeleton is added, at three texels a bone: from 6,
// skeleton 1 (10 bones) moves the total to 36, skeleton 0 to 48, skeleton 1 again to 78 and
// skeleton 2 to 81. A repeated skeleton gets its own space, and the total is left ready for the
// next call.
TEST(SkinBoneOffsets, RunningTotalOfThreeTexelsPerBone) {
  const std::vector<std::uint32_t> bones = {4, 10, 1};
  std::uint32_t total = 6;
  EXPECT_THAT(skin::bone_offsets(std::vector<std::uint32_t>{1, 0, 1, 2}, bones, total), ElementsAre(6, 36, 48, 78));
  EXPECT_EQ(total, 81u);
  EXPECT_THAT(skin::bone_offsets({}, bones, total), IsEmpty());
  EXPECT_EQ(fatal_message([&] { skin::bone_offsets(std::vector<std::uint32_t>{3}, bones, total); }), "skeleton 3 of 3");
}

// Bands take consecutive slot ranges from the base: 10 to 12, nothing, then 13 and 14. With the
// highest first, the back of a stack is its lowest free slot.
TEST(ResidencyFreeSlots, StacksHighestFirstWithEmptyBands) {
  std::uint32_t base = 10;
  const auto stacks = residency::free_slot_stacks(std::vector<std::uint32_t>{3, 0, 2}, base);
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_THAT(stacks[0], ElementsAre(12, 11, 10));
  EXPECT_THAT(stacks[1], IsEmpty());
  EXPECT_THAT(stacks[2], ElementsAre(14, 13));
  EXPECT_EQ(base, 15u);

  // A band whose end would pass 32 bits is left empty and the base stays.
  base = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 0x10 is 2^32, so the first band gets nothing. The second still fits, ending at
  // 0xFFFFFFFF, and after it even one more slot would overflow. A refused band does not stop the
  // ones after it.
  const auto edge = residency::free_slot_stacks(std::vector<std::uint32_t>{0x10, 0xF, 1}, base);
  EXPECT_THAT(edge[0], IsEmpty());
  ASSERT_EQ(edge[1].size(), 15u);
  EXPECT_EQ(edge[1].front(), 0xFFFFFFFEu);
  EXPECT_EQ(edge[1].back(), 0xFFFFFFF0u);
  EXPECT_THAT(edge[2], IsEmpty());
  EXPECT_EQ(base, 0xFFFFFFFFu);
}

TEST(ResidencyHeadroom, FreeSlotsLessTheCountNeverBelowZero) {
  const std::vector<std::vector<std::uint32_t>> free = {{1, 2, 3, 4, 5}, {1}, {}, {7, 8, 9}};
  // The bands hold 5, 1, 0 and 3 free slots; less 2 each, the second and third would go negative
  // and must stop at 0 rather than wrap as unsigned values.
  EXPECT_THAT(residency::band_headroom(free, 2, 0, 4), ElementsAre(3, 0, 0, 1));
  // The range is half open: bands 1 and 2, with nothing taken off.
  EXPECT_THAT(residency::band_headroom(free, 0, 1, 3), ElementsAre(1, 0));
  EXPECT_THAT(fatal_message([&] { residency::band_headroom(free, 0, 2, 5); }), ::testing::HasSubstr("outside"));
}

TEST(ResidencyScores, PairsEachPageWithItsScoreInListOrder) {
  const std::vector<std::uint32_t> scores = {5, 0, 9, 2};
  // The score comes first in each pair and the page second, and the order is that of the request,
  // not of the scores.
  EXPECT_THAT(residency::scored_pages({3, 0, 2}, scores),
              ElementsAre(std::pair{2u, 3u}, std::pair{5u, 0u}, std::pair{9u, 2u}));
  EXPECT_EQ(fatal_message([&] { residency::scored_pages({4}, scores); }), "page 4 of 4 scored");
}

TEST(ResidencyWalks, CollectEveryYieldUntilNone) {
  std::vector<std::uint32_t> idle = {8, 3, 5};
  std::size_t at = 0;
  // The walk signals its end by an empty optional, and the element type of the result follows from
  // the optional's, as the pair version below shows.
  const auto pages = residency::collect_walk([&]() -> std::optional<std::uint32_t> {
    if (at == idle.size()) return std::nullopt;
    return idle[at++];
  });
  EXPECT_THAT(pages, ElementsAre(8, 3, 5));
  EXPECT_THAT(residency::collect_walk([]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
                return std::nullopt;
              }),
              IsEmpty());
}

TEST(StreamingClusterRecords, WholeRecordsCopiedOutAndWrongSizesEndTheRun) {
  // Two whole records and 7 bytes over; the tail is dropped without a fault.
  std::vector<std::byte> bytes(48 * 2 + 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
  const auto records = streaming::read_cluster_records(bytes, 48);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::memcmp(records[1].data(), bytes.data() + 48, 48), 0);
  EXPECT_THAT(streaming::read_cluster_records(std::span(bytes).first(47), 48), IsEmpty());
  // With no bytes there is no record to read, so a size of 32 passes here, though the same size
  // ends the run below once there are bytes.
  EXPECT_THAT(streaming::read_cluster_records({}, 32), IsEmpty());
  EXPECT_EQ(fatal_message([&] { streaming::read_cluster_records(bytes, 32); }), "pod_read_unaligned");
  EXPECT_EQ(fatal_message([&] { streaming::read_cluster_records(bytes, 0); }), "pod_read_unaligned");
}

TEST(StreamingTextureEdges, WordsFromTheEndTimesFiveThirdsSaturated) {
  // Layer 0's word is the last one.
  const std::vector<std::uint32_t> words = {0xFFFFFFFFu, 7, 300};
  // The words are read backwards: layer 0 takes 300 x 5 / 3 = 500, layer 1 takes 7 x 5 / 3 = 11.67
  // cut to 11, and layer 2 would pass 32 bits and stays at the largest value.
  EXPECT_THAT(streaming::wanted_texture_edges(words, 0, 3), ElementsAre(500, 11, 0xFFFFFFFFu));
  EXPECT_THAT(streaming::wanted_texture_edges(words, 1, 2), ElementsAre(11));
  EXPECT_THAT(fatal_message([&] { streaming::wanted_texture_edges(words, 2, 4); }), ::testing::HasSubstr("outside"));
}

TEST(LightningGenerator, XorshiftStepAndUnitValue) {
  lightning::Xorshift64Star g{1};
  const float u = g.next_unit();
  std::uint64_t x = 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // The stored state is the shifted value before the multiplication; the product serves only for
  // the returned number.
  EXPECT_EQ(g.state, x);
  // From state 1 the first right shift adds nothing, the left shift gives 2^25 + 1, and the last
  // shift again adds nothing.
  EXPECT_EQ(x, 0x2000001ull ^ (0x2000001ull >> 27));
  // The top 24 bits of the product over 2^24. A float holds 24 bits exactly, so the largest result
  // stays below 1 instead of rounding up to it.
  EXPECT_FLOAT_EQ(u, static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 40) / 16777216.0f);
  for (int i = 0; i < 1000; ++i) {
    const float v = g.next_unit();
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

TEST(LightningSegments, TheFirstSegmentsUpToTheLimitWithWidthAndBrightnessInW) {
  const std::vector<lightning::BoltSegment> bolt = {
      {{0, 300, 0}, {1, 290, 2}, 3.0f, 1.0f},
      {{1, 290, 2}, {-1, 280, 3}, 1.5f, 0.45f},
      {{-1, 280, 3}, {0, 270, 5}, 3.0f, 0.9f},
  };
  // The width travels in w of the start point and the brightness in w of the end point. The limit
  // cuts the list from the back, and a limit above the count adds nothing.
  const auto records = lightning::segment_records(bolt, 2);
  EXPECT_THAT(records, ElementsAre(lightning::Segment{{0, 300, 0, 3.0f}, {1, 290, 2, 1.0f}},
                                   lightning::Segment{{1, 290, 2, 1.5f}, {-1, 280, 3, 0.45f}}));
  EXPECT_EQ(lightning::segment_records(bolt, 384).size(), 3u);
  EXPECT_THAT(lightning::segment_records(bolt, 0), IsEmpty());
}

TEST(LightningTimes, StrokesAndFlickersConsumeTheGeneratorInOrder) {
  lightning::Xorshift64Star g{0x9E3779B97F4A7C15ull};
  // The copy replays the same draws by hand. Each draw is its own statement because the order
  // decides which number becomes a gap and which a strength.
  lightning::Xorshift64Star copy = g;
  float t = 0.0f;
  const auto strokes = lightning::stroke_times(t, g, 0, 3);
  ASSERT_EQ(strokes.size(), 3u);
  const float g1 = 0.03f + 0.06f * copy.next_unit();
  const float s1 = 0.4f + 0.49999997f * copy.next_unit();
  const float g2 = 0.03f + 0.06f * copy.next_unit();
  const float s2 = 0.4f + 0.49999997f * copy.next_unit();
  // The last stroke still draws the gap after it, which moves `t` on, but no strength for a stroke
  // that will not come: five draws for three strokes. One draw more or less would shift everything
  // that follows, which the state comparison below catches.
  const float g3 = 0.03f + 0.06f * copy.next_unit();
  EXPECT_EQ(strokes[0], (lightning::TimedStrength{0.0f, 1.0f}));
  EXPECT_EQ(strokes[1], (lightning::TimedStrength{g1, s1}));
  EXPECT_EQ(strokes[2], (lightning::TimedStrength{g1 + g2, s2}));
  EXPECT_FLOAT_EQ(t, g1 + g2 + g3);
  EXPECT_EQ(g.state, copy.state);
  for (const auto& s : strokes) EXPECT_LE(s.strength, 1.0f);

  float f = 2.0f;
  // The generator goes on from where the strokes left it. Each flicker draws its strength first,
  // then the gap to the next one.
  const auto flickers = lightning::flicker_times(f, g, 5, 7);
  ASSERT_EQ(flickers.size(), 2u);
  const float u1 = copy.next_unit();
  const float u2 = copy.next_unit();
  EXPECT_EQ(flickers[0], (lightning::TimedStrength{2.0f, 0.5f + 0.5f * u1}));
  EXPECT_FLOAT_EQ(flickers[1].time, 2.0f + 0.08f + 0.17f * u2);
  // The second flicker's strength, drawn only to keep the copy in step.
  copy.next_unit();
  const float u4 = copy.next_unit();
  EXPECT_FLOAT_EQ(f, flickers[1].time + 0.08f + 0.17f * u4);
}

TEST(ParticleEffectSlots, LiveSlotsByListAndByRange) {
  std::array<std::uint8_t, particles::EFFECT_SLOTS> states{};
  states[2] = 1;
  states[5] = 1;
  states[6] = 2;
  states[63] = 1;
  // State 1 alone counts as live: slot 6 is in state 2 and slot 3 in state 0, so both drop out.
  // The list version keeps the caller's order, while the range version goes by slot.
  EXPECT_THAT(particles::drawn_effects(std::vector<std::uint32_t>{63, 6, 2, 3}, states), ElementsAre(63, 2));
  EXPECT_THAT(particles::live_effects(states, 0, 64), ElementsAre(2, 5, 63));
  EXPECT_THAT(particles::live_effects(states, 3, 6), ElementsAre(5));
  EXPECT_EQ(fatal_message([&] { particles::drawn_effects(std::vector<std::uint32_t>{64}, states); }),
            "effect slot 64 of 64");
}

TEST(ShadowCascades, EntriesOfTheFlaggedCascadesInTheRange) {
  const std::array<glm::vec4, 4> entries = {glm::vec4(0, 0, 0, 1), glm::vec4(1, 0, 0, 2), glm::vec4(2, 0, 0, 3),
                                            glm::vec4(3, 0, 0, 4)};
  EXPECT_THAT(shadow::cascades_to_draw({0, 1, 0, 1}, 0, 4, entries), ElementsAre(entries[1], entries[3]));
  // Cascade 3 is flagged but the range ends before it, and cascade 2 is not flagged.
  EXPECT_THAT(shadow::cascades_to_draw({0, 1, 0, 1}, 2, 3, entries), IsEmpty());
  EXPECT_THAT(shadow::cascades_to_draw({0, 0, 0, 0}, 0, 4, entries), IsEmpty());
}

TEST(ScenePools, OneSparePoolPerBandOfAtLeastOneSlot) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const std::vector<std::uint32_t> slots = {9, 9, 9, 0, 2, 0, 0, 0};
  // Bands 3 and 4, the end excluded. Band 3 has 0 slots and still gets a pool of one slot, 131,072
  // bytes; band 4 gets two.
  const auto pools = scene::spare_pools(context, slots, 3, 5);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(wgpuBufferGetSize(pools[0].get()), 131'072u);
  EXPECT_EQ(wgpuBufferGetSize(pools[1].get()), 2u * 131'072u);
  EXPECT_EQ(wgpuBufferGetUsage(pools[0].get()), WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  const std::vector<std::uint32_t> nine(9, 1);
  EXPECT_EQ(fatal_message([&] { scene::spare_pools(context, nine, 3, 9); }), "spare band 8 past the last of 8 bands");
  EXPECT_THAT(errors.take(), IsEmpty());
}

// Three pages in one band (idle after 30 ticks): page 0 pinned, page 1 the
// page looked at, page 2 depending on page 1. Pages 0 and 1 are installed.
streaming::Residency three_pages() {
  const std::vector<std::vector<std::uint32_t>> deps = {{}, {}, {1}};
  const std::vector<std::uint8_t> homes = {0, 0, 0};
  const std::vector<std::uint32_t> capacities = {3};
  // The 1 is the number of pinned pages, counted from page 0. Page 2 has a place in the band but
  // stays uninstalled, so its dependency on page 1 holds nothing back until a test installs it.
  auto r = streaming::Residency::create(deps, 1, homes, capacities);
  if (!r) ADD_FAILURE() << r.error();
  r->assign_slot(0);
  r->assign_slot(1);
  // One kept view whose clock stands at 500.
  r->view_clocks = {{500, 0}};
  r->view_requested.assign(3, 0);
  return std::move(*r);
}

TEST(ResidencyCandidates, PinnedIdleAndDependedOnPagesAreSkippedAndScoresDoubledAgainstTheWant) {
  constexpr std::uint32_t tick = 1000;  // window 8
  constexpr std::uint32_t top = UINT32_MAX;
  // The defaults describe a page used 10 ticks ago with no requests, wanted by the strongest page
  // possible, so each case below sets just what it is about.
  struct Case {
    std::string what;
    std::uint32_t last_use = 990;
    // The first count belongs to the window stamped in `window`, the second to the one before it.
    // A stamp one window old therefore leaves only the first count in use.
    streaming::ScorePair counts{};
    std::uint32_t window = 0;
    // A peak score and the kept clock at which it was reached. It counts up to 3600 clock ticks
    // later, and only raises the score.
    streaming::KeptScore kept{};
    std::uint32_t kept_clock = 0;
    std::uint32_t view_stamp = 0;  // kept view 0's clock + 1 when it asked
    bool dependent = false;
    std::uint32_t wanted = top;
    std::optional<std::uint32_t> score;  // page 1's, when yielded
  };
  // A page is yielded when twice its score is no more than the want: 9 gives way to 18 but not to
  // 17. The doubling saturates, so 2^31 counts as 2^32 - 1 and gives way only to the strongest
  // want. Ages are unsigned differences: from 2^32 - 51 to 100 is 151 ticks, well within 3600.
  const std::vector<Case> cases = {
      {.what = "no requests: at least 1", .wanted = 2, .score = 1},
      {.what = "no requests against 1", .wanted = 1, .score = std::nullopt},
      {.what = "this window: the larger count", .counts = {5, 9}, .window = 8, .wanted = 18, .score = 9},
      {.what = "this window, wanted below twice", .counts = {5, 9}, .window = 8, .wanted = 17, .score = std::nullopt},
      {.what = "window before: its count", .counts = {5, 9}, .window = 7, .wanted = 10, .score = 5},
      {.what = "earlier: nothing", .counts = {50, 60}, .window = 6, .score = 1},
      {.what = "kept peak 3600 old", .counts = {5, 0}, .window = 8, .kept = {40, 1400}, .kept_clock = 5000,
       .score = 40},
      {.what = "kept peak 3601 old", .counts = {5, 0}, .window = 8, .kept = {40, 1399}, .kept_clock = 5000,
       .score = 5},
      {.what = "kept clock wrapped", .kept = {40, top - 50}, .kept_clock = 100, .score = 40},
      {.what = "a weaker peak lowers nothing", .counts = {30, 0}, .window = 8, .kept = {4, 0}, .score = 30},
      {.what = "not idle after 30 ticks", .last_use = 970, .score = 1},
      {.what = "idle after 31 ticks", .last_use = 969, .score = std::nullopt},
      {.what = "idle but kept 240 clock ticks ago", .last_use = 0, .view_stamp = 261, .score = 1},
      {.what = "idle and kept 241 clock ticks ago", .last_use = 0, .view_stamp = 260, .score = std::nullopt},
      {.what = "an installed page depends on it", .dependent = true, .score = std::nullopt},
      {.what = "2^31 - 1 against 2^32 - 2", .counts = {0x7fffffff, 0}, .window = 8, .wanted = top - 1,
       .score = 0x7fffffff},
      {.what = "2^31 against 2^32 - 2", .counts = {0x80000000, 0}, .window = 8, .wanted = top - 1, .score = std::nullopt},
      {.what = "2^31 against the strongest", .counts = {0x80000000, 0}, .window = 8, .score = 0x80000000},
  };
  for (const Case& c : cases) {
    streaming::Residency r = three_pages();
    r.last_use[1] = c.last_use;
    r.request_score[1] = c.counts;
    r.request_window[1] = c.window;
    r.kept_score[1] = c.kept;
    r.kept_clock = c.kept_clock;
    r.view_requested[1] = c.view_stamp;
    if (c.dependent) {
      // Even an idle dependent keeps page 1 in place, as long as it is installed.
      r.assign_slot(2);
      r.last_use[2] = 0;  // idle: not a candidate itself
    }
    // The pinned page is never offered, however weak.
    r.last_use[0] = tick;
    const auto candidates = residency::collect_candidates(r, tick, c.wanted);
    if (c.score) {
      EXPECT_THAT(candidates, ElementsAre(std::pair{*c.score, 1u})) << c.what;
    } else {
      EXPECT_THAT(candidates, IsEmpty()) << c.what;
    }
  }
}

TEST(ResidencyCandidates, TheWalkYieldsInPageOrderOneAtATime) {
  const std::vector<std::vector<std::uint32_t>> deps(6);
  const std::vector<std::uint8_t> homes(6, 0);
  const std::vector<std::uint32_t> capacities = {6};
  // Pages 0 and 1 are pinned. Their scores are the weakest of all, so the walk would yield them
  // first if it looked only at scores.
  auto made = streaming::Residency::create(deps, 2, homes, capacities);
  ASSERT_TRUE(made);
  streaming::Residency& r = *made;
  for (std::uint32_t p : {0u, 1u, 2u, 3u, 4u, 5u}) {
    r.assign_slot(p);
    r.last_use[p] = 100;
    r.request_window[p] = 0;
    r.request_score[p] = {p * 10, 0};
  }
  // Its score of 40 doubled is just 80 and would pass, so idleness alone keeps it out.
  r.last_use[4] = 0;  // idle at tick 100
  residency::DisplaceableWalk walk = residency::displaceable_walk(r, 100, 80);
  EXPECT_EQ(residency::next_displaceable_page(walk), (std::pair{20u, 2u}));
  EXPECT_EQ(residency::next_displaceable_page(walk), (std::pair{30u, 3u}));
  // Page 4 is idle; page 5 (score 50) is too strong for 80.
  EXPECT_EQ(residency::next_displaceable_page(walk), std::nullopt);
  // A finished walk stays finished when asked again.
  EXPECT_EQ(residency::next_displaceable_page(walk), std::nullopt);
  // At a want of 100 the score of 50 fits exactly, so page 5 now joins.
  EXPECT_THAT(residency::collect_candidates(r, 100, 100), ElementsAre(std::pair{20u, 2u}, std::pair{30u, 3u},
                                                                      std::pair{50u, 5u}));
}

TEST(ResidencyIdlePages, ArrivalsUnusedForMoreThan120TicksAndNotRecentlyKept) {
  const std::vector<std::vector<std::uint32_t>> deps(6);
  const std::vector<std::uint8_t> homes(6, 0);
  const std::vector<std::uint32_t> capacities = {6};
  auto made = streaming::Residency::create(deps, 0, homes, capacities);
  ASSERT_TRUE(made);
  streaming::Residency& r = *made;
  r.assign_slot(0);  // installed and idle: not an arrival
  r.view_clocks = {{500, 0}};
  r.view_requested.assign(6, 0);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> last_uses = {
      {1, 880}, {2, 879}, {3, 0}, {4, 1005}, {5, 0}};
  for (const auto& [page, last_use] : last_uses) {
    // The state and the set of arrived pages are written together, since both record that a page
    // has arrived.
    r.pages[page].state = streaming::PageState::Arrived;
    r.arrived_pages.insert(page);
    r.last_use[page] = last_use;
  }
  r.view_requested[3] = 261;  // kept view 0 asked 240 of its ticks ago
  // 120 ticks unused is not yet stale; a use after the tick counts as now.
  EXPECT_THAT(residency::idle_pages(r, 1000), ElementsAre(2u, 5u));
  // One clock tick earlier makes the request 241 ticks old, past the 240 for which a kept view
  // holds a page.
  r.view_requested[3] = 260;
  EXPECT_THAT(residency::idle_pages(r, 1000), ElementsAre(2u, 3u, 5u));
  // At tick 100 pages 3 and 5 have been unused for only 100 ticks, and the others were last used
  // later than that.
  EXPECT_THAT(residency::idle_pages(r, 100), IsEmpty());
}

TEST(TextureCollectors, WantedLayersOfARange) {
  std::vector<textures::TextureLayerState> layers(5);
  layers[1].wanted = 5;
  layers[3].wanted = 7;
  layers[4].wanted = 1;
  // A layer counts when it wants at least one level; layer 4 does, but lies at the excluded end.
  EXPECT_THAT(textures::indices_with_levels(layers, 1, 4), ElementsAre(1u, 3u));
  EXPECT_THAT(textures::indices_with_levels(layers, 0, 1), IsEmpty());
  EXPECT_EQ(fatal_message([&] { textures::indices_with_levels(layers, 2, 6); }),
            "texture layer range 2..6 outside 0..5");
}

TEST(TextureCollectors, LoadRequestsForChosenLevelsInsideTheTable) {
  // Six textures of four streamed levels each.
  std::vector<streaming::ByteRange> ranges;
  for (std::uint64_t i = 0; i < 24; ++i) ranges.push_back({1000 + 100 * i, 1000 + 100 * i + 64});
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> chosen = {{5, 2}, {6, 0}, {0, 3}, {5, 4}};
  // An entry's place is texture x 4 + level: 22 for (5, 2) and 3 for (0, 3), while (6, 0) and (5,
  // 4) both give 24, one past the end. Those are skipped without a fault and the rest keep their
  // order.
  const auto requests = textures::load_requests(chosen, 4, ranges);
  // The key holds the top bit, the texture shifted up by 8 bits and the level: texture 5, level 2
  // gives 0x80000502. The two numbers before it are the start and end of the byte range, not a
  // length.
  const auto level = [](std::uint64_t at, std::uint32_t key) {
    return streaming::LoadRequest{std::nullopt, 1000 + 100 * at, 1000 + 100 * at + 64, key, false};
  };
  // Texture 6 and level 4 of texture 5 lie past the table.
  EXPECT_THAT(requests, ElementsAre(level(22, 0x80000502u), level(3, 0x80000003u)));
  // An index past 32 bits does not wrap round into the table.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> far = {{0x40000000u, 1}};
  // 0x40000000 x 4 + 1 is 2^32 + 1, which in 32 bits would become 1 and load a level of texture 0.
  EXPECT_THAT(textures::load_requests(far, 4, ranges), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
