#pragma once
// A text's lines, for the tests that compare the flyover's report lines.

#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::viewer::testing_support {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tarnwick::viewer::testing_support
