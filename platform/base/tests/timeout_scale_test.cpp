#include "tarnwick/base/timeout_scale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Sets or unsets the variable for one test and puts it back.
class ScaleVariable {
 public:
  explicit ScaleVariable(const char* value) {
    if (const char* old = std::getenv(TIMEOUT_SCALE_VARIABLE)) old_ = old;
    if (value) {
      setenv(TIMEOUT_SCALE_VARIABLE, value, 1);
    } else {
      unsetenv(TIMEOUT_SCALE_VARIABLE);
    }
  }
  ~ScaleVariable() {
    if (old_) {
      setenv(TIMEOUT_SCALE_VARIABLE, old_->c_str(), 1);
    } else {
      unsetenv(TIMEOUT_SCALE_VARIABLE);
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeoutScale, IsTheVariablesWholeNumberOrElseOne) {
  const struct {
    const char* value;
    int scale;
  } cases[] = {
      {nullptr, 1}, {"4", 4}, {"1", 1}, {"100", 100}, {"", 1},     {"0", 1},    {"-4", 1},
      {"101", 1},  {"4x", 1}, {" 4", 1}, {"2.5", 1},  {"x", 1},   {"99999999999", 1},
  };
  for (const auto& c : cases) {
    ScaleVariable set(c.value);
    EXPECT_EQ(timeout_scale(), c.scale) << (c.value ? c.value : "unset");
  }
}

TEST(TimeoutScale, StretchesALimitInItsOwnUnit) {
  {
    ScaleVariable set(nullptr);
    EXPECT_EQ(scaled_timeout(60s), 60s);
  }
  ScaleVariable set("4");
  EXPECT_EQ(scaled_timeout(60s), 240s);
  EXPECT_EQ(scaled_timeout(std::chrono::milliseconds(30)), std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace tarnwick
