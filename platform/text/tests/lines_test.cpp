#include "tarnwick/text/lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

using namespace tarnwick::text;

namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(TextWords, SplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t  ", {}},
      {"a b", {"a", "b"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"a\tb", {"a", "b"}},
      {"a\u00A0b", {"a", "b"}},     // no-break space
      {"a\u3000b", {"a", "b"}},     // ideographic space
      {"a\u200Bb", {"a\u200Bb"}},   // zero-width space is not white space
      {"a\u0085b\u1680c\u2000d\u200Ae\u2028f\u2029g\u202Fh\u205Fi", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"a\rb\x0B" "c\x0C" "d", {"a", "b", "c", "d"}},
      {"\u00E9t\u00E9 caf\u00E9", {"\u00E9t\u00E9", "caf\u00E9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings(split_words(c.text)), c.words) << c.text;
  }
}

TEST(TextWords, NextWordAdvancesAndTrimKeepsInnerSpace) {
  std::string_view rest = "  one\u00A0two ";
  EXPECT_EQ(next_word(rest), "one");
  EXPECT_EQ(next_word(rest), "two");
  EXPECT_EQ(next_word(rest), std::nullopt);
  EXPECT_EQ(trim("\u3000 3a b  \t"), "3a b");
  EXPECT_EQ(trim("   "), "");
}

TEST(TextLines, CutAtLineFeedsWithCarriageReturns) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"", {}},
      // What Notepad writes: a byte-order mark first, and CRLF.
      {bom + "day 12\r\nmoney 4500\r\nmap sample\r\n", {"day 12", "money 4500", "map sample"}},
      {bom + "money 4500\nday 12", {"money 4500", "day 12"}},
      {bom, {}},
      {bom + "\n\nx", {"", "", "x"}},
      // Only the one at the very start is the file's mark.
      {bom + bom + "a", {bom + "a"}},
      {"a\n" + bom + "b", {"a", bom + "b"}},
      {" " + bom + "a", {" " + bom + "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings(split_lines(c.text)), c.lines) << ::testing::PrintToString(c.text);
  }
  // A carriage return left inside a line is white space.
  EXPECT_EQ(strings(split_words(split_lines("a\rb\r\n")[0])), (std::vector<std::string>{"a", "b"}));
  // The mark is not white space: left inside a line, it is part of a word.
  EXPECT_EQ(strings(split_words(split_lines("a\n" + bom + "b c")[1])), (std::vector<std::string>{bom + "b", "c"}));
}

TEST(TextLines, CommentsAndNumbering) {
  auto words = line_words(4, "name truck#2");
  ASSERT_TRUE(words);
  EXPECT_EQ(words->number, 5u);
  EXPECT_EQ(strings(words->words), (std::vector<std::string>{"name", "truck"}));
  EXPECT_FALSE(line_words(0, "#name x"));
  EXPECT_FALSE(line_words(0, "   \t"));
}

TEST(TextLines, KeyValueSplitsAtFirstEquals) {
  EXPECT_EQ(split_key_value("a=b=c"), (std::pair<std::string_view, std::string_view>{"a", "b=c"}));
  EXPECT_EQ(split_key_value("=x"), (std::pair<std::string_view, std::string_view>{"", "x"}));
  EXPECT_EQ(split_key_value("ab"), std::nullopt);
}

TEST(TextNumbers, ParseNumberAcceptsAndRefuses) {
  struct Case {
    const char* word;
    float value;
  };
  const Case good[] = {
      {"0", 0.0f},     {"2", 2.0f},         {".5", 0.5f},       {"5.", 5.0f},      {"+5", 5.0f},
      {"-0.5", -0.5f}, {"1e6", 1e6f},       {"1E-3", 1e-3f},    {"2.5e+2", 250.0f}, {"0.1", 0.1f},
      {"1e-50", 0.0f}, {"-1e-50", -0.0f},   {"1e-40", 1e-40f},  {"3.4028235e38", 3.4028235e38f},
      {"007", 7.0f},   {"0.000000000000000000000000000000000000000000001", 1e-45f},
  };
  for (const auto& c : good) {
    auto v = parse_number(c.word);
    ASSERT_TRUE(v) << c.word;
    EXPECT_EQ(std::memcmp(&*v, &c.value, sizeof(float)), 0) << c.word << " gave " << *v;
  }
  const char* bad[] = {"", ".", "+", "-", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "1,5", "1_000",
                       "0x10", "0x1p3", "inf", "-inf", "Infinity", "NaN", "nan", "1e39",
                       "3.5e38", "++1", "+-1", "1..", "abc", "1f"};
  for (const char* word : bad) {
    auto v = parse_number(word);
    ASSERT_FALSE(v) << word;
    EXPECT_EQ(v.error(), fmt::format("`{}` is not a number", word));
  }
}

TEST(TextNumbers, BoundedNumbers) {
  for (const char* ok : {"1e6", "-1000000", "1000000.01", "999999.9"}) {
    EXPECT_TRUE(parse_bounded_number(ok)) << ok;
  }
  auto too_big = parse_bounded_number("1000001");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "`1000001` is too big: the most is 1000000");
  EXPECT_EQ(parse_bounded_number("-2e6").error(), "`-2e6` is too big: the most is 1000000");
  EXPECT_EQ(parse_bounded_number("1e39").error(), "`1e39` is not a number");
  EXPECT_EQ(parse_bounded_number("inf").error(), "`inf` is not a number");
}

