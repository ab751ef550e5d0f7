#include "tarnwick/render/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "render_gpu_testing.h"

namespace tarnwick::render {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using render::testing::fatal_message;

TEST(SkinBoneOffsets, RunningTotalOfThreeTexelsPerBone) {
  const std::vector<std::uint32_t> bones = {4, 10, 1};
  std::uint32_t total = 6;
  EXPECT_THAT(skin::bone_offsets(std::vector<std::uint32_t>{1, 0, 1, 2}, bones, total), ElementsAre(6, 36, 48, 78));
  EXPECT_EQ(total, 81u);
  EXPECT_THAT(skin::bone_offsets({}, bones, total), IsEmpty());
  EXPECT_EQ(fatal_message([&] { skin::bone_offsets(std::vector<std::uint32_t>{3}, bones, total); }), "skeleton 3 of 3");
}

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
  EXPECT_THAT(residency::band_headroom(free, 2, 0, 4), ElementsAre(3, 0, 0, 1));
  EXPECT_THAT(residency::band_headroom(free, 0, 1, 3), ElementsAre(1, 0));
  EXPECT_THAT(fatal_message([&] { residency::band_headroom(free, 0, 2, 5); }), ::testing::HasSubstr("outside"));
}

TEST(ResidencyScores, PairsEachPageWithItsScoreInListOrder) {
  const std::vector<std::uint32_t> scores = {5, 0, 9, 2};
  EXPECT_THAT(residency::scored_pages({3, 0, 2}, scores),
              ElementsAre(std::pair{2u, 3u}, std::pair{5u, 0u}, std::pair{9u, 2u}));
  EXPECT_EQ(fatal_message([&] { residency::scored_pages({4}, scores); }), "page 4 of 4 scored");
}

TEST(ResidencyWalks, CollectEveryYieldUntilNone) {
  std::vector<std::uint32_t> idle = {8, 3, 5};
  std::size_t at = 0;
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
  std::vector<std::byte> bytes(48 * 2 + 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
  const auto records = streaming::read_cluster_records(bytes, 48);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::memcmp(records[1].data(), bytes.data() + 48, 48), 0);
  EXPECT_THAT(streaming::read_cluster_records(std::span(bytes).first(47), 48), IsEmpty());
  EXPECT_THAT(streaming::read_cluster_records({}, 32), IsEmpty());
  EXPECT_EQ(fatal_message([&] { streaming::read_cluster_records(bytes, 32); }), "pod_read_unaligned");
  EXPECT_EQ(fatal_message([&] { streaming::read_cluster_records(bytes, 0); }), "pod_read_unaligned");
}

TEST(StreamingTextureEdges, WordsFromTheEndTimesFiveThirdsSaturated) {
  // Layer 0's word is the last one.
  const std::vector<std::uint32_t> words = {0xFFFFFFFFu, 7, 300};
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
  EXPECT_EQ(g.state, x);
  EXPECT_EQ(x, 0x2000001ull ^ (0x2000001ull >> 27));
  EXPECT_FLOAT_EQ(u, static_cast<float>((x * 0x2545F4914F6CDD1Dull) >> 40) / 16777216.0f);
  for (int i = 0; i < 1000; ++i) {
    const float v = g.next_unit();
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

TEST(LightningTimes, StrokesAndFlickersConsumeTheGeneratorInOrder) {
  lightning::Xorshift64Star g{0x9E3779B97F4A7C15ull};
  lightning::Xorshift64Star copy = g;
  float t = 0.0f;
  const auto strokes = lightning::stroke_times(t, g, 0, 3);
  ASSERT_EQ(strokes.size(), 3u);
  const float g1 = 0.03f + 0.06f * copy.next_unit();
  const float s1 = 0.4f + 0.49999997f * copy.next_unit();
  const float g2 = 0.03f + 0.06f * copy.next_unit();
  const float s2 = 0.4f + 0.49999997f * copy.next_unit();
  const float g3 = 0.03f + 0.06f * copy.next_unit();
  EXPECT_EQ(strokes[0], (lightning::TimedStrength{0.0f, 1.0f}));
  EXPECT_EQ(strokes[1], (lightning::TimedStrength{g1, s1}));
  EXPECT_EQ(strokes[2], (lightning::TimedStrength{g1 + g2, s2}));
  EXPECT_FLOAT_EQ(t, g1 + g2 + g3);
  EXPECT_EQ(g.state, copy.state);
  for (const auto& s : strokes) EXPECT_LE(s.strength, 1.0f);

  float f = 2.0f;
  const auto flickers = lightning::flicker_times(f, g, 5, 7);
  ASSERT_EQ(flickers.size(), 2u);
  const float u1 = copy.next_unit();
  const float u2 = copy.next_unit();
  EXPECT_EQ(flickers[0], (lightning::TimedStrength{2.0f, 0.5f + 0.5f * u1}));
  EXPECT_FLOAT_EQ(flickers[1].time, 2.0f + 0.08f + 0.17f * u2);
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
  EXPECT_THAT(shadow::cascades_to_draw({0, 1, 0, 1}, 2, 3, entries), IsEmpty());
  EXPECT_THAT(shadow::cascades_to_draw({0, 0, 0, 0}, 0, 4, entries), IsEmpty());
}

TEST(ScenePools, OneSparePoolPerBandOfAtLeastOneSlot) {
  TARNWICK_REQUIRE_GPU(gpu);
  webgpu::gpu_testing::CapturedErrors errors(gpu);
  const gpu::GpuContext context = render::testing::context_of(gpu);
  const std::vector<std::uint32_t> slots = {9, 9, 9, 0, 2, 0, 0, 0};
  const auto pools = scene::spare_pools(context, slots, 3, 5);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(wgpuBufferGetSize(pools[0].get()), 131'072u);
  EXPECT_EQ(wgpuBufferGetSize(pools[1].get()), 2u * 131'072u);
  EXPECT_EQ(wgpuBufferGetUsage(pools[0].get()), WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
  const std::vector<std::uint32_t> nine(9, 1);
  EXPECT_EQ(fatal_message([&] { scene::spare_pools(context, nine, 3, 9); }), "spare band 8 past the last of 8 bands");
  EXPECT_THAT(errors.take(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::render
