#pragma once
// Standard error captured by GoogleTest from this value's making (or from
// begin()) until end(), or until it goes out of scope however the test
// leaves (an ASSERT returns early, something throws): GoogleTest captures
// one stream at a time, and a capture left running makes the next test that
// starts one abort the whole program.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tarnwick {

class CapturedStderr {
 public:
  CapturedStderr() { begin(); }
  ~CapturedStderr() {
    if (!running_) return;
    const std::string text = ::testing::internal::GetCapturedStderr();
    // Left early by a failure: what was written is shown beside it.
    if (::testing::Test::HasFailure()) std::fputs(text.c_str(), stderr);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Captures again, after end().
  void begin() {
    if (running_) {
      ADD_FAILURE() << "standard error is being captured already";
      return;
    }
    ::testing::internal::CaptureStderr();
    running_ = true;
  }

  // Ends the capture and gives what was written since it began.
  std::string end() {
    if (!running_) {
      ADD_FAILURE() << "standard error is not being captured";
      return {};
    }
    running_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool running_ = false;
};

}  // namespace tarnwick