TEST(TextNumbers, WholeNumbers) {
  EXPECT_EQ(read_unsigned("0"), 0u);
  EXPECT_EQ(read_unsigned("+42"), 42u);
  EXPECT_EQ(read_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(read_unsigned("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(read_unsigned("4294967296", UINT32_MAX), std::nullopt);
  // A limit below ten: one digit may already pass it.
  EXPECT_EQ(read_unsigned("5", 5), 5u);
  EXPECT_EQ(read_unsigned("9", 5), std::nullopt);
  EXPECT_EQ(read_unsigned("0", 0), 0u);
  EXPECT_EQ(read_unsigned("1", 0), std::nullopt);
  for (const char* bad : {"", "+", "-1", "1a", " 1", "++1", "1.0"}) {
    EXPECT_EQ(read_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(read_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_signed("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(read_signed("+12"), 12);
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "-", "-+1", "+-1", "1e3", ""}) {
    EXPECT_EQ(read_signed(bad), std::nullopt) << bad;
  }
}

TEST(TextNames, IsName) {
  for (const char* yes : {"_", "a1", "Truck_2", "ABC"}) EXPECT_TRUE(is_name(yes)) << yes;
  for (const char* no : {"1a", "", "a-b", "\u00E9", "a b", "a.b"}) EXPECT_FALSE(is_name(no)) << no;
}

TEST(TextPaths, ResolvePath) {
  struct Case {
    const char* base;
    const char* relative;
    const char* expected;
  };
  const Case cases[] = {
      {"actors/truck.txt", "../scripts/./truck.star", "scripts/truck.star"},
      {"truck.txt", "x.star", "x.star"},
      {"c.txt", "../x", "../x"},
      {"c.txt", "../../x", "../../x"},
      {"a\\b\\c.txt", "d.txt", "a/b/d.txt"},
      {"/abs/c.txt", "x", "/abs/x"},
      {"a/b.txt", "/x", "a/x"},
      {"a/b/c.txt", "..\\..\\..\\y", "../y"},
      {"a//b.txt", "x", "a//x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.base, c.relative), c.expected) << c.base << " + " << c.relative;
  }
}

TEST(TextPrinting, ShortestDecimalWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {2.0f, "2"},           {-0.5f, "-0.5"},      {1e-7f, "0.0000001"},  {-0.0f, "-0"},
      {0.0f, "0"},           {1e6f, "1000000"},    {0.1f, "0.1"},         {1.5f, "1.5"},
      {1e20f, "100000000000000000000"},            {123.456f, "123.456"}, {16777216.0f, "16777216"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
  EXPECT_EQ(format_vec3(1.0f, 0.0f, 2.5f), "[1, 0, 2.5]");
}

TEST(TextPrinting, PrintedNumbersReadBackExactly) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(random);
    float value;
    std::memcpy(&value, &b, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string printed = format_number(value);
    ASSERT_EQ(printed.find('e'), std::string::npos) << printed;
    auto back = read_f32(printed);
    ASSERT_TRUE(back) << printed;
    EXPECT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << printed;
  }
}

TEST(TextFileError, DisplayAndDiagnosticForm) {
  const FileError error{12, "unknown line `foo`"};
  EXPECT_EQ(fmt::format("{}", error), "line 12: unknown line `foo`");
  EXPECT_EQ(error.to_string(), "line 12: unknown line `foo`");
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), "FileError { line: 12, message: \"unknown line `foo`\" }");
}

}  // namespace
