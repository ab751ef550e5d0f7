// A site's maps list is outside input: any line must parse without fault,
// a NAME it accepts can only name a file inside the target folder, and a
// line it refuses is told by one of its own fields and a character of
// that field.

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

// The view lies within `outer`.
bool within(std::string_view inner, std::string_view outer) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void check_fault(std::string_view line, const tarnwick::viewer::maps::fetch::MapLineFault& fault) {
  using Is = tarnwick::viewer::maps::fetch::MapLineFault::Is;
  const bool whole_line = fault.is == Is::Blank || fault.is == Is::Comment;
  if (whole_line != fault.field.empty()) __builtin_trap();
  if (!whole_line && fault.field != "NAME" && fault.field != "VERSION" && fault.field != "MEGABYTES") __builtin_trap();
  if (!within(fault.word, line) || !within(fault.character, fault.word)) __builtin_trap();
  if ((fault.is == Is::BadChar) != !fault.character.empty()) __builtin_trap();
  if ((fault.is == Is::BadChar || fault.is == Is::BadNumber) == fault.word.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = tarnwick::viewer::maps::fetch::parse_map_line(line);
  const auto read = tarnwick::viewer::maps::fetch::read_map_line(line);
  if (read.has_value() != entry.has_value() || (read && *read != *entry)) __builtin_trap();
  if (!read) check_fault(line, read.error());
  if (!entry) return 0;
  check_name(entry->name);
  check_name(entry->version);
  if (!entry->title.empty() && (space(entry->title.front()) || space(entry->title.back()))) __builtin_trap();
  if (line.find(entry->name) == std::string_view::npos || line.find(entry->title) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
