#include "tarnwick/base/excerpt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tarnwick {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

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
      // Bytes that are no UTF-8 show as U+FFFD, as many as fit.
      {std::string(EXCERPT_BYTES + 5, '\xff'), repeated("\xef\xbf\xbd", EXCERPT_BYTES / 3) + "..."},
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

// Whatever bytes a file, an argument or a path holds, the message shows no
// control character (a NUL that makes the log a binary file for grep, an
// escape sequence a terminal would obey, a carriage return that writes over
// the line) and no byte that is not UTF-8; text escaped before stays as it
// is.
TEST(Excerpt, ControlsShowEscaped) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {std::string("money 12\0" "34\x1b[31m", 16), "money 12\\x0034\\x1b[31m"},
      {"a\rb", "a\\rb"},
      {"ring\x07", "ring\\x07"},
      {"del\x7f", "del\\x7f"},
      {"two\nlines\t", "two\\nlines\\t"},
      {"caf\xe9 \xff", "caf\xef\xbf\xbd \xef\xbf\xbd"},
      {"Red \xe2\x80\xae" "nonyaC", "Red \\u202enonyaC"},
      {"already \\x1b shown", "already \\x1b shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(excerpt(c.text), c.shown);
    EXPECT_EQ(excerpt(c.shown), c.shown);
  }
  EXPECT_EQ(path_excerpt("save\x1b[2J/profile.txt"), "save\\x1b[2J/profile.txt");
}

// An escape is shown whole or not at all, and counts by what it shows.
TEST(Excerpt, CutNeverSplitsAnEscape) {
  for (std::size_t before = EXCERPT_BYTES - 4; before <= EXCERPT_BYTES; ++before) {
    SCOPED_TRACE(before);
    const std::string text = std::string(before, 'a') + '\x1b' + "tail";
    EXPECT_EQ(excerpt(text), std::string(before, 'a') + (before == EXCERPT_BYTES - 4 ? "\\x1b..." : "..."));
  }
  // Each NUL shows as four bytes: fifty of them fill an excerpt.
  const std::string nuls(EXCERPT_BYTES, '\0');
  EXPECT_EQ(excerpt(nuls), repeated("\\x00", EXCERPT_BYTES / 4) + "...");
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
