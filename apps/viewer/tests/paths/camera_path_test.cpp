// Camera paths: reading the keyframe text, and the camera along the spline
// against a double-precision evaluation of the same curve written here.

#include "camera_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "files.h"

namespace tarnwick::viewer::paths::camera_path {
namespace {

TEST(CameraPathParse, FaultsNameTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "a path needs at least two keyframes"},
      {"# only a comment\n\n", "a path needs at least two keyframes"},
      {"0 0 0 0 0 0 -1\n", "a path needs at least two keyframes"},
      {"0 0 0 0 0 0 -1\n1 0 0 x 0 0 0\n", "line 2: 'x' is not a number"},
      // The first word that is no number, before the count is looked at.
      {"0 a b\n", "line 1: 'a' is not a number"},
      {"0 0 0 0 0 0 1,5\n", "line 1: '1,5' is not a number"},
      // A long word is quoted in part.
      {"0 " + std::string(300, 'y') + "\n", "line 1: '" + std::string(200, 'y') + "...' is not a number"},
      // Comments and blank lines still count.
      {"# start\n\n0 0 0 0 0 0 -1\n1 2 3\n", "line 4: expected 7 numbers, found 3"},
      {"0 0 0 0 0 0 -1 9\n", "line 1: expected 7 numbers, found 8"},
      {"0 0 0 0 0 0 -1\n0 1 0 0 0 0 -1\n", "line 2: times must increase"},
      {"0 0 0 0 0 0 -1\n2 1 0 0 0 0 -1\n\n1 1 0 0 0 0 -1\n", "line 4: times must increase"},
      // A time must be a finite number of seconds, and the path, counted
      // from 0 or its first time if that is earlier, at most a day long.
      {"0 0 0 0 0 0 -1\nNaN 1 0 0 0 0 -1\n", "line 2: the time must be a finite number of seconds, not nan"},
      {"nan 0 0 0 0 0 -1\n1 1 0 0 0 0 -1\n", "line 1: the time must be a finite number of seconds, not nan"},
      {"0 0 0 0 0 0 -1\n# on\ninf 1 0 0 0 0 -1\n", "line 3: the time must be a finite number of seconds, not inf"},
      {"0 0 0 0 0 0 -1\n" + std::string(100'000, '9') + " 1 0 0 0 0 -1\n",
       "line 2: the time must be a finite number of seconds, not inf"},
      {"-inf 0 0 0 0 0 -1\n1 1 0 0 0 0 -1\n", "line 1: the time must be a finite number of seconds, not -inf"},
      {"0 0 0 0 0 0 -1\n1e30 1 0 0 0 0 -1\n", "line 2: a path lasts at most a day (86400 s), and this time is 1e+30 s"},
      {"0 0 0 0 0 0 -1\n86400.01 1 0 0 0 0 -1\n",
       "line 2: a path lasts at most a day (86400 s), and this time is 86400.01 s"},
      {"100000 0 0 0 0 0 -1\n100001 1 0 0 0 0 -1\n",
       "line 1: a path lasts at most a day (86400 s), and this time is 100000 s"},
      {"-50000 0 0 0 0 0 -1\n40000 1 0 0 0 0 -1\n",
       "line 2: a path lasts at most a day (86400 s), and this one runs from -50000 s on line 1 to 40000 s"},
      {"# early\n-1e30 0 0 0 0 0 -1\n\n0.5 1 0 0 0 0 -1\n",
       "line 4: a path lasts at most a day (86400 s), and this one runs from -1e+30 s on line 2 to 0.5 s"},
      // A carriage return before the line feed is no part of the word.
      {"0 0 0 0 0 0 -1\r\n1 0 0 x\r\n", "line 2: 'x' is not a number"},
      // The first fault ends the reading.
      {"0 0 0 0 0 0 -1\n0 0 0 0 0 0 -1\nbad\n", "line 2: times must increase"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto path = CameraPath::parse(text);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), message);
  }
}

