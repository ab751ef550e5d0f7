#include "tarnwick/base/captured_stderr.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace tarnwick {
namespace {

void write_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

TEST(CapturedStderr, GivesWhatWasWrittenOnceAndAgainAfterBegin) {
  CapturedStderr captured;
  write_stderr("first\n");
  EXPECT_EQ(captured.end(), "first\n");
  captured.begin();
  write_stderr("second\n");
  EXPECT_EQ(captured.end(), "second\n");
}

TEST(CapturedStderr, ATestLeftByAnAssertLeavesNoCaptureRunning) {
  EXPECT_FATAL_FAILURE(
      {
        CapturedStderr captured;
        write_stderr("never read\n");
        ASSERT_TRUE(false) << "left early";
      },
      "left early");
  // Had the capture above been left running, this one would abort the program.
  CapturedStderr next;
  write_stderr("read\n");
  EXPECT_EQ(next.end(), "read\n");
}

TEST(CapturedStderr, EndingTwiceOrBeginningTwiceIsTheTestsFault) {
  EXPECT_NONFATAL_FAILURE(
      {
        CapturedStderr captured;
        captured.begin();
      },
      "being captured already");
  EXPECT_NONFATAL_FAILURE(
      {
        CapturedStderr captured;
        (void)captured.end();
        (void)captured.end();
      },
      "not being captured");
}

}  // namespace
}  // namespace tarnwick
