// The golden-picture check itself: what passes within the tolerance, what a
// mismatch leaves behind and says, and that goldens are written only when
// asked for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tarnwick/render/testing/golden.h"

namespace tarnwick::render::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks matches_golden and updating_goldens against small PNG files in a scratch folder, with no
// GPU involved. Each test starts from an 8x4 gradient stored as the golden, passes that picture or
// an altered one to the check, then looks at the result, its message and the files on disk. The
// environment variables set here steer the check: one names the folder for its output, the other
// switches it from comparing to overwriting the golden. Both are process-wide, so they are cleared
// again after each test.
class GoldenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal below clears what an earlier run with the same id left.
    folder_ = fs::temp_directory_path() / ("tarnwick-golden-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    golden_ = folder_ / "golden" / "ramp.png";
    actual_ = folder_ / "out" / "ramp.actual.png";
    diff_ = folder_ / "out" / "ramp.diff.png";
    setenv("TARNWICK_GOLDEN_OUT", (folder_ / "out").c_str(), 1);
    // An update request inherited from the shell would make the checks rewrite the golden and
    // pass, so it is dropped before any test runs.
    unsetenv("TARNWICK_UPDATE_GOLDENS");
    ASSERT_TRUE(write_png(golden_, gradient()));
  }
  void TearDown() override {
    unsetenv("TARNWICK_GOLDEN_OUT");
    unsetenv("TARNWICK_UPDATE_GOLDENS");
    fs::remove_all(folder_);
  }

  static Picture gradient() {
    Picture p{8, 4, {}};
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x)
        p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 60), 100, 255});
    return p;
  }
  // The gradient with its first `count` pixels' red raised by `by`.
  static Picture changed(std::uint32_t count, std::uint8_t by) {
    // Pixels count row by row from the top left, so a count of 4 changes x 0 to 3 of row 0. The
    // sum wraps at 256: raising by 50 turns the last column's 210 into 4.
    Picture p = gradient();
    for (std::uint32_t i = 0; i < count; ++i) p.rgba[i * 4] = static_cast<std::uint8_t>(p.rgba[i * 4] + by);
    return p;
  }

  fs::path folder_;
  fs::path golden_, actual_, diff_;
};

TEST_F(GoldenCheck, PassesWithinTheToleranceAndLeavesNothing) {
  struct Case {
    Picture picture;
    Tolerance tolerance;
  };
  // A tolerance holds the per-channel limit, the share of pixels that may exceed it, and the limit
  // on the largest difference; 255 there rules nothing out for 8-bit channels.
  const Case cases[] = {
      {gradient(), Tolerance{0, 0.0, 0}},
      {changed(32, 6), Tolerance{6, 0.0, 255}},   // every pixel off, none beyond the channel limit
      {changed(3, 40), Tolerance{6, 0.1, 255}},   // 3 of 32 pixels beyond it, 10% allowed
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(matches_golden(c.picture, golden_, c.tolerance));
    EXPECT_FALSE(fs::exists(actual_));
    EXPECT_FALSE(fs::exists(diff_));
  }
}

TEST_F(GoldenCheck, AMismatchWritesTheActualPictureAndTheDifferenceAndNamesThem) {
  const Picture actual = changed(4, 20);
  const ::testing::AssertionResult result = matches_golden(actual, golden_, Tolerance{6, 0.1, 255});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.message(), HasSubstr("4 of 32 pixels differ by more than 6 (at most 3 may), largest difference 20"));
  EXPECT_THAT(result.message(), HasSubstr(actual_.string()));
  EXPECT_THAT(result.message(), HasSubstr(diff_.string()));
  EXPECT_THAT(result.message(), HasSubstr("scripts/update-goldens"));

  EXPECT_EQ(read_png(actual_).value(), actual);
  const Picture diff = read_png(diff_).value();
  ASSERT_EQ(diff.width, 8u);
  // 20 x 8 in red where the pixels changed, black elsewhere, opaque.
  EXPECT_EQ(diff.pixel(0, 0)[0], 160);
  EXPECT_EQ(diff.pixel(3, 0)[0], 160);
  EXPECT_EQ(diff.pixel(4, 0)[0], 0);
  EXPECT_EQ(diff.pixel(0, 0)[1], 0);
  EXPECT_EQ(diff.pixel(7, 3)[3], 255);
  // The golden is never touched by a check.
  EXPECT_EQ(read_png(golden_).value(), gradient());
}

TEST_F(GoldenCheck, TheWorstPixelHasALimitOfItsOwn) {
  // One pixel of 32 is well under the allowed half, so only the third limit decides: 90 exceeds
  // 64, 60 does not.
  EXPECT_FALSE(matches_golden(changed(1, 90), golden_, Tolerance{6, 0.5, 64}));
  EXPECT_TRUE(matches_golden(changed(1, 60), golden_, Tolerance{6, 0.5, 64}));
}

TEST_F(GoldenCheck, ASizeOrAGoldenMissingFailsWithTheActualPicture) {
  Picture small{2, 2, std::vector<std::uint8_t>(16, 7)};
  const auto wrong_size = matches_golden(small, golden_);
  ASSERT_FALSE(wrong_size);
  EXPECT_THAT(wrong_size.message(), HasSubstr("the picture is 2x2, the golden 8x4"));
  EXPECT_EQ(read_png(actual_).value(), small);

  const fs::path absent = folder_ / "golden" / "absent.png";
  const auto missing = matches_golden(gradient(), absent);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.message(), HasSubstr(absent.string()));
  EXPECT_TRUE(fs::exists(folder_ / "out" / "absent.actual.png"));
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(GoldenCheck, UpdatingWritesTheGoldenOnlyWhenAsked) {
  const Picture actual = changed(32, 50);
  // The variable being set is not enough: "0" still means compare.
  setenv("TARNWICK_UPDATE_GOLDENS", "0", 1);
  EXPECT_FALSE(updating_goldens());
  EXPECT_FALSE(matches_golden(actual, golden_));

  setenv("TARNWICK_UPDATE_GOLDENS", "1", 1);
  EXPECT_TRUE(updating_goldens());
  EXPECT_TRUE(matches_golden(actual, golden_));
  EXPECT_EQ(read_png(golden_).value(), actual);

  // Comparing again with zero tolerance shows that the update replaced the stored picture exactly.
  unsetenv("TARNWICK_UPDATE_GOLDENS");
  EXPECT_TRUE(matches_golden(actual, golden_, Tolerance{0, 0.0, 0}));
}

}  // namespace
}  // namespace tarnwick::render::testing
