#include "tarnwick/text/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace tarnwick::text {
namespace {

TEST(JsonString, EscapesQuotesBackslashesAndControlsAndRepairsUtf8) {
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"Red Ridge", R"("Red Ridge")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"Gully \xC3\xA9 \xE2\x80\xA8", "\"Gully \xC3\xA9 \xE2\x80\xA8\""},
      {"bad \xFF \xC3 end", "\"bad \xEF\xBF\xBD \xEF\xBF\xBD end\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out);
    EXPECT_TRUE(nlohmann::json::accept(json_string(c.in))) << c.out;
  }
}

}  // namespace
}  // namespace tarnwick::text
