// The program's ends that leave its run's road: each leaves its line in the
// log, and the process still ends as it would have.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "child.h"
#include "desktop.h"
#include "ends.h"
#include "program.h"
#include "tarnwick/base/log.h"

namespace tarnwick::viewer::start {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

TEST(SignalRecord, IsTheLoggersLineForTheSameTimeAndMessage) {
  const std::vector<std::time_t> times = {
      0,           // 1970-01-01T00:00:00Z
      1797145845,  // 2026-12-13T07:10:45Z
      1709164799,  // 2024-02-28T23:59:59Z, before a leap day
      1709251199,  // 2024-02-29T23:59:59Z
      4102444800,  // 2100-01-01T00:00:00Z, no leap year
  };
  for (const std::time_t when : times) {
    SCOPED_TRACE(when);
    char line[256];
    const std::size_t n = signal_record(line, sizeof line, when, "ended by signal SIGSEGV (Segmentation fault)");
    EXPECT_EQ(std::string(line, n), log::format_record(log::Level::Error, common::NATIVE_TARGET,
                                                       "ended by signal SIGSEGV (Segmentation fault)",
                                                       std::chrono::system_clock::from_time_t(when), false));
  }
}

TEST(SignalRecord, ACutLineStillEnds) {
  char line[40];
  const std::size_t n = signal_record(line, sizeof line, 0, std::string(100, 'x'));
  ASSERT_EQ(n, sizeof line);
  EXPECT_EQ(std::string(line, n), "[1970-01-01T00:00:00Z ERROR tarnwick_vi\n");
}

// app_main in a child whose main returns its code through exit(), as the
// program's does, with game.txt naming a log; the run ends as `run` does.
Outcome end_of(const std::function<common::RunResult()>& run, const TempDir& dir) {
  write_file(dir / "game.txt", "log game.log\n");
  return in_child([&] {
    // A fatal signal leaves no core behind.
    const rlimit no_cores{0, 0};
    setrlimit(RLIMIT_CORE, &no_cores);
    auto runner = [&](const std::vector<std::string>&, const std::vector<std::string>&) { return run(); };
    std::exit(app_main({}, dir.path(), runner, [](const std::string&, const std::string&) {}));
    return 0;
  });
}

TEST(ProgramEnds, EachEndLeavesItsLineInTheLog) {
  struct Case {
    std::string name;
    std::function<common::RunResult()> run;
    int exit_code;    // -1 for a signal
    int signal;       // 0 for an exit
    std::string line;  // the log's last word; empty for none
  };
  const std::vector<Case> cases = {
      {"the run's own end", [] { return common::RunResult(); }, 0, 0, ""},
      {"a library's exit()",
       []() -> common::RunResult {
         std::exit(3);
       },
       3, 0, "ended by a call to exit(3) from outside the program's own end"},
      {"an exception out of a thread",
       []() -> common::RunResult {
         std::thread([] { throw std::runtime_error("boom"); }).join();
         return {};
       },
       -1, SIGABRT, "ended by std::terminate (an uncaught exception: boom)"},
      {"a fault", []() -> common::RunResult {
         raise(SIGSEGV);
         return {};
       },
       -1, SIGSEGV, "ended by signal SIGSEGV (Segmentation fault)"},
      {"SIGTERM with no window to close",
       []() -> common::RunResult {
         raise(SIGTERM);
         return {};
       },
       -1, SIGTERM, "ended by signal SIGTERM (Terminated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome outcome = end_of(c.run, dir);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_EQ(outcome.signal, c.signal) << outcome.err;
    const std::string log = read_file(dir / "game.log");
    if (c.line.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("ended by"))) << log;
    } else {
      EXPECT_THAT(log, HasSubstr("ERROR tarnwick_viewer::desktop::native] " + c.line + "\n"));
      // Once: the abort after a terminate adds no second line.
      EXPECT_EQ(log.find("] ended by"), log.rfind("] ended by")) << log;
    }
  }
}

}  // namespace
}  // namespace tarnwick::viewer::start
