// The windowed tests' look at the title: the reading that showed the sign
// is the one given back, however the title goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "x_server.h"

namespace tarnwick::viewer::testing_support {
namespace {

using namespace std::chrono_literals;

TEST(WatchTitle, GivesTheReadingThatHeldTheSign) {
  struct Case {
    std::string name;
    std::vector<std::string> titles;  // read in turn, the last one again and again
    std::size_t ends_after;           // readings before the program has ended
    std::optional<std::string> seen;
    std::size_t reads;
  };
  const std::size_t never = 1000;
  const std::vector<Case> cases = {
      // Frames for a moment, then a map change's count: the frames were seen.
      {"frames then a loading count", {"Loading", "Tarnwick | 3 fps", "compiling shaders: 49 of 49"}, never,
       "Tarnwick | 3 fps", 2},
      {"frames at the first look", {"  0 km/h   |   2 fps"}, never, "  0 km/h   |   2 fps", 1},
      {"the program ended before frames", {"Loading", "Loading", "Loading"}, 2, std::nullopt, 2},
      {"frames in the reading before the end", {"Loading", "Tarnwick | 1 fps"}, 2, "Tarnwick | 1 fps", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reads = 0;
    const auto read = [&] { return c.titles[std::min(reads++, c.titles.size() - 1)]; };
    const auto ended = [&] { return reads >= c.ends_after; };
    EXPECT_EQ(watch_title(read, "fps", ended, std::chrono::steady_clock::now() + 60s), c.seen);
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(WatchTitle, GivesNoneOnceTheTimeIsUp) {
  std::size_t reads = 0;
  const auto began = std::chrono::steady_clock::now();
  const std::optional<std::string> seen = watch_title(
      [&] {
        ++reads;
        return std::string("Loading");
      },
      "fps", [] { return false; }, began + 200ms);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_GT(reads, 1u);
}

}  // namespace
}  // namespace tarnwick::viewer::testing_support
