#include "tarnwick/base/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

TEST(Excerpt, ShortInputIsWholeLongInputIsCutWithDots) {
  const std::string at_limit(EXCERPT_BYTES, 'a');
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"storm", "storm"},
      {at_limit, at_limit},
      {at_limit + "b", at_limit + "..."},
      {std::string(20'000'000, 'x'), std::string(EXCERPT_BYTES, 'x') + "..."},
      // Bytes that are no UTF-8 are cut like any others.
      {std::string(EXCERPT_BYTES + 5, '\xff'), std::string(EXCERPT_BYTES, '\xff') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(excerpt(c.text), c.expected);
  }
}

TEST(Excerpt, NeverSplitsACharacter) {
  // A two-, three- and four-byte character straddling the limit, at each
  // of its offsets: the cut goes back to its first byte.
  for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8c\x8a"}) {
    for (std::size_t before = EXCERPT_BYTES - character.size() + 1; before < EXCERPT_BYTES; ++before) {
      const std::string text = std::string(before, 'a') + character + "tail";
      SCOPED_TRACE(before);
      EXPECT_EQ(excerpt(text), std::string(before, 'a') + "...");
    }
    // Ending exactly at the limit it stays whole.
    const std::string whole = std::string(EXCERPT_BYTES - character.size(), 'a') + character;
    EXPECT_EQ(excerpt(whole + "z"), whole + "...");
  }
}

TEST(Excerpt, PathsAreCutLikeAnyInput) {
  EXPECT_EQ(path_excerpt("save/profile.txt"), "save/profile.txt");
  const std::string long_path = "/" + std::string(128 * 1024, 'd') + "/world.txt";
  EXPECT_EQ(path_excerpt(long_path), excerpt(long_path));
  EXPECT_EQ(path_excerpt(long_path).size(), EXCERPT_BYTES + 3);
}

}  // namespace
}  // namespace tarnwick
