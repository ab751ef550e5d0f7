#pragma once
// A text's lines, without their line ends: for the tests that compare a
// report's or a run's output line by line.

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
