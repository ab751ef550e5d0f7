// A site's maps list is outside input: any line must parse without fault,
// and a NAME it accepts can only name a file inside the target folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fetch.h"

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void check_name(std::string_view s) {
  if (s.empty()) __builtin_trap();
  for (char c : s) {
    if (!name_char(c)) __builtin_trap();
  }
}

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = tarnwick::viewer::maps::fetch::parse_map_line(line);
  if (!entry) return 0;
  check_name(entry->name);
  check_name(entry->version);
  if (!entry->title.empty() && (space(entry->title.front()) || space(entry->title.back()))) __builtin_trap();
  if (line.find(entry->name) == std::string_view::npos || line.find(entry->title) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
