#include "tarnwick/base/timeout_scale.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tarnwick {

int timeout_scale() {
  const char* value = std::getenv(TIMEOUT_SCALE_VARIABLE);
  if (value == nullptr) return 1;
  const std::string_view text(value);
  int scale = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
  if (error != std::errc() || end != text.data() + text.size() || scale < 1 || scale > 100) return 1;
  return scale;
}

}  // namespace tarnwick
