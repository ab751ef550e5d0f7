// Words, numbers and printed numbers: words are never empty and hold no
// white space, and every number read prints back to the same float.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tarnwick/text/lines.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto line : text::split_lines(input)) {
    for (const auto word : text::split_words(text::drop_comment(line))) {
      if (word.empty() || text::white_space_length(word, 0) != 0) std::abort();
      if (auto value = text::read_f32(word)) {
        const auto printed = text::format_number(*value);
        const auto back = text::read_f32(printed);
        if (!back || std::memcmp(&*back, &*value, sizeof(float)) != 0) std::abort();
      }
      (void)text::parse_bounded_number(word);
      (void)text::read_signed(word);
      (void)text::is_name(word);
    }
  }
  const std::size_t half = input.size() / 2;
  (void)text::resolve_path(input.substr(0, half), input.substr(half));
  (void)text::trim(input);
  return 0;
}
