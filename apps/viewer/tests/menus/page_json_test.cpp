/*
 * Pins the exact text the JSON writer gives for numbers, objects and arrays. Values are turned
 * into JSON text first and then put into an Object or an array as they are, so the tests compare
 * whole strings. A random sweep over float bit patterns backs up the tables with a read-back
 * check.
 */
#include "page_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace tarnwick::viewer::menus::page_json {
namespace {

TEST(PageJson, SinglePrecisionNumberForms) {
  // JSON has no spelling for infinity or NaN, so those come out as null. The rows around each
  // switch to exponent form pin its limits: 1e12f is still written out, 1e13f is not.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.12f, "0.12"},
      {1.0f, "1.0"},
      {2400.0f, "2400.0"},
      {-36.0f, "-36.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.88f, "0.88"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {0.000001f, "0.000001"},
      {0.0000012f, "0.0000012"},
      {1e-7f, "1e-7"},
      {-2.5e-10f, "-2.5e-10"},
      {3.4e38f, "3.4e38"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(PageJson, DoublePrecisionNumberForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {83.25, "83.25"},
      {0.1, "0.1"},
      {61.123456789, "61.123456789"},
      {0.1f, "0.10000000149011612"},  // a float widened keeps its binary value
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(PageJson, NumbersReadBackExactly) {
  // The fixed seed gives the same patterns on each run, and raw bits can reach NaNs, infinities
  // and denormals too.
  std::mt19937 bits(7);
  for (int i = 0; i < 20000; ++i) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits()));
    const std::string text = number(value);
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    // Without a point or an exponent a parser would read the number as an integer.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    // Bits are compared because == would take -0.0 for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)), std::bit_cast<std::uint32_t>(value))
        << text;
    EXPECT_TRUE(nlohmann::json::parse(text).is_number_float()) << text;
  }
}

TEST(PageJson, ObjectKeysInByteOrderWhateverTheOrderOfAdding) {
  Object inner;
  inner.set("drive", string("2H")).set("abs", boolean(true)).set("aired_down", boolean(false)).set("brake", number(0.5f));
  Object outer;
  // The second "a" replaces the null of the first. Bytes decide the order: B is 0x42, a is 0x61,
  // and the two-byte key starts with 0xC3, so it comes last.
  outer.set("\xC3\xA9", whole(3)).set("b", inner.text()).set("a", null()).set("B", whole(UINT64_MAX)).set("a", boolean(false));
  EXPECT_EQ(outer.text(),
            R"({"B":18446744073709551615,"a":false,"b":{"abs":true,"aired_down":false,"brake":0.5,"drive":"2H"},)"
            "\"\xC3\xA9\":3}");
  EXPECT_EQ(Object().text(), "{}");
}

TEST(PageJson, Arrays) {
  const std::string values[] = {whole(2), number(0.25f), null()};
  EXPECT_EQ(array(values), "[2,0.25,null]");
  EXPECT_EQ(array({}), "[]");
  const std::string_view words[] = {"up", "back"};
  EXPECT_EQ(string_array(words), R"(["up","back"])");
}

}  // namespace
}  // namespace tarnwick::viewer::menus::page_json
