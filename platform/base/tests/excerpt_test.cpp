#include "tarnwick/base/excerpt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

TEST(BoundLines, LongLinesAreCutAndSayHowMuchIsLeftOut) {
  const std::size_t most = 100;
  const std::string long_line(250, 'x');
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"short\nlines\n", "short\nlines\n"},
      {std::string(most, 'y'), std::string(most, 'y')},
      // "... (N bytes more)" with N what was left out: 250 - 80 = 170.
      {long_line, std::string(80, 'x') + "... (170 bytes more)"},
      {"a\n" + long_line + "\n\nb", "a\n" + std::string(80, 'x') + "... (170 bytes more)\n\nb"},
      // A character across the cut is left out whole: 79 bytes, then the
      // euro sign's 3 of the 252 are not kept.
      {std::string(79, 'x') + "\xe2\x82\xac" + std::string(170, 'z'),
       std::string(79, 'x') + "... (173 bytes more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(bound_lines(c.text, most), c.expected);
  }
  // However long the line, the count's width is allowed for.
  for (const std::size_t size : {most + 1, std::size_t{999}, std::size_t{1'000'000}, std::size_t{20'000'000}}) {
    const std::string bounded = bound_lines(std::string(size, 'q'), most);
    EXPECT_LE(bounded.size(), most) << size;
    const std::size_t kept = bounded.find('.');
    EXPECT_EQ(bounded.substr(kept), fmt::format("... ({} bytes more)", size - kept));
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