TEST(CameraPathParse, APathOfADayIsRead) {
  for (const std::string& text : {std::string("0 0 0 0 0 0 -1\n86400 1 0 0 0 0 -1\n"),
                                   std::string("-86400 0 0 0 0 0 -1\n0 1 0 0 0 0 -1\n"),
                                   std::string("-100 0 0 0 0 0 -1\n86300 1 0 0 0 0 -1\n")}) {
    SCOPED_TRACE(text);
    auto path = CameraPath::parse(text);
    ASSERT_TRUE(path) << path.error();
    EXPECT_LE(path->duration(), 86'400.0f);
  }
}

TEST(CameraPathParse, ReadsKeyframesAroundCommentsAndWhiteSpace) {
  auto path = CameraPath::parse(
      "# a flyover\n"
      "  0   1 2 3   4 5 6  # the start\r\n"
      "\n"
      "\t2.5\t-1e1 +0.5 .25 inf -0 7\n"
      "3\u00a08 9 10 11 12 13\n");
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->keyframes.size(), 3u);
  const Keyframe& a = path->keyframes[0];
  EXPECT_EQ(a.t, 0.0f);
  EXPECT_THAT(a.position, ::testing::ElementsAre(1.0f, 2.0f, 3.0f));
  EXPECT_THAT(a.look_at, ::testing::ElementsAre(4.0f, 5.0f, 6.0f));
  const Keyframe& b = path->keyframes[1];
  EXPECT_EQ(b.t, 2.5f);
  EXPECT_THAT(b.position, ::testing::ElementsAre(-10.0f, 0.5f, 0.25f));
  EXPECT_THAT(b.look_at, ::testing::ElementsAre(INFINITY, -0.0f, 7.0f));
  // A no-break space separates words like any white space.
  EXPECT_EQ(path->keyframes[2].t, 3.0f);
  EXPECT_EQ(path->keyframes[2].position[0], 8.0f);
  EXPECT_EQ(path->duration(), 3.0f);
}

// As Notepad saves it: a byte-order mark first and CRLF line ends.
TEST(CameraPathParse, AByteOrderMarkFirstIsNothing) {
  const std::string keys = "0 1 2 3 4 5 6\r\n1 7 8 9 10 11 12\r\n";
  auto path = CameraPath::parse("\xEF\xBB\xBF" + keys);
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->keyframes.size(), 2u);
  EXPECT_EQ(path->keyframes[0].t, 0.0f);
  EXPECT_EQ(path->keyframes[1].position[0], 7.0f);
  // Only one: a second is the first word's.
  auto twice = CameraPath::parse("\xEF\xBB\xBF\xEF\xBB\xBF" + keys);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "line 1: '\xEF\xBB\xBF" "0' is not a number");
}

// The path the README flies over the sample scene.
TEST(CameraPathParse, TheSampleScenesPathReads) {
  auto text = common::files::read_text(std::filesystem::path(TARNWICK_SOURCE_DIR) / "apps/sample-scene/flyover.path", common::files::LIST_LIMIT);
  ASSERT_TRUE(text) << text.error();
  auto path = CameraPath::parse(*text);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->keyframes.front().t, 0.0f);
  EXPECT_GE(path->duration(), 10.0f) << "long enough to measure more than the warm-up";
}

// ---- Sampling against the curve in doubles ----------------------------------

struct Want {
  double position[3];
  double yaw, pitch;
};

double spline(double p0, double p1, double p2, double p3, double u) {
  return 0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u + (3 * p1 - p0 - 3 * p2 + p3) * u * u * u);
}

Want reference(const std::vector<Keyframe>& k, double t) {
  const std::size_t n = k.size();
  t = std::clamp(t, static_cast<double>(k.front().t), static_cast<double>(k.back().t));
  std::size_t i = 0;
  while (i < n && k[i].t <= t) ++i;
  const std::size_t e = std::clamp<std::size_t>(i, 1, n - 1);
  const Keyframe &p0 = k[e >= 2 ? e - 2 : 0], &p1 = k[e - 1], &p2 = k[e], &p3 = k[std::min(e + 1, n - 1)];
  const double u = (t - p1.t) / (static_cast<double>(p2.t) - p1.t);
  Want out{};
  double d[3];
  for (int c = 0; c < 3; ++c) {
    out.position[c] = spline(p0.position[c], p1.position[c], p2.position[c], p3.position[c], u);
    d[c] = spline(p0.look_at[c], p1.look_at[c], p2.look_at[c], p3.look_at[c], u) - out.position[c];
  }
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  out.yaw = std::atan2(-d[0] / length, -d[2] / length);
  out.pitch = std::asin(d[1] / length);
  return out;
}

// Five keyframes at uneven times, every channel moving.
const char* const WINDING =
    "0    0.3  2.1  9.7    0.1  1.2  -4.9\n"
    "1.5  6.2  3.4  5.1   -0.7  0.4  -6.3\n"
    "4    9.8  6.6 -3.3    1.9  0.2  -7.7\n"
    "4.75 2.4  8.1 -12.6   0.3  1.7  -2.2\n"
    "7   -5.5  4.2 -8.8    2.6  0.9   1.4\n";

