#include "tarnwick/base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnwick {
namespace {

struct Case {
  std::string_view text;
  bool valid;
  std::string_view lossy;
};

TEST(Utf8, ChecksAndRepairsEveryKindOfMalformedSequence) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true, ""sv},
      {"plain \x7F"sv, true, "plain \x7F"sv},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, true, "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv},
      {"\xF4\x8F\xBF\xBF"sv, true, "\xF4\x8F\xBF\xBF"sv},                                    // U+10FFFF
      {"\x00"sv, true, "\x00"sv},
      {"\xC0\xAF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},                                   // overlong '/'
      {"\xE0\x80\xAF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},                   // overlong
      {"\xED\xA0\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},                   // surrogate
      {"\xF4\x90\x80\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},   // past U+10FFFF
      {"caf\xC3"sv, false, "caf\xEF\xBF\xBD"sv},                                             // cut off
      {"\x80x"sv, false, "\xEF\xBF\xBDx"sv},                                                 // stray
      {"Latin-1 \xE9t\xE9"sv, false, "Latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(valid_utf8(c.text), c.valid);
    const std::string repaired = utf8_lossy(c.text);
    EXPECT_EQ(repaired, c.lossy);
    EXPECT_TRUE(valid_utf8(repaired));
  }
}

TEST(Utf8, SequenceLengthAtEachPlace) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  EXPECT_EQ(utf8_length(text, 0), 1u);
  EXPECT_EQ(utf8_length(text, 1), 2u);
  EXPECT_EQ(utf8_length(text, 2), 0u);  // inside a sequence
  EXPECT_EQ(utf8_length(text, 3), 3u);
  EXPECT_EQ(utf8_length(text, 6), 4u);
  EXPECT_EQ(utf8_length(text, 10), 0u);
  EXPECT_EQ(utf8_length(text, text.size()), 0u);
}

TEST(Utf8, CodePointOfEachLengthOfSequence) {
  const struct {
    std::string_view text;
    std::size_t at;
    char32_t code_point;
  } cases[] = {
      {"a", 0, U'a'},
      {"x\u00e9", 1, U'\u00e9'},
      {"\u202e!", 0, U'\u202e'},
      {"\U0001F600", 0, U'\U0001F600'},
      {"\U0010FFFF", 0, U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t length = utf8_length(c.text, c.at);
    ASSERT_NE(length, 0u);
    EXPECT_EQ(code_point_at(c.text, c.at, length), c.code_point);
  }
}

// Controls, and the marks, embeddings, overrides, isolates and separators
// that would turn a line around or break it; their neighbours stay.
TEST(Utf8, ControlsAndCharactersThatReorderOrBreakALineAreShownEscaped) {
  using namespace std::string_view_literals;
  // Arabic semicolon, zero-width joiner, hyphenation point, narrow no-break
  // space, invisible plus, inhibit symmetric swapping, a Hebrew word, an emoji.
  const std::string_view neighbours =
      "\xD8\x9B \xE2\x80\x8D \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA4 \xE2\x81\xAA "
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80"sv;
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"Red Canyon \xC3\xA9 \\x1b"sv, "Red Canyon \xC3\xA9 \\x1b"sv},  // an escape's own text stays
      {"\x1b]0;owned\x07\x1b[31mred"sv, "\\x1b]0;owned\\x07\\x1b[31mred"sv},
      {"a\rDone.\nb\tc"sv, "a\\rDone.\\nb\\tc"sv},
      {"\x00\x1f\x7f\x20"sv, "\\x00\\x1f\\x7f "sv},
      {"\xC2\x9B" "31m \xC2\x80 \xC2\x9F \xC2\xA0"sv, "\\u009b" "31m \\u0080 \\u009f \xC2\xA0"sv},  // C1, then NBSP
      {"bad \xFF\xC2"sv, "bad \xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"\xD8\x9C"sv, "\\u061c"sv},      // Arabic letter mark
      {"\xE2\x80\x8E"sv, "\\u200e"sv},  // left-to-right mark
      {"\xE2\x80\x8F"sv, "\\u200f"sv},  // right-to-left mark
      {"\xE2\x80\xA8"sv, "\\u2028"sv},  // line separator
      {"\xE2\x80\xA9"sv, "\\u2029"sv},  // paragraph separator
      {"\xE2\x80\xAA"sv, "\\u202a"sv},  // left-to-right embedding
      {"\xE2\x80\xAB"sv, "\\u202b"sv},  // right-to-left embedding
      {"\xE2\x80\xAC"sv, "\\u202c"sv},  // pop directional formatting
      {"\xE2\x80\xAD"sv, "\\u202d"sv},  // left-to-right override
      {"\xE2\x80\xAE"sv, "\\u202e"sv},  // right-to-left override
      {"\xE2\x81\xA6"sv, "\\u2066"sv},  // left-to-right isolate
      {"\xE2\x81\xA7"sv, "\\u2067"sv},  // right-to-left isolate
      {"\xE2\x81\xA8"sv, "\\u2068"sv},  // first strong isolate
      {"\xE2\x81\xA9"sv, "\\u2069"sv},  // pop directional isolate
      {"Red \xE2\x80\xAE" "nonyaC\xE2\x80\xAC: 3 MB\xE2\x80\xA8" "Done."sv,
       "Red \\u202enonyaC\\u202c: 3 MB\\u2028Done."sv},
      {neighbours, neighbours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escape_controls(c.text), c.shown);
    EXPECT_EQ(escape_controls(c.shown), c.shown);
  }
}

// A message of several lines keeps its line feeds; all else in each line
// shows as escape_controls shows it.
TEST(Utf8, ByLineTheLineFeedsStay) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {""sv, ""sv},
      {"\n"sv, "\n"sv},
      {"The game has stopped.\n\npanicked at a.cpp:1:2:\nno"sv, "The game has stopped.\n\npanicked at a.cpp:1:2:\nno"sv},
      {"money 12\x00" "34\x1b[31m\r\x07\x7f \xFF\nnext\n"sv,
       "money 12\\x0034\\x1b[31m\\r\\x07\\x7f \xEF\xBF\xBD\nnext\n"sv},
      {"\r\n\t\u2028\n"sv, "\\r\n\\t\\u2028\n"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escape_controls_by_line(c.text), c.shown);
    EXPECT_EQ(escape_controls_by_line(c.shown), c.shown);
  }
}

}  // namespace
}  // namespace tarnwick
