#include <gtest/gtest.h>

#include "desktop.h"

TEST(Program, SaysWhichRunIsNotBuiltAndFails) {
  char name[] = "tarnwick";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tarnwick::viewer::desktop::app_main(1, argv), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not built yet"), std::string::npos);
}
