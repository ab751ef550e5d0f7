#pragma once
// Test helper: what a body logs, run in a child process so that it gets a
// logger of its own.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::testing_support {

// What stands before a record's level, "[2026-12-13T07:10:45Z ", as a
// regular expression.
inline const std::string STAMP = "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ";

// The records a body logs, one a line, without their time stamps:
// "INFO  target] message".
inline std::vector<std::string> logged_by(const std::function<void()>& body) {
  const Outcome o = in_child([&] {
    log::install(log::Settings{}, nullptr);
    body();
    return 0;
  });
  EXPECT_EQ(o.exit_code, 0) << o.err;
  std::vector<std::string> lines;
  const std::regex stamp("^\\[[^ ]+ ");
  std::size_t start = 0, end;
  while ((end = o.err.find('\n', start)) != std::string::npos) {
    lines.push_back(std::regex_replace(o.err.substr(start, end - start), stamp, ""));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarnwick::viewer::testing_support
