#pragma once
// Text written into JSON by hand (the page's documents, progress messages).

#include <string>
#include <string_view>

namespace tarnwick::text {

// A JSON string literal: quotes, backslashes and control characters escaped;
// bytes that are not UTF-8 become U+FFFD, so the text is always valid JSON.
std::string json_string(std::string_view text);

}  // namespace tarnwick::text
