#include "tarnwick/render/vg/texture_budget.h"

#include <gtest/gtest.h>

namespace tarnwick::render::textures {
namespace {

TEST(TextureBudget, ChainCostSumsEveryLevelOfAllThreeMaps) {
  EXPECT_EQ(chain_cost(128, true), 65'616u);
  EXPECT_EQ(chain_cost(512, true), 1'048'656u);
  EXPECT_EQ(chain_cost(1024, true), 4'194'384u);
  EXPECT_EQ(chain_cost(4, false), (16u + 4u + 1u) * 8u);
  EXPECT_EQ(chain_cost(6, false), (36u + 9u + 1u) * 8u);  // halving truncates
  EXPECT_EQ(chain_cost(0, true), 0u);
}

TEST(TextureBudget, FitsBaseThenMiddleThenTopAsTheBudgetAllows) {
  struct Case {
    std::uint32_t edge, layers;
    bool blocks;
    std::uint64_t budget;
    std::uint32_t cap;
    TexturePlan expected;
  };
  const Case cases[] = {
      // The top would hold only 5 of 6 wanted layers: halved onto the middle.
      {1024, 40, true, 67'108'864, 0xFFFFFFFF, {true, 512, false, 0, 0, 128}},
      {1024, 40, true, 134'217'728, 0xFFFFFFFF, {true, 512, true, 1024, 21, 128}},
      // Textures no larger than the base cap: the base alone.
      {128, 40, true, 1'000'000'000, 0xFFFFFFFF, {false, 0, false, 0, 0, 128}},
      // Too small a budget for any middle tier.
      {1024, 40, true, 4'000'000, 0xFFFFFFFF, {false, 0, false, 0, 0, 128}},
      // The middle halves until it fits.
      {1024, 10, true, 10 * 65'616 + 10 * 262'224, 0xFFFFFFFF, {true, 256, false, 0, 0, 128}},
      // Unpacked blocks are capped at 512: middle only, counted plain.
      {2048, 4, false, 1'000'000'000, 512, {true, 512, false, 0, 0, 128}},
      // No layers: the middle edge is kept, nothing on top.
      {1024, 0, true, 0, 0xFFFFFFFF, {true, 512, false, 0, 0, 128}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_budget(c.edge, c.layers, 128, c.blocks, c.budget, c.cap), c.expected)
        << c.edge << " " << c.layers << " " << c.budget;
  }
}

TEST(TextureBudget, LevelBytesCountsTheTiersThePlanHas) {
  const TexturePlan plan{true, 512, true, 1024, 6, 128};
  EXPECT_EQ(level_bytes(plan, 40, true), 40u * (65'616u + 1'048'656u) + 6u * 4'194'384u);
  const TexturePlan base_only{false, 0, false, 0, 0, 64};
  EXPECT_EQ(level_bytes(base_only, 3, false), 3 * chain_cost(64, false));
}

}  // namespace
}  // namespace tarnwick::render::textures
