#pragma once
// Under ctest, a test that starts the program or opens a window must run in
// one of its test program's GROUPS (tarnwick_tests in cmake/tarnwick.cmake),
// which gives it its cores, and one with a window in a group labelled
// `window`. ctest tells each test its group in TARNWICK_TEST_GROUP
// ("KIND:PROGRAM:FILE", KIND `window`, `group` or `none`); the test helpers
// that start the program or open a window check it (TARNWICK_REQUIRE_DISPLAY,
// the viewer tests' XServer, show_app, run_program and Background), so a
// test that no group's filter names fails at once and says how to mend that.
// Run by hand (the variable unset), nothing is checked.

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr const char* TEST_GROUP_VARIABLE = "TARNWICK_TEST_GROUP";

enum class TestNeed { Program, Window };

// Empty when a test that does `need` may run in `group` (the variable's
// value; null when unset); else what is wrong and the GROUPS entry that
// mends it, for the test `suite`.`name` (GoogleTest's names: a
// parameterised suite's holds its instantiation's prefix).
std::string test_group_fault(const char* group, TestNeed need, std::string_view suite, std::string_view name);

}  // namespace tarnwick

// In a GoogleTest test (or a helper it calls): fails the test, and goes on,
// when ctest runs it in a group that does not allow `need`.
#define TARNWICK_EXPECT_TEST_GROUP(need)                                                                  \
  do {                                                                                                    \
    if (const auto* test_ = ::testing::UnitTest::GetInstance()->current_test_info(); test_ != nullptr) { \
      const std::string fault_ = ::tarnwick::test_group_fault(std::getenv(::tarnwick::TEST_GROUP_VARIABLE), \
                                                              (need), test_->test_suite_name(), test_->name()); \
      if (!fault_.empty()) ADD_FAILURE() << fault_;                                                       \
    }                                                                                                     \
  } while (false)
