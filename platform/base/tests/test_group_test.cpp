#include "tarnwick/base/test_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(TestGroup, AllowsWhatItsGroupGivesAndNamesTheEntryThatMendsTheRest) {
  const struct {
    const char* group;
    TestNeed need;
    std::vector<std::string> said;  // empty: allowed
  } cases[] = {
      // Run by hand: nothing to check.
      {nullptr, TestNeed::Window, {}},
      {"window:tarnwick-viewer-app-tests:apps/viewer/CMakeLists.txt", TestNeed::Window, {}},
      {"window:tarnwick-viewer-app-tests:apps/viewer/CMakeLists.txt", TestNeed::Program, {}},
      {"group:tarnwick-viewer-headless-tests:apps/viewer/CMakeLists.txt", TestNeed::Program, {}},
      {"group:tarnwick-viewer-app-tests:apps/viewer/CMakeLists.txt",
       TestNeed::Window,
       {"EveryName/Shown.Draws/1 opens a window, but ctest runs it in a group of tarnwick-viewer-app-tests not "
        "labelled window: in apps/viewer/CMakeLists.txt, add \"EveryName/Shown.*\" to the filter of a GROUPS entry "
        "of tarnwick-viewer-app-tests labelled window that comes before its present one",
        "\"EveryName/Shown.*|3|window\""}},
      {"none:tarnwick-viewer-app-tests:apps/viewer/CMakeLists.txt",
       TestNeed::Window,
       {"EveryName/Shown.Draws/1 opens a window, but ctest runs it in none of the GROUPS of "
        "tarnwick-viewer-app-tests, so it has no cores of its own and no label window: in "
        "apps/viewer/CMakeLists.txt, add \"EveryName/Shown.*\" to the filter of one of tarnwick-viewer-app-tests's "
        "GROUPS labelled window, or add one such as \"EveryName/Shown.*|3|window\""}},
      {"none:tarnwick-viewer-headless-tests:apps/viewer/CMakeLists.txt",
       TestNeed::Program,
       {"EveryName/Shown.Draws/1 starts the program, but ctest runs it in none of the GROUPS of "
        "tarnwick-viewer-headless-tests, so it has no cores of its own: in apps/viewer/CMakeLists.txt, add "
        "\"EveryName/Shown.*\" to the filter of one of tarnwick-viewer-headless-tests's GROUPS, or add one such as "
        "\"EveryName/Shown.*|3|\""}},
      {"none", TestNeed::Program, {"TARNWICK_TEST_GROUP holds `none`, not KIND:PROGRAM:FILE"}},
      {"gpu:p:f", TestNeed::Program, {"an unknown kind of group, `gpu`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group == nullptr ? "unset" : c.group);
    const std::string fault = test_group_fault(c.group, c.need, "EveryName/Shown", "Draws/1");
    if (c.said.empty()) {
      EXPECT_THAT(fault, IsEmpty());
    }
    for (const std::string& part : c.said) EXPECT_THAT(fault, HasSubstr(part));
  }
}

}  // namespace
}  // namespace tarnwick