TEST(CameraPathSample, FollowsTheSplineInEverySegment) {
  auto path = CameraPath::parse(WINDING);
  ASSERT_TRUE(path) << path.error();
  const std::vector<Keyframe>& k = path->keyframes;
  // Before the start, on each keyframe, inside the first, a middle and the
  // last segment, after the end.
  const float times[] = {-3.0f, 0.0f, 0.6f, 1.5f, 2.9f, 4.0f, 4.3f, 4.75f, 6.1f, 7.0f, 12.0f};
  for (float t : times) {
    SCOPED_TRACE(t);
    const render::Camera camera = path->sample(t);
    const Want want = reference(k, t);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(camera.position[c], want.position[c], 1e-5 * (1.0 + std::fabs(want.position[c])));
    }
    EXPECT_NEAR(camera.yaw, want.yaw, 1e-5);
    EXPECT_NEAR(camera.pitch, want.pitch, 1e-5);
    EXPECT_EQ(camera.fov_y, 0.9599311f);
    EXPECT_EQ(camera.near, 0.05f);
  }
}

TEST(CameraPathSample, StandsOnKeyframesAndHoldsAtTheEnds) {
  auto path = CameraPath::parse(WINDING);
  ASSERT_TRUE(path) << path.error();
  const std::vector<Keyframe>& k = path->keyframes;
  // Exactly on every keyframe that starts a segment.
  for (std::size_t i = 0; i + 1 < k.size(); ++i) {
    const render::Camera camera = path->sample(k[i].t);
    EXPECT_EQ(camera.position, glm::vec3(k[i].position[0], k[i].position[1], k[i].position[2])) << i;
  }
  const auto same = [](const render::Camera& a, const render::Camera& b) {
    return a.position == b.position && a.yaw == b.yaw && a.pitch == b.pitch;
  };
  EXPECT_TRUE(same(path->sample(-100.0f), path->sample(0.0f)));
  EXPECT_TRUE(same(path->sample(100.0f), path->sample(7.0f)));
  const render::Camera end = path->sample(7.0f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(end.position[c], k.back().position[c], 1e-5);
}

TEST(CameraPathSample, TwoKeyframesGoAlongTheirLine) {
  auto path = CameraPath::parse("2 1 2 3 0 0 0\n6 5 -2 11 0 0 0\n");
  ASSERT_TRUE(path) << path.error();
  const glm::vec3 a(1, 2, 3), b(5, -2, 11);
  for (float u : {0.0f, 0.25f, 0.5f, 0.8f, 1.0f}) {
    SCOPED_TRACE(u);
    const glm::vec3 want = a + (b - a) * (0.5f * u + 1.5f * u * u - u * u * u);
    const glm::vec3 got = path->sample(2.0f + 4.0f * u).position;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-5);
  }
  // Not at constant speed, but through the middle halfway.
  const glm::vec3 middle = path->sample(4.0f).position;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(middle[c], (a[c] + b[c]) / 2, 1e-5);
}

TEST(CameraPathSample, AnglesLookFromThePositionToTheLookAtPoint) {
  struct Case {
    const char* keyframe;
    float yaw, pitch;
  };
  const float pi = std::numbers::pi_v<float>;
  const Case cases[] = {
      {"0 0 2 0 0 0 -1", 0.0f, -std::asin(2.0f / std::sqrt(5.0f))},
      {"0 0 0 0 0 0 -5", 0.0f, 0.0f},    // along -z
      {"0 0 0 0 3 0 0", -pi / 2, 0.0f},  // along +x
      {"0 0 0 0 -3 0 0", pi / 2, 0.0f},  // along -x
      {"0 0 0 0 0 0 4", -pi, 0.0f},      // along +z (atan2 of -0 and -1)
      {"0 0 0 0 0 3 -3", 0.0f, pi / 4},  // up at 45 degrees
      {"0 1 2 3 1 2 3", 0.0f, 0.0f},     // the points coincide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyframe);
    // The same keyframe again a second later: the camera stands still.
    std::string text = c.keyframe;
    text += "\n1" + text.substr(1) + "\n";
    auto path = CameraPath::parse(text);
    ASSERT_TRUE(path) << path.error();
    const render::Camera camera = path->sample(0.5f);
    EXPECT_NEAR(camera.yaw, c.yaw, 1e-6);
    EXPECT_NEAR(camera.pitch, c.pitch, 1e-6);
  }
}

}  // namespace
}  // namespace tarnwick::viewer::paths::camera_path
